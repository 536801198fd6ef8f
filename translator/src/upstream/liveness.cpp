/*
 * Runs one timer for both the idle and the write deadline. Each expiry leads to check, which gives
 * the connection up, asks for a ping, or arms the timer for the next deadline. After giving up it
 * does not arm again.
 */
#include "upstream/liveness.hpp"

#include <fmt/format.h>

namespace tessaline::translator {

using Clock = MessageHandler::Clock;

std::string duration_text(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

void Liveness::arm(Clock::time_point at) {
  // No write is pending and idle checks are off, so there is nothing to wait for.
  if (at == Clock::time_point::max()) {
    armed_ = false;
    timer_.cancel();
    return;
  }
  armed_ = true;
  armed_at_ = at;
  timer_.expires_at(at);
  // The copied alive flag outlives this object and is tested before any member is touched.
  // Comparing at catches an expiry already queued when the timer was moved.
  timer_.async_wait([this, at, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive || at != armed_at_ || reason_ || paused_) return;  // replaced or stopped
    armed_ = false;
    check(Clock::now());
  });
}

void Liveness::check(Clock::time_point now) {
  if (write_since_) {
    if (now - *write_since_ >= write_timeout_)
      give_up(fmt::format("upstream write timed out after {}", duration_text(write_timeout_)));
    else
      arm(next_check());
    return;
  }
  if (idle_ > Clock::duration::zero()) {
    auto silent = now - last_message_;
    // With idle_ at 30 s, a ping is requested at 30 s of silence and the connection is given up at
    // 60 s.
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

}  // namespace tessaline::translator
