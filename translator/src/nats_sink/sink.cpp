#include "nats_sink/sink.hpp"

#include <algorithm>  // std::lower_bound
#include <charconv>   // std::from_chars
#include <cerrno>     // errno
#include <cstdio>     // std::rename
#include <chrono>     // std::chrono
#include <cstring>    // std::strlen
#include <utility>    // std::exchange
#include <fcntl.h>    // open
#include <sys/stat.h> // mkdir
#include <unistd.h>   // close, read, write, fsync

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nats/nats.h>

#include "base/text.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "tessaline/ipc/frame.hpp"
#include "tessaline/split.hpp"

namespace tessaline::translator {

namespace net = boost::asio;

namespace {

constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
constexpr const char* kExpectedHeader = "Nats-Expected-Last-Sequence";
constexpr const char* kSeqHeader = "Tessaline-Seq";
constexpr const char* kIndexHeader = "Tessaline-Index";
constexpr const char* kDidHeader = "Tessaline-Did";

// How long publishes wait for their acknowledgements before a resync, and
// JetStream API calls for their answer.
constexpr auto kAckWait = std::chrono::seconds(5);
constexpr std::int64_t kApiWaitMs = 5000;
// Creating a replicated stream waits for its group to elect a leader, which
// a loaded cluster takes longer than that for.
constexpr std::int64_t kCreateWaitMs = 20000;
constexpr auto kMinRetry = std::chrono::milliseconds(250);
constexpr auto kMaxRetry = std::chrono::seconds(10);
// How often the sink thread looks at the watchdog and its record.
constexpr auto kTick = std::chrono::milliseconds(250);
// stop() waits this long for the sink thread; one stuck inside the client
// past it is left to the process's exit.
constexpr auto kStopWait = std::chrono::seconds(5);
// How long the connection's last callback is waited for once it is closed.
constexpr auto kCloseWait = std::chrono::seconds(2);
// Further ahead than a relay's next frame could be: another relay, or a
// broken one. (2^32 seqs at 10,000 a second are five days.)
constexpr std::uint64_t kSeqJump = std::uint64_t{1} << 32;
// A resync reads back at most this many messages for the last of its own.
constexpr std::uint64_t kMaxReadBack = 1000;
// Frames without a seq remembered, to know one the relay sends again.
constexpr std::size_t kSeqlessWindow = 256;
// Acknowledged events kept for a stream found behind its acknowledgements
// (a server that answered for what it did not store).
constexpr std::size_t kRecent = 1024;
// The largest message the service hands on: an event at the socket's frame
// limit with its headers.
constexpr std::uint64_t kLargestMessage = MAX_FRAME_BYTES + 512;

std::string status_text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (last && *last && text != last) text = fmt::format("{}: {}", text, last);
  return text;
}

std::string js_error_text(natsStatus s, jsErrCode code) {
  std::string text = status_text(s);
  if (code != 0) text += fmt::format(" (JetStream error {})", static_cast<int>(code));
  return text;
}

std::optional<nats::Position> position_of(natsMsg* msg) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) != NATS_OK || !id) return std::nullopt;
  return nats::parse_message_id(id);
}

// A message this service published: an id of its form with the seq, index
// and DID headers beside it, the first two agreeing with it.
std::optional<nats::Position> own_position(natsMsg* msg) {
  auto p = position_of(msg);
  if (!p) return std::nullopt;
  const char* seq = nullptr;
  const char* index = nullptr;
  const char* did = nullptr;
  if (natsMsgHeader_Get(msg, kSeqHeader, &seq) != NATS_OK || !seq || natsMsgHeader_Get(msg, kIndexHeader, &index) != NATS_OK ||
      !index || natsMsgHeader_Get(msg, kDidHeader, &did) != NATS_OK || !did)
    return std::nullopt;
  if (fmt::format("{}", p->seq) != seq || fmt::format("{}", p->index) != index) return std::nullopt;
  return p;
}

// The bytes the server counts against max_payload: the headers as the
// client writes them ("NATS/1.0\r\n", "Name: value\r\n" each, "\r\n") and
// the payload. The expected sequence counted at its widest.
std::uint64_t message_bytes(std::size_t id, std::size_t seq, std::size_t index, std::size_t did, std::size_t json) {
  auto line = [](const char* name, std::size_t value) { return std::strlen(name) + 2 + value + 2; };
  return 10 + line(kMsgIdHeader, id) + line(kSeqHeader, seq) + line(kIndexHeader, index) + line(kDidHeader, did) +
         line(kExpectedHeader, 20) + 2 + json;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sinks whose thread stayed inside the client at stop: kept alive for it.
std::vector<std::shared_ptr<NatsSink>>& left_behind() {
  static auto* list = new std::vector<std::shared_ptr<NatsSink>>;
  return *list;
}

}  // namespace

struct NatsCallbacks {
  static void ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    static_cast<NatsSink*>(closure)->on_ack(msg, pa, pae);
  }
  static void disconnected(natsConnection* nc, void* closure) { static_cast<NatsSink*>(closure)->on_disconnected(nc); }
  static void reconnected(natsConnection* nc, void* closure) { static_cast<NatsSink*>(closure)->on_reconnected(nc); }
  static void closed(natsConnection*, void* closure) {
    auto* self = static_cast<NatsSink*>(closure);
    {
      std::lock_guard lock(self->mu_);
      self->closed_ = true;
      self->connected_ = false;
      self->set_healthy_locked();
    }
    self->cv_.notify_all();
  }
  static void error(natsConnection* nc, natsSubscription*, natsStatus s, void* closure) {
    auto* self = static_cast<NatsSink*>(closure);
    const char* last = nullptr;
    natsConnection_GetLastError(nc, &last);
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS asynchronous error",
                  {log::display("err", self->redact(last && *last ? last : natsStatus_GetText(s)))});
  }
};

