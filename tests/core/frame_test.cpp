#include "tessaline/decode/frame.hpp"

#include <gtest/gtest.h>

#include <random>  // std::mt19937

#include "frame_oracle.hpp"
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
  for (const auto& e : f->events) out += "\n" + std::string(e.json);
  return out;
}

std::string record_block() { return Cbor().map(2).text("$type").text("app.test.post").text("text").text("hi"); }

// A commit body with the given ops; `blocks` defaults to a CAR holding record_block().
struct CommitMessage {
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
  CommitMessage body;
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
    CommitMessage b;
    b.ops = std::move(ops);
    return header("#commit").raw(b.build()).str();
  };
  std::string missing_cid = test::cid_v1_binary(0x71, "other");
  std::string missing_text = test::cid_v1_text(0x71, "other");
  CommitMessage empty_blocks;
  empty_blocks.blocks = "";
  CommitMessage bad_record;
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

TEST(LinkBinary, AcceptsTheLinkWithOrWithoutTheLeadingZero) {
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
  for (const std::string* s : {&with_zero, &without, &trailing}) EXPECT_EQ(as_text(link_binary(*read(*s))), cid);
  for (const std::string* s : {&plain, &other_tag, &bad}) EXPECT_TRUE(link_binary(*read(*s)).empty());
}

TEST(DecodeFrame, TheRecordedErrorFrame) {
  std::string corpus = test::read_file(test::shared_path("corpora/pds-error-frame.bin"));
  ASSERT_GE(corpus.size(), 4u);
  EXPECT_EQ(decode(corpus.substr(4)), R"(UpstreamError { error: "FutureCursor", message: "Cursor in the future." })");
}


// ---- The one-pass body reader against the plain reading ---------------------

// The decoder's lines for a message, in the plain reading's form.
std::string lines(DecodedFrame& f, const std::string& message) {
  auto r = decode_frame(as_bytes(message), kTime, f);
  if (!r) return r.error().debug();
  std::string out = fuzz::frame_lines(f.frame_type, f.seq);
  for (const auto& e : f.events) (out += e.json) += "\n";
  return out;
}

std::string plain(const std::string& message) {
  auto r = fuzz::oracle_frame(as_bytes(message), kTime);
  return r ? *r : r.error().debug();
}

std::string link(const std::string& cid_binary) { return Cbor().tag(42).bytes(std::string(1, '\0') + cid_binary); }

