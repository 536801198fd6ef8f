#include "tessaline/decode/bytes.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline {
namespace {

std::string b32(std::string_view s) {
  std::string out;
  append_base32_lower(out, as_bytes(s));
  return out;
}
std::string b58(std::string_view s) {
  std::string out;
  append_base58btc(out, as_bytes(s));
  return out;
}
std::string b64(std::string_view s) {
  std::string out;
  append_base64(out, as_bytes(s));
  return out;
}

// The multibase vectors: the same text with 0, 1 and 2 leading zero bytes.
TEST(Multibase, MatchesThePublicVectors) {
  struct Case {
    const char* file;
    std::string input;
  };
  const Case cases[] = {
      {"basic.csv", "yes mani !"},
      {"leading_zero.csv", std::string("\0yes mani !", 11)},
      {"two_leading_zeros.csv", std::string("\0\0yes mani !", 12)},
  };
  for (const auto& c : cases) {
    std::string csv = test::read_file(test::shared_path(std::string("vectors/multiformats-multibase/tests/") + c.file));
    auto expect = [&](std::string_view name) {
      auto at = csv.find(std::string("\n") + std::string(name) + ", \"");
      EXPECT_NE(at, std::string::npos) << name;
      auto start = csv.find('"', at) + 1;
      return csv.substr(start, csv.find('"', start) - start);
    };
    EXPECT_EQ("b" + b32(c.input), expect("base32")) << c.file;
    EXPECT_EQ("z" + b58(c.input), expect("base58btc")) << c.file;
    // The multibase form drops base64's padding.
    std::string padded = b64(c.input);
    EXPECT_EQ("m" + padded.substr(0, padded.find('=')), expect("base64")) << c.file;
  }
}

// Reading base58btc: what the writer wrote comes back, leading zero bytes
// included; characters outside the alphabet and overlong texts are refused.
TEST(Base58, ReadsWhatItWrites) {
  for (std::string input : {std::string(), std::string("\0", 1), std::string("\0\0yes mani !", 12),
                            std::string("\xff\x00\x01", 3), std::string(40, '\xee')}) {
    auto back = decode_base58btc(b58(input));
    ASSERT_TRUE(back) << input;
    EXPECT_EQ(std::string(back->begin(), back->end()), input);
  }
  for (std::string_view bad : {"0", "O", "I", "l", "abc+", "z z"}) EXPECT_FALSE(decode_base58btc(bad)) << bad;
  EXPECT_TRUE(decode_base58btc(std::string(256, 'z')));
  EXPECT_FALSE(decode_base58btc(std::string(257, 'z')));
}

TEST(Base64, PadsEveryTail) {
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64(std::string("\x00\x01\x02", 3)), "AAEC");
  EXPECT_EQ(b64("\xff"), "/w==");
  EXPECT_EQ(b64("\xff\xfe"), "//4=");
  EXPECT_EQ(b64("\xfb\xff\xbf"), "+/+/");
  for (std::size_t n = 0; n < 10; ++n) EXPECT_EQ(b64(std::string(n, 'x')).size(), base64_length(n));
}

TEST(Base32, EncodesEveryTailLength) {
  // RFC 4648 test vectors, lower case and unpadded.
  EXPECT_EQ(b32(""), "");
  EXPECT_EQ(b32("f"), "my");
  EXPECT_EQ(b32("fo"), "mzxq");
  EXPECT_EQ(b32("foo"), "mzxw6");
  EXPECT_EQ(b32("foob"), "mzxw6yq");
  EXPECT_EQ(b32("fooba"), "mzxw6ytb");
  EXPECT_EQ(b32("foobar"), "mzxw6ytboi");
}

TEST(Utf8, FindsTheFirstBadSequence) {
  struct Case {
    std::string input;
    std::optional<Utf8Error> error;
  };
  const Case cases[] = {
      {"plain ascii, longer than eight bytes", std::nullopt},
      {"\xc3\xa9\xe6\xb0\xb4\xf0\x90\x85\x91", std::nullopt},
      {"ab\xff", Utf8Error{2, 1}},
      {"ab\xc3", Utf8Error{2, std::nullopt}},
      {"\xe6\xb0", Utf8Error{0, std::nullopt}},
      {"\xe6\xb0x", Utf8Error{0, 2}},
      {"\xc0\x80", Utf8Error{0, 1}},        // overlong
      {"\xe0\x80\x80", Utf8Error{0, 1}},    // overlong, three bytes
      {"\xf0\x80\x80\x80", Utf8Error{0, 1}},  // overlong, four bytes
      {"ok\xf0\x8f\xbf\xbf", Utf8Error{2, 1}},  // the last overlong four-byte form
      {"\xed\xa0\x80", Utf8Error{0, 1}},    // surrogate
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}},  // above U+10FFFF
      {"0123456789\x80", Utf8Error{10, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_utf8(as_bytes(c.input)), c.error) << c.input;
}

}  // namespace
}  // namespace tessaline