NatsSink::NatsSink(const NatsSettings& settings, const net::any_io_executor& ex, std::string record_path)
    : s_(settings),
      record_path_(std::move(record_path)),
      max_pending_(static_cast<std::size_t>(settings.max_pending)),
      low_water_(static_cast<std::size_t>(settings.max_pending) * 3 / 4),
      stall_(std::chrono::seconds(settings.ack_stall_secs)),
      room_(ex, 1),
      fatal_signal_(ex, 1) {}

Result<std::shared_ptr<NatsSink>> NatsSink::create(const NatsSettings& settings, const net::any_io_executor& ex,
                                                   std::string record_path) {
  std::shared_ptr<NatsSink> sink(new NatsSink(settings, ex, std::move(record_path)));
  if (auto r = sink->build_options(); !r) return fail(std::move(r.error()));
  if (auto r = sink->load_record(); !r) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS sink record unreadable, starting without it",
                  {log::str("path", lossy_utf8(sink->record_path_)), log::display("err", r.error().message())});
    sink->record_ = {};
  }
  sink->accepted_ = sink->record_.acked;
  metrics::export_nats(settings.stream);
  sink->published_ = &metrics::nats_published().child(settings.stream);
  sink->acknowledged_ = &metrics::nats_acknowledged().child(settings.stream);
  return sink;
}

NatsSink::~NatsSink() {
  stop();
  if (opts_) natsOptions_Destroy(opts_);
}

std::string NatsSink::redact(std::string text) const {
  for (const std::string* secret : {&s_.password, &s_.token}) {
    if (secret->empty()) continue;
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at))
      text.replace(at, secret->size(), "[redacted]");
  }
  return text;
}

std::string NatsSink::servers_text() const {
  std::vector<std::string> shown;
  for (const auto& u : s_.urls) shown.push_back(redact_url(u));
  return redact(fmt::format("{}", fmt::join(shown, ",")));
}

Result<void> NatsSink::build_options() {
  auto check = [&](natsStatus st, std::string_view what) -> Result<void> {
    if (st == NATS_OK) return {};
    return fail(Error(redact(fmt::format("NATS {}: {}", what, status_text(st)))));
  };
  auto readable = [](const std::string& path, std::string_view key) -> Result<void> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error(fmt::format("NATS {} {}: {} (os error {})", key, path, std::strerror(errno), errno)));
    ::close(fd);
    return {};
  };
  if (auto r = check(natsOptions_Create(&opts_), "options"); !r) return r;
  std::vector<const char*> servers;
  bool tls = false;
  for (const auto& u : s_.urls) {
    servers.push_back(u.c_str());
    tls = tls || u.starts_with("tls://");
  }
  if (auto r = check(natsOptions_SetServers(opts_, servers.data(), static_cast<int>(servers.size())), "servers"); !r)
    return r;
  natsOptions_SetName(opts_, "tessaline-translator");
  natsOptions_SetTimeout(opts_, 2000);
  natsOptions_SetMaxReconnect(opts_, -1);
  natsOptions_SetReconnectWait(opts_, 250);
  natsOptions_SetPingInterval(opts_, 5000);
  natsOptions_SetMaxPingsOut(opts_, 2);
  // The configured servers are the truth: a server cannot grow the list
  // (nor spin the client on a huge one).
  natsOptions_SetIgnoreDiscoveredServers(opts_, s_.ignore_discovered_servers);
  natsOptions_SetDisconnectedCB(opts_, &NatsCallbacks::disconnected, this);
  natsOptions_SetReconnectedCB(opts_, &NatsCallbacks::reconnected, this);
  natsOptions_SetErrorHandler(opts_, &NatsCallbacks::error, this);
  natsOptions_SetClosedCB(opts_, &NatsCallbacks::closed, this);
  if (!s_.credentials_file.empty()) {
    if (auto r = readable(s_.credentials_file, "credentials_file"); !r) return r;
    if (auto r = check(natsOptions_SetUserCredentialsFromFiles(opts_, s_.credentials_file.c_str(), nullptr),
                       "credentials_file");
        !r)
      return r;
  }
  if (!s_.user.empty())
    if (auto r = check(natsOptions_SetUserInfo(opts_, s_.user.c_str(), s_.password.c_str()), "user"); !r) return r;
  if (!s_.token.empty())
    if (auto r = check(natsOptions_SetToken(opts_, s_.token.c_str()), "token"); !r) return r;
  if (tls || !s_.tls_ca_file.empty())
    if (auto r = check(natsOptions_SetSecure(opts_, true), "TLS"); !r) return r;
  if (!s_.tls_ca_file.empty()) {
    if (auto r = readable(s_.tls_ca_file, "tls_ca_file"); !r) return r;
    if (auto r = check(natsOptions_LoadCATrustedCertificates(opts_, s_.tls_ca_file.c_str()),
                       fmt::format("tls_ca_file {}", s_.tls_ca_file));
        !r)
      return r;
  }
  return {};
}

