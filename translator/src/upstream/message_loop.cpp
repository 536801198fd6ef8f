#include "upstream/message_loop.hpp"

#include <chrono>     // std::chrono::milliseconds
#include <optional>   // std::optional
#include <span>       // std::span
#include <vector>     // std::vector

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "base/sys_error.hpp"
#include "base/task_group.hpp"
#include "log/log.hpp"
#include "upstream/ws_client.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
namespace beast = boost::beast;
using Clock = MessageHandler::Clock;
using Next = MessageHandler::Next;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Caught up with a live relay, the reader lets a few messages gather in the
// socket before it reads again: one wake-up per few messages instead of one
// per message, for at most 20 ms of latency (10 ms cost a third more CPU
// per event at 2,000 frames/s). A faster stream (its
// last read that large) or a backlog never waits.
constexpr auto kGather = std::chrono::milliseconds(20);
constexpr std::size_t kGatherBelow = 64 * 1024;
// Raising the low-water mark also raises the receive buffer to twice it,
// so it is kept above what the kernel would grow the buffer to anyway.
constexpr int kGatherMark = 4 << 20;
Error session_error(const boost::system::error_code& ec) { return Error(error_text(ec)); }

// The error a failed operation stands for: the watchdog's reason when it
// cancelled it.
Error read_error(const Liveness& live, const boost::system::error_code& ec) {
  if (live.reason()) return Error(*live.reason());
  return session_error(ec);
}

// One control frame out, under the write deadline.
template <class Stream>
net::awaitable<boost::system::error_code> write_control(Stream& stream, Liveness& live, const std::string& frame,
                                                        bool is_ping) {
  live.write_begins(Clock::now());
  auto [ec, n] = co_await net::async_write(stream, net::buffer(frame), kAwait);
  co_await stop_point();
  live.write_ends(is_ping && !ec);
  co_return ec;
}

}  // namespace

