#include "main/config.hpp"

#include <algorithm>  // std::sort
#include <cctype>     // std::isalnum
#include <cerrno>     // errno
#include <cmath>      // std::trunc
#include <cstring>    // std::strerror
#include <span>       // std::span
#include <fcntl.h>    // open
#include <unistd.h>   // read, close

#include <fmt/format.h>  // fmt::format

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/error.hpp"
#include "tessaline/split.hpp"
#include "main/log.hpp"
#include "nats_sink/subject.hpp"
#include "upstream/filter.hpp"

namespace tessaline::translator {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  Bytes rest = as_bytes(bytes);
  while (auto bad = check_utf8(rest)) {
    out.append(as_text(rest.first(bad->valid_up_to)));
    out.append("\xEF\xBF\xBD");
    std::size_t skip = bad->error_len ? *bad->error_len : rest.size() - bad->valid_up_to;
    rest = rest.subspan(bad->valid_up_to + skip);
  }
  out.append(as_text(rest));
  return out;
}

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

namespace {

constexpr std::string_view kRootKeys[] = {"logging", "translator"};
constexpr std::string_view kLoggingKeys[] = {"level", "format"};
constexpr std::string_view kMetricsKeys[] = {"bind"};
constexpr std::string_view kTranslatorKeys[] = {
    "upstream_url",        "cursor_path",      "cursor_flush_secs",      "reconnect_min_delay_ms",
    "reconnect_max_delay_ms", "wanted_collections", "wanted_dids", "ipc_socket_path", "ipc_socket_mode", "broadcast_buffer",
    "broadcast_buffer_bytes", "upstream_idle_timeout_secs", "metrics", "nats"};
constexpr std::string_view kNatsKeys[] = {
    "url",         "stream",          "subject_prefix",        "max_age_secs", "max_bytes", "replicas",
    "duplicate_window_secs", "max_pending", "ack_stall_secs", "ignore_discovered_servers", "credentials_file", "user",
    "password", "token", "tls_ca_file"};

// The scheme of a URL ("https" of "https://host/"), empty when there is none.
std::string_view url_scheme(std::string_view u) {
  auto colon = u.find("://");
  return colon == std::string_view::npos ? std::string_view() : u.substr(0, colon);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// HOST:PORT, the host a name or an address ("[v6]" for IPv6), the port a
// decimal number up to 65535.
bool is_host_port(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (std::stoul(std::string(port)) > 65535) return false;
  std::string_view host = s.substr(0, colon);
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';
  return host.find(':') == std::string_view::npos;
}

// Permission bits written in octal: "660", "0660".
std::optional<unsigned> octal_mode(std::string_view s) {
  if (s.size() < 3 || s.size() > 4) return std::nullopt;
  unsigned mode = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  if (mode > 0777) return std::nullopt;
  return mode;
}

bool is_nats_url(std::string_view u) {
  std::string_view rest;
  if (u.starts_with("nats://")) rest = u.substr(7);
  else if (u.starts_with("tls://")) rest = u.substr(6);
  else return false;
  if (rest.empty() || rest.front() == ':' || rest.front() == '/') return false;
  for (unsigned char c : rest)
    if (c <= ' ' || c == 0x7F || c == ',') return false;
  return true;
}

// A 1-based line and column (in characters) and a length in bytes on that line.
struct Span {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t end_line = 1;
  std::size_t end_column = 2;
};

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

class Mapper {
 public:
  explicit Mapper(std::string_view text) : text_(text) {}

  Result<Config> map(const toml::table& root);

  // The report: position, source line, marker, description.
  Error error_at(const Span& s, std::string_view description) const {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
      auto nl = text_.find('\n', start);
      lines.push_back(text_.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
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

 private:
  static std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  }
  static std::size_t byte_of_column(std::string_view line, std::size_t column) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
        if (++chars == column) return i;
      }
    }
    return line.size();
  }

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

  Result<Logging> logging(const toml::node& n) const;
  Result<Translator> translator(const toml::node& n) const;
  Result<Metrics> metrics(const toml::node& n) const;
  Result<NatsSettings> nats(const toml::node& n) const;

  std::string_view text_;
  mutable std::vector<UnknownKey> unknown_;
};

