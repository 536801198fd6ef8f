#include "tessaline/decode/bytes.hpp"

#include <array>    // std::array
#include <bit>      // std::endian
#include <cstring>  // std::memcpy
#include <vector>   // std::vector

namespace tessaline {

void append_base32_lower(std::string& out, Bytes b) {
  std::size_t start = out.size();
  out.resize(start + base32_length(b.size()));
  write_base32_lower(out.data() + start, b);
}

namespace {

constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";

// Two base32 characters for every 10-bit value.
constexpr std::array<char, 2048> kBase32Pairs = [] {
  std::array<char, 2048> t{};
  for (std::size_t i = 0; i < 1024; ++i) {
    t[2 * i] = kBase32[i >> 5];
    t[2 * i + 1] = kBase32[i & 31];
  }
  return t;
}();

}  // namespace

void write_base32_lower(char* w, Bytes b) {
  std::size_t i = 0;
  // Five bytes make eight characters, two at a time; while eight bytes
  // remain, the five are read as one word.
  for (; i + 5 <= b.size(); i += 5, w += 8) {
    std::uint64_t v;
    if (i + 8 <= b.size()) {
      std::uint64_t word;
      std::memcpy(&word, b.data() + i, 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      v = word >> 24;
    } else {
      v = (std::uint64_t{b[i]} << 32) | (std::uint64_t{b[i + 1]} << 24) | (std::uint64_t{b[i + 2]} << 16) |
          (std::uint64_t{b[i + 3]} << 8) | b[i + 4];
    }
    std::memcpy(w, &kBase32Pairs[2 * ((v >> 30) & 1023)], 2);
    std::memcpy(w + 2, &kBase32Pairs[2 * ((v >> 20) & 1023)], 2);
    std::memcpy(w + 4, &kBase32Pairs[2 * ((v >> 10) & 1023)], 2);
    std::memcpy(w + 6, &kBase32Pairs[2 * (v & 1023)], 2);
  }
  std::uint64_t buffer = 0;
  int bits = 0;
  for (; i < b.size(); ++i) {
    buffer = (buffer << 8) | b[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *w++ = kBase32[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) *w++ = kBase32[(buffer << (5 - bits)) & 31];
}

void append_base58btc(std::string& out, Bytes b) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve((b.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < b.size(); ++i) {
    std::uint32_t carry = b[i];
    for (auto& d : digits) {
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  out.append(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
}

std::optional<std::vector<std::uint8_t>> decode_base58btc(std::string_view text, std::size_t max_text) {
  // The work is quadratic in the length: texts from the network are capped.
  if (text.size() > max_text) return std::nullopt;
  static constexpr auto kValues = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return v;
  }();
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Base-256 digits, least significant first; log(58)/log(256) < 0.733.
  std::vector<std::uint8_t> digits;
  digits.reserve((text.size() - ones) * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    std::int8_t value = kValues[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;
    auto carry = static_cast<std::uint32_t>(value);
    for (auto& d : digits) {
      carry += static_cast<std::uint32_t>(d) * 58;
      d = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), digits.rbegin(), digits.rend());
  return out;
}

void append_base64(std::string& out, Bytes b) {
  std::size_t start = out.size();
  out.resize(start + base64_length(b.size()));
  write_base64(out.data() + start, b);
}

void write_base64(char* w, Bytes b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    w[0] = kAlphabet[v >> 18];
    w[1] = kAlphabet[(v >> 12) & 63];
    w[2] = kAlphabet[(v >> 6) & 63];
    w[3] = kAlphabet[v & 63];
    w += 4;
  }
  std::size_t rest = b.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    w[0] = kAlphabet[v >> 18];
    w[1] = kAlphabet[(v >> 12) & 63];
    w[2] = '=';
    w[3] = '=';
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8);
    w[0] = kAlphabet[v >> 18];
    w[1] = kAlphabet[(v >> 12) & 63];
    w[2] = kAlphabet[(v >> 6) & 63];
    w[3] = '=';
  }
}

std::optional<Utf8Error> check_utf8_slow(Bytes b) {
  const std::uint8_t* s = b.data();
  std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case: test eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    // error_len counts the bytes of the maximal invalid prefix, as Rust's Utf8Error does.
    if (i + 1 >= n) return Utf8Error{i, std::nullopt};
    if (s[i + 1] < lo || s[i + 1] > hi) return Utf8Error{i, 1};
    for (std::size_t k = 2; k < len; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace tessaline
