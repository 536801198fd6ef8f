/*
 * Keeps a registry of running coroutines so that they can be cancelled together and waited for. A
 * spawn enters its task in the shared State before starting it, and the completion handler takes
 * it out again, which wakes wait_for() when the last one leaves. The handlers hold the State by
 * shared pointer, so it outlives the group if tasks are still running. One mutex guards the
 * registry and the cancelled flag, while work on a task itself is posted to that task's strand.
 */
#include "base/task_group.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace tessaline::translator {

namespace net = boost::asio;

void TaskGroup::spawn(const net::any_io_executor& ex, std::string name, net::awaitable<void> task,
                      std::function<void(std::exception_ptr)> done) {
  auto strand = net::make_strand(unwrap_strand(ex));
  auto signal = std::make_shared<net::cancellation_signal>();
  std::uint64_t id = 0;
  // Registered before it starts, so the completion handler finds an entry to remove. When refused,
  // the coroutine is destroyed without having run.
  if (!state_->add(std::move(name), strand, signal, id)) return;
  net::co_spawn(strand, std::move(task),
                net::bind_cancellation_slot(
                    signal->slot(), [state = state_, id, signal, strand, done = std::move(done)](std::exception_ptr ep) mutable {
                      // `done` runs before the removal, so wait_for() cannot report an empty group
                      // while a callback is at work. A task that finishes normally or with another
                      // error after cancel() is still reported.
                      if (done && !(ep && state->cancelled_and_aborted(ep))) done(ep);
                      state->remove(id);
                      release_later(strand, std::move(signal));
                    }));
}

net::any_io_executor TaskGroup::unwrap_strand(const net::any_io_executor& ex) {
  using IoStrand = net::strand<net::io_context::executor_type>;
  using AnyStrand = net::strand<net::any_io_executor>;
  // target() gives null when the executor holds another type, so an executor that is neither kind
  // of strand is returned as it is.
  if (const auto* s = ex.target<IoStrand>()) return s->get_inner_executor();
  if (const auto* s = ex.target<AnyStrand>()) return s->get_inner_executor();
  return ex;
}

void TaskGroup::release_later(const net::any_io_executor& strand, std::shared_ptr<net::cancellation_signal> signal) {
  // The handler does nothing; its capture holds the signal. post() never runs it inline, so this
  // reference lasts until the current handler has returned.
  net::post(strand, [signal = std::move(signal)] {});
}

void TaskGroup::spawn_stoppable(const net::any_io_executor& ex, std::string name, net::awaitable<void> task,
                                std::function<void()> stop) {
  auto strand = net::make_strand(unwrap_strand(ex));
  std::uint64_t id = 0;
  // There is no signal here, so `stop` must not be empty: cancel() would otherwise turn to the
  // null signal.
  if (!state_->add(std::move(name), strand, nullptr, id, std::move(stop))) return;
  net::co_spawn(strand, std::move(task), [state = state_, id](std::exception_ptr) { state->remove(id); });
}

bool TaskGroup::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool TaskGroup::wait_for(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [this] { return state_->tasks.empty(); });
}

std::vector<std::string> TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  for (const auto& [id, t] : state_->tasks) names.push_back(t.name);
  return names;
}

bool TaskGroup::State::add(std::string name, net::any_io_executor strand, std::shared_ptr<net::cancellation_signal> signal,
                           std::uint64_t& id, std::function<void()> stop) {
  std::lock_guard lock(mu);
  // Checked under the same lock as the insertion, so a task is either refused or already in the
  // map when cancel() walks it.
  if (cancelled) return false;
  id = ++next;
  tasks.emplace(id, Task{std::move(name), std::move(strand), std::move(signal), std::move(stop)});
  return true;
}

void TaskGroup::State::remove(std::uint64_t id) {
  std::lock_guard lock(mu);
  tasks.erase(id);
  if (tasks.empty()) cv.notify_all();
}

// Only posts while holding the lock, so no task code runs under it; a completion that calls
// remove() would otherwise deadlock. The posted handler shares the signal, which stays valid even
// if the task ends first.
void TaskGroup::State::cancel() {
  std::lock_guard lock(mu);
  cancelled = true;
  // Emitted on each task's strand: a signal is not safe to emit while its
  // task runs on another thread.
  for (const auto& [id, t] : tasks) {
    if (t.stop) net::post(t.strand, t.stop);
    else net::post(t.strand, [signal = t.signal] { signal->emit(net::cancellation_type::terminal); });
  }
}

// `ep` must not be null, as rethrow_exception requires; the callers test it first.
bool TaskGroup::State::cancelled_and_aborted(std::exception_ptr ep) const {
  {
    std::lock_guard lock(mu);
    if (!cancelled) return false;
  }
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == net::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

net::awaitable<void> stop_point() {
  auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none)
    throw boost::system::system_error(net::error::operation_aborted);
}

}  // namespace tessaline::translator
