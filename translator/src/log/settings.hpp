// The [logging] table: the filter directives and the line format.
#pragma once

#include <string>  // std::string

namespace tessaline::log {

struct Settings {
  std::string level = "info";
  std::string format = "pretty";
  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace tessaline::log
