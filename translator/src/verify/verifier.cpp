#include "verify/verifier.hpp"

#include <algorithm>  // std::max
#include <iterator>  // std::size
#include <optional>  // std::optional
#include <string>    // std::string
#include <utility>   // std::move
#include <vector>    // std::vector

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "identity/did_url.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "tessaline/verify/body_input.hpp"
#include "tessaline/verify/commit.hpp"
#include "tessaline/verify/key.hpp"
#include "verify/history.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
using verify::Reason;

namespace {

// What the resolver's hook makes of a document's key, once per resolution.
struct PreparedKey {
  std::optional<verify::PublicKey> key;
  std::string error;  // why there is no key
};

const PreparedKey* prepared_key(const identity::Resolution& r) {
  return static_cast<const PreparedKey*>(r.prepared.get());
}

constexpr std::string_view kResults[] = {
    verify::reason_label(Reason::Ok),           verify::reason_label(Reason::MalformedCommit),
    verify::reason_label(Reason::BadBlockCid),  verify::reason_label(Reason::MissingBlock),
    verify::reason_label(Reason::UnknownKey),   verify::reason_label(Reason::Unresolvable),
    verify::reason_label(Reason::BadSignature), verify::reason_label(Reason::InversionMismatch),
    verify::reason_label(Reason::RevNotIncreasing), verify::reason_label(Reason::ChainBreak),
    verify::reason_label(Reason::StateUnreadable),
};
static_assert(std::size(kResults) == verify::kReasons.size());

constexpr std::string_view kNotADid = "not a DID";

bool is_deletion(const Event& e) {
  return e.kind == EventKind::Account && e.json.find("\"status\":\"deleted\"") != std::string_view::npos;
}

std::string binary(Bytes b) { return std::string(as_text(b)); }

}  // namespace

// One frame's check. The frame stays as it is until `done` is called.
struct Verifier::Job {
  const DecodedFrame* frame = nullptr;
  Done done;
  std::string did;
  std::optional<std::int64_t> seq;
  bool sync = false;
  identity::ResolutionPtr cached;  // the key known when the frame came, if any
  verify::Verdict verdict;
  std::vector<verify::Op> ops;
  BlockIndex sync_blocks;
  std::atomic<bool> finished{false};
  std::optional<net::steady_timer> deadline;
  // The outcome of the checks that need no order.
  Reason reason = Reason::Ok;
  std::string detail;
};

std::span<const std::string_view> Verifier::results() { return kResults; }

Result<std::shared_ptr<Verifier>> Verifier::make(const VerifySettings& settings, net::any_io_executor ex,
                                                  const StateSys& sys) {
  identity::ResolverHooks hooks;
  hooks.prepare = [](const identity::AtprotoIdentity& id) -> std::shared_ptr<const void> {
    auto p = std::make_shared<PreparedKey>();
    if (auto key = verify::PublicKey::from_verification_method(id.key_type, id.key_multibase)) {
      p->key = std::move(*key);
    } else {
      p->error = fmt::format("the #atproto key cannot be read: {}", key.error());
    }
    return p;
  };
  auto store = StateStore::open(settings.state_path, sys);
  if (!store) return fail(std::move(store.error()));
  auto resolver = identity::Resolver::make(settings.identity, ex, std::move(hooks));
  if (!resolver) return fail(std::move(resolver.error()));
  return std::shared_ptr<Verifier>(new Verifier(settings, std::move(ex), std::move(*resolver), std::move(*store)));
}

Verifier::Verifier(const VerifySettings& settings, net::any_io_executor ex, identity::Resolver resolver,
                   std::unique_ptr<StateStore> store)
    : mode_(settings.mode),
      ex_(std::move(ex)),
      resolver_(std::move(resolver)),
      timeout_(saturating_secs(settings.identity.resolve_timeout_secs)),
      store_(std::move(store)) {}

Verifier::~Verifier() = default;

void Verifier::stop() {
  resolver_.stop();
  // The session has ended: what it left goes to the disk now. What cannot
  // be written is lost with the process, but the cursor stayed before its
  // frames, so the relay sends them again.
  if (flush())
    if (auto r = store_->sync(); !r) store_failed(r.error());
}

FrameCheck::Ticket Verifier::start(const DecodedFrame& frame, Done done) {
  std::string_view did;
  switch (frame.frame_type) {
    case FrameType::Identity:
      // Its key may have changed: later frames fetch the document again.
      for (const Event& e : frame.events)
        if (e.kind == EventKind::Identity && identity::is_valid_did(e.did)) resolver_.invalidate(e.did);
      return nullptr;
    case FrameType::Commit: did = frame.commit.repo.value_or(""); break;
    case FrameType::Sync: did = frame.sync.did.value_or(""); break;
    default: return nullptr;
  }
  auto job = std::make_shared<Job>();
  job->frame = &frame;
  job->done = std::move(done);
  job->did = did;
  job->seq = frame.seq;
  job->sync = frame.frame_type == FrameType::Sync;
  if (!identity::is_valid_did(did)) {
    finish(*job, Reason::MalformedCommit, kNotADid);
    return job;
  }
  // Looked up here, in the relay's order, so that an identity event before
  // the frame has already dropped a key it made stale.
  job->cached = resolver_.cached(did);
  net::post(ex_, [self = shared_from_this(), job] { self->check(job); });
  return job;
}

