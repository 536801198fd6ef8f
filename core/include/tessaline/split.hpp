// Splits text at each separator: NSIDs and subjects at dots, server lists
// at commas. Empty parts are kept, so callers can refuse them.
#pragma once

#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace tessaline {

inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace tessaline
