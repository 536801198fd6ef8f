#include "tessaline/decode/cid.hpp"

#include <unordered_set>  // std::unordered_set

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline {
namespace {

using test::from_hex;

Result<std::uint64_t, std::string_view> varint(const std::string& bytes) {
  ByteCursor c(as_bytes(bytes));
  return read_varint(c);
}

TEST(Varint, ReadsLengthPrefixesLeniently) {
  EXPECT_EQ(varint(from_hex("00")), 0u);
  EXPECT_EQ(varint(from_hex("7f")), 127u);
  EXPECT_EQ(varint(from_hex("8001")), 128u);
  EXPECT_EQ(varint(from_hex("8000")), 0u);  // overlong is fine here
  EXPECT_EQ(varint(from_hex("ffffffffffffffffff01")), UINT64_MAX);
  EXPECT_EQ(varint(from_hex("ffffffffffffffffff7f")), UINT64_MAX);  // bits past 64 are dropped
  EXPECT_EQ(varint(from_hex("ffffffffffffffffff80")).error(), "varint too long");
  EXPECT_EQ(varint("").error(), "failed to fill whole buffer");
  EXPECT_EQ(varint(from_hex("8080")).error(), "failed to fill whole buffer");
}

struct CidCase {
  std::string bytes;
  std::string_view result;  // the text form, or the failure reason
  bool ok;
};

TEST(ReadCid, ParsesBothVersionsAndNamesEachFailure) {
  std::string digest(32, '\x11');
  const CidCase cases[] = {
      {"\x01\x71\x12\x20" + digest, "bafyreiarceirceirceirceirceirceirceirceirceirceirceirceirce", true},
      {"\x12\x20" + digest, "QmPVGjYFugq4XUyBfoTHG6c3qxfBS26jEdaFM1gdAVuMZ2", true},
      {"\x01\x55\x12\x20" + digest, "bafkreiarceirceirceirceirceirceirceirceirceirceirceirceirce", true},
      {from_hex("01551100"), "bafkrcaa", true},  // an empty digest
      {"\x02\x71\x12\x20" + digest, "Unrecognized CID version", false},
      {std::string("\x00\x71\x12\x20", 4) + digest, "CIDv0 cannot be specified in CIDv1 format", false},
      {from_hex("01f100"), "Failed to decode unsigned varint format", false},
      {from_hex("ffffffffffffffffffff01"), "Failed to decode unsigned varint format", false},
      {from_hex("01"), "unexpected end of file", false},
      {from_hex("0171"), "Failed to parse multihash", false},
      {from_hex("01711241") + std::string(65, 'x'), "Failed to parse multihash", false},
      {from_hex("0171122011"), "Failed to parse multihash", false},
      {"\x12\x20" + digest.substr(1), "failed to fill whole buffer", false},
  };
  for (const auto& c : cases) {
    ByteCursor cur(as_bytes(c.bytes));
    auto cid = read_cid(cur);
    if (c.ok) {
      ASSERT_TRUE(cid) << c.result << ": " << cid.error();
      EXPECT_EQ(cid_to_string(*cid), c.result);
      EXPECT_EQ(cid_to_bytes(*cid), c.bytes);
      EXPECT_TRUE(cur.at_end());
    } else {
      ASSERT_FALSE(cid) << c.result;
      EXPECT_EQ(cid.error(), c.result);
    }
  }
}

TEST(ReadCid, LeavesTrailingBytesForTheCaller) {
  std::string bytes = "\x01\x71\x12\x20" + std::string(32, 'a') + "tail";
  ByteCursor cur(as_bytes(bytes));
  ASSERT_TRUE(read_cid(cur));
  EXPECT_EQ(cur.remaining(), 4u);
}

TEST(CidToString, HasTheCanonicalShapes) {
  Cid v1;
  v1.version = 1;
  v1.codec = 0x71;
  v1.hash_code = 0x12;
  v1.digest_len = 32;
  auto s1 = cid_to_string(v1);
  EXPECT_EQ(s1.size(), 59u);
  EXPECT_TRUE(s1.starts_with("bafyrei"));
  Cid v0 = v1;
  v0.version = 0;
  v0.codec = 0x70;
  v0.digest.fill(0xAB);
  auto s0 = cid_to_string(v0);
  EXPECT_EQ(s0.size(), 46u);
  EXPECT_TRUE(s0.starts_with("Qm"));
}

TEST(Cid, EqualityAndHashCoverEveryField) {
  Cid a;
  a.codec = 0x71;
  a.hash_code = 0x12;
  a.digest_len = 32;
  Cid b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(CidHash{}(a), CidHash{}(b));
  std::unordered_set<Cid, CidHash> set{a};
  b.codec = 0x55;
  EXPECT_NE(a, b);
  b = a;
  b.version = 0;
  EXPECT_NE(a, b);
  b = a;
  b.digest[31] = 1;
  EXPECT_NE(a, b);
  EXPECT_FALSE(set.contains(b));
  b = a;
  b.digest_len = 31;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tessaline
