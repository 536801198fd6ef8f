// The command line: --config (or TESSALINE_CONFIG), -h, -V.
#pragma once

#include <span>     // std::span
#include <string>   // std::string
#include <variant>  // std::variant

#include "base/version.hpp"

namespace tessaline::translator {

inline constexpr const char* kConfigEnv = "TESSALINE_CONFIG";

struct Args {
  std::string config;  // a file-system path: any bytes but NUL
};

// The process ends here: help, version or a command-line error.
struct CliExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `argv` includes the program name; `env_config` is TESSALINE_CONFIG or null.
std::variant<Args, CliExit> parse_args(std::span<const char* const> argv, const char* env_config);

}  // namespace tessaline::translator
