// Fuzzes commit verification on whole firehose messages: the frame's
// checks and signature, then the tree's reading and changes with every
// block of the frame taken as a root, whatever its hash, so that mutated
// node bytes reach the node reader and the proofs.
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t
#include <vector>   // std::vector

#include "tessaline/decode/frame.hpp"
#include "tessaline/verify/body_input.hpp"
#include "tessaline/verify/cbor_input.hpp"
#include "tessaline/verify/commit.hpp"
#include "tessaline/verify/mst.hpp"

namespace {

using namespace tessaline;
using namespace tessaline::verify;

const PublicKey& some_key() {
  static const PublicKey key = *PublicKey::from_did_key("did:key:zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme");
  return key;
}

void exercise_tree(const CommitInput& in) {
  Arena arena;
  ByteCursor c(in.car);
  auto header = read_varint(c);
  if (!header || *header > c.remaining()) return;
  c.pos += *header;
  while (!c.at_end()) {
    auto len = read_varint(c);
    if (!len || *len > c.remaining()) return;
    const std::uint8_t* end = c.pos + *len;
    const std::uint8_t* start = c.pos;
    if (!skip_cid(c) || c.pos > end) return;
    Bytes cid(start, c.pos);
    c.pos = end;
    if (cid.size() != 36) continue;
    NodeCid root;
    std::copy(cid.begin(), cid.end(), root.begin());
    Tree tree(*in.blocks, arena);
    tree.reset(root);
    for (const Op& op : in.ops) (void)tree.get(op.path);
    for (const Op& op : in.ops) {
      if (op.action == Operation::Create) {
        (void)tree.remove(op.path);
      } else if (op.action == Operation::Update) {
        (void)tree.update(op.path, op.prev);
      } else {
        (void)tree.insert(op.path, op.prev);
      }
    }
    (void)tree.root_cid();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CborFrameInput input;
  auto kind = input.read(Bytes(data, size));
  if (!kind || *kind == CborFrameInput::Kind::Other) return 0;
  Verdict v = *kind == CborFrameInput::Kind::Commit ? check_commit(input.commit()) : check_sync(input.sync());
  check_signature(v, some_key());
  if (*kind == CborFrameInput::Kind::Commit) exercise_tree(input.commit());

  // The service's path: the frame decoder's bodies, as the verifier takes them.
  static DecodedFrame frame;
  static std::vector<Op> ops;
  static BlockIndex sync_blocks;
  if (!decode_frame(Bytes(data, size), 0, frame)) return 0;
  if (frame.frame_type == FrameType::Commit) {
    CommitInput in;
    if (commit_input_from_body(frame.commit, ops, in)) {
      // In the verifier's order; no fuzzed frame is signed, so the tree
      // proofs run whatever the signature says.
      Verdict w = check_commit_blocks(in);
      check_signature(w, some_key());
      if (w.reason == Reason::BadSignature) w.reason = Reason::Ok;
      check_commit_tree(in, w);
    }
  } else if (frame.frame_type == FrameType::Sync) {
    SyncInput in;
    if (sync_input_from_body(frame.sync, sync_blocks, in)) {
      Verdict w = check_sync(in);
      check_signature(w, some_key());
    }
  }
  return 0;
}
