#include "base/task_group.hpp"

#include <atomic>   // std::atomic
#include <chrono>   // std::chrono
#include <string>   // std::string
#include <thread>   // std::thread
#include <vector>   // std::vector

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tessaline::translator {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// An io_context run by two threads until the test ends.
struct Runtime {
  net::io_context io{2};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  std::thread a{[this] { io.run(); }}, b{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    io.stop();
    a.join();
    b.join();
  }
};

// What a task did after its wait ended: nothing, when it was cancelled.
struct After {
  std::atomic<int> reached{0};
  std::atomic<int> done{0};
};

// A wait that lasts until cancelled, then the work a cancelled task must
// not do (a log line, a metric, a write, as the service's tasks would).
using Wait = net::awaitable<void> (*)(After&);

net::awaitable<void> timer_wait(After& after) {
  net::steady_timer t(co_await net::this_coro::executor, 1h);
  auto [ec] = co_await t.async_wait(kAwait);
  co_await stop_point();
  ++after.reached;
}

net::awaitable<void> channel_wait(After& after) {
  net::experimental::concurrent_channel<void(boost::system::error_code)> ch(co_await net::this_coro::executor, 1);
  co_await receive(ch);
  co_await stop_point();
  ++after.reached;
}

net::awaitable<void> socket_wait(After& after) {
  net::local::stream_protocol::socket x(co_await net::this_coro::executor), y(co_await net::this_coro::executor);
  net::local::connect_pair(x, y);
  char byte;
  auto [ec, n] = co_await x.async_read_some(net::buffer(&byte, 1), kAwait);
  co_await stop_point();
  ++after.reached;
}

// Without a stop point: the next wait throws, before the work after it.
net::awaitable<void> two_waits(After& after) {
  net::steady_timer t(co_await net::this_coro::executor, 1h);
  auto [ec] = co_await t.async_wait(kAwait);
  t.expires_after(1h);
  auto [ec2] = co_await t.async_wait(kAwait);
  ++after.reached;
}

TEST(TaskGroup, CancelEndsEveryKindOfWaitQuietly) {
  struct Case {
    const char* name;
    Wait wait;
  };
  for (const Case& c : {Case{"timer", timer_wait}, Case{"channel", channel_wait}, Case{"socket", socket_wait},
                        Case{"two waits", two_waits}}) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    TaskGroup group;
    After after;
    for (int i = 0; i < 8; ++i)
      group.spawn(rt.io.get_executor(), c.name, c.wait(after), [&after](std::exception_ptr) { ++after.done; });
    std::this_thread::sleep_for(50ms);  // every task parked in its wait
    EXPECT_EQ(group.running().size(), 8u);
    EXPECT_FALSE(group.wait_for(10ms));
    group.cancel();
    ASSERT_TRUE(group.wait_for(60s)) << "still running: " << group.running().size();
    EXPECT_EQ(after.reached, 0) << "work after a cancelled wait";
    EXPECT_EQ(after.done, 0) << "a cancelled task reported its end";
    EXPECT_TRUE(group.running().empty());
  }
}

net::awaitable<int> returns(int v) { co_return v; }
net::awaitable<int> throws() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(TaskGroup, TasksThatEndReportHowAndAreNoLongerAwaited) {
  Runtime rt;
  TaskGroup group;
  std::atomic<int> value{0};
  std::atomic<bool> failed{false};
  group.spawn<int>(rt.io.get_executor(), "returns", returns(7), [&](std::exception_ptr ep, int v) {
    if (!ep) value = v;
  });
  group.spawn<int>(rt.io.get_executor(), "throws", throws(), [&](std::exception_ptr ep, int) { failed = ep != nullptr; });
  ASSERT_TRUE(group.wait_for(60s));
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(failed);
}

TEST(TaskGroup, NothingStartsAfterCancel) {
  Runtime rt;
  TaskGroup group;
  group.cancel();
  After after;
  group.spawn(rt.io.get_executor(), "late", timer_wait(after), [&after](std::exception_ptr) { ++after.done; });
  EXPECT_TRUE(group.running().empty());
  EXPECT_TRUE(group.wait_for(0s));
  EXPECT_EQ(after.done, 0);
}

// A task that spawns children into another group, as a listener does its
// connections: cancelling the children's group ends them while the parent
// lives on.
TEST(TaskGroup, ChildrenAreCancelledApartFromTheirParent) {
  Runtime rt;
  TaskGroup parents, children;
  After parent_after, child_after;
  std::atomic<int> child_ran{0};
  auto child = [&]() -> net::awaitable<void> {
    ++child_ran;
    co_await timer_wait(child_after);
  };
  auto parent = [&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    for (int i = 0; i < 4; ++i) children.spawn(ex, "child", child());
    co_await timer_wait(parent_after);
  };
  parents.spawn(rt.io.get_executor(), "parent", parent());
  for (int i = 0; i < 6000 && child_ran < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(child_ran, 4);
  children.cancel();
  ASSERT_TRUE(children.wait_for(60s));
  EXPECT_EQ(parents.running().size(), 1u);
  parents.cancel();
  ASSERT_TRUE(parents.wait_for(60s));
  EXPECT_EQ(parent_after.reached + child_after.reached, 0);
}

}  // namespace
}  // namespace tessaline::translator
