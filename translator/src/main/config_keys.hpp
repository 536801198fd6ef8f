// The keys each table of the configuration file knows, for the report of
// one it does not.
#pragma once

#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace tessaline::translator::config {

inline constexpr std::string_view kRootKeys[] = {"logging", "translator"};
inline constexpr std::string_view kLoggingKeys[] = {"level", "format"};
inline constexpr std::string_view kMetricsKeys[] = {"bind"};
inline constexpr std::string_view kTranslatorKeys[] = {
    "upstream_url",        "cursor_path",      "cursor_flush_secs",      "reconnect_min_delay_ms",
    "reconnect_max_delay_ms", "wanted_collections", "wanted_dids", "ipc_socket_path", "ipc_socket_mode", "broadcast_buffer",
    "broadcast_buffer_bytes", "upstream_idle_timeout_secs", "metrics", "nats", "verify"};
inline constexpr std::string_view kNatsKeys[] = {
    "url",         "stream",          "subject_prefix",        "max_age_secs", "max_bytes", "replicas",
    "duplicate_window_secs", "max_pending", "ack_stall_secs", "ignore_discovered_servers", "credentials_file", "user",
    "password", "token", "tls_ca_file"};
inline constexpr std::string_view kVerifyKeys[] = {
    "mode", "plc_url", "identity_cache_size", "identity_cache_ttl_secs", "resolve_timeout_secs",
    "max_concurrent_resolutions", "tls_ca_file", "allow_private_addresses", "state_path", "unresolvable"};

}  // namespace tessaline::translator::config
