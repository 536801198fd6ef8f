#include "upstream/connection.hpp"

#include <algorithm>  // std::min
#include <memory>     // std::shared_ptr
#include <optional>   // std::optional
#include <span>       // std::span
#include <vector>     // std::vector

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "main/log.hpp"
#include "main/sys_error.hpp"
#include "upstream/ws_client.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = MessageHandler::Clock;
using Next = MessageHandler::Next;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadBuffer = 256 * 1024;
// Caught up with a live relay, the reader lets a few messages gather in the
// socket before it reads again: one wake-up per few messages instead of one
// per message, for a few milliseconds of latency. A faster stream (its
// last read that large) or a backlog never waits.
constexpr auto kGather = std::chrono::milliseconds(10);
constexpr std::size_t kGatherBelow = 64 * 1024;
// Raising the low-water mark also raises the receive buffer to twice it,
// so it is kept above what the kernel would grow the buffer to anyway.
constexpr int kGatherMark = 4 << 20;
Error session_error(const boost::system::error_code& ec) { return Error(error_text(ec)); }

// "30 s", or "1500 ms" when not whole seconds.
std::string duration_text(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

// The operating system's roots, loaded for every attempt.
Result<void> load_roots(net::ssl::context& ctx) {
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (ec || store == nullptr || sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) == 0)
    return fail(Error("no native root CA certificates found"));
  return {};
}

// Watches a connection for silence and for writes that do not complete.
// After `idle` without a whole message it asks the reader for a ping; after
// as long again, or when a write outlasts its deadline, it gives up. Both
// wake the reader by cancelling the connection's pending operations; the
// reader then asks ping_due() and reason(). Lives on the session's strand.
class Liveness {
 public:
  Liveness(const net::any_io_executor& ex, const SessionTimeouts& t, std::function<void()> cancel)
      : timer_(ex),
        idle_(t.idle),
        write_timeout_(t.idle > Clock::duration::zero() ? std::min(t.idle, t.write) : t.write),
        cancel_(std::move(cancel)) {}
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;
  ~Liveness() {
    *alive_ = false;  // a wait that already fired may still be queued
    timer_.cancel();
  }

  void start(Clock::time_point now) {
    last_message_ = now;
    arm(next_check());
  }
  // A whole message (data or control) arrived: the peer is alive.
  void message(Clock::time_point now) {
    last_message_ = now;
    ping_sent_ = false;
    ping_due_ = false;
  }
  bool ping_due() const { return ping_due_; }
  void write_begins(Clock::time_point now) {
    write_since_ = now;
    if (!armed_ || now + write_timeout_ < armed_at_) arm(now + write_timeout_);
  }
  void write_ends(bool was_ping) {
    write_since_.reset();
    if (was_ping) {
      ping_due_ = false;
      ping_sent_ = true;
    }
  }
  // While the reader waits on its handler, the peer's silence is ours.
  void pause() {
    paused_ = true;
    armed_ = false;
    timer_.cancel();
  }
  void resume(Clock::time_point now) {
    paused_ = false;
    message(now);
    arm(next_check());
  }
  // Why the connection was given up, if it was.
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  Clock::time_point next_check() const {
    // A write in progress decides first: its deadline is never later than
    // the idle one, and no ping goes out meanwhile.
    if (write_since_) return *write_since_ + write_timeout_;
    if (idle_ > Clock::duration::zero()) return last_message_ + (ping_sent_ || ping_due_ ? 2 * idle_ : idle_);
    return Clock::time_point::max();
  }