// The record: "epoch E" and, once anything was acknowledged, "acked E SEQ
// INDEX STREAM_SEQ", one per line.
Result<void> NatsSink::load_record() {
  if (record_path_.empty()) return {};
  int fd = ::open(record_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return fail(Error(fmt::format("{} (os error {})", std::strerror(errno), errno)));
  }
  std::string text(4096, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return fail(Error(fmt::format("{} (os error {})", std::strerror(errno), errno)));
  text.resize(static_cast<std::size_t>(n));
  Record r;
  bool epoch = false;
  for (std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    auto words = split(line, ' ');
    std::vector<std::string_view> w(words.begin(), words.end());
    auto num = [](std::string_view t, auto& out) {
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      return ec == std::errc() && end == t.data() + t.size();
    };
    if (w.size() == 2 && w[0] == "epoch" && num(w[1], r.epoch)) {
      epoch = true;
    } else if (w.size() == 5 && w[0] == "acked") {
      nats::Position p;
      if (!num(w[1], p.epoch) || !num(w[2], p.seq) || !num(w[3], p.index) || !num(w[4], r.stream_seq))
        return fail(Error(fmt::format("malformed line {:?}", std::string(line))));
      r.acked = p;
    } else {
      return fail(Error(fmt::format("malformed line {:?}", std::string(line))));
    }
  }
  if (!epoch) return fail(Error("no epoch line"));
  record_ = r;
  return {};
}

void NatsSink::save_record(const Record& r) {
  if (record_path_.empty()) return;
  std::string text = fmt::format("epoch {}\n", r.epoch);
  if (r.acked) text += fmt::format("acked {} {} {} {}\n", r.acked->epoch, r.acked->seq, r.acked->index, r.stream_seq);
  const std::string tmp = record_path_ + ".tmp";
  auto write_all = [&]() -> int {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return e;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    int e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (e == 0 && std::rename(tmp.c_str(), record_path_.c_str()) != 0) e = errno;
    return e;
  };
  int e = write_all();
  if (e == ENOENT) {
    // The cursor file's directory, made on its first save: made here too.
    auto slash = record_path_.rfind('/');
    if (slash != std::string::npos && slash > 0) ::mkdir(record_path_.substr(0, slash).c_str(), 0755);
    e = write_all();
  }
  if (e != 0 && !record_failing_) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS sink record not saved",
                  {log::str("path", lossy_utf8(record_path_)),
                   log::display("err", fmt::format("{} (os error {})", std::strerror(e), e))});
  }
  record_failing_ = e != 0;
}

void NatsSink::start() { thread_ = std::thread([self = shared_from_this()] { self->thread_main(); }); }

void NatsSink::stop() {
  if (stopping_.exchange(true) && !thread_.joinable()) return;
  // The flag is seen at the sink thread's next tick at the latest, even
  // when the lock cannot be had.
  cv_.notify_all();
  // Waits on the channels end now, while their executor still runs: none may
  // be left for the runtime's teardown.
  room_.close();
  fatal_signal_.close();
  if (thread_.joinable()) {
    std::unique_lock lock(done_mu_);
    bool done = done_cv_.wait_for(lock, kStopWait, [&] { return done_; });
    lock.unlock();
    if (done) {
      thread_.join();
    } else {
      // Stuck inside the client (a server that floods it): the process
      // ends without it.
      TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS client did not stop in time, left behind",
                    {log::unum("waited_secs", static_cast<std::uint64_t>(kStopWait.count()))});
      thread_.detach();
      left_behind().push_back(shared_from_this());
      abandoned_ = true;
    }
  }
  healthy_ = false;
  metrics::nats_connected().set(0);
}

void NatsSink::upstream_from(std::optional<std::int64_t> cursor) {
  std::lock_guard lock(mu_);
  cursor_sent_ = cursor;
  connection_last_.reset();
  seqless_here_.clear();
}

std::optional<nats::Position> NatsSink::frame_start(std::optional<std::int64_t> seq, std::string_view message) {
  std::unique_lock lock(mu_);
  const std::uint32_t epoch = record_.epoch;
  if (!seq) {
    // A relay may send such a frame again: it keeps its first position, so
    // that it is recognised as stored.
    // The k-th such frame of this connection is the k-th of those bytes
    // seen before: a relay may send the same bytes twice on purpose.
    const std::uint64_t h = fnv1a(message);
    std::size_t k = seqless_here_[h]++;
    for (const auto& [hash, pos] : seqless_)
      if (hash == h && k-- == 0) return pos;
    nats::Position p{last_frame_.value_or(0), 0, epoch};
    if (accepted_ && accepted_->epoch == epoch && *accepted_ >= p) p = {accepted_->seq, accepted_->index + 1, epoch};
    seqless_.emplace_back(h, p);
    if (seqless_.size() > kSeqlessWindow) seqless_.pop_front();
    return p;
  }
  const std::int64_t s = *seq;
  std::optional<std::int64_t> before;
  bool jump = false;
  if (connection_last_ && s < *connection_last_) {
    before = connection_last_;
  } else if (!connection_last_ && cursor_sent_ && s <= *cursor_sent_) {
    before = cursor_sent_;
  } else if (!connection_last_ && !cursor_sent_ && !last_frame_ && record_.acked && record_.acked->epoch == epoch &&
             s <= record_.acked->seq) {
    // A relay without a cursor gives its live end: lower than what was
    // stored means another relay (the cursor file removed to reach it).
    before = record_.acked->seq;
  } else {
    std::optional<std::int64_t> top = connection_last_;
    if (last_frame_ && (!top || *last_frame_ > *top)) top = last_frame_;
    if (record_.acked && record_.acked->epoch == epoch && (!top || record_.acked->seq > *top)) top = record_.acked->seq;
    if (top && s > *top && static_cast<std::uint64_t>(s) - static_cast<std::uint64_t>(*top) > kSeqJump) {
      before = top;
      jump = true;
    }
  }
  connection_last_ = s;
  if (before) {
    ++record_.epoch;
    last_frame_.reset();
    jumped_ = jump;
    epoch_frames_ = 0;
    seqless_.clear();
    seqless_here_.clear();
    std::uint32_t now = record_.epoch;
    lock.unlock();
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats,
                  "relay seq went back or jumped: taken as another relay's, its events stored after the others",
                  {log::num("previous", *before), log::num("seq", s), log::unum("epoch", now)});
    return nats::Position{s, 0, now};
  }
  // The relay replays from the cursor after a reconnect: what this
  // process already handed on is skipped, not only for the stream.
  if (last_frame_ && s <= *last_frame_) return std::nullopt;
  return nats::Position{s, 0, epoch};
}

