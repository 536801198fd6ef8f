#include "nats_sink/sink.hpp"

#include <algorithm>  // std::lower_bound
#include <chrono>     // std::chrono
#include <cstring>    // std::strlen
#include <utility>    // std::exchange
#include <fcntl.h>    // open
#include <unistd.h>   // close

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nats/nats.h>

#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace tessaline::translator {

namespace net = boost::asio;

namespace {

constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
constexpr const char* kExpectedHeader = "Nats-Expected-Last-Sequence";
constexpr const char* kSeqHeader = "Tessaline-Seq";
constexpr const char* kIndexHeader = "Tessaline-Index";
constexpr const char* kDidHeader = "Tessaline-Did";

// How long one publish waits for its acknowledgement, and JetStream API
// calls for their answer.
constexpr auto kAckWait = std::chrono::seconds(5);
constexpr std::int64_t kApiWaitMs = 5000;
// Creating a replicated stream waits for its group to elect a leader, which
// a loaded cluster takes longer than that for.
constexpr std::int64_t kCreateWaitMs = 20000;
constexpr auto kMinRetry = std::chrono::milliseconds(250);
constexpr auto kMaxRetry = std::chrono::seconds(10);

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

}  // namespace

struct NatsCallbacks {
  static void ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    static_cast<NatsSink*>(closure)->on_ack(msg, pa, pae);
  }
  static void disconnected(natsConnection* nc, void* closure) { static_cast<NatsSink*>(closure)->on_disconnected(nc); }
  static void reconnected(natsConnection* nc, void* closure) { static_cast<NatsSink*>(closure)->on_reconnected(nc); }
  static void closed(natsConnection*, void* closure) {
    auto* self = static_cast<NatsSink*>(closure);
    std::lock_guard lock(self->mu_);
    self->closed_ = true;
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

std::string redact_url(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = url.find('@', host);
  auto slash = url.find('/', host);
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) return std::string(url);
  return fmt::format("{}[redacted]{}", url.substr(0, host), url.substr(at));
}

NatsSink::NatsSink(const NatsSettings& settings, const net::any_io_executor& ex)
    : s_(settings),
      max_pending_(static_cast<std::size_t>(settings.max_pending)),
      low_water_(static_cast<std::size_t>(settings.max_pending) * 3 / 4),
      room_(ex, 1),
      fatal_signal_(ex, 1) {}

Result<std::shared_ptr<NatsSink>> NatsSink::create(const NatsSettings& settings, const net::any_io_executor& ex) {
  std::shared_ptr<NatsSink> sink(new NatsSink(settings, ex));
  if (auto r = sink->build_options(); !r) return fail(std::move(r.error()));
  metrics::export_nats(settings.stream);
  sink->published_ = &metrics::nats_published().child(settings.stream);
  sink->acknowledged_ = &metrics::nats_acknowledged().child(settings.stream);
  return sink;
}

