// Structured logging: level filter directives, text and JSON lines.
//
// TESSALINE_LOG(level, target, message, fields...) checks the filter before
// any argument is evaluated, so a filtered-out event costs no formatting.
#pragma once

#include <cstdint>           // std::int64_t, std::uint64_t
#include <functional>        // std::function
#include <initializer_list>  // std::initializer_list
#include <optional>          // std::optional
#include <string>            // std::string
#include <string_view>       // std::string_view
#include <vector>            // std::vector

namespace tessaline::log {

// Least to most severe.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kTargetMain = "tessaline_translator";
inline constexpr std::string_view kTargetUpstream = "tessaline_translator::upstream";
inline constexpr std::string_view kTargetIpc = "tessaline_translator::ipc_server";
inline constexpr std::string_view kTargetNats = "tessaline_translator::nats_sink";
inline constexpr std::string_view kTargetIdentity = "tessaline_translator::identity";
inline constexpr std::string_view kTargetVerify = "tessaline_translator::verify";
// Every target this service logs under.
inline constexpr std::string_view kTargets[] = {kTargetMain, kTargetUpstream, kTargetIpc, kTargetNats, kTargetIdentity,
                                               kTargetVerify};

// The environment variable that overrides `level` when every directive in it parses.
inline constexpr const char* kFilterEnv = "TESSALINE_LOG";

struct Field {
  enum class Kind : std::uint8_t { Str, Display, Int, Uint, Bool };
  std::string_view name;
  Kind kind;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool b = false;
};

// A string: quoted in text output.
inline Field str(std::string_view name, std::string_view v) { return {name, Field::Kind::Str, v}; }
// A display text: written as it is in text output.
inline Field display(std::string_view name, std::string_view v) { return {name, Field::Kind::Display, v}; }
inline Field num(std::string_view name, std::int64_t v) { return {name, Field::Kind::Int, {}, v}; }
inline Field unum(std::string_view name, std::uint64_t v) { return {name, Field::Kind::Uint, {}, 0, v}; }
inline Field boolean(std::string_view name, bool v) { return {name, Field::Kind::Bool, {}, 0, 0, v}; }

class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: every target
    std::optional<Level> level;         // none: off
    bool span = false;                  // names a span: never matches our events
  };

  // Splits at commas and skips empty pieces. Lenient: a piece that does not
  // parse is dropped and reported in `warnings` as "ignoring `{}`: {}".
  static Filter parse_lenient(std::string_view spec, std::vector<std::string>& warnings);
  // Strict: any bad piece rejects the whole text.
  static std::optional<Filter> parse_strict(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;
  bool empty() const { return directives_.empty(); }

  // Why `spec` cannot filter this service's lines, or empty when it can: a
  // piece that does not parse, or a target that is none of kTargets nor a
  // parent of one. A typo ("infoo") would otherwise be taken as a target and
  // silence everything, errors included.
  static std::string check(std::string_view spec);

 private:
  std::vector<Directive> directives_;
};

enum class Format : std::uint8_t { Text, Json };

struct Options {
  Filter filter;
  Format format = Format::Text;
  bool color = true;
};

// Formats one line, line feed included. `timestamp` is already formatted.
std::string render(const Options& o, std::string_view timestamp, Level level, std::string_view target,
                   std::string_view message, std::initializer_list<Field> fields);

// The current time as 2025-01-31T23:59:59.123456Z, or "<unknown time>".
std::string timestamp_now();

// Chooses the options: the filter variable's directives when Filter::check
// takes them (otherwise a warning says the variable was ignored), else
// `level` read leniently (warnings collect the dropped pieces); JSON only for
// exactly "json"; colour unless NO_COLOR is non-empty.
Options choose_options(const char* env_filter, std::string_view level, std::string_view format, const char* no_color,
                       std::vector<std::string>& warnings);

// Chooses the filter from TESSALINE_LOG and `level`, the format and the
// colour, and installs the process-wide logger. Warnings (an ignored
// TESSALINE_LOG, dropped directives) go to standard error.
void init(std::string_view level, std::string_view format);

// Installs given options and a sink (for tests); the sink returns false when
// the write failed.
void install(Options options, std::function<bool(std::string_view)> sink);

// Writes all of `text` to a descriptor, resuming after short writes and
// interruptions; false when a write fails (errno tells why).
bool write_all(int fd, std::string_view text);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace tessaline::log

#define TESSALINE_LOG(level, target, ...)                                  \
  do {                                                                     \
    if (::tessaline::log::enabled((level), (target)))                      \
      ::tessaline::log::emit((level), (target), __VA_ARGS__);              \
  } while (0)