void NatsSink::publish(const Event& e, nats::Position p) {
  {
    // A replay of what the stream or the queue already has.
    std::lock_guard lock(mu_);
    if (accepted_ && p <= *accepted_) return;
  }
  Entry entry;
  entry.pos = p;
  const std::string_view json = e.json;
  const std::string_view did = e.did;
  nats::append_subject(entry.data, s_.subject_prefix, e);
  entry.subject_len = static_cast<std::uint32_t>(entry.data.size());
  entry.data.reserve(entry.data.size() + did.size() + json.size() + 2);
  entry.data.push_back('\0');
  entry.data.append(did);
  entry.data.push_back('\0');
  entry.data.append(json);
  entry.did_len = static_cast<std::uint32_t>(did.size());
  entry.bytes = message_bytes(nats::message_id(p).view().size(), fmt::formatted_size("{}", p.seq),
                              fmt::formatted_size("{}", p.index), did.size(), json.size());
  std::unique_lock lock(mu_);
  // A resync may have found it stored while the entry was built.
  if (accepted_ && p <= *accepted_) return;
  accepted_ = p;
  queue_.push_back(std::move(entry));
  update_size_locked();
  // Once stopping, the connection may be gone: the cursor holds the rest.
  if (!broken_ && connected_ && !stopping_) {
    send_locked(queue_.back());
    pop_acked_locked();
  }
}

void NatsSink::frame_done(std::int64_t seq) {
  std::lock_guard lock(mu_);
  if (!last_frame_ || seq > *last_frame_) last_frame_ = seq;
  ++epoch_frames_;
}

std::optional<std::int64_t> NatsSink::safe_cursor() const {
  std::lock_guard lock(mu_);
  if (!last_frame_) return std::nullopt;
  // One frame far ahead may be a broken one: the file does not take its seq
  // (a relay would refuse it as a cursor) until the relay goes on from it.
  if (jumped_ && epoch_frames_ < 2) return std::nullopt;
  if (queue_.empty()) return last_frame_;
  const nats::Position& oldest = queue_.front().pos;
  // Waiting on a former relay's event: no cursor of this one says where
  // that is, so the file keeps what it holds.
  if (oldest.epoch != record_.epoch) return std::nullopt;
  // Frames before the oldest unconfirmed event are whole in the stream.
  return std::min(*last_frame_, oldest.seq - 1);
}

bool NatsSink::storing() const {
  std::int64_t since = waiting_since_.load(std::memory_order_relaxed);
  if (since == 0) return true;
  return steady_ns() - since < std::chrono::duration_cast<std::chrono::nanoseconds>(stall_).count();
}

net::awaitable<void> NatsSink::wait_room() {
  while (size_.load() >= max_pending_) {
    waiting_room_.store(true);
    if (size_.load() < max_pending_) break;
    {
      std::lock_guard lock(mu_);
      if (stopping_) co_return;
    }
    auto [ec] = co_await room_.async_receive(net::as_tuple(net::use_awaitable));
    if (ec) break;  // closed: stopping
  }
  waiting_room_.store(false);
}

net::awaitable<Result<void>> NatsSink::run() {
  auto [ec] = co_await fatal_signal_.async_receive(net::as_tuple(net::use_awaitable));
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = fatal_text_;
  }
  if (ec || text.empty()) co_return Result<void>();  // stopped
  co_return fail(Error(text));
}

void NatsSink::fatal(std::string text) {
  {
    std::lock_guard lock(mu_);
    fatal_text_ = std::move(text);
  }
  fatal_signal_.try_send(boost::system::error_code{});
}

void NatsSink::update_size_locked() {
  size_.store(queue_.size());
  metrics::nats_pending().set(static_cast<std::int64_t>(queue_.size()));
  if (queue_.empty()) waiting_since_.store(0, std::memory_order_relaxed);
  else if (waiting_since_.load(std::memory_order_relaxed) == 0) waiting_since_.store(steady_ns(), std::memory_order_relaxed);
  if (queue_.size() <= low_water_ && waiting_room_.exchange(false)) room_.try_send(boost::system::error_code{});
}

void NatsSink::set_healthy_locked() {
  bool h = connected_ && ready_;
  healthy_ = h;
  metrics::nats_connected().set(h ? 1 : 0);
}

void NatsSink::skip_too_large_locked(Entry& e) {
  // The server would refuse it each time: resending would stop the whole
  // service behind it.
  e.state = State::Acked;
  e.stream_seq = 0;
  metrics::nats_failed().add(metrics::label(metrics::NatsFail::TooLarge), 1);
  TESSALINE_LOG(log::Level::Error, log::kTargetNats,
                "NATS event larger than the server's max_payload, skipped: raise max_payload in the server's "
                "configuration",
                {log::num("seq", e.pos.seq), log::unum("index", e.pos.index), log::unum("size", e.bytes),
                 log::num("max_payload", max_payload_)});
}

