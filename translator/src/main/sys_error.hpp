// System errors as this program shows them: the operating system's text and
// its number, "Broken pipe (os error 32)".
#pragma once

#include <cstring>  // std::strerror
#include <string>   // std::string

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace tessaline::translator {

inline std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

inline std::string error_text(const boost::system::error_code& ec) {
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace tessaline::translator
