// One upstream WebSocket connection: frames in, filtered events onto the bus,
// the cursor written now and then.
#pragma once

#include <array>          // std::array
#include <atomic>         // std::atomic
#include <chrono>         // std::chrono::steady_clock
#include <cstdint>        // std::int64_t, std::uint64_t
#include <functional>     // std::hash, std::equal_to
#include <optional>       // std::optional
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <unordered_set>  // std::unordered_set

#include <boost/asio/awaitable.hpp>

#include "base/duration.hpp"
#include "bus/event_bus.hpp"
#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/frame.hpp"
#include "tessaline/result.hpp"
#include "upstream/connection.hpp"
#include "filter/filter.hpp"

namespace tessaline::translator {

class DurableSink;
class FrameCheck;

// What a session does with the messages of one connection, apart from the
// connection itself.
class SessionState {
 public:
  using Clock = std::chrono::steady_clock;

  // With a sink, every event that passes the filter also goes to it, and
  // the cursor saved is the sink's: frames whose events it has stored.
  // `watch`, when given, is told each commit's collection until it has
  // nothing left to watch; `check`, each cursor saved.
  SessionState(const std::string& cursor_path, const WantedSet& wanted, EventSender& bus, std::uint64_t flush_secs,
               Clock::time_point upgraded, DurableSink* sink = nullptr, PrefixWatch* watch = nullptr,
               FrameCheck* check = nullptr);

  // One binary message: how many events went to the bus, to be woken for.
  // An error means the session ends: the upstream sent an error frame.
  Result<std::size_t> on_binary(Bytes message, std::int64_t time_us);
  // The two halves of on_binary, for frames that wait for a check between
  // them. decode: false for a message that did not decode (counted, and
  // nothing more to do). hand_on: the frame's events onto the bus and to the
  // sink unless `pass` is false, and its seq to the cursor either way.
  Result<bool> decode(Bytes message, std::int64_t time_us, DecodedFrame& into);
  std::size_t hand_on(const DecodedFrame& frame, Bytes message, bool pass);
  void on_text(std::size_t len);
  // After each message that does not end the session, and when flush_due()
  // comes while no message does.
  void flush_check(Clock::time_point now);
  // When a seq is waiting to be written: the earliest time flush_check()
  // may write it. Without it, a relay that goes quiet after a burst would
  // leave the burst's end unsaved.
  std::optional<Clock::time_point> flush_due() const;
  // Before every end, clean or not.
  void final_flush();

  std::optional<std::int64_t> last_seq() const { return last_seq_; }
  // The frames after `before` (none: every frame so far) changed what a
  // check could not keep: the cursor is saved no further than `before`
  // until release_cursor(). A second hold keeps the first.
  void hold_cursor(std::optional<std::int64_t> before);
  void release_cursor() { held_.reset(); }
  bool cursor_held() const { return held_.has_value(); }

 private:
  // The seq the cursor file may hold now.
  std::optional<std::int64_t> savable_seq() const;
  void watch_commit(std::string_view collection);

  // The counters of this path, looked up at their first use only.
  using Counter = std::atomic<std::uint64_t>;
  std::array<Counter*, 6> received_{};  // by FrameType
  std::array<Counter*, 3> emitted_{};   // by EventKind
  Counter* refused_ = nullptr;          // events of frames the check refused

  const std::string& cursor_path_;
  const WantedSet& wanted_;
  EventSender& bus_;
  DurableSink* sink_;
  PrefixWatch* watch_;
  FrameCheck* check_;
  DecodedFrame frame_;  // the frame being handed on; its memory kept for the next
  Clock::duration flush_interval_;
  std::optional<std::int64_t> last_seq_;
  std::optional<std::int64_t> flushed_seq_;
  std::optional<std::optional<std::int64_t>> held_;  // see hold_cursor()
  Clock::time_point last_flush_;
};

// Wall-clock microseconds since the Unix epoch; 0 before it.
std::int64_t now_us();

// What a session hands its frames to besides the bus; each may be absent.
struct SessionPeers {
  DurableSink* sink = nullptr;
  PrefixWatch* watch = nullptr;
  FrameCheck* check = nullptr;
};

// Connects, reads until the connection is over. Success is a clean end.
boost::asio::awaitable<Result<void>> run_session(std::string url, const std::string& cursor_path,
                                                 const WantedSet& wanted, EventSender& bus,
                                                 std::uint64_t cursor_flush_secs, SessionTimeouts timeouts = {},
                                                 SessionPeers peers = {});

}  // namespace tessaline::translator
