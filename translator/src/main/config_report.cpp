#include "main/config_report.hpp"

#include <algorithm>  // std::min, std::max
#include <cctype>     // std::isalnum
#include <string>     // std::string
#include <vector>     // std::vector

#include <fmt/format.h>

#include "base/text.hpp"

namespace tessaline::translator::config {

namespace {

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
std::size_t byte_of_column(std::string_view line, std::size_t column) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
      if (++chars == column) return i;
    }
  }
  return line.size();
}

// Text with the secrets of any URL in it hidden: the user and password
// before "@", and the values of parameters such as token=.
std::string hide_url_secrets(std::string_view text) {
  std::string out;
  auto is_end = [](char c) {
    return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == ',' || c == ']' || c == '`' || c == '\n';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    std::size_t start = scheme;
    while (start > i && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                         text[start - 1] == '-' || text[start - 1] == '.'))
      --start;
    std::size_t end = scheme + 3;
    while (end < text.size() && !is_end(text[end])) ++end;
    out.append(text.substr(i, start - i));
    out.append(redact_url(text.substr(start, end - start)));
    i = end;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

}  // namespace

Error report_at(std::string_view text, const Span& s, std::string_view description) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::size_t line = std::min(std::max<std::size_t>(s.line, 1), lines.size());
  const std::string url_hidden = hide_url_secrets(lines[line - 1]);
  std::string_view content = url_hidden;
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  // A secret's line is shown without its value.
  std::string hidden;
  if (auto eq = content.find('='); eq != std::string_view::npos) {
    std::string_view key = content.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key.ends_with("password") || key.ends_with("token")) {
      hidden = fmt::format("{}= (hidden)", content.substr(0, eq));
      content = hidden;
    }
  }
  // Columns count characters; the marker is drawn under bytes of the line.
  std::size_t from = byte_of_column(content, s.column);
  std::size_t to = s.end_line == s.line ? byte_of_column(content, s.end_column) : content.size();
  std::size_t carets = to > from ? std::min(to - from, content.size()) : 1;
  if (carets == 0) carets = 1;
  std::string gutter(fmt::formatted_size("{}", line) + 1, ' ');
  std::string marker_pad(1 + char_count(content.substr(0, from)), ' ');
  return Error(fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", line, s.column, gutter,
                           line, content, gutter, marker_pad, std::string(carets, '^'), hide_url_secrets(description)));
}

}  // namespace tessaline::translator::config
