/*
 * Answers HTTP requests on a loopback port with scripted replies, and gives tests the log capture,
 * client threads and polling they need around it. One coroutine accepts connections and spawns
 * another for each, which reads a single request, records its target, calls the test's handler and
 * plays out the reply. These coroutines and the queue of held replies run on the one server
 * thread, so calls that change the queue are posted there. What tests read from their own threads
 * is kept under a mutex.
 */
#include "directory_server.hpp"

#include <chrono>  // std::chrono
#include <deque>   // std::deque
#include <mutex>   // std::mutex

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "log/log.hpp"

namespace tessaline::translator::identity_test {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {
// I/O results come back as tuples with the error code first instead of being thrown, which is why
// the calls below test std::get<0>.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);
}

Reply answer(unsigned status, std::string body, std::string extra_headers) {
  Reply r;
  // The blank line follows `extra_headers` directly, so each extra line must bring its own \r\n. A
  // status other than 200 gets the reason "Whatever", which the client tests look for, as in "HTTP
  // 404 Whatever".
  r.bytes = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", status,
                        status == 200 ? "OK" : "Whatever", body.size(), extra_headers) +
            body;
  return r;
}

Reply of_kind(Reply::Kind kind, std::string bytes) { return Reply{kind, std::move(bytes)}; }

std::string tls_fixture(const std::string& name) { return fmt::format("{}/tls/{}", TESSALINE_TEST_FIXTURES, name); }

struct DirectoryServer::State {
  net::io_context io;
  net::ssl::context tls{net::ssl::context::tls_server};
  bool use_tls = false;
  // Port 0 lets the system choose a free one. The socket listens from construction, so a client
  // can connect before the thread runs.
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  Handler handler;

  // Guards targets, active, max_active and held_count. `held` and `release_all` go without it,
  // being used on the server's thread alone.
  mutable std::mutex mu;
  std::vector<std::string> targets;
  std::size_t active = 0, max_active = 0;
  std::deque<std::shared_ptr<net::steady_timer>> held;  // touched on the server's thread only
  std::size_t held_count = 0;
  bool release_all = false;

  net::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      if (use_tls) {
        net::co_spawn(io, serve_tls(this, std::move(socket)), net::detached);
      } else {
        net::co_spawn(io, serve_plain(this, std::move(socket)), net::detached);
      }
    }
  }

  // The socket is taken by value so that the coroutine's frame owns it: it stays open while
  // serve() uses it and closes when this returns.
  static net::awaitable<void> serve_plain(State* self, tcp::socket socket) {
    co_await self->serve(socket);
  }

  static net::awaitable<void> serve_tls(State* self, tcp::socket socket) {
    net::ssl::stream<tcp::socket> stream(std::move(socket), self->tls);
    if (std::get<0>(co_await stream.async_handshake(net::ssl::stream_base::server, kAwait))) co_return;
    co_await self->serve(stream);
  }

  // Reads and drops until the client hangs up.
  template <class Stream>
  static net::awaitable<void> drain(Stream& s) {
    char buf[1024];
    while (!std::get<0>(co_await s.async_read_some(net::buffer(buf), kAwait))) {
    }
  }

  template <class Stream>
  net::awaitable<void> serve(Stream& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    if (std::get<0>(co_await http::async_read(s, buf, req, kAwait))) co_return;
    std::string target(req.target());
    {
      std::lock_guard lock(mu);
      // Recorded before the handler is asked, so a request that is then closed unanswered still
      // counts.
      targets.push_back(target);
      max_active = std::max(max_active, ++active);
    }
    Reply r = handler(target);
    switch (r.kind) {
      case Reply::Kind::Hold:
        if (!release_all) {
          // This timer never expires, so only release() ends the wait, by cancelling it. A release
          // is posted to this same thread and so cannot run between the push and the start of the
          // wait.
          auto t = std::make_shared<net::steady_timer>(io, net::steady_timer::time_point::max());
          held.push_back(t);
          {
            std::lock_guard lock(mu);
            ++held_count;
          }
          co_await t->async_wait(kAwait);
        }
        [[fallthrough]];
      case Reply::Kind::Send:
        co_await net::async_write(s, net::buffer(r.bytes), kAwait);
        break;
      case Reply::Kind::Stall:
        co_await net::async_write(s, net::buffer(r.bytes), kAwait);
        [[fallthrough]];
      case Reply::Kind::Silent:
        co_await drain(s);
        break;
      case Reply::Kind::Drip:
        for (char c : r.bytes) {
          // Leaves only the byte loop, once the client has gone.
          if (std::get<0>(co_await net::async_write(s, net::buffer(&c, 1), kAwait))) break;
          net::steady_timer pause(io, std::chrono::milliseconds(100));
          co_await pause.async_wait(kAwait);
        }
        break;
      case Reply::Kind::Close:
        break;
    }
    // No case above returns early, so the increment made for this request is matched here when its
    // reply is over.
    std::lock_guard lock(mu);
    --active;
  }

  void release(std::size_t n) {
    // Stops at n or at an empty queue, whichever comes first: release(5) with two held wakes two.
    while (n-- > 0 && !held.empty()) {
      held.front()->cancel();
      held.pop_front();
      std::lock_guard lock(mu);
      --held_count;
    }
  }
};

DirectoryServer::DirectoryServer(Handler handler, std::string cert) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  if (!cert.empty()) {
    state_->use_tls = true;
    state_->tls.use_certificate_chain_file(tls_fixture(cert + ".pem"));
    state_->tls.use_private_key_file(tls_fixture(cert + ".key"), net::ssl::context::pem);
  }
  port_ = state_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() returns at once when it has no work.
  net::co_spawn(state_->io, state_->accept_loop(), net::detached);
  thread_ = std::thread([s = state_.get()] { s->io.run(); });
}

DirectoryServer::~DirectoryServer() {
  // stop() makes run() return without finishing open connections; the join then ends the thread's
  // use of `state_` before it is destroyed.
  state_->io.stop();
  thread_.join();
}

std::string DirectoryServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> DirectoryServer::targets() const {
  std::lock_guard lock(state_->mu);
  return state_->targets;
}

std::size_t DirectoryServer::active() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

std::size_t DirectoryServer::max_active() const {
  std::lock_guard lock(state_->mu);
  return state_->max_active;
}

std::size_t DirectoryServer::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held_count;
}

void DirectoryServer::release(std::size_t n) {
  // Returns before the replies are sent, so a test that depends on them has to wait for the
  // effect.
  net::post(state_->io, [s = state_.get(), n] { s->release(n); });
}

void DirectoryServer::release_all() {
  net::post(state_->io, [s = state_.get()] {
    // Set before the queue is emptied, on the same thread: a request handled later skips the hold.
    s->release_all = true;
    s->release(s->held.size());
  });
}

struct CapturedLog::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

CapturedLog::CapturedLog() : state_(std::make_shared<State>()) {
  std::vector<std::string> warnings;
  // The sink keeps its own reference to the state, so a line logged after this object is gone
  // still has somewhere to go.
  log::install(log::choose_options(nullptr, "info", "pretty", "1", warnings), [s = state_](std::string_view line) {
    std::lock_guard lock(s->mu);
    s->lines.emplace_back(line);
    return true;
  });
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

void CapturedLog::clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

// The guard keeps run() from returning while nothing has been spawned yet.
Runtime::Runtime() : work_(io_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  // Without the guard run() returns once the remaining work is done, so a coroutine that never
  // ends would block the joins.
  work_.reset();
  for (auto& t : threads_) t.join();
}

bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Looks before checking the clock, so a condition that already holds returns without sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tessaline::translator::identity_test
