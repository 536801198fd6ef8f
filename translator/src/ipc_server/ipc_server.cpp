#include "ipc_server/ipc_server.hpp"

#include <poll.h>        // poll
#include <sys/socket.h>  // sendmsg, connect
#include <sys/stat.h>    // stat
#include <sys/uio.h>     // iovec
#include <sys/un.h>      // sockaddr_un
#include <unistd.h>      // unlink, close

#include <algorithm>  // std::min
#include <atomic>     // std::atomic
#include <cstring>    // std::memcpy
#include <vector>     // std::vector

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sys_error.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
using local = net::local::stream_protocol;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// What one write may gather: enough to amortise the system call, little
// enough not to hold many events of a fast stream at once.
constexpr std::size_t kBatchFrames = 1024;
constexpr std::size_t kBatchBytes = 1024 * 1024;
constexpr std::size_t kMaxIov = 1024;  // IOV_MAX on Linux
constexpr int kSendBuffer = 1 << 20;
constexpr std::size_t kSunPath = sizeof(sockaddr_un::sun_path);
// How long an accept that failed for lack of descriptors or memory waits
// before it tries again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kGaugePeriod = std::chrono::milliseconds(500);

void subscriber_gone(std::string_view err) {
  TESSALINE_LOG(log::Level::Debug, log::kTargetIpc, "IPC subscriber gone", {log::display("err", err)});
}

// Writes all of `pieces` (one frame each), as many as the system takes per
// call, waiting while the socket is full. (Asio's own write gathers at most
// 64 pieces.) Once the gate closes, only the frame already begun is
// finished: false then.
net::awaitable<Result<bool>> write_all(UnixSocket& socket, std::vector<iovec>& pieces, FrameGate& gate) {
  std::size_t first = 0;
  bool partial = false;  // pieces[first] is partly sent
  bool inside = false;   // in the gate: a write under way or a frame partly sent
  struct Leave {
    FrameGate& gate;
    bool& inside;
    ~Leave() {
      if (inside) gate.leave();
    }
  } leave{gate, inside};
  while (first < pieces.size()) {
    if (!inside) {
      // In the gate before the write that may split a frame: a stop either
      // waits for that frame or sees no write begin.
      if (!gate.try_enter()) co_return false;
      inside = true;
    } else if (partial && gate.closing()) {
      pieces.resize(first + 1);
    }
    msghdr msg{};
    msg.msg_iov = pieces.data() + first;
    msg.msg_iovlen = std::min(pieces.size() - first, kMaxIov);
    ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        co_return fail(Error(os_error_text(errno)));
      if (!partial) {
        // Waiting between frames does not hold up a stop.
        gate.leave();
        inside = false;
      }
      auto [ec] = co_await socket.async_wait(UnixSocket::wait_write, kAwait);
      co_await stop_point();
      if (ec) co_return fail(Error(error_text(ec)));
      continue;
    }
    if (n == 0) co_return fail(Error("failed to write whole buffer"));
    // Skip what was sent; a piece sent in part keeps its rest.
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    partial = left > 0;
    if (partial) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    } else {
      gate.leave();
      inside = false;
    }
  }
  co_return !gate.closing();
}

// Whether the subscriber has hung up (both directions gone).
bool hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Whether a process accepts connections on the socket file at `path`.
bool socket_is_served(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // A full backlog (EAGAIN) is a live server too; refused: nobody listens.
  bool served = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return served;
}

// A system error's text with the socket it concerns in front.
std::string socket_named(const std::string& path, const std::string& error) {
  if (!path.empty() && path[0] == '\0') return fmt::format("IPC socket @{}: {}", lossy_utf8(path.substr(1)), error);
  return fmt::format("IPC socket {}: {}", lossy_utf8(path), error);
}

}  // namespace

Result<void> listen_ipc(local::acceptor& acceptor, const std::string& path, std::optional<unsigned> mode) {
  bool abstract = !path.empty() && path[0] == '\0';
  if (abstract) {
    if (path.size() - 1 >= kSunPath) return fail(Error("abstract socket name must be shorter than SUN_LEN"));
  } else {
    if (path.find('\0') != std::string::npos) return fail(Error("paths must not contain interior null bytes"));
    if (path.size() >= kSunPath) return fail(Error("path must be shorter than SUN_LEN"));
    // A socket left by an earlier run; anything else stays and fails the
    // bind. One that still answers belongs to a running process.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      if (socket_is_served(path))
        return fail(Error(fmt::format("another process serves the IPC socket {}", lossy_utf8(path))));
      if (::unlink(path.c_str()) != 0) return fail(Error(socket_named(path, os_error_text(errno))));
    }
  }
  boost::system::error_code ec;
  acceptor.open(local(), ec);
  // The bind creates the file with the socket's own bits less the umask: set
  // first, they keep it from being wider than asked; the chmod after it
  // gives exactly what was asked.
  if (!ec && mode && !abstract && ::fchmod(acceptor.native_handle(), static_cast<mode_t>(*mode)) != 0)
    ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.bind(local::endpoint(path), ec);
  if (!ec && mode && !abstract && ::chmod(path.c_str(), static_cast<mode_t>(*mode)) != 0)
    ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return fail(Error(socket_named(path, error_text(ec))));
  }
  return {};
}

