#include "upstream/session.hpp"

#include <algorithm>  // std::clamp
#include <deque>      // std::deque
#include <vector>     // std::vector
#include <atomic>     // std::atomic
#include <memory>     // std::shared_ptr, std::unique_ptr

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/task_group.hpp"
#include "bus/durable_sink.hpp"
#include "bus/frame_check.hpp"
#include "bus/wake_batcher.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "tessaline/decode/frame.hpp"
#include "upstream/cursor.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
using Clock = SessionState::Clock;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Frames read ahead of the one whose check the others wait for: enough to
// resolve many unknown repositories at once, bounded in memory.
constexpr std::size_t kMaxChecking = 4096;
constexpr std::size_t kMaxCheckingBytes = 32u << 20;
// How often a check that holds all it may tries to keep it again.
constexpr auto kCheckRetry = std::chrono::seconds(1);

// A frame read and waiting for its verdict, with the message it views.
struct Checking {
  std::vector<std::uint8_t> message;
  DecodedFrame frame;
  std::atomic<bool> ready{false};
  FrameCheck::Ticket ticket;

  Bytes bytes() const { return Bytes(message.data(), message.size()); }
};

// What the check's callbacks share with the handler, which may be gone by
// the time they run.
struct CheckShared {
  std::atomic<bool> drain_posted{false};
  bool alive = true;  // on the strand only
};

// The session's side of a connection: each message through SessionState,
// the subscribers woken per burst. With a check, frames wait in order for
// their verdicts and leave from the front as those come.
class SessionHandler final : public MessageHandler {
 public:
  SessionHandler(const net::any_io_executor& ex, const std::string& cursor_path, const WantedSet& wanted,
                 EventSender& bus, std::uint64_t flush_secs, Clock::time_point upgraded, const SessionPeers& peers)
      : state_(cursor_path, wanted, bus, flush_secs, upgraded, peers.sink, peers.watch, peers.check), batcher_(bus),
        sink_(peers.sink), check_(peers.check), ex_(ex), flush_timer_(ex), room_(ex) {}
  SessionHandler(const SessionHandler&) = delete;
  SessionHandler& operator=(const SessionHandler&) = delete;
  ~SessionHandler() override {
    *alive_ = false;  // a wait that already fired may still be queued
    shared_->alive = false;
    flush_timer_.cancel();
    // A check still running owns its frame through `done`; the frame must
    // not own the check in turn.
    for (auto& c : checking_) c->ticket.reset();
  }

  // The sink's bound, and that of frames waiting for checks: the next frame
  // waits (unread, with the relay) until acknowledgements or verdicts make
  // room.
  bool must_wait() const override {
    return (sink_ && sink_->full()) || checks_full() || (check_ && check_->full());
  }
  net::awaitable<void> wait() override {
    if (sink_ && sink_->full()) co_await sink_->wait_room();
    while (checks_full()) co_await next_drain();
    // What the check could not keep fills it: it tries again each second.
    while (check_ && check_->full()) {
      net::steady_timer retry(ex_, kCheckRetry);
      co_await retry.async_wait(kAwait);
      co_await stop_point();
      flush_check();
    }
  }

  Result<Next> on_binary(Bytes message) override {
    if (check_) return check(message);
    auto published = state_.on_binary(message, now_us());
    if (!published) return fail(std::move(published.error()));
    batcher_.published(*published);
    return Next::Continue;
  }
  void on_text(std::size_t len) override { state_.on_text(len); }
  void after_message(Clock::time_point now) override {
    state_.flush_check(now);
    arm_flush();
  }
  void caught_up() override { batcher_.flush(); }
  void at_clean_end() override { state_.final_flush(); }
  void at_error_end() override { state_.final_flush(); }
  // Frames read whole are handed on (or refused) before the session ends,
  // so that a relay that closes after its last frame loses nothing.
  net::awaitable<void> settle() override {
    if (checking_.empty()) co_return;
    while (!checking_.empty()) co_await next_drain();
    state_.final_flush();
  }

 private:
  bool checks_full() const { return checking_.size() >= kMaxChecking || checking_bytes_ >= kMaxCheckingBytes; }
  // Until drain() hands on at least one frame (it ends the wait).
  net::awaitable<void> next_drain() {
    room_.expires_at(Clock::time_point::max());
    co_await room_.async_wait(kAwait);
    co_await stop_point();
  }

  // A frame copied out of the read buffer (the check outlives it), decoded,
  // and queued behind those still being checked.
  Result<Next> check(Bytes message) {
    std::shared_ptr<Checking> c;
    if (!spare_.empty()) {
      c = std::move(spare_.back());
      spare_.pop_back();
    } else {
      c = std::make_shared<Checking>();
    }
    c->message.assign(message.begin(), message.end());
    c->ready.store(false, std::memory_order_relaxed);
    auto decoded = state_.decode(c->bytes(), now_us(), c->frame);
    if (!decoded) return fail(std::move(decoded.error()));
    if (!*decoded) {
      spare_.push_back(std::move(c));
      return Next::Continue;
    }
    c->ticket = check_->start(c->frame, [c, shared = shared_, ex = ex_, this] {
      c->ready.store(true, std::memory_order_release);
      if (shared->drain_posted.exchange(true, std::memory_order_acq_rel)) return;
      net::post(ex, [shared, this] {
        shared->drain_posted.store(false, std::memory_order_release);
        if (shared->alive) drain();
      });
    });
    if (!c->ticket) c->ready.store(true, std::memory_order_relaxed);
    checking_bytes_ += c->message.size();
    checking_.push_back(std::move(c));
    drain();
    return Next::Continue;
  }

