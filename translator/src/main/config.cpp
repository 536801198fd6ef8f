/*
 * Reads the configuration file, checks its encoding, parses the TOML and maps the tables onto
 * Config, or returns the first error met. Control goes from load_config to parse_config to
 * Mapper::map, which descends into one method per table. Each of these starts from a struct of
 * defaults, overwrites what the file sets while walking the keys in file order, and checks rules
 * that span several keys after its loop. A bad value is therefore reported before a missing key of
 * the same table. Unknown keys do not stop the mapping; they gather in the reader shared by these
 * methods, and map copies them out last.
 */
#include "main/config.hpp"

#include <algorithm>  // std::sort
#include <cerrno>     // errno
#include <cstring>    // std::strerror
#include <span>       // std::span
#include <fcntl.h>    // open
#include <unistd.h>   // read, close

#include <fmt/format.h>  // fmt::format

#include "filter/filter.hpp"
#include "log/log.hpp"
#include "main/config_fields.hpp"
#include "main/config_keys.hpp"
#include "nats_sink/subject.hpp"
#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/error.hpp"
#include "tessaline/split.hpp"

namespace tessaline::translator {

namespace {

using namespace config;

// The scheme of a URL ("https" of "https://host/"), empty when there is none.
std::string_view url_scheme(std::string_view u) {
  auto colon = u.find("://");
  return colon == std::string_view::npos ? std::string_view() : u.substr(0, colon);
}

// Folds ASCII letters only and does not depend on the locale; other bytes must match exactly.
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
  // The last colon separates the port, so "[::1]:9001" splits into "[::1]" and "9001". A colon at
  // position 0 means the host is empty.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view port = s.substr(colon + 1);
  // At most five characters, all digits, must be established before std::stoul, which throws on
  // text that is no number or is too large. The numeric test then refuses "65536", while port 0
  // passes.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (std::stoul(std::string(port)) > 65535) return false;
  std::string_view host = s.substr(0, colon);
  // Only the brackets and a non-empty content are checked, not the address inside. Without
  // brackets a further colon is refused: "::1:9001" would leave "::1" as the host, with no clear
  // border to the port.
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';
  return host.find(':') == std::string_view::npos;
}

// Permission bits written in octal: "660", "0660".
std::optional<unsigned> octal_mode(std::string_view s) {
  // "0660" accumulates as 0, 6, 54, 432, the same value as "660". Shorter or longer text is
  // refused before any digit is read.
  if (s.size() < 3 || s.size() > 4) return std::nullopt;
  unsigned mode = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  // Four digits can exceed the nine permission bits: "1000" is 512, above 0777 (511), so set-id
  // and sticky bits are refused.
  if (mode > 0777) return std::nullopt;
  return mode;
}

bool is_nats_url(std::string_view u) {
  std::string_view rest;
  if (u.starts_with("nats://")) rest = u.substr(7);
  else if (u.starts_with("tls://")) rest = u.substr(6);
  else return false;
  if (rest.empty() || rest.front() == ':' || rest.front() == '/') return false;
  // The unsigned type matters: as negative chars, bytes from 0x80 up would compare below the space
  // and be refused, while here they pass.
  for (unsigned char c : rest)
    if (c <= ' ' || c == 0x7F || c == ',') return false;
  return true;
}

// Maps one parsed document. The inherited constructor receives the source text, and the unknown
// keys accumulate in the object, so a second document needs a new Mapper.
class Mapper : public config::FieldReader {
 public:
  using FieldReader::FieldReader;

  Result<Config> map(const toml::table& root);

