// The sink as the service uses it: made, started and stopped, and fed by
// the upstream session.
#include "nats_sink/internal.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
using namespace nats_detail;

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

std::string NatsSink::health() const {
  if (metrics::nats_connected().get() != 1) return "NATS sink disconnected";
  if (!storing()) return "NATS sink not storing";
  return {};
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

}  // namespace tessaline::translator
