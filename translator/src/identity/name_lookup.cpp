/*
 * Turns a host name into addresses without blocking the coroutine that asks. An address literal is
 * answered on the spot; for a name, callers share an entry in a map keyed by host, and the first
 * of them starts a detached thread that runs the blocking lookup. That thread stores the result in
 * the entry, then closes a pipe's write end, and waiting callers see this as end of file on their
 * own duplicate of the read end, raced against a deadline timer. The map and the count of limited
 * lookups sit behind one mutex, an entry's result behind another.
 */
#include "identity/name_lookup.hpp"

#include <fcntl.h>       // O_CLOEXEC, O_NONBLOCK
#include <netdb.h>       // getaddrinfo, gai_strerror
#include <netinet/in.h>  // sockaddr_in, sockaddr_in6
#include <unistd.h>      // pipe2, dup, close

#include <algorithm>      // std::copy
#include <cerrno>         // errno
#include <mutex>          // std::mutex, std::lock_guard
#include <optional>       // std::optional
#include <system_error>   // std::system_error
#include <thread>         // std::thread
#include <unordered_map>  // std::unordered_map

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sys_error.hpp"

namespace tessaline::translator::identity {

namespace net = boost::asio;
using boost::system::error_code;

LookupResult system_lookup(const std::string& host) {
  // Without a socket type, getaddrinfo may list an address once per type; asking for streams
  // avoids such repeats.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;  // as Asio's resolver asks
  addrinfo* found = nullptr;
  LookupResult r;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    r.status = rc == EAI_AGAIN ? LookupStatus::TryAgain : LookupStatus::Failed;
    // With EAI_SYSTEM the reason is in errno, so it is read before another call can change it.
    r.error = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return r;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // address_v4 takes its number in host byte order, while sockaddr_in holds network order.
      r.addresses.emplace_back(net::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      // The scope id names the interface; a link-local address can't be connected to without it.
      r.addresses.emplace_back(net::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  if (r.addresses.empty()) {
    r.error = "no address";
    return r;
  }
  r.status = LookupStatus::Ok;
  return r;
}

namespace {

// One name's lookup. Its answer is ready once the pipe's write end is
// closed: every reader of the other end then sees it, however many and
// whenever they come, and the thread needs nothing of theirs to say so.
struct Entry {
  Entry(int read_end, bool l) : ready(read_end), limited(l) {}
  // Runs when the map, the thread and the last caller have let go, so the descriptor stays valid
  // for a late dup.
  ~Entry() { ::close(ready); }
  const int ready;
  const bool limited;
  std::mutex mu;  // guards what follows
  bool done = false;
  LookupResult result;
};

}  // namespace

struct NameLookups::State {
  State(LookupFunction f, std::size_t m) : lookup(std::move(f)), max_limited(m) {}
  const LookupFunction lookup;
  const std::size_t max_limited;
  mutable std::mutex mu;  // guards what follows
  std::unordered_map<std::string, std::shared_ptr<Entry>> running;
  std::size_t limited_running = 0;

  static void run(std::shared_ptr<State> self, std::string host, std::shared_ptr<Entry> e, int write_end) {
    LookupResult r = self->lookup(host);
    {
      // The result is stored before the pipe closes: a reader woken by end of file must find
      // `done` set.
      std::lock_guard lock(e->mu);
      e->result = std::move(r);
      e->done = true;
    }
    ::close(write_end);
    // Taken only after the entry's mutex is released, so the two are never nested. A caller that
    // joins before the erase finds the finished entry and is answered without waiting.
    std::lock_guard lock(self->mu);
    if (auto it = self->running.find(host); it != self->running.end() && it->second == e) self->running.erase(it);
    if (e->limited) --self->limited_running;
  }

  // The lookup of `host`, joined or started; null when Busy, a failure
  // when none can start.
  std::shared_ptr<Entry> join(const std::string& host, bool limited, std::shared_ptr<State> self, LookupResult& failed) {
    std::lock_guard lock(mu);
    // Joining comes before the limit: with 64 of 64 limited lookups running, a host among them is
    // still joined, and only a new limited one is Busy.
    if (auto it = running.find(host); it != running.end()) return it->second;
    if (limited && limited_running >= max_limited) {
      failed.status = LookupStatus::Busy;
      return nullptr;
    }
    int fds[2];
    // Close-on-exec keeps a program started meanwhile from inheriting the write end, which would
    // hold back the end of file.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      failed.error = os_error_text(errno);
      return nullptr;
    }
    auto e = std::make_shared<Entry>(fds[0], limited);
    try {
      // The thread gets shared ownership of the state and the entry and its own copy of the host,
      // so it may outlive the callers and the NameLookups. If it can't start, the write end is
      // closed here and the read end by the entry.
      std::thread(run, std::move(self), host, e, fds[1]).detach();
    } catch (const std::system_error& ex) {
      ::close(fds[1]);
      failed.error = os_error_text(ex.code().value());
      return nullptr;
    }
    // `mu` is still held, so even a lookup that ends at once can't try to erase its entry before
    // it is added.
    running.emplace(host, e);
    if (limited) ++limited_running;
    return e;
  }
};

NameLookups::NameLookups(LookupFunction lookup, std::size_t max_limited)
    : state_(std::make_shared<State>(std::move(lookup), max_limited)) {}

NameLookups::~NameLookups() = default;

std::size_t NameLookups::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running.size();
}

net::awaitable<LookupResult> NameLookups::lookup(std::string host, bool limited, SteadyClock::time_point deadline) {
  LookupResult r;
  error_code ec;
  if (auto literal = net::ip::make_address(host, ec); !ec) {
    r.status = LookupStatus::Ok;
    r.addresses.push_back(literal);
    co_return r;
  }
  auto e = state_->join(host, limited, state_, r);
  if (!e) co_return r;
  // Copies the result rather than moving it, as other callers may share the entry.
  auto answer = [&e] {
    std::lock_guard lock(e->mu);
    return e->done ? std::optional<LookupResult>(e->result) : std::nullopt;
  };
  if (auto done = answer()) co_return std::move(*done);

  // stream_descriptor closes what it is given, so each waiting caller gets a duplicate and the
  // entry keeps the original.
  int fd = ::dup(e->ready);
  if (fd < 0) {
    r.error = os_error_text(errno);
    co_return r;
  }
  auto ex = co_await net::this_coro::executor;
  net::posix::stream_descriptor ready(ex, fd);
  net::steady_timer timer(ex, deadline);
  char byte;
  // The read ends (end of file) once the answer is in.
  auto [order, rec, n, tec] =
      co_await net::experimental::make_parallel_group(ready.async_read_some(net::buffer(&byte, 1), net::deferred),
                                                      timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  // Asked again whichever wait ended first: an answer that arrives together with the deadline or a
  // cancellation still counts.
  if (auto done = answer()) co_return std::move(*done);
  if (order[0] == 0 && rec != net::error::operation_aborted) {
    r.error = error_text(rec);
    co_return r;
  }
  // `order[0]` is 0 when the read finished first, which at this point means it was aborted. A
  // timer that expired normally has no error in `tec`, which leaves Timeout.
  bool cancelled = order[0] == 0 || tec == net::error::operation_aborted;
  r.status = cancelled ? LookupStatus::Cancelled : LookupStatus::Timeout;
  co_return r;
}

}  // namespace tessaline::translator::identity
