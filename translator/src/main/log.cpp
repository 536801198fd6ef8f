#include "main/log.hpp"

#include <atomic>   // std::atomic
#include <cerrno>   // errno
#include <cstdlib>  // std::getenv
#include <cstring>  // std::strerror
#include <ctime>    // clock_gettime, gmtime_r
#include <memory>   // std::unique_ptr
#include <mutex>    // std::mutex
#include <vector>   // std::vector
#include <unistd.h> // write

#include <fmt/format.h>  // fmt::format

#include "tessaline/decode/error.hpp"  // append_debug_quoted
#include "tessaline/ipc/json.hpp"      // write_json_string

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

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

void append_number(std::string& out, const Field& f) {
  if (f.kind == Field::Kind::Int) fmt::format_to(std::back_inserter(out), "{}", f.i);
  else fmt::format_to(std::back_inserter(out), "{}", f.u);
}

void render_text(std::string& out, const Options& o, std::string_view ts, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields) {
  auto styled = [&](std::string_view style, std::string_view text) {
    if (o.color) out.append(style);
    out.append(text);
    if (o.color) out.append(kReset);
  };
  styled(kDim, ts);
  out.push_back(' ');
  styled(level_colour(level), level_text(level));
  out.push_back(' ');
  styled(kDim, target);
  styled(kDim, ":");
  out.push_back(' ');
  out.append(message);
  for (const Field& f : fields) {
    out.push_back(' ');
    if (f.name == "message") {
      out.append(f.text);
      continue;
    }
    styled(kItalic, f.name);
    styled(kDim, "=");
    switch (f.kind) {
      case Field::Kind::Str: append_debug_quoted(out, f.text); break;
      case Field::Kind::Display: out.append(f.text); break;
      case Field::Kind::Int:
      case Field::Kind::Uint: append_number(out, f); break;
      case Field::Kind::Bool: out.append(f.b ? "true" : "false"); break;
    }
  }
  out.push_back('\n');
}

void render_json(std::string& out, std::string_view ts, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields) {
  out.append("{\"timestamp\":");
  write_json_string(out, ts);
  out.append(",\"level\":");
  write_json_string(out, trim(level_text(level)));
  out.append(",\"fields\":{\"message\":");
  write_json_string(out, message);
  for (const Field& f : fields) {
    out.push_back(',');
    write_json_string(out, f.name);
    out.push_back(':');
    switch (f.kind) {
      case Field::Kind::Str:
      case Field::Kind::Display: write_json_string(out, f.text); break;
      case Field::Kind::Int:
      case Field::Kind::Uint: append_number(out, f); break;
      case Field::Kind::Bool: out.append(f.b ? "true" : "false"); break;
    }
  }
  out.append("},\"target\":");
  write_json_string(out, target);
  out.append("}\n");
}

struct Logger {
  Options options;
  std::function<bool(std::string_view)> sink;
  std::mutex write_mu;
};

std::atomic<Logger*>& logger() {
  static std::atomic<Logger*> l{nullptr};
  return l;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string render(const Options& o, std::string_view timestamp, Level level, std::string_view target,
                   std::string_view message, std::initializer_list<Field> fields) {
  std::string out;
  if (o.format == Format::Json) render_json(out, timestamp, level, target, message, fields);
  else render_text(out, o, timestamp, level, target, message, fields);
  return out;
}

std::string timestamp_now() {
  timespec ts{};
  std::tm tm{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || gmtime_r(&ts.tv_sec, &tm) == nullptr) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}

void install(Options options, std::function<bool(std::string_view)> sink) {
  // Set up once per process; a test may install again, and the old logger
  // is kept alive because another thread may still be reading it.
  static std::mutex mu;
  static std::vector<std::unique_ptr<Logger>> retired;
  Logger* old = logger().exchange(new Logger{std::move(options), std::move(sink), {}}, std::memory_order_acq_rel);
  if (old != nullptr) {
    std::lock_guard lock(mu);
    retired.emplace_back(old);
  }
}

Options choose_options(const char* env_filter, std::string_view level, std::string_view format, const char* no_color,
                       std::vector<std::string>& warnings) {
  Options o;
  std::optional<Filter> from_env;
  if (env_filter != nullptr) {
    if (std::string why = Filter::check(env_filter); why.empty()) {
      from_env = Filter::parse_strict(env_filter);
    } else {
      std::string quoted;
      append_debug_quoted(quoted, level);
      warnings.push_back(fmt::format("{} ignored: {}; the configured level {} is used", kFilterEnv, why, quoted));
    }
  }
  o.filter = from_env ? std::move(*from_env) : Filter::parse_lenient(level, warnings);
  o.format = format == "json" ? Format::Json : Format::Text;
  o.color = o.format == Format::Text && (no_color == nullptr || no_color[0] == '\0');
  return o;
}

void init(std::string_view level, std::string_view format) {
  std::vector<std::string> warnings;
  Options o = choose_options(std::getenv(kFilterEnv), level, format, std::getenv("NO_COLOR"), warnings);
  for (const auto& w : warnings) write_all(STDERR_FILENO, w + "\n");
  install(std::move(o), [](std::string_view line) { return write_all(STDOUT_FILENO, line); });
}

bool enabled(Level level, std::string_view target) {
  Logger* l = logger().load(std::memory_order_acquire);
  return l != nullptr && l->options.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Logger* l = logger().load(std::memory_order_acquire);
  if (l == nullptr) return;
  thread_local std::string line;
  line.clear();
  std::string ts = timestamp_now();
  if (l->options.format == Format::Json) render_json(line, ts, level, target, message, fields);
  else render_text(line, l->options, ts, level, target, message, fields);
  std::lock_guard lock(l->write_mu);
  if (!l->sink(line)) {
    write_all(STDERR_FILENO, fmt::format("failed to write log line: {} (os error {})\n", std::strerror(errno), errno));
  }
}

}  // namespace tessaline::log

namespace tessaline::translator {

std::string redact_url(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = url.find('@', host);
  auto end_of_authority = url.find_first_of("/?#", host);
  std::string out;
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
    if (url[amp] == '#') return out.append(url.substr(amp));
    url.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace tessaline::translator
