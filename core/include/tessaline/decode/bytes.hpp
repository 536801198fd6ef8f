// Byte views and the text encodings the decoder writes: base32, base58btc,
// base64; and the base58btc reader that keys in DID documents need.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <cstring>      // std::memcpy
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#if defined(__SSE2__)
#include <emmintrin.h>  // SSE2: sixteen bytes per ASCII check
#endif

namespace tessaline {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A read position over a byte view; reads never pass the end.
struct ByteCursor {
  const std::uint8_t* pos;
  const std::uint8_t* end;

  explicit ByteCursor(Bytes b) : pos(b.data()), end(b.data() + b.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
  bool at_end() const { return pos == end; }
};

// RFC 4648 lower-case base32 without padding.
void append_base32_lower(std::string& out, Bytes b);
inline std::size_t base32_length(std::size_t n) { return (n * 8 + 4) / 5; }
// Writes base32_length(b.size()) characters at `out`.
void write_base32_lower(char* out, Bytes b);
// Bitcoin base58; each leading zero byte is written as '1'.
void append_base58btc(std::string& out, Bytes b);
// The bytes of a base58btc text (without a multibase prefix); absent when a
// character is outside the alphabet or the text is longer than `max_text`.
std::optional<std::vector<std::uint8_t>> decode_base58btc(std::string_view text, std::size_t max_text = 256);
// RFC 4648 standard base64 with '=' padding.
void append_base64(std::string& out, Bytes b);
inline std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes base64_length(b.size()) characters at `out`.
void write_base64(char* out, Bytes b);

// Where UTF-8 validation failed: the length of the valid prefix, and the
// length of the bad sequence (absent when the input ends inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};
std::optional<Utf8Error> check_utf8_slow(Bytes b);

// Whether the bytes are all ASCII, sixteen bytes or a word at a time.
inline bool is_ascii(Bytes b) {
  const std::uint8_t* p = b.data();
  std::size_t n = b.size();
  std::uint64_t any = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    __m128i all = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));  // the tail, overlapping
    for (std::size_t i = 0; i + 16 <= n; i += 16)
      all = _mm_or_si128(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    return _mm_movemask_epi8(all) == 0;
  }
#endif
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      any |= w;
    }
    std::memcpy(&w, p + n - 8, 8);  // the tail, overlapping
    any |= w;
  } else if (n >= 4) {
    std::uint32_t a, z;  // two overlapping words cover 4 to 7 bytes
    std::memcpy(&a, p, 4);
    std::memcpy(&z, p + n - 4, 4);
    any = a | z;
  } else if (n != 0) {
    any = p[0] | p[n / 2] | p[n - 1];  // 1 to 3 bytes
  }
  return (any & 0x8080808080808080ull) == 0;
}

// Most texts are short and ASCII: that case stays inline.
[[gnu::always_inline]] inline std::optional<Utf8Error> check_utf8(Bytes b) {
  if (b.size() <= 64 && is_ascii(b)) return std::nullopt;
  return check_utf8_slow(b);
}

}  // namespace tessaline
