// DIDs to their #atproto keys: documents fetched from the PLC directory or a
// did:web host, cached, shared between the callers that ask at once, and at
// most max_concurrent_resolutions at a time.
//
// Thread-safe: callers on any thread of a multi-threaded io_context.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <functional>   // std::function
#include <memory>       // std::shared_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "identity/did_document.hpp"
#include "identity/settings.hpp"
#include "base/duration.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator::identity {

enum class ResolveStatus : std::uint8_t {
  Ok,           ///< `identity` holds the document's #atproto key
  NotFound,     ///< the directory has no document for the DID (404, 410)
  BadDocument,  ///< an answer without a usable #atproto key: not JSON, wrong id, no such entry
  Unsupported,  ///< not a DID this resolver looks up: bad syntax, a method other than plc and web
  Error,        ///< the directory failed: DNS, connection, TLS, another status, retries spent
  Timeout,      ///< no answer within resolve_timeout_secs, retries included
};

// "ok", "not_found", "bad_document", "unsupported", "error", "timeout".
std::string_view to_string(ResolveStatus s);

// One resolution's outcome, shared by every caller and never changed.
struct Resolution {
  ResolveStatus status = ResolveStatus::Error;
  AtprotoIdentity identity;  // Ok only
  std::string detail;        // why not Ok
  // What the `prepare` hook made of `identity` (a parsed key, say); null
  // without a hook or when it gave nothing.
  std::shared_ptr<const void> prepared;
};
using ResolutionPtr = std::shared_ptr<const Resolution>;

struct ResolverHooks {
  // Called once for each Ok resolution, before it is cached or handed out,
  // on the thread that resolved it. Its result rides along as `prepared`.
  std::function<std::shared_ptr<const void>(const AtprotoIdentity&)> prepare;
  // The clock of cache expiries; steady_clock::now when empty. (Deadlines
  // of requests always use the real clock.)
  std::function<SteadyClock::time_point()> clock;
};

struct ResolverStats {
  std::size_t running = 0;  // resolutions talking to a directory
  std::size_t queued = 0;   // resolutions waiting for a free place
  std::size_t waiting = 0;  // callers waiting for either
};

class Resolver {
 public:
  // Reads plc_url and the trusted certificates. Resolutions run on strands
  // of `ex`.
  static Result<Resolver> make(const IdentitySettings& settings, boost::asio::any_io_executor ex,
                               ResolverHooks hooks = {});
  Resolver(Resolver&&) noexcept;
  Resolver& operator=(Resolver&&) noexcept;
  ~Resolver();  // stops

  // The cached resolution of `did` when there is one that has not expired:
  // Ok, or a NotFound or BadDocument kept for a minute at most. No I/O, a
  // short lock.
  ResolutionPtr cached(std::string_view did) const;

  // The resolution of `did`. Unless `fresh`, a cached one does; otherwise
  // the caller joins the resolution of that DID in flight, if any (it did not
  // come from the cache either), or starts one, which may first wait for a
  // free place; its budget starts when it runs. Unsupported DIDs are
  // answered at once, neither cached nor counted. Fails only when this wait
  // is cancelled or the resolver stopped.
  boost::asio::awaitable<Result<ResolutionPtr>> resolve(std::string did, bool fresh = false);

  // Forgets `did` (its identity changed): a resolution in flight is not
  // cached either.
  void invalidate(std::string_view did);

  // Cancels what runs, fails what waits, and refuses what comes.
  void stop();

  ResolverStats stats() const;
  std::size_t cache_size() const;

 private:
  struct State;
  explicit Resolver(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the resolutions in flight
};

}  // namespace tessaline::translator::identity
