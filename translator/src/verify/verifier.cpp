#include "verify/verifier.hpp"

#include <algorithm>  // std::max, std::min
#include <iterator>  // std::size
#include <optional>  // std::optional
#include <string>    // std::string
#include <utility>   // std::move
#include <vector>    // std::vector

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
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
    verify::reason_label(Reason::SupersededKey),
    verify::reason_label(Reason::OverLimit),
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
  Job(const DecodedFrame& f, Done d, net::any_io_executor ex) : frame(&f), done(std::move(d)), strand(std::move(ex)) {}
  const DecodedFrame* frame;
  Done done;
  std::string did;
  std::optional<std::int64_t> seq;
  bool sync = false;
  verify::Verdict verdict;
  verify::CommitInput input;  // a #commit's, for its tree proofs
  std::vector<verify::Op> ops;
  BlockIndex sync_blocks;
  std::atomic<bool> finished{false};
  std::atomic<bool> abandoned{false};  // nobody waits for the verdict
  // On the strand: the resolution, its deadline and the pauses between
  // tries while held.
  net::strand<net::any_io_executor> strand;
  std::optional<net::steady_timer> timer;
  net::cancellation_signal cancel;
  bool held = false;
  // The outcome of the checks that need no order.
  Reason reason = Reason::Ok;
  std::string detail;

  bool gone() const {
    return finished.load(std::memory_order_acquire) || abandoned.load(std::memory_order_acquire);
  }
};

