#include "bus/event_bus.hpp"

#include <algorithm>  // std::find
#include <atomic>     // std::atomic
#include <bit>        // std::bit_ceil
#include <mutex>      // std::mutex, std::lock_guard
#include <new>        // std::bad_alloc
#include <string>     // std::string
#include <vector>     // std::vector

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/task_group.hpp"


namespace tessaline::translator {

namespace net = boost::asio;

namespace bus_detail {

struct Slot {
  std::uint64_t pos = 0;
  Published value;
  std::size_t unread = 0;  // receivers yet to take it; at 0 the event is freed
};

// Wakes one receiver that waits in recv(). One pending signal is enough:
// the receiver re-checks the ring after every wake.
struct Waker {
  explicit Waker(net::any_io_executor ex) : channel(std::move(ex), 1) {}
  net::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::atomic<bool> interrupted{false};
  void wake() { channel.try_send(boost::system::error_code{}); }
};

// Where one receiver stands, under the bus's lock.
struct Position {
  std::uint64_t next = 0;       // the next event it takes
  std::uint64_t delivered = 0;  // everything before this has left it
};

struct State {
  std::mutex mu;
  std::vector<Slot> ring;
  std::uint64_t mask = 0;
  std::uint64_t tail = 0;
  // The oldest event still held: events before it are lost to receivers
  // that had not taken them (the ring wrapped, or the byte bound struck).
  std::uint64_t head = 0;
  std::uint64_t bytes = 0;  // of the frames still held
  std::uint64_t max_bytes = kUnboundedBytes;
  // Events before `visible` may be received; publish() holds events back
  // until wake(), so that each receiver takes a burst as one batch.
  std::uint64_t visible = 0;
  std::size_t senders = 1;
  // Changed under the lock; read without it only to skip encoding an event
  // nobody would receive.
  std::atomic<std::size_t> receivers = 1;
  std::vector<std::shared_ptr<Waker>> waiting;
  std::vector<Position*> positions;

  // Frees a slot's frame into `freed` (destroyed after the lock).
  void drop_value(Slot& slot, std::vector<Published>& freed) {
    bytes -= slot.value.held_bytes();
    freed.push_back(std::move(slot.value));
    slot.unread = 0;
  }
};

}  // namespace bus_detail

using bus_detail::State;

Result<std::pair<EventSender, EventReceiver>> make_event_bus(std::size_t capacity, std::uint64_t max_bytes) {
  if (capacity == 0) return fail(Error("the event bus needs a capacity of at least 1"));
  if (max_bytes == 0) return fail(Error("the event bus needs room for at least 1 byte"));
  if (capacity > (std::size_t{1} << 40))
    return fail(Error(fmt::format("an event bus of {} events cannot be allocated", capacity)));
  auto state = std::make_shared<State>();
  std::size_t slots = std::bit_ceil(capacity);
  try {
    state->ring.resize(slots);
  } catch (const std::bad_alloc&) {
    return fail(Error(fmt::format("an event bus of {} events cannot be allocated", capacity)));
  }
  state->mask = slots - 1;
  state->max_bytes = max_bytes;
  return std::pair<EventSender, EventReceiver>(EventSender(state), EventReceiver(state, 0));
}

void Interrupter::operator()() const {
  waker_->interrupted = true;
  waker_->wake();
}

// ---- Sender ----------------------------------------------------------------------

EventSender::EventSender(const EventSender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
}
EventSender::EventSender(EventSender&& o) noexcept : state_(std::move(o.state_)) {}
EventSender& EventSender::operator=(EventSender o) noexcept {
  release();
  state_ = std::move(o.state_);
  return *this;
}
EventSender::~EventSender() { release(); }

void EventSender::release() {
  if (!state_) return;
  std::vector<std::shared_ptr<bus_detail::Waker>> wake;
  {
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0) {
      state_->visible = state_->tail;
      wake.swap(state_->waiting);
    }
  }
  for (auto& w : wake) w->wake();
  state_.reset();
}

bool EventSender::send(std::string_view json) {
  if (!publish(json)) return false;
  wake();
  return true;
}

bool EventSender::publish(std::string_view json) {
  if (state_->receivers.load(std::memory_order_relaxed) == 0) return false;
  // Framed and freed outside the lock; only the slot swap is inside.
  return publish_encoded(Published::from_json(json));
}

bool EventSender::publish_encoded(Published value) {
  thread_local std::vector<Published> freed;
  {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    if (s.receivers == 0) return false;
    auto& slot = s.ring[s.tail & s.mask];
    if (slot.unread > 0) s.drop_value(slot, freed);
    slot.pos = s.tail;
    s.bytes += value.held_bytes();
    slot.value = std::move(value);
    slot.unread = s.receivers;
    ++s.tail;
    s.head = std::max(s.head, s.tail > s.ring.size() ? s.tail - s.ring.size() : 0);
    // Past the byte bound the oldest go, as when the ring wraps; the newest
    // stays whatever its size.
    while (s.bytes > s.max_bytes && s.head + 1 < s.tail) {
      auto& oldest = s.ring[s.head & s.mask];
      if (oldest.pos == s.head && oldest.unread > 0) s.drop_value(oldest, freed);
      ++s.head;
    }
  }
  freed.clear();
  return true;
}

