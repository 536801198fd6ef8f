// The error report of a configuration file: the position, the source line
// with a marker under the culprit, and the description.
#pragma once

#include <cstddef>      // std::size_t
#include <string_view>  // std::string_view

#include "tessaline/result.hpp"

namespace tessaline::translator::config {

// A 1-based line and column (in characters) and a length in bytes on that line.
struct Span {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t end_line = 1;
  std::size_t end_column = 2;
};

// A secret's line is shown without its value.
Error report_at(std::string_view text, const Span& s, std::string_view description);

}  // namespace tessaline::translator::config
