// tessaline-replay: serves a recorded corpus as a firehose on loopback.
//
// Every client gets the corpus from the start, less the frames whose seq is
// at or below its `cursor` query parameter (frames without a seq are always
// sent). Frames go out pre-encoded and in large writes, so at rate 0 the
// consumer, not this program, sets the pace.
#include <charconv>  // std::from_chars
#include <cstdio>    // std::fopen, std::fread
#include <cstring>   // std::strerror
#include <memory>    // std::shared_ptr
#include <optional>  // std::optional
#include <string>    // std::string
#include <vector>    // std::vector

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "corpus_text.hpp"
#include "tessaline/decode/arena.hpp"
#include "tessaline/decode/cbor.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::string_view kPath = "/xrpc/com.atproto.sync.subscribeRepos";
constexpr std::string_view kUsage =
    "Usage: tessaline-replay CORPUS [--port N] [--rate FPS] [--loop K [--renumber]] [--then close|drop|hold|stall] [--ping-ms MS] "
    "[--drop-after N] [--delay-ms MS]\n";
constexpr std::string_view kHelp = R"(
Serves a recorded firehose on loopback, as a relay would: a corpus file as
tessaline-capture writes it (records of a 4-byte little-endian length and one
WebSocket message).

CORPUS is the file's path, such as ../shared/corpora/pds-small.bin. A bare
name (pds-small, synth-small, bench-10k) works in scripts/demo.sh only,
which looks it up in ../shared/corpora.

Once ready it prints "listening ws://127.0.0.1:PORT/xrpc/com.atproto.sync.subscribeRepos".
Each client gets the corpus from the start, less the frames at or below the
"cursor" query parameter it sends.

Options:
  --port N        the TCP port on 127.0.0.1; 0 (the default) picks a free one
  --rate FPS      frames per second to each client; 0 (the default) sends as
                  fast as the client reads
  --loop K        sends the corpus K times (default 1); 0 repeats it for ever
  --renumber      with a finite --loop: each loop's seqs follow the previous
                  loop's, so that every event of a long run is distinct
  --then WHAT     after the last frame: close (a close frame; the default),
                  drop (the TCP connection), hold (stays open and pings every
                  second, or every --ping-ms), stall (stays open and silent,
                  answering nothing: a hung relay)
  --ping-ms MS    also pings every MS milliseconds while sending; 0 (the
                  default) sends no pings before the end
  --drop-after N  drops each connection after N frames; 0 (the default): never
  --delay-ms MS   waits MS milliseconds after each upgrade before the first frame
  -h, --help      prints this text

It runs until SIGINT or SIGTERM. Exit status: 0 after either, 1 when the
corpus cannot be read or the port cannot be taken, 2 for a bad argument.
)";

// After the corpus: a close frame, a dropped connection, a held one with
// pings, or a stalled one (open, silent, never answering).
enum class Then { Close, Drop, Hold, Stall };

struct Options {
  std::string corpus;
  std::uint16_t port = 0;
  double rate = 0;             // frames per second; 0: as fast as the client reads
  std::uint64_t loops = 1;     // 0: for ever
  Then then = Then::Close;
  std::uint64_t ping_ms = 0;   // 0: no pings (hold pings every second)
  std::uint64_t drop_after = 0;  // 0: never; else drop each connection after N frames
  std::uint64_t delay_ms = 0;    // a wait after each upgrade, before the first frame
};

// The corpus as WebSocket frames, ready to write.
struct Corpus {
  std::string wire;
  struct Frame {
    std::size_t offset, size;
    std::optional<std::int64_t> seq;
    std::size_t message = 0;  // where the message starts, past the frame header
    std::size_t seq_at = 0;   // where the seq's CBOR item starts in the message
    std::size_t seq_len = 0;  // and its length
  };
  std::vector<Frame> frames;
};

void append_frame_header(std::string& out, std::uint8_t opcode, std::size_t len) {
  out.push_back(static_cast<char>(0x80 | opcode));
  if (len < 126) {
    out.push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    out.push_back(126);
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<char>((len >> s) & 0xFF));
  } else {
    out.push_back(127);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(len) >> s) & 0xFF));
  }
}

// The body's seq, and where its item (an integer, or a bignum) lies in the message.
struct SeqAt {
  std::int64_t seq = 0;
  std::size_t at = 0, len = 0;
};

