/*
 * Sets the wake threshold to a quarter of the bus's capacity, from 1 to 1024.
 */
#include "bus/wake_batcher.hpp"

#include <algorithm>  // std::clamp

namespace tessaline::translator {

WakeBatcher::WakeBatcher(const EventSender& bus)
    : bus_(bus), threshold_(std::clamp<std::size_t>(bus.capacity() / 4, 1, kWakeEvents)) {}

}  // namespace tessaline::translator
