// The [translator.nats] table.
#pragma once

#include <cstdint>  // std::uint64_t
#include <string>   // std::string
#include <vector>   // std::vector

namespace tessaline::translator {

// The optional JetStream sink.
struct NatsSettings {
  // nats:// or tls:// addresses of one server or of a cluster's.
  std::vector<std::string> urls;
  std::string stream = "TESSALINE";
  std::string subject_prefix = "tessaline";
  // Retention of a stream this service creates; 0: no limit.
  std::uint64_t max_age_secs = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t replicas = 1;
  // How long the server remembers message ids to drop a resent duplicate.
  std::uint64_t duplicate_window_secs = 120;
  // Events handed to the sink and not yet acknowledged; past it the
  // upstream read waits.
  std::uint64_t max_pending = 4096;
  // With events waiting and none acknowledged for this long, /health says
  // the sink is not storing.
  std::uint64_t ack_stall_secs = 10;
  // Cluster addresses a server announces are not used: the configured
  // servers are the ones to reach.
  bool ignore_discovered_servers = true;
  // One way to authenticate at most; secrets are never logged.
  std::string credentials_file;
  std::string user;
  std::string password;
  std::string token;
  std::string tls_ca_file;
  friend bool operator==(const NatsSettings&, const NatsSettings&) = default;
};

}  // namespace tessaline::translator
