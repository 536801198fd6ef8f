// The optional JetStream sink: every event that passes the filter, published
// once and in firehose order to a stream that consumers anywhere read at
// their own pace.
//
// Publishes are pipelined. Each carries the stream sequence it expects to
// follow, so when one fails every later one is refused rather than stored
// out of order; the sink then asks the stream what it holds last, drops what
// already landed and sends the rest again. The cursor file only moves past
// frames whose events are all acknowledged.
#pragma once

#include <atomic>              // std::atomic
#include <chrono>              // std::chrono::steady_clock
#include <condition_variable>  // std::condition_variable
#include <cstdint>             // std::int64_t
#include <deque>               // std::deque
#include <memory>              // std::shared_ptr
#include <mutex>               // std::mutex
#include <optional>            // std::optional
#include <string>              // std::string
#include <string_view>         // std::string_view
#include <thread>              // std::thread

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "metrics/metrics.hpp"
#include "nats_sink/settings.hpp"
#include "nats_sink/subject.hpp"
#include "tessaline/ipc/event.hpp"
#include "tessaline/result.hpp"

struct __natsOptions;
struct __natsConnection;
struct __jsCtx;
struct __natsMsg;
struct jsPubAck;
struct jsPubAckErr;

namespace tessaline::translator {

class NatsSink {
 public:
  // Checks what can be checked without a server (files, options); connects
  // only once started.
  static Result<std::shared_ptr<NatsSink>> create(const NatsSettings& settings, const boost::asio::any_io_executor& ex);
  ~NatsSink();
  NatsSink(const NatsSink&) = delete;
  NatsSink& operator=(const NatsSink&) = delete;

  // The thread that connects, prepares the stream and resends after failures.
  void start();
  // Ends that thread and the connection; what is not acknowledged is left to
  // the cursor.
  void stop();

  // From the upstream session, one caller at a time.
  // A frame already handed on in this process (the relay replays from the
  // cursor after a reconnect).
  bool seen(std::int64_t seq) const { return seq <= last_frame_.load(std::memory_order_acquire); }
  // An event that passed the filter; its JSON text is the message.
  void publish(const Event& e, nats::Position p);
  // The position of a frame's first event: its seq and index 0; for a frame
  // without a seq, just after the last event taken.
  nats::Position first_position(std::optional<std::int64_t> seq) const;
  // Every event of the frame has been handed to publish().
  void frame_done(std::int64_t seq);
  // The cursor that may be saved: every event of the frames up to it is in
  // the stream. No value before the first frame.
  std::optional<std::int64_t> safe_cursor() const;
  // The pending bound is reached: the caller should wait_room() before the
  // next frame.
  bool full() const { return size_.load() >= max_pending_; }
  boost::asio::awaitable<void> wait_room();

  // The task: ends with the sink's fatal error (a stream that cannot take
  // the subjects), or never.
  boost::asio::awaitable<Result<void>> run();

  // For tests and the health answer: connected with the stream ready.
  bool ready() const { return healthy_.load(); }

 private:
  enum class State : std::uint8_t { Unsent, InFlight, Failed, Acked };
  struct Entry {
    nats::Position pos;
    __natsMsg* msg = nullptr;   // ours unless in flight
    const void* sent = nullptr;  // in flight: the message the answer names
    State state = State::Unsent;
  };

  NatsSink(const NatsSettings& settings, const boost::asio::any_io_executor& ex);
  Result<void> build_options();
  void thread_main();
  bool connect();
  // Creates the stream or checks the one there. An error is fatal; false
  // means try again later.
  Result<bool> prepare_stream();
  bool resync();
  void send_locked(Entry& e);
  void pop_acked_locked();
  void update_size_locked();
  Entry* find_in_flight_locked(nats::Position p);
  void fail_locked(Entry& e, __natsMsg* msg, metrics::NatsFail reason, std::string_view text);
  // Counts, logs the first of an episode, and asks for a resync.
  void report_failure_locked(metrics::NatsFail reason, std::string_view text, std::int64_t seq,
                             std::uint64_t count = 1);
  void set_healthy_locked();
  void fatal(std::string text);
  std::string redact(std::string text) const;
  std::string servers_text() const;
  void on_ack(__natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae);
  void on_disconnected(__natsConnection* nc);
  void on_reconnected(__natsConnection* nc);
  friend struct NatsCallbacks;

  NatsSettings s_;
  std::size_t max_pending_;
  std::size_t low_water_;
  __natsOptions* opts_ = nullptr;
  __natsConnection* nc_ = nullptr;
  __jsCtx* js_ = nullptr;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::size_t in_flight_ = 0;
  std::chrono::steady_clock::time_point last_progress_;  // the last answer, or the first send after none in flight
  bool connected_ = false;
  bool ready_ = false;    // the stream is prepared
  bool broken_ = true;    // a resync is due before anything is sent
  bool stopping_ = false;
  bool closed_ = false;   // the connection's last callback ran
  bool failing_ = false;  // a failure was logged since the last resync
  std::optional<nats::Position> accepted_;  // the last event taken
  std::uint64_t next_expected_ = 0;        // the stream's last sequence, as predicted
  std::atomic<std::int64_t> last_frame_{INT64_MIN};
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> healthy_{false};

  std::string subject_;  // the publisher's scratch
  std::string did_;      // the publisher's scratch: the header wants it ending in NUL
  std::atomic<std::uint64_t>* published_ = nullptr;
  std::atomic<std::uint64_t>* acknowledged_ = nullptr;

  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Signal room_;
  std::atomic<bool> waiting_room_{false};
  Signal fatal_signal_;
  std::string fatal_text_;  // under mu_
};

// An address with any user and password in it hidden.
std::string redact_url(std::string_view url);

}  // namespace tessaline::translator