std::optional<SeqAt> frame_seq(tessaline::Bytes message) {
  thread_local tessaline::Arena arena;
  arena.reset();
  tessaline::ByteCursor c(message);
  auto header = tessaline::read_cbor(c, arena, message.data());
  if (!header) return std::nullopt;
  auto body = tessaline::read_cbor(c, arena, message.data());
  if (!body) return std::nullopt;
  auto seq = tessaline::int_field(**body, "seq");
  const tessaline::CborValue* value = tessaline::field(**body, "seq");
  if (!seq || !value) return std::nullopt;
  // The key's text is a view into the message, and the value follows it.
  for (const tessaline::CborPair& p : (*body)->map()) {
    if (&p.value != value) continue;
    const std::uint8_t* at = p.key.data + p.key.count;
    tessaline::ByteCursor item(message.subspan(static_cast<std::size_t>(at - message.data())));
    if (!tessaline::read_cbor(item, arena, message.data())) return std::nullopt;
    return SeqAt{*seq, static_cast<std::size_t>(at - message.data()), static_cast<std::size_t>(item.pos - at)};
  }
  return std::nullopt;
}

// The shortest CBOR encoding of an unsigned integer, as DAG-CBOR wants it.
std::string cbor_uint(std::uint64_t v) {
  std::string out;
  auto put = [&](std::uint8_t first, int bytes) {
    out.push_back(static_cast<char>(first));
    for (int b = bytes - 1; b >= 0; --b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  };
  if (v < 24) put(static_cast<std::uint8_t>(v), 0);
  else if (v <= 0xFF) put(0x18, 1);
  else if (v <= 0xFFFF) put(0x19, 2);
  else if (v <= 0xFFFFFFFF) put(0x1a, 4);
  else put(0x1b, 8);
  return out;
}

std::optional<Corpus> load(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int err = errno;
    // A corpus name is what scripts/demo.sh takes; this program takes a file.
    bool a_name = err == ENOENT && path.find('/') == std::string::npos && path.find('.') == std::string::npos;
    fmt::print(stderr, "error: cannot open {}: {}{}\n", path, std::strerror(err),
               a_name ? fmt::format(" (give the corpus file's path, such as ../shared/corpora/{}.bin; names work in "
                                    "scripts/demo.sh only)",
                                    path)
                      : std::string());
    return std::nullopt;
  }
  std::string data;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  Corpus c;
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) {
      fmt::print(stderr, "error: {}\n", tessaline::tools::bad_record_text(path, at, nullptr, data.size() - at));
      return std::nullopt;
    }
    std::uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<std::uint8_t>(data[at + static_cast<std::size_t>(i)]);
    if (data.size() - at - 4 < len) {
      std::uint64_t claimed = len;
      fmt::print(stderr, "error: {}\n", tessaline::tools::bad_record_text(path, at, &claimed, data.size() - at - 4));
      return std::nullopt;
    }
    std::string_view msg(data.data() + at + 4, len);
    std::size_t offset = c.wire.size();
    append_frame_header(c.wire, 0x2, len);
    std::size_t message = c.wire.size();
    c.wire.append(msg);
    auto seq = frame_seq(tessaline::Bytes(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    c.frames.push_back({offset, c.wire.size() - offset, seq ? std::optional<std::int64_t>(seq->seq) : std::nullopt,
                        message - offset, seq ? seq->at : 0, seq ? seq->len : 0});
    at += 4 + len;
  }
  return c;
}

// Appends loops-1 copies of the corpus whose seqs continue past the
// original's, so that a long run is a stream of distinct events (a sink
// drops a seq it has stored). Each seq is encoded anew (at the shortest
// width, a bignum as a plain integer), and its frame's length with it. A negative seq, which no
// relay sends (a test corpus holds one), stays as it is.
std::string renumber_loops(Corpus& c, std::uint64_t loops) {
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const auto& f : c.frames) {
    if (!f.seq || *f.seq < 0) continue;
    lo = std::min(lo, *f.seq);
    hi = std::max(hi, *f.seq);
  }
  if (lo > hi) return "--renumber: the corpus has no seq";
  const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (loops - 1 > kMax / span || static_cast<std::uint64_t>(hi) > kMax - (loops - 1) * span)
    return fmt::format("--renumber: {} loops of seqs {} to {} go past the largest seq", loops, lo, hi);
  const std::size_t frames = c.frames.size();
  c.wire.reserve(c.wire.size() * loops);
  for (std::uint64_t k = 1; k < loops; ++k) {
    for (std::size_t i = 0; i < frames; ++i) {
      const auto f = c.frames[i];
      std::size_t offset = c.wire.size();
      if (!f.seq || *f.seq < 0) {
        c.wire.append(c.wire, f.offset, f.size);
        c.frames.push_back(f);
        c.frames.back().offset = offset;
        continue;
      }
      std::string_view msg(c.wire.data() + f.offset + f.message, f.size - f.message);
      const std::uint64_t next = static_cast<std::uint64_t>(*f.seq) + k * span;
      std::string renumbered;
      renumbered.reserve(msg.size() + 9);
      renumbered.append(msg.substr(0, f.seq_at));
      renumbered.append(cbor_uint(next));
      renumbered.append(msg.substr(f.seq_at + f.seq_len));
      append_frame_header(c.wire, 0x2, renumbered.size());
      std::size_t message = c.wire.size() - offset;
      c.wire.append(renumbered);
      std::size_t len = cbor_uint(next).size();
      c.frames.push_back({offset, c.wire.size() - offset, static_cast<std::int64_t>(next), message, f.seq_at, len});
    }
  }
  return {};
}

