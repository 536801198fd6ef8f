#include "upstream/session.hpp"

#include <algorithm>  // std::clamp, std::min
#include <atomic>     // std::atomic
#include <memory>     // std::shared_ptr
#include <optional>   // std::optional
#include <span>       // std::span
#include <vector>     // std::vector

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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
#include "metrics/metrics.hpp"
#include "tessaline/decode/frame.hpp"
#include "upstream/cursor.hpp"
#include "upstream/ws_client.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = SessionState::Clock;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadBuffer = 256 * 1024;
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

// Subscribers are woken once per burst rather than once per event: at once
// when many events wait, otherwise after a short delay. Each then takes its
// events as one batch and writes them in one system call.
class WakeBatcher {
 public:
  WakeBatcher(const net::any_io_executor& ex, const EventSender& bus)
      : shared_(std::make_shared<Shared>(ex, bus)),
        threshold_(std::clamp<std::size_t>(bus.capacity() / 4, 1, kWakeEvents)) {}
  WakeBatcher(const WakeBatcher&) = delete;
  WakeBatcher& operator=(const WakeBatcher&) = delete;
  ~WakeBatcher() {
    shared_->timer.cancel();
    // What this session published becomes visible; not while the runtime
    // itself is being torn down at a stop, when no receiver may be woken.
    auto& io = static_cast<net::io_context&>(net::query(shared_->timer.get_executor(), net::execution::context));
    if (!io.stopped()) shared_->bus.wake();
  }

  void published(std::size_t n) {
    if (n == 0) return;
    pending_ += n;
    if (pending_ >= threshold_) {
      pending_ = 0;
      shared_->bus.wake();
    } else if (!shared_->armed.exchange(true)) {
      // The timer's wake covers these events and any published before it fires.
      pending_ = 0;
      shared_->timer.expires_after(kWakeDelay);
      shared_->timer.async_wait([s = shared_](const boost::system::error_code& ec) {
        s->armed = false;
        if (!ec) s->bus.wake();
      });
    }
  }

