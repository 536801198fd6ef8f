#include "main/config.hpp"

#include <algorithm>  // std::min, std::max
#include <vector>     // std::vector

namespace tessaline::translator {

std::string closest_key(std::string_view key, std::span<const std::string_view> known) {
  // Edit distance with adjacent swaps, on bytes; keys are short ASCII.
  auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
    return d[a.size()][b.size()];
  };
  std::string_view best;
  std::size_t best_distance = 0;
  for (std::string_view k : known) {
    std::size_t dist = distance(key, k);
    if (best.empty() || dist < best_distance) {
      best = k;
      best_distance = dist;
    }
  }
  std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(3, key.size() / 4));
  if (best.empty() || best_distance > allowed) return {};
  return std::string(best);
}

}  // namespace tessaline::translator
