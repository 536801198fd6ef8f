// A small HTTP/1.1 client for documents: one GET under a deadline, retried
// after connection failures and server errors while the deadline allows and
// the server does not ask for a longer wait. One connection per attempt,
// closed after the answer.
#pragma once

#include <chrono>       // std::chrono::system_clock, std::chrono::seconds
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include <boost/asio/awaitable.hpp>

#include "base/duration.hpp"
#include "identity/name_lookup.hpp"
#include "identity/settings.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator::identity {

// An http:// or https:// URL, ready for a request.
struct HttpUrl {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // host[:port] as the Host header carries it
  std::string target;       // the path; empty stands for "/"
  // A host a DID names, not the operator: connected to only at public
  // addresses unless allow_private_addresses, and its name lookups limited.
  bool public_only = false;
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
  // The wait the last answer asked for (a 429 or 503 with Retry-After),
  // from its arrival: the server wants no request before then.
  std::optional<SteadyClock::duration> retry_after;
};

// The longest Retry-After taken as it is; longer ones are cut to it.
inline constexpr std::chrono::seconds kMaxRetryAfter = std::chrono::hours(24);

// A Retry-After value: seconds, or an HTTP date (any of its three forms)
// read against `now`, a past one as 0. None when it is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

class HttpClient {
 public:
  // Trusts the system's roots and the certificates of `tls_ca_file` (PEM;
  // empty: none), loaded once; fails when neither gives a certificate.
  // Reads allow_private_addresses. Names are looked up with `lookup`.
  static Result<std::unique_ptr<HttpClient>> make(const IdentitySettings& settings,
                                                  LookupFunction lookup = system_lookup);
  ~HttpClient();

  // GET `url`. Every step (name lookup, connect, TLS handshake, write, read)
  // ends by `deadline`; a connection failure, a 5xx or a 429 is tried again
  // after a short pause, or the wait its Retry-After asks, unless that would
  // reach the deadline. Redirects are refused. Each attempt runs on a strand
  // of the caller's executor; thread-safe. Cancellation ends it as an Error.
  boost::asio::awaitable<Fetched> get(HttpUrl url, SteadyClock::time_point deadline) const;

  // Name lookups still running, abandoned ones included.
  std::size_t lookups_running() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// When `plc_url` is plain http:// to a host at a public address, a WARN
// saying so: documents and their keys could be changed on the way. A
// loopback or private address (a local mirror) is fine; a name is looked up
// once, for a second or two at most. True when it warned.
bool warn_if_plain_http(const std::string& plc_url, const LookupFunction& lookup = system_lookup);

}  // namespace tessaline::translator::identity
