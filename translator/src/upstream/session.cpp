#include "upstream/session.hpp"

#include <algorithm>  // std::clamp
#include <atomic>     // std::atomic
#include <cstring>    // std::memcpy, std::memmove
#include <memory>     // std::shared_ptr, std::unique_ptr
#include <optional>   // std::optional
#include <random>     // std::random_device
#include <span>       // std::span
#include <vector>     // std::vector

#include <openssl/rand.h>
#include <openssl/sha.h>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "main/log.hpp"
#include "main/sys_error.hpp"
#include "metrics/metrics.hpp"
#include "tessaline/decode/frame.hpp"
#include "upstream/cursor.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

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

// A close frame's payload as the log shows it: Some(CloseFrame { code:
// Policy, reason: "…" }), or None for a frame without a code.
std::string render_close(std::span<const std::uint8_t> payload) {
  std::uint16_t code = payload.size() >= 2 ? static_cast<std::uint16_t>((payload[0] << 8) | payload[1]) : 0;
  if (code == 0) return "None";
  std::string out = "Some(CloseFrame { code: ";
  if (auto name = close_code_name(code); !name.empty()) {
    out += name;
  } else {
    out += fmt::format("Library({})", code);
  }
  out += ", reason: ";
  append_debug_quoted(out, std::string_view(reinterpret_cast<const char*>(payload.data() + 2), payload.size() - 2));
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

// ---- WebSocket client framing ----------------------------------------------------
// Frames are parsed straight from a large read buffer: one system call brings
// in many messages and each binary message is decoded where it lies. (A
// general-purpose stream reader costs several handler hand-offs per message,
// which at catch-up rates cost more than decoding.)

constexpr std::uint64_t kMaxFrame = 16u << 20;    // bytes of one frame's payload
constexpr std::uint64_t kMaxMessage = 64u << 20;  // bytes of one reassembled message

enum Opcode : std::uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

Error protocol_error(std::string_view what) { return Error(fmt::format("WebSocket protocol error: {}", what)); }

struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::size_t header_len = 0;  // 0: more bytes needed to know
  std::uint64_t payload_len = 0;
};

// The header at the start of `in`, as a server sends it (never masked).
Result<FrameHeader> parse_frame_header(std::span<const std::uint8_t> in) {
  FrameHeader h;
  if (in.size() < 2) return h;
  std::uint8_t b0 = in[0], b1 = in[1];
  if (b0 & 0x70) return fail(protocol_error("reserved bits are non-zero"));
  if (b1 & 0x80) return fail(protocol_error("received a masked frame from the server"));
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0F;
  switch (h.opcode) {
    case kContinuation: case kText: case kBinary: case kClose: case kPing: case kPong: break;
    default: return fail(protocol_error(fmt::format("unknown opcode {}", h.opcode)));
  }
  std::uint64_t len = b1 & 0x7F;
  std::size_t header_len = 2;
  if (len == 126) {
    if (in.size() < 4) return h;
    len = (std::uint64_t{in[2]} << 8) | in[3];
    header_len = 4;
  } else if (len == 127) {
    if (in.size() < 10) return h;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | in[static_cast<std::size_t>(i)];
    header_len = 10;
  }
  if (h.opcode >= kClose) {
    if (!h.fin) return fail(protocol_error("fragmented control frame"));
    if (len > 125) return fail(protocol_error("control frame too long"));
  }
  if (len > kMaxFrame) return fail(protocol_error(fmt::format("frame of {} bytes is too large", len)));
  h.header_len = header_len;
  h.payload_len = len;
  return h;
}

// A client frame: always masked, with a fresh unpredictable key.
std::string client_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  out.push_back(static_cast<char>(0x80 | payload.size()));  // control frames only: at most 125 bytes
  std::uint8_t key[4];
  if (RAND_bytes(key, sizeof key) != 1) {
    std::uint32_t r = std::random_device{}();
    std::memcpy(key, &r, sizeof key);
  }
  out.append(reinterpret_cast<const char*>(key), sizeof key);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// The bytes read and not yet handled; grows only for a frame larger than it.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity) : storage_(new std::uint8_t[capacity]), capacity_(capacity) {}
  std::span<const std::uint8_t> data() const { return {storage_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }
  void append(std::span<const std::uint8_t> bytes) {
    reserve_for(bytes.size());
    std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
  }
  // Room behind the data for at least `need` bytes in all.
  net::mutable_buffer prepare(std::size_t need) {
    reserve_for(need > end_ - begin_ ? need - (end_ - begin_) : 1);
    return net::buffer(storage_.get() + end_, capacity_ - end_);
  }
  void commit(std::size_t n) { end_ += n; }

 private:
  void reserve_for(std::size_t more) {
    std::size_t size = end_ - begin_;
    if (capacity_ - end_ >= more) return;
    if (capacity_ >= size + more) {
      std::memmove(storage_.get(), storage_.get() + begin_, size);
    } else {
      std::size_t cap = std::max(capacity_ * 2, size + more);
      std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[cap]);
      std::memcpy(grown.get(), storage_.get() + begin_, size);
      storage_ = std::move(grown);
      capacity_ = cap;
    }
    begin_ = 0;
    end_ = size;
  }

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

