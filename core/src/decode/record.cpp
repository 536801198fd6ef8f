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

template <class T>
std::vector<T>& scratch_stack() {
  thread_local std::vector<T> s;
  return s;
}

// Byte order, as std::string_view orders: keys are short and mostly differ
// early, so a byte loop beats a call to memcmp.
inline int compare_keys(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Keys in byte order; a key that repeats fails the record.
template <class T, class Key>
bool sort_unique(T* first, std::size_t n, Key key) {
  auto less = [&](const T& a, const T& b) { return compare_keys(key(a), key(b)) < 0; };
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      T e = first[i];
      std::size_t j = i;
      for (; j > 0 && less(e, first[j - 1]); --j) first[j] = first[j - 1];
      first[j] = e;
    }
  } else {
    std::sort(first, first + n, less);
  }
  for (std::size_t i = 1; i < n; ++i)
    if (compare_keys(key(first[i]), key(first[i - 1])) == 0) return false;
  return true;
}

// The reader puts what it reads into a sink: a tree of RecordValues
// (read_record), or JSON text written as it reads (append_record_json).
// Containers go through begin, one call per child, and end.
class TreeSink {
 public:
  using Value = RecordValue;
  explicit TreeSink(Arena& arena) : arena_(arena) {}

  static void integer(Value& out, bool negative, std::uint64_t magnitude) {
    out.kind = RecordKind::Integer;
    out.negative = negative;
    out.magnitude = magnitude;
  }
  static void text(Value& out, Bytes b) { string(out, RecordKind::String, b); }
  // A text that is all ASCII, so valid: taken; any other is left to the reader to check.
  static bool ascii_text(Value& out, Bytes b) {
    if (!is_ascii(b)) return false;
    text(out, b);
    return true;
  }
  static void bytes(Value& out, Bytes b) { string(out, RecordKind::ByteString, b); }
  static void boolean(Value& out, bool b) {
    out.kind = RecordKind::Bool;
    out.flag = b;
  }
  static void null(Value& out) { out.kind = RecordKind::Null; }
  static void real(Value& out, double d) {
    out.kind = RecordKind::Float;
    out.real = d;
  }
  void link(Value& out, const Cid& cid) {
    auto* stored = arena_.alloc<Cid>(1);
    *stored = cid;
    out.kind = RecordKind::Link;
    out.link = stored;
  }

  std::size_t list_begin() { return items_.size(); }
  static void list_item(std::uint64_t) {}
  void list_push(const Value& v) { items_.push_back(v); }
  void list_end(Value& out, std::size_t base) {
    out.count = items_.size() - base;
    out.items = move_to_arena(items_, base, arena_);
    out.kind = RecordKind::List;
  }

  // Entries gather on the shared stack and move into the arena at the end.
  std::size_t map_begin() { return entries_.size(); }
  static void map_key(std::uint64_t, std::string_view) {}
  static bool ascii_key(std::uint64_t, Bytes key) { return is_ascii(key); }
  void map_push(std::string_view key, const Value& v) { entries_.push_back({key, v}); }
  bool map_end(Value& out, std::size_t base) {
    std::size_t n = entries_.size() - base;
    RecordEntry* entries = move_to_arena(entries_, base, arena_);
    out.kind = RecordKind::Map;
    out.entries = entries;
    out.count = n;
    return sort_unique(entries, n, [](const RecordEntry& e) { return e.key; });
  }

  void settle() {
    settle_scratch(items_);
    settle_scratch(entries_);
  }

 private:
  static void string(Value& out, RecordKind kind, Bytes b) {
    out.kind = kind;
    out.data = b.data();
    out.count = b.size();
  }

  Arena& arena_;
  std::vector<RecordValue>& items_ = scratch_stack<RecordValue>();
  std::vector<RecordEntry>& entries_ = scratch_stack<RecordEntry>();
};

class JsonSink {
 public:
  struct Value {};
  explicit JsonSink(json_detail::JsonOut& out) : out_(out) {}

