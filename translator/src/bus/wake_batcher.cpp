#include "bus/wake_batcher.hpp"

#include <algorithm>  // std::clamp

namespace tessaline::translator {

WakeBatcher::WakeBatcher(const boost::asio::any_io_executor& ex, const EventSender& bus)
    : shared_(std::make_shared<Shared>(ex, bus)),
      threshold_(std::clamp<std::size_t>(bus.capacity() / 4, 1, kWakeEvents)) {}

WakeBatcher::~WakeBatcher() {
  shared_->timer.cancel();
  // What this session published becomes visible.
  shared_->bus.wake();
}

void WakeBatcher::arm() {
  if (shared_->armed.exchange(true)) return;
  // The timer's wake covers these events and any published before it fires.
  pending_ = 0;
  shared_->timer.expires_after(kWakeDelay);
  shared_->timer.async_wait([s = shared_](const boost::system::error_code& ec) {
    s->armed = false;
    if (!ec) s->bus.wake();
  });
}

}  // namespace tessaline::translator
