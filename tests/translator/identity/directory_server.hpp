// A DID directory for the identity tests: a small HTTP server (plain or TLS)
// on a loopback port, served by its own thread, answering each request as
// the test's handler says: a whole answer, or the ways servers fail (silence,
// bytes dripping, an answer held back until the test releases it); and the
// log lines a test reads.
#pragma once

#include <cstddef>     // std::size_t
#include <cstdint>     // std::uint16_t
#include <functional>  // std::function
#include <memory>      // std::unique_ptr
#include <string>      // std::string
#include <thread>      // std::thread
#include <vector>      // std::vector

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace tessaline::translator::identity_test {

namespace net = boost::asio;

struct Reply {
  enum class Kind {
    Send,    // write `bytes`, then close
    Silent,  // read the request, never answer; close when the client does
    Drip,    // write `bytes` one byte every 100 ms
    Stall,   // write `bytes`, then stay silent without closing
    Hold,    // answer like Send once the test releases it
    Close,   // close at once without answering
  };
  Kind kind = Kind::Send;
  std::string bytes;
};

// A whole answer: status line, Content-Length, Connection: close, extra
// header lines ("Name: value\r\n" each), body.
Reply answer(unsigned status, std::string body, std::string extra_headers = {});
inline Reply answer(std::string body) { return answer(200, std::move(body)); }
Reply of_kind(Reply::Kind kind, std::string bytes = {});

class DirectoryServer {
 public:
  // Called on the server's thread with each request's target.
  using Handler = std::function<Reply(const std::string& target)>;

  // Plain HTTP, or TLS with the fixture certificate `cert` ("localhost").
  explicit DirectoryServer(Handler handler, std::string cert = {});
  ~DirectoryServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // The targets requested so far, in order.
  std::vector<std::string> targets() const;
  std::size_t requests() const { return targets().size(); }
  // Requests being answered now, and the most there were at once.
  std::size_t active() const;
  std::size_t max_active() const;
  // Answers held back and not yet released.
  std::size_t held() const;
  // Releases the oldest `n` held answers, or every one held now and later.
  void release(std::size_t n);
  void release_all();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A client side: an io_context run by two threads, as the service runs
// its resolvers.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  net::io_context& io() { return io_; }

  template <class T>
  T run(net::awaitable<T> a) {
    return net::co_spawn(io_, std::move(a), net::use_future).get();
  }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The service's log lines from INFO up, as written, while it lives
// (installed by the constructor; a later install replaces it).
class CapturedLog {
 public:
  CapturedLog();
  std::vector<std::string> lines() const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the installed sink
};

// Waits up to 20 s for `done` to hold, looking every few milliseconds.
bool eventually(const std::function<bool()>& done);

// The path of a fixture TLS file.
std::string tls_fixture(const std::string& name);

}  // namespace tessaline::translator::identity_test
