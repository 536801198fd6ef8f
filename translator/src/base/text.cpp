/*
 * Makes text fit to show: one function repairs invalid UTF-8, the other hides credentials in an
 * address. Both walk the input once, copy what may stay to a new string and put a marker in place
 * of the rest.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/error.hpp"

namespace tessaline::translator {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  Bytes rest = as_bytes(bytes);
  while (auto bad = check_utf8(rest)) {
    out.append(as_text(rest.first(bad->valid_up_to)));
    out.append("\xEF\xBF\xBD");
    // Without an error length the sequence is cut off by the end of the input, so everything left
    // is skipped and a single replacement character stands for it.
    std::size_t skip = bad->error_len ? *bad->error_len : rest.size() - bad->valid_up_to;
    rest = rest.subspan(bad->valid_up_to + skip);
  }
  out.append(as_text(rest));
  return out;
}

std::string redact_url(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = url.find('@', host);
  auto end_of_authority = url.find_first_of("/?#", host);
  std::string out;
  // An "@" after the first "/", "?" or "#" belongs to the path or the query and hides nothing.
  if (at != std::string_view::npos && (end_of_authority == std::string_view::npos || at < end_of_authority)) {
    out = fmt::format("{}[redacted]", url.substr(0, host));
    url.remove_prefix(at);
  }
  auto query = url.find('?');
  if (query == std::string_view::npos) return out.append(url);
  out.append(url.substr(0, query + 1));
  url.remove_prefix(query + 1);
  auto secret = [](std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Matched anywhere in the lowercased name, so "access_token" and "API_KEY" count too.
    for (std::string_view w : {"token", "password", "passwd", "secret", "key", "auth"})
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  bool first = true;
  while (true) {
    auto amp = url.find_first_of("&#");
    std::string_view param = url.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    auto eq = param.find('=');
    if (eq != std::string_view::npos && secret(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1)).append("[redacted]");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    // The fragment ends the parameters and is copied unchanged.
    if (url[amp] == '#') return out.append(url.substr(amp));
    url.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace tessaline::translator
