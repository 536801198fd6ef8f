// Sessions against small in-process WebSocket peers, plain and TLS.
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

namespace tessaline::translator {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

std::string fixture(std::string_view name) { return fmt::format("{}/tls/{}", TESSALINE_TEST_FIXTURES, name); }

std::string first_commit_message() {
  std::string data = test::read_file(test::shared_path("corpora/pds-small.bin"));
  // The second record is the first commit (the first is an #info frame).
  std::uint32_t len0 = 0, len1 = 0;
  std::memcpy(&len0, data.data(), 4);
  std::memcpy(&len1, data.data() + 4 + len0, 4);
  return data.substr(8 + len0, len1);
}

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

SessionRun run_one(const std::string& url, const std::string& cursor_path, SessionTimeouts timeouts = {}) {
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

bool has_line(const SessionRun& r, std::string_view tail) {
  for (const auto& l : r.logs) {
    if (l.ends_with(std::string(tail) + "\n")) return true;
  }
  return false;
}

TEST(SessionPeer, TextPingFrameAndClose) {
  std::vector<std::string> pongs;
  std::optional<boost::system::error_code> close_result;
  std::atomic<bool> close_done = false;
  std::string commit = first_commit_message();
  Peer<PlainWs> peer(
      [&](PlainWs& ws) -> net::awaitable<void> {
        ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
        });
        ws.text(true);
        co_await ws.async_write(net::buffer(std::string("hello")), kAwait);
        co_await ws.async_ping("p1", kAwait);
        // A read runs beside the writes and takes the pong.
        net::co_spawn(ws.get_executor(), [&ws]() -> net::awaitable<void> {
          beast::flat_buffer b;
          co_await ws.async_read(b, kAwait);
        }, net::detached);
        ws.binary(true);
        co_await ws.async_write(net::buffer(commit), kAwait);
        net::steady_timer t(ws.get_executor(), std::chrono::milliseconds(200));
        co_await t.async_wait(kAwait);
        // Completes cleanly only once the session's close reply arrived.
        auto [ec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "bye"), kAwait);
        close_result = ec;
        close_done = true;
      },
      std::nullopt);
  char dir[] = "/tmp/tessaline-session-XXXXXX";
  std::string cursor = std::string(::mkdtemp(dir)) + "/cursor";
  SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/xrpc/com.atproto.sync.subscribeRepos", peer.port()), cursor);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(pongs, std::vector<std::string>{"p1"});
  for (int i = 0; i < 500 && !close_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(close_done);
  EXPECT_FALSE(*close_result) << "the relay's close was not answered: " << close_result->message();
  EXPECT_TRUE(has_line(r, " INFO tessaline_translator::upstream: upstream upgraded status=101 Switching Protocols"));
  EXPECT_TRUE(has_line(r, " WARN tessaline_translator::upstream: unexpected text frame len=5"));
  EXPECT_TRUE(has_line(r, " WARN tessaline_translator::upstream: upstream sent close frame "
                          "cf=Some(CloseFrame { code: Policy, reason: \"bye\" })"));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(metrics::upstream_connected().get(), 1);  // the supervisor sets it back
  // The clean end wrote the frame's seq.
  auto seq = load_cursor(cursor);
  ASSERT_TRUE(seq && *seq);
  EXPECT_EQ(**seq, metrics::cursor_seq().get());
  std::filesystem::remove_all(std::filesystem::path(cursor).parent_path());
}

