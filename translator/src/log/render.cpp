// One log line, as text for a terminal or as JSON for a collector.
#include "log/render.hpp"

#include <ctime>  // clock_gettime, gmtime_r

#include <fmt/format.h>  // fmt::format

#include "tessaline/decode/error.hpp"  // append_debug_quoted
#include "tessaline/ipc/json.hpp"      // write_json_string

namespace tessaline::log {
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

// The level's column is padded for text; JSON wants the bare name.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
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

}  // namespace

void render_into(std::string& out, const Options& o, std::string_view timestamp, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields) {
  if (o.format == Format::Json) render_json(out, timestamp, level, target, message, fields);
  else render_text(out, o, timestamp, level, target, message, fields);
}

std::string render(const Options& o, std::string_view timestamp, Level level, std::string_view target,
                   std::string_view message, std::initializer_list<Field> fields) {
  std::string out;
  render_into(out, o, timestamp, level, target, message, fields);
  return out;
}

std::string timestamp_now() {
  timespec ts{};
  std::tm tm{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || gmtime_r(&ts.tv_sec, &tm) == nullptr) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}

}  // namespace tessaline::log