#define TESSALINE_TRY_ASSIGN(target, expr) \
  do {                                     \
    auto _r = (expr);                      \
    if (!_r) return fail(std::move(_r.error())); \
    target = std::move(*_r);               \
  } while (0)

Result<Logging> Mapper::logging(const toml::node& n) const {
  auto t = n.as_table();
  if (!t) return fail(invalid_type(n, "struct Logging"));
  Logging l;
  for (const auto& [k, v] : in_file_order(*t)) {
    if (k == "level") {
      TESSALINE_TRY_ASSIGN(l.level, string(*v, "a string"));
      if (std::string why = log::Filter::check(l.level); !why.empty())
        return fail(error_at(span_of(*v), fmt::format("invalid value: {}", why)));
    } else if (k == "format") TESSALINE_TRY_ASSIGN(l.format, string(*v, "a string"));
    else unknown("logging", k, *v, kLoggingKeys);
  }
  return l;
}

Result<Metrics> Mapper::metrics(const toml::node& n) const {
  auto t = n.as_table();
  if (!t) return fail(invalid_type(n, "struct Metrics"));
  Metrics m;
  for (const auto& [k, v] : in_file_order(*t)) {
    if (k == "bind") {
      TESSALINE_TRY_ASSIGN(m.bind, string(*v, "a string"));
      if (!is_host_port(m.bind))
        return fail(error_at(span_of(*v), fmt::format("invalid value: {}, expected HOST:PORT, such as 127.0.0.1:9001, "
                                                      "[::1]:9001 or localhost:9001",
                                                      unexpected(*v))));
    } else unknown("translator.metrics", k, *v, kMetricsKeys);
  }
  return m;
}

