#include "tessaline/decode/record.hpp"

#include <algorithm>  // std::sort
#include <charconv>   // std::to_chars
#include <cmath>      // std::isfinite
#include <cstring>    // std::memcpy
#include <vector>     // std::vector

#include <fmt/format.h>  // fmt::format

#include "cbor_common.hpp"
#include "../ipc/json_out.hpp"

namespace tessaline {

namespace {

using Kind = RecordError::Kind;
using cbor_common::join_chunks;
using cbor_common::move_to_arena;
using cbor_common::read_be;
using cbor_common::settle_scratch;

class StrictReader {
 public:
  // The cursor is copied in, so the hot loop works on locals, not through a reference.
  StrictReader(ByteCursor c, Arena& arena) : c_(c), arena_(arena) {}
  bool at_end() const { return c_.at_end(); }

  // Small integers and texts with a length below 256 are read inline;
  // everything else goes through item_slow().
  [[gnu::always_inline]] bool item(RecordValue& out) {
    if (budget_ != 0 && c_.remaining() >= 2) {
      std::uint8_t first = *c_.pos;
      if (first < 0x18) {
        ++c_.pos;
        out.kind = RecordKind::Integer;
        out.negative = false;
        out.magnitude = first;
        return true;
      }
      if ((first & 0xE0) == 0x60 && (first & 31) <= 24) {
        const std::uint8_t* text = c_.pos + 1;
        std::size_t len = first & 31;
        if (len == 24) len = *text++;
        if (len <= static_cast<std::size_t>(c_.end - text)) {
          if (auto bad = check_utf8({text, len})) return fail_with(RecordError::invalid_utf8(*bad));
          out.kind = RecordKind::String;
          out.data = text;
          out.count = len;
          c_.pos = text + len;
          return true;
        }
      }
    }
    return item_slow(out);
  }
  [[gnu::noinline]] bool item_slow(RecordValue& out);
  RecordError error;

 private:
  bool fail_with(RecordError e) {
    error = std::move(e);
    return false;
  }
  bool fail_kind(Kind k) { return fail_with(RecordError::make(k)); }

  // Reads the argument of a head whose additional information is below 28.
  bool argument(std::uint8_t ai, std::uint64_t& arg) {
    if (ai < 24) {
      arg = ai;
      return true;
    }
    std::size_t n = std::size_t{1} << (ai - 24);
    if (c_.remaining() < n) return fail_kind(Kind::Eof);
    arg = read_be(c_.pos, n);
    c_.pos += n;
    return true;
  }

  // The head of a definite item: IndefiniteSize for 31, Mismatch for 28-30.
  bool head(std::uint8_t ib, std::uint64_t& arg) {
    std::uint8_t ai = ib & 31;
    if (ai == 31) return fail_kind(Kind::IndefiniteSize);
    if (ai >= 28) return fail_with(RecordError::mismatch(static_cast<std::uint8_t>(ib >> 5), ib));
    return argument(ai, arg);
  }

  bool fits(std::uint64_t len) { return len <= c_.remaining() || fail_kind(Kind::Eof); }

  // A string of the given major type; indefinite only where `chunked` allows
  // it (map keys and link bytes), made of definite chunks that are joined.
  bool string(std::uint8_t ib, std::uint8_t major, bool chunked, Bytes& out);
  bool text(std::uint8_t ib, bool chunked, Bytes& out) {
    if (!string(ib, 3, chunked, out)) return false;
    if (auto bad = check_utf8(out)) return fail_with(RecordError::invalid_utf8(*bad));
    return true;
  }
  bool link(RecordValue& out);
  bool map(RecordValue& out, std::uint64_t n);

  ByteCursor c_;
  Arena& arena_;
  std::uint32_t budget_ = kRecordDepthBudget;

 public:
  // Shared by every reader on this thread; nested containers stack above.
  std::vector<RecordValue>& items_ = item_stack();
  std::vector<RecordEntry>& entries_ = entry_stack();

