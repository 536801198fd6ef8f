// The configuration file: TOML mapped onto Config, with every default.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "tessaline/result.hpp"

namespace tessaline::translator {

struct Logging {
  std::string level = "info";
  std::string format = "pretty";
  friend bool operator==(const Logging&, const Logging&) = default;
};

struct Metrics {
  std::string bind = "127.0.0.1:9001";
  friend bool operator==(const Metrics&, const Metrics&) = default;
};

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

struct Translator {
  std::string upstream_url;
  std::string cursor_path;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  // NSIDs, or prefixes written "app.bsky.feed.*"; empty: every collection.
  std::vector<std::string> wanted_collections;
  // Events of every kind whose DID is listed; empty: every DID.
  std::vector<std::string> wanted_dids;
  std::string ipc_socket_path;
  // The socket file's permission bits (written in octal, "0660"); none: as
  // the process's umask leaves them.
  std::optional<unsigned> ipc_socket_mode;
  std::size_t broadcast_buffer = 10000;
  // Past this many bytes of held events, the oldest go as lag does.
  std::uint64_t broadcast_buffer_bytes = 128u << 20;
  // A ping after this long without a message, the end after as long again;
  // 0: never.
  std::uint64_t upstream_idle_timeout_secs = 30;
  Metrics metrics;
  std::optional<NatsSettings> nats;
  friend bool operator==(const Translator&, const Translator&) = default;
};

// A key or table the file holds that no setting reads: ignored, but reported
// at start-up, since it is usually a typo.
struct UnknownKey {
  std::string path;        // "translator.wanted_colections"
  std::size_t line = 0;
  std::string did_you_mean;  // a known key close to it, or empty
  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

struct Config {
  Logging logging;
  Translator translator;
  std::vector<UnknownKey> unknown_keys;  // in file order
  friend bool operator==(const Config&, const Config&) = default;
};

// The known key closest to `key` when it is close enough to be the one meant
// (a few edits, fewer for short keys), or empty.
std::string closest_key(std::string_view key, std::span<const std::string_view> known);

// Parses TOML text. The error message is the parser's multi-line report:
// position, the source line with a marker, and the description.
Result<Config> parse_config(std::string_view text);

// Reads the whole file as UTF-8 and parses it. The caller adds the
// "load config from {}" context.
Result<Config> load_config(const std::string& path);

// Text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tessaline::translator
