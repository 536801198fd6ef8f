// The durable sink as the upstream sees it: every event that passes the
// filter goes to it as well as to the bus, and the cursor saved is the
// sink's, covering only frames whose events it has stored. The upstream
// knows no more of the sink than this.
#pragma once

#include <compare>      // operator<=>
#include <cstdint>      // std::int64_t, std::uint32_t
#include <optional>     // std::optional
#include <string_view>  // std::string_view

#include <boost/asio/awaitable.hpp>

#include "tessaline/ipc/event.hpp"

namespace tessaline::translator {

// An event's place in the firehose: its frame's seq and its index among the
// frame's events, within an epoch (one relay's seq space; a relay whose seq
// goes back or jumps far ahead starts the next). Ordered as the relay sends
// them.
struct FirehosePosition {
  std::int64_t seq = 0;
  std::uint32_t index = 0;
  std::uint32_t epoch = 0;
  friend bool operator==(const FirehosePosition&, const FirehosePosition&) = default;
  friend std::strong_ordering operator<=>(const FirehosePosition& a, const FirehosePosition& b) {
    if (a.epoch != b.epoch) return a.epoch <=> b.epoch;
    if (a.seq != b.seq) return a.seq <=> b.seq;
    return a.index <=> b.index;
  }
};

class DurableSink {
 public:
  virtual ~DurableSink() = default;

  // All from the upstream session, one caller at a time.
  // A connection begins, asking the relay for frames after `cursor`.
  virtual void upstream_from(std::optional<std::int64_t> cursor) = 0;
  // Where a frame's events go: the position of its first event, or none for
  // a frame this process already handed on (the relay replays from the
  // cursor after a reconnect). `message` identifies a frame without a seq
  // that the relay sends again.
  virtual std::optional<FirehosePosition> frame_start(std::optional<std::int64_t> seq, std::string_view message) = 0;
  // An event that passed the filter.
  virtual void publish(const Event& e, FirehosePosition p) = 0;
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
