#include "tessaline/decode/frame.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline {
namespace {

using test::Cbor;
using test::from_hex;

constexpr std::int64_t kTime = 1714000000123456;

Cbor header(std::string_view t, std::int64_t op = 1) { return Cbor().map(2).text("op").integer(op).text("t").text(t); }

// The frame as "#frame <type> <seq|none>" and JSON lines, or the error's debug rendering.
std::string decode(const std::string& message) {
  auto f = decode_frame(as_bytes(message), kTime);
  if (!f) return f.error().debug();
  std::string out = std::string(frame_type_label(f->frame_type)) + " " + (f->seq ? std::to_string(*f->seq) : "none");
  for (const auto& e : f->events) out += "\n" + encode_event(e);
  return out;
}

std::string record_block() { return Cbor().map(2).text("$type").text("app.test.post").text("text").text("hi"); }

// A commit body with the given ops; `blocks` defaults to a CAR holding record_block().
struct CommitBody {
  std::vector<std::string> ops;
  std::optional<std::string> blocks;
  std::string repo = "did:plc:repo";
  std::string rev = "3rev";

  std::string car() const {
    std::string block = record_block();
    std::string cid = test::cid_v1_binary(0x71, block);
    return std::string("\x01\xa0", 2) + static_cast<char>(cid.size() + block.size()) + cid + block;
  }
  std::string build() const {
    Cbor b;
    b.map(5).text("seq").uint(42).text("repo").text(repo).text("rev").text(rev);
    b.text("blocks").bytes(blocks ? *blocks : car());
    b.text("ops").array(ops.size());
    for (const auto& op : ops) b.raw(op);
    return b;
  }
};

std::string op(std::string_view action, std::string_view path, std::optional<std::string> cid = std::nullopt) {
  Cbor o;
  o.map(cid ? 3 : 2).text("action").text(action).text("path").text(path);
  if (cid) o.text("cid").tag(42).bytes(std::string(1, '\0') + *cid);
  return o;
}

std::string record_cid() { return test::cid_v1_binary(0x71, record_block()); }
std::string record_cid_text() { return test::cid_v1_text(0x71, record_block()); }

TEST(DecodeFrame, Envelope) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(HeaderCbor("unexpected end of input"))"},
      {header("#sync"), R"(BodyCbor("unexpected end of input"))"},
      {Cbor().array(0).raw(from_hex("62")), R"(BodyCbor("unexpected end of input"))"},
      {Cbor().array(0).map(0), R"(BadFrame("header not a CBOR map"))"},
      {header("#sync").map(1).text("seq").uint(9).raw("trailing bytes"), "sync 9"},
      {header("#info").map(2).text("name").text("OutdatedCursor").text("seq").uint(3), "info 3"},
      {header("#sync").array(0), "sync none"},
      {header("#Commit").map(1).text("seq").uint(5), "unknown 5"},
      {Cbor().map(1).text("op").uint(1).map(1).text("seq").uint(5), "unknown 5"},
      {Cbor().map(2).text("op").head_sized(0, 1, 8).text("t").text("#sync").map(0), "sync none"},
      {header("#sync", 2).map(0), R"(BadFrame("unexpected op 2"))"},
      {Cbor().map(1).text("t").text("#sync").map(0), R"(BadFrame("unexpected op 0"))"},
      {Cbor().map(1).text("op").text("1").map(0), R"(BadFrame("unexpected op 0"))"},
      {header("#sync").map(1).text("seq").uint(1ull << 63), "sync none"},
      {header("#sync").map(2).text("seq").text("x").text("seq").uint(1), "sync none"},
      {header("x", -1).map(2).text("error").text("FutureCursor").text("message").text("Cursor in the future."),
       R"(UpstreamError { error: "FutureCursor", message: "Cursor in the future." })"},
      {header("x", -1).map(0), R"(UpstreamError { error: "", message: "" })"},
      {header("x", -1).array(0), R"(BadFrame("error body not a CBOR map"))"},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(decode(msg), want) << want;
}