Result<NatsSettings> Mapper::nats(const toml::node& n) const {
  auto t = n.as_table();
  if (!t) return fail(invalid_type(n, "struct Nats"));
  NatsSettings c;
  bool has_url = false;
  const toml::node* auth[3] = {};  // credentials_file, user, token
  const toml::node* password = nullptr;
  auto bad_value = [&](const toml::node& v, std::string_view expected) {
    return error_at(span_of(v), fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
  };
  for (const auto& [k, v] : in_file_order(*t)) {
    if (k == "url") {
      // One address, several separated by commas, or a list of them.
      std::vector<std::string> urls;
      if (auto s = v->as_string()) {
        for (std::string_view one : split(s->get(), ',')) {
          while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
          while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
          urls.emplace_back(one);
        }
        for (const auto& u : urls)
          if (!is_nats_url(u)) return fail(bad_value(*v, "nats://HOST:PORT or tls://HOST:PORT, several separated by commas"));
      } else {
        TESSALINE_TRY_ASSIGN(urls, string_list(*v, is_nats_url, "nats://HOST:PORT or tls://HOST:PORT"));
        if (urls.empty()) return fail(bad_value(*v, "at least one server address"));
      }
      c.urls = std::move(urls);
      has_url = true;
    } else if (k == "stream") {
      TESSALINE_TRY_ASSIGN(c.stream, string(*v, "a string"));
      if (!nats::is_stream_name(c.stream))
        return fail(bad_value(*v, "a stream name without white space, '.', '*', '>', '/' or '\\'"));
    } else if (k == "subject_prefix") {
      TESSALINE_TRY_ASSIGN(c.subject_prefix, string(*v, "a string"));
      if (!nats::is_literal_subject(c.subject_prefix))
        return fail(bad_value(*v, "subject tokens such as tessaline or a.b, without wildcards or white space"));
    } else if (k == "max_age_secs") {
      TESSALINE_TRY_ASSIGN(c.max_age_secs, unsigned_int(*v, "u64"));
      // JetStream keeps ages in nanoseconds, as a signed 64-bit number.
      if (c.max_age_secs > 9223372036ull) return fail(bad_value(*v, "at most 9223372036 seconds"));
    } else if (k == "max_bytes") {
      TESSALINE_TRY_ASSIGN(c.max_bytes, unsigned_int(*v, "u64"));
      if (c.max_bytes > static_cast<std::uint64_t>(INT64_MAX)) return fail(bad_value(*v, "at most 9223372036854775807"));
    } else if (k == "replicas") {
      TESSALINE_TRY_ASSIGN(c.replicas, unsigned_int(*v, "u64"));
      if (c.replicas < 1 || c.replicas > 5) return fail(bad_value(*v, "1 to 5 replicas"));
    } else if (k == "duplicate_window_secs") {
      TESSALINE_TRY_ASSIGN(c.duplicate_window_secs, unsigned_int(*v, "u64"));
      if (c.duplicate_window_secs < 1 || c.duplicate_window_secs > 9223372036ull)
        return fail(bad_value(*v, "1 to 9223372036 seconds"));
    } else if (k == "max_pending") {
      TESSALINE_TRY_ASSIGN(c.max_pending, unsigned_int(*v, "u64"));
      if (c.max_pending < 1 || c.max_pending > 1000000) return fail(bad_value(*v, "1 to 1000000 events"));
    } else if (k == "ack_stall_secs") {
      TESSALINE_TRY_ASSIGN(c.ack_stall_secs, unsigned_int(*v, "u64"));
      if (c.ack_stall_secs < 1 || c.ack_stall_secs > 86400) return fail(bad_value(*v, "1 to 86400 seconds"));
    } else if (k == "ignore_discovered_servers") {
      if (!v->as_boolean()) return fail(invalid_type(*v, "a boolean"));
      c.ignore_discovered_servers = v->as_boolean()->get();
    } else if (k == "credentials_file") {
      TESSALINE_TRY_ASSIGN(c.credentials_file, string(*v, "path string"));
      auth[0] = v;
    } else if (k == "user") {
      TESSALINE_TRY_ASSIGN(c.user, string(*v, "a string"));
      auth[1] = v;
    } else if (k == "password") {
      // Never echoed back: a wrong type names the type only.
      if (!v->as_string()) return fail(error_at(span_of(*v), "invalid type: expected a string"));
      c.password = v->as_string()->get();
      password = v;
    } else if (k == "token") {
      if (!v->as_string()) return fail(error_at(span_of(*v), "invalid type: expected a string"));
      c.token = v->as_string()->get();
      auth[2] = v;
    } else if (k == "tls_ca_file") {
      TESSALINE_TRY_ASSIGN(c.tls_ca_file, string(*v, "path string"));
    } else {
      unknown("translator.nats", k, *v, kNatsKeys);
    }
  }
  if (!has_url) return fail(missing(span_of(n), "url"));
  const toml::node* second = nullptr;
  int ways = 0;
  for (const toml::node* a : auth) {
    if (!a) continue;
    if (++ways == 2) second = a;
  }
  if (second)
    return fail(error_at(span_of(*second), "one way to authenticate at most: credentials_file, user and password, or token"));
  if (auth[1] && !password) return fail(missing(span_of(n), "password"));
  if (password && !auth[1]) return fail(error_at(span_of(*password), "a password needs a user"));
  return c;
}

Result<Translator> Mapper::translator(const toml::node& n) const {
  auto t = n.as_table();
  if (!t) return fail(invalid_type(n, "struct Translator"));
  Translator tr;
  bool has_url = false, has_cursor = false, has_socket = false;
  const toml::node* mode = nullptr;
  for (const auto& [k, v] : in_file_order(*t)) {
    if (k == "upstream_url") {
      TESSALINE_TRY_ASSIGN(tr.upstream_url, string(*v, "a string"));
      // Named by its scheme alone: the rest may hold a secret.
      std::string_view scheme = url_scheme(tr.upstream_url);
      if (!iequals(scheme, "ws") && !iequals(scheme, "wss")) {
        std::string found = scheme.empty() ? std::string("a URL without a scheme") : fmt::format("a {}:// URL", scheme);
        return fail(error_at(span_of(*v), fmt::format("invalid value: {}, expected a WebSocket URL: ws:// or wss:// "
                                                      "(wss://bsky.network/xrpc/com.atproto.sync.subscribeRepos)",
                                                      found)));
      }
      has_url = true;
    } else if (k == "cursor_path") {
      TESSALINE_TRY_ASSIGN(tr.cursor_path, string(*v, "path string"));
      has_cursor = true;
    } else if (k == "cursor_flush_secs") {
      TESSALINE_TRY_ASSIGN(tr.cursor_flush_secs, unsigned_int(*v, "u64"));
    } else if (k == "reconnect_min_delay_ms") {
      TESSALINE_TRY_ASSIGN(tr.reconnect_min_delay_ms, unsigned_int(*v, "u64"));
    } else if (k == "reconnect_max_delay_ms") {
      TESSALINE_TRY_ASSIGN(tr.reconnect_max_delay_ms, unsigned_int(*v, "u64"));
    } else if (k == "wanted_collections") {
      TESSALINE_TRY_ASSIGN(tr.wanted_collections,
                           string_list(*v, is_collection_entry,
                                       "an NSID such as app.bsky.feed.post, or a prefix such as app.bsky.feed.*"));
    } else if (k == "wanted_dids") {
      TESSALINE_TRY_ASSIGN(tr.wanted_dids, string_list(*v, is_did, "a DID such as did:plc:ewvi7nxzyoun6zhxrhs64oiz"));
    } else if (k == "ipc_socket_path") {
      TESSALINE_TRY_ASSIGN(tr.ipc_socket_path, string(*v, "path string"));
      has_socket = true;
    } else if (k == "ipc_socket_mode") {
      std::string text;
      constexpr std::string_view kExpected = "octal permission bits such as \"0660\" (owner and group may connect)";
      TESSALINE_TRY_ASSIGN(text, string(*v, kExpected));
      tr.ipc_socket_mode = octal_mode(text);
      if (!tr.ipc_socket_mode)
        return fail(error_at(span_of(*v), fmt::format("invalid value: {}, expected {}", unexpected(*v), kExpected)));
      mode = v;
    } else if (k == "broadcast_buffer") {
      std::uint64_t b;
      TESSALINE_TRY_ASSIGN(b, unsigned_int(*v, "usize"));
      tr.broadcast_buffer = static_cast<std::size_t>(b);
    } else if (k == "broadcast_buffer_bytes") {
      TESSALINE_TRY_ASSIGN(tr.broadcast_buffer_bytes, unsigned_int(*v, "u64"));
    } else if (k == "upstream_idle_timeout_secs") {
      TESSALINE_TRY_ASSIGN(tr.upstream_idle_timeout_secs, unsigned_int(*v, "u64"));
    } else if (k == "metrics") {
      TESSALINE_TRY_ASSIGN(tr.metrics, metrics(*v));
    } else if (k == "nats") {
      TESSALINE_TRY_ASSIGN(tr.nats, nats(*v));
    } else {
      unknown("translator", k, *v, kTranslatorKeys);
    }
  }
  Span s = span_of(n);
  if (!has_url) return fail(missing(s, "upstream_url"));
  if (!has_cursor) return fail(missing(s, "cursor_path"));
  if (!has_socket) return fail(missing(s, "ipc_socket_path"));
  if (mode && !tr.ipc_socket_path.empty() && tr.ipc_socket_path[0] == '\0')
    return fail(error_at(span_of(*mode), "invalid value: an abstract socket (a path starting with \\u0000) has no file mode"));
  return tr;
}

Result<Config> Mapper::map(const toml::table& root) {
  Config c;
  bool has_translator = false;
  for (const auto& [k, v] : in_file_order(root)) {
    if (k == "logging") {
      TESSALINE_TRY_ASSIGN(c.logging, logging(*v));
    } else if (k == "translator") {
      TESSALINE_TRY_ASSIGN(c.translator, translator(*v));
      has_translator = true;
    } else {
      unknown("", k, *v, kRootKeys);
    }
  }
  if (!has_translator) return fail(missing(Span{}, "translator"));
  c.unknown_keys = unknown_;
  std::stable_sort(c.unknown_keys.begin(), c.unknown_keys.end(),
                   [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  return c;
}

#undef TESSALINE_TRY_ASSIGN

}  // namespace

Result<Config> parse_config(std::string_view text) {
  Mapper m(text);
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const auto& e = parsed.error();
    Span s;
    s.line = e.source().begin.line ? e.source().begin.line : 1;
    s.column = e.source().begin.column ? e.source().begin.column : 1;
    s.end_line = s.line;
    s.end_column = s.column + 1;
    return fail(m.error_at(s, e.description()));
  }
  return m.map(parsed.table());
}

Result<Config> load_config(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto os_error = [] { return Error(fmt::format("{} (os error {})", std::strerror(errno), errno)); };
  if (fd < 0) return fail(os_error());
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = os_error();
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (check_utf8(as_bytes(text))) return fail(Error("stream did not contain valid UTF-8"));
  return parse_config(text);
}

}  // namespace tessaline::translator
