// Sessions against small in-process WebSocket peers: messages, frames,
// handshakes and TLS.
#include <filesystem>  // std::filesystem

#include "metrics/metrics.hpp"
#include "session_peer.hpp"
#include "upstream/cursor.hpp"

namespace tessaline::translator {
namespace {

using namespace peer_test;

// The script runs on the peer's thread while run_one blocks this one. It sends a text message, a
// ping, a binary commit and a close, and the checks afterwards look at both ends: what the relay
// got back, and what the session logged, published and stored.
TEST(SessionPeer, TextPingFrameAndClose) {
  std::vector<std::string> pongs;
  std::optional<boost::system::error_code> close_result;
  // Set after close_result, so once this reads true the result is there to look at.
  std::atomic<bool> close_done = false;
  std::string commit = first_commit_message();
  Peer peer(
      [&](PeerWs& ws) -> net::awaitable<void> {
        ws.on_control([&](Control kind, std::string_view payload) {
          if (kind == Control::pong) pongs.emplace_back(payload);
        });
        co_await ws.write("hello", false);
        co_await ws.ping("p1");
        // A read runs beside the writes and takes the pong.
        net::co_spawn(ws.executor(), [&ws]() -> net::awaitable<void> { co_await ws.read(); }, net::detached);
        co_await ws.write(commit, true);
        // The connection stays open for this long with the read still running, which gives the
        // pong time to arrive before the close begins.
        net::steady_timer t(ws.executor(), std::chrono::milliseconds(200));
        co_await t.async_wait(kAwait);
        // Completes cleanly only once the session's close reply arrived.
        close_result = co_await ws.close(websocket::close_reason(websocket::close_code::policy_error, "bye"));
        close_done = true;
      });
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/tessaline-session-XXXXXX";
  std::string cursor = std::string(::mkdtemp(dir)) + "/cursor";
  // run_one's default of 3600 seconds between cursor flushes is far longer than this run, so the
  // cursor file checked below does not come from a periodic flush.
  SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/xrpc/com.atproto.sync.subscribeRepos", peer.port()), cursor);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(pongs, std::vector<std::string>{"p1"});
  // The session can return before the relay's coroutine has seen the close reply. This waits up to
  // 500 x 10 ms = 5 s for it.
  for (int i = 0; i < 500 && !close_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(close_done);
  EXPECT_FALSE(*close_result) << "the relay's close was not answered: " << close_result->message();
  EXPECT_TRUE(has_line(r, " INFO tessaline_translator::upstream: upstream upgraded status=101 Switching Protocols"));
  EXPECT_TRUE(has_line(r, " WARN tessaline_translator::upstream: unexpected text frame len=5"));
  EXPECT_TRUE(has_line(r, " WARN tessaline_translator::upstream: upstream sent close frame "
                          "cf=Some(CloseFrame { code: Policy, reason: \"bye\" })"));
  // Only the commit becomes an event; the text message \"hello\" leaves just its warning, with
  // len=5.
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(metrics::upstream_connected().get(), 1);  // the supervisor sets it back
  // The clean end wrote the frame's seq.
  auto seq = load_cursor(cursor);
  // There are two layers to test before the double dereference: whether the load worked, and
  // whether it found a cursor.
  ASSERT_TRUE(seq && *seq);
  EXPECT_EQ(**seq, metrics::cursor_seq().get());
  std::filesystem::remove_all(std::filesystem::path(cursor).parent_path());
}


// Frames as a server may send them, written raw after a real handshake; the
// peer then reads what the client answers until it hangs up.
TEST(SessionPeer, RawFramesAndProtocolErrors) {
  std::string commit = first_commit_message();
  // The commit is cut in three for the fragmented case: the first third, the next 10 bytes and the
  // remainder. A 300-byte commit would go out as 100, 10 and 190 bytes.
  std::string third = commit.substr(0, commit.size() / 3);
  std::string rest = commit.substr(third.size());
  // `wire` is sent as it stands, and an empty `error` means the session must end well. In the
  // first byte 0x80 marks the final fragment, 0x70 the reserved bits and 0x0F the opcode, so 0xC2
  // is a final binary frame with a reserved bit set and 0x09 a ping that is not final. In the
  // masked case, 0x81 is the mask bit plus length 1, followed by four key bytes and one payload
  // byte.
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
    Peer peer(
        [&](PeerWs& ws) -> net::awaitable<void> {
          auto& socket = ws.socket();
          // Goes to the TCP socket directly, because Beast's own write would frame the bytes again
          // and could not produce the malformed cases.
          co_await net::async_write(socket, net::buffer(c.wire), kAwait);
          boost::system::error_code ec;
          // Ends only the sending direction. The client meets the end of the stream after the last
          // frame, which lets the fragmented case finish, while its pong can still be read here.
          socket.shutdown(tcp::socket::shutdown_send, ec);
          char buf[256];
          while (true) {
            auto [rec, n] = co_await socket.async_read_some(net::buffer(buf), kAwait);
            if (rec) break;
            answered.append(buf, n);
          }
        });
    SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor");
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.result) << c.name << ": " << r.result.error().message();
    } else {
      ASSERT_FALSE(r.result) << c.name;
      EXPECT_EQ(r.result.error().message(), "WebSocket protocol error: " + c.error) << c.name;
    }
    EXPECT_EQ(r.events.size(), c.events) << c.name;
    std::string pong;
    // 0x8A is a final pong, and a client must set the mask bit in the second byte. If the answer
    // is empty or starts with another frame, `pong` stays empty, as the error cases expect.
    if (answered.size() >= 6 && static_cast<std::uint8_t>(answered[0]) == 0x8A &&
        (static_cast<std::uint8_t>(answered[1]) & 0x80) != 0) {
      std::size_t len = static_cast<std::uint8_t>(answered[1]) & 0x7F;
      // Two header bytes and a four-byte key come before the payload, and each payload byte is
      // XORed with key byte i % 4. For \"hi\" the length is 2, the key sits at 2 to 5, the data at
      // 6 and 7, and the whole answer is 8 bytes.
      for (std::size_t i = 0; i < len && 6 + i < answered.size(); ++i) pong.push_back(static_cast<char>(answered[6 + i] ^ answered[2 + i % 4]));
      EXPECT_EQ(answered.size(), 6 + len) << c.name << ": one pong and nothing else";
    }
    EXPECT_EQ(pong, c.pong) << c.name;
  }
}

