#include "tessaline/decode/record.hpp"

#include <cmath>  // NAN

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline {
namespace {

using test::Cbor;
using test::from_hex;

Cid some_cid() {
  Cid c;
  c.codec = 0x71;
  c.hash_code = 0x12;
  c.digest_len = 32;
  return c;
}

// The record's JSON text, or the failure's debug rendering.
std::string decode(const std::string& block) {
  auto r = decode_record(as_bytes(block), some_cid());
  if (r) return test::to_json(*r);
  EXPECT_EQ(r.error().kind(), DecodeErrorKind::RecordCbor);
  EXPECT_EQ(r.error().cid(), cid_to_string(some_cid()));
  return r.error().source().debug();
}

std::string cid_bytes(char fill) { return "\x01\x71\x12\x20" + std::string(32, fill); }

TEST(DecodeRecord, ConvertsEveryKind) {
  const std::pair<std::string, std::string> cases[] = {
      {Cbor().uint(5), "5"},
      {Cbor().integer(-5), "-5"},
      {Cbor().uint(UINT64_MAX), "18446744073709551615"},
      {Cbor().integer(INT64_MIN), "-9223372036854775808"},
      {Cbor().neg(1ull << 63), R"("-9223372036854775809")"},
      {Cbor().neg(UINT64_MAX), R"("-18446744073709551616")"},
      {Cbor().head_sized(0, 1, 8), "1"},  // longer than needed is fine
      {Cbor().f64(1.5), "1.5"},
      {Cbor().f64(2.0), "2.0"},
      {Cbor().f32(0.1f), "0.10000000149011612"},
      {Cbor().f64(NAN), "null"},
      {Cbor().f64(-INFINITY), "null"},
      {Cbor().bytes(std::string("\x00\x01\x02", 3)), R"({"$bytes":"AAEC"})"},
      {Cbor().bytes("\xff"), R"({"$bytes":"/w=="})"},
      {Cbor().bytes(""), R"({"$bytes":""})"},
      {Cbor().link(cid_bytes('\x11')), R"({"$link":"bafyreiarceirceirceirceirceirceirceirceirceirceirceirceirce"})"},
      {Cbor().tag(42).bytes(std::string("\x00\x12\x20", 3) + std::string(32, '\x11')),
       R"({"$link":"QmPVGjYFugq4XUyBfoTHG6c3qxfBS26jEdaFM1gdAVuMZ2"})"},
      {Cbor().link(cid_bytes('\x11') + "trailing"), R"({"$link":"bafyreiarceirceirceirceirceirceirceirceirceirceirceirceirce"})"},
      {Cbor().map(3).text("b").uint(1).text("a").uint(2).text("aa").uint(3), R"({"a":2,"aa":3,"b":1})"},
      {Cbor().map(1).text("$link").text("not a link"), R"({"$link":"not a link"})"},
      {Cbor().array(3).null().boolean(true).text("x"), R"([null,true,"x"])"},
      {Cbor().map(1).raw(from_hex("7f616b626579ff")).uint(1), R"({"key":1})"},  // a chunked key
      {Cbor().tag(42).raw(from_hex("5f4100") + "\x58\x24" + cid_bytes('\x11') + "\xff"),
       R"({"$link":"bafyreiarceirceirceirceirceirceirceirceirceirceirceirceirce"})"},
  };
  for (const auto& [block, json] : cases) EXPECT_EQ(decode(block), json) << json;
}

TEST(DecodeRecord, NamesEachFailure) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Eof"},
      {from_hex("62"), "Eof"},
      {from_hex("a1"), "Eof"},
      {from_hex("1c"), "Mismatch { expect_major: 0, byte: 28 }"},
      {from_hex("5e"), "Mismatch { expect_major: 2, byte: 94 }"},
      {Cbor().map(1).uint(1).uint(2), "Mismatch { expect_major: 3, byte: 1 }"},
      {Cbor().tag(0).text("2024"), R"(TypeMismatch { name: "CBOR tag", byte: 0 })"},
      {Cbor().tag(300).uint(1), R"(TypeMismatch { name: "CBOR tag", byte: 44 })"},
      {from_hex("f7"), "Unsupported { byte: 247 }"},
      {from_hex("f93c00"), "Unsupported { byte: 249 }"},
      {from_hex("f0"), "Unsupported { byte: 240 }"},
      {from_hex("fc"), "Unsupported { byte: 252 }"},
      {Cbor().tag(42).text("x"), "Unsupported { byte: 97 }"},
      {from_hex("62c328"), "InvalidUtf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {Cbor().map(1).raw(from_hex("61ff")).uint(1), "InvalidUtf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {Cbor().map(1).raw(from_hex("7f616161ffff")).uint(1), "InvalidUtf8(Utf8Error { valid_up_to: 1, error_len: Some(1) })"},
      {Cbor().uint(1).uint(2), "TrailingData"},
      {from_hex("9f01ff"), "IndefiniteSize"},
      {from_hex("7f6161ff"), "IndefiniteSize"},
      {from_hex("ff"), "IndefiniteSize"},
      {Cbor().map(2).text("a").uint(1).text("a").uint(2), R"(Msg("Duplicate map key"))"},
      {Cbor().tag(42).bytes(cid_bytes('a')), R"(Msg("Invalid CID"))"},
      {Cbor().tag(42).bytes(std::string(1, '\0')), R"(Msg("Invalid CID"))"},
      {Cbor().tag(42).bytes(std::string("\x00\x02\x71", 3)), R"(Msg("Failed to deserialize CID: Unrecognized CID version"))"},
  };
  for (const auto& [block, reason] : cases) EXPECT_EQ(decode(block), reason) << reason;
}

TEST(DecodeRecord, DepthBudget) {
  auto nested = [](int n, std::string inner) { return std::string(static_cast<std::size_t>(n), '\x81') + inner; };
  EXPECT_NE(decode(nested(127, "\x01")), "DepthLimit");
  EXPECT_EQ(decode(nested(128, "\x01")), "DepthLimit");
  EXPECT_EQ(decode(nested(127, "\x80")), nested(0, "") + std::string(127, '[') + "[]" + std::string(127, ']'));
  EXPECT_EQ(decode(nested(129, "\x80")), "DepthLimit");
  // Maps count like arrays; their keys do not count.
  std::string maps;
  for (int i = 0; i < 127; ++i) maps += "\xa1\x61k";
  EXPECT_NE(decode(maps + "\x01"), "DepthLimit");
  EXPECT_EQ(decode(maps + "\xa1\x61k\x01"), "DepthLimit");
}

// The atproto data-model fixtures: CBOR bytes, their JSON form and their CID.
TEST(DecodeRecord, MatchesTheDataModelFixtures) {
  JsonValue fixtures =
      test::parse_json(test::read_file(test::shared_path("vectors/atproto-interop-tests/data-model/data-model-fixtures.json")));
  ASSERT_EQ(fixtures.root().size(), 3u);
  for (std::size_t i = 0; i < fixtures.root().size(); ++i) {
    JsonRef f = fixtures.root().item(i), json(fixtures, 0), b64(fixtures, 0), cid(fixtures, 0);
    ASSERT_TRUE(f.find("json", json) && f.find("cbor_base64", b64) && f.find("cid", cid));
    std::string cbor = test::from_base64(b64.as_string());
    // The fixtures write $bytes without padding; ours has it.
    std::string want;
    write_json(want, json);
    JsonValue expected = test::parse_json(want);
    auto got = decode_record(as_bytes(cbor), some_cid());
    ASSERT_TRUE(got) << got.error().debug();
    std::string got_text = test::to_json(*got);
    std::string want_text = test::to_json(expected);
    // Normalise padding inside "$bytes" values of the expected text.
    for (std::size_t at = want_text.find("\"$bytes\":\""); at != std::string::npos;
         at = want_text.find("\"$bytes\":\"", at + 1)) {
      std::size_t start = at + 10, end = want_text.find('"', start);
      std::size_t len = end - start;
      want_text.insert(end, (4 - len % 4) % 4, '=');
    }
    EXPECT_EQ(got_text, want_text);
    EXPECT_EQ(test::cid_v1_text(0x71, cbor), cid.as_string());
  }
}

// The IPLD codec fixtures: every .dag-cbor file against its .dag-json twin.
TEST(DecodeRecord, MatchesTheCodecFixtures) {
  std::string root = test::shared_path("vectors/ipld-codec-fixtures/fixtures/");
  int checked = 0;
  for (const auto& dir : test::list_dir(root)) {
    std::string cbor_name, json_name;
    for (const auto& f : test::list_dir(root + dir)) {
      if (f.ends_with(".dag-cbor")) cbor_name = f;
      if (f.ends_with(".dag-json")) json_name = f;
    }
    if (cbor_name.empty() || json_name.empty()) continue;
    std::string cbor = test::read_file(root + dir + "/" + cbor_name);
    // The file is named by its own CID.
    EXPECT_EQ(test::cid_v1_text(0x71, cbor) + ".dag-cbor", cbor_name) << dir;
    auto got = decode_record(as_bytes(cbor), some_cid());
    ASSERT_TRUE(got) << dir << ": " << got.error().debug();
    std::string json = test::read_file(root + dir + "/" + json_name);
    if (json.find("\"NaN\"") != std::string::npos || json.find("Infinity") != std::string::npos) continue;
    EXPECT_EQ(test::to_json(*got), test::to_json(test::parse_json(json, true))) << dir;
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

TEST(DecodeRecord, RefusesTheDuplicateKeyFixture) {
  JsonValue cases = test::parse_json(
      test::read_file(test::shared_path("vectors/ipld-codec-fixtures/negative-fixtures/dag-cbor/decode/duplicate-keys.json")));
  JsonRef hex(cases, 0);
  ASSERT_TRUE(cases.root().item(0).find("hex", hex));
  EXPECT_EQ(decode(from_hex(hex.as_string())), R"(Msg("Duplicate map key"))");
}

TEST(ReadRecord, KeepsViewsIntoTheBlock) {
  std::string block = Cbor().map(1).text("t").text("hello");
  Arena arena;
  auto v = read_record(as_bytes(block), arena);
  ASSERT_TRUE(v);
  ASSERT_EQ((*v)->kind, RecordKind::Map);
  EXPECT_EQ((*v)->map()[0].value.text(), "hello");
  EXPECT_EQ((*v)->map()[0].value.data, reinterpret_cast<const std::uint8_t*>(block.data()) + 4);
}

}  // namespace
}  // namespace tessaline