// An unmasked server frame, written by hand.
std::string raw_frame(std::uint8_t first, std::string_view payload) {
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

// Frames as a server may send them, written raw after a real handshake; the
// peer then reads what the client answers until it hangs up.
TEST(SessionPeer, RawFramesAndProtocolErrors) {
  std::string commit = first_commit_message();
  std::string third = commit.substr(0, commit.size() / 3);
  std::string rest = commit.substr(third.size());
  struct Case {
    std::string name, wire, error;
    std::size_t events = 0;
    std::string pong;  // the unmasked payload of the client's one pong, if any
  } cases[] = {
      // A message in three frames with a ping between them: one event, one pong.
      {"fragmented", raw_frame(0x02, third) + raw_frame(0x89, "hi") + raw_frame(0x00, rest.substr(0, 10)) +
                         raw_frame(0x80, rest.substr(10)),
       "", 1, "hi"},
      {"masked", std::string("\x82\x81\x01\x02\x03\x04\x05"), "received a masked frame from the server"},
      {"reserved bits", raw_frame(0xC2, "x"), "reserved bits are non-zero"},
      {"unknown opcode", raw_frame(0x83, "x"), "unknown opcode 3"},
      {"fragmented ping", raw_frame(0x09, "x"), "fragmented control frame"},
      {"long ping", raw_frame(0x89, std::string(126, 'x')), "control frame too long"},
      {"stray continuation", raw_frame(0x80, "x"), "continuation frame without a message"},
      {"message inside a message", raw_frame(0x02, "x") + raw_frame(0x82, "y"),
       "a new message began inside a fragmented one"},
  };
  for (const auto& c : cases) {
    std::string answered;
    Peer<PlainWs> peer(
        [&](PlainWs& ws) -> net::awaitable<void> {
          auto& socket = beast::get_lowest_layer(ws).socket();
          co_await net::async_write(socket, net::buffer(c.wire), kAwait);
          boost::system::error_code ec;
          socket.shutdown(tcp::socket::shutdown_send, ec);
          char buf[256];
          while (true) {
            auto [rec, n] = co_await socket.async_read_some(net::buffer(buf), kAwait);
            if (rec) break;
            answered.append(buf, n);
          }
        },
        std::nullopt);
    SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor");
    if (c.error.empty()) {
      EXPECT_TRUE(r.result) << c.name << ": " << r.result.error().message();
    } else {
      ASSERT_FALSE(r.result) << c.name;
      EXPECT_EQ(r.result.error().message(), "WebSocket protocol error: " + c.error) << c.name;
    }
    EXPECT_EQ(r.events.size(), c.events) << c.name;
    std::string pong;
    if (answered.size() >= 6 && static_cast<std::uint8_t>(answered[0]) == 0x8A &&
        (static_cast<std::uint8_t>(answered[1]) & 0x80) != 0) {
      std::size_t len = static_cast<std::uint8_t>(answered[1]) & 0x7F;
      for (std::size_t i = 0; i < len && 6 + i < answered.size(); ++i) pong.push_back(static_cast<char>(answered[6 + i] ^ answered[2 + i % 4]));
      EXPECT_EQ(answered.size(), 6 + len) << c.name << ": one pong and nothing else";
    }
    EXPECT_EQ(pong, c.pong) << c.name;
  }
}

// The Sec-WebSocket-Accept a server derives from the client's key.
std::string accept_for(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out;
  append_base64(out, Bytes(digest, sizeof digest));
  return out;
}

// A raw HTTP peer: reads the upgrade request and sends a canned answer.
TEST(SessionPeer, HandshakeRequestAndRefusals) {
  // "{accept}" stands for the right Sec-WebSocket-Accept for the request.
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: {accept}\r\n";
  struct Case {
    std::string answer, error;
  } cases[] = {
      {upgrade + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "WebSocket protocol error: the upgrade answer selects an extension the client did not ask for"},
      {upgrade + "Sec-WebSocket-Protocol: chat\r\n\r\n",
       "WebSocket protocol error: the upgrade answer selects a subprotocol the client did not ask for"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP error: 404 Not Found"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "WebSocket protocol error: the upgrade answer has a wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
       "WebSocket protocol error: the upgrade answer lacks \"Upgrade: websocket\""},
  };
  for (const auto& c : cases) {
    net::io_context peer_io;
    tcp::acceptor acceptor(peer_io, {net::ip::make_address("127.0.0.1"), 0});
    beast::http::request<beast::http::empty_body> req;
    net::co_spawn(peer_io, [&]() -> net::awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      beast::flat_buffer buf;
      co_await beast::http::async_read(socket, buf, req, kAwait);
      std::string answer = c.answer;
      if (auto at = answer.find("{accept}"); at != std::string::npos)
        answer.replace(at, 8, accept_for(std::string(req[beast::http::field::sec_websocket_key])));
      co_await net::async_write(socket, net::buffer(answer), kAwait);
    }, net::detached);
    std::thread peer_thread([&] { peer_io.run(); });
    SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/x?y=1", acceptor.local_endpoint().port()), "/nonexistent/cursor");
    peer_thread.join();
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), c.error);
    EXPECT_TRUE(r.logs.empty());
    // Only the standard handshake headers.
    std::vector<std::string> names;
    for (const auto& f : req) names.emplace_back(f.name_string());
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
    EXPECT_EQ(req.target(), "/x?y=1");
    EXPECT_EQ(req[beast::http::field::host], fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()));
    EXPECT_EQ(req[beast::http::field::sec_websocket_key].size(), 24u);
  }
}

