#include "identity/http_client.hpp"

#include <atomic>  // std::atomic

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "directory_server.hpp"
#include "support.hpp"

namespace tessaline::translator::identity {
namespace {

using namespace identity_test;
using Kind = Reply::Kind;

TEST(HttpUrl, ParsesDirectoryAddresses) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_header, target;
  } cases[] = {
      {"https://plc.directory", true, "plc.directory", "443", "plc.directory", ""},
      {"HTTP://127.0.0.1:2582/", false, "127.0.0.1", "2582", "127.0.0.1:2582", "/"},
      {"http://[::1]:8080/plc", false, "::1", "8080", "[::1]:8080", "/plc"},
      {"https://mirror.example.com/a/b/", true, "mirror.example.com", "443", "mirror.example.com", "/a/b/"},
  };
  for (const auto& c : cases) {
    auto u = parse_http_url(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  struct Bad {
    std::string url, error;
  } bad[] = {
      {"plc.directory", "invalid URL \"plc.directory\": expected http:// or https://"},
      {"ftp://plc.directory", "invalid URL \"ftp://plc.directory\": expected http:// or https://"},
      {"https://", "invalid URL \"https://\": no host"},
      {"https://:443", "invalid URL \"https://:443\": no host"},
      {"https://u:p@plc.directory", "invalid URL \"https://u:p@plc.directory\": user information"},
      {"https://plc.directory?x=1", "invalid URL \"https://plc.directory?x=1\": a query or fragment"},
      {"https://plc.directory:", "invalid URL \"https://plc.directory:\": invalid port"},
      {"https://plc.directory:65536", "invalid URL \"https://plc.directory:65536\": invalid port"},
      {"https://plc.directory:0", "invalid URL \"https://plc.directory:0\": invalid port"},
      {"https://[::1", "invalid URL \"https://[::1\": invalid IPv6 address"},
  };
  for (const auto& b : bad) {
    auto u = parse_http_url(b.url);
    ASSERT_FALSE(u) << b.url;
    EXPECT_EQ(u.error().message(), b.error);
  }
}

// A client trusting the fixture CA, and a GET of one server's /doc.
struct Client {
  Runtime rt;
  std::unique_ptr<HttpClient> client = HttpClient::make(tls_fixture("ca.pem")).value();

  Fetched get(const std::string& url, std::chrono::milliseconds budget = std::chrono::seconds(20)) {
    auto u = parse_http_url(url);
    EXPECT_TRUE(u) << url;
    return rt.run(client->get(*u, SteadyClock::now() + budget));
  }
};

std::string header_then(std::string head, std::size_t body_bytes) {
  return head + std::string(body_bytes, 'x');
}

// One row per way a server answers: what the client makes of it, after how
// many attempts.
TEST(HttpClient, AnswersAndFailures) {
  const std::string redirect = "Location: /elsewhere\r\n";
  const std::string megabyte_chunks = [] {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 64; ++i) out += "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    return out;
  }();
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // in turn; the last one repeats
    FetchStatus status;
    unsigned attempts;
    std::string detail;  // the start of it
    std::string body;
  } cases[] = {
      {"ok", {answer("{\"id\":1}")}, FetchStatus::Ok, 1, "", "{\"id\":1}"},
      {"not found", {answer(404, "")}, FetchStatus::NotFound, 1, "HTTP 404 Whatever", ""},
      {"gone", {answer(410, "")}, FetchStatus::NotFound, 1, "HTTP 410 Whatever", ""},
      {"bad request: not tried again", {answer(400, "")}, FetchStatus::Error, 1, "HTTP 400 Whatever", ""},
      {"server errors: tried three times", {answer(500, "")}, FetchStatus::Error, 3, "HTTP 500 Whatever", ""},
      {"too many requests, then ok", {answer(429, ""), answer("{}")}, FetchStatus::Ok, 2, "", "{}"},
      {"500, then ok", {answer(500, ""), answer("{}")}, FetchStatus::Ok, 2, "", "{}"},
      {"503 twice, then ok", {answer(503, ""), answer(503, ""), answer("{}")}, FetchStatus::Ok, 3, "", "{}"},
      {"closed without an answer, then ok", {of_kind(Kind::Close), answer("{}")}, FetchStatus::Ok, 2, "", "{}"},
      {"always closed", {of_kind(Kind::Close)}, FetchStatus::Error, 3, "read: ", ""},
      {"redirect refused", {answer(302, "", redirect)}, FetchStatus::Error, 1,
       "redirect refused: HTTP 302 Whatever", ""},
      {"permanent redirect refused", {answer(308, "", redirect)}, FetchStatus::Error, 1,
       "redirect refused: HTTP 308 Whatever", ""},
      {"garbage instead of HTTP", {of_kind(Kind::Send, "SSH-2.0-OpenSSH_9.2\r\n\r\n")}, FetchStatus::Error, 1,
       "read: bad version", ""},
      // Announced as 10 MB, then 1 MB and silence: refused once the header
      // is in, else this would end as a timeout.
      {"a 10 MB body", {of_kind(Kind::Stall, header_then("HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n", 1 << 20))},
       FetchStatus::Error, 1, "answer larger than 65536 bytes", ""},
      {"a chunked body past the limit", {of_kind(Kind::Stall, megabyte_chunks)}, FetchStatus::Error, 1,
       "answer larger than 65536 bytes", ""},
      {"a body exactly at the limit", {answer(std::string(kMaxBody, 'x'))}, FetchStatus::Ok, 1, "",
       std::string(kMaxBody, 'x')},
  };
  Client c;
  for (const auto& k : cases) {
    std::atomic<std::size_t> turn = 0;
    DirectoryServer server([&](const std::string&) {
      std::size_t i = turn++;
      return k.replies[std::min(i, k.replies.size() - 1)];
    });
    Fetched f = c.get(server.url() + "/doc");
    EXPECT_EQ(f.status, k.status) << k.name << ": " << f.detail;
    EXPECT_EQ(f.attempts, k.attempts) << k.name;
    EXPECT_TRUE(f.detail.starts_with(k.detail)) << k.name << ": " << f.detail;
    EXPECT_EQ(f.body, k.body) << k.name;
    EXPECT_EQ(server.targets(), std::vector<std::string>(k.attempts, "/doc")) << k.name;
  }
}

