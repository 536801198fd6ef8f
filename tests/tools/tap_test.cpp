// tessaline-tap as its users run it: a real process reading from a socket
// this test serves, with its output and exit status checked.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tessaline::test::read_file;

std::string frame(const std::string& payload) {
  std::string f(4, '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return f + payload;
}

struct TapRun {
  int status = -1;
  std::string out, err;
};

class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tap-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    sock_ = (dir_ / "sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the tap with `args`, serves `bytes` to it (when `serve`), closes
  // the connection and waits for the tap to end.
  TapRun run(std::vector<std::string> args, const std::string& bytes, bool serve = true) {
    ::unlink(sock_.c_str());
    int listener = -1;
    if (serve) {
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
      EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      EXPECT_EQ(::listen(listener, 1), 0);
    }
    std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), TESSALINE_TAP);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, TESSALINE_TAP, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (serve) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_GE(conn, 0);
      // Written whole; a tap that stops early (--count) makes the rest fail.
      for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = ::send(conn, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(conn);
      ::close(listener);
    }
    TapRun r;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  fs::path dir_;
  std::string sock_;
};

// Frames of every size up to the largest the service sends, several larger
// than the tap's read buffer, each printed whole as one line in order.
TEST_F(TapTest, PrintsEveryFrameAsOneLine) {
  std::vector<std::string> payloads = {"{}", R"({"kind":"commit"})", std::string(3 << 20, 'a'),
                                       R"({"kind":"identity"})", std::string(4 << 20, 'b'), ""};
  std::string bytes, want;
  for (const auto& p : payloads) {
    bytes += frame(p);
    want += p + "\n";
  }
  TapRun r = run({sock_}, bytes);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == want) << "output of " << r.out.size() << " bytes, not " << want.size();
  EXPECT_EQ(r.err, "");
}

TEST_F(TapTest, EndsAtTheCountOrWhereTheStreamBreaks) {
  std::string three = frame("1") + frame("2") + frame("3");
  TapRun counted = run({sock_, "--count", "2"}, three);
  EXPECT_EQ(counted.status, 0);
  EXPECT_EQ(counted.out, "1\n2\n");

  // The frames before the break are printed; the broken one is reported.
  TapRun broken = run({sock_}, frame("1") + frame("22").substr(0, 5));
  EXPECT_EQ(broken.status, 0);
  EXPECT_EQ(broken.out, "1\n");
  EXPECT_EQ(broken.err, "tessaline-tap: the connection ended inside a frame\n");

  TapRun missing = run({sock_}, "", false);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: cannot connect to " + sock_ + ": No such file or directory (os error 2)\n");
}

}  // namespace