// Commit bodies in every shape a relay could send: each must read exactly
// as the plain reading reads it, and the rows say what that is.
TEST(DecodeCommit, ReadsTheBodyInAnyShape) {
  const std::string car = CommitMessage().car();
  const std::string create = op("create", "app.test.post/k", record_cid());
  const std::string event =
      R"({"did":"did:plc:repo","time_us":1714000000123456,"kind":"commit","commit":{"rev":"3rev","operation":"create","collection":"app.test.post","rkey":"k","cid":")" +
      record_cid_text() + R"(","record":{"$type":"app.test.post","text":"hi"}}})";
  auto body = [](std::size_t pairs) { return header("#commit").map(pairs); };
  auto chunked = [](std::string_view text) {  // a text sent in two chunks
    return Cbor().byte(0x7F).text(text.substr(0, 1)).text(text.substr(1)).byte(0xFF).str();
  };
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += '\x81';
  deep += '\x01';
  struct Case {
    std::string name;
    std::string message;
    std::string want;  // the first line, or the whole error
  } cases[] = {
      {"every field, in the order the relay writes them",
       body(12).text("ops").array(1).raw(create).text("rev").text("3rev").text("seq").uint(42).text("repo").text("did:plc:repo")
           .text("time").text("t").text("blobs").array(0).text("since").text("3old").text("blocks").bytes(car)
           .text("commit").raw(link(record_cid())).text("rebase").boolean(false).text("tooBig").boolean(false)
           .text("prevData").raw(link(record_cid())),
       "#frame commit 42\n" + event + "\n"},
      {"fields in another order",
       body(5).text("blocks").bytes(car).text("seq").uint(42).text("repo").text("did:plc:repo").text("ops").array(1).raw(create)
           .text("rev").text("3rev"),
       "#frame commit 42\n" + event + "\n"},
      {"a repeated key: the first counts",
       body(6).text("ops").array(1).raw(create).text("rev").text("3rev").text("repo").text("did:plc:repo")
           .text("repo").text("did:plc:other").text("blocks").bytes(car).text("seq").uint(42),
       "#frame commit 42\n" + event + "\n"},
      {"a first key of the wrong type hides a later one",
       body(5).text("repo").uint(5).text("repo").text("did:plc:repo").text("rev").text("3rev").text("blocks").bytes(car)
           .text("ops").array(1).raw(create),
       R"(BadFrame("commit.repo missing"))"},
      {"an indefinite map, keys sent in chunks, an indefinite ops array and op",
       header("#commit").byte(0xBF).raw(chunked("ops")).byte(0x9F).byte(0xBF).raw(chunked("action")).text("create")
           .text("path").text("app.test.post/k").text("cid").raw(link(record_cid())).byte(0xFF).byte(0xFF)
           .raw(chunked("rev")).text("3rev").raw(chunked("repo")).text("did:plc:repo").raw(chunked("blocks")).bytes(car)
           .raw(chunked("seq")).uint(42).byte(0xFF),
       "#frame commit 42\n" + event + "\n"},
      {"blocks in chunks, a link with a wider length, seq as a bignum",
       body(5).text("ops").array(1).raw(Cbor().map(3).text("cid").tag(42).head_sized(2, 37, 2).raw(std::string(1, '\0') + record_cid())
                                           .text("path").text("app.test.post/k").text("action").text("create").str())
           .text("rev").text("3rev").text("seq").tag(2).bytes("\x2a").text("repo").text("did:plc:repo")
           .text("blocks").byte(0x5F).bytes(car.substr(0, 7)).bytes(car.substr(7)).byte(0xFF),
       "#frame commit 42\n" + event + "\n"},
      {"unknown fields, non-text keys and nested values are passed over",
       body(7).text("ops").array(1).raw(Cbor().map(4).text("cid").raw(link(record_cid())).text("path").text("app.test.post/k")
                                           .text("extra").map(1).text("x").array(2).null().f64(1.5).text("action").text("create").str())
           .uint(7).text("seven").text("rev").text("3rev").text("seq").uint(42).text("nested").array(1).map(1).text("a").tag(9).uint(1)
           .text("repo").text("did:plc:repo").text("blocks").bytes(car),
       "#frame commit 42\n" + event + "\n"},
      {"an unknown key that is not UTF-8 fails the body",
       body(2).text("seq").uint(42).raw(from_hex("62c328")).uint(1), R"(BodyCbor("semantic error at offset 22: invalid UTF-8"))"},
      {"nesting past the limit in an unknown field fails the body",
       body(2).text("seq").uint(42).text("deep").raw(deep), R"(BodyCbor("recursion limit exceeded"))"},
      {"a body cut short inside its ops",
       body(2).text("seq").uint(42).text("ops").array(2).raw(create), R"(BodyCbor("unexpected end of input"))"},
      {"a body read whole before its fields are judged",
       body(3).text("repo").uint(1).text("seq").uint(42).text("x").raw(from_hex("ff")), R"(BodyCbor("syntax error at offset 30"))"},
      {"too big: no events, nothing else needed", body(2).text("seq").uint(42).text("tooBig").boolean(true), "#frame commit 42\n"},
      {"an op that is not a map, after a good one",
       body(5).text("ops").array(2).raw(create).array(0).text("rev").text("3rev").text("seq").uint(42).text("repo").text("did:plc:repo")
           .text("blocks").bytes(car),
       R"(BadFrame("commit.ops[] not a CBOR map"))"},
      {"an op's cid that is bytes without the tag",
       body(4).text("ops").array(1).raw(Cbor().map(3).text("cid").bytes(record_cid()).text("path").text("a/b").text("action").text("create").str())
           .text("rev").text("3rev").text("repo").text("did:plc:repo").text("blocks").bytes(car),
       R"(BadFrame("op.cid missing for action=create"))"},
      {"ops that are not an array, then an array",
       body(5).text("ops").map(0).text("ops").array(0).text("rev").text("3rev").text("repo").text("did:plc:repo").text("blocks").bytes(car),
       R"(BadFrame("commit.ops missing or not array"))"},
      {"a body that is not a map is still read whole first",
       header("#commit").array(1).raw(from_hex("62c328")), R"(BodyCbor("semantic error at offset 16: invalid UTF-8"))"},
  };
  DecodedFrame f;
  for (const auto& c : cases) {
    std::string got = lines(f, c.message);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(got, plain(c.message)) << c.name;
  }
}

