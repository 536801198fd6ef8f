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
  if (p.epoch == 0) *fmt::format_to(id.text, "{}-{}", p.seq, p.index) = '\0';
  else *fmt::format_to(id.text, "{}-{}-{}", p.seq, p.index, p.epoch) = '\0';
  return id;
}

std::optional<Position> parse_message_id(std::string_view id) {
  // Digits only (no sign: a seq of -5 would read as "-5-0"), no leading
  // zero, so that each position has one text.
  auto number = [](std::string_view t, auto& out) {
    std::string_view digits = t.substr(!t.empty() && t.front() == '-' ? 1 : 0);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size();
  };
  Position p;
  // A seq may be negative (no relay sends one; a test corpus does).
  const bool negative = !id.empty() && id.front() == '-';
  std::string_view rest = id.substr(negative ? 1 : 0);
  std::string_view seq = rest.substr(0, rest.find('-'));
  if (seq.size() == rest.size()) return std::nullopt;
  rest.remove_prefix(seq.size() + 1);
  auto dash = rest.find('-');
  std::string_view index = rest.substr(0, dash);
  if (negative && (seq.empty() || seq == "0")) return std::nullopt;
  if (!number(negative ? std::string_view(seq.data() - 1, seq.size() + 1) : seq, p.seq) || !number(index, p.index))
    return std::nullopt;
  if (dash != std::string_view::npos && (!number(rest.substr(dash + 1), p.epoch) || p.epoch == 0)) return std::nullopt;
  return p;
}

}  // namespace tessaline::translator::nats
