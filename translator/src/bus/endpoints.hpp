// What the components give the metrics listener besides /metrics: the checks
// /health asks, and pages of their own. main/ gathers them before the
// listener starts; from then on they are only read, from the listener's
// threads, so each function must be safe to call from any thread.
#pragma once

#include <functional>   // std::function
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move
#include <vector>       // std::vector

namespace tessaline::translator {

// A component's part of /health: empty while it is healthy, else the reason,
// which is the body of the 503.
using HealthCheck = std::function<std::string()>;

struct Page {
  unsigned status = 200;
  std::string content_type;  // empty: no content-type header
  std::string body;
};

// A page answered for GET and HEAD of one exact path; it is given the query
// (after '?', empty without one).
using PageHandler = std::function<Page(std::string_view query)>;

struct Endpoints {
  // Asked in order: the first reason answers.
  std::vector<HealthCheck> health;
  std::vector<std::pair<std::string, PageHandler>> pages;

  void add_health(HealthCheck check) { health.push_back(std::move(check)); }
  void add_page(std::string path, PageHandler handler) { pages.emplace_back(std::move(path), std::move(handler)); }

  // The first failing check's reason; empty when all pass.
  std::string failing() const {
    for (const auto& check : health)
      if (std::string why = check(); !why.empty()) return why;
    return {};
  }
};

}  // namespace tessaline::translator
