// System errors as this program shows them: the operating system's text and
// its number, "Broken pipe (os error 32)".
#pragma once

#include <cerrno>   // EMFILE, ENFILE, ENOBUFS, ENOMEM
#include <cstring>  // std::strerror
#include <string>   // std::string

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace tessaline::translator {

inline std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A failure for lack of descriptors or memory: worth waiting out.
inline bool is_resource_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

inline bool is_resource_shortage(const boost::system::error_code& ec) {
  const auto& cat = ec.category();
  return (cat == boost::system::system_category() || cat == boost::system::generic_category()) &&
         is_resource_shortage(ec.value());
}

inline std::string error_text(const boost::system::error_code& ec) {
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace tessaline::translator