TEST(SessionPeer, DroppedConnectionAndRefusedPort) {
  {
    Peer<PlainWs> peer(
        [](PlainWs& ws) -> net::awaitable<void> {
          boost::system::error_code ec;
          beast::get_lowest_layer(ws).socket().close(ec);
          co_return;
        },
        std::nullopt);
    SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor");
    EXPECT_TRUE(r.result);  // end of stream: a clean end
  }
  net::io_context probe_io;
  tcp::acceptor probe(probe_io, {net::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", port), "/nonexistent/cursor");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "Connection refused (os error 111)");
  EXPECT_TRUE(r.logs.empty());
}

// Reads and drops what the client sends until it hangs up or `limit`
// passes; never answers a ping.
net::awaitable<void> drain(tcp::socket& socket, std::chrono::milliseconds limit) {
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

constexpr auto kPeerLimit = std::chrono::milliseconds(8000);

// Relays that stop short in every way a stream can: the session pings after
// the idle timeout, ends after as long again, and never waits longer.
TEST(SessionPeer, StallsEndTheSession) {
  std::string commit = first_commit_message();
  using Script = std::function<net::awaitable<void>(tcp::socket&)>;
  struct Case {
    std::string name;
    Script script;
  } cases[] = {
      {"after whole messages",
       [&](tcp::socket& s) -> net::awaitable<void> {
         co_await net::async_write(s, net::buffer(raw_frame(0x82, commit)), kAwait);
         co_await drain(s, kPeerLimit);
       }},
      {"in the middle of a message",
       [&](tcp::socket& s) -> net::awaitable<void> {
         co_await net::async_write(s, net::buffer(raw_frame(0x02, commit.substr(0, 100))), kAwait);
         co_await drain(s, kPeerLimit);
       }},
      {"inside a declared 16 MiB frame",
       [&](tcp::socket& s) -> net::awaitable<void> {
         std::string head("\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x00", 10);
         co_await net::async_write(s, net::buffer(head + std::string(1000, 'x')), kAwait);
         co_await drain(s, kPeerLimit);
       }},
      {"an endless run of empty fragments",
       [&](tcp::socket& s) -> net::awaitable<void> {
         std::string frame = raw_frame(0x02, "");
         net::steady_timer t(s.get_executor());
         for (auto end = std::chrono::steady_clock::now() + kPeerLimit; std::chrono::steady_clock::now() < end;) {
           if (std::get<0>(co_await net::async_write(s, net::buffer(frame), kAwait))) break;
           frame = raw_frame(0x00, "");
           t.expires_after(std::chrono::milliseconds(50));
           co_await t.async_wait(kAwait);
         }
       }},
  };
  SessionTimeouts timeouts;
  timeouts.idle = std::chrono::seconds(1);
  for (const auto& c : cases) {
    std::string sent;  // what the client wrote: one masked ping, then nothing
    Peer<PlainWs> peer(
        [&](PlainWs& ws) -> net::awaitable<void> { co_await c.script(beast::get_lowest_layer(ws).socket()); },
        std::nullopt);
    auto start = std::chrono::steady_clock::now();
    SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor", timeouts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error().message(), "upstream idle for 2 s") << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(3500)) << c.name;
  }
}

// A relay that sends pings and stops reading: the pong cannot be written,
// and the write's deadline ends the session instead of a hang.
TEST(SessionPeer, AWriteThatCannotFinishEndsTheSession) {
  Peer<PlainWs> peer(
      [](PlainWs& ws) -> net::awaitable<void> {
        auto& s = beast::get_lowest_layer(ws).socket();
        s.set_option(net::socket_base::receive_buffer_size(4096));
        std::string ping = raw_frame(0x89, std::string(125, 'p'));
        std::string burst;
        for (int i = 0; i < 1024; ++i) burst += ping;
        net::steady_timer deadline(s.get_executor(), kPeerLimit);
        deadline.async_wait([&s](const boost::system::error_code& ec) {
          boost::system::error_code ignored;
          if (!ec) s.close(ignored);
        });
        // Pings at a steady pace until the client gives up: it answers each,
        // and once its pongs fill the buffers this side never reads, its
        // write blocks.
        net::steady_timer pace(s.get_executor());
        while (true) {
          if (std::get<0>(co_await net::async_write(s, net::buffer(burst), kAwait))) break;
          pace.expires_after(std::chrono::milliseconds(20));
          co_await pace.async_wait(kAwait);
        }
        deadline.cancel();
      },
      std::nullopt);
  SessionTimeouts timeouts;
  timeouts.idle = std::chrono::steady_clock::duration::zero();  // the write's own deadline alone
  timeouts.write = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor", timeouts);
  EXPECT_TRUE(r.result) << r.result.error().message();  // a pong that cannot be sent is a clean end
  EXPECT_TRUE(has_line(r, " WARN tessaline_translator::upstream: pong send failed err=upstream write timed out after 1 s"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7000));
}

// A quiet relay that answers pings stays connected however long it says
// nothing; its close then ends the session cleanly.
TEST(SessionPeer, AQuietRelayThatAnswersPingsStays) {
  int pings = 0;
  Peer<PlainWs> peer(
      [&](PlainWs& ws) -> net::awaitable<void> {
        ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::ping) ++pings;
        });
        net::co_spawn(ws.get_executor(), [&ws]() -> net::awaitable<void> {
          net::steady_timer t(ws.get_executor(), std::chrono::milliseconds(3500));
          co_await t.async_wait(kAwait);
          co_await ws.async_close(websocket::close_code::normal, kAwait);
        }, net::detached);
        beast::flat_buffer b;
        co_await ws.async_read(b, kAwait);  // answers pings; ends at the close
      },
      std::nullopt);
  SessionTimeouts timeouts;
  timeouts.idle = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor", timeouts);
  EXPECT_TRUE(r.result) << r.result.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3400));
  EXPECT_GE(pings, 2);
}

