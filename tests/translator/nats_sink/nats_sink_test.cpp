// The sink's pure rules: subjects from relay input, the stream-cover check,
// message ids, the stream's answers, and the [translator.nats] settings with
// their errors.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "main/config.hpp"
#include "nats_sink/answer.hpp"
#include "nats_sink/sink.hpp"
#include "nats_sink/subject.hpp"

namespace tessaline::translator {
namespace {

Event commit_in(std::string_view collection) { return Event{EventKind::Commit, "did:plc:abc", collection, {}}; }

TEST(NatsSubject, ComesFromValidNsidsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"app.bsky.feed.post", "tessaline.commit.app.bsky.feed.post"},
      {"com.example-x.a1.thing", "tessaline.commit.com.example-x.a1.thing"},
      // Relay input that would add tokens, wildcards or break the subject.
      {"a", "tessaline.commit._invalid"},
      {"", "tessaline.commit._invalid"},
      {"app..post", "tessaline.commit._invalid"},
      {"app.bsky.feed.", "tessaline.commit._invalid"},
      {"app.bsky.*", "tessaline.commit._invalid"},
      {"app.bsky.feed.*", "tessaline.commit._invalid"},
      {"app.bsky.>", "tessaline.commit._invalid"},
      {"app.bsky.feed.>", "tessaline.commit._invalid"},
      {"app.bsky.feed post", "tessaline.commit._invalid"},
      {"app.bsky.feed.post\r\nPUB x 1", "tessaline.commit._invalid"},
      {"app.bsky.feed.po\tst", "tessaline.commit._invalid"},
      {"app.bsky.feed.p\xC3\xA9", "tessaline.commit._invalid"},
      {"app.bsky." + std::string(400, 'a'), "tessaline.commit._invalid"},
      {"app.bsky.feed.1post", "tessaline.commit._invalid"},
  };
  for (const auto& [collection, subject] : cases) {
    std::string out;
    nats::append_subject(out, "tessaline", commit_in(collection));
    EXPECT_EQ(out, subject) << collection;
  }
  Event account;
  account.kind = EventKind::Account;
  Event identity;
  identity.kind = EventKind::Identity;
  std::string out;
  nats::append_subject(out, "a.b", account);
  EXPECT_EQ(out, "a.b.account");
  out.clear();
  nats::append_subject(out, "a.b", identity);
  EXPECT_EQ(out, "a.b.identity");
}

TEST(NatsSubject, StreamCoverAndNames) {
  const std::tuple<std::string_view, std::string_view, bool> covers[] = {
      {"tessaline.>", "tessaline", true},  {">", "tessaline", true},          {"*.>", "tessaline", true},
      {"a.>", "a.b", true},                {"a.*.>", "a.b", true},            {"tessaline.*", "tessaline", false},
      {"tessaline", "tessaline", false},   {"other.>", "tessaline", false},   {"a.b.>", "a", false},
      {"tessaline.commit.>", "tessaline", false},
  };
  for (const auto& [stream, prefix, want] : covers) EXPECT_EQ(nats::subject_covers(stream, prefix), want) << stream;
  for (std::string_view ok : {"tessaline", "a.b.c", "x-1_y"}) EXPECT_TRUE(nats::is_literal_subject(ok)) << ok;
  for (std::string_view bad : {"", "a.", ".a", "a..b", "a.*", ">", "a b", "a\tb"})
    EXPECT_FALSE(nats::is_literal_subject(bad)) << bad;
  for (std::string_view ok : {"TESSALINE", "my-stream_1"}) EXPECT_TRUE(nats::is_stream_name(ok)) << ok;
  for (std::string_view bad : {"", "a.b", "a*", "a>", "a b", "a/b", "a\\b"}) EXPECT_FALSE(nats::is_stream_name(bad)) << bad;
}

TEST(NatsSubject, MessageIdsRoundTripAndOrder) {
  for (nats::Position p : {nats::Position{0, 0}, nats::Position{7107000946, 12}, nats::Position{INT64_MAX, UINT32_MAX},
                           nats::Position{-5, 0}, nats::Position{481, 3, 2},
                           nats::Position{INT64_MIN, UINT32_MAX, UINT32_MAX}}) {
    auto back = nats::parse_message_id(nats::message_id(p).view());
    ASSERT_TRUE(back) << nats::message_id(p).view();
    EXPECT_EQ(*back, p);
  }
  // Epoch 0 keeps the form streams already hold.
  EXPECT_EQ(nats::message_id({481, 3}).view(), "481-3");
  EXPECT_EQ(nats::message_id({481, 3, 2}).view(), "481-3-2");
  // Each position has one text: another publisher's ids, even close to
  // these, are not taken for this service's.
  for (std::string_view bad : {"", "481", "-3", "481-", "481-x", "481-3-0", "481-3-x", "481-3-", "x-1",
                               "481-99999999999", "0481-3", "481-03", "481-3-02", "+481-3", "481-3-4-5"})
    EXPECT_FALSE(nats::parse_message_id(bad)) << bad;
  EXPECT_LT((nats::Position{5, 9}), (nats::Position{6, 0}));
  EXPECT_LT((nats::Position{6, 0}), (nats::Position{6, 1}));
  // A later relay's events sort after every earlier one's, whatever their seqs.
  EXPECT_LT((nats::Position{INT64_MAX, 9, 1}), (nats::Position{1, 0, 2}));
}

