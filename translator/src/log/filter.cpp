// Which lines are written: directives such as "info,tessaline_translator::upstream=debug".
#include "log/log.hpp"

#include <string>  // std::string
#include <vector>  // std::vector

#include <fmt/format.h>  // fmt::format

namespace tessaline::log {

namespace {

constexpr std::string_view kLevelNames =
    "expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5";

// Level names in any letter case, or 0 (off) to 5 (trace). Off is nullopt.
bool parse_level(std::string_view s, std::optional<Level>& out) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "off" || lower == "0") out = std::nullopt;
  else if (lower == "error" || lower == "1") out = Level::Error;
  else if (lower == "warn" || lower == "2") out = Level::Warn;
  else if (lower == "info" || lower == "3") out = Level::Info;
  else if (lower == "debug" || lower == "4") out = Level::Debug;
  else if (lower == "trace" || lower == "5") out = Level::Trace;
  else return false;
  return true;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One directive: a level; a target; or target=level. A target may carry a
// span filter in brackets.
bool parse_directive(std::string_view piece, Filter::Directive& d, std::string& reason) {
  piece = trim(piece);
  d = Filter::Directive{};
  std::optional<Level> level;
  if (parse_level(piece, level)) {
    d.level = level;
    return true;
  }
  std::string_view target = piece;
  d.level = Level::Trace;  // a target alone enables every level
  auto eq = piece.rfind('=');
  if (eq != std::string_view::npos) {
    target = piece.substr(0, eq);
    if (!parse_level(piece.substr(eq + 1), level)) {
      reason = fmt::format("error parsing level filter: {}", kLevelNames);
      return false;
    }
    d.level = level;
  }
  auto bracket = target.find('[');
  if (bracket != std::string_view::npos) {
    if (target.back() != ']') {
      reason = "invalid filter directive";
      return false;
    }
    d.span = true;
    target = target.substr(0, bracket);
    if (target.empty()) return true;
  }
  if (!valid_target(target)) {
    reason = "invalid filter directive";
    return false;
  }
  d.target = std::string(target);
  return true;
}

template <class F>
void for_each_piece(std::string_view spec, F f) {
  while (true) {
    auto comma = spec.find(',');
    std::string_view piece = spec.substr(0, comma);
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
}

}  // namespace

Filter Filter::parse_lenient(std::string_view spec, std::vector<std::string>& warnings) {
  Filter f;
  for_each_piece(spec, [&](std::string_view piece) {
    Directive d;
    std::string reason;
    if (parse_directive(piece, d, reason)) {
      f.directives_.push_back(std::move(d));
    } else {
      warnings.push_back(fmt::format("ignoring `{}`: {}", piece, reason));
    }
  });
  return f;
}

std::string Filter::check(std::string_view spec) {
  std::string why;
  for_each_piece(spec, [&](std::string_view piece) {
    if (!why.empty()) return;
    Directive d;
    std::string reason;
    if (!parse_directive(piece, d, reason)) {
      why = fmt::format("`{}`: {}", trim(piece), reason);
      return;
    }
    if (!d.target || d.span) return;
    const std::string& t = *d.target;
    for (std::string_view known : kTargets) {
      if (known == t || (known.starts_with(t) && known.substr(t.size()).starts_with("::"))) return;
    }
    std::string targets;
    for (std::string_view known : kTargets) targets += fmt::format("{}{}", targets.empty() ? "" : ", ", known);
    if (trim(piece).find('=') == std::string_view::npos) {
      why = fmt::format("`{}` is neither a level (off, error, warn, info, debug, trace) nor a target of this service ({})",
                        t, targets);
    } else {
      why = fmt::format("`{}` is not a target of this service ({})", t, targets);
    }
  });
  return why;
}

std::optional<Filter> Filter::parse_strict(std::string_view spec) {
  std::vector<std::string> warnings;
  Filter f = parse_lenient(spec, warnings);
  if (!warnings.empty()) return std::nullopt;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  std::ptrdiff_t best_len = -1;
  for (const auto& d : directives_) {
    if (d.span) continue;
    std::ptrdiff_t len = -1;
    if (d.target) {
      const std::string& t = *d.target;
      bool covers = target == t || (target.size() > t.size() + 1 && target.starts_with(t) &&
                                    target.substr(t.size(), 2) == "::");
      if (!covers) continue;
      len = static_cast<std::ptrdiff_t>(t.size());
    }
    // The most specific wins; among equals, the later one.
    if (len >= best_len) {
      best = &d;
      best_len = len;
    }
  }
  return best != nullptr && best->level && level >= *best->level;
}

}  // namespace tessaline::log
