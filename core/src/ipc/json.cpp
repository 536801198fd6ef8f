#include "tessaline/ipc/json.hpp"

#include "json_out.hpp"

#include <algorithm>  // std::stable_sort
#include <array>      // std::array
#include <bit>        // std::bit_cast
#include <charconv>   // std::to_chars
#include <cmath>      // std::isfinite, std::signbit
#include <cstring>    // std::memcpy


namespace tessaline {

// ---- JsonRef ------------------------------------------------------------------

JsonKind JsonRef::kind() const { return doc_->nodes_[index_].kind; }
bool JsonRef::as_bool() const { return doc_->nodes_[index_].u != 0; }
std::uint64_t JsonRef::as_uint() const { return doc_->nodes_[index_].u; }
std::int64_t JsonRef::as_int() const { return doc_->nodes_[index_].i; }
double JsonRef::as_double() const { return doc_->nodes_[index_].d; }
std::string_view JsonRef::as_string() const {
  const auto& n = doc_->nodes_[index_];
  return {doc_->pool_.data() + n.u, n.count};
}
std::size_t JsonRef::size() const { return doc_->nodes_[index_].count; }
JsonRef JsonRef::item(std::size_t i) const { return {*doc_, doc_->nodes_[index_].u + i}; }
std::string_view JsonRef::key(std::size_t i) const {
  return JsonRef(*doc_, doc_->nodes_[index_].u + 2 * i).as_string();
}
JsonRef JsonRef::value(std::size_t i) const { return {*doc_, doc_->nodes_[index_].u + 2 * i + 1}; }

bool JsonRef::find(std::string_view k, JsonRef& out) const {
  for (std::size_t i = 0; i < size(); ++i) {
    if (key(i) == k) {
      out = value(i);
      return true;
    }
  }
  return false;
}

bool operator==(const JsonRef& a, const JsonRef& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Null: return true;
    case JsonKind::Bool: return a.as_bool() == b.as_bool();
    case JsonKind::Uint: return a.as_uint() == b.as_uint();
    case JsonKind::Int: return a.as_int() == b.as_int();
    case JsonKind::Double:
      return std::bit_cast<std::uint64_t>(a.as_double()) == std::bit_cast<std::uint64_t>(b.as_double());
    case JsonKind::String: return a.as_string() == b.as_string();
    case JsonKind::Array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a.item(i) == b.item(i))) return false;
      return true;
    case JsonKind::Object:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (a.key(i) != b.key(i) || !(a.value(i) == b.value(i))) return false;
      return true;
  }
  return false;
}

// ---- JsonValue constructors -----------------------------------------------------

namespace {

std::size_t count_nodes(JsonRef v) {
  std::size_t n = 1;
  if (v.kind() == JsonKind::Array) {
    for (std::size_t i = 0; i < v.size(); ++i) n += count_nodes(v.item(i));
  } else if (v.kind() == JsonKind::Object) {
    for (std::size_t i = 0; i < v.size(); ++i) n += 1 + count_nodes(v.value(i));
  }
  return n;
}

void copy_into(JsonBuilder& b, std::size_t slot, JsonRef v) {
  switch (v.kind()) {
    case JsonKind::Null: b.set_null(slot); break;
    case JsonKind::Bool: b.set_bool(slot, v.as_bool()); break;
    case JsonKind::Uint: b.set_uint(slot, v.as_uint()); break;
    case JsonKind::Int: b.set_int(slot, v.as_int()); break;
    case JsonKind::Double: b.set_double(slot, v.as_double()); break;
    case JsonKind::String: b.set_string(slot, v.as_string()); break;
    case JsonKind::Array: {
      std::size_t first = b.alloc(v.size());
      b.set_array(slot, first, v.size());
      for (std::size_t i = 0; i < v.size(); ++i) copy_into(b, first + i, v.item(i));
      break;
    }
    case JsonKind::Object: {
      std::size_t first = b.alloc(2 * v.size());
      b.set_object(slot, first, v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        b.set_string(first + 2 * i, v.key(i));
        copy_into(b, first + 2 * i + 1, v.value(i));
      }
      break;
    }
  }
}

}  // namespace