  static std::vector<RecordValue>& item_stack() {
    thread_local std::vector<RecordValue> s;
    return s;
  }
  static std::vector<RecordEntry>& entry_stack() {
    thread_local std::vector<RecordEntry> s;
    return s;
  }
};

bool StrictReader::string(std::uint8_t ib, std::uint8_t major, bool chunked, Bytes& out) {
  if ((ib & 31) != 31) {
    std::uint64_t len;
    if (!head(ib, len)) return false;
    if (!fits(len)) return false;
    out = Bytes(c_.pos, len);
    c_.pos += len;
    return true;
  }
  if (!chunked) return fail_kind(Kind::IndefiniteSize);
  ByteCursor start = c_;
  std::uint64_t total = 0;
  while (true) {
    if (c_.at_end()) return fail_kind(Kind::Eof);
    std::uint8_t cb = *c_.pos++;
    if (cb == 0xFF) break;
    if ((cb >> 5) != major) return fail_with(RecordError::mismatch(major, cb));
    std::uint64_t len;
    if (!head(cb, len)) return false;
    if (!fits(len)) return false;
    c_.pos += len;
    total += len;
  }
  auto* joined = arena_.alloc<std::uint8_t>(total == 0 ? 1 : total);
  join_chunks(start.pos, joined);
  out = Bytes(joined, total);
  return true;
}

bool StrictReader::link(RecordValue& out) {
  if (c_.at_end()) return fail_kind(Kind::Eof);
  std::uint8_t ib = *c_.pos;
  if ((ib >> 5) != 2) return fail_with(RecordError::unsupported(ib));
  ++c_.pos;
  Bytes b;
  if (!string(ib, 2, true, b)) return false;
  if (b.size() < 2 || b[0] != 0x00) return fail_with(RecordError::message("Invalid CID"));
  ByteCursor cc(b.subspan(1));
  auto cid = read_cid(cc);
  if (!cid) return fail_with(RecordError::message(fmt::format("Failed to deserialize CID: {}", cid.error())));
  auto* stored = arena_.alloc<Cid>(1);
  *stored = *cid;
  out.kind = RecordKind::Link;
  out.link = stored;
  return true;
}

bool StrictReader::map(RecordValue& out, std::uint64_t n) {
  // Entries gather on the shared stack and move into the arena at the end.
  std::size_t base = entries_.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (c_.at_end()) return fail_kind(Kind::Eof);
    std::uint8_t kb = *c_.pos++;
    if ((kb >> 5) != 3) return fail_with(RecordError::mismatch(3, kb));
    Bytes key;
    if ((kb & 31) < 24 && (kb & 31) <= c_.remaining()) {
      // Keys are short texts: read them here rather than through text().
      key = Bytes(c_.pos, kb & 31);
      c_.pos += kb & 31;
      if (auto bad = check_utf8(key)) return fail_with(RecordError::invalid_utf8(*bad));
    } else if (!text(kb, true, key)) {
      return false;
    }
    RecordEntry e{as_text(key), RecordValue{}};
    if (!item(e.value)) return false;
    entries_.push_back(e);
  }
  RecordEntry* entries = move_to_arena(entries_, base, arena_);
  auto less = [](const RecordEntry& a, const RecordEntry& b) { return a.key < b.key; };
  if (n <= 16) {
    for (std::uint64_t i = 1; i < n; ++i) {
      RecordEntry e = entries[i];
      std::uint64_t j = i;
      for (; j > 0 && less(e, entries[j - 1]); --j) entries[j] = entries[j - 1];
      entries[j] = e;
    }
  } else {
    std::sort(entries, entries + n, less);
  }
  for (std::uint64_t i = 1; i < n; ++i)
    if (entries[i].key == entries[i - 1].key) return fail_with(RecordError::message("Duplicate map key"));
  out.kind = RecordKind::Map;
  out.entries = entries;
  out.count = n;
  return true;
}

bool StrictReader::item_slow(RecordValue& out) {
  if (budget_ == 0) return fail_kind(Kind::DepthLimit);
  --budget_;
  if (c_.at_end()) return fail_kind(Kind::Eof);
  std::uint8_t ib = *c_.pos++;
  std::uint8_t major = ib >> 5;
  switch (major) {
    case 0:
    case 1: {
      std::uint64_t arg;
      if (!head(ib, arg)) return false;
      out.kind = RecordKind::Integer;
      out.negative = major == 1;
      out.magnitude = arg;
      break;
    }
    case 2:
    case 3: {
      Bytes b;
      if (major == 2 ? !string(ib, 2, false, b) : !text(ib, false, b)) return false;
      out.kind = major == 2 ? RecordKind::ByteString : RecordKind::String;
      out.data = b.data();
      out.count = b.size();
      break;
    }
    case 4:
    case 5: {
      std::uint64_t n;
      if (!head(ib, n)) return false;
      if (budget_ == 0) return fail_kind(Kind::DepthLimit);
      --budget_;
      if (major == 5) {
        if (!map(out, n)) return false;
      } else {
        std::size_t base = items_.size();
        for (std::uint64_t i = 0; i < n; ++i) {
          RecordValue v;
          if (!item(v)) return false;
          items_.push_back(v);
        }
        RecordValue* items = move_to_arena(items_, base, arena_);
        out.kind = RecordKind::List;
        out.items = items;
        out.count = n;
      }
      ++budget_;
      break;
    }
    case 6: {
      std::uint64_t tag;
      if (!head(ib, tag)) return false;
      if (tag != 42) return fail_with(RecordError::type_mismatch(static_cast<std::uint8_t>(tag & 0xFF)));
      if (!link(out)) return false;
      break;
    }
    default:
      switch (ib) {
        case 0xF4:
        case 0xF5:
          out.kind = RecordKind::Bool;
          out.flag = ib == 0xF5;
          break;
        case 0xF6: out.kind = RecordKind::Null; break;
        case 0xFA: {
          std::uint64_t bits;
          if (!argument(26, bits)) return false;
          out.kind = RecordKind::Float;
          out.real = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
          break;
        }
        case 0xFB: {
          std::uint64_t bits;
          if (!argument(27, bits)) return false;
          out.kind = RecordKind::Float;
          out.real = std::bit_cast<double>(bits);
          break;
        }
        case 0xFF: return fail_kind(Kind::IndefiniteSize);
        default: return fail_with(RecordError::unsupported(ib));
      }
  }
  ++budget_;
  return true;
}

// ---- JSON form --------------------------------------------------------------------

void write_record(json_detail::JsonOut& out, const RecordValue& v, std::string& scratch) {
  switch (v.kind) {
    case RecordKind::Null: out.raw("null"); break;
    case RecordKind::Bool: out.raw(v.flag ? "true" : "false"); break;
    case RecordKind::Integer:
      if (!v.negative) {
        out.u64(v.magnitude);
      } else if (v.magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
        out.i64(-1 - static_cast<std::int64_t>(v.magnitude));
      } else {
        // Below -2^63: no JSON integer type holds it, so write its digits.
        char digits[24] = "-18446744073709551616";
        std::size_t len = 21;
        if (v.magnitude != UINT64_MAX) {
          auto r = std::to_chars(digits + 1, digits + sizeof digits, v.magnitude + 1);
          len = static_cast<std::size_t>(r.ptr - digits);
        }
        out.ch('"');
        out.raw(std::string_view(digits, len));
        out.ch('"');
      }
      break;
    case RecordKind::Float:
      if (std::isfinite(v.real)) {
        out.f64(v.real);
      } else {
        out.raw("null");
      }
      break;
    case RecordKind::String: out.string(v.text()); break;
    case RecordKind::ByteString:
      // Base64 and CID texts need no escapes.
      scratch.clear();
      append_base64(scratch, v.bytes());
      out.raw("{\"$bytes\":\"");
      out.raw(scratch);
      out.raw("\"}");
      break;
    case RecordKind::Link:
      scratch.clear();
      append_cid_string(scratch, *v.link);
      out.raw("{\"$link\":\"");
      out.raw(scratch);
      out.raw("\"}");
      break;
    case RecordKind::List:
      out.ch('[');
      for (std::size_t i = 0; i < v.count; ++i) {
        if (i) out.ch(',');
        write_record(out, v.items[i], scratch);
      }
      out.ch(']');
      break;
    case RecordKind::Map:
      out.ch('{');
      for (std::size_t i = 0; i < v.count; ++i) {
        if (i) out.ch(',');
        out.string(v.entries[i].key);
        out.ch(':');
        write_record(out, v.entries[i].value, scratch);
      }
      out.ch('}');
      break;
  }
}

}  // namespace

Result<const RecordValue*, RecordError> read_record(Bytes block, Arena& arena) {
  ByteCursor c(block);
  auto* root = arena.alloc<RecordValue>(1);
  *root = RecordValue{};
  StrictReader r(c, arena);
  bool ok = r.item(*root);
  settle_scratch(r.items_);
  settle_scratch(r.entries_);
  if (!ok) return fail(std::move(r.error));
  if (!r.at_end()) return fail(RecordError::make(Kind::TrailingData));
  return root;
}

void append_record_json(std::string& out, const RecordValue& v) {
  thread_local std::string scratch;
  json_detail::JsonOut o(out);
  write_record(o, v, scratch);
  o.finish();
}

Result<RecordJson, DecodeError> decode_record(Bytes block, const Cid& cid) {
  thread_local Arena arena;
  arena.reset();
  auto v = read_record(block, arena);
  if (!v) return fail(DecodeError::record_cbor(cid_to_string(cid), std::move(v.error())));
  RecordJson json;
  append_record_json(json.text, **v);
  return json;
}

}  // namespace tessaline