 private:
  Result<log::Settings> logging(const toml::node& n) const;
  Result<Translator> translator(const toml::node& n) const;
  Result<HttpSettings> metrics(const toml::node& n) const;
  Result<NatsSettings> nats(const toml::node& n) const;
  Result<VerifySettings> verify(const toml::node& n) const;
};

// Evaluates expr once and, on failure, returns its error from the enclosing function or lambda;
// otherwise moves the value into target. The do/while wrapper makes it a single statement, which
// the unbraced else-if chain in logging relies on. The target is written before any range check
// that follows, which is harmless because a failed check discards the whole struct.
#define TESSALINE_TRY_ASSIGN(target, expr) \
  do {                                     \
    auto _r = (expr);                      \
    if (!_r) return fail(std::move(_r.error())); \
    target = std::move(*_r);               \
  } while (0)

Result<log::Settings> Mapper::logging(const toml::node& n) const {
  auto t = n.as_table();
  if (!t) return fail(invalid_type(n, "struct Logging"));
  log::Settings l;
  // toml++ keeps a table sorted by key. Walking it directly would make the reported error depend
  // on the alphabet instead of on which line comes first.
  for (const auto& [k, v] : in_file_order(*t)) {
    if (k == "level") {
      TESSALINE_TRY_ASSIGN(l.level, string(*v, "a string"));
      // The check answers with a reason, or with an empty string when the level is accepted. The
      // format below is stored without such a check.
      if (std::string why = log::Filter::check(l.level); !why.empty())
        return fail(error_at(span_of(*v), fmt::format("invalid value: {}", why)));
    } else if (k == "format") TESSALINE_TRY_ASSIGN(l.format, string(*v, "a string"));
    else unknown("logging", k, *v, kLoggingKeys);
  }
  return l;
}

// Without a bind key the default of HttpSettings stays, and that default does not pass through
// is_host_port here.
Result<HttpSettings> Mapper::metrics(const toml::node& n) const {
  auto t = n.as_table();
  if (!t) return fail(invalid_type(n, "struct Metrics"));
  HttpSettings m;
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
  // Each slot stands for one way to authenticate and keeps the node, so a later error can point at
  // it. The password has its own variable because it is half of the user's way, not a way by
  // itself.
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
        // With no entries there is nothing for is_nats_url to reject, so the empty list needs its
        // own test. Once this key is accepted, urls holds at least one address.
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
      // 9223372036 seconds is 9223372036000000000 ns, just under the signed limit of
      // 9223372036854775807; one second more would overflow. Zero is accepted here, unlike for the
      // duplicate window below.
      TESSALINE_TRY_ASSIGN(c.max_age_secs, unsigned_int(*v, "u64"));
      // JetStream keeps ages in nanoseconds, as a signed 64-bit number.
      if (c.max_age_secs > 9223372036ull) return fail(bad_value(*v, "at most 9223372036 seconds"));
    } else if (k == "max_bytes") {
      // Parsed as unsigned, but the upper half of that range is refused so that the number also
      // fits a signed 64-bit field. Zero passes.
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
      // as_boolean gives null for every other type, so the quoted text "true" is a type error.
      if (!v->as_boolean()) return fail(invalid_type(*v, "a boolean"));
      c.ignore_discovered_servers = v->as_boolean()->get();
    } else if (k == "credentials_file") {
      // What counts is that the key is present, not what it holds: an empty path still fills the
      // slot and conflicts with a user or a token.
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
  // A user alone is reported at the table, since there is no password key to point at; a password
  // alone is reported at its own key. A password beside a token, without a user, passes the count
  // above and is caught by the second of these tests.
  if (auth[1] && !password) return fail(missing(span_of(n), "password"));
  if (password && !auth[1]) return fail(error_at(span_of(*password), "a password needs a user"));
  return c;
}

Result<VerifySettings> Mapper::verify(const toml::node& n) const {
  auto t = n.as_table();
  if (!t) return fail(invalid_type(n, "struct Verify"));
  VerifySettings c;
  // A reference into the result: the identity keys below fill c.identity directly, so nothing has
  // to be copied back before the return.
  identity::IdentitySettings& id = c.identity;
  auto bad_value = [&](const toml::node& v, std::string_view expected) {
    return error_at(span_of(v), fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
  };
  // A value written as its to_string(): one of `values`.
  auto named = [&]<class E>(const toml::node& v, std::initializer_list<E> values, E& out) -> Result<void> {
    // "one of " has 7 characters, so a longer string means a value has already been added and a
    // comma is due. Two values named a and b give: one of "a", "b".
    std::string expected = "one of ";
    for (E e : values) expected += fmt::format("{}\"{}\"", expected.size() > 7 ? ", " : "", to_string(e));
    std::string text;
    TESSALINE_TRY_ASSIGN(text, string(v, expected));
    // Compares with to_string itself, so the accepted spellings and those listed in the error
    // cannot drift apart. The match is exact, including case.
    for (E e : values)
      if (to_string(e) == text) {
        out = e;
        return {};
      }
    return fail(bad_value(v, expected));
  };
  for (const auto& [k, v] : in_file_order(*t)) {
    if (k == "mode") {
      // TESSALINE_TRY_ASSIGN does not fit here: it moves a value out of the result, and
      // Result<void> has none. The lambda writes through its last argument instead.
      if (auto r = named(*v, {VerifyMode::Off, VerifyMode::Audit, VerifyMode::Enforce}, c.mode); !r) return fail(r.error());
    } else if (k == "unresolvable") {
      if (auto r = named(*v, {Unresolvable::Hold, Unresolvable::Pass, Unresolvable::Drop}, c.unresolvable); !r)
        return fail(r.error());
    } else if (k == "plc_url") {
      TESSALINE_TRY_ASSIGN(id.plc_url, string(*v, "a string"));
      std::string_view scheme = url_scheme(id.plc_url);
      std::string_view rest = scheme.empty() ? std::string_view() : std::string_view(id.plc_url).substr(scheme.size() + 3);
      if ((!iequals(scheme, "https") && !iequals(scheme, "http")) || rest.empty() || rest.front() == '/')
        return fail(bad_value(*v, "an http:// or https:// URL such as https://plc.directory"));
    } else if (k == "identity_cache_size") {
      TESSALINE_TRY_ASSIGN(id.identity_cache_size, unsigned_int(*v, "u64"));
      if (id.identity_cache_size > 100'000'000) return fail(bad_value(*v, "at most 100000000 entries"));
    } else if (k == "identity_cache_ttl_secs") {
      // Only zero is refused; no upper bound is applied here. The cache size above is the reverse:
      // zero passes and the top is bounded.
      TESSALINE_TRY_ASSIGN(id.identity_cache_ttl_secs, unsigned_int(*v, "u64"));
      if (id.identity_cache_ttl_secs < 1) return fail(bad_value(*v, "at least 1 second"));
    } else if (k == "resolve_timeout_secs") {
      TESSALINE_TRY_ASSIGN(id.resolve_timeout_secs, unsigned_int(*v, "u64"));
      if (id.resolve_timeout_secs < 1 || id.resolve_timeout_secs > 3600) return fail(bad_value(*v, "1 to 3600 seconds"));
    } else if (k == "max_concurrent_resolutions") {
      TESSALINE_TRY_ASSIGN(id.max_concurrent_resolutions, unsigned_int(*v, "u64"));
      if (id.max_concurrent_resolutions < 1 || id.max_concurrent_resolutions > 10000)
        return fail(bad_value(*v, "1 to 10000 resolutions"));
    } else if (k == "tls_ca_file") {
      TESSALINE_TRY_ASSIGN(id.tls_ca_file, string(*v, "path string"));
    } else if (k == "allow_private_addresses") {
      if (!v->as_boolean()) return fail(invalid_type(*v, "a boolean"));
      id.allow_private_addresses = v->as_boolean()->get();
    } else if (k == "state_path") {
      // An empty path is an error only when the key is written; leaving the key out keeps the
      // default.
      TESSALINE_TRY_ASSIGN(c.state_path, string(*v, "path string"));
      if (c.state_path.empty()) return fail(bad_value(*v, "a file path"));
    } else {
      unknown("translator.verify", k, *v, kVerifyKeys);
    }
  }
  return c;
}

Result<Translator> Mapper::translator(const toml::node& n) const {
  auto t = n.as_table();
  if (!t) return fail(invalid_type(n, "struct Translator"));
  Translator tr;
  bool has_url = false, has_cursor = false, has_socket = false;
  // Remembered for the check after the loop: whether a mode is allowed depends on the socket path,
  // and the two keys may come in either order.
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
      // Stays empty when the key is absent, which differs from any written mode, "000" included.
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
      // Assigning engages the optional, so without this table there are no sink settings. An empty
      // table is not the same as none: it fails for want of a url.
      TESSALINE_TRY_ASSIGN(tr.nats, nats(*v));
    } else if (k == "verify") {
      TESSALINE_TRY_ASSIGN(tr.verify, verify(*v));
    } else {
      unknown("translator", k, *v, kTranslatorKeys);
    }
  }
  // These errors point at the table as a whole, since an absent key has no position. One is
  // reported at a time, in this order. The flags record presence only, so an empty string
  // satisfies them.
  Span s = span_of(n);
  if (!has_url) return fail(missing(s, "upstream_url"));
  if (!has_cursor) return fail(missing(s, "cursor_path"));
  if (!has_socket) return fail(missing(s, "ipc_socket_path"));
  // The test for an empty path is needed: element 0 of an empty std::string is its terminating
  // NUL, so an empty path would otherwise pass for an abstract socket.
  if (mode && !tr.ipc_socket_path.empty() && tr.ipc_socket_path[0] == '\0')
    return fail(error_at(span_of(*mode), "invalid value: an abstract socket (a path starting with \\u0000) has no file mode"));
  return tr;
}

