// The check of every #commit and #sync frame before its events leave: the
// frame's blocks, signed commit and tree proofs, and the signature against
// the repository's key, resolved from its DID document and cached (on the
// runtime's threads); then, in the relay's order, the commit against the
// repository's last accepted one, kept in the state store (the rules:
// verify/history.hpp). In audit mode every frame passes and failures are
// only counted and logged; in enforce mode a failed frame is refused (a
// chain break is counted and passes). A frame whose DID is not a DID is
// refused before its DID is used as a key anywhere.
#pragma once

#include <atomic>       // std::atomic
#include <cstdint>      // std::uint64_t
#include <map>          // std::map
#include <memory>       // std::shared_ptr
#include <mutex>        // std::mutex
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bus/frame_check.hpp"
#include "identity/resolver.hpp"
#include "tessaline/result.hpp"
#include "tessaline/verify/reason.hpp"
#include "verify/failure_log.hpp"
#include "verify/settings.hpp"
#include "verify/state_store.hpp"

namespace tessaline::translator {

class Verifier final : public FrameCheck, public std::enable_shared_from_this<Verifier> {
 public:
  // The verdicts this verifier gives, as metric labels: "ok" and each reason.
  static std::span<const std::string_view> results();

  // Checks run on `ex` (a multi-threaded io_context's executor), each on
  // its own strand. The mode must not be off. The state store is opened
  // here (through `sys`): an unusable one is an error naming its path.
  static Result<std::shared_ptr<Verifier>> make(const VerifySettings& settings, boost::asio::any_io_executor ex,
                                                const StateSys& sys = real_state_sys());
  ~Verifier() override;

  // A ticket let go before its verdict (the session ended) drops the
  // frame's lookup.
  Ticket start(const DecodedFrame& frame, Done done) override;
  bool pass(const DecodedFrame& frame, const Ticket& ticket) override;
  void upstream_from(std::optional<std::int64_t> cursor) override;
  void cursor_saved(std::int64_t seq) override;
  bool flush() override;
  bool full() const override;

  // Repositories whose changes wait in memory to be written.
  static constexpr std::size_t kMaxUnwritten = 100'000;

  // Fails what waits for an identity and refuses what comes: the stop.
  void stop();

  // For the metrics listener, from any thread: /health's part (empty while
  // keys can be had and the state kept), and the recent failing DIDs as JSON.
  std::string health() const;
  std::string failures_json() const;

 private:
  struct Job;
  struct Claim;
  Verifier(const VerifySettings& settings, boost::asio::any_io_executor ex, identity::Resolver resolver,
           std::unique_ptr<StateStore> store);

  void check(const std::shared_ptr<Job>& job);
  // `self` keeps the verifier alive while the coroutine waits.
  boost::asio::awaitable<void> resolve_then_sign(std::shared_ptr<Verifier> self, std::shared_ptr<Job> job, bool fresh);
  // Whether a frame waits, rather than failing, while the directory fails.
  bool holds(const Job& job) const;
  void hold(Job& job, std::string_view detail);
  // A bad signature that a key the DID's operation log names before its
  // last one verifies becomes superseded_key; one its last verifies, ok.
  void signed_by_replaced_key(Job& job, const std::vector<std::string>& logged);
  // The key of a resolution, or why there is none.
  bool sign_with(Job& job, const identity::Resolution& r);
  // A #commit's tree proofs once its signature holds, then the verdict.
  void prove(Job& job);
  void finish(Job& job, verify::Reason reason, std::string_view detail);
  // The commit against the repository's state, which it moves on.
  verify::Reason follow(const Job& job, const DecodedFrame& frame, bool may_repeat, std::string& detail);
  void forget(std::string_view did);
  void store_failed(const Error& e);
  // The repository's state: its unwritten change, else the file's.
  Result<std::optional<RepoState>> state_of(std::string_view did);

  VerifyMode mode_;
  Unresolvable unresolvable_;
  boost::asio::any_io_executor ex_;
  identity::Resolver resolver_;
  SteadyClock::duration timeout_;
  FailureLog log_;
  KeyOutage outage_;
  // On the session's strand:
  std::unique_ptr<StateStore> store_;
  // Changes not written yet: each flush() writes them in one transaction,
  // and they stay (and are read first) while writes fail.
  std::map<std::string, RepoState, std::less<>> unwritten_;
  bool store_failing_ = false;
  // Frames above this may be ones the relay sends again: the cursor this
  // connection resumed from, then each frame's seq as they rise. None: a
  // connection to the live stream.
  std::optional<std::int64_t> repeat_after_;
  std::optional<std::int64_t> saved_cursor_;
  mutable std::mutex health_mu_;
  std::string unhealthy_;  // why the state cannot be kept; empty when it can
  SteadyClock::time_point last_sync_{};
  std::atomic<bool> syncing_{false};
};

}  // namespace tessaline::translator
