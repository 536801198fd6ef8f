// Typed readers of TOML values, each failing with the file's error report
// in the words the configuration's users know ("invalid type: ..., expected
// ..."), and the notes of keys no setting reads.
#pragma once

#include <algorithm>    // std::stable_sort
#include <cmath>        // std::isnan, std::trunc
#include <cstdint>      // std::uint64_t
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>
#include <fmt/format.h>

#include "main/config.hpp"
#include "main/config_report.hpp"
#include "tessaline/decode/error.hpp"  // append_debug_quoted
#include "tessaline/result.hpp"

namespace tessaline::translator::config {

class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}

  Error error_at(const Span& s, std::string_view description) const { return report_at(text_, s, description); }

  static Span span_of(const toml::node& n) {
    const auto& src = n.source();
    Span s;
    s.line = src.begin.line ? src.begin.line : 1;
    s.column = src.begin.column ? src.begin.column : 1;
    s.end_line = src.end.line ? src.end.line : s.line;
    s.end_column = src.end.column ? src.end.column : s.column + 1;
    return s;
  }

  // What serde would call the value it found.
  static std::string unexpected(const toml::node& n) {
    if (auto s = n.as_string()) {
      std::string out = "string ";
      append_debug_quoted(out, s->get());
      return out;
    }
    if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto f = n.as_floating_point()) {
      double d = f->get();
      if (std::isnan(d)) return "floating point `NaN`";
      if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
      if (d == std::trunc(d) && std::fabs(d) < 1e16) return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (n.is_array()) return "sequence";
    return "map";  // tables and date-times
  }

  Error invalid_type(const toml::node& n, std::string_view expected) const {
    return error_at(span_of(n), fmt::format("invalid type: {}, expected {}", unexpected(n), expected));
  }

  Result<std::string> string(const toml::node& n, std::string_view expected) const {
    if (auto s = n.as_string()) return s->get();
    return fail(invalid_type(n, expected));
  }

  // A list of strings, each of which `valid` accepts.
  Result<std::vector<std::string>> string_list(const toml::node& n, bool (*valid)(std::string_view),
                                               std::string_view expected) const {
    auto a = n.as_array();
    if (!a) return fail(invalid_type(n, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *a) {
      std::string s;
      if (auto r = string(item, "a string"); !r) return fail(std::move(r.error()));
      else s = std::move(*r);
      if (!valid(s))
        return fail(error_at(span_of(item), fmt::format("invalid value: {}, expected {}", unexpected(item), expected)));
      out.push_back(std::move(s));
    }
    return out;
  }

  Result<std::uint64_t> unsigned_int(const toml::node& n, std::string_view expected) const {
    auto i = n.as_integer();
    if (!i) return fail(invalid_type(n, expected));
    if (i->get() < 0)
      return fail(error_at(span_of(n), fmt::format("invalid value: {}, expected {}", unexpected(n), expected)));
    return static_cast<std::uint64_t>(i->get());
  }

  // The table's keys in the order they appear in the file.
  static std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& t) {
    std::vector<std::pair<std::string_view, const toml::node*>> keys;
    for (const auto& [k, v] : t) keys.emplace_back(k.str(), &v);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      const auto& x = a.second->source().begin;
      const auto& y = b.second->source().begin;
      return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return keys;
  }

  // A key no setting reads: noted with the known key it was probably meant
  // to be. `table` is the dotted path of the table holding it.
  void unknown(std::string_view table, std::string_view key, const toml::node& v,
               std::span<const std::string_view> known) const {
    std::string prefix = table.empty() ? std::string() : std::string(table) + ".";
    std::string guess = closest_key(key, known);
    unknown_.push_back({prefix + std::string(key), span_of(v).line, guess.empty() ? std::string() : prefix + guess});
  }

  Error missing(const Span& s, std::string_view field) const {
    return error_at(s, fmt::format("missing field `{}`", field));
  }

 protected:
  std::string_view text_;
  mutable std::vector<UnknownKey> unknown_;
};

}  // namespace tessaline::translator::config