  void integer(Value&, bool negative, std::uint64_t magnitude) {
    if (!negative) {
      out_.u64(magnitude);
    } else if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
      out_.i64(-1 - static_cast<std::int64_t>(magnitude));
    } else {
      // Below -2^63: no JSON integer type holds it, so write its digits.
      char digits[24] = "-18446744073709551616";
      std::size_t len = 21;
      if (magnitude != UINT64_MAX) {
        auto r = std::to_chars(digits + 1, digits + sizeof digits, magnitude + 1);
        len = static_cast<std::size_t>(r.ptr - digits);
      }
      out_.ch('"');
      out_.raw(std::string_view(digits, len));
      out_.ch('"');
    }
  }
  void text(Value&, Bytes b) { out_.string(as_text(b)); }
  bool ascii_text(Value&, Bytes b) { return out_.ascii_string(as_text(b)); }
  void bytes(Value&, Bytes b) {
    // Base64 and CID texts need no escapes.
    out_.raw("{\"$bytes\":\"");
    write_base64(out_.room(base64_length(b.size())), b);
    out_.advance(base64_length(b.size()));
    out_.raw("\"}");
  }
  void boolean(Value&, bool b) { out_.raw(b ? "true" : "false"); }
  void null(Value&) { out_.raw("null"); }
  void real(Value&, double d) {
    if (std::isfinite(d)) {
      out_.f64(d);
    } else {
      out_.raw("null");
    }
  }
  void link(Value&, const Cid& cid) {
    std::uint8_t bin[kMaxCidBytes];
    out_.raw("{\"$link\":\"");
    out_.advance(write_cid_text(out_.room(kMaxCidText), {bin, write_cid_binary(cid, bin)}));
    out_.raw("\"}");
  }

  std::size_t list_begin() {
    out_.ch('[');
    return 0;
  }
  void list_item(std::uint64_t i) {
    if (i) out_.ch(',');
  }
  static void list_push(const Value&) {}
  void list_end(Value&, std::size_t) { out_.ch(']'); }

  // Members are written as they come, each remembered by its key and where
  // its text lies; at the end they are put in byte order of their keys.
  std::size_t map_begin() {
    out_.ch('{');
    return members_.size();
  }
  void map_key(std::uint64_t i, std::string_view key) {
    if (i) out_.ch(',');
    members_.push_back({key, out_.size(), 0});
    out_.string(key);
    out_.ch(':');
  }
  // The same for a key that is all ASCII and needs no escape, the common
  // case: false, with nothing written, for any other.
  bool ascii_key(std::uint64_t i, Bytes key) {
    std::size_t before = out_.size();
    if (i) out_.ch(',');
    std::size_t start = out_.size();
    if (!out_.ascii_string(as_text(key))) {
      out_.buffer().truncate(before);
      return false;
    }
    members_.push_back({as_text(key), start, 0});
    out_.ch(':');
    return true;
  }
  void map_push(std::string_view, const Value&) { members_.back().end = out_.size(); }
  bool map_end(Value&, std::size_t base) {
    Member* m = members_.data() + base;
    std::size_t n = members_.size() - base;
    bool ordered = true;
    for (std::size_t i = 1; i < n && ordered; ++i) ordered = compare_keys(m[i - 1].key, m[i].key) < 0;
    if (!ordered) {
      std::size_t start = m[0].start;  // the members are still in the order written
      if (!sort_unique(m, n, [](const Member& e) { return e.key; })) return false;
      // Rewrite the members in their new order from a copy of their text,
      // which is as long as before.
      TextBuffer& text = out_.buffer();
      moved_.clear();
      moved_.append(text.view(start, text.size()));
      char* w = text.data_at(start);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) *w++ = ',';
        std::size_t len = m[i].end - m[i].start;
        std::memcpy(w, moved_.data() + (m[i].start - start), len);
        w += len;
      }
    }
    members_.resize(base);
    out_.ch('}');
    return true;
  }

  void settle() { settle_scratch(members_); }

 private:
  struct Member {
    std::string_view key;
    std::size_t start;  // of the key's text in the output
    std::size_t end;    // of the value's text
  };

  json_detail::JsonOut& out_;
  std::vector<Member>& members_ = scratch_stack<Member>();
  TextBuffer& moved_ = moved_text();

  static TextBuffer& moved_text() {
    thread_local TextBuffer t;
    return t;
  }
};

template <class Sink>
class StrictReader {
 public:
  using Value = typename Sink::Value;

  // The cursor is copied in, so the hot loop works on locals, not through a reference.
  StrictReader(ByteCursor c, Arena& arena, Sink& sink) : c_(c), arena_(arena), sink_(sink) {}
  bool at_end() const { return c_.at_end(); }

  // Small integers and texts with a length below 256 are read inline;
  // everything else goes through item_slow().
  [[gnu::always_inline]] bool item(Value& out) {
    if (budget_ != 0 && c_.remaining() >= 2) {
      std::uint8_t first = *c_.pos;
      if (first < 0x18) {
        ++c_.pos;
        sink_.integer(out, false, first);
        return true;
      }
      if ((first & 0xE0) == 0x60 && (first & 31) <= 24) {
        const std::uint8_t* text = c_.pos + 1;
        std::size_t len = first & 31;
        if (len == 24) len = *text++;
        if (len <= static_cast<std::size_t>(c_.end - text)) {
          if (!sink_.ascii_text(out, {text, len})) {
            if (auto bad = check_utf8({text, len})) return fail_with(RecordError::invalid_utf8(*bad));
            sink_.text(out, {text, len});
          }
          c_.pos = text + len;
          return true;
        }
      }
    }
    return item_slow(out);
  }
  [[gnu::noinline]] bool item_slow(Value& out);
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
  bool link(Value& out);
  bool map(Value& out, std::uint64_t n);