// On a runtime thread: everything the frame proves by itself, then the
// signature with the key at hand, or after the key is resolved.
void Verifier::check(const std::shared_ptr<Job>& job) {
  const DecodedFrame& frame = *job->frame;
  verify::Verdict& v = job->verdict;
  if (job->sync) {
    verify::SyncInput in;
    if (auto r = verify::sync_input_from_body(frame.sync, job->sync_blocks, in); !r)
      return finish(*job, Reason::MalformedCommit, r.error());
    v = verify::check_sync(in);
  } else {
    verify::CommitInput in;
    if (auto r = verify::commit_input_from_body(frame.commit, job->ops, in); !r)
      return finish(*job, Reason::MalformedCommit, r.error());
    v = verify::check_commit(in);
  }
  if (!v.ok()) return finish(*job, v.reason, v.detail);
  if (job->cached && job->cached->status == identity::ResolveStatus::Ok) {
    if (sign_with(*job, *job->cached)) return finish(*job, Reason::Ok, {});
    // The key may have rotated since it was cached: once more, fresh.
    if (v.reason == Reason::BadSignature) job->cached = nullptr;
  }
  auto strand = net::make_strand(ex_);
  job->deadline.emplace(strand, SteadyClock::now() + timeout_);
  // The frame waits no longer than the budget of one resolution, however
  // long the resolution waits for a free place.
  job->deadline->async_wait([self = shared_from_this(), job](const boost::system::error_code& ec) {
    if (!ec) self->finish(*job, Reason::Unresolvable, "no key within resolve_timeout_secs");
  });
  bool fresh = v.reason == Reason::BadSignature;
  net::co_spawn(strand, resolve_then_sign(job, fresh), net::detached);
}

net::awaitable<void> Verifier::resolve_then_sign(std::shared_ptr<Job> job, bool fresh) {
  auto r = co_await resolver_.resolve(job->did, fresh);
  job->deadline->cancel();
  if (job->finished.load(std::memory_order_acquire)) co_return;  // the deadline came first
  if (!r) {
    finish(*job, Reason::Unresolvable, r.error().message());
    co_return;
  }
  const identity::Resolution& res = **r;
  switch (res.status) {
    case identity::ResolveStatus::Ok: break;
    case identity::ResolveStatus::Error:
    case identity::ResolveStatus::Timeout:
      finish(*job, Reason::Unresolvable, fmt::format("{}: {}", identity::to_string(res.status), res.detail));
      co_return;
    default:
      finish(*job, Reason::UnknownKey, fmt::format("{}: {}", identity::to_string(res.status), res.detail));
      co_return;
  }
  resolved_again_.store(true, std::memory_order_relaxed);
  if (!sign_with(*job, res) && job->verdict.reason == Reason::BadSignature && !fresh) {
    // A key that was cached when this resolution began may be stale.
    auto again = co_await resolver_.resolve(job->did, true);
    if (again && (*again)->status == identity::ResolveStatus::Ok) sign_with(*job, **again);
  }
  finish(*job, job->verdict.reason, job->verdict.detail);
}

bool Verifier::sign_with(Job& job, const identity::Resolution& r) {
  verify::Verdict& v = job.verdict;
  const PreparedKey* p = prepared_key(r);
  if (!p || !p->key) {
    v.reason = Reason::UnknownKey;
    v.detail = p ? p->error : "no key";
    return false;
  }
  v.reason = Reason::Ok;
  v.detail.clear();
  verify::check_signature(v, *p->key);
  if (!v.ok() && v.detail.empty()) v.detail = fmt::format("not signed by {}", p->key->did_key());
  return v.ok();
}

void Verifier::finish(Job& job, Reason reason, std::string_view detail) {
  if (job.finished.exchange(true, std::memory_order_acq_rel)) return;
  job.reason = reason;
  job.detail = detail;
  Done done = std::move(job.done);
  done();
}

