#include "identity/name_lookup.hpp"

#include <atomic>              // std::atomic
#include <condition_variable>  // std::condition_variable
#include <mutex>               // std::mutex

#include <gtest/gtest.h>

#include "directory_server.hpp"
#include "support.hpp"

namespace tessaline::translator::identity {
namespace {

using namespace identity_test;
using namespace std::chrono_literals;

// Limited names (a relay's choice) run a bounded number of lookups at once;
// a name already being looked up is joined, not looked up again; an
// unlimited name (the operator's) and an address literal are never refused.
TEST(NameLookups, LimitedNamesAreBoundedAndShared) {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> asked = 0;
  NameLookups lookups(
      [&](const std::string& host) {
        ++asked;
        std::unique_lock lock(mu);
        opened.wait(lock, [&] { return open; });
        LookupResult r;
        r.status = LookupStatus::Ok;
        r.addresses.push_back(boost::asio::ip::make_address(host == "a.test" ? "192.0.2.1" : "192.0.2.2"));
        return r;
      },
      2);
  Runtime rt;
  auto look = [&](std::string host, bool limited, std::chrono::milliseconds budget) {
    return net::co_spawn(rt.io(), lookups.lookup(std::move(host), limited, SteadyClock::now() + budget),
                         net::use_future);
  };
  auto a = look("a.test", true, 20s);
  auto b = look("b.test", true, 20s);
  ASSERT_TRUE(eventually([&] { return asked == 2; }));
  EXPECT_EQ(look("c.test", true, 20s).get().status, LookupStatus::Busy);
  EXPECT_EQ(look("a.test", true, 100ms).get().status, LookupStatus::Timeout);  // joined, not refused
  auto d = look("d.test", false, 20s);
  ASSERT_TRUE(eventually([&] { return asked == 3; }));
  auto literal = look("2001:db8::1", true, 20s).get();
  EXPECT_EQ(literal.status, LookupStatus::Ok);
  EXPECT_EQ(literal.addresses, std::vector{boost::asio::ip::make_address("2001:db8::1")});
  EXPECT_EQ(lookups.running(), 3u);

  auto a2 = look("a.test", true, 20s);  // joins the running one
  {
    std::lock_guard lock(mu);
    open = true;
  }
  opened.notify_all();
  for (auto* f : {&a, &a2}) EXPECT_EQ(f->get().addresses, std::vector{boost::asio::ip::make_address("192.0.2.1")});
  EXPECT_EQ(b.get().status, LookupStatus::Ok);
  EXPECT_EQ(d.get().status, LookupStatus::Ok);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(eventually([&] { return lookups.running() == 0; }));
  EXPECT_EQ(look("c.test", true, 20s).get().status, LookupStatus::Ok);  // room again
}

TEST(NameLookups, TheSystemsLookup) {
  if (!test::localhost_resolves()) GTEST_SKIP() << "\"localhost\" does not resolve here";
  LookupResult r = system_lookup("localhost");
  ASSERT_EQ(r.status, LookupStatus::Ok) << r.error;
  for (const auto& a : r.addresses) EXPECT_TRUE(a.is_loopback()) << a.to_string();
}

}  // namespace
}  // namespace tessaline::translator::identity
