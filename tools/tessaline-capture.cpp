// tessaline-capture: records a live firehose into the corpus format that
// tessaline-decode and tessaline-replay read, through the service's own
// connection code (TLS, pings, deadlines and errors behave the same).
//
// Each binary message becomes one record: a 4-byte little-endian length,
// then the message, written in one system call and taken back if the write
// falls short, so a stop at any moment or a dropped connection leaves only
// whole records. An existing file is appended to once it is checked to end
// on a record boundary.
#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat
#include <sys/uio.h>   // writev
#include <unistd.h>    // close, ftruncate, pread

#include <cerrno>       // errno
#include <charconv>     // std::from_chars
#include <cstdint>      // std::uint64_t
#include <cstdlib>      // std::getenv
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "base/sys_error.hpp"
#include "upstream/connection.hpp"
#include "upstream/supervisor.hpp"
#include "upstream/ws_client.hpp"

namespace {

namespace net = boost::asio;
using namespace tessaline;
using namespace tessaline::translator;

constexpr std::string_view kUsage = "Usage: tessaline-capture URL OUT [--cursor N] [--frames N | --secs S]\n";
constexpr std::string_view kHelp = R"(
Records every binary message of the firehose at URL (ws:// or wss://) into OUT
as a corpus file, which tessaline-decode and tessaline-replay read. It connects
as the service does (TLS with the system's roots, pings answered, the same
deadlines) and logs the same lines on standard error (TESSALINE_LOG sets the
level). An existing OUT is appended to if it ends on a whole record.

Options:
  --cursor N    asks the relay for the frames after sequence number N
  --frames N    stops after N messages
  --secs S      stops after S seconds (a decimal number)
  -h, --help    prints this text

It also stops at SIGINT or SIGTERM and when the relay ends the connection, then
prints how many frames it wrote and why it stopped. Each record is written
whole, so a stop at any moment leaves a valid file.

Exit status: 0 after a stop, a limit or the relay's end of the connection; 1
when the connection failed or OUT cannot be written; 2 for a bad argument.
)";

// Filled by parse_args alone. Zero can stand for "no limit" because an explicit 0 is refused for
// both limits, while 0 is a valid cursor, so its absence needs the optional.
struct Options {
  std::string url;
  std::string out;
  std::optional<std::int64_t> cursor;
  std::uint64_t frames = 0;  // 0: no limit
  double secs = 0;           // 0: no limit
};

// Succeeds only if the number takes up the whole of `s`: "12x" parses as 12 but stops at the x, so
// it is refused, as are an empty string and a value too large for T.
template <class T>
bool parse_number(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The options, or the text of what is wrong with them.
tl::expected<Options, std::string> parse_args(int argc, char** argv) {
  Options o;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves `i` onto the value, so the loop's own step then passes it. The next argument is taken
    // whatever it looks like: in "--cursor --frames", "--frames" becomes the value and fails to
    // parse as a number.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (a == "--cursor") {
      auto v = value();
      if (!v) return tl::unexpected(std::string("--cursor needs a value"));
      std::int64_t n;
      if (!parse_number(*v, n) || n < 0)
        return tl::unexpected(fmt::format("invalid --cursor value '{}': a sequence number, 0 or more", *v));
      o.cursor = n;
    } else if (a == "--frames") {
      auto v = value();
      if (!v) return tl::unexpected(std::string("--frames needs a value"));
      if (!parse_number(*v, o.frames) || o.frames == 0)
        return tl::unexpected(fmt::format("invalid --frames value '{}': a count of 1 or more", *v));
    } else if (a == "--secs") {
      auto v = value();
      if (!v) return tl::unexpected(std::string("--secs needs a value"));
      // Written as !(secs > 0) so that NaN, which from_chars accepts, is refused too. The upper
      // bound shuts out infinity and keeps the later conversion to clock ticks in range: 1e9
      // seconds is 1e18 nanoseconds, which fits in 64 bits.
      if (!parse_number(*v, o.secs) || !(o.secs > 0) || o.secs > 1e9)
        return tl::unexpected(fmt::format("invalid --secs value '{}': seconds, more than 0", *v));
    } else if (a.starts_with("-") && a.size() > 1) {
      return tl::unexpected(fmt::format("unexpected argument '{}'", a));
    } else {
      // A lone "-" also lands here and is treated as an ordinary name, not as standard output.
      positional.push_back(a);
    }
  }
  if (positional.size() < 2) return tl::unexpected(std::string("a URL and an output file are needed"));
  if (positional.size() > 2) return tl::unexpected(fmt::format("unexpected argument '{}'", positional[2]));
  if (o.frames != 0 && o.secs != 0) return tl::unexpected(std::string("--frames and --secs cannot be used together"));
  o.url = positional[0];
  o.out = positional[1];
  // Checked only for validity, the parsed form being dropped, so that a bad URL exits with 2
  // before OUT is created or opened.
  if (auto u = parse_ws_url(o.url); !u) return tl::unexpected(fmt::format("invalid URL '{}': {}", o.url, u.error().message()));
  return o;
}

