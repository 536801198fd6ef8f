#include "tessaline/decode/cbor.hpp"

#include <cstring>  // std::memcpy
#include <new>      // placement new
#include <vector>   // std::vector

#include <fmt/format.h>  // fmt::format

#include "float_bits.hpp"
#include "cbor_common.hpp"
#include "cbor_reader.hpp"

namespace tessaline {

std::optional<std::int64_t> CborValue::as_i64() const {
  if (kind != CborKind::Integer || magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  auto m = static_cast<std::int64_t>(magnitude);
  return negative ? -1 - m : m;
}

namespace cbor_detail {

using cbor_common::join_chunks;
using cbor_common::move_to_arena;
using cbor_common::read_be;
using cbor_common::settle_scratch;

bool Reader::eof() {
  error_ = "unexpected end of input";
  return false;
}

bool Reader::syntax(const std::uint8_t* at) {
  error_ = fmt::format("syntax error at offset {}", at - base_);
  return false;
}

bool Reader::semantic(const std::uint8_t* at, std::string_view what) {
  error_ = fmt::format("semantic error at offset {}: {}", at - base_, what);
  return false;
}

bool Reader::argument(std::uint8_t ai, const std::uint8_t* head, std::uint64_t& arg) {
  if (ai < 24) {
    arg = ai;
    return true;
  }
  std::size_t n;
  switch (ai) {
    case 24: n = 1; break;
    case 25: n = 2; break;
    case 26: n = 4; break;
    case 27: n = 8; break;
    default: return syntax(head);
  }
  if (c_.remaining() < n) return eof();
  arg = read_be(c_.pos, n);
  c_.pos += n;
  return true;
}

bool Reader::too_deep() {
  error_ = "recursion limit exceeded";
  return false;
}

void Reader::settle_stacks() {
  settle_scratch(items_);
  settle_scratch(pairs_);
}

template <bool kKeep>
bool Reader::read_slow(CborValue& out) {
  if (c_.at_end()) return eof();
  const std::uint8_t* head = c_.pos;
  std::uint8_t ib = *c_.pos++;
  std::uint8_t major = ib >> 5;
  std::uint8_t ai = ib & 31;
  switch (major) {
    case 0:
    case 1: {
      if (ai == 31) return syntax(head);
      std::uint64_t arg;
      if (!argument(ai, head, arg)) return false;
      out.kind = CborKind::Integer;
      out.negative = major == 1;
      out.magnitude = arg;
      return true;
    }
    case 2:
    case 3: return string<kKeep>(out, major, ai, head);
    case 4:
    case 5: return container<kKeep>(out, major, ai, head);
    case 6: {
      if (ai == 31) return syntax(head);
      std::uint64_t tag;
      if (!argument(ai, head, tag)) return false;
      // A bignum of at most 16 bytes is read as an integer.
      if ((tag == 2 || tag == 3) && !c_.at_end() && (*c_.pos >> 5) == 2 && (*c_.pos & 31) < 28) {
        ByteCursor save = c_;
        std::uint64_t len;
        ++c_.pos;
        if (!argument(*save.pos & 31, save.pos, len)) return false;
        if (len <= 16) {
          if (c_.remaining() < len) return eof();
          std::uint64_t hi = 0, lo = 0;
          for (std::uint64_t i = 0; i < len; ++i) {
            hi = (hi << 8) | (lo >> 56);
            lo = (lo << 8) | c_.pos[i];
          }
          c_.pos += len;
          if (hi != 0) return semantic(head, "integer too large");
          out.kind = CborKind::Integer;
          out.negative = tag == 3;
          out.magnitude = lo;
          return true;
        }
        c_ = save;
      }
      if (!enter()) return false;
      CborValue inner;
      if (!item<kKeep>(inner)) return false;
      --depth_;
      if constexpr (!kKeep) {
        out.kind = CborKind::Tag;
        out.count = tag;
        return true;
      }
      auto* child = arena_.alloc<CborValue>(1);
      *child = inner;
      out.kind = CborKind::Tag;
      out.count = tag;
      out.items = child;
      return true;
    }
    default: {  // 7
      switch (ai) {
        case 20:
        case 21:
          out.kind = CborKind::Bool;
          out.flag = ai == 21;
          return true;
        case 22:
        case 23: out.kind = CborKind::Null; return true;
        case 25:
        case 26:
        case 27: {
          std::uint64_t bits;
          if (!argument(ai, head, bits)) return false;
          out.kind = CborKind::Float;
          out.real = ai == 25 ? half_to_double(static_cast<std::uint16_t>(bits))
                     : ai == 26 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)))
                                : std::bit_cast<double>(bits);
          return true;
        }
        case 24:
          if (c_.at_end()) return eof();
          ++c_.pos;
          return semantic(head, "unsupported simple value");
        case 28:
        case 29:
        case 30:
        case 31: return syntax(head);
        default: return semantic(head, "unsupported simple value");
      }
    }
  }
}

