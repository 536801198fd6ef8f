/*
 * Checks the identity HTTP client from outside: how it reads URLs, what it makes of good, broken
 * and slow servers, which addresses it refuses, and how long it waits before asking again. Most
 * tests are tables of rows, each run against a DirectoryServer of its own or a shared one, with
 * the fetch made through the Client helper, which blocks until the result is in. Name lookups are
 * replaced by tables or by one that blocks, so no outside DNS decides those results. Several rows
 * are judged from both ends: by the result the client returns and by the requests the server saw
 * or the counters that moved.
 */
#include "identity/http_client.hpp"

#include <atomic>              // std::atomic
#include <condition_variable>  // std::condition_variable
#include <functional>          // std::function
#include <future>              // std::future
#include <map>                 // std::map
#include <mutex>               // std::mutex

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "directory_server.hpp"
#include "metrics_since.hpp"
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
    // Stops the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  // The whole message is compared, so a change of wording shows here. Ports 0 and 65536 lie just
  // outside the accepted range on either side.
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

using namespace std::chrono_literals;
// One counter with a label for the reason: the tests below read it under "address" and
// "retry_after".
constexpr std::string_view kRefused = "tessaline_translator_identity_not_asked_total";

// Adds the fixture CA, without which the client rejects the test servers' certificates.
IdentitySettings trusting_fixtures(bool allow_private = false) {
  IdentitySettings s;
  s.tls_ca_file = tls_fixture("ca.pem");
  s.allow_private_addresses = allow_private;
  return s;
}

// A client trusting the fixture CA, and a GET of one server's /doc.
struct Client {
  // value() throws if the client cannot be made, which fails the test at once instead of leaving
  // an empty pointer to be used later.
  explicit Client(bool allow_private = false, LookupFunction lookup = system_lookup)
      : client(HttpClient::make(trusting_fixtures(allow_private), std::move(lookup)).value()) {}

  // Turns the budget into one absolute deadline for the whole fetch, retries included, and blocks
  // the calling thread until the coroutine on `rt` ends. `public_only` marks the host as one a DID
  // named, which limits the addresses it may be at.
  Fetched get(const std::string& url, std::chrono::milliseconds budget = 20s, bool public_only = false) {
    auto u = parse_http_url(url);
    EXPECT_TRUE(u) << url;
    u->public_only = public_only;
    return rt.run(client->get(*u, SteadyClock::now() + budget));
  }

  // Declared before `client`, so the client is destroyed first and the threads are joined after
  // it. Collect every fetch before a Client goes out of scope.
  Runtime rt;
  std::unique_ptr<HttpClient> client;
};

// Names as a test's resolver has them.
LookupFunction names(std::map<std::string, std::vector<std::string>> table) {
  // The table moves into the closure, which therefore outlives the call. Addresses come back in
  // the order the table gives them, which matters where a test expects the first one to be named.
  return [table = std::move(table)](const std::string& host) {
    LookupResult r;
    auto it = table.find(host);
    // A name not in the table fails the way a resolver reports an unknown host, with no addresses.
    if (it == table.end()) {
      r.error = "Name or service not known";
      return r;
    }
    for (const auto& a : it->second) r.addresses.push_back(boost::asio::ip::make_address(a));
    r.status = LookupStatus::Ok;
    return r;
  };
}

// The body may be shorter than the Content-Length in `head`; with a Stall reply the client is then
// left waiting for the rest.
std::string header_then(std::string head, std::size_t body_bytes) {
  return head + std::string(body_bytes, 'x');
}