net::awaitable<void> serve_subscriber(UnixSocket socket, EventReceiver rx, std::shared_ptr<FrameGate> gate,
                                      std::shared_ptr<SubscriberStop> stop) {
  // A stop wakes the receive and the socket's waits; the subscriber then
  // returns without a line. (Its wait is not cancelled through Asio's
  // per-operation cancellation: the bus's channel is woken from other
  // threads, and that races with it.)
  struct Unbind {
    SubscriberStop* stop;
    ~Unbind() {
      if (stop) stop->wake = nullptr;
    }
  } unbind{stop.get()};
  if (stop) {
    stop->wake = [&socket, interrupt = rx.interrupter(socket.get_executor())] {
      interrupt();
      boost::system::error_code ignored;
      socket.cancel(ignored);
    };
    if (stop->requested) co_return;
  }
  auto stopping = [&stop] { return stop && stop->requested; };
  TESSALINE_LOG(log::Level::Info, log::kTargetIpc, "IPC subscriber connected");
  // A client that hangs up while no events flow is noticed now, not at the
  // next write: its descriptor is freed at once.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  socket.async_wait(UnixSocket::wait_error, [gone, wake = rx.interrupter(socket.get_executor())](
                                                const boost::system::error_code& ec) {
    if (ec) return;
    *gone = true;
    wake();
  });
  // A hang-up before the wait was queued raised no event.
  if (hung_up(socket.native_handle())) *gone = true;

  std::vector<Published> held;  // keeps the batch's frames alive
  std::vector<iovec> batch;
  while (true) {
    Received r;
    if (!*gone) r = co_await rx.recv();  // (no co_await inside ?:, which g++ 12 miscompiles)
    if (stopping()) co_return;
    if (*gone) {
      subscriber_gone("the subscriber hung up");
      co_return;
    }
    if (r.status == Received::Status::Event) held.push_back(std::move(r.event));
    std::size_t bytes = 0;
    std::optional<Error> unframeable;
    bool closed = false;
    // Gather what is ready into one batch, lag reports as they come.
    while (true) {
      if (r.status == Received::Status::Lagged) {
        metrics::events_dropped().add("ipc_lag", r.missed);
        TESSALINE_LOG(log::Level::Warn, log::kTargetIpc, "IPC subscriber lagged", {log::unum("lag", r.missed)});
      } else if (r.status == Received::Status::Closed) {
        closed = true;
        break;
      }
      // The events taken since the last pass; the batch stops before one
      // that cannot be framed.
      for (std::size_t i = batch.size(); i < held.size(); ++i) {
        auto frame = held[i].frame();
        if (!frame) {
          unframeable = frame.error();
          held.resize(i);
          break;
        }
        batch.push_back(iovec{const_cast<char*>(frame->data()), frame->size()});
        bytes += frame->size();
      }
      if (unframeable || batch.size() >= kBatchFrames || bytes >= kBatchBytes) break;
      r = rx.try_recv_many(held, kBatchFrames - batch.size());
      if (r.status == Received::Status::Empty) break;
    }
    if (!batch.empty()) {
      auto written = co_await write_all(socket, batch, *gate);
      batch.clear();
      held.clear();
      if (stopping()) co_return;
      if (!written) {
        subscriber_gone(written.error().message());
        co_return;
      }
      if (!*written) co_return;  // stopping, on a frame boundary
      rx.delivered();
    }
    if (unframeable) {
      // Nothing of this frame was written: the stream ends on a boundary.
      subscriber_gone(unframeable->message());
      co_return;
    }
    if (closed) co_return;
  }
}

bool FrameGate::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

bool FrameGate::try_enter() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  ++open_;
  return true;
}

void FrameGate::leave() {
  std::lock_guard lock(mu_);
  if (--open_ == 0) cv_.notify_all();
}

bool FrameGate::close(std::chrono::steady_clock::duration grace) {
  std::unique_lock lock(mu_);
  closing_ = true;
  return cv_.wait_for(lock, grace, [this] { return open_ == 0; });
}

namespace {

// The subscriber gauges, refreshed while the listener runs.
net::awaitable<void> refresh_gauges(EventSender bus) {
  net::steady_timer timer(co_await net::this_coro::executor);
  while (true) {
    metrics::ipc_subscribers().set(static_cast<std::int64_t>(bus.receiver_count()));
    metrics::ipc_max_backlog().set(static_cast<std::int64_t>(bus.max_backlog()));
    timer.expires_after(kGaugePeriod);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
  }
}

}  // namespace

net::awaitable<Result<void>> run_ipc_server(std::string path, EventSender bus, std::shared_ptr<FrameGate> gate,
                                            std::optional<unsigned> mode, TaskGroup children) {
  auto ex = co_await net::this_coro::executor;
  local::acceptor acceptor(ex);
  if (auto r = listen_ipc(acceptor, path, mode); !r) co_return r;
  TESSALINE_LOG(log::Level::Info, log::kTargetIpc, "IPC socket listening", {log::display("path", lossy_utf8(path))});
  children.spawn(ex, "ipc_gauges", refresh_gauges(bus));
  net::steady_timer pause(ex);
  bool starved = false;  // in a run of accepts failing for lack of resources
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    co_await stop_point();
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec && is_resource_shortage(ec)) {
      // Waited out: descriptors come back as subscribers and requests end.
      if (!starved) {
        TESSALINE_LOG(log::Level::Error, log::kTargetIpc, "IPC accept failed, retrying",
                      {log::display("err", error_text(ec))});
        starved = true;
      }
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kAwait);
      continue;
    }
    if (ec) co_return fail(Error(error_text(ec)));
    starved = false;
    // Room for several batches in the kernel: fewer, larger writes and wake-ups.
    boost::system::error_code ignored;
    socket.set_option(net::socket_base::send_buffer_size(kSendBuffer), ignored);
    auto stop = std::make_shared<SubscriberStop>();
    children.spawn_stoppable(ex, "ipc_subscriber", serve_subscriber(std::move(socket), bus.subscribe(), gate, stop),
                             [stop] { stop->request(); });
  }
}

}  // namespace tessaline::translator