template <bool kKeep>
bool Reader::string(CborValue& out, std::uint8_t major, std::uint8_t ai, const std::uint8_t* head) {
  out.kind = major == 2 ? CborKind::ByteString : CborKind::Text;
  if (ai != 31) {
    std::uint64_t len = 0;
    if (!argument(ai, head, len)) return false;
    if (!fits(len)) return false;
    if (major == 3 && check_utf8({c_.pos, len})) return semantic(head, "invalid UTF-8");
    out.data = c_.pos;
    out.count = len;
    c_.pos += len;
    return true;
  }
  // Indefinite length: definite chunks of the same major type, then a break.
  // The first pass checks and measures, the second joins.
  ByteCursor start = c_;
  std::uint64_t total = 0;
  while (true) {
    if (c_.at_end()) return eof();
    const std::uint8_t* chunk = c_.pos;
    std::uint8_t ib = *c_.pos++;
    if (ib == 0xFF) break;
    if ((ib >> 5) != major || (ib & 31) == 31) return syntax(chunk);
    std::uint64_t len = 0;
    if (!argument(ib & 31, chunk, len)) return false;
    if (!fits(len)) return false;
    if (major == 3 && check_utf8({c_.pos, len})) return semantic(chunk, "invalid UTF-8");
    c_.pos += len;
    total += len;
  }
  if constexpr (!kKeep) return true;
  auto* joined = arena_.alloc<std::uint8_t>(total == 0 ? 1 : total);
  join_chunks(start.pos, joined);
  out.data = joined;
  out.count = total;
  return true;
}

template <bool kKeep>
bool Reader::container(CborValue& out, std::uint8_t major, std::uint8_t ai, const std::uint8_t* head) {
  if (!enter()) return false;
  bool is_map = major == 5;
  bool definite = ai != 31;
  out.kind = is_map ? CborKind::Map : CborKind::Array;
  std::uint64_t n = 0;
  if (definite && !argument(ai, head, n)) return false;
  // Small definite containers are read straight into the arena: a claim of
  // at most kDirect items cannot make a hostile length cost much memory.
  constexpr std::uint64_t kDirect = 64;
  if (kKeep && definite && n <= kDirect && n <= c_.remaining()) {
    if (is_map) {
      auto* pairs = arena_.alloc<CborPair>(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        new (&pairs[i]) CborPair{};
        if (!item<true>(pairs[i].key) || !item<true>(pairs[i].value)) return false;
      }
      out.pairs = pairs;
    } else {
      auto* items = arena_.alloc<CborValue>(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        new (&items[i]) CborValue{};
        if (!item<true>(items[i])) return false;
      }
      out.items = items;
    }
    out.count = n;
    --depth_;
    return true;
  }
  // Otherwise children gather on the shared stacks and move into the arena
  // once their count is known; nested containers use the stacks above them.
  std::size_t base = is_map ? pairs_.size() : items_.size();
  for (std::uint64_t i = 0; !definite || i < n; ++i) {
    if (!definite) {
      if (c_.at_end()) return eof();
      if (*c_.pos == 0xFF) {
        ++c_.pos;
        break;
      }
    }
    if constexpr (!kKeep) {
      // Checked only: nothing is kept.
      CborValue scratch;
      if (!item<false>(scratch) || (is_map && !item<false>(scratch))) return false;
    } else if (is_map) {
      CborPair p;
      if (!item<true>(p.key) || !item<true>(p.value)) return false;
      pairs_.push_back(p);
    } else {
      CborValue v;
      if (!item<true>(v)) return false;
      items_.push_back(v);
    }
  }
  if constexpr (!kKeep) {
    out.count = 0;
  } else if (is_map) {
    out.count = pairs_.size() - base;
    out.pairs = move_to_arena(pairs_, base, arena_);
  } else {
    out.count = items_.size() - base;
    out.items = move_to_arena(items_, base, arena_);
  }
  --depth_;
  return true;
}

template bool Reader::read_slow<true>(CborValue& out);
template bool Reader::read_slow<false>(CborValue& out);

}  // namespace cbor_detail

Result<const CborValue*, std::string> read_cbor(ByteCursor& c, Arena& arena, const std::uint8_t* base) {
  auto* root = arena.alloc<CborValue>(1);
  *root = CborValue{};
  cbor_detail::Reader r(c, arena, base);
  bool ok = r.read(*root);
  c = r.cursor();
  r.settle_stacks();
  if (!ok) return fail(r.take_error());
  return root;
}

std::optional<std::int64_t> int_field(const CborValue& map, std::string_view name) {
  const CborValue* v = field(map, name);
  return v ? v->as_i64() : std::nullopt;
}

std::optional<std::string_view> text_field_view(const CborValue& map, std::string_view name) {
  const CborValue* v = field(map, name);
  if (!v || v->kind != CborKind::Text) return std::nullopt;
  return v->text();
}

std::optional<std::string> text_field(const CborValue& map, std::string_view name) {
  auto v = text_field_view(map, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<bool> bool_field(const CborValue& map, std::string_view name) {
  const CborValue* v = field(map, name);
  if (!v || v->kind != CborKind::Bool) return std::nullopt;
  return v->flag;
}

Result<std::span<const CborPair>, DecodeError> expect_map(const CborValue& item, std::string_view what) {
  if (item.kind != CborKind::Map) return fail(DecodeError::bad_frame(fmt::format("{} not a CBOR map", what)));
  return item.map();
}

}  // namespace tessaline