  void arm(Clock::time_point at) {
    if (at == Clock::time_point::max()) {
      armed_ = false;
      timer_.cancel();
      return;
    }
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this, at, alive = alive_](const boost::system::error_code& ec) {
      if (ec || !*alive || at != armed_at_ || reason_ || paused_) return;  // replaced or stopped
      armed_ = false;
      check(Clock::now());
    });
  }

  void check(Clock::time_point now) {
    if (write_since_) {
      if (now - *write_since_ >= write_timeout_)
        give_up(fmt::format("upstream write timed out after {}", duration_text(write_timeout_)));
      else
        arm(next_check());
      return;
    }
    if (idle_ > Clock::duration::zero()) {
      auto silent = now - last_message_;
      if (silent >= 2 * idle_ && (ping_sent_ || ping_due_)) {
        give_up(fmt::format("upstream idle for {}", duration_text(2 * idle_)));
        return;
      }
      if (silent >= idle_ && !ping_sent_ && !ping_due_ && !write_since_) {
        ping_due_ = true;
        cancel_();  // wakes a pending read; the reader sends the ping
      }
    }
    arm(next_check());
  }

  void give_up(std::string why) {
    reason_ = std::move(why);
    cancel_();
  }

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  net::steady_timer timer_;
  Clock::duration idle_;
  Clock::duration write_timeout_;
  std::function<void()> cancel_;
  Clock::time_point last_message_{};
  std::optional<Clock::time_point> write_since_;
  bool ping_due_ = false;
  bool ping_sent_ = false;
  bool armed_ = false;
  bool paused_ = false;
  Clock::time_point armed_at_{};
  std::optional<std::string> reason_;
};

// The error a failed operation stands for: the watchdog's reason when it
// cancelled it.
Error read_error(const Liveness& live, const boost::system::error_code& ec) {
  if (live.reason()) return Error(*live.reason());
  return session_error(ec);
}

// One control frame out, under the write deadline.
template <class Stream>
net::awaitable<boost::system::error_code> write_control(Stream& stream, Liveness& live, const std::string& frame,
                                                        bool is_ping) {
  live.write_begins(Clock::now());
  auto [ec, n] = co_await net::async_write(stream, net::buffer(frame), kAwait);
  live.write_ends(is_ping && !ec);
  co_return ec;
}

