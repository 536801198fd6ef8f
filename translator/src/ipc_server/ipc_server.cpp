#include "ipc_server/ipc_server.hpp"

#include <sys/socket.h>  // sendmsg
#include <sys/stat.h>    // stat
#include <sys/uio.h>     // iovec
#include <unistd.h>      // unlink

#include <algorithm>  // std::min
#include <vector>     // std::vector

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/config.hpp"
#include "main/log.hpp"
#include "main/sys_error.hpp"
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

void subscriber_gone(std::string_view err) {
  TESSALINE_LOG(log::Level::Debug, log::kTargetIpc, "IPC subscriber gone", {log::display("err", err)});
}

// Writes all of `pieces`, as many as the system takes per call, waiting
// while the socket is full. (Asio's own write gathers at most 64 pieces.)
net::awaitable<Result<void>> write_all(UnixSocket& socket, std::vector<iovec>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    msghdr msg{};
    msg.msg_iov = pieces.data() + first;
    msg.msg_iovlen = std::min(pieces.size() - first, kMaxIov);
    ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        co_return fail(Error(os_error_text(errno)));
      auto [ec] = co_await socket.async_wait(UnixSocket::wait_write, kAwait);
      if (ec) co_return fail(Error(error_text(ec)));
      continue;
    }
    if (n == 0) co_return fail(Error("failed to write whole buffer"));
    // Skip what was sent; a piece sent in part keeps its rest.
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  co_return Result<void>();
}

}  // namespace

Result<void> listen_ipc(local::acceptor& acceptor, const std::string& path) {
  bool abstract = !path.empty() && path[0] == '\0';
  if (abstract) {
    if (path.size() - 1 >= kSunPath) return fail(Error("abstract socket name must be shorter than SUN_LEN"));
  } else {
    if (path.find('\0') != std::string::npos) return fail(Error("paths must not contain interior null bytes"));
    if (path.size() >= kSunPath) return fail(Error("path must be shorter than SUN_LEN"));
    // A socket left by an earlier run; anything else stays and fails the bind.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(path.c_str()) != 0)
      return fail(Error(os_error_text(errno)));
  }
  boost::system::error_code ec;
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(local::endpoint(path), ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return fail(Error(error_text(ec)));
  }
  return {};
}

net::awaitable<void> serve_subscriber(UnixSocket socket, EventReceiver rx) {
  TESSALINE_LOG(log::Level::Info, log::kTargetIpc, "IPC subscriber connected");
  std::vector<Published> held;  // keeps the batch's frames alive
  std::vector<iovec> batch;
  while (true) {
    Received r = co_await rx.recv();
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
      auto written = co_await write_all(socket, batch);
      batch.clear();
      held.clear();
      if (!written) {
        subscriber_gone(written.error().message());
        co_return;
      }
    }
    if (unframeable) {
      // Nothing of this frame was written: the stream ends on a boundary.
      subscriber_gone(unframeable->message());
      co_return;
    }
    if (closed) co_return;
  }
}

net::awaitable<Result<void>> run_ipc_server(std::string path, EventSender bus) {
  auto ex = co_await net::this_coro::executor;
  local::acceptor acceptor(ex);
  if (auto r = listen_ipc(acceptor, path); !r) co_return r;
  TESSALINE_LOG(log::Level::Info, log::kTargetIpc, "IPC socket listening", {log::display("path", lossy_utf8(path))});
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) co_return fail(Error(error_text(ec)));
    // Room for several batches in the kernel: fewer, larger writes and wake-ups.
    boost::system::error_code ignored;
    socket.set_option(net::socket_base::send_buffer_size(kSendBuffer), ignored);
    net::co_spawn(ex, serve_subscriber(std::move(socket), bus.subscribe()), net::detached);
  }
}

}  // namespace tessaline::translator