// What a verifier reads from the same pass: every field of the body, the
// ops' CIDs before and after, and the blocks by CID.
TEST(DecodeCommit, ExposesTheBodyAsRead) {
  std::string block = record_block();
  std::string cid = record_cid();
  std::string commit_cid = test::cid_v1_binary(0x71, "commit");
  std::string prev_data = test::cid_v1_binary(0x71, "data");
  std::string before = test::cid_v1_binary(0x71, "before");
  std::string car = CommitMessage().car();
  std::string message =
      header("#commit").map(10).text("seq").uint(7).text("repo").text("did:plc:repo").text("rev").text("3rev")
          .text("since").text("3old").text("time").text("2024-04-25T00:00:00Z").text("commit").raw(link(commit_cid))
          .text("prevData").raw(link(prev_data)).text("tooBig").boolean(false).text("blocks").bytes(car)
          .text("ops").array(3)
          .raw(op("create", "app.test.post/a", cid))
          .raw(Cbor().map(4).text("action").text("update").text("path").text("app.test.post/b").text("cid").raw(link(cid))
                   .text("prev").raw(link(before)).str())
          .raw(Cbor().map(3).text("action").text("delete").text("path").text("app.test.post/c").text("prev").raw(link(before)).str());
  DecodedFrame f;
  ASSERT_TRUE(decode_frame(as_bytes(message), kTime, f));
  const CommitBody& b = f.commit;
  EXPECT_EQ(b.seq, 7);
  EXPECT_EQ(b.repo, "did:plc:repo");
  EXPECT_EQ(b.rev, "3rev");
  EXPECT_EQ(b.since, "3old");
  EXPECT_EQ(b.time, "2024-04-25T00:00:00Z");
  EXPECT_EQ(as_text(b.commit), commit_cid);
  EXPECT_EQ(as_text(b.prev_data), prev_data);
  EXPECT_FALSE(b.too_big);
  ASSERT_TRUE(b.blocks);
  EXPECT_EQ(as_text(*b.blocks), car);
  ASSERT_NE(b.block_index.find_binary(as_bytes(cid)), nullptr);
  EXPECT_EQ(as_text(*b.block_index.find_binary(as_bytes(cid))), block);
  ASSERT_EQ(b.ops.size(), 3u);
  EXPECT_EQ(b.ops[0].action, "create");
  EXPECT_EQ(b.ops[0].path, "app.test.post/a");
  EXPECT_EQ(as_text(b.ops[0].cid), cid);
  EXPECT_TRUE(b.ops[0].prev.empty());
  EXPECT_EQ(as_text(b.ops[1].prev), before);
  EXPECT_TRUE(b.ops[2].cid.empty());
  EXPECT_EQ(as_text(b.ops[2].prev), before);
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[1].did, "did:plc:repo");
  EXPECT_EQ(f.events[1].collection, "app.test.post");
  EXPECT_EQ(f.events[1].kind, EventKind::Commit);

  // Without the newer fields the events are the same, the fields empty.
  CommitMessage plain_commit;
  plain_commit.ops = {op("create", "app.test.post/a", cid)};
  ASSERT_TRUE(decode_frame(as_bytes(header("#commit").raw(plain_commit.build()).str()), kTime, f));
  EXPECT_FALSE(f.commit.since);
  EXPECT_TRUE(f.commit.commit.empty());
  EXPECT_TRUE(f.commit.prev_data.empty());
  EXPECT_TRUE(f.commit.ops[0].prev.empty());
  ASSERT_EQ(f.events.size(), 1u);
}

