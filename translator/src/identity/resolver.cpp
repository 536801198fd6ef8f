#include "identity/resolver.hpp"

#include <algorithm>      // std::min
#include <list>           // std::list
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
// A host that failed is left alone this long, twice as long at each failure
// after, up to an hour: a host that never answers costs one budget a while.
constexpr auto kFailureFirst = std::chrono::seconds(60);
constexpr auto kFailureLongest = std::chrono::hours(1);
// A failing PLC directory is asked again after this pause, doubled at each
// failure up to the longest (or as long as its Retry-After says).
constexpr auto kProbeFirst = std::chrono::seconds(1);
constexpr auto kProbeLongest = std::chrono::seconds(5);
constexpr auto kRetryAfterLongest = std::chrono::minutes(10);

using Channel = net::experimental::concurrent_channel<void(error_code, ResolutionPtr)>;
using LogChannel =
    net::experimental::concurrent_channel<void(error_code, std::shared_ptr<const std::vector<std::string>>)>;

ResolutionPtr unsupported(std::string detail) {
  auto r = std::make_shared<Resolution>();
  r->status = ResolveStatus::Unsupported;
  r->detail = std::move(detail);
  return r;
}

// An answer given without a request, for the reason counted.
ResolutionPtr not_asked(metrics::NotAsked why, ResolveStatus status, std::string detail) {
  metrics::identity_not_asked().inc(metrics::label(why));
  auto r = std::make_shared<Resolution>();
  r->status = status;
  r->detail = std::move(detail);
  r->remembered = true;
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

bool failed(ResolveStatus s) { return s == ResolveStatus::Error || s == ResolveStatus::Timeout; }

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

bool from_plc_directory(std::string_view did) { return did.starts_with("did:plc:"); }

struct Flight;
using FlightPtr = std::shared_ptr<Flight>;

// One DID's resolution, shared by the callers that asked meanwhile.
struct Flight {
  Flight(std::string d, net::strand<net::any_io_executor> s) : did(std::move(d)), strand(std::move(s)) {}
  std::string did;
  net::strand<net::any_io_executor> strand;
  net::cancellation_signal cancel;  // emitted on the strand
  std::vector<std::shared_ptr<Channel>> waiters;
  bool running = false;
  bool invalidated = false;  // forgotten meanwhile: the answer may be stale
  bool refresh = false;      // asked for by refresh(): kept without waiters
  bool probe = false;        // the one request to a failing PLC directory
  std::list<FlightPtr>::iterator queued;  // while waiting for a place
};

// What is remembered of a DID that failed: the answer, until when it
// stands, and how many times in a row it came.
struct Failure {
  ResolutionPtr answer;
  SteadyClock::time_point until;
  unsigned streak = 0;
};

// A lookup's first step: an answer at once, or a wait on the channel.
struct Joined {
  bool stopped = false;
  ResolutionPtr answer;  // null: wait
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
        }),
        failures(kFailuresRemembered),
        refetched(kFailuresRemembered),
        stale(kFailuresRemembered),
        logs(kFailuresRemembered) {
    if (!hooks.clock) hooks.clock = [] { return SteadyClock::now(); };
  }

  ResolutionPtr cached(std::string_view did) { return cache.get(did, hooks.clock()).value_or(nullptr); }

  // Under the lock: an answer that spares the directory a request for
  // `did`, if one stands now.
  ResolutionPtr spared(const std::string& did, SteadyClock::time_point now) {
    if (auto f = failures.get(did, now); f && now < f->until) {
      metrics::identity_not_asked().inc(metrics::label(metrics::NotAsked::Remembered));
      return f->answer;
    }
    if (from_plc_directory(did) && plc_down && (plc_probing || now < plc_retry_at))
      return not_asked(metrics::NotAsked::DirectoryBackoff, plc_last->status,
                       fmt::format("not asked: the PLC directory is failing ({})", plc_last->detail));
    return nullptr;
  }

  // Under the lock: a flight takes a free place.
  void run(Flight& f) {
    ++running;
    f.running = true;
    if (from_plc_directory(f.did) && plc_down) f.probe = plc_probing = true;
  }

  // Under the lock: a new flight for `did`, running or queued, or null
  // when there is no room for it.
  FlightPtr launch(const std::string& did, FlightPtr& start) {
    if (running >= max_running && queue.size() >= kQueuedPerResolution * max_running) return nullptr;
    auto flight = std::make_shared<Flight>(did, net::make_strand(ex));
    flights[did] = flight;
    if (running < max_running) {
      run(*flight);
      start = flight;
    } else {
      flight->queued = queue.insert(queue.end(), flight);
    }
    return flight;
  }

  // Joins the flight of `did` or starts one; the answer comes on `ch`
  // unless one is given at once.
  Joined join(const std::string& did, std::shared_ptr<Channel> ch, bool fresh) {
    FlightPtr start;
    Joined out;
    {
      std::lock_guard lock(mu);
      if (stopped) return {true, nullptr};
      auto now = hooks.clock();
      auto it = flights.find(did);
      FlightPtr flight = it == flights.end() ? nullptr : it->second;
      if (!flight && fresh && refetched.get(did, now)) {
        if (auto hit = cache.get(did, now)) {
          metrics::identity_not_asked().inc(metrics::label(metrics::NotAsked::RefetchLimited));
          return {false, *hit};
        }
      }
      if (!flight) {
        if (auto answer = spared(did, now)) return {false, std::move(answer)};
        flight = launch(did, start);
        if (!flight)
          return {false, not_asked(metrics::NotAsked::QueueFull, ResolveStatus::Error,
                                   fmt::format("not asked: {} lookups wait already", queue.size()))};
        if (fresh) refetched.put(did, true, now + kRefetchInterval);
      }
      flight->waiters.push_back(std::move(ch));
    }
    if (start) spawn(std::move(start));
    return out;
  }

  // A caller stopped waiting: a flight that has not started and that
  // nobody else waits for is dropped.
  void leave(const std::string& did, const std::shared_ptr<Channel>& ch) {
    std::lock_guard lock(mu);
    auto it = flights.find(did);
    if (it == flights.end()) return;
    Flight& f = *it->second;
    std::erase(f.waiters, ch);
    if (f.running || f.refresh || !f.waiters.empty()) return;
    queue.erase(f.queued);
    flights.erase(it);
    metrics::identity_not_asked().inc(metrics::label(metrics::NotAsked::NobodyWaits));
  }

  void spawn(FlightPtr f) {
    auto slot = f->cancel.slot();
    auto strand = f->strand;
    net::co_spawn(strand, fly(shared_from_this(), f),
                  net::bind_cancellation_slot(slot, [self = shared_from_this(), f](std::exception_ptr ep,
                                                                                  Fetched got) {
                    if (ep) {
                      got = Fetched{};
                      got.detail = "internal error";
                    }
                    self->land(*f, std::move(got));
                  }));
  }

  static net::awaitable<Fetched> fly(std::shared_ptr<State> self, FlightPtr f) {
    auto url = document_url(f->did, self->plc);  // checked before the flight
    if (!url) {
      Fetched failed;
      failed.detail = url.error().message();
      co_return failed;
    }
    co_return co_await self->client->get(std::move(*url), SteadyClock::now() + self->budget);
  }

  // What a fetch says of the DID.
  ResolutionPtr read(const Flight& f, Fetched got) {
    auto r = std::make_shared<Resolution>();
    switch (got.status) {
      case FetchStatus::Ok:
        if (auto doc = read_did_document(f.did, got.body); doc) {
          r->status = ResolveStatus::Ok;
          r->identity = std::move(*doc);
          if (hooks.prepare) r->prepared = hooks.prepare(r->identity);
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
    return r;
  }

  // Under the lock: what a flight's answer changes in what is kept.
  void keep(Flight& f, const ResolutionPtr& r, SteadyClock::time_point now) {
    if (!failed(r->status)) stale.erase(f.did);
    if (r->status == ResolveStatus::Ok) {
      cache.put(f.did, r, now + ttl);
      failures.erase(f.did);
      return;
    }
    auto remembered = std::make_shared<Resolution>(*r);
    remembered->remembered = true;
    if (r->status == ResolveStatus::NotFound || r->status == ResolveStatus::BadDocument) {
      // The directory says there is no key: the document in hand goes too.
      cache.erase(f.did);
      failures.put(f.did, Failure{std::move(remembered), now + std::min<SteadyClock::duration>(ttl, kNegativeTtl), 0},
                   now + kNegativeTtl);
      return;
    }
    // The identity changed and the directory could not say how: the
    // document in hand judges until it can, asked for again by in_hand().
    if (f.refresh) stale.put(f.did, true, now + ttl);
    if (from_plc_directory(f.did)) return;  // the directory's failure, not the DID's
    unsigned streak = 0;
    if (auto before = failures.get(f.did, now)) streak = before->streak + 1;
    auto pause = std::min<SteadyClock::duration>(kFailureFirst * (1LL << std::min(streak, 10u)), kFailureLongest);
    failures.put(f.did, Failure{std::move(remembered), now + pause, streak}, now + pause + kFailureLongest);
  }

  // A flight ended: answer its callers, keep what it says, start the next.
  void land(Flight& f, Fetched got) {
    SteadyClock::duration retry_after{};  // from the directory, when it said
    ResolutionPtr r = read(f, std::move(got));
    std::vector<FlightPtr> next;
    std::vector<std::pair<std::vector<std::shared_ptr<Channel>>, ResolutionPtr>> answers;
    bool was_stopped;
    std::optional<bool> plc_failing;  // a change of the directory's state
    std::uint64_t failures_seen = 0;
    {
      std::lock_guard lock(mu);
      was_stopped = stopped;
      if (auto it = flights.find(f.did); it != flights.end() && it->second.get() == &f) flights.erase(it);
      std::erase_if(orphans, [&f](const FlightPtr& o) { return o.get() == &f; });
      answers.emplace_back(std::move(f.waiters), r);
      --running;
      auto now = hooks.clock();
      if (!stopped && !f.invalidated) keep(f, r, now);
      if (f.probe) plc_probing = false;
      if (!stopped && from_plc_directory(f.did)) {
        // The directory not answering is its failure; a document it
        // serves without a usable key is the DID's, and says the directory
        // is up.
        bool down = failed(r->status);
        if (down) {
          ++plc_failures;
          plc_last = r;
          if (!plc_down) plc_backoff = kProbeFirst;
          else if (f.probe) plc_backoff = std::min<SteadyClock::duration>(2 * plc_backoff, kProbeLongest);
          plc_retry_at = now + std::max(plc_backoff, std::min<SteadyClock::duration>(retry_after, kRetryAfterLongest));
        }
        if (down != plc_down) {
          plc_down = down;
          plc_failing = down;
          failures_seen = plc_failures;
          if (!down) plc_failures = 0;
        }
      }
      while (!stopped && running < max_running && !queue.empty()) {
        FlightPtr q = std::move(queue.front());
        queue.pop_front();
        if (auto answer = spared(q->did, now)) {
          // Queued before the directory failed: answered as if asked now.
          if (auto it = flights.find(q->did); it != flights.end() && it->second == q) flights.erase(it);
          if (q->refresh) keep(*q, answer, now);
          answers.emplace_back(std::move(q->waiters), std::move(answer));
          continue;
        }
        run(*q);
        next.push_back(std::move(q));
      }
    }
    if (was_stopped) {
      for (auto& [waiters, answer] : answers)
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
                    {log::display("url", plc_text), log::unum("failed_resolutions", failures_seen)});
    } else if (failed(r->status)) {
      TESSALINE_LOG(log::Level::Debug, log::kTargetIdentity, "DID document unavailable",
                    {log::str("did", f.did), log::display("result", to_string(r->status)),
                     log::display("err", r->detail)});
    }
    for (auto& [waiters, answer] : answers)
      for (auto& ch : waiters) ch->try_send(error_code(), answer);
    for (auto& n : next) spawn(std::move(n));
  }

  void refresh(std::string_view did_view) {
    std::string did(did_view);
    FlightPtr start;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      auto now = hooks.clock();
      failures.erase(did);
      auto hit = cache.get(did, now);
      auto it = flights.find(did);
      if (it != flights.end()) {
        FlightPtr& f = it->second;
        if (!f->running) {
          f->refresh = true;  // it has not asked yet: its answer is current
          return;
        }
        // A request already sent may bring the old document: callers from
        // now on join the new one.
        f->invalidated = true;
        orphans.push_back(std::move(f));
        flights.erase(it);
      }
      if (!hit) return;  // the next lookup asks
      stale.put(did, true, now + ttl);
      if (!spared(did, now)) launch_refresh(did, start);
    }
    if (start) spawn(std::move(start));
  }

  // Under the lock: a refresh of a document in hand, unless there is no
  // room; it stays stale until the refresh lands.
  void launch_refresh(const std::string& did, FlightPtr& start) {
    if (auto f = launch(did, start)) f->refresh = true;
  }

  ResolutionPtr in_hand(std::string_view did_view) {
    auto now = hooks.clock();
    auto hit = cache.get(did_view, now);
    if (!hit || !stale.get(did_view, now)) return hit.value_or(nullptr);
    std::string did(did_view);
    FlightPtr start;
    {
      std::lock_guard lock(mu);
      // Asked again once the directory may be: without a metric, as no
      // frame waits for it.
      bool gated = from_plc_directory(did) && plc_down && (plc_probing || now < plc_retry_at);
      if (!stopped && !gated && !flights.contains(did)) launch_refresh(did, start);
    }
    if (start) spawn(std::move(start));
    return *hit;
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
    failures.erase(did);
  }

  void stop() {
    std::vector<FlightPtr> flying;
    std::list<FlightPtr> waiting;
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
    s.remembered = failures.size();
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
  LruCache<ResolutionPtr> cache;   // Ok answers
  LruCache<Failure> failures;      // the DIDs' own failures
  LruCache<bool> refetched;        // DIDs fetched past the cache lately
  LruCache<bool> stale;            // documents in hand whose refresh failed
  LruCache<std::shared_ptr<const std::vector<std::string>>> logs;  // operation logs' keys

  std::mutex mu;  // guards what follows
  std::unordered_map<std::string, FlightPtr> flights;
  std::vector<FlightPtr> orphans;  // running, forgotten by invalidate() or refresh()
  std::list<FlightPtr> queue;
  std::size_t running = 0;
  // Operation logs being fetched, with the callers that wait for each.
  std::unordered_map<std::string, std::vector<std::shared_ptr<LogChannel>>> log_waiters;
  bool stopped = false;
  // The PLC directory's failure, as a whole.
  bool plc_down = false;
  bool plc_probing = false;  // a request is out to it
  SteadyClock::duration plc_backoff = kProbeFirst;
  SteadyClock::time_point plc_retry_at{};
  ResolutionPtr plc_last;  // its last failure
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
ResolutionPtr Resolver::in_hand(std::string_view did) { return state_->in_hand(did); }

net::awaitable<Result<ResolutionPtr>> Resolver::resolve(std::string did, bool fresh) {
  std::shared_ptr<State> state = state_;
  if (!fresh) {
    if (auto hit = state->cached(did)) co_return hit;
  }
  if (auto url = document_url(did, state->plc); !url) co_return unsupported(url.error().message());
  auto ex = co_await net::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, 1);
  Joined joined = state->join(did, ch, fresh);
  if (joined.stopped) co_return fail(stopped_error());
  if (joined.answer) co_return joined.answer;
  auto [ec, r] = co_await ch->async_receive(kAwait);
  if (ec == net::error::shut_down) co_return fail(stopped_error());
  if (ec) {
    state->leave(did, ch);
    co_return fail(Error("the wait for an identity was cancelled"));
  }
  co_return r;
}

