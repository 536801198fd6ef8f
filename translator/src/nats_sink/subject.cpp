#include "nats_sink/subject.hpp"

#include <charconv>  // std::from_chars
#include <fmt/format.h>

#include "tessaline/split.hpp"
#include "filter/filter.hpp"

namespace tessaline::translator::nats {

void append_subject(std::string& out, std::string_view prefix, const Event& e) {
  out.append(prefix);
  switch (e.kind) {
    case EventKind::Account:
      out.append(".account");
      return;
    case EventKind::Identity:
      out.append(".identity");
      return;
    case EventKind::Commit:
      break;
  }
  out.append(".commit.");
  // An NSID's segments are letters, digits and hyphens: valid subject tokens
  // as they stand. Anything else could add tokens or wildcards.
  const std::string_view c = e.collection;
  if (is_nsid(c)) {
    out.append(c);
  } else {
    out.append(kInvalidCollectionToken);
  }
}

bool is_literal_subject(std::string_view s) {
  if (s.empty()) return false;
  for (auto t : split(s, '.')) {
    if (t.empty() || t == "*" || t == ">") return false;
    for (unsigned char c : t)
      if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

bool subject_covers(std::string_view stream_subject, std::string_view prefix) {
  auto have = split(stream_subject, '.');
  auto want = split(prefix, '.');
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (have[i] == ">") return true;
    // Past the prefix, the stream must take any number of tokens: only '>' does.
    if (i >= want.size()) return false;
    if (have[i] != "*" && have[i] != want[i]) return false;
  }
  return false;
}

bool is_stream_name(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7F || c == '.' || c == '*' || c == '>' || c == '/' || c == '\\') return false;
  return true;
}

MessageId message_id(Position p) {
  MessageId id;
  *fmt::format_to(id.text, "{}-{}", p.seq, p.index) = '\0';
  return id;
}

std::optional<Position> parse_message_id(std::string_view id) {
  auto dash = id.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  Position p;
  const char* end = id.data() + dash;
  auto [a, ea] = std::from_chars(id.data(), end, p.seq);
  if (ea != std::errc() || a != end) return std::nullopt;
  const char* last = id.data() + id.size();
  auto [b, eb] = std::from_chars(end + 1, last, p.index);
  if (eb != std::errc() || b != last || b == end + 1) return std::nullopt;
  return p;
}

}  // namespace tessaline::translator::nats
