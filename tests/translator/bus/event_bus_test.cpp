#include "bus/event_bus.hpp"

#include <atomic>  // std::atomic
#include <thread>  // std::thread

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tessaline/ipc/event.hpp"

namespace tessaline::translator {
namespace {

namespace net = boost::asio;
using Status = Received::Status;

// An event's JSON text, with `n` as its time.
std::string ev(std::int64_t n, std::size_t did_len = 0) {
  std::string did = did_len ? std::string(did_len, 'd') : "did:plc:" + std::to_string(n);
  return event_json(n, Identity{0, did, "", std::nullopt});
}

// The time_us of a published event, read back from its JSON text.
std::int64_t time_of(const Published& p) {
  auto json = p.json();
  auto at = json.find("\"time_us\":");
  EXPECT_NE(at, json.npos) << json;
  return std::stoll(std::string(json.substr(at + 10)));
}

EventSender bus(std::size_t capacity) {
  auto b = make_event_bus(capacity);
  EXPECT_TRUE(b);
  return std::move(b->first);  // the initial receiver is dropped
}

TEST(EventBus, CapacityIsRoundedUpAndZeroRefused) {
  EXPECT_EQ(bus(1).capacity(), 1u);
  EXPECT_EQ(bus(3).capacity(), 4u);
  EXPECT_EQ(bus(10000).capacity(), 16384u);
  auto zero = make_event_bus(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "the event bus needs a capacity of at least 1");
  EXPECT_FALSE(make_event_bus(std::size_t{1} << 62));
}

TEST(EventBus, SendWithoutReceiversIsDiscarded) {
  EventSender tx = bus(4);
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(ev(1)));
  // No backlog for receivers that come later.
  EventReceiver rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().status, Status::Empty);
  EXPECT_TRUE(tx.send(ev(2)));
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, Status::Event);
  EXPECT_EQ(time_of(r.event), 2);
}

TEST(EventBus, EveryReceiverSeesEveryEventInOrder) {
  EventSender tx = bus(8);
  EventReceiver a = tx.subscribe();
  tx.send(ev(1));
  EventReceiver b = tx.subscribe();  // sees only what comes after
  tx.send(ev(2));
  tx.send(ev(3));
  for (int want : {1, 2, 3}) EXPECT_EQ(time_of(a.try_recv().event), want);
  for (int want : {2, 3}) EXPECT_EQ(time_of(b.try_recv().event), want);
  EXPECT_EQ(a.try_recv().status, Status::Empty);
}

TEST(EventBus, ALaggingReceiverLearnsHowManyItMissed) {
  EventSender tx = bus(4);
  EventReceiver slow = tx.subscribe();
  EventReceiver fast = tx.subscribe();
  for (int i = 1; i <= 10; ++i) {
    tx.send(ev(i));
    EXPECT_EQ(time_of(fast.try_recv().event), i);
  }
  auto lag = slow.try_recv();
  ASSERT_EQ(lag.status, Status::Lagged);
  EXPECT_EQ(lag.missed, 6u);
  for (int want : {7, 8, 9, 10}) EXPECT_EQ(time_of(slow.try_recv().event), want);
  EXPECT_EQ(slow.try_recv().status, Status::Empty);
}

// Past the byte bound the oldest events go exactly as when the ring wraps;
// the newest stays whatever its size. The backlog counts what a receiver
// has yet to deliver, lost events not included.
TEST(EventBus, TheByteBoundDropsTheOldestAsLag) {
  auto big = [](std::int64_t n) { return ev(n, 1000); };
  std::size_t frame = Published::from_json(big(10)).held_bytes();
  auto b = make_event_bus(64, 3 * frame + frame / 2);
  ASSERT_TRUE(b);
  EventSender tx = std::move(b->first);
  { EventReceiver initial = std::move(b->second); }
  EventReceiver slow = tx.subscribe();
  EventReceiver fast = tx.subscribe();
  for (int i = 11; i <= 20; ++i) {  // of one width: every frame the same size
    tx.send(big(i));
    EXPECT_LE(tx.held_bytes(), 3 * frame + frame / 2);
  }
  EXPECT_EQ(tx.held_bytes(), 3 * frame);
  EXPECT_EQ(tx.max_backlog(), 3u);
  auto lag = slow.try_recv();
  ASSERT_EQ(lag.status, Status::Lagged);
  EXPECT_EQ(lag.missed, 7u);
  for (int want : {18, 19, 20}) EXPECT_EQ(time_of(slow.try_recv().event), want);
  EXPECT_EQ(tx.max_backlog(), 3u);  // taken is not yet delivered
  slow.delivered();
  EXPECT_EQ(tx.max_backlog(), 3u);  // the fast one has taken nothing
  while (fast.try_recv().status != Status::Empty) {
  }
  fast.delivered();
  EXPECT_EQ(tx.max_backlog(), 0u);
  EXPECT_EQ(tx.held_bytes(), 0u);  // every receiver took every event

  // A bound smaller than one event keeps just the newest.
  auto tiny = make_event_bus(64, 1);
  ASSERT_TRUE(tiny);
  EventSender t = std::move(tiny->first);
  { EventReceiver initial = std::move(tiny->second); }
  EventReceiver rx = t.subscribe();
  t.send(big(1));
  t.send(big(2));
  EXPECT_EQ(rx.try_recv().missed, 1u);
  EXPECT_EQ(time_of(rx.try_recv().event), 2);
  EXPECT_EQ(make_event_bus(1, 0).error().message(), "the event bus needs room for at least 1 byte");
}