std::optional<std::int64_t> cursor_param(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("cursor=")) {
      std::string_view v = pair.substr(7);
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size()) return n;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Shared with its reader, which may outlive the writer by a moment.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(const Options& o, const Corpus& c, tcp::socket s) : opt_(o), corpus_(c), socket_(std::move(s)) {}

  net::awaitable<void> run(std::optional<std::int64_t> cursor) {
    auto ex = socket_.get_executor();
    net::co_spawn(ex, drain(shared_from_this()), net::detached);
    ping_.emplace(ex);
    last_ping_ = Clock::now();
    if (opt_.delay_ms != 0) {
      net::steady_timer t(ex, std::chrono::milliseconds(opt_.delay_ms));
      co_await t.async_wait(kAwait);
    }
    bool ok = co_await send_corpus(cursor);
    boost::system::error_code ec;
    if (ok && opt_.then == Then::Close) {
      std::string close;
      append_frame_header(close, 0x8, 2);
      close.push_back(static_cast<char>(0x03));  // 1000, normal closure
      close.push_back(static_cast<char>(0xE8));
      co_await net::async_write(socket_, net::buffer(close), kAwait);
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      net::steady_timer t(ex);
      for (int i = 0; i < 200 && !peer_gone_; ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(kAwait);
      }
    } else if (ok && opt_.then == Then::Stall) {
      net::steady_timer t(ex);
      while (!peer_gone_) {
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(kAwait);
      }
    } else if (ok && opt_.then == Then::Hold) {
      auto every = std::chrono::milliseconds(opt_.ping_ms ? opt_.ping_ms : 1000);
      net::steady_timer t(ex);
      while (!peer_gone_) {
        t.expires_after(every);
        co_await t.async_wait(kAwait);
        if (!co_await ping()) break;
      }
    }
    socket_.close(ec);
  }

 private:
  // Reads and discards what the client sends (pongs, its close frame);
  // notices when it goes away.
  static net::awaitable<void> drain(std::shared_ptr<Client> self) {
    char buf[4096];
    while (true) {
      auto [ec, n] = co_await self->socket_.async_read_some(net::buffer(buf), kAwait);
      if (ec) break;
    }
    self->peer_gone_ = true;
  }

  net::awaitable<bool> ping() {
    std::string frame;
    append_frame_header(frame, 0x9, 9);
    frame += "tessaline";
    last_ping_ = Clock::now();
    auto [ec, n] = co_await net::async_write(socket_, net::buffer(frame), kAwait);
    co_return !ec;
  }

  net::awaitable<bool> ping_if_due() {
    if (opt_.ping_ms == 0 || Clock::now() - last_ping_ < std::chrono::milliseconds(opt_.ping_ms)) co_return true;
    co_return co_await ping();
  }

  net::awaitable<bool> send_corpus(std::optional<std::int64_t> cursor) {
    constexpr std::size_t kBatchBytes = 1 << 20;
    auto start = Clock::now();
    std::uint64_t sent = 0;
    std::vector<net::const_buffer> batch;
    std::size_t batch_bytes = 0;
    auto flush = [&]() -> net::awaitable<bool> {
      if (batch.empty()) co_return true;
      auto [ec, n] = co_await net::async_write(socket_, batch, kAwait);
      batch.clear();
      batch_bytes = 0;
      if (ec) co_return false;
      co_return co_await ping_if_due();
    };
    for (std::uint64_t loop = 0; opt_.loops == 0 || loop < opt_.loops; ++loop) {
      for (const auto& f : corpus_.frames) {
        if (f.seq && cursor && *f.seq <= *cursor) continue;
        if (opt_.rate > 0) {
          auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                 static_cast<double>(sent) / opt_.rate));
          if (due > Clock::now()) {
            if (!co_await flush()) co_return false;
            net::steady_timer t(socket_.get_executor(), due);
            co_await t.async_wait(kAwait);
          }
        }
        batch.emplace_back(corpus_.wire.data() + f.offset, f.size);
        batch_bytes += f.size;
        ++sent;
        if (opt_.drop_after != 0 && sent == opt_.drop_after) {
          co_await flush();
          co_return false;
        }
        if (batch_bytes >= kBatchBytes || opt_.rate > 0) {
          if (!co_await flush()) co_return false;
        }
      }
      if (peer_gone_) co_return false;
    }
    co_return co_await flush();
  }

  const Options& opt_;
  const Corpus& corpus_;
  tcp::socket socket_;
  std::optional<net::steady_timer> ping_;
  Clock::time_point last_ping_;
  bool peer_gone_ = false;
};

