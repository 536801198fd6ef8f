// Metric growth since a point in a test. The metrics are process-wide, so a
// test that reads them absolutely depends on which tests ran before it in the
// same process; growth does not.
#pragma once

#include <cstdint>      // std::int64_t
#include <map>          // std::map
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair

#include "metrics/metrics.hpp"

namespace tessaline::test {

class MetricsSince {
 public:
  MetricsSince() : before_(values()) {}

  // One sample's growth: the family's name and the label value ("" for a gauge).
  std::int64_t operator()(std::string_view family, std::string_view label = "") const {
    auto now = values();
    Key k{std::string(family), std::string(label)};
    return value(now, k) - value(before_, k);
  }
  // The growth of all of a family's samples together.
  std::int64_t total(std::string_view family) const {
    std::int64_t sum = 0;
    for (const auto& [k, v] : values())
      if (k.first == family) sum += v - value(before_, k);
    return sum;
  }

 private:
  using Key = std::pair<std::string, std::string>;
  using Values = std::map<Key, std::int64_t>;
  static Values values() {
    Values out;
    for (const auto& f : translator::metrics::gather())
      for (const auto& [label, v] : f.samples) out[{f.name, label}] = std::stoll(v);
    return out;
  }
  static std::int64_t value(const Values& vs, const Key& k) {
    auto it = vs.find(k);
    return it == vs.end() ? 0 : it->second;
  }

  Values before_;
};

}  // namespace tessaline::test