void NatsSink::send_locked(Entry& e) {
  if (max_payload_ > 0 && e.bytes > static_cast<std::uint64_t>(max_payload_)) {
    skip_too_large_locked(e);
    return;
  }
  char expected[24], seq[24], index[12];
  *fmt::format_to(expected, "{}", next_expected_) = '\0';
  *fmt::format_to(seq, "{}", e.pos.seq) = '\0';
  *fmt::format_to(index, "{}", e.pos.index) = '\0';
  auto id = nats::message_id(e.pos);
  const char* subject = e.data.c_str();
  const char* did = subject + e.subject_len + 1;
  const char* json = did + e.did_len + 1;
  natsMsg* msg = nullptr;
  if (natsMsg_Create(&msg, subject, nullptr, json, static_cast<int>(e.data.size() - e.subject_len - e.did_len - 2)) !=
      NATS_OK)
    throw std::bad_alloc();
  if (natsMsgHeader_Set(msg, kMsgIdHeader, id.text) != NATS_OK || natsMsgHeader_Set(msg, kSeqHeader, seq) != NATS_OK ||
      natsMsgHeader_Set(msg, kIndexHeader, index) != NATS_OK || natsMsgHeader_Set(msg, kDidHeader, did) != NATS_OK ||
      natsMsgHeader_Set(msg, kExpectedHeader, expected) != NATS_OK) {
    natsMsg_Destroy(msg);
    throw std::bad_alloc();
  }
  // No per-message wait (the library's costs a timer per publish): the
  // sink thread watches for answers that stop coming.
  jsPubOptions po;
  jsPubOptions_Init(&po);
  natsMsg* sent = msg;
  natsStatus st = js_PublishMsgAsync(js_, &msg, &po);
  if (st != NATS_OK) {
    if (msg) natsMsg_Destroy(msg);
    if (st == NATS_MAX_PAYLOAD) {
      // The client holds the limit of the server's last INFO, which may
      // have changed it, or left it out (then nothing could be sent).
      const std::int64_t now = natsConnection_GetMaxPayload(nc_);
      if (now <= 0) {
        closed_ = true;
        e.state = State::Unsent;
        report_failure_locked(metrics::NatsFail::Disconnected, "the server announced no max_payload", e.pos.seq);
        cv_.notify_all();
        return;
      }
      max_payload_ = now;
      skip_too_large_locked(e);
      return;
    }
    // Not sent (no connection, or its buffer is full): it goes again after
    // the next resync.
    e.state = State::Unsent;
    report_failure_locked(metrics::NatsFail::Disconnected, status_text(st), e.pos.seq);
    cv_.notify_all();
    return;
  }
  e.sent = sent;  // the library's until the answer
  e.state = State::InFlight;
  e.stream_seq = ++next_expected_;
  if (in_flight_++ == 0) last_progress_ = std::chrono::steady_clock::now();
  published_->fetch_add(1, std::memory_order_relaxed);
}

NatsSink::Entry* NatsSink::find_in_flight_locked(nats::Position p, const void* msg) {
  auto it = std::lower_bound(queue_.begin(), queue_.end(), p, [](const Entry& e, nats::Position q) { return e.pos < q; });
  if (it == queue_.end() || it->pos != p || it->state != State::InFlight || it->sent != msg) return nullptr;
  return &*it;
}

void NatsSink::take_back_locked() {
  // Whatever is in flight is resent: its answer may never come, and a late
  // one no longer names what is in flight.
  for (Entry& e : queue_) {
    if (e.state != State::InFlight) continue;
    e.state = State::Failed;
    e.sent = nullptr;
  }
  in_flight_ = 0;
}

void NatsSink::pop_acked_locked() {
  bool popped = false;
  while (!queue_.empty() && queue_.front().state == State::Acked) {
    // Skipped ones (too large) have no sequence and are not kept.
    if (queue_.front().stream_seq > 0) {
      recent_.push_back(std::move(queue_.front()));
      if (recent_.size() > kRecent) recent_.pop_front();
    }
    queue_.pop_front();
    popped = true;
  }
  if (popped) {
    if (!queue_.empty()) waiting_since_.store(steady_ns(), std::memory_order_relaxed);
    update_size_locked();
  }
}

void NatsSink::fail_locked(Entry& e, metrics::NatsFail reason, std::string_view text) {
  e.state = State::Failed;
  report_failure_locked(reason, text, e.pos.seq);
}

void NatsSink::report_failure_locked(metrics::NatsFail reason, std::string_view text, std::int64_t seq,
                                     std::uint64_t count) {
  metrics::nats_failed().add(metrics::label(reason), count);
  // One line per episode: the refusals that follow the first failure are
  // its consequence.
  if (!failing_) {
    failing_ = true;
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS publish failed, will resend",
                  {log::str("reason", metrics::label(reason)), log::display("err", redact(std::string(text))),
                   log::num("seq", seq)});
  }
  broken_ = true;
}

