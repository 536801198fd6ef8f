#include "tessaline/decode/cbor.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline {
namespace {

using test::Cbor;
using test::from_hex;

struct Read {
  Arena arena;
  std::string input;
  Result<const CborValue*, std::string> item = fail(std::string("unread"));
  std::size_t rest = 0;

  explicit Read(std::string in) : input(std::move(in)) {
    ByteCursor c(as_bytes(input));
    item = read_cbor(c, arena, reinterpret_cast<const std::uint8_t*>(input.data()));
    rest = c.remaining();
  }
};

TEST(ReadCbor, ReadsEveryKind) {
  Read r(Cbor().map(3).text("a").array(2).uint(1).neg(0).text("b").tag(42).bytes("xy").byte(0x01).f64(1.5));
  ASSERT_TRUE(r.item) << r.item.error();
  const CborValue& m = **r.item;
  ASSERT_EQ(m.kind, CborKind::Map);
  ASSERT_EQ(m.map().size(), 3u);
  EXPECT_EQ(m.map()[0].key.text(), "a");
  const CborValue& arr = m.map()[0].value;
  ASSERT_EQ(arr.kind, CborKind::Array);
  EXPECT_EQ(arr.array()[0].as_i64(), 1);
  EXPECT_EQ(arr.array()[1].as_i64(), -1);
  const CborValue& tag = m.map()[1].value;
  ASSERT_EQ(tag.kind, CborKind::Tag);
  EXPECT_EQ(tag.tag(), 42u);
  EXPECT_EQ(as_text(tag.tagged().bytes()), "xy");
  EXPECT_EQ(m.map()[2].key.as_i64(), 1);  // keys of any kind are kept
  EXPECT_EQ(m.map()[2].value.real, 1.5);
}

TEST(ReadCbor, SimpleValuesAndFloats) {
  struct Case {
    std::string hex;
    CborKind kind;
  };
  const Case cases[] = {{"f4", CborKind::Bool}, {"f5", CborKind::Bool}, {"f6", CborKind::Null},
                        {"f7", CborKind::Null}, {"f93c00", CborKind::Float}, {"fa3fc00000", CborKind::Float}};
  for (const auto& c : cases) {
    Read r(from_hex(c.hex));
    ASSERT_TRUE(r.item) << c.hex;
    EXPECT_EQ((*r.item)->kind, c.kind) << c.hex;
  }
  EXPECT_EQ((*Read(from_hex("f93c00")).item)->real, 1.0);
  EXPECT_EQ((*Read(from_hex("fa3fc00000")).item)->real, 1.5);
  EXPECT_TRUE((*Read(from_hex("f5")).item)->flag);
}

TEST(ReadCbor, IndefiniteLengthsAreJoined) {
  Read r(from_hex("bf6161") + from_hex("9f0102ff") + from_hex("7f6261626163ff") + from_hex("5f41014102ff") + from_hex("ff"));
  ASSERT_TRUE(r.item) << r.item.error();
  const CborValue& m = **r.item;
  ASSERT_EQ(m.map().size(), 2u);
  EXPECT_EQ(m.map()[0].value.array().size(), 2u);
  EXPECT_EQ(m.map()[1].key.text(), "abc");
  EXPECT_EQ(as_text(m.map()[1].value.bytes()), std::string("\x01\x02", 2));
}

TEST(ReadCbor, BignumsOfSixteenBytesAreIntegers) {
  // 2^64 - 1 as tag 2 with leading zeros: an integer.
  Read big(from_hex("c250") + std::string(8, '\0') + std::string(8, '\xff'));
  ASSERT_TRUE(big.item) << big.item.error();
  EXPECT_EQ((*big.item)->kind, CborKind::Integer);
  EXPECT_EQ((*big.item)->magnitude, UINT64_MAX);
  EXPECT_FALSE((*big.item)->as_i64());
  // -2^64 as tag 3.
  Read neg(from_hex("c348ffffffffffffffff"));
  ASSERT_TRUE(neg.item);
  EXPECT_TRUE((*neg.item)->negative);
  // 2^64 does not fit the integer range.
  EXPECT_FALSE(Read(from_hex("c249010000000000000000")).item);
  // Seventeen bytes stay a tag.
  Read tag(from_hex("c251") + std::string(17, '\x01'));
  ASSERT_TRUE(tag.item);
  EXPECT_EQ((*tag.item)->kind, CborKind::Tag);
}

TEST(ReadCbor, RefusesMalformedInput) {
  const char* cases[] = {
      "",                  // nothing
      "61",                // text ends early
      "62c328",            // not UTF-8
      "7f616162c328ff",    // not UTF-8 in the second chunk of an indefinite text
      "7f6161ff",          // fine, below as control
      "1c",                // reserved additional information
      "ff",                // stray break
      "f0",                // unassigned simple value
      "f820",              // simple value 32
      "9b7fffffffffffffff",  // an array longer than the input
      "5f6161ff",          // a text chunk inside indefinite bytes
  };
  for (const char* hex : cases) {
    Read r(from_hex(hex));
    if (std::string_view(hex) == "7f6161ff") {
      EXPECT_TRUE(r.item) << hex;
    } else {
      EXPECT_FALSE(r.item) << hex;
    }
  }
}

TEST(ReadCbor, NestingLimitIs256) {
  Read ok(std::string(256, '\x81') + "\x01");
  EXPECT_TRUE(ok.item);
  Read deep(std::string(257, '\x81') + "\x01");
  ASSERT_FALSE(deep.item);
  EXPECT_EQ(deep.item.error(), "recursion limit exceeded");
  // Tags take a level too.
  Read tags(std::string(257, '\xc1') + "\x01");
  EXPECT_FALSE(tags.item);
}

TEST(ReadCbor, StopsAfterOneItem) {
  Read r(from_hex("01020304"));
  ASSERT_TRUE(r.item);
  EXPECT_EQ(r.rest, 3u);
}

TEST(FieldReaders, TheFirstMatchingPairDecides) {
  Read r(Cbor()
             .map(8)
             .uint(1).text("int key")
             .bytes("seq").uint(7)
             .text("seq").text("first")
             .text("seq").uint(9)
             .text("big").uint(1ull << 63)
             .text("min").neg(static_cast<std::uint64_t>(INT64_MAX))
             .text("flag").uint(1)
             .text("name").bytes("raw"));
  ASSERT_TRUE(r.item);
  const CborValue& m = **r.item;
  EXPECT_EQ(int_field(m, "seq"), std::nullopt);  // the text "seq" came first
  EXPECT_EQ(text_field(m, "seq"), "first");
  EXPECT_EQ(int_field(m, "big"), std::nullopt);
  EXPECT_EQ(int_field(m, "min"), INT64_MIN);
  EXPECT_EQ(bool_field(m, "flag"), std::nullopt);
  EXPECT_EQ(text_field(m, "name"), std::nullopt);
  EXPECT_EQ(field(m, "absent"), nullptr);
  ASSERT_NE(field(m, "name"), nullptr);
  EXPECT_EQ(field(m, "name")->kind, CborKind::ByteString);
}

TEST(ExpectMap, NamesTheItem) {
  Read r(Cbor().array(0));
  auto m = expect_map(**r.item, "commit.ops[]");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().debug(), R"(BadFrame("commit.ops[] not a CBOR map"))");
  Read ok(Cbor().map(0));
  EXPECT_TRUE(expect_map(**ok.item, "header"));
}

}  // namespace
}  // namespace tessaline
