// Subscribers are woken once per burst rather than once per event: at once
// when many events wait, otherwise when the publisher has handled all it
// read and is about to wait. Each then takes its events as one batch and
// writes them in one system call.
#pragma once

#include <cstddef>  // std::size_t

#include "bus/event_bus.hpp"

namespace tessaline::translator {

class WakeBatcher {
 public:
  explicit WakeBatcher(const EventSender& bus);
  WakeBatcher(const WakeBatcher&) = delete;
  WakeBatcher& operator=(const WakeBatcher&) = delete;
  // What was published becomes visible.
  ~WakeBatcher() { bus_.wake(); }

  // `n` events were published.
  void published(std::size_t n) {
    pending_ += n;
    if (pending_ >= threshold_) flush();
  }
  // The publisher is about to wait: what it published becomes visible.
  void flush() {
    if (pending_ == 0) return;
    pending_ = 0;
    bus_.wake();
  }

 private:
  static constexpr std::size_t kWakeEvents = 1024;
  EventSender bus_;
  std::size_t threshold_;
  std::size_t pending_ = 0;
};

}  // namespace tessaline::translator