TEST(DecodeFrame, ExposesTheSyncBody) {
  std::string car = CommitMessage().car();
  std::string message = header("#sync").map(5).text("seq").uint(9).text("did").text("did:plc:s").text("rev").text("3rev")
                            .text("time").text("t").text("blocks").bytes(car);
  DecodedFrame f;
  ASSERT_TRUE(decode_frame(as_bytes(message), kTime, f));
  EXPECT_EQ(f.frame_type, FrameType::Sync);
  EXPECT_EQ(f.sync.seq, 9);
  EXPECT_EQ(f.sync.did, "did:plc:s");
  EXPECT_EQ(f.sync.rev, "3rev");
  ASSERT_TRUE(f.sync.blocks);
  EXPECT_EQ(as_text(*f.sync.blocks), car);
  EXPECT_TRUE(f.events.empty());
}

// A frame decoded into again holds the new message only, after a success
// or a failure alike.
TEST(DecodeFrame, AReusedFrameHoldsTheLastMessageOnly) {
  CommitMessage three;
  three.ops = {op("create", "app.test.post/a", record_cid()), op("delete", "app.test.post/b"),
               op("update", "app.test.post/c", record_cid())};
  std::string commit = header("#commit").raw(three.build());
  std::string identity = header("#identity").map(2).text("did").text("did:plc:b").text("seq").uint(8);
  DecodedFrame f;
  std::string first = lines(f, commit);
  EXPECT_EQ(f.events.size(), 3u);
  EXPECT_EQ(lines(f, identity), plain(identity));
  EXPECT_EQ(f.events.size(), 1u);
  EXPECT_TRUE(f.commit.ops.empty());
  EXPECT_FALSE(f.commit.repo);
  EXPECT_EQ(lines(f, header("#commit").array(0)), R"(BadFrame("commit body not a CBOR map"))");
  EXPECT_EQ(lines(f, commit), first);
  EXPECT_EQ(first, plain(commit));
}

// Every recorded frame, and frames made from them with bytes changed, cut
// or dropped (a fixed seed, so the same every run): the decoder and the
// plain reading agree on each, event for event, error for error.
TEST(DecodeFrame, AgreesWithThePlainReadingOnRecordedAndDamagedFrames) {
  std::mt19937 rng(26);
  const std::uint8_t kInteresting[] = {0x00, 0x17, 0x18, 0x1B, 0x1F, 0x20, 0x40, 0x58, 0x5F, 0x60, 0x78, 0x7F, 0x80, 0x9F,
                                       0xA0, 0xBF, 0xC2, 0xD8, 0x2A, 0xF4, 0xF5, 0xF6, 0xF7, 0xF9, 0xFA, 0xFB, 0xFF};
  DecodedFrame f;
  std::size_t checked = 0, decoded = 0;
  for (const char* corpus : {"pds-small.bin", "synth-small.bin", "pds-signed.bin"}) {
    for (const std::string& m : test::corpus_messages(corpus)) {
      std::vector<std::string> variants = {m};
      for (int k = 0; k < 4 && !m.empty(); ++k) {
        std::string v = m;
        std::size_t at = rng() % std::min<std::size_t>(v.size(), 400);
        switch (rng() % 4) {
          case 0: v[at] = static_cast<char>(kInteresting[rng() % sizeof kInteresting]); break;
          case 1: v[at] = static_cast<char>(rng()); break;
          case 2: v.erase(at, 1); break;
          default: v.resize(at); break;
        }
        variants.push_back(std::move(v));
      }
      for (const std::string& v : variants) {
        std::string got = lines(f, v);
        ASSERT_EQ(got, plain(v)) << corpus << ": " << test::to_hex(v);
        decoded += got.starts_with("#frame");
        ++checked;
      }
    }
  }
  EXPECT_GT(decoded, checked / 4);  // the damage leaves many frames whole enough to decode
}

}  // namespace
}  // namespace tessaline
