/*
 * The client's side of the WebSocket protocol: it splits a ws or wss URL, upgrades an open stream
 * over HTTP, and reads and writes frame headers. The handshake sends the target and host header
 * that the URL parser produced, and puts bytes received behind the upgrade answer into the read
 * buffer, so that frame parsing can begin with them. Malformed input and failed reads or writes
 * come back as error results.
 */
#include "upstream/ws_client.hpp"

#include <algorithm>  // std::equal, std::max
#include <cctype>     // std::tolower
#include <cstring>    // std::memcpy, std::memmove
#include <random>     // std::random_device

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "base/sys_error.hpp"
#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/error.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, which is why
// the callers test ec.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

Error url_error(std::string_view what) { return Error(fmt::format("URL error: {}", what)); }

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view close_code_name(std::uint16_t code) {
  switch (code) {
    case 1000: return "Normal";
    case 1001: return "Away";
    case 1002: return "Protocol";
    case 1003: return "Unsupported";
    case 1005: return "Status";
    case 1006: return "Abnormal";
    case 1007: return "Invalid";
    case 1008: return "Policy";
    case 1009: return "Size";
    case 1010: return "Extension";
    case 1011: return "Error";
    case 1012: return "Restart";
    case 1013: return "Again";
    default: return {};
  }
}

}  // namespace

Error protocol_error(std::string_view what) { return Error(fmt::format("WebSocket protocol error: {}", what)); }

// Too few bytes is not an error: the header comes back with header_len and payload_len still at
// their defaults, though fin and opcode may be set. Those two are filled in only after every check
// has passed, so the caller can read more and parse again from the same start.
Result<FrameHeader> parse_frame_header(std::span<const std::uint8_t> in) {
  FrameHeader h;
  if (in.size() < 2) return h;
  std::uint8_t b0 = in[0], b1 = in[1];
  // These bits have a meaning only under an extension, and the handshake refuses an answer that
  // selects one.
  if (b0 & 0x70) return fail(protocol_error("reserved bits are non-zero"));
  if (b1 & 0x80) return fail(protocol_error("received a masked frame from the server"));
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0F;
  switch (h.opcode) {
    case kContinuation: case kText: case kBinary: case kClose: case kPing: case kPong: break;
    default: return fail(protocol_error(fmt::format("unknown opcode {}", h.opcode)));
  }
  // Up to 125 this is the length itself; 126 and 127 announce a length in the next two or eight
  // bytes, high byte first. After 126, the bytes 0x01 0x00 give 256 and a header of 4 bytes.
  std::uint64_t len = b1 & 0x7F;
  std::size_t header_len = 2;
  if (len == 126) {
    if (in.size() < 4) return h;
    len = (std::uint64_t{in[2]} << 8) | in[3];
    header_len = 4;
  } else if (len == 127) {
    if (in.size() < 10) return h;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | in[static_cast<std::size_t>(i)];
    header_len = 10;
  }
  // Control frames may arrive between the fragments of a message, so they must be whole and short
  // themselves.
  if (h.opcode >= kClose) {
    if (!h.fin) return fail(protocol_error("fragmented control frame"));
    if (len > 125) return fail(protocol_error("control frame too long"));
  }
  if (len > kMaxFrame) return fail(protocol_error(fmt::format("frame of {} bytes is too large", len)));
  h.header_len = header_len;
  h.payload_len = len;
  return h;
}

// Builds a final, masked frame. The payload must not exceed 125 bytes, because 126 or 127 in the
// second byte would announce an extended length, which is not written. A 5-byte payload gives 0x85
// there.
std::string client_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  out.push_back(static_cast<char>(0x80 | payload.size()));  // control frames only: at most 125 bytes
  std::uint8_t key[4];
  if (RAND_bytes(key, sizeof key) != 1) {
    std::uint32_t r = std::random_device{}();
    std::memcpy(key, &r, sizeof key);
  }
  out.append(reinterpret_cast<const char*>(key), sizeof key);
  // The key travels ahead of the payload, and the receiver undoes the masking with the same XOR.
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// The bytes 0x03 0xE8 followed by "bye" give code 1000 and the text Some(CloseFrame { code:
// Normal, reason: "bye" }). A code without a name, such as 4000, is shown as Library(4000).
std::string render_close(std::span<const std::uint8_t> payload) {
  std::uint16_t code = payload.size() >= 2 ? static_cast<std::uint16_t>((payload[0] << 8) | payload[1]) : 0;
  // Also covers payloads under two bytes, so the subtraction of 2 for the reason cannot wrap.
  if (code == 0) return "None";
  std::string out = "Some(CloseFrame { code: ";
  if (auto name = close_code_name(code); !name.empty()) {
    out += name;
  } else {
    out += fmt::format("Library({})", code);
  }
  out += ", reason: ";
  append_debug_quoted(out, std::string_view(reinterpret_cast<const char*>(payload.data() + 2), payload.size() - 2));
  out += " })";
  return out;
}