 private:
  static constexpr std::size_t kWakeEvents = 1024;
  static constexpr auto kWakeDelay = std::chrono::milliseconds(2);
  struct Shared {
    Shared(const net::any_io_executor& ex, const EventSender& b) : timer(ex), bus(b) {}
    net::steady_timer timer;
    EventSender bus;
    std::atomic<bool> armed{false};
  };
  std::shared_ptr<Shared> shared_;
  std::size_t threshold_;
  std::size_t pending_ = 0;
};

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
      if (ec || !*alive || at != armed_at_ || reason_) return;  // replaced or stopped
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
net::awaitable<Result<void>> read_loop(Stream& stream, ReadBuffer& in, SessionState& state, const EventSender& bus,
                                       Liveness& live) {
  WakeBatcher batcher(stream.get_executor(), bus);
  std::vector<std::uint8_t> message;  // a fragmented message being reassembled
  std::optional<std::uint8_t> message_opcode;

  // One whole message; an error ends the session.
  auto on_message = [&](std::uint8_t opcode, std::span<const std::uint8_t> payload) -> Result<void> {
    if (opcode == kText) {
      state.on_text(payload.size());
    } else {
      auto published = state.on_binary(Bytes(payload.data(), payload.size()), now_us());
      if (!published) return fail(std::move(published.error()));
      batcher.published(*published);
    }
    auto now = Clock::now();
    live.message(now);
    state.flush_check(now);
    return {};
  };
  auto control_done = [&] {
    auto now = Clock::now();
    live.message(now);
    state.flush_check(now);
  };

  while (true) {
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
      auto [ec, n] = co_await stream.async_read_some(in.prepare(need), kAwait);
      if (ec == net::error::operation_aborted && !live.reason() && live.ping_due()) continue;
      if (ec == net::error::eof && !live.reason()) {
        state.final_flush();
        co_return Result<void>();
      }
      if (ec) co_return fail(read_error(live, ec));
      in.commit(n);
      continue;
    }
    auto payload = in.data().subspan(header->header_len, static_cast<std::size_t>(header->payload_len));
    in.consume(need);  // the payload stays in place until the next read
    switch (header->opcode) {
      case kText:
      case kBinary:
        if (message_opcode) co_return fail(protocol_error("a new message began inside a fragmented one"));
        if (header->fin) {
          if (auto r = on_message(header->opcode, payload); !r) co_return r;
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
          auto r = on_message(opcode, message);
          message.clear();
          if (!r) co_return r;
        }
        break;
      case kPing: {
        // Answered before anything else is read.
        const std::string pong = client_frame(kPong, payload);
        const auto ec = co_await write_control(stream, live, pong, false);
        if (ec) {
          TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "pong send failed",
                        {log::display("err", read_error(live, ec).message())});
          state.final_flush();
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
        state.final_flush();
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
net::awaitable<Result<void>> upgrade_and_read(Stream& stream, const WsUrl& u, const std::string& cursor_path,
                                              const WantedSet& wanted, EventSender& bus, std::uint64_t flush_secs,
                                              const SessionTimeouts& timeouts, const HandshakeDeadline& deadline) {
  auto& tcp = beast::get_lowest_layer(stream);
  ReadBuffer in(kReadBuffer);
  auto status = co_await ws_handshake(stream, u, in);
  tcp.expires_never();
  if (!status) co_return fail(deadline.error(std::move(status.error()), Step::Upgrade));
  TESSALINE_LOG(log::Level::Info, log::kTargetUpstream, "upstream upgraded", {log::display("status", *status)});
  metrics::upstream_connected().set(1);
  auto now = Clock::now();
  SessionState state(cursor_path, wanted, bus, flush_secs, now);
  Liveness live(stream.get_executor(), timeouts, [&tcp] {
    boost::system::error_code ignored;
    tcp.socket().cancel(ignored);
  });
  live.start(now);
  co_return co_await read_loop(stream, in, state, bus, live);
}

net::awaitable<Result<void>> session_body(std::string url, const std::string& cursor_path, const WantedSet& wanted,
                                          EventSender& bus, std::uint64_t cursor_flush_secs, SessionTimeouts timeouts) {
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
    co_return co_await upgrade_and_read(tcp_stream, *u, cursor_path, wanted, bus, cursor_flush_secs, timeouts, deadline);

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
  co_return co_await upgrade_and_read(tls, *u, cursor_path, wanted, bus, cursor_flush_secs, timeouts, deadline);
}

}  // namespace

std::int64_t now_us() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

SessionState::SessionState(const std::string& cursor_path, const WantedSet& wanted, EventSender& bus,
                           std::uint64_t flush_secs, Clock::time_point upgraded)
    : cursor_path_(cursor_path),
      wanted_(wanted),
      bus_(bus),
      flush_interval_(saturating_secs(flush_secs)),
      last_flush_(upgraded) {}

Result<std::size_t> SessionState::on_binary(Bytes message, std::int64_t time_us) {
  auto frame = decode_frame(message, time_us);
  if (!frame) {
    const DecodeError& e = frame.error();
    if (e.kind() == DecodeErrorKind::UpstreamError) {
      TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "upstream #error frame — aborting connection",
                    {log::display("error", e.error()), log::display("message", e.message())});
      metrics::parse_errors().inc(e.class_label());
      return fail(Error(fmt::format("upstream sent an error frame: {}: {}", e.error(), e.message())));
    }
    metrics::parse_errors().inc(e.class_label());
    TESSALINE_LOG(log::Level::Debug, log::kTargetUpstream, "parse error", {log::display("err", e.debug())});
    return 0;
  }
  auto& received = received_.at(static_cast<std::size_t>(frame->frame_type));
  if (!received) received = &metrics::events_received().child(frame_type_label(frame->frame_type));
  received->fetch_add(1, std::memory_order_relaxed);
  if (frame->seq) {
    last_seq_ = frame->seq;
    metrics::cursor_seq().set(*frame->seq);
  }
  std::size_t published = 0;
  for (Event& ev : frame->events) {
    if (!wanted_.empty() && ev.commit && !wanted_.contains(std::string_view(ev.commit->collection))) {
      metrics::events_dropped().inc("translator_filter");
      continue;
    }
    auto& emitted = emitted_.at(static_cast<std::size_t>(ev.kind));
    if (!emitted) emitted = &metrics::events_emitted().child(to_string(ev.kind));
    emitted->fetch_add(1, std::memory_order_relaxed);
    published += bus_.publish(ev);
  }
  return published;
}

void SessionState::on_text(std::size_t len) {
  TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "unexpected text frame", {log::unum("len", len)});
}

void SessionState::flush_check(Clock::time_point now) {
  auto elapsed = now > last_flush_ ? now - last_flush_ : Clock::duration::zero();
  if (elapsed < flush_interval_) return;
  if (last_seq_ && flushed_seq_ != last_seq_) {
    if (auto r = save_cursor(cursor_path_, *last_seq_); r) {
      flushed_seq_ = last_seq_;
      TESSALINE_LOG(log::Level::Debug, log::kTargetUpstream, "cursor flushed", {log::num("seq", *last_seq_)});
    } else {
      TESSALINE_LOG(log::Level::Error, log::kTargetUpstream, "cursor flush failed",
                    {log::display("err", r.error().message())});
    }
  }
  last_flush_ = now;
}

void SessionState::final_flush() {
  if (!last_seq_ || flushed_seq_ == last_seq_) return;
  if (auto r = save_cursor(cursor_path_, *last_seq_); !r) {
    TESSALINE_LOG(log::Level::Error, log::kTargetUpstream, "final cursor flush failed",
                  {log::display("err", r.error().message())});
  }
}

net::awaitable<Result<void>> run_session(std::string url, const std::string& cursor_path, const WantedSet& wanted,
                                         EventSender& bus, std::uint64_t cursor_flush_secs, SessionTimeouts timeouts) {
  // On a strand: the liveness timer cancels the reads and writes of the
  // connection, which must not run at the same moment on another thread.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  co_return co_await net::co_spawn(
      strand, session_body(std::move(url), cursor_path, wanted, bus, cursor_flush_secs, timeouts), net::use_awaitable);
}

}  // namespace tessaline::translator