  // The frames whose verdicts came, from the front: handed on in order.
  void drain() {
    const auto before = state_.last_seq();
    bool moved = false;
    while (!checking_.empty() && checking_.front()->ready.load(std::memory_order_acquire)) {
      std::shared_ptr<Checking> c = std::move(checking_.front());
      checking_.pop_front();
      checking_bytes_ -= c->message.size();
      bool pass = check_->pass(c->frame, c->ticket);
      c->ticket.reset();
      batcher_.published(state_.hand_on(c->frame, c->bytes(), pass));
      if (spare_.size() < kSpare) spare_.push_back(std::move(c));
      moved = true;
    }
    if (!moved) return;
    flush_check(before);
    batcher_.flush();
    room_.cancel();
    state_.flush_check(Clock::now());
    arm_flush();
  }

  // The check keeps what the frames handed on changed, or the cursor stays
  // before them (`before`: the last seq handed on ahead of them) until it
  // does.
  void flush_check(std::optional<std::int64_t> before = std::nullopt) {
    if (check_->flush()) state_.release_cursor();
    else state_.hold_cursor(before);
  }

  // When frames stop, the timer writes what they left; while they flow,
  // the flush after a message comes first and the timer finds nothing.
  // Runs on the connection's strand, as the messages do.
  void arm_flush() {
    auto due = state_.flush_due();
    if (!due || (flush_armed_ && flush_at_ <= *due)) return;
    flush_armed_ = true;
    flush_at_ = *due;
    flush_timer_.expires_at(*due);
    flush_timer_.async_wait([this, alive = alive_, at = *due](const boost::system::error_code& ec) {
      if (ec || !*alive || at != flush_at_) return;  // replaced or stopped
      flush_armed_ = false;
      if (check_ && state_.cursor_held()) flush_check();
      state_.flush_check(Clock::now());
      arm_flush();
    });
  }

  static constexpr std::size_t kSpare = 64;

  SessionState state_;
  WakeBatcher batcher_;
  DurableSink* sink_;
  FrameCheck* check_;
  net::any_io_executor ex_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<CheckShared> shared_ = std::make_shared<CheckShared>();
  net::steady_timer flush_timer_;
  bool flush_armed_ = false;
  Clock::time_point flush_at_{};
  std::deque<std::shared_ptr<Checking>> checking_;
  std::size_t checking_bytes_ = 0;
  std::vector<std::shared_ptr<Checking>> spare_;  // their memory reused
  net::steady_timer room_;  // a wait for room, ended by each drain
};

}  // namespace

std::int64_t now_us() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

SessionState::SessionState(const std::string& cursor_path, const WantedSet& wanted, EventSender& bus,
                           std::uint64_t flush_secs, Clock::time_point upgraded, DurableSink* sink, PrefixWatch* watch,
                           FrameCheck* check)
    : cursor_path_(cursor_path),
      wanted_(wanted),
      bus_(bus),
      sink_(sink),
      watch_(watch && watch->watching() ? watch : nullptr),
      check_(check),
      flush_interval_(saturating_secs(flush_secs)),
      last_flush_(upgraded) {}

Result<std::size_t> SessionState::on_binary(Bytes message, std::int64_t time_us) {
  auto decoded = decode(message, time_us, frame_);
  if (!decoded) return fail(std::move(decoded.error()));
  if (!*decoded) return 0;
  return hand_on(frame_, message, true);
}

