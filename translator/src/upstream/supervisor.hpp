// The upstream task: one session after another, each resumed from the cursor
// file, with exponential backoff between them.
#pragma once

#include <cstdint>   // std::uint64_t, std::int64_t
#include <memory>    // std::shared_ptr
#include <optional>  // std::optional
#include <string>    // std::string
#include <vector>    // std::vector

#include <boost/asio/awaitable.hpp>

#include "main/event_bus.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator {

class NatsSink;

struct UpstreamSettings {
  std::string upstream_url;
  std::string cursor_path;
  std::vector<std::string> wanted_collections;
  std::vector<std::string> wanted_dids;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  std::uint64_t upstream_idle_timeout_secs = 30;
  // The JetStream sink, when configured.
  std::shared_ptr<NatsSink> sink;
};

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

// Ends only when the cursor file cannot be read or parsed.
boost::asio::awaitable<Result<void>> run_upstream(UpstreamSettings settings, EventSender bus);

}  // namespace tessaline::translator
