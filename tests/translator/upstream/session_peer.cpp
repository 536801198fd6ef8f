/*
 * Plays the server end of a WebSocket connection inside the test process and runs a client session
 * against it. Each peer's State owns an io_context and a loopback listener; the constructor queues
 * the serve coroutine, then starts a thread that runs the context, and the destructor stops the
 * context before joining. Peer passes its upgraded connection to a script through BeastWs, while
 * TlsPeer writes its answer as raw bytes. run_one drives the session on a second io_context in the
 * caller's thread, so the two ends meet over TCP.
 */
#include "session_peer.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/sha.h>

#include "log/log.hpp"
#include "tessaline/decode/frame.hpp"

namespace tessaline::translator::peer_test {

std::string fixture(std::string_view name) { return fmt::format("{}/tls/{}", TESSALINE_TEST_FIXTURES, name); }

std::string first_commit_message() { return test::corpus_messages("pds-small.bin").at(1); }

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;

template <class Ws>
class BeastWs final : public PeerWs {
 public:
  template <class... Args>
  explicit BeastWs(Args&&... args) : ws_(std::forward<Args>(args)...) {}
  Ws& ws() { return ws_; }

  net::awaitable<error_code> write(std::string_view data, bool binary) override {
    // The setting sticks to the stream, so it is made before each write; a text message after a
    // binary one would otherwise go out as binary.
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(net::buffer(data), kAwait);
    co_return ec;
  }
  net::awaitable<error_code> ping(std::string_view payload) override {
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), kAwait);
    co_return ec;
  }
  net::awaitable<error_code> read() override {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws_.async_read(b, kAwait);
    co_return ec;
  }
  net::awaitable<error_code> close(const websocket::close_reason& reason) override {
    auto [ec] = co_await ws_.async_close(reason, kAwait);
    co_return ec;
  }
  // Beast calls it from its read operations, so a script that waits for a pong needs a read()
  // under way.
  void on_control(std::function<void(Control, std::string_view)> callback) override {
    ws_.control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
      Control c = kind == websocket::frame_type::ping   ? Control::ping
                  : kind == websocket::frame_type::pong ? Control::pong
                                                         : Control::close;
      callback(c, std::string_view(payload.data(), payload.size()));
    });
  }
  tcp::socket& socket() override { return beast::get_lowest_layer(ws_).socket(); }

 private:
  Ws ws_;
};

}  // namespace

struct Peer::State {
  explicit State(int receive_buffer) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    // Opened step by step because the acceptor constructor that takes an endpoint binds and
    // listens at once, leaving no place to set the buffer size first.
    acceptor.open(ep.protocol());
    if (receive_buffer > 0) acceptor.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    acceptor.bind(ep);
    acceptor.listen();
  }
  net::io_context io;
  tcp::acceptor acceptor{io};

  // The script is taken by value so that the callable, with its captures, lives in this
  // coroutine's frame while the script's own coroutine runs.
  net::awaitable<void> serve(Script script) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    BeastWs<PlainWs> ws(std::move(socket));
    if (std::get<0>(co_await ws.ws().async_accept(kAwait))) co_return;
    co_await script(ws);
  }
};

Peer::Peer(Script script, int receive_buffer) : state_(std::make_unique<State>(receive_buffer)) {
  // Queued before the thread starts, since run() returns at once on a context that has no work.
  net::co_spawn(state_->io, state_->serve(std::move(script)), net::detached);
  thread_ = std::thread([this] { state_->io.run(); });
}

Peer::~Peer() {
  // A script may still be waiting on the socket, which would keep run() from returning. The join
  // then keeps State alive until the thread has left it.
  state_->io.stop();
  thread_.join();
}

std::uint16_t Peer::port() const { return state_->acceptor.local_endpoint().port(); }