TEST(HttpClient, NothingListeningIsAnErrorAfterRetries) {
  std::uint16_t port;
  {
    DirectoryServer gone([](const std::string&) { return answer("{}"); });
    port = gone.port();
  }
  Client c;
  Fetched f = c.get(fmt::format("http://127.0.0.1:{}/doc", port));
  EXPECT_EQ(f.status, FetchStatus::Error);
  EXPECT_EQ(f.attempts, 3u);
  EXPECT_EQ(f.detail, "connect: Connection refused (os error 111)");
}

// Servers that hold the client past its budget: each step's deadline is the
// budget's end, so neither silence nor a trickle keeps it longer.
TEST(HttpClient, SlowServersTimeOutWithinTheBudget) {
  const std::string slow_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    std::string name;
    Reply reply;
  } cases[] = {
      {"accepts and never answers", of_kind(Kind::Silent)},
      {"drips its answer", of_kind(Kind::Drip, slow_answer + std::string(200, ' '))},
      {"stops in the middle of the body", of_kind(Kind::Stall, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{")},
  };
  Client c;
  const auto budget = std::chrono::seconds(1);
  for (const auto& k : cases) {
    DirectoryServer server([&](const std::string&) { return k.reply; });
    auto started = SteadyClock::now();
    Fetched f = c.get(server.url() + "/doc", budget);
    auto took = SteadyClock::now() - started;
    EXPECT_EQ(f.status, FetchStatus::Timeout) << k.name << ": " << f.detail;
    EXPECT_EQ(f.attempts, 1u) << k.name;
    EXPECT_GE(took, budget) << k.name;
    // A bound for a client that never gives up, not a measure of speed.
    EXPECT_LT(took, budget + std::chrono::seconds(15)) << k.name;
  }
}

TEST(HttpClient, TlsTrustsTheSystemRootsAndTheCaFileOnly) {
  struct Case {
    std::string cert, host;
    FetchStatus status;
    std::string detail;
  } cases[] = {
      {"localhost", "127.0.0.1", FetchStatus::Ok, ""},
      {"localhost", "localhost", FetchStatus::Ok, ""},
      {"untrusted", "127.0.0.1", FetchStatus::Error, "TLS handshake: certificate verify failed"},
      {"wrong-name", "localhost", FetchStatus::Error, "TLS handshake: certificate verify failed"},
  };
  Client c;
  for (const auto& k : cases) {
    if (k.host == "localhost" && !test::localhost_resolves()) continue;
    DirectoryServer server([](const std::string&) { return answer("{}"); }, k.cert);
    Fetched f = c.get(fmt::format("https://{}:{}/doc", k.host, server.port()));
    EXPECT_EQ(f.status, k.status) << k.cert << " at " << k.host << ": " << f.detail;
    EXPECT_TRUE(f.detail.starts_with(k.detail)) << k.cert << " at " << k.host << ": " << f.detail;
    EXPECT_EQ(f.attempts, 1u) << k.cert;
  }
  // Without the CA file, the fixture's certificate is a stranger's (or, on
  // a system without roots, there is no client at all).
  if (auto plain = HttpClient::make("")) {
    DirectoryServer server([](const std::string&) { return answer("{}"); }, "localhost");
    auto u = parse_http_url(fmt::format("https://127.0.0.1:{}/doc", server.port()));
    Fetched f = c.rt.run((*plain)->get(*u, SteadyClock::now() + std::chrono::seconds(20)));
    EXPECT_EQ(f.status, FetchStatus::Error) << f.detail;
  } else {
    EXPECT_EQ(plain.error().message(), "no root CA certificates found");
  }

  auto missing = HttpClient::make("/nonexistent/ca.pem");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("cannot load the CA file /nonexistent/ca.pem: "))
      << missing.error().message();
}

}  // namespace
}  // namespace tessaline::translator::identity
