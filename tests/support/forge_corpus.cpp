// forge_corpus: a small corpus of forged commit frames, made from a signed
// recording, for the service's verification end to end.
//
//   forge_corpus CORPUS OUT_DIR FIRST_SEQ
//
// Writes, in OUT_DIR:
//   forged.bin            the frames, in the corpus format, seqs from FIRST_SEQ
//   forged.table          per frame: seq, the verification result it must
//                         get, and what was done to it (tab-separated)
//   forged.did-docs.json  the DID documents a directory must serve for them
//
// Each frame is moved to a DID of its own (a few pairs share one), named
// after its row and signed by a test key, so that no check carries state
// from one row into another, and is then broken in exactly one way.
//
//   forge_corpus --storm CORPUS OUT N FIRST_SEQ
//
// Writes OUT: N commit frames, each of a DID of its own that no directory
// knows (a create of the corpus moved to it and signed by a test key), seqs
// from FIRST_SEQ: a storm of unknown repositories for the resolver.
#include <cstdint>     // std::uint32_t
#include <cstdio>      // std::fprintf
#include <exception>   // std::exception
#include <fstream>     // std::ofstream
#include <functional>  // std::function
#include <set>         // std::set
#include <stdexcept>   // std::runtime_error
#include <string>      // std::string
#include <utility>     // std::swap
#include <vector>      // std::vector

#include "forge.hpp"
#include "support.hpp"

namespace {

using tessaline::test::Block;
using tessaline::test::CommitBlock;
using tessaline::test::CommitFrame;
using tessaline::test::TestKey;
using tessaline::verify::Curve;

std::vector<std::string> read_corpus(const std::string& path) {
  std::string data = tessaline::test::read_file(path);
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 4 <= data.size();) {
    std::uint32_t len = static_cast<std::uint8_t>(data[at]) | static_cast<std::uint8_t>(data[at + 1]) << 8 |
                        static_cast<std::uint8_t>(data[at + 2]) << 16 |
                        static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 3])) << 24;
    out.push_back(data.substr(at + 4, len));
    at += 4 + len;
  }
  return out;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A did:plc identifier of 24 base32 characters, from the row's name.
std::string did_for(const std::string& name) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string digest = tessaline::test::sha256("tessaline forged row " + name);
  std::string out = "did:plc:";
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : digest) {
    buffer = buffer << 8 | c;
    bits += 8;
    while (bits >= 5 && out.size() < 8 + 24) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return out;
}

std::string doc_json(const std::string& did, const std::string& fragment, const TestKey& key) {
  std::string multibase = key.public_key().did_key().substr(8);
  return R"({"@context":["https://www.w3.org/ns/did/v1","https://w3id.org/security/multikey/v1"],"id":")" + did +
         R"(","alsoKnownAs":["at://forged.test"],"verificationMethod":[{"id":")" + did + "#" + fragment +
         R"(","type":"Multikey","controller":")" + did + R"(","publicKeyMultibase":")" + multibase + R"("}]})";
}

// The first message that is a commit frame meeting `want`.
CommitFrame find_frame(const std::vector<std::string>& corpus, const std::function<bool(CommitFrame&)>& want) {
  for (const std::string& m : corpus) {
    CommitFrame f;
    try {
      f = CommitFrame::parse(m);
    } catch (const std::exception&) {
      continue;  // another frame type
    }
    if (want(f)) return f;
  }
  throw std::runtime_error("no frame in the corpus fits a row");
}

// Where a record's "text" value starts in its block, or npos.
std::size_t text_value_at(const std::string& record) {
  std::size_t key = record.find("\x64text");
  if (key == std::string::npos) return key;
  std::size_t head = key + 5;
  if (head >= record.size() || (static_cast<unsigned char>(record[head]) >> 5) != 3) return std::string::npos;
  unsigned short_len = static_cast<unsigned char>(record[head]) & 31;
  if (short_len == 0 || short_len > 24) return std::string::npos;  // keep to short one-byte heads
  return head + 1;
}

}  // namespace

// One record of the corpus format: the length, then the message.
void append_record(std::string& out, const std::string& message) {
  std::uint32_t len = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(len >> (8 * i)));
  out += message;
}

