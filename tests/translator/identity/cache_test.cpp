#include "identity/cache.hpp"

#include <thread>  // std::thread

#include <gtest/gtest.h>

namespace tessaline::translator::identity {
namespace {

using std::chrono::seconds;
const SteadyClock::time_point t0{};  // a clock of the test's own
const SteadyClock::time_point never = t0 + kPracticallyNever;

TEST(LruCache, TheLeastRecentlyUsedGoesFirst) {
  std::vector<std::size_t> sizes;
  LruCache<int> cache(3, [&](std::size_t n) { sizes.push_back(n); });
  cache.put("a", 1, never);
  cache.put("b", 2, never);
  cache.put("c", 3, never);
  EXPECT_EQ(cache.get("a", t0), 1);  // a is now the most recent: b goes next
  cache.put("d", 4, never);
  EXPECT_EQ(cache.get("b", t0), std::nullopt);
  cache.put("c", 30, never);  // a replacement, now the most recent: a goes next
  cache.put("e", 5, never);
  EXPECT_EQ(cache.get("a", t0), std::nullopt);
  EXPECT_EQ(cache.get("c", t0), 30);
  EXPECT_EQ(cache.get("d", t0), 4);
  EXPECT_EQ(cache.get("e", t0), 5);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.erase("d"));
  EXPECT_FALSE(cache.erase("d"));
  EXPECT_EQ(cache.get("d", t0), std::nullopt);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 3, 3, 2}));
}

TEST(LruCache, EachEntryExpiresAtItsOwnTime) {
  LruCache<int> cache(10);
  cache.put("short", 1, t0 + seconds(60));
  cache.put("long", 2, t0 + seconds(86400));
  EXPECT_EQ(cache.get("short", t0 + seconds(59)), 1);
  EXPECT_EQ(cache.get("short", t0 + seconds(60)), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);  // the expired entry went
  EXPECT_EQ(cache.get("long", t0 + seconds(86399)), 2);
  // A replacement carries its own expiry.
  cache.put("long", 3, t0 + seconds(90000));
  EXPECT_EQ(cache.get("long", t0 + seconds(86400)), 3);
}

TEST(LruCache, SizeZeroKeepsNothing) {
  LruCache<int> cache(0);
  cache.put("a", 1, never);
  EXPECT_EQ(cache.get("a", t0), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LruCache, ThreadsShareIt) {
  LruCache<std::string> cache(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 5000; ++i) {
        std::string key = std::to_string((i * 7 + t) % 100);
        if (auto v = cache.get(key, t0)) EXPECT_EQ(*v, "v" + key);
        cache.put(key, "v" + key, never);
        if (i % 10 == 0) cache.erase(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(cache.size(), 64u);
}

}  // namespace
}  // namespace tessaline::translator::identity