void EventSender::wake() {
  std::vector<std::shared_ptr<bus_detail::Waker>> wake;
  {
    std::lock_guard lock(state_->mu);
    // Nothing new: a waiting receiver would only find the ring as it left it.
    if (state_->visible == state_->tail) return;
    state_->visible = state_->tail;
    if (state_->waiting.empty()) return;
    wake.swap(state_->waiting);
  }
  for (auto& w : wake) w->wake();
}

EventReceiver EventSender::subscribe() const {
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
  return EventReceiver(state_, state_->tail);
}

std::uint64_t EventSender::max_backlog() const {
  std::lock_guard lock(state_->mu);
  std::uint64_t most = 0;
  for (const auto* p : state_->positions)
    most = std::max(most, state_->tail - std::max(p->delivered, state_->head));
  return most;
}

std::uint64_t EventSender::held_bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

std::size_t EventSender::capacity() const { return state_->ring.size(); }

std::size_t EventSender::receiver_count() const {
  std::lock_guard lock(state_->mu);
  return state_->receivers;
}

// ---- Receiver --------------------------------------------------------------------

// Called with the bus's lock held (subscribe) or before the bus is shared.
EventReceiver::EventReceiver(std::shared_ptr<State> s, std::uint64_t next)
    : state_(std::move(s)), pos_(std::make_unique<bus_detail::Position>(next, next)) {
  state_->positions.push_back(pos_.get());
}
EventReceiver::EventReceiver(EventReceiver&& o) noexcept
    : state_(std::move(o.state_)), pos_(std::move(o.pos_)), waker_(std::move(o.waker_)) {}
EventReceiver& EventReceiver::operator=(EventReceiver&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    pos_ = std::move(o.pos_);
    waker_ = std::move(o.waker_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() {
  if (!state_) return;
  std::vector<Published> freed;  // destroyed after the lock is released
  std::shared_ptr<State> state = std::move(state_);  // outlives the lock below
  std::lock_guard lock(state->mu);
  --state->receivers;
  if (waker_) {
    auto& w = state->waiting;
    w.erase(std::remove(w.begin(), w.end(), waker_), w.end());
  }
  auto& ps = state->positions;
  ps.erase(std::remove(ps.begin(), ps.end(), pos_.get()), ps.end());
  // Give up this receiver's claim on the events it never took.
  for (std::uint64_t pos = std::max(pos_->next, state->head); pos < state->tail; ++pos) {
    auto& slot = state->ring[pos & state->mask];
    if (slot.pos == pos && slot.unread > 0 && --slot.unread == 0) state->drop_value(slot, freed);
  }
}

// Under the lock: a lag report, the close or Empty; Event when one is ready.
Received EventReceiver::ready_locked(bool register_waker) {
  State& s = *state_;
  std::uint64_t& next = pos_->next;
  if (next < s.head) {
    Received r{Received::Status::Lagged, {}, s.head - next};
    next = s.head;
    return r;
  }
  if (next >= s.visible) {
    if (s.senders == 0) return {Received::Status::Closed, {}, 0};
    if (register_waker && std::find(s.waiting.begin(), s.waiting.end(), waker_) == s.waiting.end())
      s.waiting.push_back(waker_);
    return {};
  }
  return {Received::Status::Event, {}, 0};
}

// Under the lock, with an event ready.
Published EventReceiver::take_locked() {
  auto& slot = state_->ring[pos_->next & state_->mask];
  Published event;
  if (--slot.unread == 0) {
    // Its bytes now count against the subscriber's batch, not the ring.
    state_->bytes -= slot.value.held_bytes();
    event = std::move(slot.value);
  } else {
    event = slot.value;
  }
  ++pos_->next;
  return event;
}

Received EventReceiver::poll(bool register_waker) {
  std::lock_guard lock(state_->mu);
  Received r = ready_locked(register_waker);
  if (r.status == Received::Status::Event) r.event = take_locked();
  return r;
}

Received EventReceiver::try_recv() { return poll(false); }

Received EventReceiver::try_recv_many(std::vector<Published>& out, std::size_t max) {
  std::lock_guard lock(state_->mu);
  Received r = ready_locked(false);
  if (r.status != Received::Status::Event) return r;
  for (std::size_t n = 0; n < max && pos_->next < state_->visible; ++n) out.push_back(take_locked());
  return r;
}

void EventReceiver::delivered() {
  std::lock_guard lock(state_->mu);
  pos_->delivered = pos_->next;
}

Interrupter EventReceiver::interrupter(const net::any_io_executor& ex) {
  if (!waker_) waker_ = std::make_shared<bus_detail::Waker>(ex);
  return Interrupter(waker_);
}

net::awaitable<Received> EventReceiver::recv() {
  if (!waker_) waker_ = std::make_shared<bus_detail::Waker>(co_await net::this_coro::executor);
  while (true) {
    if (waker_->interrupted) co_return Received{};
    Received r = poll(true);
    if (r.status != Received::Status::Empty) co_return r;
    co_await receive(waker_->channel);
    co_await stop_point();
  }
}

}  // namespace tessaline::translator
