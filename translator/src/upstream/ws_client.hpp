// The client side of the WebSocket protocol as the session speaks it: the
// URL, the opening handshake, server frames parsed straight from a large
// read buffer, and the masked control frames the client sends.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint64_t
#include <memory>       // std::unique_ptr
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "tessaline/result.hpp"

namespace tessaline::translator {

// A parsed ws:// or wss:// URL.
struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // host[:port] as the Host header carries it
  std::string target;       // path and query
};
Result<WsUrl> parse_ws_url(std::string_view url);

inline constexpr std::uint64_t kMaxFrame = 16u << 20;    // bytes of one frame's payload
inline constexpr std::uint64_t kMaxMessage = 64u << 20;  // bytes of one reassembled message

enum Opcode : std::uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

Error protocol_error(std::string_view what);

struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::size_t header_len = 0;  // 0: more bytes needed to know
  std::uint64_t payload_len = 0;
};

// The header at the start of `in`, as a server sends it (never masked).
Result<FrameHeader> parse_frame_header(std::span<const std::uint8_t> in);

// A client control frame (at most 125 bytes of payload): always masked,
// with a fresh unpredictable key.
std::string client_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload);

// A close frame's payload as the log shows it: Some(CloseFrame { code:
// Policy, reason: "…" }), or None for a frame without a code.
std::string render_close(std::span<const std::uint8_t> payload);

// The bytes read and not yet handled; grows only for a frame larger than it.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity) : storage_(new std::uint8_t[capacity]), capacity_(capacity) {}
  std::span<const std::uint8_t> data() const { return {storage_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }
  void append(std::span<const std::uint8_t> bytes);
  // Room behind the data for at least `need` bytes in all.
  boost::asio::mutable_buffer prepare(std::size_t need);
  void commit(std::size_t n) { end_ += n; }

 private:
  void reserve_for(std::size_t more);

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The opening handshake: only the standard headers, and the server's answer
// checked as a client must (101, Upgrade, Connection, Sec-WebSocket-Accept,
// no extension or subprotocol that was not asked for). Bytes that follow the
// answer stay in `in` for the frame reader. Yields the answer's status as
// the log shows it ("101 Switching Protocols"). For the plain and the TLS
// stream of the session.
template <class Stream>
boost::asio::awaitable<Result<std::string>> ws_handshake(Stream& stream, const WsUrl& u, ReadBuffer& in);

}  // namespace tessaline::translator