void NatsSink::on_ack(natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae) {
  std::unique_lock lock(mu_);
  // Answers come in order: the oldest entry is nearly always the one.
  Entry* e = nullptr;
  for (std::size_t i = 0; i < queue_.size() && i < 4 && !e; ++i)
    if (queue_[i].state == State::InFlight && queue_[i].sent == msg) e = &queue_[i];
  if (!e) {
    lock.unlock();
    auto pos = position_of(msg);
    lock.lock();
    e = pos ? find_in_flight_locked(*pos, msg) : nullptr;
  }
  if (!e) {
    // Taken back by a resync meanwhile.
    lock.unlock();
    natsMsg_Destroy(msg);
    return;
  }
  --in_flight_;
  e->sent = nullptr;
  if (pa) {
    // Only the answer the expected-sequence header implies says that this
    // message is stored where it must be.
    const bool stream_ok = pa->Stream && s_.stream == pa->Stream;
    if (stream_ok && pa->Duplicate) {
      // Stored before under the same id (a resend inside the duplicate
      // window): stored, though not where the pipeline expected.
      e->state = State::Acked;
      broken_ = true;
    } else if (!stream_ok || pa->Sequence != e->stream_seq) {
      fail_locked(*e, metrics::NatsFail::BadAck,
                  fmt::format("acknowledgement names stream {} sequence {}, expected {} sequence {}",
                              pa->Stream ? pa->Stream : "(none)", pa->Sequence, s_.stream, e->stream_seq));
    } else {
      e->state = State::Acked;
    }
    if (e->state == State::Acked) {
      last_progress_ = std::chrono::steady_clock::now();
      acknowledged_->fetch_add(1, std::memory_order_relaxed);
      ++stream_msgs_;
      e->stream_seq = pa->Sequence;
      if (!record_.acked || *record_.acked < e->pos) {
        record_.acked = e->pos;
        if (!pa->Duplicate) record_.stream_seq = pa->Sequence;
      }
      pop_acked_locked();
    }
  } else {
    using metrics::NatsFail;
    NatsFail reason = NatsFail::Rejected;
    if (pae->Err == NATS_TIMEOUT) reason = NatsFail::Timeout;
    else if (pae->ErrCode == JSStreamWrongLastSequenceErr) reason = NatsFail::OutOfOrder;
    else if (pae->Err == NATS_NO_RESPONDERS) reason = NatsFail::NoResponders;
    else if (pae->ErrCode == 0 && pae->Err != NATS_ERR) reason = NatsFail::Disconnected;
    std::string text = pae->ErrText ? pae->ErrText : natsStatus_GetText(pae->Err);
    fail_locked(*e, reason, text);
  }
  // The sink thread only cares once something failed.
  bool wake = broken_;
  lock.unlock();
  natsMsg_Destroy(msg);
  if (wake) cv_.notify_all();
}

void NatsSink::on_disconnected(natsConnection* nc) {
  {
    std::lock_guard lock(mu_);
    if (!connected_ || stopping_) return;
    connected_ = false;
    set_healthy_locked();
  }
  const char* last = nullptr;
  natsConnection_GetLastError(nc, &last);
  TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS disconnected",
                {log::display("err", redact(last && *last ? last : "connection lost"))});
}

void NatsSink::on_reconnected(natsConnection* nc) {
  char url[256] = {0};
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  const std::int64_t max_payload = natsConnection_GetMaxPayload(nc);
  bool small = false;
  {
    std::lock_guard lock(mu_);
    if (max_payload <= 0) {
      // Every publish would fail: the sink thread makes a new connection.
      closed_ = true;
    } else {
      small = max_payload != max_payload_ && static_cast<std::uint64_t>(max_payload) < kLargestMessage;
      max_payload_ = max_payload;
      connected_ = true;
    }
    // What was in flight may never be answered: settled by a resync.
    broken_ = true;
    set_healthy_locked();
  }
  cv_.notify_all();
  TESSALINE_LOG(log::Level::Info, log::kTargetNats, "NATS connected", {log::str("server", redact(redact_url(url)))});
  if (small) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats,
                  "NATS server max_payload is below the largest event the service passes: larger events are "
                  "skipped; raise max_payload in the server's configuration",
                  {log::num("max_payload", max_payload), log::unum("largest", kLargestMessage)});
  }
}

bool NatsSink::connect() {
  natsStatus st = natsConnection_Connect(&nc_, opts_);
  if (st != NATS_OK) {
    nc_ = nullptr;
    std::string err = redact(status_text(st));
    // Once per episode, and again when the reason changes.
    if (err != connect_error_) {
      TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS connection failed, retrying",
                    {log::str("servers", servers_text()), log::display("err", err)});
      connect_error_ = err;
    }
    return false;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kApiWaitMs;
  jo.PublishAsync.AckHandler = &NatsCallbacks::ack;
  jo.PublishAsync.AckHandlerClosure = this;
  st = natsConnection_JetStream(&js_, nc_, &jo);
  if (st != NATS_OK) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS JetStream context failed, retrying",
                  {log::display("err", redact(status_text(st)))});
    js_ = nullptr;
    teardown();
    return false;
  }
  const std::int64_t max_payload = natsConnection_GetMaxPayload(nc_);
  if (max_payload <= 0) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats,
                  "NATS server announced no max_payload: nothing could be published, retrying",
                  {log::str("servers", servers_text())});
    teardown();
    return false;
  }
  connect_error_.clear();
  char url[256] = {0};
  natsConnection_GetConnectedUrl(nc_, url, sizeof url);
  bool small;
  {
    std::lock_guard lock(mu_);
    small = max_payload != max_payload_ && static_cast<std::uint64_t>(max_payload) < kLargestMessage;
    max_payload_ = max_payload;
    connected_ = natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
    broken_ = true;
  }
  TESSALINE_LOG(log::Level::Info, log::kTargetNats, "NATS connected", {log::str("server", redact(redact_url(url)))});
  if (small) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats,
                  "NATS server max_payload is below the largest event the service passes: larger events are "
                  "skipped; raise max_payload in the server's configuration",
                  {log::num("max_payload", max_payload), log::unum("largest", kLargestMessage)});
  }
  return true;
}

void NatsSink::teardown() {
  if (!nc_) return;
  if (js_) {
    // The library's pending publishes come back and are freed: each is
    // rebuilt from its entry when resent.
    bool any;
    {
      std::lock_guard lock(mu_);
      any = in_flight_ > 0;
    }
    natsMsgList pending{};
    if (any && js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
  }
  natsConnection_Close(nc_);
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kCloseWait, [&] { return closed_; });
    take_back_locked();
  }
  if (js_) jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
  js_ = nullptr;
  nc_ = nullptr;
  std::lock_guard lock(mu_);
  closed_ = false;
  connected_ = false;
  ready_ = false;
  broken_ = true;
  set_healthy_locked();
}

