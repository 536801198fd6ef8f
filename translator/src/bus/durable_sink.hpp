// The durable sink as the upstream sees it: every event that passes the
// filter goes to it as well as to the bus, and the cursor saved is the
// sink's, covering only frames whose events it has stored. The upstream
// knows no more of the sink than this.
#pragma once

#include <compare>   // operator<=>
#include <cstdint>   // std::int64_t, std::uint32_t
#include <optional>  // std::optional

#include <boost/asio/awaitable.hpp>

#include "tessaline/ipc/event.hpp"

namespace tessaline::translator {

// An event's place in the firehose: its frame's seq and its index among the
// frame's events. Ordered as the relay sends them.
struct FirehosePosition {
  std::int64_t seq = 0;
  std::uint32_t index = 0;
  friend auto operator<=>(const FirehosePosition&, const FirehosePosition&) = default;
};

class DurableSink {
 public:
  virtual ~DurableSink() = default;

  // All from the upstream session, one caller at a time.
  // A frame already handed on in this process (the relay replays from the
  // cursor after a reconnect).
  virtual bool seen(std::int64_t seq) const = 0;
  // An event that passed the filter.
  virtual void publish(const Event& e, FirehosePosition p) = 0;
  // The position of a frame's first event: its seq and index 0; for a frame
  // without a seq, just after the last event taken.
  virtual FirehosePosition first_position(std::optional<std::int64_t> seq) const = 0;
  // Every event of the frame has been handed to publish().
  virtual void frame_done(std::int64_t seq) = 0;
  // The cursor that may be saved; no value before the first frame.
  virtual std::optional<std::int64_t> safe_cursor() const = 0;
  // The sink holds all it may: the caller waits in wait_room() before the
  // next frame.
  virtual bool full() const = 0;
  virtual boost::asio::awaitable<void> wait_room() = 0;
};

}  // namespace tessaline::translator