template <class Stream>
net::awaitable<Result<void>> read_loop(Stream& stream, ReadBuffer& in, SessionState& state, const EventSender& bus) {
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
    state.flush_check(SessionState::Clock::now());
    return {};
  };

  while (true) {
    auto header = parse_frame_header(in.data());
    if (!header) co_return fail(std::move(header.error()));
    std::size_t need = header->header_len == 0 ? 14 : header->header_len + static_cast<std::size_t>(header->payload_len);
    if (header->header_len == 0 || in.data().size() < need) {
      auto [ec, n] = co_await stream.async_read_some(in.prepare(need), kAwait);
      if (ec == net::error::eof) {
        state.final_flush();
        co_return Result<void>();
      }
      if (ec) co_return fail(session_error(ec));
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
        std::string pong = client_frame(kPong, payload);
        auto [ec, n] = co_await net::async_write(stream, net::buffer(pong), kAwait);
        if (ec) {
          TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "pong send failed",
                        {log::display("err", error_text(ec))});
          state.final_flush();
          co_return Result<void>();
        }
        state.flush_check(SessionState::Clock::now());
        break;
      }
      case kPong:
        state.flush_check(SessionState::Clock::now());
        break;
      case kClose: {
        if (payload.size() == 1) co_return fail(protocol_error("close frame with a one-byte payload"));
        TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "upstream sent close frame",
                      {log::display("cf", render_close(payload))});
        // The reply echoes the code, as the closing handshake asks; the
        // connection is dropped whatever becomes of it.
        std::string reply = client_frame(kClose, payload.first(std::min<std::size_t>(payload.size(), 2)));
        co_await net::async_write(stream, net::buffer(reply), kAwait);
        state.final_flush();
        co_return Result<void>();
      }
    }
  }
}

// The opening handshake: only the standard headers, and the server's answer
// checked as a client must (101, Upgrade, Connection, Sec-WebSocket-Accept).
// Bytes that follow the answer stay in `in` for the frame reader.
template <class Stream>
net::awaitable<Result<void>> handshake(Stream& stream, const WsUrl& u, ReadBuffer& in) {
  namespace http = beast::http;
  std::uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) co_return fail(Error("cannot draw a WebSocket key"));
  std::string key;
  append_base64(key, Bytes(nonce, sizeof nonce));

  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.host_header);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  if (auto [ec, n] = co_await http::async_write(stream, req, kAwait); ec) co_return fail(session_error(ec));

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 has no body; the bytes after the header are frames
  if (auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kAwait); ec)
    co_return fail(session_error(ec));
  const auto& res = parser.get();
  // "101 Switching Protocols": the code and its reason phrase.
  std::string status = fmt::format("{} {}", res.result_int(),
                                   res.reason().empty() ? http::obsolete_reason(res.result()) : res.reason());
  if (res.result() != http::status::switching_protocols) co_return fail(Error(fmt::format("HTTP error: {}", status)));
  auto has_token = [](beast::string_view value, std::string_view token) {
    for (auto part : http::token_list(value)) {
      if (iequals(std::string_view(part.data(), part.size()), token)) return true;
    }
    return false;
  };
  if (!iequals(std::string_view(res[http::field::upgrade]), "websocket"))
    co_return fail(protocol_error("the upgrade answer lacks \"Upgrade: websocket\""));
  if (!has_token(res[http::field::connection], "upgrade"))
    co_return fail(protocol_error("the upgrade answer lacks \"Connection: Upgrade\""));
  std::string expected_accept;
  {
    std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    append_base64(expected_accept, Bytes(digest, sizeof digest));
  }
  if (std::string_view(res[http::field::sec_websocket_accept]) != expected_accept)
    co_return fail(protocol_error("the upgrade answer has a wrong Sec-WebSocket-Accept"));
  TESSALINE_LOG(log::Level::Info, log::kTargetUpstream, "upstream upgraded", {log::display("status", status)});
  auto rest = buf.cdata();
  in.append(std::span(static_cast<const std::uint8_t*>(rest.data()), rest.size()));
  co_return Result<void>();
}

template <class Stream>
net::awaitable<Result<void>> upgrade_and_read(Stream& stream, const WsUrl& u, const std::string& cursor_path,
                                              const WantedSet& wanted, EventSender& bus, std::uint64_t flush_secs) {
  ReadBuffer in(kReadBuffer);
  {
    // A server that accepts the connection and never answers must not hold
    // the session for ever.
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.expires_after(kHandshakeTimeout);
    auto r = co_await handshake(stream, u, in);
    tcp.expires_never();
    if (!r) co_return r;
  }
  metrics::upstream_connected().set(1);
  SessionState state(cursor_path, wanted, bus, flush_secs, SessionState::Clock::now());
  co_return co_await read_loop(stream, in, state, bus);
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

  if (!u->tls) co_return co_await upgrade_and_read(tcp_stream, *u, cursor_path, wanted, bus, cursor_flush_secs);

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
  if (hec) co_return fail(session_error(hec));
  co_return co_await upgrade_and_read(tls, *u, cursor_path, wanted, bus, cursor_flush_secs);
}

}  // namespace tessaline::translator
