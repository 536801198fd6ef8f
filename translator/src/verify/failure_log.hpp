// The log of failed frames: a WARN per frame at most once a second for each
// reason, the next one saying how many went unlogged meanwhile, so that a
// relay sending forgeries by the thousand cannot flood the log; every
// failure at DEBUG; and the recent failing DIDs, for a page. Beside it, the
// episodes of keys that cannot be had because the PLC directory fails.
#pragma once

#include <array>        // std::array
#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t, std::uint64_t
#include <list>         // std::list
#include <mutex>        // std::mutex
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <unordered_map>  // std::unordered_map

#include "base/duration.hpp"
#include "tessaline/verify/reason.hpp"
#include "verify/settings.hpp"

namespace tessaline::translator {

// DIDs the failure page shows at most, the latest first.
inline constexpr std::size_t kRecentFailures = 100;

class FailureLog {
 public:
  // Thread-safe. Without `warn` the failure is logged at DEBUG only (an
  // episode logs it), and shown on the page all the same.
  void failed(verify::Reason reason, std::string_view did, std::optional<std::int64_t> seq, std::string_view detail,
              bool warn = true, SteadyClock::time_point now = SteadyClock::now());
  // A frame held for its key: shown on the page as "held".
  void held(std::string_view did, std::optional<std::int64_t> seq, std::string_view detail);

  // {"failures":[{"did","reason","detail","seq","time_us","count"}...]}:
  // the last failure of each of the kRecentFailures DIDs that failed last,
  // the latest first; `count` is the DID's failures while it stayed listed.
  std::string recent_json() const;

 private:
  struct PerReason {
    std::optional<SteadyClock::time_point> last;
    std::uint64_t suppressed = 0;
  };
  struct Recent {
    std::string did;
    std::string_view reason;
    std::string detail;
    std::optional<std::int64_t> seq;
    std::int64_t time_us = 0;
    std::uint64_t count = 0;
  };
  void remember(std::string_view reason, std::string_view did, std::optional<std::int64_t> seq,
                std::string_view detail);

  mutable std::mutex mu_;
  std::array<PerReason, verify::kReasons.size()> reasons_{};
  std::list<Recent> recent_;  // the latest first
  std::unordered_map<std::string_view, std::list<Recent>::iterator> recent_index_;  // views the entries' DIDs
};

// An episode of frames whose keys cannot be had because the PLC directory
// fails: held, or judged unresolvable. Logged when it begins and when the
// directory answers again with no frame held; /health fails once it has
// lasted `unhealthy_after` with frames still held or failing. Thread-safe.
class KeyOutage {
 public:
  KeyOutage(VerifyMode mode, Unresolvable action, SteadyClock::duration unhealthy_after)
      : mode_(mode), action_(action), unhealthy_after_(unhealthy_after) {}

  // A frame starts waiting for its key; release() when it stops.
  void hold(std::string_view did, std::string_view detail, SteadyClock::time_point now = SteadyClock::now());
  void release();
  // A frame judged unresolvable for the directory's failure.
  void unresolvable(std::string_view did, std::string_view detail, SteadyClock::time_point now = SteadyClock::now());
  // The directory answered.
  void answered();

  std::int64_t held() const;
  // Empty while healthy, else the reason.
  std::string health(SteadyClock::time_point now = SteadyClock::now()) const;

 private:
  void begin(std::string_view did, std::string_view detail, SteadyClock::time_point now);

  const VerifyMode mode_;
  const Unresolvable action_;
  const SteadyClock::duration unhealthy_after_;
  mutable std::mutex mu_;
  std::optional<SteadyClock::time_point> since_;  // the episode's start
  SteadyClock::time_point last_{};                // its latest frame held or failed
  std::int64_t held_ = 0;
  std::uint64_t held_frames_ = 0;  // in the episode
  std::uint64_t failed_frames_ = 0;
};

}  // namespace tessaline::translator
