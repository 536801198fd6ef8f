/*
 * Turns the argument vector into either the configuration path or a CliExit that holds the exit
 * status and the text to print; nothing is printed here. One left-to-right pass over the arguments
 * stops at the first error, help or version request. The environment value is looked at only after
 * that pass, so --config takes precedence over it.
 */
#include "main/cli.hpp"

#include <optional>     // std::optional
#include <string_view>  // std::string_view

#include <fmt/format.h>  // fmt::format

namespace tessaline::translator {

namespace {

constexpr std::string_view kValueName = "--config <CONFIG>";

// Last path component of argv[0]: "/usr/bin/tt" gives "tt". A path ending in '/' leaves nothing,
// so the fixed name is used instead.
std::string program_name(std::span<const char* const> argv) {
  std::string_view p = argv.empty() || argv[0] == nullptr ? "tessaline-translator" : argv[0];
  auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p.empty() ? "tessaline-translator" : p);
}

CliExit usage_error(const std::string& prog, std::string_view message) {
  return CliExit{2, {},
                 fmt::format("error: {}\n\nUsage: {} {}\n\nFor more information, try '--help'.\n", message, prog,
                             kValueName)};
}

CliExit missing_value(const std::string& prog) {
  return usage_error(prog, fmt::format("a value is required for '{}' but none was supplied", kValueName));
}

std::string help_text(const std::string& prog, const char* env_config) {
  return fmt::format(
      "tessaline translator\n"
      "\n"
      "Usage: {} {}\n"
      "\n"
      "Options:\n"
      "      --config <CONFIG>  path of the configuration file [env: {}={}]\n"
      "  -h, --help             Print help\n"
      "  -V, --version          Print version\n",
      prog, kValueName, kConfigEnv, env_config ? env_config : "");
}

}  // namespace

std::variant<Args, CliExit> parse_args(std::span<const char* const> argv, const char* env_config) {
  std::string prog = program_name(argv);
  std::optional<std::string> config;
  bool options_done = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    // After "--" whatever follows counts as positional, and no positional is accepted, so even "--
    // --help" ends in an error.
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    if (options_done || a == "-" || !a.starts_with('-')) {
      return usage_error(prog, fmt::format("unexpected argument '{}' found", a));
    }
    if (a == "-h" || a == "--help") return CliExit{0, help_text(prog, env_config), {}};
    if (a == "-V" || a == "--version") return CliExit{0, fmt::format("tessaline-translator {}\n", kVersion), {}};
    if (a == "--config" || a.starts_with("--config=")) {
      if (config) {
        return usage_error(prog, fmt::format("the argument '{}' cannot be used multiple times", kValueName));
      }
      std::string_view value;
      if (a == "--config") {
        // A following option is not taken as the value.
        if (i + 1 >= argv.size()) return missing_value(prog);
        // Looks ahead before consuming: "--config --help" reports a missing value, while a lone
        // "-" is taken as the path.
        std::string_view next = argv[i + 1];
        if (next.starts_with('-') && next != "-") return missing_value(prog);
        value = next;
        ++i;
      } else {
        // 9 is the length of "--config="; nothing after it gives an empty value, refused below.
        value = a.substr(9);
      }
      if (value.empty()) return missing_value(prog);
      config = std::string(value);
      continue;
    }
    return usage_error(prog, fmt::format("unexpected argument '{}' found", a));
  }
  // An empty variable counts as unset and leads to the missing-argument error.
  if (!config && env_config != nullptr && env_config[0] != '\0') config = std::string(env_config);
  if (!config) {
    return usage_error(prog, fmt::format("the following required arguments were not provided:\n  {}", kValueName));
  }
  return Args{*config};
}

}  // namespace tessaline::translator