template <class Stream>
net::awaitable<Result<void>> read_loop(Stream& stream, ReadBuffer& in, MessageHandler& handler, Liveness& live) {
  std::vector<std::uint8_t> message;  // a fragmented message being reassembled
  std::optional<std::uint8_t> message_opcode;

  // One whole message: an error ends the connection, Stop closes it.
  auto on_message = [&](std::uint8_t opcode, std::span<const std::uint8_t> payload) -> Result<Next> {
    if (opcode == kText) {
      handler.on_text(payload.size());
    } else {
      auto next = handler.on_binary(Bytes(payload.data(), payload.size()));
      if (!next || *next == Next::Stop) return next;
    }
    auto now = Clock::now();
    live.message(now);
    handler.after_message(now);
    return Next::Continue;
  };
  auto control_done = [&] {
    auto now = Clock::now();
    live.message(now);
    handler.after_message(now);
  };
  // A clean end asked for by the handler: a normal close, then the end.
  auto stop = [&]() -> net::awaitable<Result<void>> {
    static constexpr std::uint8_t kNormal[] = {0x03, 0xE8};
    const std::string close = client_frame(kClose, kNormal);
    co_await write_control(stream, live, close, false);
    handler.at_clean_end();
    co_return Result<void>();
  };

  net::steady_timer gather(co_await net::this_coro::executor);
  bool gathered = false;
  bool quiet = false;  // the receive low-water mark raised
  std::size_t last_read = 0;
  while (true) {
    if (handler.must_wait()) {
      handler.caught_up();
      live.pause();
      co_await handler.wait();
      live.resume(Clock::now());
    }
    auto header = parse_frame_header(in.data());
    if (!header) co_return fail(std::move(header.error()));
    std::size_t need = header->header_len == 0 ? 14 : header->header_len + static_cast<std::size_t>(header->payload_len);
    if (header->header_len == 0 || in.data().size() < need) {
      if (live.reason()) co_return fail(Error(*live.reason()));
      if (live.ping_due()) {
        static constexpr std::uint8_t kPingPayload[] = {'t', 'e', 's', 's', 'a', 'l', 'i', 'n', 'e'};
        const std::string ping = client_frame(kPing, kPingPayload);
        // (Plain statements around co_await: g++ 12 mishandles it in
        // conditions and with temporaries.)
        const auto ec = co_await write_control(stream, live, ping, true);
        if (ec) co_return fail(read_error(live, ec));
        continue;
      }
      auto& socket = beast::get_lowest_layer(stream).socket();
      boost::system::error_code ignored;
      if (socket.available(ignored) == 0) {
        if (!gathered) handler.caught_up();
        if (!gathered && last_read < kGatherBelow) {
          // While it gathers, a message's arrival does not wake the runtime.
          if (!quiet) socket.set_option(net::socket_base::receive_low_watermark(kGatherMark), ignored);
          quiet = true;
          gather.expires_after(kGather);
          co_await gather.async_wait(kAwait);
          gathered = true;
          continue;  // the liveness checks again before the read
        }
        if (quiet && socket.available(ignored) == 0) {
          // Nothing came: the relay is quiet, wait for its next byte.
          socket.set_option(net::socket_base::receive_low_watermark(1), ignored);
          quiet = false;
        }
      }
      gathered = false;
      auto [ec, n] = co_await stream.async_read_some(in.prepare(need), kAwait);
      if (ec == net::error::operation_aborted && !live.reason() && live.ping_due()) continue;
      if (ec == net::error::eof && !live.reason()) {
        handler.at_clean_end();
        co_return Result<void>();
      }
      if (ec) co_return fail(read_error(live, ec));
      in.commit(n);
      last_read = n;
      continue;
    }
    auto payload = in.data().subspan(header->header_len, static_cast<std::size_t>(header->payload_len));
    in.consume(need);  // the payload stays in place until the next read
    switch (header->opcode) {
      case kText:
      case kBinary:
        if (message_opcode) co_return fail(protocol_error("a new message began inside a fragmented one"));
        if (header->fin) {
          auto next = on_message(header->opcode, payload);
          if (!next) co_return fail(std::move(next.error()));
          if (*next == Next::Stop) co_return co_await stop();
        } else {
          message_opcode = header->opcode;
          message.assign(payload.begin(), payload.end());
        }
        break;
      case kContinuation:
        if (!message_opcode) co_return fail(protocol_error("continuation frame without a message"));
        if (message.size() + payload.size() > kMaxMessage)
          co_return fail(protocol_error("message too large"));
        message.insert(message.end(), payload.begin(), payload.end());
        if (header->fin) {
          auto opcode = *message_opcode;
          message_opcode.reset();
          auto next = on_message(opcode, message);
          message.clear();
          if (!next) co_return fail(std::move(next.error()));
          if (*next == Next::Stop) co_return co_await stop();
        }
        break;
      case kPing: {
        // Answered before anything else is read.
        const std::string pong = client_frame(kPong, payload);
        const auto ec = co_await write_control(stream, live, pong, false);
        if (ec) {
          TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "pong send failed",
                        {log::display("err", read_error(live, ec).message())});
          handler.at_clean_end();
          co_return Result<void>();
        }
        control_done();
        break;
      }
      case kPong:
        control_done();
        break;
      case kClose: {
        if (payload.size() == 1) co_return fail(protocol_error("close frame with a one-byte payload"));
        TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "upstream sent close frame",
                      {log::display("cf", render_close(payload))});
        // The reply echoes the code, as the closing handshake asks; the
        // connection is dropped whatever becomes of it.
        const std::string reply = client_frame(kClose, payload.first(std::min<std::size_t>(payload.size(), 2)));
        co_await write_control(stream, live, reply, false);
        handler.at_clean_end();
        co_return Result<void>();
      }
    }
  }
}

// Where the handshake stands, for the error when its deadline passes.
enum class Step { Connect, Tls, Upgrade };