// The session's hold on a job: let go before the verdict, the job's lookup
// is dropped and it ends quietly.
struct Verifier::Claim {
  Claim(std::shared_ptr<Job> j, std::weak_ptr<Verifier> v) : job(std::move(j)), verifier(std::move(v)) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  std::shared_ptr<Job> job;
  std::weak_ptr<Verifier> verifier;
  ~Claim() {
    if (job->finished.load(std::memory_order_acquire)) return;
    job->abandoned.store(true, std::memory_order_release);
    net::post(job->strand, [job = job, verifier = verifier] {
      job->cancel.emit(net::cancellation_type::terminal);
      if (job->timer) job->timer->cancel();
      if (job->held) {
        job->held = false;
        if (auto v = verifier.lock()) v->outage_.release();
      }
    });
  }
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
      unresolvable_(settings.unresolvable),
      ex_(std::move(ex)),
      resolver_(std::move(resolver)),
      timeout_(saturating_secs(settings.identity.resolve_timeout_secs)),
      outage_(settings.mode, settings.unresolvable, 3 * saturating_secs(settings.identity.resolve_timeout_secs)),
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

std::string Verifier::failures_json() const { return log_.recent_json(); }

FrameCheck::Ticket Verifier::start(const DecodedFrame& frame, Done done) {
  std::string_view did;
  switch (frame.frame_type) {
    case FrameType::Identity:
      // Its key may have changed: fetched anew, the one in hand judging
      // the frames after it until the directory answers.
      for (const Event& e : frame.events)
        if (e.kind == EventKind::Identity && identity::is_valid_did(e.did)) resolver_.refresh(e.did);
      return nullptr;
    case FrameType::Commit: did = frame.commit.repo.value_or(""); break;
    case FrameType::Sync: did = frame.sync.did.value_or(""); break;
    default: return nullptr;
  }
  auto job = std::make_shared<Job>(frame, std::move(done), net::make_strand(ex_));
  job->did = did;
  job->seq = frame.seq;
  job->sync = frame.frame_type == FrameType::Sync;
  if (!identity::is_valid_did(did)) {
    finish(*job, Reason::MalformedCommit, kNotADid);
    return std::make_shared<Claim>(job, weak_from_this());
  }
  net::post(ex_, [self = shared_from_this(), job] { self->check(job); });
  return std::make_shared<Claim>(job, weak_from_this());
}

// On a runtime thread: the frame's blocks and signed commit, then the
// signature with the key at hand, or after the key is resolved, and only
// then the tree proofs (prove), which a frame nobody signed never reaches.
void Verifier::check(const std::shared_ptr<Job>& job) {
  if (job->gone()) return;
  const DecodedFrame& frame = *job->frame;
  verify::Verdict& v = job->verdict;
  if (job->sync) {
    verify::SyncInput in;
    if (auto r = verify::sync_input_from_body(frame.sync, job->sync_blocks, in); !r)
      return finish(*job, Reason::MalformedCommit, r.error());
    v = verify::check_sync(in);
  } else {
    if (auto r = verify::commit_input_from_body(frame.commit, job->ops, job->input); !r)
      return finish(*job, Reason::MalformedCommit, r.error());
    v = verify::check_commit_blocks(job->input);
  }
  if (!v.ok()) return finish(*job, v.reason, v.detail);
  // The key in hand now: a document an #identity frame asked to refresh
  // judges until the directory has answered, the new one after.
  if (auto cached = resolver_.in_hand(job->did)) {
    if (sign_with(*job, *cached)) return prove(*job);
  }
  // The key may have rotated since it was cached: once more, fresh.
  bool fresh = v.reason == Reason::BadSignature;
  net::dispatch(job->strand, [self = shared_from_this(), job, fresh] {
    if (job->gone()) return;
    job->timer.emplace(job->strand, SteadyClock::now() + self->timeout_);
    // Past the budget of one resolution, however long it waits for a free
    // place, the frame fails, or is held if it may wait.
    job->timer->async_wait([self, job](const boost::system::error_code& ec) {
      if (ec || job->gone()) return;
      if (self->holds(*job)) return self->hold(*job, "no key within resolve_timeout_secs");
      self->finish(*job, Reason::Unresolvable, "no key within resolve_timeout_secs");
      job->cancel.emit(net::cancellation_type::terminal);  // its lookup is dropped
    });
    net::co_spawn(job->strand, self->resolve_then_sign(self, job, fresh),
                  net::bind_cancellation_slot(job->cancel.slot(), net::detached));
  });
}

bool Verifier::holds(const Job& job) const {
  return mode_ == VerifyMode::Enforce && unresolvable_ == Unresolvable::Hold &&
         identity::from_plc_directory(job.did);
}

// On the job's strand.
void Verifier::hold(Job& job, std::string_view detail) {
  if (job.held) return;
  log_.held(job.did, job.seq, detail);
  job.held = true;
  outage_.hold(job.did, detail);
}

net::awaitable<void> Verifier::resolve_then_sign([[maybe_unused]] std::shared_ptr<Verifier> self, std::shared_ptr<Job> job,
                                                 bool fresh) {
  constexpr auto kAwait = net::as_tuple(net::use_awaitable);
  // A held frame asks again after these pauses; the resolver sends the
  // directory one request at a time meanwhile, and answers the others.
  constexpr auto kPauseFirst = std::chrono::milliseconds(250);
  constexpr auto kPauseLongest = std::chrono::seconds(2);
  for (SteadyClock::duration pause = kPauseFirst;; pause = std::min<SteadyClock::duration>(2 * pause, kPauseLongest)) {
    auto r = co_await resolver_.resolve(job->did, fresh);
    if (job->gone()) co_return;  // judged by its deadline, or let go
    if (!r) {
      finish(*job, Reason::Unresolvable, r.error().message());
      co_return;
    }
    const identity::Resolution& res = **r;
    bool directory_failed = res.status == identity::ResolveStatus::Error || res.status == identity::ResolveStatus::Timeout;
    if (identity::from_plc_directory(job->did) && !directory_failed) outage_.answered();
    if (directory_failed) {
      std::string detail = fmt::format("{}: {}", identity::to_string(res.status), res.detail);
      if (holds(*job)) {
        hold(*job, detail);
        job->timer->expires_after(pause);
        co_await job->timer->async_wait(kAwait);
        if (job->gone()) co_return;
        fresh = false;  // what is in hand now, if the directory came back meanwhile
        continue;
      }
      finish(*job, Reason::Unresolvable, detail);
      co_return;
    }
    if (job->held) {
      job->held = false;
      outage_.release();
      outage_.answered();
    }
    if (res.status != identity::ResolveStatus::Ok) {
      finish(*job, Reason::UnknownKey, fmt::format("{}: {}", identity::to_string(res.status), res.detail));
      co_return;
    }
    if (!sign_with(*job, res) && job->verdict.reason == Reason::BadSignature && !fresh) {
      // A key that was cached when this resolution began may be stale.
      auto again = co_await resolver_.resolve(job->did, true);
      if (job->gone()) co_return;
      if (again && (*again)->status == identity::ResolveStatus::Ok) sign_with(*job, **again);
    }
    if (job->verdict.reason == Reason::BadSignature) {
      // Refused either way; told apart from a forgery when the DID's log
      // shows the key that signed it was replaced.
      auto logged = co_await resolver_.logged_keys(job->did);
      if (job->gone()) co_return;
      if (logged) signed_by_replaced_key(*job, *logged);
    }
    prove(*job);
    co_return;
  }
}

void Verifier::signed_by_replaced_key(Job& job, const std::vector<std::string>& logged) {
  for (std::size_t i = 0; i < logged.size(); ++i) {
    auto key = verify::PublicKey::from_verification_method("Multikey", logged[i]);
    if (!key) continue;
    verify::Verdict trial = job.verdict;
    trial.reason = Reason::Ok;
    verify::check_signature(trial, *key);
    if (!trial.ok()) continue;
    if (i + 1 == logged.size()) {
      // The key in effect, newer than the document a refetch limit left in
      // hand: the log is the directory's word too.
      job.verdict.reason = Reason::Ok;
      job.verdict.detail.clear();
    } else {
      job.verdict.reason = Reason::SupersededKey;
      job.verdict.detail = fmt::format("signed by {}, which the DID's operation log shows was replaced", key->did_key());
    }
    return;
  }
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

void Verifier::prove(Job& job) {
  verify::Verdict& v = job.verdict;
  if (!job.sync) verify::check_commit_tree(job.input, v);
  finish(job, v.reason, v.detail);
}

void Verifier::finish(Job& job, Reason reason, std::string_view detail) {
  if (job.finished.exchange(true, std::memory_order_acq_rel)) return;
  job.reason = reason;
  job.detail = detail;
  if (job.held) {  // (on the strand, the only place it is set)
    job.held = false;
    outage_.release();
  }
  if (job.timer) job.timer->cancel();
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
  const Job& job = *static_cast<const Claim*>(ticket.get())->job;
  Reason reason = job.reason;
  std::string detail = job.detail;
  if (reason == Reason::Ok) reason = follow(job, frame, may_repeat, detail);
  metrics::verify_frames().inc(verify::reason_label(reason));
  if (reason == Reason::Ok) return true;
  bool directory_failed = reason == Reason::Unresolvable && identity::from_plc_directory(job.did);
  // The directory's failure is logged once per episode; the DID's own, and
  // every other, as they come.
  if (directory_failed) outage_.unresolvable(job.did, detail);
  log_.failed(reason, job.did, job.seq, detail, !directory_failed);
  if (reason == Reason::Unresolvable && mode_ == VerifyMode::Enforce) return unresolvable_ == Unresolvable::Pass;
  // A chain break is upstream's loss, not a forgery: the commit proved itself.
  return reason == Reason::ChainBreak || mode_ == VerifyMode::Audit;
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
  {
    std::lock_guard lock(health_mu_);
    if (!unhealthy_.empty()) return unhealthy_;
  }
  return outage_.health();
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
