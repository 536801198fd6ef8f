// Records: a strict DAG-CBOR reader for record blocks, and their JSON form.
#pragma once

#include <cstdint>      // std::uint64_t
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/decode/arena.hpp"
#include "tessaline/decode/cid.hpp"
#include "tessaline/decode/error.hpp"
#include "tessaline/ipc/json.hpp"
#include "tessaline/result.hpp"
#include "tessaline/text_buffer.hpp"

namespace tessaline {

enum class RecordKind : std::uint8_t { Null, Bool, Integer, Float, String, ByteString, List, Map, Link };

struct RecordEntry;

// One decoded item. Strings are views into the block (or the arena, for
// joined chunks); children and links live in the arena.
struct RecordValue {
  RecordKind kind = RecordKind::Null;
  bool negative = false;  // Integer: the value is -1 - magnitude
  bool flag = false;      // Bool
  std::uint64_t count = 0;  // String/Bytes length, List items, Map entries
  union {
    std::uint64_t magnitude = 0;
    double real;
    const std::uint8_t* data;
    const RecordValue* items;
    const RecordEntry* entries;
    const Cid* link;
  };

  std::string_view text() const { return {reinterpret_cast<const char*>(data), count}; }
  Bytes bytes() const { return {data, count}; }
  std::span<const RecordValue> list() const { return {items, count}; }
  std::span<const RecordEntry> map() const;
};

// Map entries are kept in ascending byte order of their keys.
struct RecordEntry {
  std::string_view key;
  RecordValue value;
};

inline std::span<const RecordEntry> RecordValue::map() const { return {entries, count}; }

// The depth budget of a record: 127 containers around a scalar fit.
inline constexpr std::uint32_t kRecordDepthBudget = 256;

// Reads one record from the whole block: one item and nothing after it.
Result<const RecordValue*, RecordError> read_record(Bytes block, Arena& arena);

// Reads one record as read_record does, writing its JSON form as it reads:
// "$bytes" for byte strings, "$link" for links, integers below -2^63 as
// decimal strings, non-finite floats as null, map members in byte order of
// keys. On a failure nothing is appended.
Result<void, RecordError> append_record_json(TextBuffer& out, Bytes block);

// The record's JSON text; failures are RecordCbor naming the CID.
Result<RecordJson, DecodeError> decode_record(Bytes block, const Cid& cid);

}  // namespace tessaline