// A server that takes the connection and says nothing: the handshake's
// deadline ends the attempt and names the step it was in.
TEST(SessionPeer, SilentServersTimeOutTheHandshake) {
  ::setenv("SSL_CERT_FILE", fixture("ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  struct Case {
    std::string scheme, error;
  } cases[] = {
      {"ws", "upstream handshake timed out after 500 ms in the WebSocket upgrade"},
      {"wss", "upstream handshake timed out after 500 ms in the TLS handshake"},
  };
  SessionTimeouts timeouts;
  timeouts.handshake = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    net::io_context peer_io;
    tcp::acceptor acceptor(peer_io, {net::ip::make_address("127.0.0.1"), 0});
    net::co_spawn(peer_io, [&]() -> net::awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (!ec) co_await drain(socket, std::chrono::milliseconds(3000));
    }, net::detached);
    std::thread peer_thread([&] { peer_io.run(); });
    auto start = std::chrono::steady_clock::now();
    SessionRun r = run_one(fmt::format("{}://127.0.0.1:{}/", c.scheme, acceptor.local_endpoint().port()),
                           "/nonexistent/cursor", timeouts);
    auto took = std::chrono::steady_clock::now() - start;
    peer_thread.join();
    ASSERT_FALSE(r.result) << c.scheme;
    EXPECT_EQ(r.result.error().message(), c.error);
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << c.scheme;
  }
}

