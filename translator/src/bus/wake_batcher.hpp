// Subscribers are woken once per burst rather than once per event: at once
// when many events wait, otherwise after a short delay. Each then takes its
// events as one batch and writes them in one system call.
#pragma once

#include <atomic>   // std::atomic
#include <chrono>   // std::chrono::milliseconds
#include <cstddef>  // std::size_t
#include <memory>   // std::shared_ptr

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bus/event_bus.hpp"

namespace tessaline::translator {

class WakeBatcher {
 public:
  WakeBatcher(const boost::asio::any_io_executor& ex, const EventSender& bus);
  WakeBatcher(const WakeBatcher&) = delete;
  WakeBatcher& operator=(const WakeBatcher&) = delete;
  // What was published becomes visible.
  ~WakeBatcher();

  // `n` events were published.
  void published(std::size_t n) {
    if (n == 0) return;
    pending_ += n;
    if (pending_ >= threshold_) {
      pending_ = 0;
      shared_->bus.wake();
    } else {
      arm();
    }
  }

 private:
  static constexpr std::size_t kWakeEvents = 1024;
  static constexpr auto kWakeDelay = std::chrono::milliseconds(2);
  struct Shared {
    Shared(const boost::asio::any_io_executor& ex, const EventSender& b) : timer(ex), bus(b) {}
    boost::asio::steady_timer timer;
    EventSender bus;
    std::atomic<bool> armed{false};
  };
  void arm();

  std::shared_ptr<Shared> shared_;
  std::size_t threshold_;
  std::size_t pending_ = 0;
};

}  // namespace tessaline::translator
