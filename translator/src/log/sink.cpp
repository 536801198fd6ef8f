// The process-wide logger: the options chosen at start-up and the sink that
// writes whole lines, one at a time.
#include "log/log.hpp"

#include <atomic>   // std::atomic
#include <cerrno>   // errno
#include <cstdlib>  // std::getenv
#include <cstring>  // std::strerror
#include <memory>   // std::unique_ptr
#include <mutex>    // std::mutex
#include <vector>   // std::vector
#include <unistd.h> // write

#include <fmt/format.h>  // fmt::format

#include "log/render.hpp"
#include "tessaline/decode/error.hpp"  // append_debug_quoted

namespace tessaline::log {

namespace {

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
  render_into(line, l->options, timestamp_now(), level, target, message, fields);
  std::lock_guard lock(l->write_mu);
  if (!l->sink(line)) {
    write_all(STDERR_FILENO, fmt::format("failed to write log line: {} (os error {})\n", std::strerror(errno), errno));
  }
}

}  // namespace tessaline::log