NatsSink::~NatsSink() {
  stop();
  for (Entry& e : queue_) natsMsg_Destroy(e.msg);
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
  return fmt::format("{}", fmt::join(shown, ","));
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

void NatsSink::start() { thread_ = std::thread([this] { thread_main(); }); }

void NatsSink::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Waits on the channels end now, while their executor still runs: none may
  // be left for the runtime's teardown.
  room_.close();
  fatal_signal_.close();
  if (thread_.joinable()) thread_.join();
  // No callback may run once this returns: the closed one comes last.
  if (nc_) {
    natsConnection_Close(nc_);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
  }
  if (js_) {
    // Messages still in flight come back to us and are dropped: the cursor
    // holds them.
    natsMsgList pending{};
    if (in_flight_ > 0 && js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
    jsCtx_Destroy(js_);
    js_ = nullptr;
  }
  if (nc_) {
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
  }
  std::lock_guard lock(mu_);
  healthy_ = false;
  metrics::nats_connected().set(0);
}

void NatsSink::publish(const Event& e, nats::Position p) {
  std::string_view json = e.json;
  {
    // A replay of what the stream or the queue already has.
    std::lock_guard lock(mu_);
    if (accepted_ && p <= *accepted_) return;
  }
  subject_.clear();
  nats::append_subject(subject_, s_.subject_prefix, e);
  natsMsg* msg = nullptr;
  if (natsMsg_Create(&msg, subject_.c_str(), nullptr, json.data(), static_cast<int>(json.size())) != NATS_OK)
    throw std::bad_alloc();
  char seq[24], index[12];
  *fmt::format_to(seq, "{}", p.seq) = '\0';
  *fmt::format_to(index, "{}", p.index) = '\0';
  auto id = nats::message_id(p);
  if (natsMsgHeader_Set(msg, kMsgIdHeader, id.text) != NATS_OK ||
      natsMsgHeader_Set(msg, kSeqHeader, seq) != NATS_OK || natsMsgHeader_Set(msg, kIndexHeader, index) != NATS_OK ||
      natsMsgHeader_Set(msg, kDidHeader, did_.assign(e.did).c_str()) != NATS_OK) {
    natsMsg_Destroy(msg);
    throw std::bad_alloc();
  }
  std::unique_lock lock(mu_);
  // A resync may have found it stored while the message was built.
  if (accepted_ && p <= *accepted_) {
    lock.unlock();
    natsMsg_Destroy(msg);
    return;
  }
  accepted_ = p;
  queue_.push_back({p, msg, nullptr, State::Unsent});
  update_size_locked();
  // Once stopping, the connection may be gone: the cursor holds the rest.
  if (!broken_ && connected_ && !stopping_) send_locked(queue_.back());
}

nats::Position NatsSink::first_position(std::optional<std::int64_t> seq) const {
  if (seq) return {*seq, 0};
  std::lock_guard lock(mu_);
  if (!accepted_) return {0, 0};
  return {accepted_->seq, accepted_->index + 1};
}

void NatsSink::frame_done(std::int64_t seq) {
  if (seq > last_frame_.load(std::memory_order_relaxed)) last_frame_.store(seq, std::memory_order_release);
}

std::optional<std::int64_t> NatsSink::safe_cursor() const {
  std::int64_t last = last_frame_.load(std::memory_order_acquire);
  if (last == INT64_MIN) return std::nullopt;
  std::lock_guard lock(mu_);
  if (queue_.empty()) return last;
  // Frames before the oldest unconfirmed event are whole in the stream.
  return std::min(last, queue_.front().pos.seq - 1);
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
  if (queue_.size() <= low_water_ && waiting_room_.exchange(false)) room_.try_send(boost::system::error_code{});
}

void NatsSink::set_healthy_locked() {
  bool h = connected_ && ready_;
  healthy_ = h;
  metrics::nats_connected().set(h ? 1 : 0);
}

void NatsSink::send_locked(Entry& e) {
  char expected[24];
  *fmt::format_to(expected, "{}", next_expected_) = '\0';
  // No per-message wait (the library's costs a timer per publish): the
  // sink thread watches for answers that stop coming.
  jsPubOptions po;
  jsPubOptions_Init(&po);
  natsStatus st = natsMsgHeader_Set(e.msg, kExpectedHeader, expected);
  if (st == NATS_OK) st = js_PublishMsgAsync(js_, &e.msg, &po);
  if (st != NATS_OK) {
    // Not sent (no connection, or its buffer is full): the message is still
    // ours and goes again after the next resync.
    e.state = State::Unsent;
    report_failure_locked(metrics::NatsFail::Disconnected, status_text(st), e.pos.seq);
    cv_.notify_all();
    return;
  }
  e.sent = std::exchange(e.msg, nullptr);  // the library's until the answer
  e.state = State::InFlight;
  if (in_flight_++ == 0) last_progress_ = std::chrono::steady_clock::now();
  ++next_expected_;
  published_->fetch_add(1, std::memory_order_relaxed);
}

NatsSink::Entry* NatsSink::find_in_flight_locked(nats::Position p) {
  auto it = std::lower_bound(queue_.begin(), queue_.end(), p, [](const Entry& e, nats::Position q) { return e.pos < q; });
  if (it == queue_.end() || it->pos != p || it->state != State::InFlight) return nullptr;
  return &*it;
}

void NatsSink::pop_acked_locked() {
  bool popped = false;
  while (!queue_.empty() && queue_.front().state == State::Acked) {
    queue_.pop_front();
    popped = true;
  }
  if (popped) update_size_locked();
}

void NatsSink::fail_locked(Entry& e, natsMsg* msg, metrics::NatsFail reason, std::string_view text) {
  e.state = State::Failed;
  e.msg = msg;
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
    e = pos ? find_in_flight_locked(*pos) : nullptr;
  }
  if (!e) {
    // Taken back by a resync meanwhile.
    lock.unlock();
    natsMsg_Destroy(msg);
    return;
  }
  --in_flight_;
  e->sent = nullptr;
  natsMsg* done = nullptr;  // an acknowledged message is freed; a refused one stays to be resent
  if (pa) {
    last_progress_ = std::chrono::steady_clock::now();
    e->state = State::Acked;
    acknowledged_->fetch_add(1, std::memory_order_relaxed);
    pop_acked_locked();
    done = msg;
  } else {
    using metrics::NatsFail;
    NatsFail reason = NatsFail::Rejected;
    if (pae->Err == NATS_TIMEOUT) reason = NatsFail::Timeout;
    else if (pae->ErrCode == JSStreamWrongLastSequenceErr) reason = NatsFail::OutOfOrder;
    else if (pae->Err == NATS_NO_RESPONDERS) reason = NatsFail::NoResponders;
    else if (pae->ErrCode == 0 && pae->Err != NATS_ERR) reason = NatsFail::Disconnected;
    std::string text = pae->ErrText ? pae->ErrText : natsStatus_GetText(pae->Err);
    fail_locked(*e, msg, reason, text);
  }
  // The sink thread only cares once something failed.
  bool wake = broken_;
  lock.unlock();
  if (done) natsMsg_Destroy(done);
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
  {
    std::lock_guard lock(mu_);
    connected_ = true;
    // What was in flight may never be answered: settled by a resync.
    broken_ = true;
    set_healthy_locked();
  }
  cv_.notify_all();
  TESSALINE_LOG(log::Level::Info, log::kTargetNats, "NATS connected", {log::str("server", redact_url(url))});
}

