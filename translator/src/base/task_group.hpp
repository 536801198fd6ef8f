// Tasks that can be cancelled and waited for. Each task runs on its own
// strand with its own cancellation signal; cancel() emits a terminal
// cancellation on every task's strand, so the operation it waits in ends at
// once. A cancelled coroutine then unwinds (Asio throws operation_aborted at
// its next co_await, or stop_point() does sooner) and returns quietly: no
// log line, no metric, no I/O.
#pragma once

#include <chrono>              // std::chrono::steady_clock
#include <condition_variable>  // std::condition_variable
#include <cstdint>             // std::uint64_t
#include <exception>           // std::exception_ptr
#include <functional>          // std::function
#include <map>                 // std::map
#include <memory>              // std::shared_ptr
#include <mutex>               // std::mutex
#include <string>              // std::string
#include <vector>              // std::vector

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tessaline::translator {

class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}

  // Starts `task` on a new strand of `ex`. `done` runs with how it ended,
  // unless it ended by the group's cancellation. A task started after
  // cancel() is dropped unstarted.
  template <class T>
  void spawn(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<T> task,
             std::function<void(std::exception_ptr, T)> done = {}) {
    auto strand = boost::asio::make_strand(unwrap_strand(ex));
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    std::uint64_t id = 0;
    if (!state_->add(std::move(name), strand, signal, id)) return;
    boost::asio::co_spawn(
        strand, std::move(task),
        boost::asio::bind_cancellation_slot(
            signal->slot(), [state = state_, id, signal, strand, done = std::move(done)](std::exception_ptr ep,
                                                                                           T value) mutable {
              if (done && !(ep && state->cancelled_and_aborted(ep))) done(ep, std::move(value));
              state->remove(id);
              release_later(strand, std::move(signal));
            }));
  }
  void spawn(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<void> task,
             std::function<void(std::exception_ptr)> done = {});

  // As spawn, for a task that is stopped by `stop` (run on its strand at
  // cancel()) rather than by a cancellation of the operation it waits in.
  void spawn_stoppable(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<void> task,
                       std::function<void()> stop);

  // Thread-safe; later spawns are refused.
  void cancel() { state_->cancel(); }
  bool cancelled() const;
  // From outside the runtime's threads: until no task is left, at most
  // `limit`; true when none is left.
  bool wait_for(std::chrono::steady_clock::duration limit) const;
  // The names of the tasks still running.
  std::vector<std::string> running() const;

 private:
  struct Task {
    std::string name;
    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    std::function<void()> stop;  // instead of the signal
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint64_t, Task> tasks;
    std::uint64_t next = 0;
    bool cancelled = false;

    bool add(std::string name, boost::asio::any_io_executor strand,
             std::shared_ptr<boost::asio::cancellation_signal> signal, std::uint64_t& id,
             std::function<void()> stop = {});
    void remove(std::uint64_t id);
    void cancel();
    bool cancelled_and_aborted(std::exception_ptr ep) const;
  };
  // A task spawned from another's strand gets a strand of its own beside
  // it, not one inside it.
  static boost::asio::any_io_executor unwrap_strand(const boost::asio::any_io_executor& ex);
  // The spawn's own frame still refers to the signal while its completion
  // runs (inline, on the task's strand): the signal goes after it unwinds.
  static void release_later(const boost::asio::any_io_executor& strand,
                            std::shared_ptr<boost::asio::cancellation_signal> signal);

  std::shared_ptr<State> state_;
};

// Throws operation_aborted when the calling coroutine's task was cancelled:
// called after a wait whose end leads to logging, counting or writing, so
// that none of it happens once the task is cancelled.
boost::asio::awaitable<void> stop_point();

// One message from a concurrent channel of signature void(error_code),
// the wait ended by the task's cancellation like any other. The channel's
// own per-operation cancellation is left out: its handler is cleared from
// the sending thread as well as from the task's strand, and the two race.
// A cancellation wakes the wait by sending a message instead, which a later
// receive may find: channels used this way carry wake-ups, never data.
template <class Channel>
boost::asio::awaitable<boost::system::error_code> receive(Channel& channel) {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.slot().is_connected())
    state.slot().assign([&channel](boost::asio::cancellation_type) { channel.try_send(boost::system::error_code{}); });
  auto [ec] = co_await channel.async_receive(
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return ec;
}

}  // namespace tessaline::translator
