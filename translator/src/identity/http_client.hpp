// A small HTTP/1.1 client for documents: one GET under a deadline, retried
// after connection failures and server errors while the deadline allows.
// One connection per attempt, closed after the answer.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <memory>       // std::unique_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view

#include <boost/asio/awaitable.hpp>

#include "base/duration.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator::identity {

// An http:// or https:// URL, ready for a request.
struct HttpUrl {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // host[:port] as the Host header carries it
  std::string target;       // the path; empty stands for "/"
};

// A scheme (http or https), a host, an optional port and path. No user, query
// or fragment: a directory's address has no use for them.
Result<HttpUrl> parse_http_url(std::string_view url);

// A DID document is small: a larger answer is refused without reading it.
inline constexpr std::size_t kMaxBody = 64 * 1024;

enum class FetchStatus : std::uint8_t {
  Ok,        ///< 200, with its body
  NotFound,  ///< 404 or 410
  Error,     ///< anything else: DNS, connection, TLS, another status, a body too large
  Timeout,   ///< the deadline passed before an answer
};

struct Fetched {
  FetchStatus status = FetchStatus::Error;
  std::string body;    // Ok only
  std::string detail;  // why not Ok, for the log
  unsigned attempts = 0;
};

class HttpClient {
 public:
  // Trusts the system's roots and the certificates of `ca_file` (PEM; empty:
  // none), loaded once. Fails when neither gives a certificate.
  static Result<std::unique_ptr<HttpClient>> make(const std::string& ca_file);
  ~HttpClient();

  // GET `url`. Every step (name lookup, connect, TLS handshake, write, read)
  // ends by `deadline`; a connection failure, a 5xx or a 429 is tried again
  // after a short pause unless the pause would reach the deadline. Redirects
  // are refused. Each attempt runs on a strand of the caller's executor;
  // thread-safe. Cancellation ends it as an Error.
  boost::asio::awaitable<Fetched> get(HttpUrl url, SteadyClock::time_point deadline) const;

 private:
  struct Tls;
  explicit HttpClient(std::unique_ptr<Tls> tls);
  std::unique_ptr<Tls> tls_;
};

}  // namespace tessaline::translator::identity