JsonValue::JsonValue() : nodes_(1) {}

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.nodes_[0].kind = JsonKind::Bool;
  v.nodes_[0].u = b ? 1 : 0;
  return v;
}
JsonValue JsonValue::number(std::uint64_t u) {
  JsonValue v;
  v.nodes_[0].kind = JsonKind::Uint;
  v.nodes_[0].u = u;
  return v;
}
JsonValue JsonValue::number(std::int64_t i) {
  if (i >= 0) return number(static_cast<std::uint64_t>(i));
  JsonValue v;
  v.nodes_[0].kind = JsonKind::Int;
  v.nodes_[0].i = i;
  return v;
}
JsonValue JsonValue::number(double d) {
  JsonValue v;
  v.nodes_[0].kind = JsonKind::Double;
  v.nodes_[0].d = d;
  return v;
}
JsonValue JsonValue::string(std::string_view s) {
  JsonBuilder b(1, s.size());
  b.set_string(b.alloc(1), s);
  return std::move(b).finish();
}
JsonValue JsonValue::array(const std::vector<JsonValue>& items) {
  std::size_t nodes = 1;
  for (const auto& it : items) nodes += count_nodes(it.root());
  JsonBuilder b(nodes, 0);
  std::size_t root = b.alloc(1);
  std::size_t first = b.alloc(items.size());
  b.set_array(root, first, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) copy_into(b, first + i, items[i].root());
  return std::move(b).finish();
}
JsonValue JsonValue::object(const std::vector<std::pair<std::string, JsonValue>>& members) {
  std::vector<const std::pair<std::string, JsonValue>*> sorted;
  sorted.reserve(members.size());
  for (const auto& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  // Keep the last of each run of equal keys.
  std::vector<const std::pair<std::string, JsonValue>*> unique;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
    unique.push_back(sorted[i]);
  }
  std::size_t nodes = 1;
  for (auto* m : unique) nodes += 1 + count_nodes(m->second.root());
  JsonBuilder b(nodes, 0);
  std::size_t root = b.alloc(1);
  std::size_t first = b.alloc(2 * unique.size());
  b.set_object(root, first, unique.size());
  for (std::size_t i = 0; i < unique.size(); ++i) {
    b.set_string(first + 2 * i, unique[i]->first);
    copy_into(b, first + 2 * i + 1, unique[i]->second.root());
  }
  return std::move(b).finish();
}

// ---- Writer ---------------------------------------------------------------------

namespace json_detail {

namespace {

// 0: copy the byte; otherwise the character after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

// The length of the leading stretch that needs no escape.
inline std::size_t clean_prefix(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    unsigned mask = JsonOut::escape_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (JsonOut::needs_escape(w)) break;
  }
  while (i < n && kEscape[static_cast<unsigned char>(p[i])] == 0) ++i;
  return i;
}

}  // namespace

bool JsonOut::copy_clean_long(char* w, const char* p, std::size_t n) {
#if defined(__SSE2__)
  unsigned bad = 0;
  for (std::size_t i = 0; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), v);
    bad |= escape_mask(v) | static_cast<unsigned>(_mm_movemask_epi8(v));
  }
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));  // the tail, overlapping
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + n - 16), v);
  return (bad | escape_mask(v) | static_cast<unsigned>(_mm_movemask_epi8(v))) == 0;
#else
  bool ok = true;
  for (std::size_t i = 0; i + 8 <= n; i += 8) ok &= copy_clean_8<true>(w + i, p + i, 8);
  return ok && copy_clean_8<true>(w + n - 8, p + n - 8, 8);
#endif
}

void JsonOut::string_slow(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  // The opening quote and the leading stretch that needs no escape, copied
  // as it is checked, sixteen bytes at a time; the last sixteen overlap
  // rather than go past the end. Bytes stored past an escape are written
  // over by what follows.
  char* w = room(n + 2);
  *w++ = '"';
  std::size_t clean = n;
#if defined(__SSE2__)
  if (n > 32) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), v);
      if (unsigned m = escape_mask(v)) {
        clean = i + static_cast<std::size_t>(__builtin_ctz(m));
        break;
      }
    }
    if (clean == n && i < n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + n - 16), v);
      if (unsigned m = escape_mask(v)) clean = n - 16 + static_cast<std::size_t>(__builtin_ctz(m));
    }
  } else
#endif
  if (n >= 4 && n <= 32) {
    if (!(n >= 16 ? copy_clean_16(w, p, n) : n >= 8 ? copy_clean_8(w, p, n) : copy_clean_4(w, p, n)))
      clean = clean_prefix(p, n);
  } else {
    clean = clean_prefix(p, n);
    if (clean != 0) std::memcpy(w, p, clean);  // an empty view may have no data at all
  }
  if (clean == n) {
    w[n] = '"';
    advance(n + 2);
    return;
  }
  advance(1 + clean);
  p += clean;
  n -= clean;
  while (n > 0) {
    auto c = static_cast<unsigned char>(*p);
    char e = kEscape[c];
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      raw({buf, 6});
    } else {
      char buf[2] = {'\\', e};
      raw({buf, 2});
    }
    ++p;
    --n;
    std::size_t run = clean_prefix(p, n);
    raw({p, run});
    p += run;
    n -= run;
  }
  ch('"');
}

