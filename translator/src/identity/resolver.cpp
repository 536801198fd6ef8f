#include "identity/resolver.hpp"

#include <algorithm>      // std::min
#include <deque>          // std::deque
#include <exception>      // std::exception_ptr
#include <mutex>          // std::mutex, std::lock_guard
#include <optional>       // std::optional
#include <unordered_map>  // std::unordered_map
#include <vector>         // std::vector

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "identity/cache.hpp"
#include "identity/did_url.hpp"
#include "identity/http_client.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace tessaline::translator::identity {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Answers that say "no key here" are kept this long at most: enough to
// spare the directory a request per frame, short enough to see a repair.
constexpr auto kNegativeTtl = std::chrono::seconds(60);

using Channel = net::experimental::concurrent_channel<void(error_code, ResolutionPtr)>;

ResolutionPtr unsupported(std::string detail) {
  auto r = std::make_shared<Resolution>();
  r->status = ResolveStatus::Unsupported;
  r->detail = std::move(detail);
  return r;
}

std::optional<metrics::IdentityResult> counted_as(ResolveStatus s) {
  switch (s) {
    case ResolveStatus::Ok: return metrics::IdentityResult::Ok;
    case ResolveStatus::NotFound: return metrics::IdentityResult::NotFound;
    case ResolveStatus::BadDocument:
    case ResolveStatus::Error: return metrics::IdentityResult::Error;
    case ResolveStatus::Timeout: return metrics::IdentityResult::Timeout;
    case ResolveStatus::Unsupported: break;
  }
  return std::nullopt;
}

Error stopped_error() { return Error("the identity resolver stopped"); }

}  // namespace

std::string_view to_string(ResolveStatus s) {
  switch (s) {
    case ResolveStatus::Ok: return "ok";
    case ResolveStatus::NotFound: return "not_found";
    case ResolveStatus::BadDocument: return "bad_document";
    case ResolveStatus::Unsupported: return "unsupported";
    case ResolveStatus::Error: return "error";
    case ResolveStatus::Timeout: return "timeout";
  }
  return "error";
}

// One DID's resolution, shared by the callers that asked meanwhile.
struct Flight {
  Flight(std::string d, net::strand<net::any_io_executor> s) : did(std::move(d)), strand(std::move(s)) {}
  std::string did;
  net::strand<net::any_io_executor> strand;
  net::cancellation_signal cancel;  // emitted on the strand
  std::vector<std::shared_ptr<Channel>> waiters;
  bool running = false;
  bool invalidated = false;  // forgotten meanwhile: the answer may be stale
};

struct Resolver::State : std::enable_shared_from_this<State> {
  State(const IdentitySettings& s, net::any_io_executor e, ResolverHooks h, HttpUrl plc_url,
        std::unique_ptr<HttpClient> c)
      : ex(std::move(e)),
        hooks(std::move(h)),
        plc(std::move(plc_url)),
        plc_text(s.plc_url),
        client(std::move(c)),
        budget(saturating_secs(s.resolve_timeout_secs)),
        ttl(saturating_secs(s.identity_cache_ttl_secs)),
        max_running(s.max_concurrent_resolutions),
        cache(s.identity_cache_size, [](std::size_t n) {
          metrics::identity_cache_entries().set(static_cast<std::int64_t>(n));
        }) {
    if (!hooks.clock) hooks.clock = [] { return SteadyClock::now(); };
  }

  ResolutionPtr cached(std::string_view did) { return cache.get(did, hooks.clock()).value_or(nullptr); }

  // Joins the flight of `did` or starts one; the answer comes on `ch`.
  // False when stopped.
  bool join(const std::string& did, std::shared_ptr<Channel> ch) {
    std::shared_ptr<Flight> start;
    {
      std::lock_guard lock(mu);
      if (stopped) return false;
      auto& flight = flights[did];
      if (!flight) {
        flight = std::make_shared<Flight>(did, net::make_strand(ex));
        if (running < max_running) {
          ++running;
          flight->running = true;
          start = flight;
        } else {
          queue.push_back(flight);
        }
      }
      flight->waiters.push_back(std::move(ch));
    }
    if (start) spawn(std::move(start));
    return true;
  }

