// EventBus: a bounded broadcast ring of events between the upstream session
// and the IPC subscribers.
//
// Sends never block. A receiver sees every event sent after it subscribed,
// in order; one that falls more than the capacity behind (in events, or in
// bytes of held frames) learns how many it missed and goes on from the
// oldest event still held. When the last sender is gone, receivers drain
// what is left and then see the bus closed.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <memory>       // std::shared_ptr
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

#include <boost/asio/awaitable.hpp>

#include "bus/published.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator {

namespace bus_detail {
struct State;
struct Waker;
struct Position;
}  // namespace bus_detail

class EventSender;
class EventReceiver;
// The capacity is rounded up to a power of two; 0 is refused, for the count
// and for the bytes. Past `max_bytes` of held frames the oldest events go as
// if the ring were full; the newest always stays.
inline constexpr std::uint64_t kUnboundedBytes = ~std::uint64_t{0};
Result<std::pair<EventSender, EventReceiver>> make_event_bus(std::size_t capacity,
                                                             std::uint64_t max_bytes = kUnboundedBytes);

// Wakes a receiver's recv() (the one in progress or the next), which then
// returns Empty. Safe from any thread.
class Interrupter {
 public:
  void operator()() const;

 private:
  friend class EventReceiver;
  explicit Interrupter(std::shared_ptr<bus_detail::Waker> w) : waker_(std::move(w)) {}
  std::shared_ptr<bus_detail::Waker> waker_;
};

struct Received {
  enum class Status : std::uint8_t { Event, Lagged, Closed, Empty };
  Status status = Status::Empty;
  Published event;
  std::uint64_t missed = 0;  // Lagged: how many events were lost
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // Never waits: Empty when nothing new is there yet.
  Received try_recv();
  // As try_recv, but takes up to `max` events at once under one lock and
  // appends them to `out` (status Event, `event` left empty). A lag report or
  // the close comes alone, as from try_recv.
  Received try_recv_many(std::vector<Published>& out, std::size_t max);
  // Waits for an event, a lag report or the close; Empty after an interrupt.
  boost::asio::awaitable<Received> recv();
  Interrupter interrupter(const boost::asio::any_io_executor& ex);
  // Everything taken so far has been delivered: it leaves the backlog.
  void delivered();

 private:
  friend class EventSender;
  friend Result<std::pair<EventSender, EventReceiver>> make_event_bus(std::size_t capacity, std::uint64_t max_bytes);
  EventReceiver(std::shared_ptr<bus_detail::State> s, std::uint64_t next);
  Received poll(bool register_waker);
  Received ready_locked(bool register_waker);
  Published take_locked();
  void release();

  std::shared_ptr<bus_detail::State> state_;
  std::unique_ptr<bus_detail::Position> pos_;  // registered with the bus while subscribed
  std::shared_ptr<bus_detail::Waker> waker_;
};

class EventSender {
 public:
  EventSender(const EventSender&);
  EventSender(EventSender&&) noexcept;
  EventSender& operator=(EventSender) noexcept;
  ~EventSender();

  // An event, by its JSON text. False when no receiver exists; the event
  // is then discarded unframed.
  bool send(std::string_view json);
  // As send, but receivers neither see the event nor are woken until
  // wake(): a burst of events then reaches each receiver as one batch.
  bool publish(std::string_view json);
  void wake();
  EventReceiver subscribe() const;
  std::size_t capacity() const;
  std::size_t receiver_count() const;
  // The most events any one receiver has yet to deliver: published and not
  // taken, or taken and not yet delivered (lost ones do not count).
  std::uint64_t max_backlog() const;
  // Bytes of frames the ring holds.
  std::uint64_t held_bytes() const;

 private:
  friend Result<std::pair<EventSender, EventReceiver>> make_event_bus(std::size_t capacity, std::uint64_t max_bytes);
  explicit EventSender(std::shared_ptr<bus_detail::State> s) : state_(std::move(s)) {}
  bool publish_encoded(Published value);
  void release();

  std::shared_ptr<bus_detail::State> state_;
};


}  // namespace tessaline::translator
