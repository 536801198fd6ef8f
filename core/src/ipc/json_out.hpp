// The JSON text writer behind the event texts, the records' JSON and
// write_json. It writes through a pointer into a TextBuffer, which is never
// zero-filled and keeps its memory from one text to the next.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <cstring>      // std::memcpy
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/ipc/json.hpp"
#include "tessaline/text_buffer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>  // SSE2: sixteen bytes per escape check
#endif

namespace tessaline::json_detail {

class JsonOut {
 public:
  explicit JsonOut(TextBuffer& b) : b_(b) {}
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  TextBuffer& buffer() { return b_; }
  std::size_t size() const { return b_.size(); }

  // Room for n more bytes at the returned position; advance() commits them.
  char* room(std::size_t n) { return b_.room(n); }
  void advance(std::size_t n) { b_.advance(n); }

  void ch(char c) { b_.push_back(c); }
  void raw(std::string_view v) { b_.append(v); }
  // A JSON string literal with the event escapes. Texts of 4 to 32 bytes
  // that need no escape, most of them, are checked and copied here.
  void string(std::string_view s) {
    std::size_t n = s.size();
    const char* p = s.data();
    if (n >= 4 && n <= 32) {
      char* w = room(n + 2);
      if (n >= 16 ? copy_clean_16(w + 1, p, n) : n >= 8 ? copy_clean_8(w + 1, p, n) : copy_clean_4(w + 1, p, n)) {
        w[0] = '"';
        w[n + 1] = '"';
        advance(n + 2);
        return;
      }
    }
    string_slow(s);
  }
  // The same for a text that is all ASCII, the common case: false, with
  // nothing written, when it is not, or needs an escape.
  bool ascii_string(std::string_view s) {
    std::size_t n = s.size();
    const char* p = s.data();
    char* w = room(n + 2);
    bool ok;
    if (n >= 4 && n <= 32) {
      ok = n >= 16 ? copy_clean_16<true>(w + 1, p, n) : n >= 8 ? copy_clean_8<true>(w + 1, p, n) : copy_clean_4<true>(w + 1, p, n);
    } else if (n > 32) {
      ok = copy_clean_long(w + 1, p, n);
    } else {
      ok = true;
      for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        ok &= c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
        w[1 + i] = static_cast<char>(c);
      }
    }
    if (ok) {
      w[0] = '"';
      w[n + 1] = '"';
      advance(n + 2);
    }
    return ok;
  }
  void u64(std::uint64_t v) {
    char* w = room(20);
    advance(static_cast<std::size_t>(write_decimal(w, v) - w));
  }
  void i64(std::int64_t v) {
    if (v < 0) {
      ch('-');
      return u64(0 - static_cast<std::uint64_t>(v));
    }
    u64(static_cast<std::uint64_t>(v));
  }
  void f64(double d);

  // True when one of the eight bytes needs an escape: below 0x20, '"' or '\\'.
  static bool needs_escape(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    std::uint64_t control = (w - kOnes * 0x20) & ~w;
    std::uint64_t quote = w ^ (kOnes * '"');
    std::uint64_t backslash = w ^ (kOnes * '\\');
    return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh) != 0;
  }

 private:
  [[gnu::noinline]] void string_slow(std::string_view s);

  // Copy n bytes (in the named range) as two overlapping words, and say
  // whether none needs an escape (with kAscii, and none is past ASCII).
  static constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  template <class Word, bool kAscii>
  static bool copy_clean_words(char* w, const char* p, std::size_t n) {
    Word a, b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + n - sizeof b, sizeof b);
    std::memcpy(w, &a, sizeof a);
    std::memcpy(w + n - sizeof b, &b, sizeof b);
    // Two 4-byte words are checked as one 8-byte word.
    std::uint64_t x = a, y = b;
    if constexpr (sizeof(Word) == 4) x = y = x | y << 32;
    return !needs_escape(x) && !needs_escape(y) && (!kAscii || ((x | y) & kHigh) == 0);
  }
  template <bool kAscii = false>
  static bool copy_clean_4(char* w, const char* p, std::size_t n) {
    return copy_clean_words<std::uint32_t, kAscii>(w, p, n);
  }
  template <bool kAscii = false>
  static bool copy_clean_8(char* w, const char* p, std::size_t n) {
    return copy_clean_words<std::uint64_t, kAscii>(w, p, n);
  }
  template <bool kAscii = false>
  static bool copy_clean_16(char* w, const char* p, std::size_t n) {
#if defined(__SSE2__)
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + n - 16), b);
    unsigned high = kAscii ? static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(a, b))) : 0;
    return (escape_mask(a) | escape_mask(b) | high) == 0;
#else
    return copy_clean_8<kAscii>(w, p, 8) && copy_clean_8<kAscii>(w + 8, p + 8, n - 8);
#endif
  }
  // Past 32 bytes: all ASCII and no escape.
  static bool copy_clean_long(char* w, const char* p, std::size_t n);

 public:
#if defined(__SSE2__)
  // One bit per byte of the sixteen that needs an escape.
  static unsigned escape_mask(__m128i v) {
    __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
  }
#endif

 private:
  TextBuffer& b_;
};

// A whole value: objects in key order, arrays in sequence order.
void write_value(JsonOut& out, const JsonValue& v, std::size_t index = 0);

// Runs `write` on a writer over this thread's scratch buffer and appends
// the text to `out`: for callers that want a std::string.
template <class Write>
void append_via_scratch(std::string& out, Write&& write) {
  thread_local TextBuffer scratch;
  scratch.clear();
  JsonOut o(scratch);
  write(o);
  out.append(scratch.data(), scratch.size());
}

}  // namespace tessaline::json_detail
