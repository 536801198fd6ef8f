#include "tessaline/decode/car.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline {
namespace {

using test::from_hex;

std::string cid_of(char fill) { return "\x01\x71\x12\x20" + std::string(32, fill); }

// A CAR with an empty header and the given (cid, data) blocks.
std::string car(std::initializer_list<std::pair<std::string, std::string>> blocks) {
  std::string out = "\x01\xa0";  // header: length 1, an empty map
  for (const auto& [cid, data] : blocks) {
    std::size_t len = cid.size() + data.size();
    out.push_back(static_cast<char>(len));  // the tests keep blocks under 128 bytes
    out += cid + data;
  }
  return out;
}

Cid parse(const std::string& bin) {
  ByteCursor c(as_bytes(bin));
  return *read_cid(c);
}

std::string car_error(const std::string& bytes) {
  auto r = parse_car(as_bytes(bytes));
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), DecodeErrorKind::CarBlock);
  return r.error().text();
}

TEST(ParseCar, IndexesBlocksByCid) {
  std::string bytes = car({{cid_of('a'), "first"}, {cid_of('b'), ""}, {cid_of('a'), "later"}});
  auto index = parse_car(as_bytes(bytes));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 2u);
  ASSERT_NE(index->find(parse(cid_of('a'))), nullptr);
  EXPECT_EQ(as_text(*index->find(parse(cid_of('a')))), "later");  // the last one wins
  ASSERT_NE(index->find(parse(cid_of('b'))), nullptr);
  EXPECT_TRUE(index->find(parse(cid_of('b')))->empty());
  EXPECT_EQ(index->find(parse(cid_of('c'))), nullptr);
  // A header alone is an empty index.
  auto empty = parse_car(as_bytes(std::string("\x01\xa0")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
}

TEST(ParseCar, ManyBlocksUseTheHashTable) {
  std::string bytes = "\x01\xa0";
  for (int i = 0; i < 200; ++i) {
    std::string cid = "\x01\x71\x12\x20" + std::string(31, 'z') + static_cast<char>(i);
    std::string data = "block" + std::to_string(i);
    bytes.push_back(static_cast<char>(cid.size() + data.size()));
    bytes += cid + data;
  }
  auto index = parse_car(as_bytes(bytes));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 200u);
  for (int i = 0; i < 200; ++i) {
    auto* found = index->find(parse("\x01\x71\x12\x20" + std::string(31, 'z') + static_cast<char>(i)));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(as_text(*found), "block" + std::to_string(i));
  }
}

TEST(ParseCar, NamesEachMalformation) {
  std::string cid = cid_of('a');
  const std::pair<std::string, std::string> cases[] = {
      {"", "car header length varint: failed to fill whole buffer"},
      {from_hex("80"), "car header length varint: failed to fill whole buffer"},
      {from_hex("ffffffffffffffffffff01"), "car header length varint: varint too long"},
      {from_hex("05a0"), "car header: advance past end"},
      // Header contents are never examined.
      {from_hex("02ffff"), "ok"},
      {from_hex("01a080"), "block length varint: failed to fill whole buffer"},
      {from_hex("01a0ffffffffffffffffff80"), "block length varint: varint too long"},
      {from_hex("01a005aabbcc"), "block overruns buffer: need 8, have 6"},
      {from_hex("01a0ffffffffffffffffff01"), "block overruns buffer: need 18446744073709551627, have 12"},
      {from_hex("01a00402711220"), "cid parse: Unrecognized CID version"},
      {from_hex("01a00400711220"), "cid parse: CIDv0 cannot be specified in CIDv1 format"},
      {from_hex("01a00401f10012"), "cid parse: Failed to decode unsigned varint format"},
      {from_hex("01a0260171124120") + std::string(33, 'x'), "cid parse: Failed to parse multihash"},
      {from_hex("01a00112"), "cid parse: unexpected end of file"},
      {from_hex("01a00a1220") + std::string(8, 'x'), "cid parse: failed to fill whole buffer"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(car_error(bytes), text) << test::to_json(JsonValue::string(text));
}

TEST(ParseCar, CidMustEndInsideItsBlock) {
  // The block claims 10 bytes, but its CID takes 36 and the data goes on.
  std::string bytes = from_hex("01a00a") + cid_of('a') + "more data";
  std::string err = car_error(bytes);
  EXPECT_TRUE(err.starts_with("cid parse: ")) << err;
  EXPECT_NE(err, "ok");
}

// The CAR format's published fixture: every block's CID text and data range.
TEST(ParseCar, ReadsTheCarV1Fixture) {
  std::string dir = test::shared_path("vectors/ipld-car-fixtures/specs/transport/car/fixture/carv1-basic/");
  std::string bytes = test::read_file(dir + "carv1-basic.car");
  JsonValue expected = test::parse_json(test::read_file(dir + "carv1-basic.json"));
  JsonRef blocks(expected, 0);
  ASSERT_TRUE(expected.root().find("blocks", blocks));
  auto index = parse_car(as_bytes(bytes));
  ASSERT_TRUE(index) << index.error().debug();
  EXPECT_EQ(index->size(), blocks.size());

  // The CIDs in file order, read independently of the index.
  std::vector<Cid> cids;
  ByteCursor scan(as_bytes(bytes));
  scan.pos += *read_varint(scan);
  while (!scan.at_end()) {
    auto len = read_varint(scan);
    const std::uint8_t* end = scan.pos + *len;
    cids.push_back(*read_cid(scan));
    scan.pos = end;
  }
  ASSERT_EQ(cids.size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    JsonRef b = blocks.item(i), cid(expected, 0), slash(expected, 0), off(expected, 0), len(expected, 0);
    ASSERT_TRUE(b.find("cid", cid) && cid.find("/", slash) && b.find("blockOffset", off) && b.find("blockLength", len));
    EXPECT_EQ(cid_to_string(cids[i]), slash.as_string());
    const Bytes* data = index->find(cids[i]);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(as_text(*data), std::string_view(bytes).substr(off.as_uint(), len.as_uint()));
  }
}

// Every block of the codec fixtures' CAR; its header names no roots at all.
TEST(ParseCar, ReadsTheCodecFixturesCar) {
  std::string bytes = test::read_file(test::shared_path("vectors/ipld-codec-fixtures/fixtures.car"));
  auto index = parse_car(as_bytes(bytes));
  ASSERT_TRUE(index) << index.error().debug();
  EXPECT_EQ(index->size(), 273u);
}

}  // namespace
}  // namespace tessaline
