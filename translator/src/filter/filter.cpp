/*
 * Decides which collections and DIDs pass, and which configured entries are well formed. WantedSet
 * sorts its entries into exact names and prefixes for hash lookups and takes them unchecked, so
 * is_collection_entry() and is_did() have to be applied beforehand. PrefixWatch keeps its own list
 * of exact entries, which shrinks as commits settle them.
 */
#include "filter/filter.hpp"

#include "tessaline/split.hpp"

namespace tessaline::translator {

WantedSet::WantedSet(const std::vector<std::string>& collections, const std::vector<std::string>& dids)
    : dids_(dids.begin(), dids.end()) {
  for (const auto& c : collections) {
    if (c.ends_with(".*")) {
      // Only the star goes: "app.bsky.feed.*" is kept as "app.bsky.feed.", so
      // "app.bsky.feedback.x" cannot match it.
      prefixes_.insert(c.substr(0, c.size() - 1));
    } else {
      exact_.insert(c);
    }
  }
}

bool WantedSet::under_prefix(std::string_view c) const {
  // For "app.bsky.feed.post" this looks up "app.", "app.bsky." and "app.bsky.feed."; the whole
  // name is not tried, having no final dot.
  for (std::size_t dot = c.find('.'); dot != std::string_view::npos; dot = c.find('.', dot + 1)) {
    if (prefixes_.contains(c.substr(0, dot + 1))) return true;
  }
  return false;
}

PrefixWatch::PrefixWatch(const std::vector<std::string>& collections, std::uint64_t after) : after_(after) {
  for (const auto& c : collections) {
    if (c.ends_with(".*")) continue;
    bool listed = false;
    for (const auto& w : watched_) listed = listed || w.entry == c;
    if (!listed) watched_.push_back({c});
  }
}

std::optional<std::string> PrefixWatch::commit(std::string_view collection) {
  for (auto it = watched_.begin(); it != watched_.end(); ++it) {
    const std::string& e = it->entry;
    if (collection == e) {
      watched_.erase(it);  // it matches what it names: not a mistake
      return std::nullopt;
    }
    // The length test comes first, so that the index stays inside the text; the count comes last,
    // so only commits under the entry raise it.
    if (collection.size() > e.size() && collection.starts_with(e) && collection[e.size()] == '.' &&
        ++it->under >= after_) {
      // Moved out before erase() destroys the element; the loop must end here, as the iterator is
      // then invalid.
      std::string reported = std::move(it->entry);
      watched_.erase(it);
      return reported;
    }
  }
  return std::nullopt;
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A domain segment: letters, digits and inner hyphens, 1 to 63 characters.
bool is_domain_segment(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
  return true;
}

}  // namespace

bool is_collection_entry(std::string_view entry) {
  if (entry.size() > 317) return false;
  bool prefix = entry.ends_with(".*");
  if (prefix) entry.remove_suffix(2);
  auto segments = split(entry, '.');
  if (prefix) {
    // Domain segments only; the first (the top-level domain) not a digit.
    for (auto s : segments)
      if (!is_domain_segment(s)) return false;
    return !is_digit(segments.front().front());
  }
  if (segments.size() < 3) return false;
  // The last segment is left out: a name has its own rule, with a letter first and no hyphens.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i)
    if (!is_domain_segment(segments[i])) return false;
  if (is_digit(segments.front().front())) return false;
  std::string_view name = segments.back();
  if (name.empty() || name.size() > 63 || !is_alpha(name.front())) return false;
  for (char c : name)
    if (!is_alpha(c) && !is_digit(c)) return false;
  return true;
}

bool is_nsid(std::string_view s) { return !s.ends_with(".*") && is_collection_entry(s); }

bool is_did(std::string_view did) {
  if (did.size() > 2048 || !did.starts_with("did:")) return false;
  did.remove_prefix(4);
  auto colon = did.find(':');
  // For "did:plc:abc" the rest is "plc:abc", with the colon at 3; an empty method or a missing
  // colon is refused.
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : did.substr(0, colon))
    if (c < 'a' || c > 'z') return false;
  std::string_view id = did.substr(colon + 1);
  if (id.empty() || id.back() == ':' || id.back() == '%') return false;
  for (char c : id)
    if (!is_alpha(c) && !is_digit(c) && c != '.' && c != '_' && c != ':' && c != '%' && c != '-') return false;
  return true;
}

}  // namespace tessaline::translator