net::awaitable<std::shared_ptr<const std::vector<std::string>>> Resolver::logged_keys(std::string did) {
  std::shared_ptr<State> state = state_;
  if (!from_plc_directory(did)) co_return nullptr;
  auto url = document_url(did, state->plc);
  if (!url) co_return nullptr;
  auto now = state->hooks.clock();
  if (auto hit = state->logs.get(did, now)) co_return *hit;
  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<LogChannel> wait;
  {
    std::lock_guard lock(state->mu);
    bool gated = state->plc_down && (state->plc_probing || now < state->plc_retry_at);
    if (state->stopped || gated) co_return nullptr;
    if (auto it = state->log_waiters.find(did); it != state->log_waiters.end()) {
      // Another caller fetches it: its answer does.
      wait = std::make_shared<LogChannel>(ex, 1);
      it->second.push_back(wait);
    } else if (state->log_waiters.size() >= state->max_running) {
      co_return nullptr;
    } else {
      state->log_waiters[did];
    }
  }
  if (wait) {
    auto [ec, keys] = co_await wait->async_receive(kAwait);
    co_return ec ? nullptr : keys;
  }
  // Whatever becomes of the fetch, the callers that joined hear of it.
  struct Answer {
    State& s;
    const std::string& did;
    std::shared_ptr<const std::vector<std::string>> keys;
    ~Answer() {
      std::vector<std::shared_ptr<LogChannel>> waiters;
      {
        std::lock_guard lock(s.mu);
        if (auto it = s.log_waiters.find(did); it != s.log_waiters.end()) {
          waiters.swap(it->second);
          s.log_waiters.erase(it);
        }
      }
      for (auto& ch : waiters) ch->try_send(error_code(), keys);
    }
  } answer{*state, did, nullptr};
  url->target += "/log/audit";
  Fetched got = co_await state->client->get(std::move(*url), SteadyClock::now() + state->budget);
  if (got.status != FetchStatus::Ok) co_return nullptr;
  auto keys = read_operation_log(did, got.body);
  if (!keys) co_return nullptr;
  answer.keys = std::make_shared<const std::vector<std::string>>(std::move(*keys));
  state->logs.put(did, answer.keys, state->hooks.clock() + kRefetchInterval);
  co_return answer.keys;
}

void Resolver::refresh(std::string_view did) { state_->refresh(did); }
void Resolver::invalidate(std::string_view did) { state_->invalidate(did); }
void Resolver::stop() { state_->stop(); }
ResolverStats Resolver::stats() const { return state_->stats(); }
std::size_t Resolver::cache_size() const { return state_->cache.size(); }

}  // namespace tessaline::translator::identity
