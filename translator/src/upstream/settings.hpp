// What the upstream reads from the [translator] table.
#pragma once

#include <cstdint>  // std::uint64_t
#include <string>   // std::string
#include <vector>   // std::vector

namespace tessaline::translator {

struct UpstreamSettings {
  std::string upstream_url;
  std::string cursor_path;
  // NSIDs, or prefixes written "app.bsky.feed.*"; empty: every collection.
  std::vector<std::string> wanted_collections;
  // Events of every kind whose DID is listed; empty: every DID.
  std::vector<std::string> wanted_dids;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  // A ping after this long without a message, the end after as long again;
  // 0: never.
  std::uint64_t upstream_idle_timeout_secs = 30;
  friend bool operator==(const UpstreamSettings&, const UpstreamSettings&) = default;
};

}  // namespace tessaline::translator
