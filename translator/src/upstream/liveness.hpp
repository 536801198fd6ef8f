// The watchdog of one upstream connection: pings after silence, and the end
// after longer silence or a write that does not complete.
#pragma once

#include <chrono>      // std::chrono::steady_clock
#include <functional>  // std::function
#include <memory>      // std::shared_ptr
#include <optional>    // std::optional
#include <string>      // std::string

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "upstream/connection.hpp"

namespace tessaline::translator {

// Watches a connection for silence and for writes that do not complete.
// After `idle` without a whole message it asks the reader for a ping; after
// as long again, or when a write outlasts its deadline, it gives up. Both
// wake the reader by cancelling the connection's pending operations; the
// reader then asks ping_due() and reason(). Lives on the session's strand.
class Liveness {
 public:
  using Clock = std::chrono::steady_clock;

  Liveness(const boost::asio::any_io_executor& ex, const SessionTimeouts& t, std::function<void()> cancel)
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
  // While the reader waits on its handler, the peer's silence is ours.
  void pause() {
    paused_ = true;
    armed_ = false;
    timer_.cancel();
  }
  void resume(Clock::time_point now) {
    paused_ = false;
    message(now);
    arm(next_check());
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

  void arm(Clock::time_point at);

  void check(Clock::time_point now);

  void give_up(std::string why) {
    reason_ = std::move(why);
    cancel_();
  }

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  boost::asio::steady_timer timer_;
  Clock::duration idle_;
  Clock::duration write_timeout_;
  std::function<void()> cancel_;
  Clock::time_point last_message_{};
  std::optional<Clock::time_point> write_since_;
  bool ping_due_ = false;
  bool ping_sent_ = false;
  bool armed_ = false;
  bool paused_ = false;
  Clock::time_point armed_at_{};
  std::optional<std::string> reason_;
};

// "30 s", or "1500 ms" when not whole seconds.
std::string duration_text(std::chrono::steady_clock::duration d);

}  // namespace tessaline::translator
