// Helpers of the session tests: small in-process WebSocket peers, plain and
// TLS, and a session run against them. The peers' WebSocket side is Beast's
// server behind a plain interface, built once in session_peer.cpp: its
// templates take minutes to compile in every file that uses them.
#pragma once

#include <atomic>      // std::atomic
#include <cstdlib>     // setenv
#include <functional>  // std::function
#include <memory>      // std::unique_ptr
#include <optional>    // std::optional
#include <string>      // std::string
#include <thread>      // std::thread

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "upstream/session.hpp"

namespace tessaline::translator::peer_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
inline constexpr auto kAwait = net::as_tuple(net::use_awaitable);

std::string fixture(std::string_view name);

// The second record is the first commit (the first is an #info frame).
std::string first_commit_message();

enum class Control { close, ping, pong };

// The relay's side of one WebSocket connection. Each operation
// gives its error.
class PeerWs {
 public:
  virtual ~PeerWs() = default;
  virtual net::awaitable<error_code> write(std::string_view data, bool binary) = 0;
  virtual net::awaitable<error_code> ping(std::string_view payload) = 0;
  // Reads one message and drops it; answers pings meanwhile.
  virtual net::awaitable<error_code> read() = 0;
  virtual net::awaitable<error_code> close(const websocket::close_reason& reason) = 0;
  // Called with each control frame the client sends.
  virtual void on_control(std::function<void(Control, std::string_view)> callback) = 0;
  virtual tcp::socket& socket() = 0;
  net::any_io_executor executor() { return socket().get_executor(); }
};

// One peer on a loopback port: accepts one client, upgrades it and runs the
// script. A `receive_buffer` is set on the listening socket, so that the
// connection's window is small from its first segment.
class Peer {
 public:
  using Script = std::function<net::awaitable<void>(PeerWs&)>;
  explicit Peer(Script script, int receive_buffer = 0);
  ~Peer();
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// A TLS peer on a loopback port with the fixture certificate `cert`: accepts
// one client, answers its upgrade, closes at once and waits for it to hang
// up. Written by hand over the TLS stream, since all it checks is the
// client's trust in the certificate.
class TlsPeer {
 public:
  explicit TlsPeer(const std::string& cert);
  ~TlsPeer();
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// The Sec-WebSocket-Accept a server derives from the client's key.
std::string accept_for(const std::string& key);

using Request = beast::http::request<beast::http::empty_body>;

// Reads an HTTP request from the socket; the request stays empty on error.
net::awaitable<Request> read_request(tcp::socket& socket);

// Accepts the upgrade `req` already read from the socket.
net::awaitable<std::unique_ptr<PeerWs>> accept_upgrade(tcp::socket socket, const Request& req);

struct SessionRun {
  Result<void> result;
  std::vector<std::string> logs;
  std::vector<std::string> events;  // JSON texts
};

SessionRun run_one(const std::string& url, const std::string& cursor_path, SessionTimeouts timeouts = {},
                   std::uint64_t cursor_flush_secs = 3600);

inline bool has_line(const SessionRun& r, std::string_view tail) {
  for (const auto& l : r.logs) {
    if (l.ends_with(std::string(tail) + "\n")) return true;
  }
  return false;
}

// An unmasked server frame, written by hand.
std::string raw_frame(std::uint8_t first, std::string_view payload);

// Reads and drops what the client sends until it hangs up or `limit`
// passes; never answers a ping.
net::awaitable<void> drain(tcp::socket& socket, std::chrono::milliseconds limit, std::string* into = nullptr);

inline constexpr auto kPeerLimit = std::chrono::milliseconds(8000);

}  // namespace tessaline::translator::peer_test
