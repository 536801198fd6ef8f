// The configuration file: TOML mapped onto Config, which is composed of the
// settings each component defines, with every default.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "bus/settings.hpp"
#include "http/settings.hpp"
#include "ipc_server/settings.hpp"
#include "log/settings.hpp"
#include "nats_sink/settings.hpp"
#include "tessaline/result.hpp"
#include "upstream/settings.hpp"
#include "verify/settings.hpp"

namespace tessaline::translator {

// The [translator] table: each component's settings, and the optional sink.
struct Translator : UpstreamSettings, BusSettings, IpcSettings {
  HttpSettings metrics;
  std::optional<NatsSettings> nats;
  VerifySettings verify;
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
  log::Settings logging;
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

}  // namespace tessaline::translator