template <class Stream>
net::awaitable<Result<void>> read_loop(Stream& stream, ReadBuffer& in, MessageHandler& handler, Liveness& live) {
  std::vector<std::uint8_t> message;  // a fragmented message being reassembled
  std::optional<std::uint8_t> message_opcode;

  // One whole message: an error ends the connection, Stop closes it.
  auto on_message = [&](std::uint8_t opcode, std::span<const std::uint8_t> payload) -> Result<Next> {
    if (opcode == kText) {
      handler.on_text(payload.size());
    } else {
      auto next = handler.on_binary(Bytes(payload.data(), payload.size()));
      if (!next || *next == Next::Stop) return next;
    }
    auto now = Clock::now();
    live.message(now);
    handler.after_message(now);
    return Next::Continue;
  };
  auto control_done = [&] {
    auto now = Clock::now();
    live.message(now);
    handler.after_message(now);
  };
  // A clean end asked for by the handler: a normal close, then the end.
  auto stop = [&]() -> net::awaitable<Result<void>> {
    static constexpr std::uint8_t kNormal[] = {0x03, 0xE8};
    const std::string close = client_frame(kClose, kNormal);
    co_await write_control(stream, live, close, false);
    handler.at_clean_end();
    co_return Result<void>();
  };

  net::steady_timer gather(co_await net::this_coro::executor);
  bool gathered = false;
  bool quiet = false;  // the receive low-water mark raised
  std::size_t last_read = 0;
  while (true) {
    if (handler.must_wait()) {
      handler.caught_up();
      live.pause();
      co_await handler.wait();
      co_await stop_point();
      live.resume(Clock::now());
    }
    auto header = parse_frame_header(in.data());
    if (!header) co_return fail(std::move(header.error()));
    std::size_t need = header->header_len == 0 ? 14 : header->header_len + static_cast<std::size_t>(header->payload_len);
    if (header->header_len == 0 || in.data().size() < need) {
      if (live.reason()) co_return fail(Error(*live.reason()));
      if (live.ping_due()) {
        static constexpr std::uint8_t kPingPayload[] = {'t', 'e', 's', 's', 'a', 'l', 'i', 'n', 'e'};
        const std::string ping = client_frame(kPing, kPingPayload);
        // (Plain statements around co_await: g++ 12 mishandles it in
        // conditions and with temporaries.)
        const auto ec = co_await write_control(stream, live, ping, true);
        if (ec) co_return fail(read_error(live, ec));
        continue;
      }
      auto& socket = beast::get_lowest_layer(stream).socket();
      boost::system::error_code ignored;
      if (socket.available(ignored) == 0) {
        if (!gathered) handler.caught_up();
        if (!gathered && last_read < kGatherBelow) {
          // While it gathers, a message's arrival does not wake the runtime.
          if (!quiet) socket.set_option(net::socket_base::receive_low_watermark(kGatherMark), ignored);
          quiet = true;
          gather.expires_after(kGather);
          co_await gather.async_wait(kAwait);
          co_await stop_point();
          gathered = true;
          continue;  // the liveness checks again before the read
        }
        if (quiet && socket.available(ignored) == 0) {
          // Nothing came: the relay is quiet, wait for its next byte.
          socket.set_option(net::socket_base::receive_low_watermark(1), ignored);
          quiet = false;
        }
      }
      gathered = false;
      auto [ec, n] = co_await stream.async_read_some(in.prepare(need), kAwait);
      // Cancelled: not one more frame is handled, nor the cursor written.
      co_await stop_point();
      if (ec == net::error::operation_aborted && !live.reason() && live.ping_due()) continue;
      if (ec == net::error::eof && !live.reason()) {
        handler.at_clean_end();
        co_return Result<void>();
      }
      if (ec) co_return fail(read_error(live, ec));
      in.commit(n);
      last_read = n;
      continue;
    }
    auto payload = in.data().subspan(header->header_len, static_cast<std::size_t>(header->payload_len));
    in.consume(need);  // the payload stays in place until the next read
    switch (header->opcode) {
      case kText:
      case kBinary:
        if (message_opcode) co_return fail(protocol_error("a new message began inside a fragmented one"));
        if (header->fin) {
          auto next = on_message(header->opcode, payload);
          if (!next) co_return fail(std::move(next.error()));
          if (*next == Next::Stop) co_return co_await stop();
        } else {
          message_opcode = header->opcode;
          message.assign(payload.begin(), payload.end());
        }
        break;
      case kContinuation:
        if (!message_opcode) co_return fail(protocol_error("continuation frame without a message"));
        if (message.size() + payload.size() > kMaxMessage)
          co_return fail(protocol_error("message too large"));
        message.insert(message.end(), payload.begin(), payload.end());
        if (header->fin) {
          auto opcode = *message_opcode;
          message_opcode.reset();
          auto next = on_message(opcode, message);
          message.clear();
          if (!next) co_return fail(std::move(next.error()));
          if (*next == Next::Stop) co_return co_await stop();
        }
        break;
      case kPing: {
        // Answered before anything else is read.
        const std::string pong = client_frame(kPong, payload);
        const auto ec = co_await write_control(stream, live, pong, false);
        if (ec) {
          TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "pong send failed",
                        {log::display("err", read_error(live, ec).message())});
          handler.at_clean_end();
          co_return Result<void>();
        }
        control_done();
        break;
      }
      case kPong:
        control_done();
        break;
      case kClose: {
        if (payload.size() == 1) co_return fail(protocol_error("close frame with a one-byte payload"));
        TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "upstream sent close frame",
                      {log::display("cf", render_close(payload))});
        // The reply echoes the code, as the closing handshake asks; the
        // connection is dropped whatever becomes of it.
        const std::string reply = client_frame(kClose, payload.first(std::min<std::size_t>(payload.size(), 2)));
        co_await write_control(stream, live, reply, false);
        handler.at_clean_end();
        co_return Result<void>();
      }
    }
  }
}

template net::awaitable<Result<void>> read_loop(beast::tcp_stream&, ReadBuffer&, MessageHandler&, Liveness&);
template net::awaitable<Result<void>> read_loop(beast::ssl_stream<beast::tcp_stream>&, ReadBuffer&, MessageHandler&,
                                                Liveness&);

}  // namespace tessaline::translator