TEST(NatsAnswer, ReadsWhatTheStreamSaid) {
  struct Case {
    std::string_view json;
    bool readable, refused;
    std::string_view stream;
    std::uint64_t seq;
    bool duplicate;
    int err_code;
    std::string_view description;
  };
  const Case cases[] = {
      {R"({"stream":"EV","seq":42})", true, false, "EV", 42, false, 0, ""},
      {R"({"stream":"EV","domain":"hub","seq":18446744073709551615,"duplicate":true})", true, false, "EV",
       UINT64_MAX, true, 0, ""},
      {R"({"error":{"code":400,"err_code":10071,"description":"wrong last sequence: 41"},"stream":"EV","seq":0})",
       true, true, "EV", 0, false, 10071, "wrong last sequence: 41"},
      {R"({"error":{"code":503,"description":"no leader"}})", true, true, "", 0, false, 0, "no leader"},
      {R"({"error":"odd"})", true, true, "", 0, false, 0, ""},
      // Fields of other types are absent: such an answer never passes as stored.
      {R"({"stream":7,"seq":"42","duplicate":"yes"})", true, false, "", 0, false, 0, ""},
      {R"({"stream":"EV","seq":-3})", true, false, "EV", 0, false, 0, ""},
      {"{}", true, false, "", 0, false, 0, ""},
      {"[1,2]", false, false, "", 0, false, 0, ""},
      {R"({"stream":"EV","seq":4)", false, false, "", 0, false, 0, ""},
      {"", false, false, "", 0, false, 0, ""},
  };
  for (const Case& c : cases) {
    auto a = nats::read_publish_answer(c.json);
    EXPECT_EQ(a.readable, c.readable) << c.json;
    EXPECT_EQ(a.refused, c.refused) << c.json;
    EXPECT_EQ(a.stream, c.stream) << c.json;
    EXPECT_EQ(a.seq, c.seq) << c.json;
    EXPECT_EQ(a.duplicate, c.duplicate) << c.json;
    EXPECT_EQ(a.err_code, c.err_code) << c.json;
    EXPECT_EQ(a.description, c.description) << c.json;
  }
  // A long description spills past the stack buffer and is kept whole.
  std::string long_text(5000, 'x');
  auto a = nats::read_publish_answer(R"({"error":{"err_code":10060,"description":")" + long_text + "\"}}");
  EXPECT_EQ(a.err_code, 10060);
  EXPECT_EQ(a.description, long_text);
}

TEST(NatsSubject, UrlsAreShownWithoutTheirSecrets) {
  EXPECT_EQ(redact_url("nats://user:pw@host:4222"), "nats://[redacted]@host:4222");
  EXPECT_EQ(redact_url("tls://tok@host"), "tls://[redacted]@host");
  EXPECT_EQ(redact_url("nats://host:4222"), "nats://host:4222");
  EXPECT_EQ(redact_url("nats://host:4222/x@y"), "nats://host:4222/x@y");
  // The upstream's: a user and password, and parameters that carry a secret.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"wss://u:p@relay.test/xrpc/x?cursor=5", "wss://[redacted]@relay.test/xrpc/x?cursor=5"},
      {"wss://relay.test/xrpc/x?token=abc&cursor=5", "wss://relay.test/xrpc/x?token=[redacted]&cursor=5"},
      {"wss://relay.test/x?cursor=5&access_token=abc", "wss://relay.test/x?cursor=5&access_token=[redacted]"},
      {"wss://relay.test/x?Api-Key=abc#frag", "wss://relay.test/x?Api-Key=[redacted]#frag"},
      {"wss://relay.test/x?cursor=5&wanted=a@b", "wss://relay.test/x?cursor=5&wanted=a@b"},
      {"wss://relay.test/x?token", "wss://relay.test/x?token"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
}

constexpr const char* kRequired =
    "[translator]\n"
    "upstream_url = \"wss://example.test/x\"\n"
    "cursor_path = \"state/cursor\"\n"
    "ipc_socket_path = \"state/sock\"\n";

TEST(NatsConfig, AbsentMeansNoSinkAndDefaultsFillTheRest) {
  auto none = parse_config(kRequired);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->translator.nats);
  auto c = parse_config(std::string(kRequired) + "[translator.nats]\nurl = \"nats://a:4222, tls://b:4222\"\n");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->translator.nats);
  const NatsSettings& n = *c->translator.nats;
  EXPECT_EQ(n.urls, (std::vector<std::string>{"nats://a:4222", "tls://b:4222"}));
  EXPECT_EQ(n.stream, "TESSALINE");
  EXPECT_EQ(n.subject_prefix, "tessaline");
  EXPECT_EQ(n.max_pending, 4096u);
  EXPECT_EQ(n.replicas, 1u);
  EXPECT_EQ(n.ack_stall_secs, 10u);
  EXPECT_TRUE(n.ignore_discovered_servers);
  auto full = parse_config(std::string(kRequired) +
                           "[translator.nats]\nurl = [\"nats://a\", \"nats://b\"]\nstream = \"S\"\nsubject_prefix = \"x.y\"\n"
                           "max_age_secs = 86400\nmax_bytes = 1000000\nreplicas = 3\nmax_pending = 10\n"
                           "user = \"u\"\npassword = \"p\"\ntls_ca_file = \"ca.pem\"\nack_stall_secs = 30\n"
                           "ignore_discovered_servers = false\n");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->translator.nats->ack_stall_secs, 30u);
  EXPECT_FALSE(full->translator.nats->ignore_discovered_servers);
  EXPECT_EQ(full->translator.nats->urls.size(), 2u);
  EXPECT_EQ(full->translator.nats->replicas, 3u);
  EXPECT_EQ(full->translator.nats->password, "p");
}

