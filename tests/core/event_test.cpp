#include "tessaline/ipc/event.hpp"

#include <limits>  // std::numeric_limits

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline {
namespace {

Event commit_event() {
  Event e;
  e.did = "did:plc:a1b2c3d4e5f6g7h8i9j0k1l2";
  e.time_us = 1714000000123456;
  e.kind = EventKind::Commit;
  Commit& c = e.commit.emplace();
  c.rev = "3kabcdefgh2xa";
  c.operation = Operation::Create;
  c.collection = "demo.app.note";
  c.rkey = "3kabcdefgh2xb";
  c.cid = "bafyreiabcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst";
  c.record = RecordJson{R"({"$type":"demo.app.note","createdAt":"2024-04-25T00:00:00.000Z","text":"hello"})"};
  return e;
}

TEST(EncodeEvent, CommitWithRecord) {
  EXPECT_EQ(encode_event(commit_event()),
            R"({"did":"did:plc:a1b2c3d4e5f6g7h8i9j0k1l2","time_us":1714000000123456,"kind":"commit","commit":{"rev":"3kabcdefgh2xa","operation":"create","collection":"demo.app.note","rkey":"3kabcdefgh2xb","cid":"bafyreiabcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst","record":{"$type":"demo.app.note","createdAt":"2024-04-25T00:00:00.000Z","text":"hello"}}})");
}

TEST(EncodeEvent, OptionalMembersAreLeftOutWhole) {
  Event e = commit_event();
  e.commit->cid.reset();
  e.commit->record.reset();
  e.commit->operation = Operation::Delete;
  EXPECT_EQ(encode_event(e),
            R"({"did":"did:plc:a1b2c3d4e5f6g7h8i9j0k1l2","time_us":1714000000123456,"kind":"commit","commit":{"rev":"3kabcdefgh2xa","operation":"delete","collection":"demo.app.note","rkey":"3kabcdefgh2xb"}})");
  e.commit->record = RecordJson{"{}"};
  e.commit->operation = Operation::Update;
  EXPECT_EQ(encode_event(e),
            R"({"did":"did:plc:a1b2c3d4e5f6g7h8i9j0k1l2","time_us":1714000000123456,"kind":"commit","commit":{"rev":"3kabcdefgh2xa","operation":"update","collection":"demo.app.note","rkey":"3kabcdefgh2xb","record":{}}})");
}

TEST(EncodeEvent, AccountAndIdentity) {
  Event a;
  a.did = "did:plc:x";
  a.time_us = 1714000000123999;
  a.kind = EventKind::Account;
  a.account = Account{123456789, "did:plc:x", "2024-04-25T00:00:01.000Z", true, std::nullopt};
  EXPECT_EQ(encode_event(a),
            R"({"did":"did:plc:x","time_us":1714000000123999,"kind":"account","account":{"seq":123456789,"did":"did:plc:x","time":"2024-04-25T00:00:01.000Z","active":true}})");
  a.account->status = "takendown";
  a.account->active = false;
  EXPECT_EQ(encode_event(a),
            R"({"did":"did:plc:x","time_us":1714000000123999,"kind":"account","account":{"seq":123456789,"did":"did:plc:x","time":"2024-04-25T00:00:01.000Z","active":false,"status":"takendown"}})");

  Event i;
  i.did = "did:plc:y";
  i.time_us = -1;
  i.kind = EventKind::Identity;
  i.identity = Identity{std::numeric_limits<std::int64_t>::min(), "did:plc:y", "", std::nullopt};
  EXPECT_EQ(encode_event(i),
            R"({"did":"did:plc:y","time_us":-1,"kind":"identity","identity":{"seq":-9223372036854775808,"did":"did:plc:y","time":""}})");
  i.identity->handle = "a\"b";
  EXPECT_EQ(encode_event(i),
            R"({"did":"did:plc:y","time_us":-1,"kind":"identity","identity":{"seq":-9223372036854775808,"did":"did:plc:y","time":"","handle":"a\"b"}})");
}

TEST(EncodeEvent, KindAndSectionsAreWrittenAsTheyStand) {
  Event e;
  e.did = "d";
  e.kind = EventKind::Commit;
  EXPECT_EQ(encode_event(e), R"({"did":"d","time_us":0,"kind":"commit"})");
  e.account = Account{1, "d", "t", false, std::nullopt};
  e.commit = Commit{"r", Operation::Create, "c", "k", std::nullopt, std::nullopt};
  EXPECT_EQ(encode_event(e),
            R"({"did":"d","time_us":0,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k"},"account":{"seq":1,"did":"d","time":"t","active":false}})");
}

TEST(Event, CopiesAreIndependentValues) {
  Event a = commit_event();
  Event b = a;
  EXPECT_EQ(a, b);
  b.commit->record = RecordJson{R"("other")"};
  EXPECT_NE(a, b);
  EXPECT_EQ(encode_event(a), encode_event(commit_event()));
}

}  // namespace
}  // namespace tessaline