// Entry point of the mapping. The logging table may be absent and then keeps its defaults; the
// translator table is required.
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
  // An absent table has no place in the file, so the error gets a default Span.
  if (!has_translator) return fail(missing(Span{}, "translator"));
  c.unknown_keys = unknown_;
  std::stable_sort(c.unknown_keys.begin(), c.unknown_keys.end(),
                   [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  return c;
}

#undef TESSALINE_TRY_ASSIGN

}  // namespace

// The mapper gets the same text as the parser, so syntax errors and bad values are reported
// through the same error_at. Testing the parse result, instead of catching an exception, requires
// toml++ to be built with exceptions disabled.
Result<Config> parse_config(std::string_view text) {
  Mapper m(text);
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const auto& e = parsed.error();
    Span s;
    // Positions count from 1, and 0 means that none is known, hence the fallback. The span covers
    // one character: an error at column 7 ends at column 8.
    s.line = e.source().begin.line ? e.source().begin.line : 1;
    s.column = e.source().begin.column ? e.source().begin.column : 1;
    s.end_line = s.line;
    s.end_column = s.column + 1;
    return fail(m.error_at(s, e.description()));
  }
  return m.map(parsed.table());
}

// Errors from the system carry only its text and number, without the path. An empty file reads
// successfully and then fails in parse_config because the translator table is missing.
Result<Config> load_config(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Reads errno when called, not when defined, so it must run before another call can change
  // errno.
  auto os_error = [] { return Error(fmt::format("{} (os error {})", std::strerror(errno), errno)); };
  if (fd < 0) return fail(os_error());
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the read is
      // repeated.
      if (errno == EINTR) continue;
      // The error is built before the close, which may itself overwrite errno.
      Error e = os_error();
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A true result means an invalid sequence was found. The check runs on the complete text, since
  // a character may be split between two reads of the buffer.
  if (check_utf8(as_bytes(text))) return fail(Error("stream did not contain valid UTF-8"));
  return parse_config(text);
}

}  // namespace tessaline::translator