// Taking several at once: the lag report first and alone, then at most `max`
// events in order, then Empty, and the close once the sender is gone.
TEST(EventBus, ManyAtOnce) {
  EventSender tx = bus(4);
  EventReceiver rx = tx.subscribe();
  for (int i = 1; i <= 7; ++i) tx.send(ev(i));
  std::vector<Published> got;
  auto lag = rx.try_recv_many(got, 10);
  ASSERT_EQ(lag.status, Status::Lagged);
  EXPECT_EQ(lag.missed, 3u);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(rx.try_recv_many(got, 3).status, Status::Event);
  EXPECT_EQ(rx.try_recv_many(got, 3).status, Status::Event);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(time_of(got[static_cast<std::size_t>(i)]), i + 4);
  EXPECT_EQ(rx.try_recv_many(got, 3).status, Status::Empty);
  { EventSender gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv_many(got, 3).status, Status::Closed);
  EXPECT_EQ(got.size(), 4u);
}

TEST(EventBus, ClosesAfterTheLastSenderAndTheRemainingEvents) {
  EventSender tx = bus(4);
  EventReceiver rx = tx.subscribe();
  EventSender copy = tx;
  tx.send(ev(1));
  { EventSender gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status, Status::Event);
  EXPECT_EQ(rx.try_recv().status, Status::Empty);  // one sender is still alive
  copy.send(ev(2));
  EXPECT_TRUE(copy.publish(ev(3)));  // published, never woken: the leaving sender shows it
  { EventSender gone = std::move(copy); }
  EXPECT_EQ(time_of(rx.try_recv().event), 2);
  EXPECT_EQ(time_of(rx.try_recv().event), 3);
  EXPECT_EQ(rx.try_recv().status, Status::Closed);
}

TEST(EventBus, EventsAreFreedOnceEveryReceiverTookThem) {
  EventSender tx = bus(4);
  EventReceiver a = tx.subscribe();
  Published held;
  {
    EventReceiver b = tx.subscribe();
    tx.send(ev(1));
    held = a.try_recv().event;
    EXPECT_EQ(held.use_count(), 2);  // a's copy and the ring's, kept for b
  }  // b leaves without reading
  EXPECT_EQ(held.use_count(), 1);
}

TEST(EventBus, AsyncReceiversWakeForEachSend) {
  net::io_context io;
  EventSender tx = bus(64);
  EventReceiver rx = tx.subscribe();
  std::vector<std::int64_t> got;
  bool closed = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        while (true) {
          Received r = co_await rx.recv();
          if (r.status == Status::Closed) {
            closed = true;
            co_return;
          }
          got.push_back(time_of(r.event));
        }
      },
      net::detached);
  std::thread producer([&] {
    for (int i = 0; i < 20; ++i) tx.send(ev(i));
    EventSender gone = std::move(tx);
  });
  io.run();
  producer.join();
  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(EventBus, PublishedEventsWaitForTheWake) {
  net::io_context io;
  EventSender tx = bus(64);
  EventReceiver rx = tx.subscribe();
  std::vector<std::int64_t> got;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        Received r = co_await rx.recv();
        got.push_back(time_of(r.event));
        for (r = rx.try_recv(); r.status == Status::Event; r = rx.try_recv()) got.push_back(time_of(r.event));
      },
      net::detached);
  io.poll();  // the receiver now waits
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.publish(ev(i)));
  io.poll();
  EXPECT_TRUE(got.empty());
  // Not even a receiver that looks without waiting sees them yet.
  EventReceiver other = tx.subscribe();
  EXPECT_TRUE(tx.publish(ev(3)));
  EXPECT_EQ(other.try_recv().status, Status::Empty);
  EXPECT_EQ(rx.try_recv().status, Status::Empty);
  tx.wake();
  EXPECT_EQ(time_of(other.try_recv().event), 3);
  io.run();
  EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST(EventBus, ManySendersAndReceiversAcrossThreads) {
  constexpr int kSenders = 4, kReceivers = 4, kPerSender = 5000;
  net::io_context io;
  EventSender tx = bus(256);
  std::vector<EventReceiver> rxs;
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  std::atomic<std::uint64_t> events{0}, missed{0};
  std::atomic<int> closed{0};
  for (auto& rx : rxs) {
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          std::int64_t last[kSenders];
          std::fill(std::begin(last), std::end(last), -1);
          while (true) {
            Received r = co_await rx.recv();
            if (r.status == Status::Closed) break;
            if (r.status == Status::Lagged) {
              missed += r.missed;
              continue;
            }
            // Per sender, events arrive in send order.
            auto sender = static_cast<std::size_t>(time_of(r.event) / kPerSender);
            EXPECT_GT(time_of(r.event), last[sender]);
            last[sender] = time_of(r.event);
            ++events;
          }
          ++closed;
        },
        net::detached);
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([tx, s]() mutable {
      for (int i = 0; i < kPerSender; ++i) tx.send(ev(s * kPerSender + i));
    });
  }
  { EventSender gone = std::move(tx); }
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  for (auto& t : senders) t.join();
  t1.join();
  t2.join();
  EXPECT_EQ(closed.load(), kReceivers);
  // Nothing is lost without being counted.
  EXPECT_EQ(events + missed, std::uint64_t{kReceivers} * kSenders * kPerSender);
}

}  // namespace
}  // namespace tessaline::translator
