#include "tessaline/decode/car.hpp"

#include <fmt/format.h>  // fmt::format

namespace tessaline {

void BlockIndex::clear() {
  entries_.clear();
  table_.clear();
}

std::size_t BlockIndex::slot_of(const Cid& cid) const {
  std::size_t mask = table_.size() - 1;
  std::size_t i = CidHash{}(cid) & mask;
  while (table_[i] != 0 && !(entries_[table_[i] - 1].cid == cid)) i = (i + 1) & mask;
  return i;
}

void BlockIndex::rebuild_table() {
  std::size_t size = 64;
  while (size < entries_.size() * 2) size *= 2;
  table_.assign(size, 0);
  for (std::size_t e = 0; e < entries_.size(); ++e) table_[slot_of(entries_[e].cid)] = static_cast<std::uint32_t>(e + 1);
}

void BlockIndex::insert(const Cid& cid, Bytes data) {
  if (table_.empty()) {
    for (auto& e : entries_) {
      if (e.cid == cid) {
        e.data = data;
        return;
      }
    }
    entries_.push_back({cid, data});
    if (entries_.size() > kScanLimit) rebuild_table();
    return;
  }
  std::size_t slot = slot_of(cid);
  if (table_[slot] != 0) {
    entries_[table_[slot] - 1].data = data;
    return;
  }
  entries_.push_back({cid, data});
  if (entries_.size() * 2 > table_.size()) {
    rebuild_table();
  } else {
    table_[slot] = static_cast<std::uint32_t>(entries_.size());
  }
}

const Bytes* BlockIndex::find(const Cid& cid) const {
  if (table_.empty()) {
    for (const auto& e : entries_)
      if (e.cid == cid) return &e.data;
    return nullptr;
  }
  std::size_t slot = slot_of(cid);
  return table_[slot] ? &entries_[table_[slot] - 1].data : nullptr;
}

Result<void, DecodeError> parse_car(Bytes car, BlockIndex& index) {
  index.clear();
  ByteCursor c(car);
  auto header_len = read_varint(c);
  if (!header_len) return fail(DecodeError::car_block(fmt::format("car header length varint: {}", header_len.error())));
  if (*header_len > c.remaining()) return fail(DecodeError::car_block("car header: advance past end"));
  c.pos += *header_len;
  while (!c.at_end()) {
    auto len = read_varint(c);
    if (!len) return fail(DecodeError::car_block(fmt::format("block length varint: {}", len.error())));
    auto offset = static_cast<std::uint64_t>(c.pos - car.data());
    std::uint64_t end = offset + *len;
    if (end < offset) {
      // The end offset does not fit in 64 bits, so the block cannot fit either.
      return fail(DecodeError::car_block(
          fmt::format("block overruns buffer: need {} + {}, have {}", offset, *len, car.size())));
    }
    if (end > car.size()) {
      return fail(DecodeError::car_block(fmt::format("block overruns buffer: need {}, have {}", end, car.size())));
    }
    auto cid = read_cid(c);
    if (!cid) return fail(DecodeError::car_block(fmt::format("cid parse: {}", cid.error())));
    auto cid_end = static_cast<std::uint64_t>(c.pos - car.data());
    if (cid_end > end) {
      // Never slice the block backwards: its CID must lie inside it.
      return fail(DecodeError::car_block(fmt::format("cid parse: cid ends at {}, past its block's end {}", cid_end, end)));
    }
    index.insert(*cid, Bytes(c.pos, car.data() + end));
    c.pos = car.data() + end;
  }
  return {};
}

Result<BlockIndex, DecodeError> parse_car(Bytes car) {
  BlockIndex index;
  auto r = parse_car(car, index);
  if (!r) return fail(std::move(r.error()));
  return index;
}

}  // namespace tessaline
