#include "http/server.hpp"

#include <future>  // std::future
#include <thread>  // std::thread

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "support.hpp"

namespace tessaline::translator {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A metrics server on a loopback port, served by its own thread.
class Server {
 public:
  explicit Server(HttpLimits limits = {}) {
    tcp::acceptor acceptor(io_);
    auto bound = net::co_spawn(io_, listen_metrics(acceptor, "127.0.0.1:0"), net::use_future);
    io_.run();
    io_.restart();
    EXPECT_TRUE(bound.get());
    port_ = acceptor.local_endpoint().port();
    // The service's first check, as main gives it.
    auto endpoints = std::make_shared<Endpoints>();
    endpoints->add_health(
        [] { return metrics::upstream_connected().get() == 1 ? std::string() : std::string("upstream disconnected"); });
    net::co_spawn(io_, serve_metrics(std::move(acceptor), limits, {}, endpoints), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

  // Sends raw bytes and reads until the server closes.
  std::string exchange(std::string_view request) const {
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), port_});
    net::write(s, net::buffer(request));
    std::string out;
    boost::system::error_code ec;
    net::read(s, net::dynamic_buffer(out), ec);
    return out;
  }

 private:
  net::io_context io_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

std::string get(std::string_view method, std::string_view target) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", method, target);
}

TEST(Http, RoutesAnswerWithExactBytes) {
  Server server;
  metrics::upstream_connected().set(0);  // whatever a test before left it at
  metrics::events_dropped().add("ipc_lag", 5);
  // The whole exposition as it stands (other tests in this process may have
  // added families), framed byte for byte.
  std::string exposition = metrics::encode_text(metrics::gather());
  ASSERT_NE(exposition.find("# TYPE tessaline_translator_events_dropped_total counter\n"
                            "tessaline_translator_events_dropped_total{reason=\"ipc_lag\"} "),
            std::string::npos);
  struct Case {
    std::string request, response;
  } cases[] = {
      // First: the health check creates the connected gauge.
      {get("GET", "/metrics?x=1"),
       fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nConnection: close\r\n"
                   "Content-Length: {}\r\n\r\n{}",
                   exposition.size(), exposition)},
      {get("GET", "/health"),
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 21\r\n\r\nupstream disconnected"},
      {get("HEAD", "/health"),
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 21\r\n\r\n"},
      {get("POST", "/metrics"),
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {get("GET", "/"), "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {get("GET", "/metrics/"), "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(server.exchange(c.request), c.response) << c.request;
}

TEST(Http, HealthFollowsTheConnectedGauge) {
  Server server;
  metrics::upstream_connected().set(1);
  EXPECT_TRUE(server.exchange(get("GET", "/health")).ends_with("\r\n\r\nok"));
  metrics::upstream_connected().set(0);
  EXPECT_TRUE(server.exchange(get("GET", "/health")).starts_with("HTTP/1.1 503 "));
}

// The checks are asked in order and the first reason answers; the
// components' pages answer their own paths only.
TEST(Http, HealthAsksTheChecksInOrderAndPagesAnswerTheirPaths) {
  std::string first, second;
  Endpoints endpoints;
  endpoints.add_health([&] { return first; });
  endpoints.add_health([&] { return second; });
  endpoints.add_page("/status", [](std::string_view query) {
    return Page{200, "text/plain", fmt::format("query={}", query)};
  });
  struct Case {
    std::string first, second;
    unsigned status;
    std::string body;
  } cases[] = {
      {"", "", 200, "ok"},
      {"", "NATS sink not storing", 503, "NATS sink not storing"},
      {"upstream disconnected", "NATS sink not storing", 503, "upstream disconnected"},
  };
  for (const auto& c : cases) {
    first = c.first;
    second = c.second;
    HttpAnswer a = health_handler(endpoints);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_EQ(route("GET", "/status?a=1", endpoints).body, "query=a=1");
  EXPECT_EQ(route("GET", "/status", endpoints).body, "query=");
  EXPECT_EQ(route("POST", "/status", endpoints).status, 405u);
  EXPECT_EQ(route("GET", "/status/x", endpoints).status, 404u);
}

TEST(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
  metrics::upstream_connected().set(0);  // whatever a test before left it at
  Server server;
  std::string two = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n" + get("GET", "/nothing");
  std::string out = server.exchange(two);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503 ")) << out;
  EXPECT_NE(out.find("upstream disconnectedHTTP/1.1 404 Not Found\r\n"), std::string::npos) << out;
}

TEST(Http, SlowAndOversizedClientsAreCutOff) {
  HttpLimits limits;
  limits.timeout = std::chrono::milliseconds(200);
  Server server(limits);
  // A request that never completes: closed after the timeout, no answer.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.exchange("GET /health HTTP/1.1\r\nHost: x\r\n"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Headers beyond the limit: refused without reading them all.
  std::string huge = "GET /health HTTP/1.1\r\nX-Big: " + std::string(limits.header_bytes * 2, 'a') + "\r\n\r\n";
  EXPECT_TRUE(server.exchange(huge).starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

template <class T>
T run(net::awaitable<T> a) {
  net::io_context io;
  auto f = net::co_spawn(io, std::move(a), net::use_future);
  io.run();
  return f.get();
}

TEST(Http, BindTextsAndTheirErrors) {
  struct Case {
    std::string bind, error;
  } cases[] = {
      {"127.0.0.1", "invalid socket address"},
      {"localhost", "invalid socket address"},
      {"127.0.0.1:http", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
      {"[::1]:", "invalid port value"},
      {"name.invalid:80", "failed to lookup address information: Name or service not known"},
  };
  for (const auto& c : cases) {
    auto r = run(resolve_bind(c.bind));
    ASSERT_FALSE(r) << c.bind;
    EXPECT_EQ(r.error().message(), c.error) << c.bind;
  }
  auto v6 = run(resolve_bind("[::1]:9001"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->at(0), tcp::endpoint(net::ip::make_address("::1"), 9001));
  if (!test::localhost_resolves()) GTEST_SKIP() << "\"localhost\" does not resolve here";
  auto named = run(resolve_bind("localhost:9001"));
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->empty());
}

TEST(Http, TakenPortEndsTheTaskWithTheSystemError) {
  Server holder;
  auto r = run(run_metrics_server(fmt::format("127.0.0.1:{}", holder.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("metrics address 127.0.0.1:{}: Address already in use (os error 98)", holder.port()));
}

}  // namespace
}  // namespace tessaline::translator