  void spawn(std::shared_ptr<Flight> f) {
    auto slot = f->cancel.slot();
    auto strand = f->strand;
    net::co_spawn(strand, fly(shared_from_this(), f),
                  net::bind_cancellation_slot(slot, [self = shared_from_this(), f](std::exception_ptr ep,
                                                                                  ResolutionPtr r) {
                    if (ep || !r) {
                      auto failed = std::make_shared<Resolution>();
                      failed->detail = "internal error";
                      r = std::move(failed);
                    }
                    self->land(*f, std::move(r));
                  }));
  }

  static net::awaitable<ResolutionPtr> fly(std::shared_ptr<State> self, std::shared_ptr<Flight> f) {
    auto r = std::make_shared<Resolution>();
    auto url = document_url(f->did, self->plc);  // checked before the flight
    if (!url) {
      r->detail = url.error().message();
      co_return r;
    }
    Fetched got = co_await self->client->get(std::move(*url), SteadyClock::now() + self->budget);
    switch (got.status) {
      case FetchStatus::Ok:
        if (auto doc = read_did_document(f->did, got.body); doc) {
          r->status = ResolveStatus::Ok;
          r->identity = std::move(*doc);
          if (self->hooks.prepare) r->prepared = self->hooks.prepare(r->identity);
        } else {
          r->status = ResolveStatus::BadDocument;
          r->detail = doc.error().message();
        }
        break;
      case FetchStatus::NotFound: r->status = ResolveStatus::NotFound; break;
      case FetchStatus::Error: r->status = ResolveStatus::Error; break;
      case FetchStatus::Timeout: r->status = ResolveStatus::Timeout; break;
    }
    if (r->detail.empty()) r->detail = std::move(got.detail);
    co_return r;
  }

  // A flight ended: answer its callers, cache, start the next one.
  void land(Flight& f, ResolutionPtr r) {
    std::shared_ptr<Flight> next;
    std::vector<std::shared_ptr<Channel>> waiters;
    bool was_stopped;
    std::optional<bool> plc_failing;  // a change of the directory's state
    std::uint64_t failures = 0;
    {
      std::lock_guard lock(mu);
      was_stopped = stopped;
      if (auto it = flights.find(f.did); it != flights.end() && it->second.get() == &f) flights.erase(it);
      std::erase_if(orphans, [&f](const std::shared_ptr<Flight>& o) { return o.get() == &f; });
      waiters.swap(f.waiters);
      --running;
      if (!stopped && !f.invalidated) {
        auto now = hooks.clock();
        if (r->status == ResolveStatus::Ok) {
          cache.put(f.did, r, now + ttl);
        } else if (r->status == ResolveStatus::NotFound || r->status == ResolveStatus::BadDocument) {
          cache.put(f.did, r, now + std::min<SteadyClock::duration>(ttl, kNegativeTtl));
        }
      }
      if (!stopped && !queue.empty()) {
        next = std::move(queue.front());
        queue.pop_front();
        ++running;
        next->running = true;
      }
      if (!stopped && f.did.starts_with("did:plc:")) {
        // The directory not answering is its failure; a document it
        // serves without a usable key is the DID's, and says the directory
        // is up.
        bool failed = r->status == ResolveStatus::Error || r->status == ResolveStatus::Timeout;
        if (failed) ++plc_failures;
        if (failed != plc_down) {
          plc_down = failed;
          plc_failing = failed;
          failures = plc_failures;
          if (!failed) plc_failures = 0;
        }
      }
    }
    if (was_stopped) {
      for (auto& ch : waiters) ch->try_send(error_code(net::error::shut_down), nullptr);
      return;
    }
    if (auto result = counted_as(r->status)) metrics::identity_resolutions().inc(metrics::label(*result));
    if (plc_failing == true) {
      TESSALINE_LOG(log::Level::Warn, log::kTargetIdentity, "PLC directory failing",
                    {log::display("url", plc_text), log::str("did", f.did),
                     log::display("result", to_string(r->status)), log::display("err", r->detail)});
    } else if (plc_failing == false) {
      TESSALINE_LOG(log::Level::Info, log::kTargetIdentity, "PLC directory recovered",
                    {log::display("url", plc_text), log::unum("failed_resolutions", failures)});
    } else if (r->status == ResolveStatus::Error || r->status == ResolveStatus::Timeout) {
      TESSALINE_LOG(log::Level::Debug, log::kTargetIdentity, "DID document unavailable",
                    {log::str("did", f.did), log::display("result", to_string(r->status)),
                     log::display("err", r->detail)});
    }
    for (auto& ch : waiters) ch->try_send(error_code(), r);
    if (next) spawn(std::move(next));
  }

