// tessaline-tap: connects to the translator's IPC socket, or reads its
// JetStream stream, and prints each event's JSON text as one line on
// standard output.
#include <cerrno>        // errno
#include <charconv>      // std::from_chars
#include <chrono>        // std::chrono::steady_clock
#include <csignal>       // std::signal
#include <cstring>       // std::strerror, std::memcpy, std::memmove
#include <memory>        // std::make_unique_for_overwrite
#include <poll.h>        // poll
#include <string>        // std::string
#include <string_view>   // std::string_view
#include <sys/socket.h>  // socket, connect
#include <sys/stat.h>    // stat
#include <sys/un.h>      // sockaddr_un
#include <unistd.h>      // read, write

#include <fmt/format.h>

#include "tap_nats.hpp"

// Writes the whole of `s`, since one write() may take only part of it. A call interrupted by a
// signal is repeated; any other error, or a write of zero bytes, gives false with the rest
// unwritten. An empty `s` gives true without a system call.
bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// 1 MiB: the input buffer's first size. The buffer doubles when a single frame does not fit.
constexpr std::size_t kReadBytes = 1 << 20;
constexpr std::string_view kUsage =
    "Usage: tessaline-tap SOCKET [--count N] [--stats]\n"
    "       tessaline-tap --nats URL --subject FILTER [--durable NAME] [--stream NAME] [--count N]\n"
    "                     [--idle-exit SECS] [--caught-up] [--creds FILE | --user U --password P | --token T] [--tls-ca FILE]\n";
constexpr std::string_view kHelp = R"(
Prints what a subscriber of tessaline-translator receives: each event's JSON
as one line on standard output.

From the service's Unix socket (SOCKET: its ipc_socket_path):
  --count N          exits after N events
  --stats            prints events/s by kind once a second on standard error
It exits when the service goes away.

From the NATS JetStream stream (--nats), as a program on another machine reads
it:
  --nats URL         the server: nats://HOST:PORT or tls://HOST:PORT, several
                     separated by commas
  --subject FILTER   the subjects to read: tessaline.> for every event,
                     tessaline.commit.app.bsky.feed.> for the feed's commits
  --durable NAME     a durable consumer: resumes after the last event it
                     acknowledged; without one it reads from the stream's first
  --stream NAME      the stream; by default the one that holds the subjects
  --count N          exits after N events
  --idle-exit SECS   exits after SECS seconds (1 to 86400) without an event
  --caught-up        exits once everything the stream holds for the subject has
                     been printed (what arrives meanwhile included)
  --creds FILE       logs in with a credentials file; or --user U --password P,
                     or --token T
  --tls-ca FILE      the authority that signed a tls:// server's certificate

  -h, --help         prints this text

Exit status: 0 after --count, --idle-exit, --caught-up, SIGINT or the end of the socket's
service; 1 when the socket or the server cannot be read; 2 for a bad argument.
)";

// Running totals by event kind, never reset: main() keeps the copy of the last report and prints
// the difference as the rate.
struct Stats {
  std::uint64_t commit = 0, identity = 0, account = 0, other = 0;
  // Looks for the first "kind" key in the text instead of parsing the JSON, so it depends on the
  // exact spelling, with no space around the colon. Text without the key counts as other.
  void count(std::string_view json) {
    auto k = json.find("\"kind\":\"");
    // The key with its colon and opening quote is 8 characters, and the next 8 are enough to tell
    // the kinds apart: commit and account with their closing quote, identity without, as it fills
    // all 8.
    std::string_view kind = k == std::string_view::npos ? std::string_view() : json.substr(k + 8, 8);
    if (kind.starts_with("commit\"")) ++commit;
    else if (kind.starts_with("identity")) ++identity;
    else if (kind.starts_with("account\"")) ++account;
    else ++other;
  }
  std::uint64_t total() const { return commit + identity + account + other; }
};

}  // namespace

