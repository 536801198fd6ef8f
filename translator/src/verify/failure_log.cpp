#include "verify/failure_log.hpp"

#include <chrono>  // std::chrono::seconds

#include "log/log.hpp"

namespace tessaline::translator {

void FailureLog::failed(verify::Reason reason, std::string_view did, std::optional<std::int64_t> seq,
                        std::string_view detail, SteadyClock::time_point now) {
  std::uint64_t suppressed = 0;
  {
    std::lock_guard lock(mu_);
    PerReason& r = reasons_.at(static_cast<std::size_t>(reason));
    if (r.last && now - *r.last < std::chrono::seconds(1)) {
      ++r.suppressed;
      return;
    }
    r.last = now;
    suppressed = r.suppressed;
    r.suppressed = 0;
  }
  std::string_view label = verify::reason_label(reason);
  if (seq) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetVerify, "frame failed verification",
                  {log::str("did", did), log::num("seq", *seq), log::str("reason", label), log::str("detail", detail),
                   log::unum("unlogged_since", suppressed)});
  } else {
    TESSALINE_LOG(log::Level::Warn, log::kTargetVerify, "frame failed verification",
                  {log::str("did", did), log::str("reason", label), log::str("detail", detail),
                   log::unum("unlogged_since", suppressed)});
  }
}

}  // namespace tessaline::translator