bool NatsSink::connect() {
  natsStatus st = natsConnection_Connect(&nc_, opts_);
  if (st != NATS_OK) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS connection failed, retrying",
                  {log::str("servers", servers_text()), log::display("err", redact(status_text(st)))});
    nc_ = nullptr;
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
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
    return false;
  }
  char url[256] = {0};
  natsConnection_GetConnectedUrl(nc_, url, sizeof url);
  {
    std::lock_guard lock(mu_);
    connected_ = natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
    broken_ = true;
  }
  TESSALINE_LOG(log::Level::Info, log::kTargetNats, "NATS connected", {log::str("server", redact_url(url))});
  return true;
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
    if (!covered) {
      return fail(Error(fmt::format(
          "NATS stream {} exists with subjects [{}], which do not take {}: it is left as it is; choose another stream "
          "or subject_prefix, or add the subject to the stream",
          s_.stream, fmt::join(subjects, ", "), wanted)));
    }
    return true;
  }
  if (jerr != JSStreamNotFoundErr && st != NATS_NOT_FOUND) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS stream lookup failed, retrying",
                  {log::str("stream", s_.stream), log::display("err", redact(js_error_text(st, jerr)))});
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
    TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS stream creation failed, retrying",
                  {log::str("stream", s_.stream), log::display("err", text)});
    return false;
  }
  jsStreamInfo_Destroy(si);
  TESSALINE_LOG(log::Level::Info, log::kTargetNats, "NATS stream created",
                {log::str("stream", s_.stream), log::str("subjects", wanted), log::unum("replicas", s_.replicas)});
  return true;
}

