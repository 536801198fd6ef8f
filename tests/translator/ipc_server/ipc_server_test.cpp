/*
 * Drives the IPC server over real Unix sockets and checks framing, delivery to several
 * subscribers, lag, hang-ups, size limits and how the socket file is made. The tests of the
 * running server start it on two threads, connect raw descriptors and wait until the bus counts
 * them before sending, since an event reaches only subscribers already attached. What was sent is
 * compared with the frames read back and with log lines captured through the installed sink. The
 * remaining tests call the listening and header functions directly, with no server running.
 */
#include "ipc_server/ipc_server.hpp"

#include <algorithm>  // std::count_if
#include <sys/socket.h>  // socket, connect
#include <sys/stat.h>    // stat
#include <sys/un.h>      // sockaddr_un
#include <unistd.h>      // read, close

#include <atomic>      // std::atomic
#include <cstring>     // std::memcpy
#include <filesystem>  // std::filesystem
#include <functional>  // std::function
#include <mutex>       // std::mutex
#include <thread>      // std::thread

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "metrics_since.hpp"
#include "tessaline/ipc/event.hpp"
#include "tessaline/ipc/frame.hpp"

namespace tessaline::translator {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;

// The sink appends from whichever thread logs while the test thread searches, so both sides take
// mu. Code that walks lines directly must hold it too.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  bool has(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// The listener on its own runtime, with a bus the test sends on.
class Server {
 public:
  explicit Server(std::size_t capacity = 1024) : bus_(make_event_bus(capacity).value()) {
    std::vector<std::string> warnings;
    // Installed before the server is spawned, because the wait at the end of the constructor looks
    // for a line the server logs. The "1" turns colour off, so tests can match plain text.
    log::install(log::choose_options(nullptr, "debug", "pretty", "1", warnings), [this](std::string_view line) {
      std::lock_guard lock(logs.mu);
      logs.lines.emplace_back(line);
      return true;
    });
    char tmpl[] = "/tmp/tessaline-ipc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path = dir_ + "/sock";
    { EventReceiver unused = std::move(bus_.second); }
    // The bus's own receiver has just been destroyed, so receiver_count() counts connected
    // subscribers alone and can fall back to 0.
    net::co_spawn(io_, run_ipc_server(path, bus_.first), [this](std::exception_ptr, Result<void> r) { ended = r; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // Connecting before the socket listens would fail. The wait gives up quietly after about one
    // second (500 times 2 ms), and the first connect then reports the failure.
    for (int i = 0; i < 500 && !logs.has("IPC socket listening"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Server() {
    // Stopping the context makes both run() calls return, so the joins can finish. Members are
    // then destroyed in reverse order: io_ goes before bus_, path and logs, which work still
    // pending in it may refer to.
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }
  // Waits until `n` subscribers are attached to the bus.
  void await_subscribers(std::size_t n) {
    // Waits for exactly n, not at least n, for about two seconds. A timeout is not reported here,
    // so a test that depends on the count checks it afterwards or fails on a later read.
    for (int i = 0; i < 1000 && bus_.first.receiver_count() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::size_t subscribers() const { return bus_.first.receiver_count(); }
  void send(const std::string& json) { bus_.first.send(json); }

  Logs logs;
  std::string path;
  Result<void> ended;

 private:
  std::pair<EventSender, EventReceiver> bus_;
  net::io_context io_;
  std::vector<std::thread> threads_;
  std::string dir_;
};

// An event's JSON text, `pad` bytes of it in its time member.
std::string event(std::int64_t n, std::size_t pad = 8) {
  // The number is used twice, as the event's own and inside its identity. Padding is plain letters
  // that need no JSON escape, so each unit of pad adds exactly one byte.
  return event_json(n, Identity{n, "did:x", std::string(pad, 't'), std::nullopt});
}

int connect_to(const std::string& path) {
  // Zeroed so that the copied path ends in a null byte. The path has to be shorter than sun_path,
  // and the caller closes the returned descriptor.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

bool read_exact(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    // A stream socket may hand over fewer bytes than asked, so large frames take several reads.
    // End of stream and errors both give false, even after part of the data arrived.
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One frame's payload; none at the end of the stream.
std::optional<std::string> read_frame(int fd) {
  unsigned char len[4];
  if (!read_exact(fd, len, 4)) return std::nullopt;
  // The length comes low byte first: 2C 01 00 00 is 44 + 1 * 256 = 300. The top byte is widened
  // before the shift, as shifting it as an int could reach the sign bit.
  std::uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (std::uint32_t{len[3]} << 24);
  std::string payload(n, '\0');
  if (!read_exact(fd, payload.data(), n)) return std::nullopt;
  return payload;
}

TEST(IpcServer, SubscribersGetEveryLaterFrameInOrder) {
  Server server;
  int a = connect_to(server.path), b = connect_to(server.path);
  // Without this wait the first events could be sent before both clients are attached, and they
  // would miss them. The 110 events stay well under the default capacity of 1024, so nobody lags.
  server.await_subscribers(2);
  for (int i = 0; i < 100; ++i) server.send(event(i));
  int late = connect_to(server.path);
  server.await_subscribers(3);
  for (int i = 100; i < 110; ++i) server.send(event(i));
  for (int fd : {a, b}) {
    for (int i = 0; i < 110; ++i) EXPECT_EQ(read_frame(fd), event(i)) << i;
  }
  // The late client starts with the first event sent after it connected.
  EXPECT_EQ(read_frame(late), event(100));
  EXPECT_TRUE(server.logs.has(" INFO tessaline_translator::ipc_server: IPC subscriber connected"));
  for (int fd : {a, b, late}) ::close(fd);
}

TEST(IpcServer, SlowSubscriberLagsAloneAndGoesOn) {
  // The bus holds 8 events, and 200 of just over 50000 bytes make about 10 MB, far more than a
  // socket buffer normally takes. Writes to the unread client therefore stall and the bus overruns
  // it.
  Server server(8);
  int slow = connect_to(server.path), fast = connect_to(server.path);
  server.await_subscribers(2);
  // Created before the first send, so that the loss read at the end is the loss of this test.
  test::MetricsSince since;
  constexpr int kEvents = 200;
  std::atomic<int> fast_seen{0};
  std::thread fast_reader([&] {
    for (int i = 0; i < kEvents; ++i) {
      auto f = read_frame(fast);
      EXPECT_EQ(f, event(i, 50000));
      fast_seen = i + 1;
    }
  });
  // Paced by the fast client, so only the slow one can fall behind.
  for (int i = 0; i < kEvents; ++i) {
    // After sending event i the loop waits until fast_seen is i + 1, so the fast client never has
    // more than one event outstanding and cannot lag in a bus of eight.
    server.send(event(i, 50000));
    while (fast_seen.load() <= i) std::this_thread::yield();
  }
  fast_reader.join();
  std::vector<std::int64_t> got;
  // The newest event, 199, is still on the bus when sending stops, so the slow client does reach
  // it and the loop ends there.
  while (got.empty() || got.back() != kEvents - 1) {
    auto f = read_frame(slow);
    ASSERT_TRUE(f);
    auto at = f->find("\"time_us\":");
    // The searched key, with its quotes and colon, is 10 characters long; stoll then reads digits
    // up to the next delimiter.
    got.push_back(std::stoll(f->substr(at + 10)));
  }
  auto lost = static_cast<std::uint64_t>(since("tessaline_translator_events_dropped_total", "ipc_lag"));
  EXPECT_GT(lost, 0u);
  // Every event is either received or counted as dropped, so the two add up to 200.
  EXPECT_EQ(got.size() + lost, std::size_t{kEvents});
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // After the loss come the oldest events the bus still held: the last eight.
  EXPECT_EQ(std::vector<std::int64_t>(got.end() - 8, got.end()),
            (std::vector<std::int64_t>{192, 193, 194, 195, 196, 197, 198, 199}));
  EXPECT_TRUE(server.logs.has(fmt::format(" WARN tessaline_translator::ipc_server: IPC subscriber lagged lag=")));
  ::close(slow);
  ::close(fast);
}

// A client that hangs up is let go at once, even while no events flow; one
// that only half-closes or writes to us is still a subscriber.
TEST(IpcServer, HangUpIsNoticedWithoutTraffic) {
  // gone tells whether the server has to drop the subscriber after act has run on the client's
  // descriptor.
  struct Case {
    std::string name;
    std::function<void(int)> act;
    bool gone;
  } cases[] = {
      {"close", [](int fd) { ::close(fd); }, true},
      {"shutdown both ways", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, true},
      {"shutdown of its writing side", [](int fd) { ::shutdown(fd, SHUT_WR); }, false},
      {"writes data", [](int fd) { EXPECT_EQ(::write(fd, "hello", 5), 5); }, false},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that neither the count nor the log lines of the previous case
    // can satisfy the checks.
    Server server;
    int fd = connect_to(server.path);
    server.await_subscribers(1);
    c.act(fd);
    if (c.gone) {
      server.await_subscribers(0);
      EXPECT_EQ(server.subscribers(), 0u) << c.name;
      EXPECT_TRUE(server.logs.has(" DEBUG tessaline_translator::ipc_server: IPC subscriber gone err=the subscriber hung up"))
          << c.name;
    } else {
      // Gives the server time to drop the subscriber if it were going to; the frame read below
      // then shows that delivery still works.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(server.subscribers(), 1u) << c.name;
      server.send(event(1));
      EXPECT_EQ(read_frame(fd), event(1)) << c.name;
      ::close(fd);
      server.await_subscribers(0);
    }
  }
  // Ones that hang up before they are served are let go once they are.
  {
    Server server;
    // connect() succeeds as soon as the kernel queues the connection, so the close can come before
    // the server accepts it.
    for (int i = 0; i < 20; ++i) ::close(connect_to(server.path));
    auto served = [&] {
      std::lock_guard lock(server.logs.mu);
      return std::count_if(server.logs.lines.begin(), server.logs.lines.end(),
                           [](const std::string& l) { return l.find("IPC subscriber connected") != std::string::npos; });
    };
    // A count of 0 would also hold before any client was accepted, so the test first waits, for up
    // to about ten seconds, until all 20 were logged as connected.
    for (int i = 0; i < 5000 && served() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(served(), 20);
    server.await_subscribers(0);
    EXPECT_EQ(server.subscribers(), 0u);
  }
  // Many that come and go while nothing flows leave no descriptor behind.
  Server server;
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) fds.push_back(connect_to(server.path));
  // All 200 have to be attached before they close, or the later wait for 0 could end too early.
  server.await_subscribers(200);
  for (int fd : fds) ::close(fd);
  server.await_subscribers(0);
  EXPECT_EQ(server.subscribers(), 0u);
}

TEST(IpcServer, LargestFrameIsSentAndOneByteMoreDisconnects) {
  Server server;
  int fd = connect_to(server.path);
  server.await_subscribers(1);
  // The size with an empty time string is the fixed part, so padding by the rest gives exactly
  // 4194304 bytes. Numbers 1 and 2 both have one digit, so the same overhead serves the event that
  // is one byte too long.
  std::size_t overhead = event(1, 0).size();
  std::string largest = event(1, MAX_FRAME_BYTES - overhead);
  ASSERT_EQ(largest.size(), MAX_FRAME_BYTES);
  server.send(largest);
  server.send(event(2, MAX_FRAME_BYTES - overhead + 1));
  // Valid in itself, but it must not arrive: the oversized event before it ends the connection, so
  // the client reads one frame and then end of stream.
  server.send(event(3));
  EXPECT_EQ(read_frame(fd)->size(), MAX_FRAME_BYTES);
  char more;
  EXPECT_EQ(::read(fd, &more, 1), 0);  // closed on a frame boundary
  EXPECT_TRUE(server.logs.has(
      " DEBUG tessaline_translator::ipc_server: IPC subscriber gone err=frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304\n"));
  ::close(fd);
}

TEST(IpcServer, FrameHeaderChecks) {
  // 300 is 0x012C, written low byte first. Of the two errors below, 5000000 fits in 32 bits but
  // passes the frame limit, while 2^32 does not fit at all and gets its own message.
  EXPECT_EQ(frame_header(300).value(), (std::array<std::uint8_t, 4>{0x2C, 0x01, 0, 0}));
  EXPECT_EQ(frame_header(5000000).error().message(), "frame 5000000 bytes exceeds MAX_FRAME_BYTES=4194304");
  EXPECT_EQ(frame_header(std::size_t{1} << 32).error().message(), "frame exceeds u32");
}

Result<void> listen_at(const std::string& path) {
  // Context and acceptor die on return, so a successful call leaves a socket file that nobody
  // serves, which is the leftover the next test needs.
  net::io_context io;
  net::local::stream_protocol::acceptor acceptor(io);
  return listen_ipc(acceptor, path);
}

TEST(IpcServer, SocketPaths) {
  char tmpl[] = "/tmp/tessaline-ipc-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir + "/a\0b", "paths must not contain interior null bytes"},
      {dir + "/" + std::string(120, 'x'), "path must be shorter than SUN_LEN"},
      {std::string(1, '\0') + std::string(108, 'x'), "abstract socket name must be shorter than SUN_LEN"},
      {dir + "/missing/sock", "IPC socket " + dir + "/missing/sock: No such file or directory (os error 2)"},
  };
  // A literal joined as a C string stops at its null byte, so the path is rebuilt with an explicit
  // length: three bytes keep the slash, the letter and the null.
  cases[0].path = dir + std::string("/a\0b", 3);
  for (const auto& c : cases) {
    auto r = listen_at(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A socket left by an earlier run is replaced; a regular file is not.
  std::string sock = dir + "/sock";
  ASSERT_TRUE(listen_at(sock));
  ASSERT_TRUE(fs::is_socket(sock));
  EXPECT_TRUE(listen_at(sock));
  {
    // One that a running process still serves is neither removed nor taken.
    net::io_context io;
    net::local::stream_protocol::acceptor live(io);
    // live stays open through this block, which is what sets this case apart from the abandoned
    // socket above.
    ASSERT_TRUE(listen_ipc(live, sock));
    auto second = listen_at(sock);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another process serves the IPC socket " + sock);
    // Connecting after the refused attempt shows that the path still leads to the first listener.
    int fd = connect_to(sock);
    EXPECT_TRUE(live.accept().is_open());
    ::close(fd);
  }
  std::string plain = dir + "/plain";
  { std::FILE* f = std::fopen(plain.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  auto r = listen_at(plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IPC socket " + plain + ": Address already in use (os error 98)");
  // The four bytes of "keep" are still there, so the failed bind did not touch the file.
  EXPECT_EQ(fs::file_size(plain), 4u);
  // The abstract namespace leaves no file.
  std::string abstract = std::string(1, '\0') + "tessaline-test-" + std::to_string(::getpid());
  // The leading null byte selects the abstract namespace, and the process id keeps test runs at
  // the same time from sharing a name.
  EXPECT_TRUE(listen_at(abstract));
  fs::remove_all(dir);
}

// A configured mode is the socket file's, whatever the umask: narrower
// (0600 under umask 000) or wider (0660 under umask 077). Without one the
// umask decides, as before.
TEST(IpcServer, SocketModeOverridesTheUmask) {
  char tmpl[] = "/tmp/tessaline-ipc-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  struct Case {
    mode_t umask;
    std::optional<unsigned> mode;
    unsigned want;
  } cases[] = {{000, 0600, 0600}, {077, 0660, 0660}, {022, std::nullopt, 0755}, {002, 0640, 0640}};
  for (const auto& c : cases) {
    std::string sock = dir + "/sock";
    // The umask belongs to the whole process, so it is put back straight after the call, before an
    // assertion can leave the test.
    mode_t old = ::umask(c.umask);
    net::io_context io;
    net::local::stream_protocol::acceptor acceptor(io);
    auto r = listen_ipc(acceptor, sock, c.mode);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    // st_mode also carries the file type, which the mask removes.
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.umask;
    acceptor.close();
    fs::remove(sock);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaline::translator
