// CborValue: the item tree of a frame's header and body, its reader, and the
// field readers the envelope and commit decoder use.
//
// Items are views: strings point into the message, children into an Arena.
// Both must outlive the tree.
#pragma once

#include <cstdint>      // std::uint64_t, std::int64_t
#include <cstring>      // std::memcmp
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/decode/arena.hpp"
#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/error.hpp"
#include "tessaline/result.hpp"

namespace tessaline {

enum class CborKind : std::uint8_t { Integer, ByteString, Float, Text, Bool, Null, Tag, Array, Map };

struct CborPair;

struct CborValue {
  CborKind kind = CborKind::Null;
  bool negative = false;  // Integer: the value is -1 - magnitude
  bool flag = false;      // Bool
  std::uint64_t count = 0;  // Bytes/Text length, Array items, Map pairs, Tag number
  union {
    std::uint64_t magnitude = 0;  // Integer
    double real;                  // Float
    const std::uint8_t* data;     // Bytes, Text
    const CborValue* items;       // Array; Tag: the one enclosed item
    const CborPair* pairs;        // Map
  };

  std::string_view text() const { return {reinterpret_cast<const char*>(data), count}; }
  Bytes bytes() const { return {data, count}; }
  std::span<const CborValue> array() const { return {items, count}; }
  std::span<const CborPair> map() const;
  std::uint64_t tag() const { return count; }
  const CborValue& tagged() const { return *items; }
  // The integer when it fits in signed 64 bits.
  std::optional<std::int64_t> as_i64() const;
};

struct CborPair {
  CborValue key;
  CborValue value;
};

inline std::span<const CborPair> CborValue::map() const { return {pairs, count}; }

// The reader's nesting limit: arrays, maps and tags each take a level.
inline constexpr int kCborNestingLimit = 256;

// Reads one item from the cursor and advances past it. `base` is where
// offsets in failure texts count from. Definite and indefinite lengths are
// read; texts must be UTF-8; bignums of at most 16 bytes become integers.
Result<const CborValue*, std::string> read_cbor(ByteCursor& c, Arena& arena, const std::uint8_t* base);

// Field readers: the first pair whose key is text equal to the name decides.
inline const CborValue* field(const CborValue& map, std::string_view name) {
  if (map.kind != CborKind::Map) return nullptr;
  for (const CborPair& p : map.map()) {
    // Keys are short: compare lengths and the first byte before the rest.
    if (p.key.kind == CborKind::Text && p.key.count == name.size() &&
        (name.empty() || (p.key.data[0] == static_cast<std::uint8_t>(name[0]) &&
                          std::memcmp(p.key.data, name.data(), name.size()) == 0)))
      return &p.value;
  }
  return nullptr;
}
std::optional<std::int64_t> int_field(const CborValue& map, std::string_view name);
std::optional<std::string_view> text_field_view(const CborValue& map, std::string_view name);
std::optional<std::string> text_field(const CborValue& map, std::string_view name);
std::optional<bool> bool_field(const CborValue& map, std::string_view name);

// The item's pairs, or BadFrame "{what} not a CBOR map".
Result<std::span<const CborPair>, DecodeError> expect_map(const CborValue& item, std::string_view what);

}  // namespace tessaline
