// Commit verification: what a #commit or #sync frame proves by itself (its
// blocks, the signed commit, the tree proofs), apart from the signature,
// which needs the repository's key, and from the checks against what was
// accepted before, which need the repository's state. The parts run on any
// thread; none does I/O.
#pragma once

#include <array>        // std::array
#include <cstdint>      // std::uint8_t
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/car.hpp"
#include "tessaline/decode/cid.hpp"
#include "tessaline/ipc/event.hpp"
#include "tessaline/verify/key.hpp"
#include "tessaline/verify/reason.hpp"

namespace tessaline::verify {

// One of a commit's ops. CIDs are binary forms, empty when absent.
struct Op {
  Operation action = Operation::Create;
  std::string_view path;
  Bytes cid;   // the record's CID after the op (create, update)
  Bytes prev;  // the record's CID before it (update, delete)
};

// A #commit frame as views into the message, which must outlive the check.
struct CommitInput {
  std::string_view repo;
  std::string_view rev;
  Bytes commit;                        // the frame's `commit` CID
  Bytes car;                           // the frame's `blocks`
  const BlockIndex* blocks = nullptr;  // the blocks of `car`, as parse_car reads them
  std::span<const Op> ops;
  std::optional<Bytes> prev_data;  // absent: the covering proof alone
};

// A #sync frame: its blocks hold the signed commit, named by the CAR's first root.
struct SyncInput {
  std::string_view did;
  std::string_view rev;
  Bytes car;
  const BlockIndex* blocks = nullptr;
};

struct Verdict {
  Reason reason = Reason::Ok;
  std::string detail;  // what failed, for the log; empty when ok
  // Of the signed commit, once it was read:
  std::string rev;
  Cid data;
  Sha256Digest digest{};  // of the commit without `sig`: what the key signed
  std::array<std::uint8_t, 64> sig{};
  bool sig_compact = false;  // `sig` was 64 bytes; anything else never verifies
  // the tree before the ops, by undoing them; empty when the blocks do not hold what undoing needs
  std::optional<Cid> undone;

  bool ok() const { return reason == Reason::Ok; }
};

// Everything but the signature: every block hashes to its CID, the commit
// block is the canonical signed map and matches the frame, each created or
// updated record is present, the tree at `data` holds each op's outcome
// and, with prevData, undoing the ops (last first) gives exactly prevData.
Verdict check_commit(const CommitInput& in);
// The same for a #sync: blocks and the signed commit.
Verdict check_sync(const SyncInput& in);

// The signature of a verdict whose other checks passed: ok, or
// bad_signature. May be called again with another key (after a rotation).
void check_signature(Verdict& v, const PublicKey& key);

// A commit against the repository's last accepted one: rev_not_increasing
// when its rev is not above the last rev, chain_break when its prevData is
// given and is not the last data, else ok.
Reason check_chain(std::string_view last_rev, const Cid& last_data, std::string_view rev,
                   std::optional<Bytes> prev_data);

}  // namespace tessaline::verify