  ByteCursor c_;
  Arena& arena_;
  Sink& sink_;
  std::uint32_t budget_ = kRecordDepthBudget;
};

template <class Sink>
bool StrictReader<Sink>::string(std::uint8_t ib, std::uint8_t major, bool chunked, Bytes& out) {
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

template <class Sink>
bool StrictReader<Sink>::link(Value& out) {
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
  sink_.link(out, *cid);
  return true;
}

template <class Sink>
bool StrictReader<Sink>::map(Value& out, std::uint64_t n) {
  std::size_t base = sink_.map_begin();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (c_.at_end()) return fail_kind(Kind::Eof);
    std::uint8_t kb = *c_.pos++;
    if ((kb >> 5) != 3) return fail_with(RecordError::mismatch(3, kb));
    Bytes key;
    if ((kb & 31) < 24 && (kb & 31) <= c_.remaining()) {
      // Keys are short texts: read them here rather than through text(),
      // and most are ASCII, so valid, and taken as they are.
      key = Bytes(c_.pos, kb & 31);
      c_.pos += kb & 31;
      if (!sink_.ascii_key(i, key)) {
        if (auto bad = check_utf8(key)) return fail_with(RecordError::invalid_utf8(*bad));
        sink_.map_key(i, as_text(key));
      }
    } else if (!text(kb, true, key)) {
      return false;
    } else {
      sink_.map_key(i, as_text(key));
    }
    Value v{};
    if (!item(v)) return false;
    sink_.map_push(as_text(key), v);
  }
  if (!sink_.map_end(out, base)) return fail_with(RecordError::message("Duplicate map key"));
  return true;
}

template <class Sink>
bool StrictReader<Sink>::item_slow(Value& out) {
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
      sink_.integer(out, major == 1, arg);
      break;
    }
    case 2:
    case 3: {
      Bytes b;
      if (major == 2 ? !string(ib, 2, false, b) : !text(ib, false, b)) return false;
      if (major == 2) {
        sink_.bytes(out, b);
      } else {
        sink_.text(out, b);
      }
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
        std::size_t base = sink_.list_begin();
        for (std::uint64_t i = 0; i < n; ++i) {
          sink_.list_item(i);
          Value v{};
          if (!item(v)) return false;
          sink_.list_push(v);
        }
        sink_.list_end(out, base);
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
        case 0xF5: sink_.boolean(out, ib == 0xF5); break;
        case 0xF6: sink_.null(out); break;
        case 0xFA: {
          std::uint64_t bits;
          if (!argument(26, bits)) return false;
          sink_.real(out, static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits))));
          break;
        }
        case 0xFB: {
          std::uint64_t bits;
          if (!argument(27, bits)) return false;
          sink_.real(out, std::bit_cast<double>(bits));
          break;
        }
        case 0xFF: return fail_kind(Kind::IndefiniteSize);
        default: return fail_with(RecordError::unsupported(ib));
      }
  }
  ++budget_;
  return true;
}

// One item from the whole block, and nothing after it.
template <class Sink>
Result<void, RecordError> read_whole(Bytes block, Arena& arena, Sink& sink, typename Sink::Value& root) {
  StrictReader<Sink> r(ByteCursor(block), arena, sink);
  bool ok = r.item(root);
  sink.settle();
  if (!ok) return fail(std::move(r.error));
  if (!r.at_end()) return fail(RecordError::make(Kind::TrailingData));
  return {};
}

// Chunked strings are joined here; a record's JSON needs them only while it is written.
Arena& json_arena() {
  thread_local Arena arena;
  return arena;
}

}  // namespace

Result<const RecordValue*, RecordError> read_record(Bytes block, Arena& arena) {
  auto* root = arena.alloc<RecordValue>(1);
  *root = RecordValue{};
  TreeSink sink(arena);
  if (auto r = read_whole(block, arena, sink, *root); !r) return fail(std::move(r.error()));
  return root;
}

Result<void, RecordError> append_record_json(TextBuffer& out, Bytes block) {
  std::size_t before = out.size();
  Arena& arena = json_arena();
  arena.reset();
  json_detail::JsonOut o(out);
  JsonSink sink(o);
  JsonSink::Value root;
  auto r = read_whole(block, arena, sink, root);
  if (!r) out.truncate(before);
  return r;
}

Result<RecordJson, DecodeError> decode_record(Bytes block, const Cid& cid) {
  TextBuffer text;
  if (auto r = append_record_json(text, block); !r) return fail(DecodeError::record_cbor(cid_to_string(cid), std::move(r.error())));
  return RecordJson{std::string(text.view())};
}

}  // namespace tessaline
