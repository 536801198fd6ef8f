// Sessions and the supervisor against peers that stall, stop reading, stay
// quiet or drop the connection.
#include <filesystem>  // std::filesystem

#include "metrics/metrics.hpp"
#include "session_peer.hpp"
#include "tessaline/decode/frame.hpp"
#include "upstream/cursor.hpp"
#include "upstream/supervisor.hpp"

namespace tessaline::translator {
namespace {

using namespace peer_test;

// Relays that stop short in every way a stream can: the session pings after
// the idle timeout, ends after as long again, and never waits longer.
TEST(SessionPeer, StallsEndTheSession) {
  std::string commit = first_commit_message();
  // What the client wrote, for the peers that read it.
  using Script = std::function<net::awaitable<void>(tcp::socket&, std::string*)>;
  struct Case {
    std::string name;
    Script script;
    bool reads = true;
  } cases[] = {
      {"after whole messages",
       [&](tcp::socket& s, std::string* sent) -> net::awaitable<void> {
         co_await net::async_write(s, net::buffer(raw_frame(0x82, commit)), kAwait);
         co_await drain(s, kPeerLimit, sent);
       }},
      {"in the middle of a message",
       [&](tcp::socket& s, std::string* sent) -> net::awaitable<void> {
         co_await net::async_write(s, net::buffer(raw_frame(0x02, commit.substr(0, 100))), kAwait);
         co_await drain(s, kPeerLimit, sent);
       }},
      {"inside a declared 16 MiB frame",
       [&](tcp::socket& s, std::string* sent) -> net::awaitable<void> {
         std::string head("\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x00", 10);
         co_await net::async_write(s, net::buffer(head + std::string(1000, 'x')), kAwait);
         co_await drain(s, kPeerLimit, sent);
       }},
      {"an endless run of empty fragments",
       [&](tcp::socket& s, std::string*) -> net::awaitable<void> {
         std::string frame = raw_frame(0x02, "");
         net::steady_timer t(s.get_executor());
         for (auto end = std::chrono::steady_clock::now() + kPeerLimit; std::chrono::steady_clock::now() < end;) {
           if (std::get<0>(co_await net::async_write(s, net::buffer(frame), kAwait))) break;
           frame = raw_frame(0x00, "");
           t.expires_after(std::chrono::milliseconds(50));
           co_await t.async_wait(kAwait);
         }
       },
       false},
  };
  SessionTimeouts timeouts;
  timeouts.idle = std::chrono::seconds(1);
  for (const auto& c : cases) {
    std::string sent;  // what the client wrote: one masked ping, then nothing
    SessionRun r;
    auto start = std::chrono::steady_clock::now();
    {
      // Gone (its thread joined) before `sent` is read.
      Peer peer([&](PeerWs& ws) -> net::awaitable<void> { co_await c.script(ws.socket(), &sent); });
      r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor", timeouts);
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error().message(), "upstream idle for 2 s") << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(3500)) << c.name;
    if (!c.reads) continue;
    ASSERT_GE(sent.size(), 2u) << c.name;
    const auto first = static_cast<unsigned char>(sent[0]), second = static_cast<unsigned char>(sent[1]);
    EXPECT_EQ(first, 0x89) << c.name;         // a whole ping frame
    EXPECT_EQ(second & 0x80, 0x80) << c.name;  // masked, as a client's must be
    EXPECT_EQ(sent.size(), 2u + 4u + (second & 0x7Fu)) << c.name << ": more than the ping";
  }
}

// A relay that sends pings and stops reading: the pong cannot be written,
// and the write's deadline ends the session instead of a hang. The peer
// keeps sending until the client hangs up; its own limit is far from the
// client's deadline, and the test fails if that limit, not the client, ended
// the connection. (Before, a loaded machine could take longer to fill the
// buffers than the peer waited, and the peer's close won the race.)
TEST(SessionPeer, AWriteThatCannotFinishEndsTheSession) {
  constexpr auto kFarLimit = std::chrono::seconds(40);
  std::atomic<bool> peer_gave_up{false};
  Peer peer(
      [&](PeerWs& ws) -> net::awaitable<void> {
        auto& s = ws.socket();
        std::string ping = raw_frame(0x89, std::string(125, 'p'));
        std::string burst;
        for (int i = 0; i < 1024; ++i) burst += ping;
        net::steady_timer deadline(s.get_executor(), kFarLimit);
        deadline.async_wait([&](const boost::system::error_code& ec) {
          boost::system::error_code ignored;
          if (ec) return;
          peer_gave_up = true;
          s.close(ignored);
        });
        // Pings at a steady pace until the client gives up: it answers each,
        // and once its pongs fill the buffers this side never reads, its
        // write blocks. Its hang-up fails this side's next write.
        net::steady_timer pace(s.get_executor());
        while (true) {
          if (std::get<0>(co_await net::async_write(s, net::buffer(burst), kAwait))) break;
          pace.expires_after(std::chrono::milliseconds(20));
          co_await pace.async_wait(kAwait);
        }
        deadline.cancel();
      },
      4096);
  SessionTimeouts timeouts;
  timeouts.idle = std::chrono::steady_clock::duration::zero();  // the write's own deadline alone
  timeouts.write = std::chrono::seconds(1);
  SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor", timeouts);
  EXPECT_FALSE(peer_gave_up) << "the peer's limit ended the connection, not the client's write deadline";
  EXPECT_TRUE(r.result) << r.result.error().message();  // a pong that cannot be sent is a clean end
  EXPECT_TRUE(has_line(r, " WARN tessaline_translator::upstream: pong send failed err=upstream write timed out after 1 s"));
}

// A quiet relay that answers pings stays connected however long it says
// nothing; its close then ends the session cleanly.
TEST(SessionPeer, AQuietRelayThatAnswersPingsStays) {
  int pings = 0;
  Peer peer(
      [&](PeerWs& ws) -> net::awaitable<void> {
        ws.on_control([&](Control kind, std::string_view) {
          if (kind == Control::ping) ++pings;
        });
        net::co_spawn(ws.executor(), [&ws]() -> net::awaitable<void> {
          net::steady_timer t(ws.executor(), std::chrono::milliseconds(3500));
          co_await t.async_wait(kAwait);
          co_await ws.close(websocket::close_code::normal);
        }, net::detached);
        co_await ws.read();  // answers pings; ends at the close
      });
  SessionTimeouts timeouts;
  timeouts.idle = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor", timeouts);
  EXPECT_TRUE(r.result) << r.result.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3400));
  EXPECT_GE(pings, 2);
}

