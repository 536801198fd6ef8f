// Fan-out of the IPC server: the events of the bench-10k corpus go through
// the bus to 1, 4 and 16 subscribers on a real Unix socket, each read by its
// own thread. Reports events/s delivered (summed over subscribers), the IPC
// server's CPU microseconds per delivered event (its io_context threads: the
// bus and the writes) and the publisher's per event (encoding the frame and
// the bus).
#include <pthread.h>     // pthread_getcpuclockid
#include <sys/socket.h>  // socket, connect
#include <sys/un.h>      // sockaddr_un
#include <time.h>        // clock_gettime
#include <unistd.h>      // read, close

#include <atomic>     // std::atomic
#include <chrono>     // std::chrono
#include <cstring>    // std::memcpy
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string
#include <thread>     // std::thread
#include <vector>     // std::vector

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "corpus.hpp"
#include "ipc_server/ipc_server.hpp"
#include "bus/event_bus.hpp"
#include "metrics/metrics.hpp"
#include "tessaline/decode/frame.hpp"

namespace {

using namespace tessaline;
using namespace tessaline::translator;
namespace net = boost::asio;

constexpr std::size_t kBusCapacity = 10000;  // the default broadcast_buffer

// The JSON texts of the corpus's events.
const std::vector<std::string>& corpus_events() {
  static const std::vector<std::string> events = [] {
    std::vector<std::string> out;
    DecodedFrame frame;
    for (Bytes message : bench::corpus().frames) {
      if (decode_frame(message, 0, frame)) {
        for (const auto& e : frame.events) out.emplace_back(e.json);
      }
    }
    return out;
  }();
  return events;
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpu_seconds(std::thread& t) {
  clockid_t id{};
  return ::pthread_getcpuclockid(t.native_handle(), &id) == 0 ? cpu_seconds(id) : 0;
}

// A subscriber: reads frames as fast as they come and counts them.
struct Reader {
  int fd = -1;
  std::atomic<std::uint64_t> frames{0};
  std::thread thread;

  void start(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    thread = std::thread([this] {
      std::vector<char> buf(1 << 20);
      std::size_t have = 0;
      while (true) {
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        std::size_t at = 0;
        std::uint64_t got = 0;
        while (have - at >= 4) {
          std::uint32_t len = 0;
          std::memcpy(&len, buf.data() + at, 4);
          if (have - at - 4 < len) break;
          at += 4 + len;
          ++got;
        }
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
        frames.fetch_add(got, std::memory_order_release);
      }
    });
  }
  void stop() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
};

void fan_out(benchmark::State& state) {
  const auto& events = corpus_events();
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  auto bus = make_event_bus(kBusCapacity).value();
  EventSender sender = bus.first;
  { EventReceiver drop = std::move(bus.second); }  // only the subscribers hold receivers

  std::string path = "/tmp/tessaline-ipc-bench-" + std::to_string(::getpid()) + ".sock";
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  net::io_context io(static_cast<int>(workers));
  net::co_spawn(io, run_ipc_server(path, sender), net::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&io] { io.run(); });
  while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<std::unique_ptr<Reader>> readers;
  for (std::size_t i = 0; i < subscribers; ++i) {
    readers.push_back(std::make_unique<Reader>());
    readers.back()->start(path);
  }
  while (sender.receiver_count() < subscribers) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto slowest = [&] {
    std::uint64_t m = UINT64_MAX;
    for (const auto& r : readers) m = std::min(m, r->frames.load(std::memory_order_acquire));
    return m;
  };
  auto server_cpu = [&] {
    double s = 0;
    for (auto& t : pool) s += cpu_seconds(t);
    return s;
  };

  std::uint64_t sent = 0;
  double cpu_before = server_cpu();
  double publish_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    for (const auto& e : events) {
      // Stay within the ring, as a publisher that subscribers keep up with.
      while (sent - slowest() >= kBusCapacity / 2) {
        sender.wake();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      // Woken in bursts, as the upstream session does.
      sender.publish(e);
      if (++sent % 1024 == 0) sender.wake();
    }
    sender.wake();
    while (slowest() < sent) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  double cpu = server_cpu() - cpu_before;
  double publish_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - publish_before;

  double delivered = static_cast<double>(sent * subscribers);
  state.counters["events/s"] = benchmark::Counter(delivered, benchmark::Counter::kIsRate);
  state.counters["server_us/event"] = cpu * 1e6 / delivered;
  state.counters["publish_us/event"] = publish_cpu * 1e6 / static_cast<double>(sent);
  state.counters["lag_drops"] = static_cast<double>(metrics::events_dropped().get("ipc_lag"));

  for (auto& r : readers) r->stop();
  io.stop();
  for (auto& t : pool) t.join();
  ::unlink(path.c_str());
}

BENCHMARK(fan_out)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