// A raw HTTP peer: reads the upgrade request and sends a canned answer.
TEST(SessionPeer, HandshakeRequestAndRefusals) {
  // "{accept}" stands for the right Sec-WebSocket-Accept for the request.
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: {accept}\r\n";
  // `error` is the whole message here, prefix included, since the 404 case is reported as an HTTP
  // error and not as a protocol error.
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
    // Peer is no use here: Beast would write a correct upgrade answer by itself, and these cases
    // need control of each header.
    net::io_context peer_io;
    tcp::acceptor acceptor(peer_io, {net::ip::make_address("127.0.0.1"), 0});
    Request req;
    net::co_spawn(peer_io, [&]() -> net::awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      req = co_await read_request(socket);
      std::string answer = c.answer;
      // The accept value depends on the key the client has just sent, so it can only be filled in
      // now; 8 is the length of the placeholder. Answers without one are sent unchanged.
      if (auto at = answer.find("{accept}"); at != std::string::npos)
        answer.replace(at, 8, accept_for(std::string(req[beast::http::field::sec_websocket_key])));
      co_await net::async_write(socket, net::buffer(answer), kAwait);
    }, net::detached);
    std::thread peer_thread([&] { peer_io.run(); });
    SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/x?y=1", acceptor.local_endpoint().port()), "/nonexistent/cursor");
    // The peer's thread fills `req`, so it must have finished before the checks below read it.
    peer_thread.join();
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), c.error);
    EXPECT_TRUE(r.logs.empty());
    // Only the standard handshake headers.
    std::vector<std::string> names;
    // Beast iterates the fields in the order they arrived, so the comparison fixes the order of
    // the headers as well as the set.
    for (const auto& f : req) names.emplace_back(f.name_string());
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
    EXPECT_EQ(req.target(), "/x?y=1");
    EXPECT_EQ(req[beast::http::field::host], fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()));
    // The key is 16 bytes in base64: six groups of four characters, the last one padded, make 24.
    EXPECT_EQ(req[beast::http::field::sec_websocket_key].size(), 24u);
  }
}

TEST(SessionPeer, DroppedConnectionAndRefusedPort) {
  {
    Peer peer(
        [](PeerWs& ws) -> net::awaitable<void> {
          error_code ec;
          // Closes the TCP connection right after the upgrade, without a WebSocket close frame.
          ws.socket().close(ec);
          co_return;
        });
    SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor");
    EXPECT_TRUE(r.result);  // end of stream: a clean end
  }
  net::io_context probe_io;
  // Binding to port 0 finds a free port, and closing the acceptor leaves nobody listening there,
  // so the connection attempt is refused.
  tcp::acceptor probe(probe_io, {net::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  SessionRun r = run_one(fmt::format("ws://127.0.0.1:{}/", port), "/nonexistent/cursor");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "Connection refused (os error 111)");
  EXPECT_TRUE(r.logs.empty());
}

// The session takes its trusted roots from the two environment variables, which are set for the
// whole process. Pointing the directory at a missing path leaves the fixture CA as the only root.
TEST(SessionPeer, TlsChecksTheChainAndTheName) {
  ::setenv("SSL_CERT_FILE", fixture("ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  // Each certificate is tried by name and by address. The first two rows expect success, so the
  // \"localhost\" fixture has to cover both.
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
    TlsPeer peer(c.cert);
    SessionRun r = run_one(fmt::format("wss://{}:{}/", c.host, peer.port()), "/nonexistent/cursor");
    if (c.error.empty()) {
      EXPECT_TRUE(r.result) << c.cert << ": " << r.result.error().message();
    } else {
      ASSERT_FALSE(r.result) << c.cert;
      // Looks for a part of the message only, so the text around it may differ.
      EXPECT_NE(r.result.error().message().find(c.error), std::string::npos) << r.result.error().message();
    }
  }
  // No roots at all: the attempt fails before connecting anywhere.
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  // The peer loads its certificate by path and is not affected by the variables. No client reaches
  // it, so its accept is still pending when the destructor stops the context.
  TlsPeer peer("localhost");
  SessionRun r = run_one(fmt::format("wss://127.0.0.1:{}/", peer.port()), "/nonexistent/cursor");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "no native root CA certificates found");
}

}  // namespace
}  // namespace tessaline::translator
