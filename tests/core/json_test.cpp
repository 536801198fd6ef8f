#include "tessaline/ipc/json.hpp"

#include <cmath>   // NAN, INFINITY
#include <limits>  // std::numeric_limits

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline {
namespace {

std::string dbl(double d) {
  std::string out;
  write_json_double(out, d);
  return out;
}

TEST(JsonDouble, FollowsTheNumberRules) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {123.0, "123.0"},
      {1.5, "1.5"},
      {12.25, "12.25"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {123456789012345.6, "123456789012345.6"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dbl(c.value), c.text) << c.text;
}

TEST(JsonString, EscapesByteByByte) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x01\x1f\t\"\\/\x7f\xc3\xa9\b\f\n\r", 13), "\"\\u0001\\u001f\\t\\\"\\\\/\x7f\xc3\xa9\\b\\f\\n\\r\""},
      // Sixteen bytes and more take the wide scan: a control byte past it,
      // inside it and at its edge.
      {"0123456789abcdefg\x1f", "\"0123456789abcdefg\\u001f\""},
      {"0123456789\x01" "abcdefgh", "\"0123456789\\u0001abcdefgh\""},
      {"0123456789abcde\"z", "\"0123456789abcde\\\"z\""},
      {std::string(40, 'x') + "\n" + std::string(20, 'y'), "\"" + std::string(40, 'x') + "\\n" + std::string(20, 'y') + "\""},
  };
  for (const auto& [input, text] : cases) {
    std::string out;
    write_json_string(out, input);
    EXPECT_EQ(out, text) << text;
  }
}

TEST(JsonString, AppendsToWhatTheBufferHolds) {
  // The text lands after the existing bytes, whatever the buffer's size and
  // spare capacity, and nothing else of the buffer changes.
  const std::string value = std::string(300, 'v') + "\x02";
  const std::string text = "\"" + std::string(300, 'v') + "\\u0002\"";
  for (std::size_t held : {std::size_t{0}, std::size_t{1}, std::size_t{200}, std::size_t{5000}}) {
    for (std::size_t spare : {std::size_t{0}, std::size_t{1}, text.size() - 1, text.size(), std::size_t{1} << 16}) {
      std::string out(held, 'h');
      out.reserve(held + spare);
      write_json_string(out, value);
      EXPECT_EQ(out, std::string(held, 'h') + text) << held << " held, " << spare << " spare";
    }
  }
  // Many values in a row into one buffer, as a tool does.
  std::string out = "start";
  for (int i = 0; i < 1000; ++i) write_json_string(out, value);
  std::string want = "start";
  for (int i = 0; i < 1000; ++i) want += text;
  EXPECT_EQ(out, want);
}

TEST(JsonValue, ObjectsKeepKeysInByteOrder) {
  auto v = JsonValue::object({{"b", JsonValue::number(std::uint64_t{1})},
                              {"aa", JsonValue::boolean(true)},
                              {"a", JsonValue()},
                              {"B", JsonValue::string("x")}});
  EXPECT_EQ(test::to_json(v), R"({"B":"x","a":null,"aa":true,"b":1})");
}

TEST(JsonValue, IntegersKeepTheirFullRange) {
  auto v = JsonValue::array({JsonValue::number(std::numeric_limits<std::uint64_t>::max()),
                             JsonValue::number(std::numeric_limits<std::int64_t>::min()),
                             JsonValue::number(std::int64_t{5}), JsonValue::array({}), JsonValue::object({})});
  EXPECT_EQ(test::to_json(v), "[18446744073709551615,-9223372036854775808,5,[],{}]");
  // Non-negative integers are always the unsigned variant.
  EXPECT_EQ(JsonValue::number(std::int64_t{5}).kind(), JsonKind::Uint);
  EXPECT_EQ(JsonValue::number(std::int64_t{5}), JsonValue::number(std::uint64_t{5}));
}

TEST(JsonValue, NestedValuesCopyAndCompare) {
  auto inner = JsonValue::object({{"z", JsonValue::array({JsonValue::string("deep")})}});
  auto outer = JsonValue::object({{"k", inner}, {"j", JsonValue::number(2.5)}});
  JsonValue copy = outer;
  EXPECT_EQ(copy, outer);
  EXPECT_EQ(test::to_json(copy), R"({"j":2.5,"k":{"z":["deep"]}})");
  JsonRef found(copy, 0);
  ASSERT_TRUE(copy.root().find("k", found));
  EXPECT_EQ(found.kind(), JsonKind::Object);
  EXPECT_FALSE(copy == inner);
}

TEST(JsonValue, RepeatedKeyKeepsTheLast) {
  auto v = JsonValue::object({{"a", JsonValue::number(std::uint64_t{1})}, {"a", JsonValue::number(std::uint64_t{2})}});
  EXPECT_EQ(test::to_json(v), R"({"a":2})");
}

}  // namespace
}  // namespace tessaline