struct TlsPeer::State {
  net::io_context io;
  net::ssl::context tls{net::ssl::context::tls_server};
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};

  net::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    net::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    if (std::get<0>(co_await stream.async_handshake(net::ssl::stream_base::server, kAwait))) co_return;
    std::string head;
    if (std::get<0>(co_await net::async_read_until(stream, net::dynamic_buffer(head), "\r\n\r\n", kAwait))) co_return;
    constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
    auto at = head.find(kKey);
    if (at == std::string::npos) co_return;
    at += kKey.size();
    std::string key = head.substr(at, head.find("\r\n", at) - at);
    // The close frame goes out in the same write as the upgrade answer. Its bytes are 88 02 03 E8:
    // a final close frame, two payload bytes, and 0x03E8 = 1000.
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n" +
                         raw_frame(0x88, std::string("\x03\xE8", 2));  // close, 1000
    if (std::get<0>(co_await net::async_write(stream, net::buffer(answer), kAwait))) co_return;
    char buf[512];
    // Holds the connection open until the client ends it, as returning destroys the stream and
    // closes the socket.
    while (!std::get<0>(co_await stream.async_read_some(net::buffer(buf), kAwait))) {
    }
  }
};

TlsPeer::TlsPeer(const std::string& cert) : state_(std::make_unique<State>()) {
  state_->tls.use_certificate_chain_file(fixture(cert + ".pem"));
  state_->tls.use_private_key_file(fixture(cert + ".key"), net::ssl::context::pem);
  net::co_spawn(state_->io, state_->serve(), net::detached);
  thread_ = std::thread([this] { state_->io.run(); });
}

TlsPeer::~TlsPeer() {
  state_->io.stop();
  thread_.join();
}

std::uint16_t TlsPeer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string accept_for(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out;
  append_base64(out, Bytes(digest, sizeof digest));
  return out;
}

net::awaitable<Request> read_request(tcp::socket& socket) {
  beast::flat_buffer buf;
  Request req;
  co_await beast::http::async_read(socket, buf, req, kAwait);
  co_return req;
}

net::awaitable<std::unique_ptr<PeerWs>> accept_upgrade(tcp::socket socket, const Request& req) {
  auto ws = std::make_unique<BeastWs<PlainWs>>(std::move(socket));
  // Given the request, Beast only has to write the answer; the overload without it would wait for
  // a second request on the socket.
  co_await ws->ws().async_accept(req, kAwait);
  co_return ws;
}

SessionRun run_one(const std::string& url, const std::string& cursor_path, SessionTimeouts timeouts,
                   std::uint64_t cursor_flush_secs) {
  SessionRun out;
  std::vector<std::string> warnings;
  log::install(log::choose_options(nullptr, "debug", "pretty", "1", warnings), [&](std::string_view line) {
    out.logs.emplace_back(line);
    return true;
  });
  auto bus = make_event_bus(64).value();
  WantedSet wanted;
  net::io_context io;
  auto f = net::co_spawn(io, run_session(url, cursor_path, wanted, bus.first, cursor_flush_secs, timeouts), net::use_future);
  io.run();
  // run() has returned, so the result is ready; an exception thrown in the session is rethrown
  // here.
  out.result = f.get();
  for (Received r = bus.second.try_recv(); r.status == Received::Status::Event; r = bus.second.try_recv())
    out.events.emplace_back(r.event.json());
  return out;
}

std::string raw_frame(std::uint8_t first, std::string_view payload) {
  // The length byte holds sizes up to 125. From 126 on it is the marker 126, followed by the size
  // as 16 bits, high byte first: 300 gives 7E 01 2C. Payloads must therefore stay below 65536
  // bytes.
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

net::awaitable<void> drain(tcp::socket& socket, std::chrono::milliseconds limit, std::string* into) {
  net::steady_timer deadline(socket.get_executor(), limit);
  deadline.async_wait([&socket](const error_code& ec) {
    error_code ignored;
    // Closing the socket fails the pending read, which ends the loop below. A cancelled wait
    // arrives with an error and leaves the socket alone.
    if (!ec) socket.close(ignored);
  });
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), kAwait);
    if (ec) break;
    if (into) into->append(buf, n);
  }
  deadline.cancel();
}

}  // namespace tessaline::translator::peer_test