// The bytes must not lie in this buffer's own storage, which may be moved or replaced before the
// copy.
void ReadBuffer::append(std::span<const std::uint8_t> bytes) {
  reserve_for(bytes.size());
  std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

// `need` is the total of unread bytes wanted, not the addition: with 10 held and 14 needed, room
// for 4 is ensured. At least one byte is reserved otherwise, as a read into an empty buffer would
// bring nothing. The result spans all free space and holds until storage next moves; end_ is not
// advanced here.
net::mutable_buffer ReadBuffer::prepare(std::size_t need) {
  reserve_for(need > end_ - begin_ ? need - (end_ - begin_) : 1);
  return net::buffer(storage_.get() + end_, capacity_ - end_);
}

// Tries the cheapest way first: use the room at the end, slide the unread bytes to the front, or
// grow. With capacity 8 and unread bytes from 5 to 7, asking for 4 slides them to 0 to 2, while
// asking for 10 allocates 16.
void ReadBuffer::reserve_for(std::size_t more) {
  std::size_t size = end_ - begin_;
  if (capacity_ - end_ >= more) return;
  if (capacity_ >= size + more) {
    // The old and new ranges may overlap, which memcpy does not allow.
    std::memmove(storage_.get(), storage_.get() + begin_, size);
  } else {
    std::size_t cap = std::max(capacity_ * 2, size + more);
    // Plain new leaves the bytes uninitialised, where std::make_unique would zero them all first.
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[cap]);
    std::memcpy(grown.get(), storage_.get() + begin_, size);
    storage_ = std::move(grown);
    capacity_ = cap;
  }
  begin_ = 0;
  end_ = size;
}

// The stream must already be connected, with TLS set up where used. On success the result is the
// status text, and the stream is ready for frames.
template <class Stream>
net::awaitable<Result<std::string>> ws_handshake(Stream& stream, const WsUrl& u, ReadBuffer& in) {
  namespace http = beast::http;
  std::uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) co_return fail(Error("cannot draw a WebSocket key"));
  std::string key;
  append_base64(key, Bytes(nonce, sizeof nonce));

  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.host_header);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  if (auto [ec, n] = co_await http::async_write(stream, req, kAwait); ec) co_return fail(Error(error_text(ec)));

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 has no body; the bytes after the header are frames
  if (auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kAwait); ec)
    co_return fail(Error(error_text(ec)));
  const auto& res = parser.get();
  // "101 Switching Protocols": the code and its reason phrase.
  std::string status = fmt::format("{} {}", res.result_int(),
                                   res.reason().empty() ? http::obsolete_reason(res.result()) : res.reason());
  if (res.result() != http::status::switching_protocols) co_return fail(Error(fmt::format("HTTP error: {}", status)));
  // Connection is a comma-separated list, so "keep-alive, Upgrade" must match as well.
  auto has_token = [](beast::string_view value, std::string_view token) {
    for (auto part : http::token_list(value)) {
      if (iequals(std::string_view(part.data(), part.size()), token)) return true;
    }
    return false;
  };
  if (!iequals(std::string_view(res[http::field::upgrade]), "websocket"))
    co_return fail(protocol_error("the upgrade answer lacks \"Upgrade: websocket\""));
  if (!has_token(res[http::field::connection], "upgrade"))
    co_return fail(protocol_error("the upgrade answer lacks \"Connection: Upgrade\""));
  std::string expected_accept;
  {
    // The accept value is the base64 of the SHA-1 over our key and this fixed text from the
    // WebSocket standard. It shows that the answer belongs to this request.
    std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    append_base64(expected_accept, Bytes(digest, sizeof digest));
  }
  if (std::string_view(res[http::field::sec_websocket_accept]) != expected_accept)
    co_return fail(protocol_error("the upgrade answer has a wrong Sec-WebSocket-Accept"));
  // We asked for none: frames of an extension (compressed, say) or a
  // subprotocol's meaning would be misread.
  if (res.find(http::field::sec_websocket_extensions) != res.end())
    co_return fail(protocol_error("the upgrade answer selects an extension the client did not ask for"));
  if (res.find(http::field::sec_websocket_protocol) != res.end())
    co_return fail(protocol_error("the upgrade answer selects a subprotocol the client did not ask for"));
  // The header read may take in more than the header. Dropping those bytes would lose the first
  // frames and leave the parser starting mid-stream.
  auto rest = buf.cdata();
  in.append(std::span(static_cast<const std::uint8_t*>(rest.data()), rest.size()));
  co_return status;
}

// The template's body is visible only in this source file, so each stream type used elsewhere
// needs its instantiation here.
template net::awaitable<Result<std::string>> ws_handshake(beast::tcp_stream&, const WsUrl&, ReadBuffer&);
template net::awaitable<Result<std::string>> ws_handshake(beast::ssl_stream<beast::tcp_stream>&, const WsUrl&,
                                                          ReadBuffer&);

Result<WsUrl> parse_ws_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(url_error("relative URL without a base"));
  std::string_view scheme = url.substr(0, colon);
  WsUrl u;
  if (iequals(scheme, "wss")) {
    u.tls = true;
  } else if (!iequals(scheme, "ws")) {
    return fail(url_error("URL scheme not supported"));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return fail(url_error("No host name in the URL"));
  rest.remove_prefix(2);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // User information is dropped; the last "@" counts, so an earlier one may be part of it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(url_error("invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(url_error("invalid IPv6 address"));
      port = after.substr(1);
    }
  } else {
    auto pc = authority.rfind(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
  }
  if (host.empty()) return fail(url_error("No host name in the URL"));
  for (char c : port) {
    if (c < '0' || c > '9') return fail(url_error("invalid port number"));
  }
  // The digit check above and the length limit here keep std::stoul from throwing.
  if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535))
    return fail(url_error("invalid port number"));
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  bool bracketed = authority.starts_with('[');
  u.host_header = bracketed ? fmt::format("[{}]", host) : std::string(host);
  // The port is named only if the URL gave one, so a default port stays out of the header.
  if (!port.empty()) u.host_header += fmt::format(":{}", port);
  std::string_view target = tail.substr(0, tail.find('#'));
  u.target = target.empty() || target.front() != '/' ? fmt::format("/{}", target) : std::string(target);
  return u;
}

}  // namespace tessaline::translator