namespace {

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The digits of v right-aligned to end just before `end`; returns where they begin.
inline char* digits_before(char* end, std::uint32_t v) {
  while (v >= 100) {
    std::uint32_t q = v / 100;
    end -= 2;
    std::memcpy(end, kPairs + 2 * (v - q * 100), 2);
    v = q;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * v, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// Exactly eight digits of v < 10^8.
inline void eight_digits(char* p, std::uint32_t v) {
  std::uint32_t a = v / 10000, b = v % 10000;
  std::memcpy(p, kPairs + 2 * (a / 100), 2);
  std::memcpy(p + 2, kPairs + 2 * (a % 100), 2);
  std::memcpy(p + 4, kPairs + 2 * (b / 100), 2);
  std::memcpy(p + 6, kPairs + 2 * (b % 100), 2);
}

}  // namespace

}  // namespace json_detail

char* write_decimal(char* out, std::uint64_t v) {
  // Eight digits at a time in 32 bits, right to left into a local buffer,
  // then one fixed-size copy.
  using json_detail::digits_before;
  using json_detail::eight_digits;
  constexpr std::uint64_t kE8 = 100000000;
  constexpr std::size_t kMax = 20;
  char buf[2 * kMax];
  char* end = buf + kMax;
  char* p;
  if (v < kE8) {
    p = digits_before(end, static_cast<std::uint32_t>(v));
  } else if (v < kE8 * kE8) {
    eight_digits(end - 8, static_cast<std::uint32_t>(v % kE8));
    p = digits_before(end - 8, static_cast<std::uint32_t>(v / kE8));
  } else {
    eight_digits(end - 8, static_cast<std::uint32_t>(v % kE8));
    v /= kE8;
    eight_digits(end - 16, static_cast<std::uint32_t>(v % kE8));
    p = digits_before(end - 16, static_cast<std::uint32_t>(v / kE8));
  }
  std::memcpy(out, p, kMax);
  return out + (end - p);
}

namespace json_detail {

void JsonOut::f64(double d) {
  if (!std::isfinite(d)) return raw("null");
  if (d == 0) return raw(std::signbit(d) ? "-0.0" : "0.0");
  if (d < 0) {
    ch('-');
    d = -d;
  }
  // Shortest round-trip digits, read back out of the scientific form "d.ddde[+-]xx".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  char digits[24];
  int n = 0;
  const char* p = buf;
  for (; p != r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int e = 0;
  bool neg_e = false;
  ++p;  // 'e'
  if (*p == '-') neg_e = true;
  ++p;  // sign
  for (; p != r.ptr; ++p) e = e * 10 + (*p - '0');
  if (neg_e) e = -e;
  while (n > 1 && digits[n - 1] == '0') --n;
  auto digits_view = [&](int from, int count) {
    return std::string_view(digits + from, static_cast<std::size_t>(count));
  };

  if (e < -5 || e > 15) {
    ch(digits[0]);
    if (n > 1) {
      ch('.');
      raw(digits_view(1, n - 1));
    }
    ch('e');
    ch(e < 0 ? '-' : '+');
    u64(static_cast<std::uint64_t>(e < 0 ? -e : e));
  } else if (e >= n - 1) {
    raw(digits_view(0, n));
    std::memset(room(static_cast<std::size_t>(e - n + 1)), '0', static_cast<std::size_t>(e - n + 1));
    advance(static_cast<std::size_t>(e - n + 1));
    raw(".0");
  } else if (e >= 0) {
    raw(digits_view(0, e + 1));
    ch('.');
    raw(digits_view(e + 1, n - e - 1));
  } else {
    raw("0.");
    std::memset(room(static_cast<std::size_t>(-e - 1)), '0', static_cast<std::size_t>(-e - 1));
    advance(static_cast<std::size_t>(-e - 1));
    raw(digits_view(0, n));
  }
}

void write_value(JsonOut& out, const JsonValue& v, std::size_t index) {
  // Walks the node array directly: this runs once per event per subscriber.
  const JsonValue::Node& n = v.nodes_[index];
  switch (n.kind) {
    case JsonKind::Null: out.raw("null"); break;
    case JsonKind::Bool: out.raw(n.u ? "true" : "false"); break;
    case JsonKind::Uint: out.u64(n.u); break;
    case JsonKind::Int: out.i64(n.i); break;
    case JsonKind::Double: out.f64(n.d); break;
    case JsonKind::String: out.string({v.pool_.data() + n.u, n.count}); break;
    case JsonKind::Array:
      out.ch('[');
      for (std::size_t i = 0; i < n.count; ++i) {
        if (i) out.ch(',');
        write_value(out, v, n.u + i);
      }
      out.ch(']');
      break;
    case JsonKind::Object:
      out.ch('{');
      for (std::size_t i = 0; i < n.count; ++i) {
        if (i) out.ch(',');
        const JsonValue::Node& key = v.nodes_[n.u + 2 * i];
        out.string({v.pool_.data() + key.u, key.count});
        out.ch(':');
        write_value(out, v, n.u + 2 * i + 1);
      }
      out.ch('}');
      break;
  }
}

}  // namespace json_detail

void write_json_string(std::string& out, std::string_view s) {
  json_detail::append_via_scratch(out, [&](json_detail::JsonOut& o) { o.string(s); });
}

void write_json_double(std::string& out, double d) {
  json_detail::append_via_scratch(out, [&](json_detail::JsonOut& o) { o.f64(d); });
}

void write_json(std::string& out, JsonRef v) {
  json_detail::append_via_scratch(out, [&](json_detail::JsonOut& o) { json_detail::write_value(o, v.document(), v.index()); });
}

}  // namespace tessaline
