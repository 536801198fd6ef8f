// A check frames pass before their events leave, as the upstream sees it.
// Each decoded frame is handed over in the relay's order; what needs no
// order (a frame's own proofs) runs meanwhile, anywhere; then, again in
// order and once those are done, each frame gets its verdict. The upstream
// knows no more of the check than this.
#pragma once

#include <cstdint>     // std::int64_t
#include <functional>  // std::function
#include <memory>      // std::shared_ptr
#include <optional>    // std::optional

#include "tessaline/decode/frame.hpp"

namespace tessaline::translator {

class FrameCheck {
 public:
  // The part of a frame's check that needs no order has ended.
  using Done = std::function<void()>;
  // What start() hands back for pass(); opaque to the caller.
  using Ticket = std::shared_ptr<void>;

  virtual ~FrameCheck() = default;

  // From the session, one frame at a time, in the relay's order. A null
  // ticket: nothing to wait for, `done` is not called. Otherwise `done` will
  // be called exactly once, on any thread; `frame` must stay as it is until
  // pass() (`done` may own it).
  virtual Ticket start(const DecodedFrame& frame, Done done) = 0;
  // In the relay's order, for every frame start() saw, after its `done`:
  // whether its events may leave.
  virtual bool pass(const DecodedFrame& frame, const Ticket& ticket) = 0;
  // A connection begins, asking the relay for the frames after `cursor`
  // (none: from the live stream): the relay may send again, in order, frames
  // after it that the check took in before.
  virtual void upstream_from(std::optional<std::int64_t> cursor) { (void)cursor; }
  // The cursor file holds `seq`: a relay asked to resume from it sends
  // nothing at or below it again.
  virtual void cursor_saved(std::int64_t seq) { (void)seq; }
  // After a run of pass() calls, before the cursor may move past them:
  // what they changed is kept. False when it could not be: the check holds
  // the changes and tries again at the next call, and the cursor must stay
  // before those frames until a call returns true.
  virtual bool flush() { return true; }
  // The check holds all it may of what it could not keep: no frame is read
  // until flush(), called again now and then, returns true.
  virtual bool full() const { return false; }
};

}  // namespace tessaline::translator