bool Verifier::pass(const DecodedFrame& frame, const Ticket& ticket) {
  // Whether the relay may be sending this frame again, before its seq
  // raises the floor.
  const bool may_repeat = repeat_after_ && frame.seq && *frame.seq > *repeat_after_;
  if (may_repeat) repeat_after_ = frame.seq;
  if (!ticket) {
    for (const Event& e : frame.events) {
      if (e.kind == EventKind::Commit) continue;
      if (!identity::is_valid_did(e.did)) {
        log_.failed(Reason::MalformedCommit, e.did, frame.seq, kNotADid);
        return mode_ == VerifyMode::Audit;
      }
      // A deleted account's repository keeps its last rev: nothing older
      // comes back, whoever sent the deletion (it is not signed).
      if (is_deletion(e)) forget(e.did);
    }
    return true;
  }
  const Job& job = *static_cast<const Job*>(ticket.get());
  Reason reason = job.reason;
  std::string detail = job.detail;
  if (reason == Reason::Ok) reason = follow(job, frame, may_repeat, detail);
  metrics::verify_frames().inc(verify::reason_label(reason));
  if (unresolvable_ && resolved_again_.exchange(false, std::memory_order_relaxed)) {
    unresolvable_ = false;
    TESSALINE_LOG(log::Level::Info, log::kTargetVerify, "repository keys resolved again",
                  {log::unum("unresolvable_frames", std::exchange(unresolvable_frames_, 0))});
  }
  if (reason == Reason::Unresolvable) {
    // Counted per frame, logged once per episode.
    ++unresolvable_frames_;
    if (!unresolvable_) {
      unresolvable_ = true;
      resolved_again_.store(false, std::memory_order_relaxed);
      TESSALINE_LOG(log::Level::Warn, log::kTargetVerify,
                    "repository keys cannot be resolved: frames fail as unresolvable until they can",
                    {log::str("did", job.did), log::str("detail", detail)});
    }
  } else if (reason != Reason::Ok) {
    log_.failed(reason, job.did, job.seq, detail);
  }
  // A chain break is upstream's loss, not a forgery: the commit proved itself.
  return reason == Reason::Ok || reason == Reason::ChainBreak || mode_ == VerifyMode::Audit;
}

void Verifier::upstream_from(std::optional<std::int64_t> cursor) {
  repeat_after_ = cursor;
  if (cursor) cursor_saved(*cursor);
}

void Verifier::cursor_saved(std::int64_t seq) { saved_cursor_ = std::max(saved_cursor_.value_or(seq), seq); }

Result<std::optional<RepoState>> Verifier::state_of(std::string_view did) {
  if (auto it = unwritten_.find(did); it != unwritten_.end()) return std::optional<RepoState>(it->second);
  return store_->get(did);
}

Reason Verifier::follow(const Job& job, const DecodedFrame& frame, bool may_repeat, std::string& detail) {
  auto found = state_of(job.did);
  if (!found) {
    // What the frame proves by itself stands; the store's failure is said.
    store_failed(found.error());
    return Reason::Ok;
  }
  const verify::Verdict& v = job.verdict;
  HistoryInput in;
  in.sync = job.sync;
  in.seq = job.seq.value_or(0);
  in.rev = v.rev;
  in.digest = v.digest;
  in.may_repeat = may_repeat;
  in.saved_cursor = saved_cursor_;
  in.data = cid_to_bytes(v.data);
  if (!job.sync && !frame.commit.prev_data.empty()) in.prev_data = binary(frame.commit.prev_data);
  if (v.undone) in.undone = cid_to_bytes(*v.undone);
  HistoryVerdict h = judge_history(*found, in);
  if (h.next) unwritten_.insert_or_assign(job.did, std::move(*h.next));
  detail = std::move(h.detail);
  return h.reason;
}

void Verifier::forget(std::string_view did) {
  auto found = state_of(did);
  if (!found) return store_failed(found.error());
  if (auto tombstone = deleted_state(*found)) unwritten_.insert_or_assign(std::string(did), std::move(*tombstone));
}

bool Verifier::flush() {
  Result<void> r;
  for (const auto& [did, state] : unwritten_)
    if (r = store_->put(did, state); !r) break;
  if (r) {
    r = store_->commit();
  } else {
    store_->abort();
  }
  if (!r) {
    store_failed(r.error());
    return false;
  }
  std::size_t written = std::exchange(unwritten_, {}).size();
  // A sync takes milliseconds: once a second at most, off the session's
  // thread (the disk's cache is flushed whatever writes meanwhile).
  if (SteadyClock::now() - last_sync_ >= std::chrono::seconds(1) && !syncing_.exchange(true)) {
    last_sync_ = SteadyClock::now();
    net::post(ex_, [self = shared_from_this()] {
      if (auto synced = self->store_->sync(); !synced)
        TESSALINE_LOG(log::Level::Error, log::kTargetVerify, "repository state cannot be synced",
                      {log::display("err", synced.error().message())});
      self->syncing_.store(false);
    });
  }
  if (store_failing_) {
    store_failing_ = false;
    {
      std::lock_guard lock(health_mu_);
      unhealthy_.clear();
    }
    TESSALINE_LOG(log::Level::Info, log::kTargetVerify, "repository state written again",
                  {log::str("path", store_->path()), log::unum("repositories", written)});
  }
  return true;
}

bool Verifier::full() const { return unwritten_.size() >= kMaxUnwritten; }

std::string Verifier::health() const {
  std::lock_guard lock(health_mu_);
  return unhealthy_;
}

void Verifier::store_failed(const Error& e) {
  {
    std::lock_guard lock(health_mu_);
    unhealthy_ = fmt::format("repository state cannot be written: {}", e.message());
  }
  if (store_failing_) return;
  store_failing_ = true;
  TESSALINE_LOG(log::Level::Error, log::kTargetVerify,
                "repository state cannot be written: the changes wait in memory, and the cursor before their frames",
                {log::display("err", e.message())});
}

}  // namespace tessaline::translator
