// CAR v1 block index: CID to block data, built once per commit.
#pragma once

#include <cstdint>  // std::uint32_t
#include <vector>   // std::vector

#include "tessaline/decode/cid.hpp"
#include "tessaline/decode/error.hpp"
#include "tessaline/result.hpp"

namespace tessaline {

// Block data are views into the CAR bytes, which must outlive the index.
// Small indexes are scanned; past a handful of blocks a keyed hash table
// takes over, so a commit with many blocks cannot make lookups quadratic.
class BlockIndex {
 public:
  void clear();
  // Inserts or replaces: the last block with a given CID wins.
  void insert(const Cid& cid, Bytes data);
  const Bytes* find(const Cid& cid) const;
  // Distinct CIDs held.
  std::size_t size() const;

 private:
  static constexpr std::size_t kScanLimit = 16;
  struct Entry {
    Cid cid;
    Bytes data;
  };
  std::size_t slot_of(const std::vector<Entry>& entries, const Cid& cid) const;
  void rebuild_table();

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> table_;  // entry index + 1; 0 is empty
};

// Reads the CAR bytes into `index` (cleared first). Failures are CarBlock.
Result<void, DecodeError> parse_car(Bytes car, BlockIndex& index);
Result<BlockIndex, DecodeError> parse_car(Bytes car);

}  // namespace tessaline