TEST(NatsConfig, BadValuesAreConfigurationErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"stream = \"S\"\n", "missing field `url`"},
      {"url = \"http://a\"\n", "expected nats://HOST:PORT or tls://HOST:PORT"},
      {"url = \"nats://a,\"\n", "expected nats://HOST:PORT or tls://HOST:PORT"},
      {"url = []\n", "expected at least one server address"},
      {"url = \"nats://a\"\nstream = \"a.b\"\n", "invalid value: string \"a.b\", expected a stream name"},
      {"url = \"nats://a\"\nsubject_prefix = \"a.>\"\n", "invalid value: string \"a.>\", expected subject tokens"},
      {"url = \"nats://a\"\nreplicas = 0\n", "expected 1 to 5 replicas"},
      {"url = \"nats://a\"\nmax_pending = 0\n", "expected 1 to 1000000 events"},
      {"url = \"nats://a\"\nmax_age_secs = -1\n", "expected u64"},
      {"url = \"nats://a\"\nuser = \"u\"\n", "missing field `password`"},
      {"url = \"nats://a\"\npassword = \"hunter2\"\n", "a password needs a user"},
      {"url = \"nats://a\"\ntoken = \"t\"\nuser = \"u\"\npassword = \"p\"\n", "one way to authenticate at most"},
      {"url = \"nats://a\"\npassword = 12345\nuser = \"u\"\n", "invalid type: expected a string"},
      {"url = \"nats://a\"\nack_stall_secs = 0\n", "expected 1 to 86400 seconds"},
      {"url = \"nats://a\"\nignore_discovered_servers = 1\n", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [table, want] : cases) {
    auto c = parse_config(std::string(kRequired) + "[translator.nats]\n" + table);
    ASSERT_FALSE(c) << table;
    EXPECT_NE(c.error().message().find(want), std::string::npos) << table << "\n" << c.error().message();
  }
  // A password or a token is never echoed back, whatever is wrong with it.
  for (std::string table : {"url = \"nats://a\"\ntoken = 987654321\n", "url = \"nats://a\"\npassword = 987654321x\n",
                            "url = \"nats://a\"\ntoken = \"987654321\"\nuser = \"u\"\n"}) {
    auto c = parse_config(std::string(kRequired) + "[translator.nats]\n" + table);
    ASSERT_FALSE(c) << table;
    EXPECT_EQ(c.error().message().find("987654321"), std::string::npos) << c.error().message();
  }
  // Nor credentials inside an address, in the source line or the description.
  for (std::string table : {"url = \"nats://u:987654321@a:4222, nats://b c\"\n",
                            "url = [\"nats://u:987654321@a:4222\", \"http://b\"]\n",
                            "url = [\"nats://987654321@a:4222\", 5]\n"}) {
    auto c = parse_config(std::string(kRequired) + "[translator.nats]\n" + table);
    ASSERT_FALSE(c) << table;
    EXPECT_EQ(c.error().message().find("987654321"), std::string::npos) << c.error().message();
    EXPECT_NE(c.error().message().find("[redacted]@a:4222"), std::string::npos) << c.error().message();
  }
}

TEST(NatsConfig, UnknownKeysAreNamed) {
  auto c = parse_config(std::string(kRequired) + "[translator.nats]\nurl = \"nats://a\"\nmax_pendng = 5\n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->unknown_keys.size(), 1u);
  EXPECT_EQ(c->unknown_keys[0].path, "translator.nats.max_pendng");
  EXPECT_EQ(c->unknown_keys[0].did_you_mean, "translator.nats.max_pending");
}

}  // namespace
}  // namespace tessaline::translator