TEST(SessionPeer, TlsChecksTheChainAndTheName) {
  ::setenv("SSL_CERT_FILE", fixture("ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  auto close_at_once = [](TlsWs& ws) -> net::awaitable<void> {
    co_await ws.async_close(websocket::close_code::normal, kAwait);
    beast::flat_buffer b;
    co_await ws.async_read(b, kAwait);
  };
  struct Case {
    std::string cert, host, error;
  } cases[] = {
      {"localhost", "localhost", ""},
      {"localhost", "127.0.0.1", ""},
      {"untrusted", "localhost", "certificate verify failed"},
      {"untrusted", "127.0.0.1", "certificate verify failed"},
      {"wrong-name", "localhost", "certificate verify failed"},
      {"wrong-name", "127.0.0.1", "certificate verify failed"},
  };
  bool named = test::localhost_resolves();
  for (const auto& c : cases) {
    if (c.host == "localhost" && !named) continue;  // the address cases still run
    Peer<TlsWs> peer(close_at_once, c.cert);
    SessionRun r = run_one(fmt::format("wss://{}:{}/", c.host, peer.port()), "/nonexistent/cursor");
    if (c.error.empty()) {
      EXPECT_TRUE(r.result) << c.cert << ": " << r.result.error().message();
    } else {
      ASSERT_FALSE(r.result) << c.cert;
      EXPECT_NE(r.result.error().message().find(c.error), std::string::npos) << r.result.error().message();
    }
  }
  // No roots at all: the attempt fails before connecting anywhere.
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  Peer<TlsWs> peer(close_at_once, "localhost");
  SessionRun r = run_one(fmt::format("wss://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "no native root CA certificates found");
}

}  // namespace
}  // namespace tessaline::translator

namespace tessaline::translator {
namespace {

// The supervisor against an upstream that drops the first connection after
// a few frames: the second connection resumes from the cursor file, and
// every frame after that cursor arrives.
TEST(SupervisorPeer, ResumesFromTheCursorFileAfterADrop) {
  std::string data = test::read_file(test::shared_path("corpora/pds-small.bin"));
  std::vector<std::string> messages;
  for (std::size_t at = 0; at + 4 <= data.size();) {
    std::uint32_t len = 0;
    std::memcpy(&len, data.data() + at, 4);
    messages.push_back(data.substr(at + 4, len));
    at += 4 + len;
  }
  struct Frame {
    std::optional<std::int64_t> seq;
    std::size_t events = 0;
  };
  std::vector<Frame> frames;
  for (const auto& m : messages) {
    auto d = decode_frame(test::bytes_of(m), 0);
    frames.push_back(d ? Frame{d->seq, d->events.size()} : Frame{});
  }
  constexpr std::size_t kFirst = 40;
  std::vector<std::string> targets;
  net::io_context peer_io;
  tcp::acceptor acceptor(peer_io, {net::ip::make_address("127.0.0.1"), 0});
  net::co_spawn(peer_io, [&]() -> net::awaitable<void> {
    for (int conn = 0;; ++conn) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      beast::tcp_stream stream(std::move(socket));
      beast::flat_buffer buf;
      beast::http::request<beast::http::empty_body> req;
      co_await beast::http::async_read(stream, buf, req, kAwait);
      targets.emplace_back(req.target());
      PlainWs ws(std::move(stream));
      co_await ws.async_accept(req, kAwait);
      ws.binary(true);
      // First connection: the first frames, then the TCP connection drops.
      // Later ones: every frame after the cursor.
      std::optional<std::int64_t> cursor;
      if (auto q = targets.back().find("?cursor="); q != std::string::npos) cursor = std::stoll(targets.back().substr(q + 8));
      std::size_t n = conn == 0 ? kFirst : messages.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (cursor && frames[i].seq && *frames[i].seq <= *cursor) continue;
        co_await ws.async_write(net::buffer(messages[i]), kAwait);
      }
      if (conn == 0) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        continue;
      }
      co_await ws.async_close(websocket::close_code::normal, kAwait);
      beast::flat_buffer b;
      co_await ws.async_read(b, kAwait);
    }
  }, net::detached);
  std::thread peer_thread([&] { peer_io.run(); });

  char dir[] = "/tmp/tessaline-supervisor-XXXXXX";
  std::string cursor = std::string(::mkdtemp(dir)) + "/cursor";
  auto bus = make_event_bus(100000).value();
  UpstreamSettings settings{fmt::format("ws://127.0.0.1:{}/xrpc/com.atproto.sync.subscribeRepos", acceptor.local_endpoint().port()),
                            cursor, {}, 0, 0, 0};
  net::io_context io;
  net::co_spawn(io, run_upstream(settings, bus.first), net::detached);
  std::thread runner([&] { io.run(); });
  // The drop, the rest, and a third session with nothing new.
  for (int i = 0; i < 500 && metrics::upstream_reconnects().get("clean_eof") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  io.stop();
  runner.join();
  peer_io.stop();
  peer_thread.join();

  EXPECT_GE(metrics::upstream_reconnects().get("clean_eof"), 2u);
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/xrpc/com.atproto.sync.subscribeRepos");
  std::optional<std::int64_t> first_last;
  std::size_t want_events = 0;
  for (std::size_t i = 0; i < kFirst; ++i) {
    if (frames[i].seq) first_last = frames[i].seq;
    want_events += frames[i].events;
  }
  ASSERT_TRUE(first_last);
  EXPECT_EQ(targets[1], fmt::format("/xrpc/com.atproto.sync.subscribeRepos?cursor={}", *first_last));
  for (const auto& f : frames) {
    if (!f.seq || *f.seq > *first_last) want_events += f.events;
  }
  std::size_t got = 0;
  for (Received r = bus.second.try_recv(); r.status == Received::Status::Event; r = bus.second.try_recv()) ++got;
  EXPECT_EQ(got, want_events);
  // The clean end wrote the last seq, and the next attempt started from it.
  EXPECT_EQ(load_cursor(cursor).value(), metrics::cursor_seq().get());
  ASSERT_GE(targets.size(), 3u);
  EXPECT_EQ(targets[2], fmt::format("/xrpc/com.atproto.sync.subscribeRepos?cursor={}", metrics::cursor_seq().get()));
  std::filesystem::remove_all(std::filesystem::path(cursor).parent_path());
}

}  // namespace
}  // namespace tessaline::translator