// A burst, then silence: the cursor still gets the burst's last seq, by the
// flush timer while the relay stays quiet, or at the end of a session that
// a silent relay ended with an error. Before, both waited for a next frame
// that never came, and every reconnect started without a cursor.
TEST(SessionPeer, TheCursorIsWrittenOnceFramesStop) {
  std::vector<std::string> messages = test::corpus_messages("pds-small.bin");
  constexpr std::size_t kBurst = 12;
  std::int64_t last_seq = 0;
  for (std::size_t i = 0; i < kBurst; ++i) {
    auto d = decode_frame(test::bytes_of(messages[i]), 0);
    if (d && d->seq) last_seq = *d->seq;
  }
  ASSERT_GT(last_seq, 0);
  struct Case {
    std::string name;
    std::uint64_t flush_secs;
    std::chrono::seconds idle;
    bool answers_pings;  // otherwise the idle timeout ends the session as an error
  } cases[] = {
      {"a quiet relay that stays", 1, std::chrono::seconds(0), true},
      {"a silent relay ended by the idle timeout", 3600, std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    char tmpl[] = "/tmp/tessaline-cursor-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string cursor = dir + "/cursor";
    bool written_while_open = false;
    Peer peer([&](PeerWs& ws) -> net::awaitable<void> {
      for (std::size_t i = 0; i < kBurst; ++i) co_await ws.write(messages[i], true);
      if (!c.answers_pings) {
        co_await drain(ws.socket(), std::chrono::milliseconds(30000));
        co_return;
      }
      // Waits for the file (an event, with a generous bound), then closes.
      net::steady_timer t(ws.executor());
      for (int i = 0; i < 600 && !std::filesystem::exists(cursor); ++i) {
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(kAwait);
      }
      written_while_open = std::filesystem::exists(cursor);
      co_await ws.close(websocket::close_code::normal);
      co_await ws.read();
    });
    SessionTimeouts timeouts;
    timeouts.idle = c.idle;
    SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), cursor, timeouts, c.flush_secs);
    if (c.answers_pings) {
      EXPECT_TRUE(r.result) << c.name << ": " << r.result.error().message();
      EXPECT_TRUE(written_while_open) << c.name;
    } else {
      ASSERT_FALSE(r.result) << c.name;
      EXPECT_EQ(r.result.error().message(), "upstream idle for 2 s") << c.name;
    }
    EXPECT_EQ(load_cursor(cursor).value(), last_seq) << c.name;
    std::filesystem::remove_all(dir);
  }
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

// The supervisor against an upstream that drops the first connection after
// a few frames: the second connection resumes from the cursor file, and
// every frame after that cursor arrives.
TEST(SupervisorPeer, ResumesFromTheCursorFileAfterADrop) {
  std::vector<std::string> messages = test::corpus_messages("pds-small.bin");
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
      Request req = co_await read_request(socket);
      targets.emplace_back(req.target());
      std::unique_ptr<PeerWs> ws = co_await accept_upgrade(std::move(socket), req);
      // First connection: the first frames, then the TCP connection drops.
      // Later ones: every frame after the cursor.
      std::optional<std::int64_t> cursor;
      if (auto q = targets.back().find("?cursor="); q != std::string::npos) cursor = std::stoll(targets.back().substr(q + 8));
      std::size_t n = conn == 0 ? kFirst : messages.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (cursor && frames[i].seq && *frames[i].seq <= *cursor) continue;
        co_await ws->write(messages[i], true);
      }
      if (conn == 0) {
        error_code ignored;
        ws->socket().shutdown(tcp::socket::shutdown_both, ignored);
        continue;
      }
      co_await ws->close(websocket::close_code::normal);
      co_await ws->read();
    }
  }, net::detached);
  std::thread peer_thread([&] { peer_io.run(); });

  char dir[] = "/tmp/tessaline-supervisor-XXXXXX";
  std::string cursor = std::string(::mkdtemp(dir)) + "/cursor";
  auto bus = make_event_bus(100000).value();
  UpstreamSettings settings{fmt::format("ws://127.0.0.1:{}/xrpc/com.atproto.sync.subscribeRepos", acceptor.local_endpoint().port()),
                            cursor, {}, {}, 0, 0, 0};
  net::io_context io;
  net::co_spawn(io, run_upstream(settings, bus.first), net::detached);
  std::thread runner([&] { io.run(); });
  // The drop, the rest, and a third session with nothing new.
  // Bounded by the test's own limit rather than a guess at the machine's speed.
  for (int i = 0; i < 5000 && metrics::upstream_reconnects().get("clean_eof") < 3; ++i)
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