// Parses the arguments, then either hands over to tap_nats() or runs the socket loop below. A bad
// argument returns 2 before anything is connected.
int main(int argc, char** argv) {
  // With the default action, writing to a closed pipe would kill the process. Ignored, the signal
  // leaves write() to fail with EPIPE, which write_all() reports as false.
  std::signal(SIGPIPE, SIG_IGN);
  std::string path;
  std::uint64_t count = 0;  // 0: no limit
  bool stats = false;
  TapNatsOptions nats;
  bool use_nats = false;
  bool use_nats_only = false;  // an option of the stream's given
  // NATS options, each with its value.
  const std::pair<std::string_view, std::string*> nats_values[] = {
      {"--nats", &nats.url},       {"--subject", &nats.subject},        {"--durable", &nats.durable},
      {"--stream", &nats.stream},  {"--creds", &nats.credentials_file}, {"--user", &nats.user},
      {"--password", &nats.password}, {"--token", &nats.token},        {"--tls-ca", &nats.tls_ca_file}};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool taken = false;
    // A match moves `i` on to the value while `a` keeps the option's name, so the rest of the
    // table cannot match the value by mistake.
    for (const auto& [name, target] : nats_values) {
      if (a != name) continue;
      if (i + 1 >= argc) {
        fmt::print(stderr, "error: {} needs a value\n{}", a, kUsage);
        return 2;
      }
      *target = argv[++i];
      // The other options of the table only fill their field; --nats alone selects the stream.
      use_nats = use_nats || a == "--nats";
      taken = true;
    }
    if (taken) continue;
    if (a == "-h" || a == "--help") {
      fmt::print("{}{}", kUsage, kHelp);
      return 0;
    } else if (a == "--idle-exit" && i + 1 < argc) {
      std::string_view v = argv[++i];
      std::uint64_t secs = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      // The whole text must be a number: "5s" parses as 5 but leaves `p` at the "s", and is
      // refused. The upper limit also keeps the conversion below far from overflow: 86400 seconds
      // are 86400000 ms.
      if (ec != std::errc() || p != v.data() + v.size() || secs == 0 || secs > 86400) {
        fmt::print(stderr, "error: --idle-exit needs seconds, 1 to 86400, not {}\n{}", v, kUsage);
        return 2;
      }
      nats.idle_ms = secs * 1000;
    } else if (a == "--caught-up") {
      nats.caught_up = true;
      use_nats_only = true;
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "--count" && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), count);
      // Zero is refused because a `count` of 0 stands for no limit.
      if (ec != std::errc() || p != v.data() + v.size() || count == 0) {
        fmt::print(stderr, "error: --count needs a positive number, not {}\n{}", v, kUsage);
        return 2;
      }
    } else if (!a.starts_with("-") && path.empty()) {
      path = a;
    } else {
      // Also reached by a second socket path, and by --count or --idle-exit as the last argument,
      // since their branches ask for a following value.
      fmt::print(stderr, "error: unexpected argument {}\n{}", a, kUsage);
      return 2;
    }
  }
  // Checked after the loop, so that the order of the options does not matter.
  if (use_nats_only && !use_nats) {
    fmt::print(stderr, "error: --caught-up reads a stream: it needs --nats\n{}", kUsage);
    return 2;
  }
  if (use_nats) {
    if (!path.empty() || stats) {
      fmt::print(stderr, "error: --nats reads the stream, not a socket: give one or the other\n{}", kUsage);
      return 2;
    }
    if (nats.subject.empty()) {
      fmt::print(stderr, "error: --nats needs --subject, such as tessaline.> or tessaline.commit.app.bsky.feed.>\n{}",
                 kUsage);
      return 2;
    }
    // NATS separates the tokens of a subject with dots, and a consumer's name becomes one token of
    // its API subjects.
    if (nats.durable.find('.') != std::string::npos) {
      fmt::print(stderr, "error: a --durable name cannot contain '.'\n");
      return 2;
    }
    nats.count = count;
    return tap_nats(nats);
  }
  if (path.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave at least one byte of sun_path free: memcpy copies no terminator, and the
  // zeroed `addr` supplies it.
  if (path.size() >= sizeof addr.sun_path) {
    fmt::print(stderr, "error: socket path too long: {}\n", path);
    return 1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved at once, because the stat() below may overwrite errno.
    int err = errno;
    // A file that is there but no socket gets the same refusal as a socket
    // nobody serves; say which it is.
    struct stat st {};
    if (err == ECONNREFUSED && ::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      fmt::print(stderr, "error: cannot connect to {}: not a socket (give the service's ipc_socket_path)\n", path);
      return 1;
    }
    fmt::print(stderr, "error: cannot connect to {}: {} (os error {})\n", path, std::strerror(err), err);
    if (err == ECONNREFUSED) fmt::print(stderr, "(no process serves this socket: is tessaline-translator running?)\n");
    return 1;
  }

  // Input: bytes [0, filled) of `in`, the first incomplete frame at `at`.
  // Not a std::string: it would zero every byte it grows by before a read.
  std::size_t capacity = kReadBytes;
  auto in = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t filled = 0, at = 0;
  std::string out;
  out.reserve(2 * kReadBytes);
  std::uint64_t printed = 0;
  Stats now, last;
  auto next_report = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    // With --stats the wait happens in poll(), which ends when a report is due, so reports go on
    // while no event arrives. Without it the loop blocks in read().
    if (stats) {
      auto t = std::chrono::steady_clock::now();
      if (t >= next_report) {
        fmt::print(stderr, "events/s: {} (commit {}, identity {}, account {})\n", now.total() - last.total(),
                   now.commit - last.commit, now.identity - last.identity, now.account - last.account);
        last = now;
        // Counted from the time the report was due, not from now, so small delays do not add up.
        next_report += std::chrono::seconds(1);
        // After a long stall the missed reports are skipped: due at 10.0 s but reached at 13.4 s,
        // the next would be 11.0 s, already past, so it becomes 14.4 s.
        if (next_report < t) next_report = t + std::chrono::seconds(1);
      }
      pollfd p{fd, POLLIN, 0};
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_report - t).count();
      // Zero is the timeout: go round and print the report. Data or a hang-up gives a nonzero
      // result, and the read() below tells which it was.
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(wait, 0))) == 0) continue;
    }
    // Each pass ends with the unfinished frame moved to the front, so a full buffer holds nothing
    // but the start of one frame. Without growing it, read() would be asked for 0 bytes and its 0
    // taken for the end of the service.
    if (filled == capacity) {  // one frame larger than the buffer
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
      std::memcpy(bigger.get(), in.get(), filled);
      in = std::move(bigger);
      capacity *= 2;
    }
    ssize_t n = ::read(fd, in.get() + filled, capacity - filled);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the service closing the connection, which exits with 0; a read error exits with 1.
    // Bytes still held at this point belong to a frame that never became complete.
    if (n <= 0) {
      if (n < 0) fmt::print(stderr, "error: read from {}: {}\n", path, std::strerror(errno));
      if (at < filled) fmt::print(stderr, "tessaline-tap: the connection ended inside a frame\n");
      write_all(STDOUT_FILENO, out);
      return n < 0 ? 1 : 0;
    }
    filled += static_cast<std::size_t>(n);
    // A frame is a 4-byte length, lowest byte first, and then that many bytes of JSON. One read
    // may bring several frames or only part of one.
    while (filled - at >= 4) {
      std::uint32_t len = 0;
      // Goes from the highest byte down: bytes 05 01 00 00 give 0, 0, 1, then 0x105, which is 261.
      // The cast to an unsigned byte keeps a negative char from filling the upper bits.
      for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<std::uint8_t>(in[at + static_cast<std::size_t>(i)]);
      // The loop's condition guarantees 4 bytes, so the subtraction cannot wrap. An incomplete
      // frame stays in place, length included, and is looked at again after the next read.
      if (filled - at - 4 < len) break;
      // A view into `in`, valid only until the memmove below, so the text is copied to `out`
      // first.
      std::string_view json(in.get() + at + 4, len);
      out.append(json);
      out.push_back('\n');
      if (stats) now.count(json);
      at += 4 + len;
      // `printed` advances only when a limit is set. At the limit the lines gathered so far are
      // written out, and later frames already in the buffer are dropped.
      if (count != 0 && ++printed == count) {
        write_all(STDOUT_FILENO, out);
        return 0;
      }
    }
    // Moves the unfinished frame to the front to make room for the next read. The two ranges may
    // overlap, which memcpy does not allow.
    std::memmove(in.get(), in.get() + at, filled - at);
    filled -= at;
    at = 0;
    if (!write_all(STDOUT_FILENO, out)) return 0;  // the reader of our output is gone
    out.clear();
  }
}