  void invalidate(std::string_view did) {
    {
      std::lock_guard lock(mu);
      if (auto it = flights.find(std::string(did)); it != flights.end()) {
        it->second->invalidated = true;
        // A request already sent may bring the old document: callers from
        // now on start their own. One still queued will ask afresh anyway.
        if (it->second->running) {
          orphans.push_back(std::move(it->second));
          flights.erase(it);
        }
      }
    }
    cache.erase(did);
  }

  void stop() {
    std::vector<std::shared_ptr<Flight>> flying;
    std::deque<std::shared_ptr<Flight>> waiting;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      waiting.swap(queue);
      for (auto& [did, f] : flights) {
        if (f->running) flying.push_back(f);
      }
      flights.clear();
      for (auto& f : orphans) flying.push_back(f);
      orphans.clear();
    }
    for (auto& f : waiting) {
      for (auto& ch : f->waiters) ch->try_send(error_code(net::error::shut_down), nullptr);
    }
    // The signal belongs to the flight's strand; the flight then lands and
    // fails its callers.
    for (auto& f : flying) net::post(f->strand, [f] { f->cancel.emit(net::cancellation_type::terminal); });
  }

  ResolverStats stats() {
    std::lock_guard lock(mu);
    ResolverStats s;
    s.running = running;
    s.queued = queue.size();
    for (const auto& [did, f] : flights) s.waiting += f->waiters.size();
    return s;
  }

  const net::any_io_executor ex;
  ResolverHooks hooks;
  const HttpUrl plc;
  const std::string plc_text;
  const std::unique_ptr<HttpClient> client;
  const SteadyClock::duration budget;
  const SteadyClock::duration ttl;
  const std::size_t max_running;
  LruCache<ResolutionPtr> cache;

  std::mutex mu;  // guards what follows
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  std::vector<std::shared_ptr<Flight>> orphans;  // running, forgotten by invalidate()
  std::deque<std::shared_ptr<Flight>> queue;
  std::size_t running = 0;
  bool stopped = false;
  bool plc_down = false;
  std::uint64_t plc_failures = 0;  // in the current episode
};

Result<Resolver> Resolver::make(const IdentitySettings& settings, net::any_io_executor ex, ResolverHooks hooks) {
  auto plc = parse_http_url(settings.plc_url);
  if (!plc) return fail(std::move(plc.error()).context("invalid plc_url"));
  if (settings.max_concurrent_resolutions == 0) return fail(Error("max_concurrent_resolutions must be at least 1"));
  auto client = HttpClient::make(settings);
  if (!client) return fail(std::move(client.error()));
  return Resolver(std::make_shared<State>(settings, std::move(ex), std::move(hooks), std::move(*plc),
                                          std::move(*client)));
}

Resolver::Resolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
Resolver::~Resolver() {
  if (state_) state_->stop();
}

ResolutionPtr Resolver::cached(std::string_view did) const { return state_->cached(did); }

net::awaitable<Result<ResolutionPtr>> Resolver::resolve(std::string did, bool fresh) {
  std::shared_ptr<State> state = state_;
  if (!fresh) {
    if (auto hit = state->cached(did)) co_return hit;
  }
  if (auto url = document_url(did, state->plc); !url) co_return unsupported(url.error().message());
  auto ex = co_await net::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, 1);
  if (!state->join(did, ch)) co_return fail(stopped_error());
  auto [ec, r] = co_await ch->async_receive(kAwait);
  if (ec == net::error::shut_down) co_return fail(stopped_error());
  if (ec) co_return fail(Error("the wait for an identity was cancelled"));
  co_return r;
}

void Resolver::invalidate(std::string_view did) { state_->invalidate(did); }
void Resolver::stop() { state_->stop(); }
ResolverStats Resolver::stats() const { return state_->stats(); }
std::size_t Resolver::cache_size() const { return state_->cache.size(); }

}  // namespace tessaline::translator::identity