Result<bool> NatsSink::prepare_stream() {
  const std::string wanted = s_.subject_prefix + ".>";
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_GetStreamInfo(&si, js_, s_.stream.c_str(), nullptr, &jerr);
  if (st == NATS_OK) {
    bool covered = false;
    std::vector<std::string> subjects;
    for (int i = 0; si->Config && i < si->Config->SubjectsLen; ++i) {
      subjects.emplace_back(si->Config->Subjects[i]);
      covered = covered || nats::subject_covers(subjects.back(), s_.subject_prefix);
    }
    jsStreamInfo_Destroy(si);
    stream_error_.clear();
    if (!covered) {
      return fail(Error(fmt::format(
          "NATS stream {} exists with subjects [{}], which do not take {}: it is left as it is; choose another stream "
          "or subject_prefix, or add the subject to the stream",
          s_.stream, fmt::join(subjects, ", "), wanted)));
    }
    return true;
  }
  if (jerr != JSStreamNotFoundErr && st != NATS_NOT_FOUND) {
    std::string err = redact(js_error_text(st, jerr));
    // Once per episode, and again when the reason changes.
    if (err != stream_error_) {
      TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS stream lookup failed, retrying",
                    {log::str("stream", s_.stream), log::display("err", err)});
      stream_error_ = err;
    }
    return false;
  }
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {wanted.c_str()};
  cfg.Name = s_.stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.MaxAge = static_cast<std::int64_t>(s_.max_age_secs) * 1000000000;
  cfg.MaxBytes = s_.max_bytes == 0 ? -1 : static_cast<std::int64_t>(s_.max_bytes);
  cfg.Duplicates = static_cast<std::int64_t>(s_.duplicate_window_secs) * 1000000000;
  cfg.Replicas = static_cast<std::int64_t>(s_.replicas);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kCreateWaitMs;
  jerr = static_cast<jsErrCode>(0);
  st = js_AddStream(&si, js_, &cfg, &jo, &jerr);
  if (st != NATS_OK) {
    std::string text = redact(js_error_text(st, jerr));
    // Another stream already takes these subjects: a setting to change, not
    // a moment to wait out.
    if (jerr == JSStreamSubjectOverlapErr)
      return fail(Error(fmt::format("NATS stream {} cannot be created: its subjects {} overlap another stream's: {}",
                                    s_.stream, wanted, text)));
    if (text != stream_error_) {
      TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS stream creation failed, retrying",
                    {log::str("stream", s_.stream), log::display("err", text)});
      stream_error_ = text;
    }
    return false;
  }
  stream_error_.clear();
  jsStreamInfo_Destroy(si);
  TESSALINE_LOG(log::Level::Info, log::kTargetNats, "NATS stream created",
                {log::str("stream", s_.stream), log::str("subjects", wanted), log::unum("replicas", s_.replicas)});
  return true;
}

bool NatsSink::resync() {
  {
    bool any;
    {
      std::lock_guard lock(mu_);
      any = in_flight_ > 0;
    }
    // (The library's list exists only after a first asynchronous publish.)
    natsMsgList pending{};
    if (any && js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
    std::lock_guard lock(mu_);
    take_back_locked();
  }

  // What the stream holds last.
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_GetStreamInfo(&si, js_, s_.stream.c_str(), nullptr, &jerr);
  if (st != NATS_OK) {
    if (jerr == JSStreamNotFoundErr || st == NATS_NOT_FOUND) {
      std::uint64_t lost;
      {
        std::lock_guard lock(mu_);
        lost = stream_msgs_;
        stream_msgs_ = 0;
        recent_.clear();
        record_.stream_seq = 0;
        ready_ = false;
        set_healthy_locked();
      }
      TESSALINE_LOG(log::Level::Error, log::kTargetNats,
                    "NATS stream gone, creating it again: the events it held are lost with it",
                    {log::str("stream", s_.stream), log::unum("lost", lost)});
      return false;
    }
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS stream state unavailable, retrying",
                  {log::display("err", redact(js_error_text(st, jerr)))});
    return false;
  }
  const std::uint64_t last_seq = si->State.LastSeq;
  const std::uint64_t first_seq = si->State.FirstSeq;
  const std::uint64_t msgs = si->State.Msgs;
  jsStreamInfo_Destroy(si);

  // The last message this service published: others may publish under the
  // same subjects, and what they send says nothing of this service's.
  std::optional<nats::Position> landed;
  std::uint64_t landed_seq = 0, foreign = 0, foreign_seq = 0;
  for (std::uint64_t q = last_seq; msgs > 0 && q > 0 && q >= first_seq && last_seq - q < kMaxReadBack; --q) {
    natsMsg* m = nullptr;
    jerr = static_cast<jsErrCode>(0);
    st = js_GetMsg(&m, js_, s_.stream.c_str(), q, nullptr, &jerr);
    if (st == NATS_OK) {
      landed = own_position(m);
      natsMsg_Destroy(m);
      if (landed) {
        landed_seq = q;
        break;
      }
      if (foreign++ == 0) foreign_seq = q;
    } else if (jerr != JSNoMessageFoundErr && st != NATS_NOT_FOUND) {
      TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS stream state unavailable, retrying",
                    {log::display("err", redact(js_error_text(st, jerr)))});
      return false;
    }
  }
  if (foreign > 0) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats,
                  "NATS stream holds messages this service did not publish, skipped: only the service should "
                  "publish under its subjects",
                  {log::str("stream", s_.stream), log::unum("count", foreign), log::unum("stream_seq", foreign_seq)});
  }

  std::unique_lock lock(mu_);
  const std::uint64_t acked_seq = record_.stream_seq;
  const bool behind = last_seq < acked_seq;
  std::size_t requeued = 0;
  if (behind) {
    record_.stream_seq = last_seq;
    // What was acknowledged past the stream's end and is still at hand goes
    // again, first.
    while (!recent_.empty() && recent_.back().stream_seq > last_seq) {
      Entry e = std::move(recent_.back());
      recent_.pop_back();
      e.state = State::Failed;
      e.stream_seq = 0;
      queue_.push_front(std::move(e));
      ++requeued;
    }
  }
  stream_msgs_ = msgs;
  std::optional<std::uint32_t> adopted;
  if (landed && landed->epoch > record_.epoch) {
    // The stream knows a later relay than the sink's record (which was
    // lost): everything queued moves past it, nothing is taken as stored.
    adopted = landed->epoch + 1;
    record_.epoch = *adopted;
    for (Entry& e : queue_) e.pos.epoch = *adopted;
    if (accepted_) accepted_->epoch = *adopted;
    for (auto& s : seqless_) s.second.epoch = *adopted;
  }
  std::size_t dropped = 0, resent = 0;
  if (landed && !adopted) {
    // Everything up to the stream's last event is in it: its answer was lost.
    while (!queue_.empty() && queue_.front().pos <= *landed) {
      if (queue_.front().state != State::Acked) {
        ++dropped;
        acknowledged_->fetch_add(1, std::memory_order_relaxed);
      }
      queue_.pop_front();
    }
    if (!accepted_ || *accepted_ < *landed) accepted_ = landed;
    if (!record_.acked || *record_.acked < *landed) {
      record_.acked = landed;
      record_.stream_seq = landed_seq;
    }
  }
  next_expected_ = last_seq;
  broken_ = false;
  failing_ = false;
  for (Entry& e : queue_) {
    if (e.state == State::Acked || e.state == State::InFlight) continue;
    if (!connected_ || stopping_) {
      broken_ = true;
      break;
    }
    send_locked(e);
    if (broken_) break;
    if (e.state == State::InFlight) ++resent;
  }
  if (dropped > 0 && !queue_.empty()) waiting_since_.store(steady_ns(), std::memory_order_relaxed);
  pop_acked_locked();
  update_size_locked();
  bool ok = !broken_;
  lock.unlock();
  if (behind) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats,
                  "NATS stream holds less than it acknowledged: acknowledged events are lost unless sent again",
                  {log::str("stream", s_.stream), log::unum("stream_last_seq", last_seq),
                   log::unum("acknowledged_seq", acked_seq), log::unum("sent_again", requeued)});
  }
  if (adopted) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats,
                  "NATS stream holds events of a later relay than the sink's record: the record was lost",
                  {log::str("stream", s_.stream), log::unum("epoch", *adopted)});
  }
  if (dropped || resent) {
    TESSALINE_LOG(log::Level::Info, log::kTargetNats, "NATS stream resumed",
                  {log::str("stream", s_.stream), log::unum("stream_last_seq", last_seq),
                   log::unum("already_stored", dropped), log::unum("sent", resent)});
  }
  return ok;
}

