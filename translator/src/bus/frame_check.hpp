// A check frames pass before their events leave, as the upstream sees it:
// the session hands each decoded frame over in order and waits for the
// verdict before its events (and every later frame's) go on. The upstream
// knows no more of the check than this.
#pragma once

#include <functional>  // std::function

#include "tessaline/decode/frame.hpp"

namespace tessaline::translator {

class FrameCheck {
 public:
  // The verdict: whether the frame's events may leave.
  using Done = std::function<void(bool pass)>;

  virtual ~FrameCheck() = default;

  // From the session, one frame at a time, in the relay's order. False: the
  // frame passes at once, `done` is not called. True: `done` will be called
  // exactly once, on any thread; `frame` must stay as it is until then
  // (`done` may own it). Frames that change what later checks see (an
  // identity event) take effect here, in order.
  virtual bool start(const DecodedFrame& frame, Done done) = 0;
};

}  // namespace tessaline::translator
