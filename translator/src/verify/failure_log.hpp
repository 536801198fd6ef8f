// The log of failed frames: a WARN per frame at most once a second for each
// reason, the next one saying how many went unlogged meanwhile, so that a
// relay sending forgeries by the thousand cannot flood the log.
#pragma once

#include <array>        // std::array
#include <cstdint>      // std::int64_t, std::uint64_t
#include <mutex>        // std::mutex
#include <optional>     // std::optional
#include <string_view>  // std::string_view

#include "base/duration.hpp"
#include "tessaline/verify/reason.hpp"

namespace tessaline::translator {

class FailureLog {
 public:
  // Thread-safe.
  void failed(verify::Reason reason, std::string_view did, std::optional<std::int64_t> seq, std::string_view detail,
              SteadyClock::time_point now = SteadyClock::now());

 private:
  struct PerReason {
    std::optional<SteadyClock::time_point> last;
    std::uint64_t suppressed = 0;
  };
  std::mutex mu_;
  std::array<PerReason, verify::kReasons.size()> reasons_{};
};

}  // namespace tessaline::translator
