// One WebSocket connection to a relay: connect, TLS, upgrade, then whole
// messages handed to a handler, with pings, close replies and deadlines. The
// service's session and the capture tool both run on it.
#pragma once

#include <chrono>       // std::chrono::steady_clock
#include <cstddef>      // std::size_t
#include <functional>   // std::function
#include <memory>       // std::unique_ptr
#include <string>       // std::string

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tessaline/decode/bytes.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator {

// How long a connection waits for its peer.
struct SessionTimeouts {
  // From the TCP connect to the end of the upgrade.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
  // Without a whole message: a ping; as long again: the end. Zero: never.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
  // The longest one write to the upstream may take (no longer than `idle`
  // when that is set).
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);
};

// What a connection does with its messages once upgraded.
class MessageHandler {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Next { Continue, Stop };

  virtual ~MessageHandler() = default;
  // One whole binary message. An error ends the connection as a failure;
  // Stop ends it cleanly with a close frame.
  virtual Result<Next> on_binary(Bytes message) = 0;
  virtual void on_text(std::size_t len) = 0;
  // After each message or control frame that does not end the connection.
  virtual void after_message(Clock::time_point now) = 0;
  // Before every clean end.
  virtual void at_clean_end() = 0;
  // After the connection failed (an error frame, a timeout, a reset).
  virtual void at_error_end() {}
  // After every end but a stop: what was read and is not yet handled is
  // finished, before the connection's end is reported.
  virtual boost::asio::awaitable<void> settle() { co_return; }
  // Whether the next message must wait (unread) for wait() to return: the
  // peer's silence meanwhile does not count against it.
  virtual bool must_wait() const { return false; }
  virtual boost::asio::awaitable<void> wait() { co_return; }
  // Every message read so far is handled and the reader is about to wait,
  // for the relay or for wait().
  virtual void caught_up() {}
};

// Called once the upgrade succeeded, on the connection's strand.
using MakeHandler =
    std::function<std::unique_ptr<MessageHandler>(const boost::asio::any_io_executor&, MessageHandler::Clock::time_point)>;

// Connects and reads until the connection is over, on a strand of the
// caller's executor. Success is a clean end.
boost::asio::awaitable<Result<void>> run_connection(std::string url, MakeHandler make, SessionTimeouts timeouts = {});

}  // namespace tessaline::translator
