// The check of every #commit and #sync frame before its events leave: the
// frame's blocks, signed commit and tree proofs, and the signature against
// the repository's key, resolved from its DID document and cached (on the
// runtime's threads); then, in the relay's order, the commit against the
// repository's last accepted one, kept in the state store. In audit mode
// every frame passes and failures are only counted and logged; in enforce
// mode a failed frame is refused (a chain break is counted and passes).
#pragma once

#include <atomic>       // std::atomic
#include <cstdint>      // std::uint64_t
#include <memory>       // std::shared_ptr
#include <span>         // std::span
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
  // here: an unusable one is an error naming its path.
  static Result<std::shared_ptr<Verifier>> make(const VerifySettings& settings, boost::asio::any_io_executor ex);
  ~Verifier() override;

  // A ticket let go before its verdict (the session ended) drops the
  // frame's lookup.
  Ticket start(const DecodedFrame& frame, Done done) override;
  bool pass(const DecodedFrame& frame, const Ticket& ticket) override;
  void flush() override;

  // Fails what waits for an identity and refuses what comes: the stop.
  void stop();

  // For the metrics listener, from any thread: /health's part (empty while
  // keys can be had), and the recent failing DIDs as JSON.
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
  verify::Reason follow(const Job& job, const DecodedFrame& frame, std::string& detail);
  void forget(std::string_view did);
  void store_failed(const Error& e);

  VerifyMode mode_;
  Unresolvable unresolvable_;
  boost::asio::any_io_executor ex_;
  identity::Resolver resolver_;
  SteadyClock::duration timeout_;
  FailureLog log_;
  KeyOutage outage_;
  // On the session's strand:
  std::unique_ptr<StateStore> store_;
  bool store_failing_ = false;
  SteadyClock::time_point last_sync_{};
  std::atomic<bool> syncing_{false};
};

}  // namespace tessaline::translator