// The output file: whole records appended, nothing else.
class CorpusFile {
 public:
  ~CorpusFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Must succeed before append or sync is called. Only a regular file has a size to walk and can
  // be cut back, so a pipe or device skips the record check here, and the truncation and sync
  // later.
  Result<void> open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(Error(fmt::format("cannot open {}: {}", path, os_error_text(errno))));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(Error(fmt::format("cannot examine {}: {}", path, os_error_text(errno))));
    regular_ = S_ISREG(st.st_mode);
    if (regular_) return check_records(static_cast<std::uint64_t>(st.st_size));
    return {};
  }

  // Writes the length low byte first, then the message: 300 bytes gives the header 2C 01 00 00. An
  // error means that this record was not completed.
  Result<void> append(tessaline::Bytes message) {
    auto len = static_cast<std::uint32_t>(message.size());
    std::uint8_t head[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                            static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
    iovec parts[2] = {{head, 4}, {const_cast<std::uint8_t*>(message.data()), message.size()}};
    std::size_t total = 4 + message.size(), done = 0;
    // Each pass resumes where the last write stopped. With done = 2, both parts remain and the
    // header starts 2 bytes in; with done = 10, the header is finished and the message resumes at
    // its byte 6.
    while (done < total) {
      iovec* iov = parts;
      int count = 2;
      std::size_t skip = done;
      if (skip >= 4) {
        iov = &parts[1];
        count = 1;
        skip -= 4;
      }
      // `skip` is counted from the start of the part, so the entry is restored after the call;
      // otherwise a second short write would add its offset to the first one's.
      iovec first = iov[0];
      iov[0].iov_base = static_cast<std::uint8_t*>(iov[0].iov_base) + skip;
      iov[0].iov_len -= skip;
      ssize_t n = ::writev(fd_, iov, count);
      iov[0] = first;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved before ftruncate can overwrite errno. A write that returns 0 sets no errno, so it
        // is reported as EIO.
        int err = n < 0 ? errno : EIO;
        // A part-written record is taken back, so the file stays whole.
        if (regular_ && done != 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
          return fail(Error(fmt::format("cannot write {}: {}; its last record could not be taken back: {}", path_,
                                        os_error_text(err), os_error_text(errno))));
        }
        return fail(Error(fmt::format("cannot write {}: {}", path_, os_error_text(err))));
      }
      done += static_cast<std::size_t>(n);
    }
    // Advanced only after a complete record, so size_ is the last record boundary and the length
    // to cut back to.
    size_ += total;
    return {};
  }

  // Brings out write errors that the system reports only when data reaches the disk.
  Result<void> sync() {
    if (regular_ && ::fdatasync(fd_) != 0)
      return fail(Error(fmt::format("cannot write {}: {}", path_, os_error_text(errno))));
    return {};
  }

 private:
  // Walks the record lengths of what the file holds.
  Result<void> check_records(std::uint64_t size) {
    // fd_ is write-only, so the walk needs a descriptor of its own, and an existing file must be
    // readable as well as writable.
    int rd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (rd < 0) return fail(Error(fmt::format("cannot read {}: {}", path_, os_error_text(errno))));
    // `pos` is a record boundary and never passes `size`, so the subtractions below cannot wrap.
    // In a 20-byte file with lengths 6 and 6 it goes 0, 10, 20; were the second length 7, only 6
    // bytes would follow it and the walk would stop at 10. An empty file passes at once.
    std::uint64_t pos = 0;
    while (pos < size) {
      std::uint8_t head[4];
      if (size - pos < 4 || ::pread(rd, head, 4, static_cast<off_t>(pos)) != 4) break;
      // Widened before shifting, since a top byte of 0x80 or more shifted by 24 would overflow an
      // int.
      std::uint64_t len = std::uint64_t{head[0]} | std::uint64_t{head[1]} << 8 | std::uint64_t{head[2]} << 16 |
                          std::uint64_t{head[3]} << 24;
      if (size - pos - 4 < len) break;
      pos += 4 + len;
    }
    ::close(rd);
    if (pos != size)
      return fail(Error(fmt::format("{} does not end on a whole record (at offset {} of {} bytes): not a corpus "
                                    "file, or one cut short; refusing to append to it",
                                    path_, pos, size)));
    size_ = size;
    return {};
  }

  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  std::uint64_t size_ = 0;
};

