#include "upstream/session.hpp"

#include <algorithm>  // std::clamp
#include <atomic>     // std::atomic
#include <memory>     // std::shared_ptr

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "main/log.hpp"
#include "main/sys_error.hpp"
#include "metrics/metrics.hpp"
#include "tessaline/decode/frame.hpp"
#include "upstream/cursor.hpp"

// Plain connections read through a buffer: the WebSocket reader takes a
// message in pieces of at most 1536 bytes, and without the buffer each piece
// would be a system call. Closing goes to the TCP stream below.
namespace boost::beast {
template <class Next, class Buffer>
void teardown(role_type role, buffered_read_stream<Next, Buffer>& s, error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Buffer, class Handler>
void async_teardown(role_type role, buffered_read_stream<Next, Buffer>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
}  // namespace boost::beast

namespace tessaline::translator {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadBuffer = 256 * 1024;

Error url_error(std::string_view what) { return Error(fmt::format("URL error: {}", what)); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view close_code_name(std::uint16_t code) {
  switch (code) {
    case 1000: return "Normal";
    case 1001: return "Away";
    case 1002: return "Protocol";
    case 1003: return "Unsupported";
    case 1005: return "Status";
    case 1006: return "Abnormal";
    case 1007: return "Invalid";
    case 1008: return "Policy";
    case 1009: return "Size";
    case 1010: return "Extension";
    case 1011: return "Error";
    case 1012: return "Restart";
    case 1013: return "Again";
    default: return {};
  }
}

// The close frame as the log shows it: Some(CloseFrame { code: Policy, reason: "…" }) or None.
std::string render_close(const websocket::close_reason& cr) {
  if (cr.code == websocket::close_code::none) return "None";
  std::string out = "Some(CloseFrame { code: ";
  auto code = static_cast<std::uint16_t>(cr.code);
  if (auto name = close_code_name(code); !name.empty()) {
    out += name;
  } else {
    out += fmt::format("Library({})", code);
  }
  out += ", reason: ";
  append_debug_quoted(out, std::string_view(cr.reason.data(), cr.reason.size()));
  out += " })";
  return out;
}

Error session_error(const boost::system::error_code& ec) { return Error(error_text(ec)); }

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
    shared_->bus.wake();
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
  static constexpr std::size_t kWakeEvents = 256;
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

template <class Ws>
net::awaitable<Result<void>> read_loop(Ws& ws, SessionState& state, const EventSender& bus) {
  beast::flat_buffer buffer;
  WakeBatcher batcher(ws.get_executor(), bus);
  while (true) {
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    if (ec == websocket::error::closed) {
      TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "upstream sent close frame",
                    {log::display("cf", render_close(ws.reason()))});
      state.final_flush();
      co_return Result<void>();
    }
    if (ec == net::error::eof) {
      state.final_flush();
      co_return Result<void>();
    }
    if (ec) co_return fail(session_error(ec));
    if (ws.got_text()) {
      state.on_text(n);
    } else {
      auto data = buffer.cdata();
      auto published = state.on_binary(Bytes(static_cast<const std::uint8_t*>(data.data()), data.size()), now_us());
      if (!published) co_return fail(std::move(published.error()));
      batcher.published(*published);
    }
    buffer.consume(buffer.size());
    state.flush_check(SessionState::Clock::now());
  }
}

// No header beyond the handshake's own: Beast would add a User-Agent.
template <class Ws>
void plain_handshake_headers(Ws& ws) {
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
}

template <class Ws>
net::awaitable<Result<void>> upgrade_and_read(Ws& ws, const WsUrl& u, const std::string& cursor_path,
                                              const WantedSet& wanted, EventSender& bus, std::uint64_t flush_secs) {
  plain_handshake_headers(ws);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, u.host_header, u.target, kAwait);
  if (ec) co_return fail(session_error(ec));
  TESSALINE_LOG(log::Level::Info, log::kTargetUpstream, "upstream upgraded",
                {log::display("status", fmt::format("{} {}", res.result_int(),
                                                    res.reason().empty() ? beast::http::obsolete_reason(res.result())
                                                                         : res.reason()))});
  metrics::upstream_connected().set(1);
  SessionState state(cursor_path, wanted, bus, flush_secs, SessionState::Clock::now());
  co_return co_await read_loop(ws, state, bus);
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(url_error("relative URL without a base"));
  std::string_view scheme = url.substr(0, colon);
  WsUrl u;
  if (iequals(scheme, "wss")) {
    u.tls = true;
  } else if (!iequals(scheme, "ws")) {
    return fail(url_error("URL scheme not supported"));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return fail(url_error("No host name in the URL"));
  rest.remove_prefix(2);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(url_error("invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(url_error("invalid IPv6 address"));
      port = after.substr(1);
    }
  } else {
    auto pc = authority.rfind(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
  }
  if (host.empty()) return fail(url_error("No host name in the URL"));
  for (char c : port) {
    if (c < '0' || c > '9') return fail(url_error("invalid port number"));
  }
  if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535))
    return fail(url_error("invalid port number"));
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  bool bracketed = authority.starts_with('[');
  u.host_header = bracketed ? fmt::format("[{}]", host) : std::string(host);
  if (!port.empty()) u.host_header += fmt::format(":{}", port);
  std::string_view target = tail.substr(0, tail.find('#'));
  u.target = target.empty() || target.front() != '/' ? fmt::format("/{}", target) : std::string(target);
  return u;
}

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
      flush_interval_(std::chrono::seconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(flush_secs, std::uint64_t{1} << 40)))),  // beyond that: never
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
  metrics::events_received().inc(frame_type_label(frame->frame_type));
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
    metrics::events_emitted().inc(to_string(ev.kind));
    published += bus_.publish(std::move(ev));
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
                                         EventSender& bus, std::uint64_t cursor_flush_secs) {
  auto u = parse_ws_url(url);
  if (!u) co_return fail(std::move(u.error()));
  auto ex = co_await net::this_coro::executor;

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(u->host, u->port, kAwait);
  if (rec) co_return fail(session_error(rec));

  beast::tcp_stream tcp_stream(ex);
  auto [cec, ep] = co_await tcp_stream.async_connect(results, kAwait);
  if (cec) co_return fail(session_error(cec));
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  if (!u->tls) {
    websocket::stream<beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer>> ws(std::move(tcp_stream));
    ws.next_layer().capacity(kReadBuffer);
    ws.next_layer().buffer().reserve(kReadBuffer);  // or each read asks for 512 bytes
    co_return co_await upgrade_and_read(ws, *u, cursor_path, wanted, bus, cursor_flush_secs);
  }

  net::ssl::context ctx(net::ssl::context::tls_client);
  if (auto r = load_roots(ctx); !r) co_return r;
  ctx.set_verify_mode(net::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tcp_stream), ctx);
  SSL* ssl = ws.next_layer().native_handle();
  boost::system::error_code aec;
  net::ip::make_address(u->host, aec);
  if (aec) {
    // A name: sent as SNI and checked against the certificate.
    if (SSL_set_tlsext_host_name(ssl, u->host.c_str()) != 1 || SSL_set1_host(ssl, u->host.c_str()) != 1)
      co_return fail(Error("invalid DNS name for TLS"));
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u->host.c_str()) != 1) {
    co_return fail(Error("invalid IP address for TLS"));
  }
  auto [hec] = co_await ws.next_layer().async_handshake(net::ssl::stream_base::client, kAwait);
  if (hec) co_return fail(session_error(hec));
  co_return co_await upgrade_and_read(ws, *u, cursor_path, wanted, bus, cursor_flush_secs);
}

}  // namespace tessaline::translator
