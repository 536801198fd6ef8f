// CAR v1 block index: CID to block data, built once per commit.
#pragma once

#include <cstdint>  // std::uint32_t
#include <cstring>  // std::memcmp
#include <vector>   // std::vector

#include "tessaline/decode/cid.hpp"
#include "tessaline/decode/error.hpp"
#include "tessaline/result.hpp"

namespace tessaline {

// CIDs and block data are views into the CAR bytes, which must outlive the
// index; CIDs are compared by their binary form. Small indexes are scanned;
// past a handful of blocks a keyed hash table takes over, so a commit with
// many blocks cannot make lookups quadratic.
class BlockIndex {
 public:
  void clear();
  // Inserts or replaces: the last block with a given CID wins. `cid` is
  // the CID's binary form.
  void insert(Bytes cid, Bytes data) {
    if (table_.empty() && entries_.size() < kScanLimit) {
      // Few blocks: append, and let find() scan from the newest, so the
      // last block with a CID wins without a scan per insert.
      entries_.push_back({cid, data});
      return;
    }
    insert_hashed(cid, data);
  }
  const Bytes* find(const Cid& cid) const;
  const Bytes* find_binary(Bytes cid) const;
  // Distinct CIDs held.
  std::size_t size() const;

 private:
  static constexpr std::size_t kScanLimit = 16;
  struct Entry {
    Bytes cid;
    Bytes data;
  };
  static bool same(Bytes a, Bytes b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
  }
  void insert_hashed(Bytes cid, Bytes data);
  std::size_t slot_of(const std::vector<Entry>& entries, Bytes cid) const;
  void rebuild_table();

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> table_;  // entry index + 1; 0 is empty
};

// Reads the CAR bytes into `index` (cleared first). Failures are CarBlock.
Result<void, DecodeError> parse_car(Bytes car, BlockIndex& index);
Result<BlockIndex, DecodeError> parse_car(Bytes car);

}  // namespace tessaline