// One row per way a server answers: what the client makes of it, after how
// many attempts.
TEST(HttpClient, AnswersAndFailures) {
  const std::string redirect = "Location: /elsewhere\r\n";
  const std::string megabyte_chunks = [] {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk size is written in hex: 4000 is 16384 bytes, and 64 of them make 1 MB. Four
    // chunks reach the limit of 65536 exactly and the fifth passes it. No closing zero chunk is
    // sent, so only the limit can end this before the deadline.
    for (int i = 0; i < 64; ++i) out += "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    return out;
  }();
  // Retries are told apart by `attempts`: 5xx, 429 and a closed connection are tried up to three
  // times, whereas 4xx otherwise, redirects, malformed answers and oversized bodies end at the
  // first.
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
  // One client serves all rows, so a failure in one must leave it fit for the next.
  Client c;
  for (const auto& k : cases) {
    // Declared before the server, whose handler refers to it from the server's thread: the server
    // is joined before the counter goes.
    std::atomic<std::size_t> turn = 0;
    DirectoryServer server([&](const std::string&) {
      std::size_t i = turn++;
      // Clamps to the last reply. With {500, "{}"} request 0 gets the 500 and request 1 the
      // document; with a single 500 all three attempts get it.
      return k.replies[std::min(i, k.replies.size() - 1)];
    });
    Fetched f = c.get(server.url() + "/doc");
    EXPECT_EQ(f.status, k.status) << k.name << ": " << f.detail;
    EXPECT_EQ(f.attempts, k.attempts) << k.name;
    EXPECT_TRUE(f.detail.starts_with(k.detail)) << k.name << ": " << f.detail;
    EXPECT_EQ(f.body, k.body) << k.name;
    // The server's own count must agree with the client's. A connection closed without an answer
    // is included, since its target was recorded first.
    EXPECT_EQ(server.targets(), std::vector<std::string>(k.attempts, "/doc")) << k.name;
  }
}

TEST(HttpClient, NothingListeningIsAnErrorAfterRetries) {
  std::uint16_t port;
  {
    DirectoryServer gone([](const std::string&) { return answer("{}"); });
    // The server is gone at the end of this block, so its port is one that was just free and now
    // has no listener.
    port = gone.port();
  }
  Client c;
  Fetched f = c.get(fmt::format("http://127.0.0.1:{}/doc", port));
  EXPECT_EQ(f.status, FetchStatus::Error);
  // A refused connection counts as passing trouble, so all three attempts are spent on it.
  EXPECT_EQ(f.attempts, 3u);
  EXPECT_EQ(f.detail, "connect: Connection refused (os error 111)");
}

// Servers that hold the client past its budget: each step's deadline is the
// budget's end, so neither silence nor a trickle keeps it longer.
TEST(HttpClient, SlowServersTimeOutWithinTheBudget) {
  // The full answer is 40 bytes, which at one byte every 100 ms takes about 4 s, well past the 1 s
  // budget. Each byte still arrives promptly, so a timeout restarted by every read would never
  // fire.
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
    // The deadline covers the fetch as a whole, so a timeout leaves no time for a second attempt.
    EXPECT_EQ(f.attempts, 1u) << k.name;
    // Giving up early would be wrong too: the client has to use the budget it was given.
    EXPECT_GE(took, budget) << k.name;
    // A bound for a client that never gives up, not a measure of speed.
    EXPECT_LT(took, budget + std::chrono::seconds(15)) << k.name;
  }
}

// The same certificate must pass under both the address and the name, while one from another
// issuer or for another name must fail in the handshake.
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
    // Some systems have no entry for localhost; the rows that need it are skipped there, and those
    // by address still run.
    if (k.host == "localhost" && !test::localhost_resolves()) continue;
    DirectoryServer server([](const std::string&) { return answer("{}"); }, k.cert);
    Fetched f = c.get(fmt::format("https://{}:{}/doc", k.host, server.port()));
    EXPECT_EQ(f.status, k.status) << k.cert << " at " << k.host << ": " << f.detail;
    EXPECT_TRUE(f.detail.starts_with(k.detail)) << k.cert << " at " << k.host << ": " << f.detail;
    // A certificate that fails verification will not improve by asking again, so there is no
    // retry.
    EXPECT_EQ(f.attempts, 1u) << k.cert;
  }
  // Without the CA file, the fixture's certificate is a stranger's (or, on
  // a system without roots, there is no client at all).
  if (auto plain = HttpClient::make(IdentitySettings{})) {
    DirectoryServer server([](const std::string&) { return answer("{}"); }, "localhost");
    auto u = parse_http_url(fmt::format("https://127.0.0.1:{}/doc", server.port()));
    // Borrows the threads of `c` but not its client, so the fixture CA plays no part in this
    // fetch.
    Fetched f = c.rt.run((*plain)->get(*u, SteadyClock::now() + std::chrono::seconds(20)));
    EXPECT_EQ(f.status, FetchStatus::Error) << f.detail;
  } else {
    EXPECT_EQ(plain.error().message(), "no root CA certificates found");
  }

  // A CA file that cannot be read fails when the client is made, not at the first fetch.
  IdentitySettings bad_ca;
  bad_ca.tls_ca_file = "/nonexistent/ca.pem";
  auto missing = HttpClient::make(bad_ca);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("cannot load the CA file /nonexistent/ca.pem: "))
      << missing.error().message();
}