// The handshake's deadline: one for the connect, the TLS handshake and the
// upgrade, so that a server that accepts and then says nothing cannot hold
// the session.
struct HandshakeDeadline {
  Clock::duration length;
  Clock::time_point at;

  // A failure at or past the deadline is the deadline's.
  Error error(Error e, Step step) const {
    if (Clock::now() < at) return e;
    std::string_view in = step == Step::Connect ? "TCP connect" : step == Step::Tls ? "TLS handshake" : "WebSocket upgrade";
    return Error(fmt::format("upstream handshake timed out after {} in the {}", duration_text(length), in));
  }
};

template <class Stream>
net::awaitable<Result<void>> upgrade_and_read(Stream& stream, const WsUrl& u, const MakeHandler& make,
                                              const SessionTimeouts& timeouts, const HandshakeDeadline& deadline) {
  auto& tcp = beast::get_lowest_layer(stream);
  ReadBuffer in(kReadBuffer);
  auto status = co_await ws_handshake(stream, u, in);
  tcp.expires_never();
  if (!status) co_return fail(deadline.error(std::move(status.error()), Step::Upgrade));
  TESSALINE_LOG(log::Level::Info, log::kTargetUpstream, "upstream upgraded", {log::display("status", *status)});
  auto now = Clock::now();
  std::unique_ptr<MessageHandler> handler = make(stream.get_executor(), now);
  Liveness live(stream.get_executor(), timeouts, [&tcp] {
    boost::system::error_code ignored;
    tcp.socket().cancel(ignored);
  });
  live.start(now);
  auto ended = co_await read_loop(stream, in, *handler, live);
  if (!ended) handler->at_error_end();
  co_return ended;
}

net::awaitable<Result<void>> connection_body(std::string url, MakeHandler make, SessionTimeouts timeouts) {
  auto u = parse_ws_url(url);
  if (!u) co_return fail(std::move(u.error()));
  auto ex = co_await net::this_coro::executor;

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(u->host, u->port, kAwait);
  if (rec) co_return fail(session_error(rec));

  beast::tcp_stream tcp_stream(ex);
  HandshakeDeadline deadline{timeouts.handshake, Clock::now() + timeouts.handshake};
  tcp_stream.expires_at(deadline.at);
  auto [cec, ep] = co_await tcp_stream.async_connect(results, kAwait);
  if (cec) co_return fail(deadline.error(session_error(cec), Step::Connect));
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  if (!u->tls)
    co_return co_await upgrade_and_read(tcp_stream, *u, make, timeouts, deadline);

  net::ssl::context ctx(net::ssl::context::tls_client);
  if (auto r = load_roots(ctx); !r) co_return r;
  ctx.set_verify_mode(net::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), ctx);
  SSL* ssl = tls.native_handle();
  boost::system::error_code aec;
  net::ip::make_address(u->host, aec);
  if (aec) {
    // A name: sent as SNI and checked against the certificate.
    if (SSL_set_tlsext_host_name(ssl, u->host.c_str()) != 1 || SSL_set1_host(ssl, u->host.c_str()) != 1)
      co_return fail(Error("invalid DNS name for TLS"));
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u->host.c_str()) != 1) {
    co_return fail(Error("invalid IP address for TLS"));
  }
  auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::client, kAwait);
  if (hec) co_return fail(deadline.error(session_error(hec), Step::Tls));
  co_return co_await upgrade_and_read(tls, *u, make, timeouts, deadline);
}


}  // namespace

net::awaitable<Result<void>> run_connection(std::string url, MakeHandler make, SessionTimeouts timeouts) {
  // On a strand: the liveness timer cancels the reads and writes of the
  // connection, which must not run at the same moment on another thread.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  co_return co_await net::co_spawn(strand, connection_body(std::move(url), std::move(make), timeouts),
                                   net::use_awaitable);
}

}  // namespace tessaline::translator
