#include "tessaline/decode/car.hpp"

#include <fmt/format.h>  // fmt::format

namespace tessaline {

void BlockIndex::clear() {
  // A commit with very many blocks should not keep its memory afterwards.
  constexpr std::size_t kKeep = 1024;
  if (entries_.capacity() > kKeep) {
    std::vector<Entry>().swap(entries_);
    std::vector<std::uint32_t>().swap(table_);
  }
  entries_.clear();
  table_.clear();
}

std::size_t BlockIndex::slot_of(const std::vector<Entry>& entries, Bytes cid) const {
  std::size_t mask = table_.size() - 1;
  std::size_t i = keyed_hash(cid) & mask;
  while (table_[i] != 0 && !same(entries[table_[i] - 1].cid, cid)) i = (i + 1) & mask;
  return i;
}

std::size_t BlockIndex::size() const {
  if (!table_.empty()) return entries_.size();
  std::size_t unique = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < entries_.size() && !later; ++j) later = same(entries_[j].cid, entries_[i].cid);
    unique += later ? 0 : 1;
  }
  return unique;
}

void BlockIndex::rebuild_table() {
  // Entries may repeat a CID while they were only scanned: keep the last.
  std::vector<Entry> unique;
  unique.reserve(entries_.size());
  std::size_t size = 64;
  while (size < entries_.size() * 2) size *= 2;
  table_.assign(size, 0);
  for (auto& e : entries_) {
    std::size_t slot = slot_of(unique, e.cid);
    if (table_[slot] != 0) {
      unique[table_[slot] - 1].data = e.data;
    } else {
      unique.push_back(e);
      table_[slot] = static_cast<std::uint32_t>(unique.size());
    }
  }
  entries_.swap(unique);
}

void BlockIndex::insert_hashed(Bytes cid, Bytes data) {
  if (table_.empty()) {
    // The block past the scanned ones: from here on, a table.
    entries_.push_back({cid, data});
    rebuild_table();
    return;
  }
  std::size_t slot = slot_of(entries_, cid);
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

const Bytes* BlockIndex::find_binary(Bytes cid) const {
  if (table_.empty()) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (same(it->cid, cid)) return &it->data;
    return nullptr;
  }
  std::size_t slot = slot_of(entries_, cid);
  return table_[slot] ? &entries_[table_[slot] - 1].data : nullptr;
}

const Bytes* BlockIndex::find(const Cid& cid) const {
  std::uint8_t buf[kMaxCidBytes];
  return find_binary({buf, write_cid_binary(cid, buf)});
}

Result<void, DecodeError> parse_car(Bytes car, BlockIndex& index) {
  index.clear();
  ByteCursor c(car);
  auto header_len = read_varint(c);
  if (!header_len) return fail(DecodeError::car_block(fmt::format("car header length varint: {}", header_len.error())));
  if (*header_len > c.remaining()) return fail(DecodeError::car_block("car header: advance past end"));
  c.pos += *header_len;
  while (!c.at_end()) {
    // Block lengths of one or two bytes and short CIDs, nearly all of them,
    // are read here; the rest by the general readers.
    std::uint64_t len;
    if (c.pos[0] < 0x80) {
      len = *c.pos++;
    } else if (c.remaining() >= 2 && c.pos[1] < 0x80) {
      len = (c.pos[0] & 0x7Fu) | std::uint64_t{c.pos[1]} << 7;
      c.pos += 2;
    } else if (auto l = read_varint(c)) {
      len = *l;
    } else {
      return fail(DecodeError::car_block(fmt::format("block length varint: {}", l.error())));
    }
    auto offset = static_cast<std::uint64_t>(c.pos - car.data());
    if (len > c.remaining()) {
      // Summed in 128 bits: a length near 2^64 must not wrap to a small end.
      __extension__ using Wide = unsigned __int128;
      Wide need = Wide{offset} + Wide{len};
      return fail(DecodeError::car_block(fmt::format("block overruns buffer: need {}, have {}", need, car.size())));
    }
    std::uint64_t end = offset + len;
    const std::uint8_t* cid_start = c.pos;
    if (std::size_t n = short_cid_length(c.pos, c.remaining())) {
      c.pos += n;
    } else if (auto cid = skip_cid(c); !cid) {
      return fail(DecodeError::car_block(fmt::format("cid parse: {}", cid.error())));
    }
    auto cid_end = static_cast<std::uint64_t>(c.pos - car.data());
    if (cid_end > end) {
      // Never slice the block backwards: its CID must lie inside it.
      return fail(DecodeError::car_block(fmt::format("cid parse: cid ends at {}, past its block's end {}", cid_end, end)));
    }
    index.insert(Bytes(cid_start, c.pos), Bytes(c.pos, car.data() + end));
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