// A host a DID names is connected to only at a public address, whatever
// its name; the operator's directory anywhere. Judged by the addresses the
// name gives, which are the ones connected to.
TEST(HttpClient, AHostADidNamesMustBeAtAPublicAddress) {
  CapturedLog log;
  DirectoryServer server([](const std::string&) { return answer("{}"); });
  auto lookup = names({{"loopback.test", {"127.0.0.1"}},
                       {"mapped.test", {"::ffff:127.0.0.1"}},
                       {"inside.test", {"10.1.2.3", "127.0.0.1"}}});
  // `public_only` belongs to the URL and `allow_private` to the client. A loopback address is
  // refused only when the first is set and the second is not.
  struct Case {
    std::string host;
    bool public_only, allow_private;
    std::string detail;  // empty: fetched
  } cases[] = {
      {"127.0.0.1", true, false, "refused: 127.0.0.1 is at 127.0.0.1, a loopback address (allow_private_addresses is off)"},
      {"loopback.test", true, false, "refused: loopback.test is at 127.0.0.1, a loopback address"},
      {"mapped.test", true, false, "refused: mapped.test is at ::ffff:127.0.0.1, a loopback address"},
      {"inside.test", true, false, "refused: inside.test is at 10.1.2.3, a private address"},
      {"loopback.test", true, true, ""},   // allowed for development
      {"loopback.test", false, false, ""},  // the operator's own directory
  };
  test::MetricsSince since;
  std::size_t fetched = 0, refused = 0;
  for (const auto& k : cases) {
    // Made anew for each row, because `allow_private` is fixed when the client is constructed.
    Client c(k.allow_private, lookup);
    Fetched f = c.get(fmt::format("http://{}:{}/doc", k.host, server.port()), 20s, k.public_only);
    if (k.detail.empty()) {
      EXPECT_EQ(f.status, FetchStatus::Ok) << k.host << ": " << f.detail;
      ++fetched;
    } else {
      EXPECT_EQ(f.status, FetchStatus::Error) << k.host;
      EXPECT_TRUE(f.detail.starts_with(k.detail)) << f.detail;
      ++refused;
    }
    EXPECT_EQ(f.attempts, 1u) << k.host;
    // The server is shared by all rows, so its total must equal the fetches allowed so far: it
    // stays at 0 through the four refusals and ends at 2.
    EXPECT_EQ(server.requests(), fetched) << k.host;  // nothing sent to a refused address
  }
  EXPECT_EQ(since(kRefused, "address"), static_cast<std::int64_t>(refused));

  // The log says it once a minute, with how many went unlogged meanwhile.
  log.clear();
  // A fresh client is expected to log its first refusal although others were refused moments
  // before, so the once-a-minute limit must not be shared between clients. The second and third
  // fetches fall within the minute and add no line.
  Client c(false, lookup);
  for (int i = 0; i < 3; ++i) c.get(fmt::format("http://loopback.test:{}/doc", server.port()), 20s, true);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN tessaline_translator::identity: did:web host refused: its address is not public "
                          "(allow_private_addresses is off) host=\"loopback.test\" address=127.0.0.1 range=loopback "
                          "unlogged_since=0"),
            std::string::npos)
      << lines[0];
}