// Owned by main, so the counts can still be read once the connection and its handler are done.
struct Tally {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  bool limit_reached = false;
};

// Keeps references only: the file and the tally must outlive it.
class CaptureHandler final : public MessageHandler {
 public:
  CaptureHandler(CorpusFile& file, Tally& tally, std::uint64_t limit) : file_(file), tally_(tally), limit_(limit) {}

  Result<Next> on_binary(tessaline::Bytes message) override {
    // Written before it is counted, so the tally covers only whole records; a failed write goes
    // back to the connection as the error.
    if (auto r = file_.append(message); !r) return fail(std::move(r.error()));
    ++tally_.frames;
    tally_.bytes += message.size();
    // The message that reaches the limit is already in the file: with a limit of 3, the third is
    // kept and then Stop is returned.
    if (limit_ != 0 && tally_.frames >= limit_) {
      tally_.limit_reached = true;
      return Next::Stop;
    }
    return Next::Continue;
  }
  // Text frames are logged but neither recorded nor counted towards the limit.
  void on_text(std::size_t len) override {
    TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "unexpected text frame", {log::unum("len", len)});
  }
  void after_message(Clock::time_point) override {}
  void at_clean_end() override {}

 private:
  CorpusFile& file_;
  Tally& tally_;
  std::uint64_t limit_;
};

}  // namespace

int main(int argc, char** argv) {
  // Looked for before parsing, so help wins even when other arguments are wrong or missing.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      fmt::print("{}{}", kUsage, kHelp);
      return 0;
    }
  }
  auto opt = parse_args(argc, argv);
  if (!opt) {
    fmt::print(stderr, "error: {}\n{}", opt.error(), kUsage);
    return 2;
  }

  std::vector<std::string> warnings;
  auto log_options = log::choose_options(std::getenv("TESSALINE_LOG"), "info", "text", std::getenv("NO_COLOR"), warnings);
  // Printed directly because the logger is not installed until the next step.
  for (const auto& w : warnings) fmt::print(stderr, "{}\n", w);
  log::install(std::move(log_options), [](std::string_view line) { return log::write_all(STDERR_FILENO, line); });

  // Declared before `io`, as is the tally, so both outlive a connection task that is still
  // suspended when `io` is destroyed.
  CorpusFile file;
  if (auto r = file.open(opt->out); !r) {
    fmt::print(stderr, "error: {}\n", r.error().message());
    return 1;
  }

  net::io_context io;
  Tally tally;
  std::string stopped_by;
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    // The wait also completes when it is cancelled at the connection's end, which must not be
    // recorded as a signal.
    if (ec) return;
    stopped_by = sig == SIGINT ? "SIGINT" : "SIGTERM";
    io.stop();
  });
  net::steady_timer limit(io);
  // The clock starts before the connection is made, so connecting counts towards the limit.
  if (opt->secs > 0) {
    limit.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(opt->secs)));
    limit.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      stopped_by = "the time limit";
      io.stop();
    });
  }

  std::string url = connection_url(opt->url, opt->cursor);
  MakeHandler make = [&](const net::any_io_executor&, MessageHandler::Clock::time_point) {
    return std::make_unique<CaptureHandler>(file, tally, opt->frames);
  };
  // Stays empty when a signal or the time limit stops `io` before the connection task finishes.
  std::optional<Result<void>> ended;
  net::co_spawn(io, run_connection(url, std::move(make)), [&](std::exception_ptr e, Result<void> r) {
    if (e) r = fail(Error("the connection task failed"));
    ended = std::move(r);
    // Without these two cancels the pending waits would keep io.run() going after the connection
    // has ended.
    signals.cancel();
    limit.cancel();
  });
  io.run();

  int status = 0;
  std::string why;
  // The order matters: `ended` is consulted last, since a stop can leave it empty and a frame
  // limit should be named as such whatever the connection returned.
  if (!stopped_by.empty()) {
    why = "stopped by " + stopped_by;
  } else if (tally.limit_reached) {
    why = "the frame limit was reached";
  } else if (ended && *ended) {
    why = "the relay ended the connection";
  } else {
    why = fmt::format("the connection failed: {}", ended ? ended->error().message() : "unknown");
    status = 1;
  }
  // Done after every kind of ending, a failed connection included; an error here makes the exit
  // status 1 even after a normal stop.
  if (auto r = file.sync(); !r) {
    fmt::print(stderr, "error: {}\n", r.error().message());
    status = 1;
  }
  // Counts this run only, and message bytes without headers: three messages of 100 bytes show as
  // 300 while the file grows by 312.
  fmt::print(stderr, "captured {} frames ({} bytes) to {}; {}\n", tally.frames, tally.bytes, opt->out, why);
  return status;
}