void NatsSink::thread_main() {
  auto delay = std::chrono::steady_clock::duration(kMinRetry);
  auto pause = [&] {
    const auto until = std::chrono::steady_clock::now() + delay;
    std::unique_lock lock(mu_);
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kTick, until - std::chrono::steady_clock::now()));
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kMaxRetry);
  };
  auto stopping = [&] { return stopping_.load(); };
  Record saved;
  {
    std::lock_guard lock(mu_);
    saved = record_;
  }
  auto keep_record = [&] {
    Record now;
    {
      std::lock_guard lock(mu_);
      now = record_;
    }
    if (now == saved) return;
    save_record(now);
    saved = now;
  };
  while (!stopping()) {
    keep_record();
    if (!nc_) {
      if (!connect()) {
        pause();
        continue;
      }
    }
    bool closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    // A server may announce no max_payload after the connection is made:
    // nothing could be sent on it.
    const bool no_max = natsConnection_GetMaxPayload(nc_) <= 0;
    if (closed || no_max || natsConnection_IsClosed(nc_)) {
      // The client gave up (two refused logins in a row, an error it does
      // not know): a new connection, as often as it takes.
      const char* last = nullptr;
      natsConnection_GetLastError(nc_, &last);
      std::string err = no_max ? std::string("the server announced no max_payload")
                               : redact(last && *last ? last : "closed");
      TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS connection closed, reconnecting",
                    {log::str("servers", servers_text()), log::display("err", err)});
      teardown();
      pause();
      continue;
    }
    bool ready;
    {
      std::lock_guard lock(mu_);
      ready = ready_;
    }
    if (!ready) {
      auto prepared = prepare_stream();
      if (!prepared) {
        TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS stream unusable",
                      {log::display("err", prepared.error().message())});
        fatal(prepared.error().message());
        break;
      }
      if (!*prepared) {
        pause();
        continue;
      }
      std::lock_guard lock(mu_);
      ready_ = true;
      broken_ = true;
      set_healthy_locked();
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kTick, [&] { return stopping_ || closed_ || (broken_ && connected_); });
      // Publishes whose answers stopped coming (a stream leader lost
      // without our connection noticing, a server that takes and never
      // answers) are settled by a resync.
      if (!broken_ && in_flight_ > 0 && std::chrono::steady_clock::now() - last_progress_ > kAckWait) {
        report_failure_locked(metrics::NatsFail::Timeout,
                              fmt::format("no acknowledgement for {} s ({} unanswered)", kAckWait.count(), in_flight_),
                              queue_.front().pos.seq, in_flight_);
      }
      if (stopping_) break;
      if (closed_ || !(broken_ && connected_)) continue;
    }
    if (resync()) {
      delay = kMinRetry;
    } else {
      pause();
    }
  }
  keep_record();
  teardown();
  {
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

}  // namespace tessaline::translator