// A lookup held until the test opens the gate, as a name whose servers
// never answer.
struct Gate {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  // Atomic because lookup threads raise it while the test polls it without taking the mutex.
  std::atomic<int> asked = 0;

  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    // Wakes every waiter, since several lookups block on the one gate.
    opened.notify_all();
  }
};

LookupFunction held_for(std::shared_ptr<Gate> gate, std::string prefix) {
  // Hosts that match the prefix block the calling thread itself, as a real resolver call would;
  // others are answered at once from a table that knows only directory.test. The closure shares
  // ownership of the gate, so it lasts as long as a lookup may need it.
  return [gate, prefix, rest = names({{"directory.test", {"127.0.0.1"}}})](const std::string& host) {
    if (!host.starts_with(prefix)) return rest(host);
    ++gate->asked;
    std::unique_lock lock(gate->mu);
    // The predicate lets a lookup that arrives after release() pass straight through.
    gate->opened.wait(lock, [&] { return gate->open; });
    LookupResult r;
    r.error = "released";
    return r;
  };
}

// Ten fetches whose names never resolve (five names: a relay's did:web
// hosts) hold back neither the directory's fetch, whose name resolves, nor
// the stop: cancelled, each ends at once, its lookup left to end alone.
TEST(HttpClient, ANameThatNeverResolvesHoldsNothingBack) {
  auto gate = std::make_shared<Gate>();
  DirectoryServer server([](const std::string&) { return answer("{}"); });
  Client c(true, held_for(gate, "slow"));
  // The context is run by two threads and a cancellation signal is not made for concurrent use, so
  // each fetch gets a strand on which both its coroutine and its cancellation run.
  std::vector<net::strand<net::io_context::executor_type>> strands;
  // Held by pointer because a signal cannot be moved, and its slot must stay valid while the
  // vector grows.
  std::vector<std::unique_ptr<net::cancellation_signal>> stops;
  std::vector<std::future<Fetched>> slow;
  for (int i = 0; i < 10; ++i) {
    // i % 5 gives each name to two fetches: 0 and 5 both ask for slow-0.test.
    auto u = parse_http_url(fmt::format("http://slow-{}.test:{}/doc", i % 5, server.port())).value();
    u.public_only = true;
    strands.push_back(net::make_strand(c.rt.io()));
    stops.push_back(std::make_unique<net::cancellation_signal>());
    // The 60 s deadline lies far beyond the 10 s waits below, so a fetch that ends in time ended
    // by cancellation and not by its own timeout.
    slow.push_back(net::co_spawn(strands.back(), c.client->get(u, SteadyClock::now() + 60s),
                                 net::bind_cancellation_slot(stops.back()->slot(), net::use_future)));
  }
  // Ten fetches but five lookups: those for the same name must share one. Waiting here makes sure
  // the lookups are blocked before anything else is tried.
  ASSERT_TRUE(eventually([&] { return gate->asked == 5; }));
  EXPECT_EQ(c.client->lookups_running(), 5u);  // one per name

  Fetched f = c.get(fmt::format("http://directory.test:{}/doc", server.port()), 10s);
  EXPECT_EQ(f.status, FetchStatus::Ok) << f.detail;

  // Emitting from this thread could race with the coroutine, so each signal is raised on its
  // fetch's strand.
  for (std::size_t i = 0; i < stops.size(); ++i)
    net::post(strands[i], [s = stops[i].get()] { s->emit(net::cancellation_type::terminal); });
  for (auto& s : slow) {
    // A bound for a fetch that waits for its lookup, not a measure of speed.
    ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
    Fetched got = s.get();
    EXPECT_EQ(got.status, FetchStatus::Error);
    // The detail tells a cancelled fetch from one whose lookup failed, which would carry the
    // gate's "released" text.
    EXPECT_EQ(got.detail, "cancelled");
  }
  // The directory's lookup leaves once its thread is done; the held ones stay.
  EXPECT_TRUE(eventually([&] { return c.client->lookups_running() == 5; }));
  // Opened before the test ends so that the five blocked lookups can finish and the count can fall
  // to 0.
  gate->release();
  EXPECT_TRUE(eventually([&] { return c.client->lookups_running() == 0; }));
  // Only the directory's fetch reached the server; no cancelled one connected later.
  EXPECT_EQ(server.requests(), 1u);
}