bool NatsSink::resync() {
  // Whatever is in flight is taken back: its answers may never come.
  natsMsgList pending{};
  bool any_in_flight;
  {
    std::lock_guard lock(mu_);
    any_in_flight = in_flight_ > 0;
  }
  // (The library's list exists only after a first asynchronous publish.)
  if (any_in_flight && js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < pending.Count; ++i) {
      natsMsg* m = pending.Msgs[i];
      auto pos = position_of(m);
      Entry* e = pos ? find_in_flight_locked(*pos) : nullptr;
      if (!e) continue;
      --in_flight_;
      e->sent = nullptr;
      fail_locked(*e, m, metrics::NatsFail::Disconnected, "taken back unanswered");
      pending.Msgs[i] = nullptr;
    }
  }
  natsMsgList_Destroy(&pending);
  {
    // Answers being delivered right now.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight_ == 0 || stopping_; })) return false;
    if (stopping_) return false;
  }

  // What the stream holds last.
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_GetStreamInfo(&si, js_, s_.stream.c_str(), nullptr, &jerr);
  if (st != NATS_OK) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS stream state unavailable, retrying",
                  {log::display("err", redact(js_error_text(st, jerr)))});
    return false;
  }
  std::uint64_t last_seq = si->State.LastSeq;
  std::uint64_t msgs = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  std::optional<nats::Position> landed;
  if (last_seq > 0 && msgs > 0) {
    natsMsg* m = nullptr;
    jerr = static_cast<jsErrCode>(0);
    st = js_GetMsg(&m, js_, s_.stream.c_str(), last_seq, nullptr, &jerr);
    if (st == NATS_OK) {
      landed = position_of(m);
      natsMsg_Destroy(m);
    } else if (jerr != JSNoMessageFoundErr) {
      TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS stream state unavailable, retrying",
                    {log::display("err", redact(js_error_text(st, jerr)))});
      return false;
    }
  }

  std::unique_lock lock(mu_);
  std::size_t dropped = 0, resent = 0;
  if (landed) {
    // Everything up to the stream's last event is in it: its answer was lost.
    while (!queue_.empty() && queue_.front().pos <= *landed) {
      if (queue_.front().state != State::Acked) {
        ++dropped;
        acknowledged_->fetch_add(1, std::memory_order_relaxed);
      }
      natsMsg_Destroy(queue_.front().msg);
      queue_.pop_front();
    }
    if (!accepted_ || *accepted_ < *landed) accepted_ = landed;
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
    ++resent;
  }
  pop_acked_locked();
  update_size_locked();
  bool ok = !broken_;
  lock.unlock();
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
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, delay, [&] { return stopping_; });
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kMaxRetry);
  };
  auto stopping = [&] {
    std::lock_guard lock(mu_);
    return stopping_;
  };
  while (!stopping()) {
    if (!nc_) {
      if (!connect()) {
        pause();
        continue;
      }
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
        return;
      }
      if (!*prepared) {
        pause();
        continue;
      }
      std::lock_guard lock(mu_);
      ready_ = true;
      set_healthy_locked();
    }
    {
      std::unique_lock lock(mu_);
      while (!stopping_ && !(broken_ && connected_)) {
        cv_.wait_for(lock, std::chrono::seconds(1));
        // Publishes whose answers stopped coming (a stream leader lost
        // without our connection noticing) are settled by a resync.
        if (!broken_ && in_flight_ > 0 && std::chrono::steady_clock::now() - last_progress_ > kAckWait) {
          report_failure_locked(metrics::NatsFail::Timeout,
                                fmt::format("no acknowledgement for {} s ({} unanswered)", kAckWait.count(), in_flight_),
                                queue_.front().pos.seq, in_flight_);
        }
      }
      if (stopping_) return;
    }
    if (resync()) {
      delay = kMinRetry;
    } else {
      pause();
    }
  }
}

}  // namespace tessaline::translator
