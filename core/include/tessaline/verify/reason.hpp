// Why a frame failed verification: the one list of reasons, with the labels
// that metrics and logs use.
#pragma once

#include <array>        // std::array
#include <cstdint>      // std::uint8_t
#include <string_view>  // std::string_view

namespace tessaline::verify {

enum class Reason : std::uint8_t {
  Ok,
  MalformedCommit,    ///< the commit block is not the signed map it must be, or does not match the frame
  BadBlockCid,        ///< a block does not hash (sha2-256) to its CID
  MissingBlock,       ///< the commit, a record or a tree node that is needed is not in the blocks
  UnknownKey,         ///< no DID document, no #atproto key, or a key that cannot be read
  Unresolvable,       ///< the directory did not answer in time
  BadSignature,       ///< the signature does not verify with the repository's key
  InversionMismatch,  ///< the tree does not hold the ops, or undoing them does not give prevData
  RevNotIncreasing,   ///< the rev is not above the last accepted one
  ChainBreak,         ///< prevData is not the last accepted data
  SupersededKey,      ///< signed by a key the DID's operation log shows was replaced
  OverLimit,          ///< more ops, block bytes or entries in a tree node than a frame may carry
  StateUnreadable,    ///< the repository's entry in the state file cannot be read: no history to judge by
};

inline constexpr std::array<Reason, 13> kReasons = {
    Reason::Ok,           Reason::MalformedCommit, Reason::BadBlockCid,       Reason::MissingBlock,
    Reason::UnknownKey,   Reason::Unresolvable,    Reason::BadSignature,      Reason::InversionMismatch,
    Reason::RevNotIncreasing, Reason::ChainBreak,  Reason::SupersededKey,     Reason::OverLimit,
    Reason::StateUnreadable,
};

// "ok", "malformed_commit", "bad_block_cid", ...
constexpr std::string_view reason_label(Reason r) {
  switch (r) {
    case Reason::Ok: return "ok";
    case Reason::MalformedCommit: return "malformed_commit";
    case Reason::BadBlockCid: return "bad_block_cid";
    case Reason::MissingBlock: return "missing_block";
    case Reason::UnknownKey: return "unknown_key";
    case Reason::Unresolvable: return "unresolvable";
    case Reason::BadSignature: return "bad_signature";
    case Reason::InversionMismatch: return "inversion_mismatch";
    case Reason::RevNotIncreasing: return "rev_not_increasing";
    case Reason::ChainBreak: return "chain_break";
    case Reason::SupersededKey: return "superseded_key";
    case Reason::OverLimit: return "over_limit";
    case Reason::StateUnreadable: return "state_unreadable";
  }
  return "unknown";
}

}  // namespace tessaline::verify