// Plain http:// to the PLC directory is worth a WARN only where the way
// to it crosses other networks: not to a local mirror.
TEST(PlcUrl, PlainHttpToAPublicAddressIsWarnedOf) {
  CapturedLog log;
  // plc.example.com lists a private address before a public one: a single public address is enough
  // for the warning, and it is that one the line names.
  auto lookup = names({{"localhost", {"127.0.0.1", "::1"}},
                       {"mirror.lan", {"192.168.1.20"}},
                       {"plc.example.com", {"10.0.0.1", "93.184.216.34"}}});
  // The second part is the expected end of the log line; empty means no warning. The URL appears
  // as it was written, upper-case scheme included, and an IPv6 address appears without brackets.
  const std::pair<std::string, std::string> cases[] = {
      {"https://plc.example.com", ""},
      {"http://127.0.0.1:2582", ""},
      {"http://[::1]:2582/plc", ""},
      {"http://localhost:2582", ""},
      {"http://mirror.lan", ""},
      {"http://nowhere.test", ""},  // cannot tell; its first use will say why it fails
      {"http://plc.example.com/", "url=\"http://plc.example.com/\" address=93.184.216.34"},
      {"HTTP://[2606:4700::1111]:8080", "url=\"HTTP://[2606:4700::1111]:8080\" address=2606:4700::1111"},
  };
  for (const auto& [url, fields] : cases) {
    // Emptied for each row, so that the line counts below belong to this URL alone.
    log.clear();
    EXPECT_EQ(warn_if_plain_http(url, lookup), !fields.empty()) << url;
    auto lines = log.lines();
    if (fields.empty()) {
      EXPECT_TRUE(lines.empty()) << url;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << url;
    // The newline after the fields pins the end of the line, so an extra field would fail the
    // test.
    EXPECT_NE(lines[0].find(" WARN tessaline_translator::identity: plc_url is plain http:// to a public address: "
                            "the documents, and the keys in them, can be read and changed on the way; use https:// " +
                            fields + "\n"),
              std::string::npos)
        << lines[0];
  }
}

TEST(RetryAfter, SecondsAndHttpDates) {
  using std::chrono::seconds;
  using namespace std::chrono;
  // Sun, 06 Nov 1994 08:48:37 GMT: a minute before the dates below.
  const auto now = sys_days(year(1994) / November / 6) + 8h + 48min + 37s;
  // All three HTTP date forms are accepted, and a date becomes its distance from `now`: 08:49:37
  // less 08:48:37 is 60 s. A past date gives 0, and the next day's 86460 s is cut to 86400. Values
  // that cannot be read give nothing, which is distinct from a wait of 0.
  const std::pair<std::string, std::optional<seconds>> cases[] = {
      {"120", 120s},
      {" 5\t", 5s},
      {"0", 0s},
      {"86400", 86400s},
      {"86401", 86400s},  // cut to a day
      {"99999999999999999999", 86400s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 60s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 60s},
      {"Sun Nov  6 08:49:37 1994", 60s},
      {"Sun, 06 Nov 1994 08:48:37 GMT", 0s},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},  // past
      {"Mon, 07 Nov 1994 08:49:37 GMT", 86400s},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Sun, 06 Nob 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(parse_retry_after(value, now), want) << '"' << value << '"';
}

// 429 and 503 with Retry-After: no request again before it, and none at all
// when it reaches past the deadline; the caller hears the wait either way.
TEST(HttpClient, RetryAfterIsHonoured) {
  using Wait = std::function<std::string()>;  // the header's value, written as the answer goes
  auto secs = [](std::string text) { return Wait([text] { return text; }); };
  auto date_in = [](std::chrono::seconds from_now) {
    // Computed when the reply is made, not when the table is built, so the wait counts from the
    // request. The format drops fractions of a second: 2 s from 10.9 is 12.9, sent as 12, leaving
    // 1.1 s. That is why the row asks for a gap of only 1 s.
    return Wait([from_now] {
      auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
      return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(t));
    });
  };
  // `heard` is the wait passed back to the caller, set only where the fetch ends without a
  // document. `not_asked` is the expected rise of the counter for requests given up because the
  // wait reaches past the deadline.
  struct Case {
    std::string name;
    unsigned status;
    Wait retry_after;
    bool then_ok;  // the second answer a document, else the same again
    FetchStatus result;
    unsigned attempts;
    std::chrono::milliseconds least_gap;  // between the first two requests
    std::optional<std::chrono::seconds> heard;
    std::int64_t not_asked;
  } cases[] = {
      {"429, wait 1 s, then ok", 429, secs("1"), true, FetchStatus::Ok, 2, 1s, std::nullopt, 0},
      {"503 until a date, then ok", 503, date_in(2s), true, FetchStatus::Ok, 2, 1s, std::nullopt, 0},
      {"429, wait past the deadline", 429, secs("30"), false, FetchStatus::Error, 1, 0ms, 30s, 1},
      {"503 until an hour on", 503, date_in(1h), false, FetchStatus::Error, 1, 0ms, 1h, 1},
      {"429 with a wait that is no wait", 429, secs("soon"), true, FetchStatus::Ok, 2, 0ms, std::nullopt, 0},
      {"500 asks for nothing", 500, secs("30"), true, FetchStatus::Ok, 2, 0ms, std::nullopt, 0},
      {"the last answer's wait", 503, secs("0"), false, FetchStatus::Error, 3, 0ms, 0s, 0},
  };
  Client c;
  for (const auto& k : cases) {
    // The handler appends to `asked` on the server's thread.
    std::mutex mu;
    std::vector<SteadyClock::time_point> asked;
    DirectoryServer server([&](const std::string&) {
      std::lock_guard lock(mu);
      asked.push_back(SteadyClock::now());
      // The first request always gets the row's status; later ones get the document only if the
      // row says so.
      if (asked.size() > 1 && k.then_ok) return answer("{}");
      return answer(k.status, "", fmt::format("Retry-After: {}\r\n", k.retry_after()));
    });
    test::MetricsSince since;
    auto started = SteadyClock::now();
    // The 5 s budget sorts the rows: waits of 1 or 2 s fit inside it, 30 s and an hour do not. The
    // 500 row also sends 30 s yet is expected to succeed on its second attempt, so the header must
    // be ignored there.
    Fetched f = c.get(server.url() + "/doc", 5s);
    EXPECT_EQ(f.status, k.result) << k.name << ": " << f.detail;
    EXPECT_EQ(f.attempts, k.attempts) << k.name;
    ASSERT_EQ(asked.size(), k.attempts) << k.name;
    // Needs two requests to measure, so rows that stop after the first are left out.
    if (k.attempts > 1) EXPECT_GE(asked[1] - asked[0], k.least_gap) << k.name;
    if (k.heard) {
      ASSERT_TRUE(f.retry_after) << k.name;
      // Rounds down to whole seconds: for the hour's date 3599.4 s left becomes 3599, which the
      // lower bound of one second less admits.
      auto heard = std::chrono::duration_cast<std::chrono::seconds>(*f.retry_after);
      EXPECT_LE(heard, *k.heard) << k.name;
      EXPECT_GE(heard, *k.heard - 1s) << k.name;  // a date is read to the second
    } else {
      EXPECT_FALSE(f.retry_after) << k.name;
    }
    // When the wait cannot fit, the fetch must return straight away instead of sleeping until its
    // deadline.
    if (k.not_asked > 0) EXPECT_LT(SteadyClock::now() - started, 5s) << k.name << ": waited for the deadline";
    // Checked for the rows that expect 0 as well, so an ordinary failure or retry must not raise
    // this counter.
    EXPECT_EQ(since(kRefused, "retry_after"), k.not_asked) << k.name;
  }
}

}  // namespace
}  // namespace tessaline::translator::identity