Result<bool> SessionState::decode(Bytes message, std::int64_t time_us, DecodedFrame& into) {
  auto decoded = decode_frame(message, time_us, into);
  if (!decoded) {
    const DecodeError& e = decoded.error();
    if (e.kind() == DecodeErrorKind::UpstreamError) {
      TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "upstream #error frame — aborting connection",
                    {log::display("error", e.error()), log::display("message", e.message())});
      metrics::parse_errors().inc(e.class_label());
      // The relay's error name as the cause, for the supervisor's advice.
      return fail(Error(fmt::format("upstream sent an error frame: {}: {}", e.error(), e.message()))
                      .caused_by(std::string(e.error())));
    }
    metrics::parse_errors().inc(e.class_label());
    TESSALINE_LOG(log::Level::Debug, log::kTargetUpstream, "parse error", {log::display("err", e.debug())});
    return false;
  }
  metrics::last_frame_time().set(time_us / 1000000);
  auto& received = received_.at(static_cast<std::size_t>(into.frame_type));
  if (!received) received = &metrics::events_received().child(frame_type_label(into.frame_type));
  received->fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::size_t SessionState::hand_on(const DecodedFrame& frame, Bytes message, bool pass) {
  if (frame.seq) {
    last_seq_ = frame.seq;
    metrics::cursor_seq().set(*frame.seq);
  }
  // With a sink the cursor lags until the stream confirms, so after a
  // reconnect the relay replays frames this process already handed on.
  FirehosePosition first;
  if (sink_) {
    auto start = sink_->frame_start(frame.seq, std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (!start) return 0;
    first = *start;
  }
  std::size_t published = 0;
  if (!pass) {
    // Refused: none of its events leaves, and the cursor moves past it.
    if (!refused_) refused_ = &metrics::events_dropped().child("verification");
    refused_->fetch_add(frame.events.size(), std::memory_order_relaxed);
  } else {
    for (std::size_t i = 0; i < frame.events.size(); ++i) {
      const Event& ev = frame.events[i];
      if (watch_ && ev.kind == EventKind::Commit) watch_commit(ev.collection);
      if (!wanted_.did(ev.did) || (ev.kind == EventKind::Commit && !wanted_.collection(ev.collection))) {
        metrics::events_dropped().inc("translator_filter");
        continue;
      }
      auto& emitted = emitted_.at(static_cast<std::size_t>(ev.kind));
      if (!emitted) emitted = &metrics::events_emitted().child(to_string(ev.kind));
      emitted->fetch_add(1, std::memory_order_relaxed);
      // One JSON text for both, written as the frame was decoded: the
      // stream's payload is the socket's frame.
      if (sink_) sink_->publish(ev, {first.seq, first.index + static_cast<std::uint32_t>(i), first.epoch});
      published += bus_.publish(ev.json);
    }
  }
  if (sink_ && frame.seq) sink_->frame_done(*frame.seq);
  return published;
}

void SessionState::watch_commit(std::string_view collection) {
  if (auto entry = watch_->commit(collection)) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream,
                  "wanted_collections entry matches no commit, while commits under it go by: a prefix is written "
                  "with .*",
                  {log::str("entry", *entry), log::str("did_you_mean", *entry + ".*")});
  }
  if (!watch_->watching()) watch_ = nullptr;
}

void SessionState::on_text(std::size_t len) {
  TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "unexpected text frame", {log::unum("len", len)});
}

void SessionState::flush_check(Clock::time_point now) {
  auto elapsed = now > last_flush_ ? now - last_flush_ : Clock::duration::zero();
  if (elapsed < flush_interval_) return;
  auto seq = savable_seq();
  if (seq && flushed_seq_ != seq) {
    if (auto r = save_cursor(cursor_path_, *seq); r) {
      flushed_seq_ = seq;
      if (check_) check_->cursor_saved(*seq);
      TESSALINE_LOG(log::Level::Debug, log::kTargetUpstream, "cursor flushed", {log::num("seq", *seq)});
    } else {
      TESSALINE_LOG(log::Level::Error, log::kTargetUpstream, "cursor flush failed",
                    {log::display("err", r.error().message())});
    }
  }
  last_flush_ = now;
}

std::optional<Clock::time_point> SessionState::flush_due() const {
  if (!last_seq_ || flushed_seq_ == last_seq_) return std::nullopt;
  // An interval of "practically never" stays far from the clock's end.
  return last_flush_ + flush_interval_;
}

std::optional<std::int64_t> SessionState::savable_seq() const {
  std::optional<std::int64_t> seq = last_seq_;
  if (sink_) {
    auto safe = sink_->safe_cursor();
    seq = !safe || !last_seq_ ? safe : std::min(*safe, *last_seq_);
  }
  if (!held_) return seq;
  if (!*held_ || !seq) return std::nullopt;
  return std::min(**held_, *seq);
}

void SessionState::hold_cursor(std::optional<std::int64_t> before) {
  if (!held_) held_ = before;
}

void SessionState::final_flush() {
  auto seq = savable_seq();
  if (!seq || flushed_seq_ == seq) return;
  if (auto r = save_cursor(cursor_path_, *seq); r) {
    flushed_seq_ = seq;
    if (check_) check_->cursor_saved(*seq);
  } else {
    TESSALINE_LOG(log::Level::Error, log::kTargetUpstream, "final cursor flush failed",
                  {log::display("err", r.error().message())});
  }
}

net::awaitable<Result<void>> run_session(std::string url, const std::string& cursor_path, const WantedSet& wanted,
                                         EventSender& bus, std::uint64_t cursor_flush_secs, SessionTimeouts timeouts,
                                         SessionPeers peers) {
  MakeHandler make = [&](const net::any_io_executor& ex, Clock::time_point upgraded) -> std::unique_ptr<MessageHandler> {
    metrics::upstream_connected().set(1);
    return std::make_unique<SessionHandler>(ex, cursor_path, wanted, bus, cursor_flush_secs, upgraded, peers);
  };
  co_return co_await run_connection(std::move(url), std::move(make), timeouts);
}

}  // namespace tessaline::translator
