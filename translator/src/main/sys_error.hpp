// System errors as this program shows them: the operating system's text and
// its number, "Broken pipe (os error 32)".
#pragma once

#include <cerrno>   // EMFILE, ENFILE, ENOBUFS, ENOMEM
#include <cstring>  // std::strerror
#include <string>   // std::string

#include <boost/system/error_code.hpp>
#include "tessaline/result.hpp"
#include <fmt/format.h>

namespace tessaline::translator {

inline std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// An accept that failed for lack of descriptors or memory: worth waiting out.
inline bool is_resource_shortage(const boost::system::error_code& ec) {
  const auto& cat = ec.category();
  if (cat != boost::system::system_category() && cat != boost::system::generic_category()) return false;
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// The same for an error this program made from a system error's text.
inline bool is_resource_shortage(const Error& e) {
  for (int v : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    if (e.message() == os_error_text(v)) return true;
  }
  return false;
}

inline std::string error_text(const boost::system::error_code& ec) {
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace tessaline::translator