TEST(DecodeFrame, AccountAndIdentity) {
  const std::pair<std::string, std::string> cases[] = {
      {header("#account").map(4).text("seq").uint(7).text("did").text("did:plc:a").text("time").text("t").text("active").boolean(true),
       "account 7\n" R"({"did":"did:plc:a","time_us":1714000000123456,"kind":"account","account":{"seq":7,"did":"did:plc:a","time":"t","active":true}})"},
      {header("#account").map(3).text("did").text("did:plc:a").text("active").uint(1).text("status").text("deleted"),
       "account none\n" R"({"did":"did:plc:a","time_us":1714000000123456,"kind":"account","account":{"seq":0,"did":"did:plc:a","time":"","active":false,"status":"deleted"}})"},
      {header("#account").map(1).text("did").uint(1), R"(BadFrame("account.did missing"))"},
      {header("#account").array(0), R"(BadFrame("account body not a CBOR map"))"},
      {header("#identity").map(3).text("seq").uint(1ull << 63).text("did").text("did:plc:b").text("handle").text("b.test"),
       "identity none\n" R"({"did":"did:plc:b","time_us":1714000000123456,"kind":"identity","identity":{"seq":0,"did":"did:plc:b","time":"","handle":"b.test"}})"},
      {header("#identity").map(1).text("did").text("did:plc:b"),
       "identity none\n" R"({"did":"did:plc:b","time_us":1714000000123456,"kind":"identity","identity":{"seq":0,"did":"did:plc:b","time":""}})"},
      {header("#identity").map(0), R"(BadFrame("identity.did missing"))"},
      {header("#identity").uint(3), R"(BadFrame("identity body not a CBOR map"))"},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(decode(msg), want) << want;
}

TEST(DecodeCommit, OneEventPerOperationInOrder) {
  CommitBody body;
  body.ops = {op("create", "app.test.post/3k2a", record_cid()), op("delete", "a/b/c", record_cid()),
              op("update", "app.test.post/x", record_cid())};
  std::string cid = record_cid_text();
  std::string common = R"({"did":"did:plc:repo","time_us":1714000000123456,"kind":"commit","commit":{"rev":"3rev",)";
  EXPECT_EQ(decode(header("#commit").raw(body.build())),
            "commit 42\n" + common + R"("operation":"create","collection":"app.test.post","rkey":"3k2a","cid":")" + cid +
                R"(","record":{"$type":"app.test.post","text":"hi"}}})" + "\n" + common +
                R"("operation":"delete","collection":"a","rkey":"b/c"}})" + "\n" + common +
                R"("operation":"update","collection":"app.test.post","rkey":"x","cid":")" + cid +
                R"(","record":{"$type":"app.test.post","text":"hi"}}})");
}

