// CommitBody and SyncBody: the fields of a #commit or #sync frame's body as
// the frame decoder reads them, in the same single pass that builds the
// events, so that whatever else checks the frame (a verifier) reads what
// the events were made from, without reading the message again.
//
// Every text and byte view points into the message, or into the decoded
// frame's storage for a string sent in chunks: valid while both live, until
// the frame is decoded into again. CIDs are views of their binary form
// (read_cid reads them; BlockIndex::find_binary looks them up), empty when
// the field is absent or is not a readable link (tag 42 around bytes, with
// or without the leading 0x00). For a field that appears more than once,
// the first one counts; a field of the wrong type counts as absent.
#pragma once

#include <cstdint>      // std::int64_t
#include <optional>     // std::optional
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/car.hpp"

namespace tessaline {

// One entry of a commit's "ops".
struct CommitOpView {
  bool is_map = true;  // false: the entry is not a map, and the rest is empty
  std::optional<std::string_view> action;  // "create", "update", "delete"
  std::optional<std::string_view> path;    // "<collection>/<rkey>"
  Bytes cid;   // the record's CID: absent for deletes
  Bytes prev;  // the record's CID before this operation: updates and deletes
};

struct CommitBody {
  std::optional<std::int64_t> seq;
  std::optional<std::string_view> repo;
  std::optional<std::string_view> rev;
  std::optional<std::string_view> since;  // absent when null
  std::optional<std::string_view> time;
  Bytes commit;     // the signed commit block's CID
  Bytes prev_data;  // the repository's data root before this commit ("prevData")
  bool too_big = false;
  std::optional<Bytes> blocks;  // the CAR bytes, when "blocks" is a byte string
  // The blocks by CID, built from `blocks` when the frame decodes (not for
  // a commit too big to carry its blocks, nor one that fails first).
  BlockIndex block_index;
  bool ops_is_array = false;  // "ops" is an array (its entries are below)
  std::vector<CommitOpView> ops;

  // Forgets the fields; keeps the memory of `ops` and `block_index`.
  void clear();
};

struct SyncBody {
  std::optional<std::int64_t> seq;
  std::optional<std::string_view> did;
  std::optional<std::string_view> rev;
  std::optional<std::string_view> time;
  std::optional<Bytes> blocks;  // the CAR bytes: the signed commit is its root

  void clear() { *this = SyncBody{}; }
};

}  // namespace tessaline
