// The IPC socket: local programs connect to a Unix-domain stream socket and
// receive every event published after they connected, one length-prefixed
// JSON frame each.
#pragma once

#include <atomic>              // std::atomic
#include <chrono>              // std::chrono::steady_clock
#include <condition_variable>  // std::condition_variable
#include <cstddef>             // std::size_t
#include <functional>          // std::function
#include <memory>              // std::shared_ptr
#include <mutex>               // std::mutex
#include <optional>            // std::optional
#include <string>              // std::string

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/task_group.hpp"
#include "bus/event_bus.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// Lets a stop wait for the subscribers that are part-way through a frame, so
// that every stream ends on a frame boundary. Subscribers between frames do
// not hold up a stop.
class FrameGate {
 public:
  bool closing() const;
  // A write that may leave a frame partly written begins, unless the gate
  // is closing / no frame is left partly written.
  bool try_enter();
  void leave();
  // No frame starts after this; waits up to `grace` for those partly written.
  // True when none was left unfinished.
  bool close(std::chrono::steady_clock::duration grace);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::size_t open_ = 0;
};

// The task "ipc_server": returns only with an error. The subscribers and
// the gauge refresher start in `children`, which a stop cancels after the
// listener.
boost::asio::awaitable<Result<void>> run_ipc_server(std::string path, EventSender bus,
                                                    std::shared_ptr<FrameGate> gate = std::make_shared<FrameGate>(),
                                                    std::optional<unsigned> mode = std::nullopt,
                                                    TaskGroup children = {});

// Binds and listens at `path` (a leading NUL byte: the abstract namespace),
// after removing a socket file left by an earlier run. A socket that
// another process still serves is left alone, and that is an error. With a
// `mode`, the socket file gets exactly those permission bits, whatever the
// umask, and is never more open than them meanwhile.
Result<void> listen_ipc(boost::asio::local::stream_protocol::acceptor& acceptor, const std::string& path,
                        std::optional<unsigned> mode = std::nullopt);

// Ends a subscriber at a stop: run on the subscriber's strand, it wakes the
// wait the subscriber is in, which then returns quietly.
struct SubscriberStop {
  void request() {
    requested = true;
    if (wake) wake();
  }
  std::atomic<bool> requested{false};
  std::function<void()> wake;  // set by the subscriber while it runs
};

// One subscriber: events from the bus until its client is gone, the bus
// closes or a stop is requested. Frames that are ready together go out in
// one write.
boost::asio::awaitable<void> serve_subscriber(UnixSocket socket, EventReceiver rx,
                                              std::shared_ptr<FrameGate> gate = std::make_shared<FrameGate>(),
                                              std::shared_ptr<SubscriberStop> stop = nullptr);

}  // namespace tessaline::translator
