// Name lookups that hold nothing else back. getaddrinfo blocks, and Asio's
// resolver runs every lookup of an io_context on one thread, in turn: one
// name that took 20 s to answer delayed every other resolution, and the
// stop. Here each name is looked up on a thread of its own, shared by the
// callers that ask for it meanwhile; a caller leaves at its deadline or when
// cancelled, and the thread ends with the lookup, touching nothing of the
// caller's.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <functional>   // std::function
#include <memory>       // std::shared_ptr
#include <string>       // std::string
#include <vector>       // std::vector

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/duration.hpp"

namespace tessaline::translator::identity {

enum class LookupStatus : std::uint8_t {
  Ok,         ///< `addresses` holds one or more
  Failed,     ///< no such name, or the lookup failed: `error` says why
  TryAgain,   ///< a temporary failure: worth another attempt
  Busy,       ///< too many lookups of limited names running
  Timeout,    ///< the deadline passed first
  Cancelled,  ///< the caller was cancelled
};

struct LookupResult {
  LookupStatus status = LookupStatus::Failed;
  std::vector<boost::asio::ip::address> addresses;
  std::string error;  // Failed, TryAgain
};

// One blocking lookup of a name's addresses. The system's (getaddrinfo)
// unless a test gives its own.
using LookupFunction = std::function<LookupResult(const std::string& host)>;
LookupResult system_lookup(const std::string& host);

class NameLookups {
 public:
  // Names a relay can choose (did:web hosts) run at most this many lookups
  // at once, abandoned ones included: each is a thread until the system's
  // resolver gives up.
  static constexpr std::size_t kMaxLimited = 64;

  explicit NameLookups(LookupFunction lookup = system_lookup, std::size_t max_limited = kMaxLimited);
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;
  ~NameLookups();  // lookups still running end on their own

  // The addresses of `host`: an address literal's at once, a name's from its
  // lookup, running or started now. A `limited` name starts no lookup while
  // kMaxLimited are running: Busy. Ends by `deadline`; cancellable.
  // Thread-safe.
  boost::asio::awaitable<LookupResult> lookup(std::string host, bool limited, SteadyClock::time_point deadline);

  // Lookups running, whether anyone still waits for them or not.
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the lookups' threads
};

}  // namespace tessaline::translator::identity
