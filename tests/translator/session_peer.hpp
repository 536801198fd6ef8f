// Helpers of the session tests: small in-process WebSocket peers, plain and
// TLS, and a session run against them.
#pragma once

#include <atomic>      // std::atomic
#include <cstdlib>     // setenv
#include <cstring>     // std::memcpy
#include <filesystem>  // std::filesystem
#include <thread>   // std::thread

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "main/log.hpp"
#include "metrics/metrics.hpp"
#include "support.hpp"
#include "tessaline/decode/frame.hpp"
#include "upstream/cursor.hpp"
#include "upstream/session.hpp"
#include "upstream/supervisor.hpp"
#include "upstream/ws_client.hpp"


namespace tessaline::translator::peer_test {


namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
inline constexpr auto kAwait = net::as_tuple(net::use_awaitable);

inline std::string fixture(std::string_view name) { return fmt::format("{}/tls/{}", TESSALINE_TEST_FIXTURES, name); }

// The second record is the first commit (the first is an #info frame).
inline std::string first_commit_message() { return test::corpus_messages("pds-small.bin").at(1); }

// One peer on a loopback port: accepts one client and runs the script.
template <class Ws>
class Peer {
 public:
  using Script = std::function<net::awaitable<void>(Ws&)>;

  Peer(Script script, std::optional<std::string> cert) : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    if (cert) {
      tls_.use_certificate_chain_file(fixture(*cert + ".pem"));
      tls_.use_private_key_file(fixture(*cert + ".key"), net::ssl::context::pem);
    }
    net::co_spawn(io_, serve(std::move(script)), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Peer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::awaitable<void> serve(Script script) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    if constexpr (std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      Ws ws(std::move(socket));
      if (std::get<0>(co_await ws.async_accept(kAwait))) co_return;
      co_await script(ws);
    } else {
      Ws ws(std::move(socket), tls_);
      if (std::get<0>(co_await ws.next_layer().async_handshake(net::ssl::stream_base::server, kAwait))) co_return;
      if (std::get<0>(co_await ws.async_accept(kAwait))) co_return;
      co_await script(ws);
    }
  }

  net::io_context io_;
  net::ssl::context tls_{net::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct SessionRun {
  Result<void> result;
  std::vector<std::string> logs;
  std::vector<std::string> events;  // JSON texts
};

inline SessionRun run_one(const std::string& url, const std::string& cursor_path, SessionTimeouts timeouts = {}) {
  SessionRun out;
  std::vector<std::string> warnings;
  log::install(log::choose_options(nullptr, "debug", "pretty", "1", warnings), [&](std::string_view line) {
    out.logs.emplace_back(line);
    return true;
  });
  auto bus = make_event_bus(64).value();
  WantedSet wanted;
  net::io_context io;
  auto f = net::co_spawn(io, run_session(url, cursor_path, wanted, bus.first, 3600, timeouts), net::use_future);
  io.run();
  out.result = f.get();
  for (Received r = bus.second.try_recv(); r.status == Received::Status::Event; r = bus.second.try_recv())
    out.events.emplace_back(r.event.json());
  return out;
}

inline bool has_line(const SessionRun& r, std::string_view tail) {
  for (const auto& l : r.logs) {
    if (l.ends_with(std::string(tail) + "\n")) return true;
  }
  return false;
}

// An unmasked server frame, written by hand.
inline std::string raw_frame(std::uint8_t first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  return f + std::string(payload);
}

// Reads and drops what the client sends until it hangs up or `limit`
// passes; never answers a ping.
inline net::awaitable<void> drain(tcp::socket& socket, std::chrono::milliseconds limit) {
  net::steady_timer deadline(socket.get_executor(), limit);
  deadline.async_wait([&socket](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec) socket.close(ignored);
  });
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), kAwait);
    if (ec) break;
  }
  deadline.cancel();
}

inline constexpr auto kPeerLimit = std::chrono::milliseconds(8000);

}  // namespace tessaline::translator::peer_test
