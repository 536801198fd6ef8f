#include "tessaline/ipc/event.hpp"

#include <limits>  // std::numeric_limits

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline {
namespace {

constexpr std::int64_t kTime = 1714000000123456;

Commit commit_fields() {
  Commit c;
  c.did = "did:plc:a1b2c3d4e5f6g7h8i9j0k1l2";
  c.rev = "3kabcdefgh2xa";
  c.operation = Operation::Create;
  c.collection = "demo.app.note";
  c.rkey = "3kabcdefgh2xb";
  c.cid = "bafyreiabcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst";
  c.record = R"({"$type":"demo.app.note","createdAt":"2024-04-25T00:00:00.000Z","text":"hello"})";
  return c;
}

TEST(EncodeEvent, CommitWithRecord) {
  EXPECT_EQ(event_json(kTime, commit_fields()),
            R"({"did":"did:plc:a1b2c3d4e5f6g7h8i9j0k1l2","time_us":1714000000123456,"kind":"commit","commit":{"rev":"3kabcdefgh2xa","operation":"create","collection":"demo.app.note","rkey":"3kabcdefgh2xb","cid":"bafyreiabcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst","record":{"$type":"demo.app.note","createdAt":"2024-04-25T00:00:00.000Z","text":"hello"}}})");
}

TEST(EncodeEvent, OptionalMembersAreLeftOutWhole) {
  Commit c = commit_fields();
  c.cid.reset();
  c.record.reset();
  c.operation = Operation::Delete;
  EXPECT_EQ(event_json(kTime, c),
            R"({"did":"did:plc:a1b2c3d4e5f6g7h8i9j0k1l2","time_us":1714000000123456,"kind":"commit","commit":{"rev":"3kabcdefgh2xa","operation":"delete","collection":"demo.app.note","rkey":"3kabcdefgh2xb"}})");
  c.record = "{}";
  c.operation = Operation::Update;
  EXPECT_EQ(event_json(kTime, c),
            R"({"did":"did:plc:a1b2c3d4e5f6g7h8i9j0k1l2","time_us":1714000000123456,"kind":"commit","commit":{"rev":"3kabcdefgh2xa","operation":"update","collection":"demo.app.note","rkey":"3kabcdefgh2xb","record":{}}})");
}

TEST(EncodeEvent, AccountAndIdentity) {
  Account a{123456789, "did:plc:x", "2024-04-25T00:00:01.000Z", true, std::nullopt};
  EXPECT_EQ(event_json(1714000000123999, a),
            R"({"did":"did:plc:x","time_us":1714000000123999,"kind":"account","account":{"seq":123456789,"did":"did:plc:x","time":"2024-04-25T00:00:01.000Z","active":true}})");
  a.status = "takendown";
  a.active = false;
  EXPECT_EQ(event_json(1714000000123999, a),
            R"({"did":"did:plc:x","time_us":1714000000123999,"kind":"account","account":{"seq":123456789,"did":"did:plc:x","time":"2024-04-25T00:00:01.000Z","active":false,"status":"takendown"}})");

  Identity i{std::numeric_limits<std::int64_t>::min(), "did:plc:y", "", std::nullopt};
  EXPECT_EQ(event_json(-1, i),
            R"({"did":"did:plc:y","time_us":-1,"kind":"identity","identity":{"seq":-9223372036854775808,"did":"did:plc:y","time":""}})");
  i.handle = "a\"b";
  EXPECT_EQ(event_json(-1, i),
            R"({"did":"did:plc:y","time_us":-1,"kind":"identity","identity":{"seq":-9223372036854775808,"did":"did:plc:y","time":"","handle":"a\"b"}})");
}

// Every text goes through the escapes: what a relay sends cannot break out
// of its string, and numbers keep their full range.
TEST(EncodeEvent, TextsAreEscapedAndNumbersWhole) {
  Commit c = commit_fields();
  c.did = "d\"\\\n\x01";
  c.rev = "\xE2\x82\xAC";  // passed through as UTF-8
  c.collection = "";
  c.cid.reset();
  c.record.reset();
  EXPECT_EQ(event_json(std::numeric_limits<std::int64_t>::max(), c),
            R"({"did":"d\"\\\n\u0001","time_us":9223372036854775807,"kind":"commit","commit":{"rev":"€","operation":"create","collection":"","rkey":"3kabcdefgh2xb"}})");
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{9}, std::int64_t{10}, std::int64_t{99999999}, std::int64_t{100000000},
                         std::int64_t{1000000000000000}, std::int64_t{99999999999999999}, std::int64_t{-10}}) {
    std::string json = event_json(t, Identity{0, "d", "", std::nullopt});
    EXPECT_NE(json.find(",\"time_us\":" + std::to_string(t) + ","), std::string::npos) << json;
  }
}

// Texts are appended to what the buffer holds, which is how a frame's
// events come to lie one after another in one buffer.
TEST(EncodeEvent, AppendsToTheBuffer) {
  TextBuffer b;
  b.append("x");
  append_event_json(b, 1, Identity{2, "d", "t", std::nullopt});
  append_event_json(b, 3, Account{4, "e", "u", false, std::nullopt});
  EXPECT_EQ(b.view(),
            "x" R"({"did":"d","time_us":1,"kind":"identity","identity":{"seq":2,"did":"d","time":"t"}})"
            R"({"did":"e","time_us":3,"kind":"account","account":{"seq":4,"did":"e","time":"u","active":false}})");
}

}  // namespace
}  // namespace tessaline
