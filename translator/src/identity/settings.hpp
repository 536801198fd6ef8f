// The identity resolver's settings, as the configuration gives them.
#pragma once

#include <cstdint>  // std::uint64_t
#include <string>   // std::string

namespace tessaline::translator::identity {

struct IdentitySettings {
  // The PLC directory: did:plc documents come from GET <plc_url>/<did>.
  // http:// is allowed for a local mirror.
  std::string plc_url = "https://plc.directory";
  // Documents held at most; 0: nothing is kept.
  std::uint64_t identity_cache_size = 100'000;
  // How long a document is trusted before it is fetched again.
  std::uint64_t identity_cache_ttl_secs = 86'400;
  // One resolution's whole budget: every step of every attempt, retries and
  // their pauses included.
  std::uint64_t resolve_timeout_secs = 10;
  // Resolutions running at once; more wait for a free place.
  std::uint64_t max_concurrent_resolutions = 32;
  // Certificates trusted beside the system's roots (PEM); empty: none.
  std::string tls_ca_file;
  // Whether did:web hosts may be at loopback, private, link-local and other
  // non-public addresses: for development only, as a relay names them.
  bool allow_private_addresses = false;
  // The documents kept on disk across restarts (DocumentStore); empty:
  // none. Not a key of its own: "<state_path>.identity".
  std::string store_path;
  friend bool operator==(const IdentitySettings&, const IdentitySettings&) = default;
};

}  // namespace tessaline::translator::identity