net::awaitable<void> serve(tcp::socket socket, const Options& opt, const Corpus& corpus) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  auto [ec, n] = co_await http::async_read(stream, buffer, req, kAwait);
  if (ec) co_return;
  std::string_view target(req.target().data(), req.target().size());
  if (!websocket::is_upgrade(req) || target.substr(0, target.find('?')) != kPath) {
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.body() = "not found\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, kAwait);
    co_return;
  }
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& r) { r.erase(http::field::server); }));
  auto [aec] = co_await ws.async_accept(req, kAwait);
  if (aec) co_return;
  // From here on the frames are written by hand, pre-encoded.
  auto client = std::make_shared<Client>(opt, corpus, std::move(beast::get_lowest_layer(ws).socket()));
  co_await client->run(cursor_param(target));
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Options& opt, const Corpus& corpus) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) continue;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(acceptor.get_executor(), serve(std::move(socket), opt, corpus), net::detached);
  }
}

template <class T>
bool parse_number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool renumber = false;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Why the argument is refused, empty when it is taken.
    std::string bad;
    auto number = [&](auto& out, std::string_view what) {
      auto v = value();
      if (!v) bad = fmt::format("{} needs a value", a);
      else if (!parse_number(*v, out)) bad = fmt::format("invalid {} value '{}': {}", a, *v, what);
    };
    if (a == "-h" || a == "--help") {
      fmt::print("{}{}", kUsage, kHelp);
      return 0;
    } else if (a == "--port") {
      number(opt.port, "a TCP port, 0 to 65535 (0: any free port)");
    } else if (a == "--rate") {
      number(opt.rate, "frames per second, 0 or more (0: as fast as the client reads)");
      if (bad.empty() && !(opt.rate >= 0 && opt.rate <= 1e9))
        bad = fmt::format("invalid --rate value '{}': frames per second, 0 or more (0: as fast as the client reads)",
                          args[i]);
    } else if (a == "--loop") {
      number(opt.loops, "a count, 0 or more (0: for ever)");
    } else if (a == "--renumber") {
      renumber = true;
    } else if (a == "--ping-ms") {
      number(opt.ping_ms, "milliseconds, 0 or more");
    } else if (a == "--drop-after") {
      number(opt.drop_after, "a count of frames, 0 or more (0: never)");
    } else if (a == "--delay-ms") {
      number(opt.delay_ms, "milliseconds, 0 or more");
    } else if (a == "--then") {
      auto v = value();
      if (v && *v == "close") opt.then = Then::Close;
      else if (v && *v == "drop") opt.then = Then::Drop;
      else if (v && *v == "hold") opt.then = Then::Hold;
      else if (v && *v == "stall") opt.then = Then::Stall;
      else if (!v) bad = "--then needs a value";
      else bad = fmt::format("invalid --then value '{}': one of close, drop, hold, stall", *v);
    } else if (!a.starts_with("-") && opt.corpus.empty()) {
      opt.corpus = a;
    } else {
      bad = fmt::format("unexpected argument '{}'", a);
    }
    if (!bad.empty()) {
      fmt::print(stderr, "error: {}\n{}", bad, kUsage);
      return 2;
    }
  }
  if (opt.corpus.empty()) {
    fmt::print(stderr, "error: no corpus file\n{}", kUsage);
    return 2;
  }
  auto corpus = load(opt.corpus);
  if (!corpus) return 1;
  if (renumber) {
    if (opt.loops == 0) {
      fmt::print(stderr, "error: --renumber needs a finite --loop count\n{}", kUsage);
      return 2;
    }
    if (auto bad_renumber = renumber_loops(*corpus, opt.loops); !bad_renumber.empty()) {
      fmt::print(stderr, "error: {}\n", bad_renumber);
      return 1;
    }
    opt.loops = 1;
  }

  net::io_context io(1);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), opt.port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "error: cannot listen on 127.0.0.1:{}: {}\n", opt.port, ec.message());
    return 1;
  }
  fmt::print("listening ws://127.0.0.1:{}{}\n", acceptor.local_endpoint().port(), kPath);
  std::fflush(stdout);

  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  net::co_spawn(io, accept_loop(acceptor, opt, *corpus), net::detached);
  io.run();
  return 0;
}
