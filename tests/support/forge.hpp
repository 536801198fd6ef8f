// Firehose frames taken apart and put together again, so that tests can
// build forgeries from a recorded corpus: blocks, CARs, commit blocks, and
// signatures by test keys.
#pragma once

#include <cstdint>      // std::uint8_t, std::int64_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "tessaline/verify/key.hpp"

namespace tessaline::test {

// One block: its binary CID and its bytes.
struct Block {
  std::string cid;
  std::string data;
};

// A dag-cbor block named by the sha2-256 of its bytes.
Block block_of(std::string data);
// A CAR v1 with one root.
std::string write_car(const std::string& root, const std::vector<Block>& blocks);

// A commit block's fields; CIDs in binary form, `prev` empty for null.
struct CommitBlock {
  std::string did, rev, data, prev, sig;
  std::uint64_t version = 3;

  static CommitBlock parse(std::string_view block);
  // Canonical DAG-CBOR without `sig`: what is signed.
  std::string unsigned_bytes() const;
  std::string encode() const;
};

// A key that signs like a PDS: SHA-256, then 64 bytes of r and low s.
class TestKey {
 public:
  // The private key is derived from the seed, so runs repeat.
  TestKey(verify::Curve curve, std::uint8_t seed);
  std::string sign(std::string_view message) const;
  const verify::PublicKey& public_key() const { return public_; }

 private:
  verify::Curve curve_;
  std::string secret_;  // 32 bytes
  verify::PublicKey public_;
};

// A #commit or #sync frame's fields, read from a message and written back
// with the fields a reference PDS writes. CIDs in binary form; empty is
// null or absent.
struct CommitFrame {
  struct Op {
    std::string action, path, cid, prev;
  };

  bool sync = false;
  std::int64_t seq = 0;
  std::string repo;  // `did` of a #sync
  std::string rev, since, time;
  std::string commit;  // a #commit's `commit`, the CAR's root
  std::vector<Block> blocks;
  std::vector<Op> ops;
  std::optional<std::string> prev_data;
  bool too_big = false;  // written with empty blocks, as a PDS once sent such commits

  // Throws for a frame of another type.
  static CommitFrame parse(std::string_view message);
  std::string message() const;

  Block* find(const std::string& cid);
  void drop(const std::string& cid);
  CommitBlock commit_block();
  // Replaces the commit block: the CAR root and `commit` name the new one.
  void set_commit_block(const CommitBlock& c);
};

// The order of secp256k1 and P-256, big-endian: n - s turns a low S high.
std::string negate_s(verify::Curve curve, std::string_view sig64);

// Trees a hostile repository could sign: nodes of one layer and any size.
// `count` keys of tree layer 0 in key order, "<collection>/<stem><number>".
std::vector<std::string> layer0_keys(std::size_t count, std::string_view stem = "k");
// A node without subtrees holding the keys, each with `value` (a binary CID).
std::string flat_node(const std::vector<std::string>& keys, const std::string& value);
// A signed commit whose tree is one node of `entries` layer-0 keys, every
// entries/created-th of which its ops create (all as one record), with
// prevData the node without them, as a PDS would write it.
CommitFrame flat_commit(const TestKey& key, const std::string& did, std::size_t entries, std::size_t created);

}  // namespace tessaline::test
