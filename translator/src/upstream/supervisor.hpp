// The upstream task: one session after another, each resumed from the cursor
// file, with exponential backoff between them.
#pragma once

#include <cstdint>   // std::uint64_t, std::int64_t
#include <memory>    // std::shared_ptr
#include <optional>  // std::optional
#include <string>    // std::string
#include <vector>    // std::vector

#include <boost/asio/awaitable.hpp>

#include "bus/event_bus.hpp"
#include "tessaline/result.hpp"
#include "upstream/settings.hpp"

namespace tessaline::translator {

class DurableSink;
class FrameCheck;

// The wait after each session: doubled (saturating) up to the maximum after
// every wait, back to the minimum after the wait that followed a clean end.
class Backoff {
 public:
  Backoff(std::uint64_t min_ms, std::uint64_t max_ms) : min_(min_ms), max_(max_ms), current_(min_ms) {}
  std::uint64_t current() const { return current_; }
  void after_wait(bool clean_end);

 private:
  std::uint64_t min_, max_, current_;
};

// `upstream_url` with "cursor=n" after "?" or "&".
std::string connection_url(const std::string& upstream_url, std::optional<std::int64_t> cursor);

// Its part of /health: "upstream disconnected" while no connection is up.
std::string upstream_health();

// Ends only when the cursor file cannot be read or parsed. With a sink,
// every event that passes the filter also goes to it; with a check, every
// frame waits for its verdict before its events go anywhere.
boost::asio::awaitable<Result<void>> run_upstream(UpstreamSettings settings, EventSender bus,
                                                  std::shared_ptr<DurableSink> sink = nullptr,
                                                  std::shared_ptr<FrameCheck> check = nullptr);

}  // namespace tessaline::translator
