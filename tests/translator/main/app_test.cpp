/*
 * Checks how the translator's main code prints errors, waits on its tasks and turns the outcome
 * into a log line and an exit status. The supervision tests go through run_tasks, which gives
 * supervise an io_context running on two threads and hands back the Outcome that names what ended
 * the wait. The coroutine forever plays a task that keeps running, so each case chooses which
 * neighbour ends first. The logging test captures lines through an installed sink and compares
 * them without their timestamps.
 */
#include "main/app.hpp"

#include <csignal>  // raise
#include <thread>   // std::thread

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace tessaline::translator {
namespace {

namespace net = boost::asio;

// A single cause is printed without a number; several are numbered from 0, outermost first.
// Continuation lines then align under the text: four spaces plus the width of "0: " make the seven
// before "cont".
TEST(FormatReport, CausesAreIndentedAndNumberedWhenSeveral) {
  EXPECT_EQ(format_report(Error("plain")), "Error: plain\n");
  EXPECT_EQ(format_report(Error("No such file or directory (os error 2)").context("load config from x.toml")),
            "Error: load config from x.toml\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(format_report(Error("line one\nline two").context("load config from y")),
            "Error: load config from y\n\nCaused by:\n    line one\n    line two\n");
  EXPECT_EQ(format_report(Error("root\ncont").context("middle").context("top")),
            "Error: top\n\nCaused by:\n    0: middle\n    1: root\n       cont\n");
}

// Runs supervise() over the given tasks with two worker threads.
Outcome run_tasks(std::vector<TaskSpec> tasks) {
  net::io_context io;
  // Without the guard, run() could return on both threads if it found no work before supervise had
  // started any.
  auto work = net::make_work_guard(io);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  Outcome o = supervise(io, std::move(tasks));
  work.reset();
  // Releasing the guard is not enough: a forever timer may still have most of its hour to wait, so
  // stop() is what lets the joins return.
  io.stop();
  a.join();
  b.join();
  std::signal(SIGINT, SIG_DFL);
  return o;
}

net::awaitable<Result<void>> forever() {
  net::steady_timer t(co_await net::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(net::use_awaitable);
  co_return Result<void>{};
}

TEST(Supervise, TheFirstTaskToEndDecides) {
  auto ok = [] () -> net::awaitable<Result<void>> { co_return Result<void>{}; };
  auto failed = []() -> net::awaitable<Result<void>> { co_return fail(Error("cause").context("bind failed")); };
  auto panics = []() -> net::awaitable<Result<void>> {
    throw std::runtime_error("boom");
    // Never reached, but it makes this lambda a coroutine; without it the throw would happen in
    // the call itself, not while the awaitable runs.
    co_return Result<void>{};
  };

  Outcome o = run_tasks({{"upstream", forever}, {"ipc_server", ok}, {"metrics", forever}});
  EXPECT_EQ(o.kind, Outcome::Kind::Ok);
  EXPECT_EQ(o.task, "ipc_server");

  o = run_tasks({{"upstream", forever}, {"ipc_server", forever}, {"metrics", failed}});
  EXPECT_EQ(o.kind, Outcome::Kind::Failed);
  EXPECT_EQ(o.task, "metrics");
  EXPECT_EQ(o.err, "bind failed");  // the outermost message only

  o = run_tasks({{"upstream", panics}, {"ipc_server", forever}});
  EXPECT_EQ(o.kind, Outcome::Kind::Panicked);
  EXPECT_EQ(o.task, "upstream");
  EXPECT_EQ(o.err, "task 1 panicked with message \"boom\"");
}

TEST(Supervise, SigintAndSigtermEndTheWait) {
  for (int signal : {SIGINT, SIGTERM}) {
    std::thread killer([signal] {
      // Gives supervise time to take over the signal; raised earlier, its default action would end
      // the test program.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::raise(signal);
    });
    Outcome o = run_tasks({{"upstream", forever}});
    killer.join();
    EXPECT_EQ(o.kind, Outcome::Kind::Signal);
    EXPECT_EQ(o.signal, signal);
    EXPECT_EQ(exit_status(o), 0);
  }
  // A failure is not reported as success.
  EXPECT_EQ(exit_status({Outcome::Kind::Failed, "metrics", "bind failed"}), 1);
  EXPECT_EQ(exit_status({Outcome::Kind::Panicked, "upstream", "task 1 panicked"}), 1);
  EXPECT_EQ(exit_status({Outcome::Kind::Ok, "ipc_server", {}}), 0);
}

TEST(LogOutcome, OneLinePerOutcome) {
  std::vector<std::string> lines;
  std::vector<std::string> w;
  log::install(log::choose_options(nullptr, "info", "pretty", "1", w), [&](std::string_view l) {
    // The level is right-aligned to five columns, so cutting a fixed 28 characters leaves " INFO"
    // with its leading space and "ERROR" without one.
    lines.emplace_back(l.substr(28));  // drop the timestamp
    return true;
  });
  log_outcome({Outcome::Kind::Signal, {}, {}, SIGINT});
  log_outcome({Outcome::Kind::Signal, {}, {}, SIGTERM});
  log_outcome({Outcome::Kind::Ok, "ipc_server", {}});
  log_outcome({Outcome::Kind::Failed, "metrics", "Address already in use (os error 98)"});
  log_outcome({Outcome::Kind::Panicked, "upstream", "task 1 panicked"});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], " INFO tessaline_translator: SIGINT received, shutting down\n");
  EXPECT_EQ(lines[1], " INFO tessaline_translator: SIGTERM received, shutting down\n");
  EXPECT_EQ(lines[2], " INFO tessaline_translator: task returned Ok task=\"ipc_server\"\n");
  EXPECT_EQ(lines[3], "ERROR tessaline_translator: task exited with error task=\"metrics\" "
                      "err=Address already in use (os error 98)\n");
  EXPECT_EQ(lines[4], "ERROR tessaline_translator: task panicked or was cancelled task=\"upstream\" err=task 1 panicked\n");
}

}  // namespace
}  // namespace tessaline::translator