TEST(DecodeCommit, FailuresNameTheirCause) {
  std::string good = record_cid();
  auto with_ops = [&](std::vector<std::string> ops) {
    CommitBody b;
    b.ops = std::move(ops);
    return header("#commit").raw(b.build()).str();
  };
  std::string missing_cid = test::cid_v1_binary(0x71, "other");
  std::string missing_text = test::cid_v1_text(0x71, "other");
  CommitBody empty_blocks;
  empty_blocks.blocks = "";
  CommitBody bad_record;
  std::string bad = "\x01\x02";
  std::string bad_cid = test::cid_v1_binary(0x71, bad);
  bad_record.blocks = std::string("\x01\xa0", 2) + static_cast<char>(bad_cid.size() + bad.size()) + bad_cid + bad;
  bad_record.ops = {op("create", "a/b", bad_cid)};

  const std::pair<std::string, std::string> cases[] = {
      {header("#commit").array(0), R"(BadFrame("commit body not a CBOR map"))"},
      {header("#commit").map(1).text("tooBig").boolean(true), "commit none"},
      {header("#commit").map(1).text("tooBig").uint(1), R"(BadFrame("commit.repo missing"))"},
      {header("#commit").map(1).text("rev").text("r"), R"(BadFrame("commit.repo missing"))"},
      {header("#commit").map(1).text("repo").text("d"), R"(BadFrame("commit.rev missing"))"},
      {header("#commit").map(3).text("repo").text("d").text("rev").text("r").text("blocks").text("x"),
       R"(BadFrame("commit.blocks missing"))"},
      {header("#commit").map(3).text("repo").text("d").text("rev").text("r").text("blocks").bytes("\x01\xa0"),
       R"(BadFrame("commit.ops missing or not array"))"},
      {header("#commit").raw(empty_blocks.build()),
       R"(CarBlock("car header length varint: failed to fill whole buffer"))"},
      {with_ops({}), "commit 42"},
      {with_ops({Cbor().array(0)}), R"(BadFrame("commit.ops[] not a CBOR map"))"},
      {with_ops({Cbor().map(1).text("action").text("create")}), R"(BadFrame("op.path missing"))"},
      {with_ops({op("create", "nopath", good)}), R"(BadFrame("op.path 'nopath' missing '/'"))"},
      {with_ops({op("create", "/x", good)}), R"(BadFrame("op.path '/x' malformed"))"},
      {with_ops({op("create", "x/", good)}), R"(BadFrame("op.path 'x/' malformed"))"},
      {with_ops({op("Create", "a/b", good)}), R"(BadFrame("unknown op action 'Create'"))"},
      {with_ops({Cbor().map(1).text("path").text("a/b")}), R"(BadFrame("unknown op action ''"))"},
      {with_ops({op("create", "a/b")}), R"(BadFrame("op.cid missing for action=create"))"},
      {with_ops({Cbor().map(3).text("action").text("update").text("path").text("a/b").text("cid").bytes(good)}),
       R"(BadFrame("op.cid missing for action=update"))"},
      {with_ops({op("create", "a/b", missing_cid)}), R"(MissingRecord { cid: ")" + missing_text + R"(" })"},
      {with_ops({op("delete", "a/b")}), "commit 42\n" R"({"did":"did:plc:repo","time_us":1714000000123456,"kind":"commit","commit":{"rev":"3rev","operation":"delete","collection":"a","rkey":"b"}})"},
      {with_ops({op("delete", "a/b"), op("delete", "a/c"), op("delete", "bad")}), R"(BadFrame("op.path 'bad' missing '/'"))"},
      {header("#commit").raw(bad_record.build()), R"(RecordCbor { cid: ")" + test::cid_v1_text(0x71, bad) + R"(", source: TrailingData })"},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(decode(msg), want) << want;
}

TEST(CidFromValue, AcceptsTheLinkWithOrWithoutTheLeadingZero) {
  Arena arena;
  std::string cid = record_cid();
  auto read = [&](const std::string& s) {
    ByteCursor c(as_bytes(s));
    return *read_cbor(c, arena, reinterpret_cast<const std::uint8_t*>(s.data()));
  };
  std::string with_zero = Cbor().tag(42).bytes(std::string(1, '\0') + cid);
  std::string without = Cbor().tag(42).bytes(cid);
  std::string trailing = Cbor().tag(42).bytes(cid + "xx");
  std::string plain = Cbor().bytes(cid);
  std::string other_tag = Cbor().tag(43).bytes(cid);
  std::string bad = Cbor().tag(42).bytes("\x00\x05");
  EXPECT_TRUE(cid_from_value(*read(with_zero)));
  EXPECT_TRUE(cid_from_value(*read(without)));
  EXPECT_TRUE(cid_from_value(*read(trailing)));
  EXPECT_EQ(*cid_from_value(*read(with_zero)), *cid_from_value(*read(without)));
  EXPECT_FALSE(cid_from_value(*read(plain)));
  EXPECT_FALSE(cid_from_value(*read(other_tag)));
  EXPECT_FALSE(cid_from_value(*read(bad)));
}

TEST(DecodeFrame, TheRecordedErrorFrame) {
  std::string corpus = test::read_file(test::shared_path("corpora/pds-error-frame.bin"));
  ASSERT_GE(corpus.size(), 4u);
  EXPECT_EQ(decode(corpus.substr(4)), R"(UpstreamError { error: "FutureCursor", message: "Cursor in the future." })");
}

}  // namespace
}  // namespace tessaline
