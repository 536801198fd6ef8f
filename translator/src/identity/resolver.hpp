// DIDs to their #atproto keys: documents fetched from the PLC directory or a
// did:web host, cached, shared between the callers that ask at once, and at
// most max_concurrent_resolutions at a time. What the directories cannot
// give is remembered: a DID's failure for a while (longer each time it
// fails again), and a failing PLC directory as a whole, which is then asked
// once at a time after a growing pause; meanwhile lookups are answered with
// the failure at once, without a request. Lookups waiting for a free place
// are bounded, and dropped when nobody waits for them any more.
//
// Thread-safe: callers on any thread of a multi-threaded io_context.
#pragma once

#include <chrono>       // std::chrono::seconds
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <functional>   // std::function
#include <memory>       // std::shared_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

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
  // Answered without a request: a failure remembered, a directory in its
  // pause, or no room to wait.
  bool remembered = false;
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
  std::size_t running = 0;     // resolutions talking to a directory
  std::size_t queued = 0;      // resolutions waiting for a free place
  std::size_t waiting = 0;     // callers waiting for either
  std::size_t remembered = 0;  // DIDs whose failure is remembered
};

// Resolutions that may wait for a free place at once, per place
// (max_concurrent_resolutions); past it a lookup is answered at once as an
// Error. By default beyond the frames the upstream keeps waiting for checks.
inline constexpr std::size_t kQueuedPerResolution = 256;
// A DID's document fetched past the cache (after a bad signature) at most
// once in this time.
inline constexpr std::chrono::seconds kRefetchInterval{60};
// DIDs whose failures (and fresh fetches) are remembered, the least
// recently used forgotten first.
inline constexpr std::size_t kFailuresRemembered = 10'000;

// A did:plc document comes from the shared directory, whose failure is not
// the DID's; anything else from a host of the DID's own.
bool from_plc_directory(std::string_view did);

class Resolver {
 public:
  // Reads plc_url and the trusted certificates. Resolutions run on strands
  // of `ex`.
  static Result<Resolver> make(const IdentitySettings& settings, boost::asio::any_io_executor ex,
                               ResolverHooks hooks = {});
  Resolver(Resolver&&) noexcept;
  Resolver& operator=(Resolver&&) noexcept;
  ~Resolver();  // stops

  // The cached Ok resolution of `did` when there is one that has not
  // expired. No I/O, a short lock.
  ResolutionPtr cached(std::string_view did) const;
  // The same; and when an #identity refresh of it failed and the directory
  // may be asked again, a new refresh starts (the document answers
  // meanwhile).
  ResolutionPtr in_hand(std::string_view did);

  // The resolution of `did`. Unless `fresh`, a cached one does; otherwise
  // the caller joins the resolution of that DID in flight, if any (it did not
  // come from the cache either), or starts one, which may first wait for a
  // free place; its budget starts when it runs. A fresh one is asked for at
  // most once per kRefetchInterval per DID: within it the cached document
  // answers. A remembered failure, a PLC directory in its pause, or a full
  // queue answer at once (`remembered`). Unsupported DIDs are answered at
  // once, neither cached nor counted. Fails only when this wait is cancelled
  // (the lookup is then dropped if it has not started and nobody else waits)
  // or the resolver stopped.
  boost::asio::awaitable<Result<ResolutionPtr>> resolve(std::string did, bool fresh = false);

  // The identity of `did` changed: its document is fetched anew, and the
  // cached one answers until the directory has answered. An answer that
  // there is no document drops it; through a failure it stays, and in_hand()
  // asks again once the directory may be asked. Without a cached document,
  // what is remembered of `did` is forgotten and the next lookup asks.
  void refresh(std::string_view did);

  // The #atproto keys the PLC directory's operation log of `did` names,
  // oldest first, kept for kRefetchInterval. Null for a DID that is not a
  // did:plc, or when the log cannot be had now: the directory failing, as
  // many logs asked for as max_concurrent_resolutions, an answer that is no
  // log.
  boost::asio::awaitable<std::shared_ptr<const std::vector<std::string>>> logged_keys(std::string did);

  // Forgets `did`: a resolution in flight is not cached either.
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