int storm(const std::vector<std::string>& corpus, const std::string& out, std::size_t n, std::int64_t seq) {
  const TestKey key(Curve::Secp256k1, 9);
  CommitFrame f = find_frame(corpus, [](CommitFrame& c) { return !c.sync && !c.ops.empty(); });
  std::string frames;
  for (std::size_t i = 0; i < n; ++i) {
    std::string did = did_for("storm " + std::to_string(i));
    CommitBlock b = f.commit_block();
    b.did = did;
    b.sig = key.sign(b.unsigned_bytes());
    f.repo = did;
    f.seq = seq++;
    f.set_commit_block(b);
    append_record(frames, f.message());
  }
  write_file(out, frames);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--storm") {
    try {
      return storm(read_corpus(argv[2]), argv[3], std::stoull(argv[4]), std::stoll(argv[5]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "forge_corpus: %s\n", e.what());
      return 1;
    }
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: forge_corpus CORPUS OUT_DIR FIRST_SEQ\n       forge_corpus --storm CORPUS OUT N FIRST_SEQ\n");
    return 2;
  }
  try {
    const std::vector<std::string> corpus = read_corpus(argv[1]);
    const std::string out_dir = argv[2];
    std::int64_t seq = std::stoll(argv[3]);

    const TestKey k256(Curve::Secp256k1, 1), p256(Curve::P256, 2), rotated(Curve::Secp256k1, 3),
        stranger(Curve::Secp256k1, 9);

    // A create of one post with a short text: its record's bytes can be
    // altered and still read as a record.
    const CommitFrame post = find_frame(corpus, [](CommitFrame& f) {
      if (f.sync || f.ops.size() != 1 || f.ops[0].action != "create") return false;
      Block* b = f.find(f.ops[0].cid);
      return b && text_value_at(b->data) != std::string::npos;
    });
    // Two records written at once, both in the blocks.
    const CommitFrame pair = find_frame(corpus, [](CommitFrame& f) {
      int present = 0;
      for (const auto& op : f.ops)
        if (!op.cid.empty() && f.find(op.cid)) ++present;
      return !f.sync && present >= 2 && f.ops[0].cid != f.ops[1].cid && f.find(f.ops[0].cid) && f.find(f.ops[1].cid);
    });
    const CommitFrame sync = find_frame(corpus, [](CommitFrame& f) { return f.sync; });
    // The same repository's next two commits (revs only grow along the
    // stream): a second frame of one DID that follows the first, and one
    // that skips a commit.
    const CommitFrame post_next = find_frame(
        corpus, [&](CommitFrame& f) { return !f.sync && f.repo == post.repo && f.rev > post.rev; });
    const CommitFrame post_after = find_frame(
        corpus, [&](CommitFrame& f) { return !f.sync && f.repo == post.repo && f.rev > post_next.rev; });

    std::string frames, table, docs = "{";
    std::set<std::string> served;  // DIDs with a document
    auto add_doc = [&](const std::string& did, const std::string& doc) {
      if (docs.size() > 1) docs += ",\n";
      docs += "\"" + did + "\":" + doc;
    };

    // Each row: `source` moved to the row's DID, its commit block changed by
    // `edit` and signed by `signer`, then the frame changed by `post`.
    struct Row {
      std::string name, reason;
      const CommitFrame* source;
      const TestKey* signer;
      std::function<void(CommitBlock&)> edit = nullptr;
      std::function<void(CommitFrame&)> post = nullptr;
      std::string served = "atproto";  // the fragment of the served key; empty: no document
      const TestKey* served_key = nullptr;  // the signer's when null
      // The DID's row name when it is another row's; then that row's
      // document is served.
      std::string did_of = {};
      // Documents served one per request, then the last for ever.
      std::vector<const TestKey*> served_in_turn = {};
    };
    auto sig_of = [](CommitFrame& f) { return f.commit_block().sig; };
    auto set_sig = [](CommitFrame& f, std::string sig) {
      CommitBlock c = f.commit_block();
      c.sig = std::move(sig);
      f.set_commit_block(c);
    };
    const std::vector<Row> rows = {
        {"signed_k256", "ok", &post, &k256},
        {"signed_p256", "ok", &post, &p256},
        {"sync_signed", "ok", &sync, &k256},
        // The directory's key changes between the DID's two frames with no
        // #identity: the second frame fails with the key first served, then
        // verifies with the key fetched again.
        {"quiet_rotation_before", "ok", &post, &k256, nullptr, nullptr, "atproto", nullptr, "quiet_rotation",
         {&k256, &rotated}},
        {"quiet_rotation_after", "ok", &post_next, &rotated, nullptr, nullptr, "atproto", nullptr, "quiet_rotation"},
        // Against the DID's last accepted commit: a rev that goes back is
        // refused; a commit that does not follow the last tree is counted.
        {"rev_back_first", "ok", &post_next, &k256, nullptr, nullptr, "atproto", nullptr, "rev_back"},
        {"rev_back_second", "rev_not_increasing", &post, &k256, nullptr, nullptr, "atproto", nullptr, "rev_back"},
        {"gap_first", "ok", &post, &k256, nullptr, nullptr, "atproto", nullptr, "gap"},
        {"gap_second", "chain_break", &post_after, &k256, nullptr, nullptr, "atproto", nullptr, "gap"},
        {"commit_of_another_did", "malformed_commit", &post, &k256,
         [](CommitBlock& c) { c.did = did_for("someone else"); }},
        {"commit_rev_differs", "malformed_commit", &post, &k256,
         [](CommitBlock& c) { c.rev.back() = c.rev.back() == '2' ? '3' : '2'; }},
        {"commit_version_2", "malformed_commit", &post, &k256, [](CommitBlock& c) { c.version = 2; }},
        {"record_bytes_altered", "bad_block_cid", &post, &k256, nullptr,
         [](CommitFrame& f) {
           Block* b = f.find(f.ops[0].cid);
           b->data[text_value_at(b->data)] ^= 0x20;  // a letter's case: still a record
         }},
        {"commit_bytes_altered", "bad_block_cid", &post, &k256, nullptr,
         [](CommitFrame& f) { f.find(f.commit)->data.back() ^= 0x01; }},  // the version, 3 -> 2
        {"records_swapped", "bad_block_cid", &pair, &k256, nullptr,
         [](CommitFrame& f) { std::swap(f.find(f.ops[0].cid)->data, f.find(f.ops[1].cid)->data); }},
        {"record_not_in_tree", "inversion_mismatch", &post, &k256, nullptr,
         [](CommitFrame& f) {
           // Another record, well formed and named by its own hash, which
           // the signed tree does not hold.
           std::string other = f.find(f.ops[0].cid)->data;
           other[text_value_at(other)] ^= 0x20;
           Block b = tessaline::test::block_of(std::move(other));
           f.ops[0].cid = b.cid;
           f.blocks.push_back(std::move(b));
         }},
        {"commit_block_dropped", "missing_block", &post, &k256, nullptr, [](CommitFrame& f) { f.drop(f.commit); }},
        {"sync_commit_dropped", "missing_block", &sync, &k256, nullptr, [](CommitFrame& f) { f.drop(f.commit); }},
        {"too_big_without_blocks", "missing_block", &post, &k256, nullptr, [](CommitFrame& f) { f.too_big = true; }},
        // A relay refuses more; so does the verifier, before reading anything.
        {"ops_over_200", "over_limit", &post, &k256, nullptr,
         [](CommitFrame& f) {
           for (int i = 0; i < 200; ++i)
             f.ops.push_back({"create", "app.bsky.feed.post/x" + std::to_string(i), f.ops[0].cid, ""});
         }},
        {"did_unknown", "unknown_key", &post, &k256, nullptr, nullptr, ""},
        {"no_atproto_key", "unknown_key", &post, &k256, nullptr, nullptr, "signing"},
        {"signed_by_another_key", "bad_signature", &post, &k256, nullptr, nullptr, "atproto", &stranger},
        {"sync_signed_by_another_key", "bad_signature", &sync, &k256, nullptr, nullptr, "atproto", &stranger},
        {"signature_flipped", "bad_signature", &post, &k256, nullptr,
         [&](CommitFrame& f) {
           std::string sig = sig_of(f);
           sig[10] ^= 0x01;
           set_sig(f, sig);
         }},
        {"signature_high_s", "bad_signature", &post, &p256, nullptr,
         [&](CommitFrame& f) { set_sig(f, tessaline::test::negate_s(Curve::P256, sig_of(f))); }},
    };

    for (const Row& row : rows) {
      CommitFrame f = *row.source;
      const std::string did = did_for(row.did_of.empty() ? row.name : row.did_of);
      f.repo = did;
      f.seq = seq;
      CommitBlock c = f.commit_block();
      c.did = did;
      if (row.edit) row.edit(c);
      c.sig = row.signer->sign(c.unsigned_bytes());
      f.set_commit_block(c);
      if (row.post) row.post(f);
      if (!row.served.empty() && served.insert(did).second) {
        if (row.served_in_turn.empty()) {
          add_doc(did, doc_json(did, row.served, row.served_key ? *row.served_key : *row.signer));
        } else {
          std::string list = "[";
          for (const TestKey* k : row.served_in_turn) list += (list.size() > 1 ? "," : "") + doc_json(did, row.served, *k);
          add_doc(did, list + "]");
        }
      }
      append_record(frames, f.message());
      table += std::to_string(seq) + "\t" + row.reason + "\t" + row.name + "\t" + did + "\n";
      ++seq;
    }
    docs += "}\n";
    write_file(out_dir + "/forged.bin", frames);
    write_file(out_dir + "/forged.table", table);
    write_file(out_dir + "/forged.did-docs.json", docs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "forge_corpus: %s\n", e.what());
    return 1;
  }
  return 0;
}
