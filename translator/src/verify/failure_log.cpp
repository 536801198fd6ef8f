/*
 * Thins out the warnings about frames that fail verification, remembers the DIDs that failed last,
 * and tracks episodes in which keys cannot be resolved. FailureLog enters each failure or hold in
 * one list, newest first with an index by DID, then writes a log line; recent_json() renders that
 * list. KeyOutage is separate state under its own mutex: hold() and unresolvable() open or prolong
 * an episode, release() ends one frame's wait, and answered() closes the episode once no frame is
 * held.
 */
#include "verify/failure_log.hpp"

#include <chrono>   // std::chrono::seconds, std::chrono::system_clock
#include <utility>  // std::exchange

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace tessaline::translator {

namespace {

std::int64_t wall_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The fields of a line about one frame.
void frame_line(log::Level level, std::string_view message, std::string_view did, std::optional<std::int64_t> seq,
                std::string_view reason, std::string_view detail, std::uint64_t unlogged) {
  if (seq) {
    TESSALINE_LOG(level, log::kTargetVerify, message,
                  {log::str("did", did), log::num("seq", *seq), log::str("reason", reason), log::str("detail", detail),
                   log::unum("unlogged_since", unlogged)});
  } else {
    TESSALINE_LOG(level, log::kTargetVerify, message,
                  {log::str("did", did), log::str("reason", reason), log::str("detail", detail),
                   log::unum("unlogged_since", unlogged)});
  }
}

constexpr std::string_view kFailed = "frame failed verification";

}  // namespace

// Limits warnings per reason. With failures of one reason at 0 s, 0.2 s, 0.7 s and 1.1 s, the
// first and last are warnings, the two between go to DEBUG, and the last carries unlogged_since 2.
// A call with `warn` false neither counts as suppressed nor moves the window.
void FailureLog::failed(verify::Reason reason, std::string_view did, std::optional<std::int64_t> seq,
                        std::string_view detail, bool warn, SteadyClock::time_point now) {
  std::string_view label = verify::reason_label(reason);
  std::uint64_t suppressed = 0;
  {
    std::lock_guard lock(mu_);
    remember(label, did, seq, detail);
    PerReason& r = reasons_.at(static_cast<std::size_t>(reason));
    if (!warn || (r.last && now - *r.last < std::chrono::seconds(1))) {
      if (warn) ++r.suppressed;
      warn = false;
    } else {
      r.last = now;
      suppressed = std::exchange(r.suppressed, 0);
    }
  }
  frame_line(warn ? log::Level::Warn : log::Level::Debug, kFailed, did, seq, label, detail, suppressed);
}

void FailureLog::held(std::string_view did, std::optional<std::int64_t> seq, std::string_view detail) {
  {
    std::lock_guard lock(mu_);
    remember("held", did, seq, detail);
  }
  frame_line(log::Level::Debug, "frame held for its key", did, seq, "held", detail, 0);
}

// Needs mu_ held. A DID already listed moves to the front with its count raised, say from 4 to 5;
// one that dropped off the end starts at 1 again. `reason` is stored as a view, so its text must
// outlive the entry.
void FailureLog::remember(std::string_view reason, std::string_view did, std::optional<std::int64_t> seq,
                          std::string_view detail) {
  std::uint64_t count = 1;
  if (auto it = recent_index_.find(did); it != recent_index_.end()) {
    count += it->second->count;
    recent_.erase(it->second);
    recent_index_.erase(it);
  } else if (recent_.size() == kRecentFailures) {
    // The index key views the entry's string, so it is looked up and removed while the entry still
    // exists.
    recent_index_.erase(recent_.back().did);
    recent_.pop_back();
  }
  recent_.push_front(Recent{std::string(did), reason, std::string(detail), seq, wall_us(), count});
  recent_index_.emplace(recent_.front().did, recent_.begin());
}

std::string FailureLog::recent_json() const {
  boost::json::array list;
  {
    std::lock_guard lock(mu_);
    for (const Recent& r : recent_) {
      boost::json::object o{{"did", r.did}, {"reason", r.reason}, {"detail", r.detail}};
      if (r.seq) o["seq"] = *r.seq;
      o["time_us"] = r.time_us;
      o["count"] = r.count;
      list.push_back(std::move(o));
    }
  }
  return boost::json::serialize(boost::json::object{{"failures", std::move(list)}});
}

// Needs mu_ held. Each call refreshes last_, which health() reads, but only the first of an
// episode sets since_ and logs.
void KeyOutage::begin(std::string_view did, std::string_view detail, SteadyClock::time_point now) {
  last_ = now;
  if (since_) return;
  since_ = now;
  std::string_view message = "repository keys cannot be resolved: frames fail as unresolvable until they can";
  if (mode_ == VerifyMode::Enforce && action_ == Unresolvable::Hold)
    message = "repository keys cannot be resolved: frames held until they can";
  else if (mode_ == VerifyMode::Enforce && action_ == Unresolvable::Pass)
    message = "repository keys cannot be resolved: frames pass unverified until they can";
  TESSALINE_LOG(log::Level::Warn, log::kTargetVerify, message, {log::str("did", did), log::str("detail", detail)});
}

void KeyOutage::hold(std::string_view did, std::string_view detail, SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  ++held_;
  ++held_frames_;
  metrics::verify_frames_held().set(held_);
  begin(did, detail, now);
}

// Leaves the episode open even when no frame is held any more: only answered() closes it.
void KeyOutage::release() {
  std::lock_guard lock(mu_);
  --held_;
  metrics::verify_frames_held().set(held_);
}

void KeyOutage::unresolvable(std::string_view did, std::string_view detail, SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  ++failed_frames_;
  begin(did, detail, now);
}

void KeyOutage::answered() {
  std::uint64_t held_frames = 0, failed_frames = 0;
  {
    std::lock_guard lock(mu_);
    // While a frame is still held the answer is ignored, so the last release() must come before
    // the answered() that is to end the episode.
    if (!since_ || held_ > 0) return;
    since_.reset();
    held_frames = std::exchange(held_frames_, 0);
    failed_frames = std::exchange(failed_frames_, 0);
  }
  TESSALINE_LOG(log::Level::Info, log::kTargetVerify, "repository keys resolved again",
                {log::unum("unresolvable_frames", failed_frames), log::unum("held_frames", held_frames)});
}

std::int64_t KeyOutage::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// With a limit of 60 s, an episode begun at 0 s and last touched at 50 s is reported at 70 s, but
// no longer at 110 s unless a frame is still held.
std::string KeyOutage::health(SteadyClock::time_point now) const {
  std::lock_guard lock(mu_);
  // A frame failing lately, or one still held, keeps it failing; an
  // episode nothing has touched since is a directory that no lookup
  // needed, not one known to be down.
  if (!since_ || now - *since_ < unhealthy_after_ || (held_ == 0 && now - last_ >= unhealthy_after_)) return {};
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *since_).count();
  return fmt::format("repository keys cannot be resolved for {} s (frames held: {}, judged unresolvable: {})", secs,
                     held_, failed_frames_);
}

}  // namespace tessaline::translator
