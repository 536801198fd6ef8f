// hostile_corpus: commit frames whose tree is one node of many entries,
// each frame creating many of them, for bench/hostile-bench.sh.
//
//   hostile-corpus OUT_DIR unsigned|signed ENTRIES OPS FRAMES
//
// Writes, in OUT_DIR:
//   hostile.bin            FRAMES frames in the corpus format, seqs from 1, each
//                          of a DID of its own
//   hostile.did-docs.json  the DID documents a directory must serve for them
//
// "unsigned" frames carry 64 bytes that are no signature, as a relay that
// forges them would send; "signed" ones are signed with the key their DID
// documents name, as the repository's owner could. Either way prevData is
// the tree before the ops, so that a signed frame within the limits passes.
#include <cstdio>     // std::printf
#include <cstdlib>    // std::strtoull
#include <exception>  // std::exception
#include <fstream>    // std::ofstream
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string

#include "forge.hpp"
#include "support.hpp"

namespace {

using tessaline::test::CommitBlock;
using tessaline::test::CommitFrame;
using tessaline::test::TestKey;

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A did:plc identifier of 24 base32 characters, from the frame's number.
std::string did_for(std::size_t i) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = "did:plc:hostile";
  for (int shift = 80; shift >= 0; shift -= 5) out.push_back(kAlphabet[shift >= 64 ? 0 : (i >> shift) & 31]);
  return out;
}

std::string doc_json(const std::string& did, const TestKey& key) {
  return R"({"id":")" + did + R"(","verificationMethod":[{"id":")" + did +
         R"(#atproto","type":"Multikey","controller":")" + did + R"(","publicKeyMultibase":")" +
         key.public_key().did_key().substr(8) + R"("}]})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::string(argv[2]) != "unsigned" && std::string(argv[2]) != "signed")) {
    std::fprintf(stderr, "usage: hostile-corpus OUT_DIR unsigned|signed ENTRIES OPS FRAMES\n");
    return 2;
  }
  try {
    const std::string out_dir = argv[1];
    const bool is_signed = std::string(argv[2]) == "signed";
    const std::size_t entries = std::strtoull(argv[3], nullptr, 10), ops = std::strtoull(argv[4], nullptr, 10),
                      frames = std::strtoull(argv[5], nullptr, 10);
    const TestKey key(tessaline::verify::Curve::Secp256k1, 21);
    std::string corpus, docs = "{";
    for (std::size_t i = 0; i < frames; ++i) {
      std::string did = did_for(i);
      CommitFrame f = tessaline::test::flat_commit(key, did, entries, ops);
      f.seq = static_cast<std::int64_t>(i + 1);
      if (!is_signed) {
        CommitBlock c = f.commit_block();
        c.sig = std::string(64, '\x5a');
        f.set_commit_block(c);
      }
      std::string message = f.message();
      for (int b = 0; b < 4; ++b) corpus.push_back(static_cast<char>(message.size() >> (8 * b)));
      corpus += message;
      docs += (i ? ",\"" : "\"") + did + "\":" + doc_json(did, key);
    }
    write_file(out_dir + "/hostile.bin", corpus);
    write_file(out_dir + "/hostile.did-docs.json", docs + "}");
    std::printf("%zu frames of %zu bytes\n", frames, frames ? corpus.size() / frames - 4 : 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hostile-corpus: %s\n", e.what());
    return 1;
  }
  return 0;
}
