#include "tessaline/verify/commit.hpp"

#include <cstring>  // std::memcpy, std::memcmp

#include <fmt/format.h>  // fmt::format

#include "dag_cbor.hpp"
#include "sha256.hpp"
#include "tessaline/decode/arena.hpp"
#include "tessaline/verify/mst.hpp"

namespace tessaline::verify {

namespace {

constexpr std::uint64_t kSha256 = 0x12;
constexpr std::uint64_t kCommitVersion = 3;

std::string cid_text(Bytes cid) {
  ByteCursor c(cid);
  auto parsed = read_cid(c);
  return parsed ? cid_to_string(*parsed) : std::string("(unreadable CID)");
}

bool same(Bytes a, Bytes b) { return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0; }

bool refuse(Verdict& v, Reason r, std::string detail) {
  v.reason = r;
  v.detail = std::move(detail);
  return false;
}

// Every block of the CAR, duplicates included, hashes to its CID.
bool check_blocks(Bytes car, Verdict& v) {
  ByteCursor c(car);
  auto header = read_varint(c);
  if (!header || *header > c.remaining()) return refuse(v, Reason::MalformedCommit, "unreadable CAR header");
  c.pos += *header;
  while (!c.at_end()) {
    auto len = read_varint(c);
    if (!len || *len > c.remaining()) return refuse(v, Reason::MalformedCommit, "unreadable CAR block");
    const std::uint8_t* end = c.pos + *len;
    auto cid = read_cid(c);
    if (!cid || c.pos > end) return refuse(v, Reason::MalformedCommit, "unreadable CAR block");
    if (cid->hash_code != kSha256 || cid->digest_len != 32)
      return refuse(v, Reason::BadBlockCid, fmt::format("block {} is not named by a sha2-256 hash", cid_to_string(*cid)));
    Sha256Digest d = sha256(Bytes(c.pos, end));
    if (std::memcmp(d.data(), cid->digest.data(), d.size()) != 0)
      return refuse(v, Reason::BadBlockCid, fmt::format("block {} does not hash to its CID", cid_to_string(*cid)));
    c.pos = end;
  }
  return true;
}

// Reads the commit block: exactly the canonical map {did, rev, sig, data,
// prev, version} (the order canonical DAG-CBOR gives those keys), with
// `did` and `rev` those of the frame. The signed bytes are the same map
// without `sig`: one pair fewer in the head, the other pairs as they are.
bool read_commit(Bytes block, std::string_view did, std::string_view rev, Verdict& v) {
  constexpr std::string_view kShape = "the commit is not a canonical map of did, rev, sig, data, prev and version";
  dag::Reader r(block);
  std::string_view did_value, rev_value;
  Bytes sig, data, prev;
  std::uint64_t version;
  if (!r.map_of(6)) return refuse(v, Reason::MalformedCommit, std::string(kShape));
  const std::uint8_t* first = r.pos();
  if (!r.key("did") || !r.text(did_value) || !r.key("rev") || !r.text(rev_value))
    return refuse(v, Reason::MalformedCommit, std::string(kShape));
  const std::uint8_t* sig_pair = r.pos();
  if (!r.key("sig") || !r.bytes(sig)) return refuse(v, Reason::MalformedCommit, std::string(kShape));
  const std::uint8_t* after_sig = r.pos();
  if (!r.key("data") || !r.link(data) || !r.key("prev") || !r.link_or_null(prev) || !r.key("version") ||
      !r.uint(version) || !r.at_end())
    return refuse(v, Reason::MalformedCommit, std::string(kShape));
  if (version != kCommitVersion)
    return refuse(v, Reason::MalformedCommit, fmt::format("commit version {}, not {}", version, kCommitVersion));
  if (!dag::is_node_cid(data) || (!prev.empty() && !dag::is_node_cid(prev)))
    return refuse(v, Reason::MalformedCommit, "a commit link that is not a dag-cbor sha2-256 CID");
  if (did_value != did)
    return refuse(v, Reason::MalformedCommit, fmt::format("the commit's did {} is not the frame's {}", did_value, did));
  if (rev_value != rev)
    return refuse(v, Reason::MalformedCommit, fmt::format("the commit's rev {} is not the frame's {}", rev_value, rev));

  Sha256 h;
  h.update(std::uint8_t{0xA5});  // a map of five pairs
  h.update(Bytes(first, sig_pair));
  h.update(Bytes(after_sig, block.data() + block.size()));
  v.digest = h.finish();
  v.sig_compact = sig.size() == v.sig.size();
  if (v.sig_compact) std::memcpy(v.sig.data(), sig.data(), sig.size());
  v.rev.assign(rev_value);
  ByteCursor dc(data);
  v.data = *read_cid(dc);
  return true;
}

bool within_limit(Bytes car, Verdict& v) {
  if (car.size() <= kMaxBlocksBytes) return true;
  return refuse(v, Reason::OverLimit,
                fmt::format("{} bytes of blocks, over the {} a frame may carry", car.size(), kMaxBlocksBytes));
}

// The blocks and the signed commit named by `commit`.
bool check_signed_commit(Bytes car, const BlockIndex& blocks, Bytes commit, std::string_view did,
                         std::string_view rev, Verdict& v) {
  // A commit too big to carry its blocks (tooBig) has none, not even its own.
  if (car.empty()) return refuse(v, Reason::MissingBlock, fmt::format("no blocks: no block for the commit {}", cid_text(commit)));
  if (!check_blocks(car, v)) return false;
  const Bytes* block = blocks.find_binary(commit);
  if (!block) return refuse(v, Reason::MissingBlock, fmt::format("no block for the commit {}", cid_text(commit)));
  return read_commit(*block, did, rev, v);
}

bool tree_refuses(Verdict& v, TreeError e) {
  Reason r = e.fault == TreeFault::MissingBlock ? Reason::MissingBlock
             : e.fault == TreeFault::Malformed  ? Reason::MalformedCommit
             : e.fault == TreeFault::OverLimit  ? Reason::OverLimit
                                                : Reason::InversionMismatch;
  return refuse(v, r, std::move(e.detail));
}

Cid cid_of(const NodeCid& binary) {
  ByteCursor c(Bytes(binary.data(), binary.size()));
  return *read_cid(c);
}

// The covering proof, then undoing the ops for the tree before them.
bool check_tree(const CommitInput& in, Verdict& v) {
  NodeCid data;
  write_cid_binary(v.data, data.data());
  if (in.ops.empty()) {
    // Nothing changed: the tree must be the one before.
    v.undone = v.data;
    if (in.prev_data && !same(*in.prev_data, Bytes(data)))
      return refuse(v, Reason::InversionMismatch,
                    fmt::format("a commit without ops moved the tree from {} to {}", cid_text(*in.prev_data),
                                cid_to_string(v.data)));
    return true;
  }
  // The tree's nodes live for this call only.
  thread_local Arena arena;
  arena.reset();
  Tree tree(*in.blocks, arena);
  tree.reset(data);
  for (const Op& op : in.ops) {
    auto held = tree.get(op.path);
    if (!held) return tree_refuses(v, std::move(held.error()));
    bool holds = op.action == Operation::Delete ? !*held : (*held && same(**held, op.cid));
    if (!holds)
      return refuse(v, Reason::InversionMismatch,
                    fmt::format("the tree at {} does not hold the {} of {}", cid_to_string(v.data),
                                to_string(op.action), op.path));
  }
  // Without prevData the frame may lack what undoing needs (a frame from
  // before prevData carries neither the neighbouring nodes nor the ops'
  // prev): the tree before is then unknown, and that is no fault. Ops that
  // the tree they hold cannot undo are one, prevData or not.
  bool proving = in.prev_data.has_value();
  for (auto it = in.ops.rbegin(); it != in.ops.rend(); ++it) {
    const Op& op = *it;
    if (op.action != Operation::Create && op.prev.empty()) {
      if (!proving) return true;
      return refuse(v, Reason::InversionMismatch, fmt::format("the {} of {} has no prev", to_string(op.action), op.path));
    }
    Result<void, TreeError> undone = op.action == Operation::Create   ? tree.remove(op.path)
                                     : op.action == Operation::Update ? tree.update(op.path, op.prev)
                                                                     : tree.insert(op.path, op.prev);
    if (!undone) {
      if (!proving && undone.error().fault == TreeFault::MissingBlock) return true;
      return tree_refuses(v, std::move(undone.error()));
    }
  }
  auto root = tree.root_cid();
  if (!root) return tree_refuses(v, std::move(root.error()));
  v.undone = cid_of(*root);
  if (proving && !same(Bytes(*root), *in.prev_data))
    return refuse(v, Reason::InversionMismatch,
                  fmt::format("undoing the ops gives {}, not prevData {}", cid_text(Bytes(*root)),
                              cid_text(*in.prev_data)));
  return true;
}

}  // namespace

Verdict check_commit_blocks(const CommitInput& in) {
  Verdict v;
  if (!within_limit(in.car, v)) return v;
  if (in.ops.size() > kMaxOps) {
    refuse(v, Reason::OverLimit, fmt::format("{} ops, over the {} a commit may carry", in.ops.size(), kMaxOps));
    return v;
  }
  if (!check_signed_commit(in.car, *in.blocks, in.commit, in.repo, in.rev, v)) return v;
  for (const Op& op : in.ops) {
    if (op.action == Operation::Delete) continue;
    if (op.cid.empty()) {
      refuse(v, Reason::InversionMismatch, fmt::format("the {} of {} has no cid", to_string(op.action), op.path));
      return v;
    }
    if (!in.blocks->find_binary(op.cid)) {
      refuse(v, Reason::MissingBlock, fmt::format("no block for the record {} of {}", cid_text(op.cid), op.path));
      return v;
    }
  }
  return v;
}

void check_commit_tree(const CommitInput& in, Verdict& v) {
  if (v.reason == Reason::Ok) check_tree(in, v);
}

Verdict check_commit(const CommitInput& in) {
  Verdict v = check_commit_blocks(in);
  check_commit_tree(in, v);
  return v;
}

Verdict check_sync(const SyncInput& in) {
  Verdict v;
  if (!within_limit(in.car, v)) return v;
  // The CAR's header names the commit: {roots: [commit, ...], version: 1}.
  ByteCursor c(in.car);
  auto header_len = read_varint(c);
  Bytes root;
  if (header_len && *header_len <= c.remaining()) {
    dag::Reader r(Bytes(c.pos, *header_len));
    std::uint64_t roots, version;
    if (!r.map_of(2) || !r.key("roots") || !r.array(roots) || roots == 0 || !r.link(root)) root = {};
    for (std::uint64_t i = 1; !root.empty() && i < roots; ++i) {
      Bytes other;
      if (!r.link(other)) root = {};
    }
    if (!root.empty() && (!r.key("version") || !r.uint(version) || version != 1 || !r.at_end())) root = {};
  }
  if (root.empty()) {
    refuse(v, Reason::MalformedCommit, "the CAR header names no commit");
    return v;
  }
  check_signed_commit(in.car, *in.blocks, root, in.did, in.rev, v);
  return v;
}

void check_signature(Verdict& v, const PublicKey& key) {
  if (v.reason != Reason::Ok && v.reason != Reason::BadSignature) return;
  bool valid = v.sig_compact && key.verify(v.digest, Bytes(v.sig));
  if (valid) {
    v.reason = Reason::Ok;
    v.detail.clear();
  } else {
    v.reason = Reason::BadSignature;
    v.detail = v.sig_compact ? fmt::format("the signature does not verify with {} key {}", curve_name(key.curve()), key.did_key())
                             : std::string("the signature is not 64 bytes of r and s");
  }
}

Reason check_chain(std::string_view last_rev, const Cid& last_data, std::string_view rev,
                   std::optional<Bytes> prev_data) {
  if (rev <= last_rev) return Reason::RevNotIncreasing;
  if (prev_data) {
    std::uint8_t buf[kMaxCidBytes];
    if (!same(*prev_data, Bytes(buf, write_cid_binary(last_data, buf)))) return Reason::ChainBreak;
  }
  return Reason::Ok;
}

}  // namespace tessaline::verify
