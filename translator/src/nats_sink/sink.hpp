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
#include <unordered_map>       // std::unordered_map
#include <utility>             // std::pair
#include <vector>              // std::vector

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "metrics/metrics.hpp"
#include "nats_sink/answer.hpp"
#include "nats_sink/settings.hpp"
#include "nats_sink/subject.hpp"
#include "tessaline/ipc/event.hpp"
#include "tessaline/result.hpp"

struct __natsOptions;
struct __natsConnection;
struct __jsCtx;
struct __natsMsg;
struct __natsSubscription;

namespace tessaline::translator {

class NatsSink : public std::enable_shared_from_this<NatsSink> {
 public:
  // Checks what can be checked without a server (files, options) and reads
  // the sink's record at `record_path`; connects only once started.
  static Result<std::shared_ptr<NatsSink>> create(const NatsSettings& settings, const boost::asio::any_io_executor& ex,
                                                  std::string record_path = {});
  ~NatsSink();
  NatsSink(const NatsSink&) = delete;
  NatsSink& operator=(const NatsSink&) = delete;

  // The thread that connects, prepares the stream and resends after failures.
  void start();
  // Ends that thread and the connection within a bounded time, whatever the
  // client does; what is not acknowledged is left to the cursor.
  void stop();

  // From the upstream session, one caller at a time.
  // A connection to the relay starts from this cursor (none: the live end).
  void upstream_from(std::optional<std::int64_t> cursor);
  // Where a frame's events go: the position of its first event, or none for
  // a frame this process already handed on (the relay replays from the
  // cursor after a reconnect). A frame without a seq takes the position
  // after the last event taken, or the one it had when the relay sent it
  // before. A seq that goes back or jumps far ahead starts a new epoch.
  std::optional<nats::Position> frame_start(std::optional<std::int64_t> seq, std::string_view message);
  // An event that passed the filter; its JSON text is the message.
  void publish(const Event& e, nats::Position p);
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
  // stop() left the sink thread inside the client: the process should end
  // without waiting on anything that thread may hold.
  bool abandoned() const { return abandoned_.load(); }
  // False while events wait and none was acknowledged for ack_stall_secs.
  bool storing() const;
  // Its part of /health: "NATS sink disconnected", "NATS sink not storing",
  // or empty.
  std::string health() const;

 private:
  enum class State : std::uint8_t { Unsent, InFlight, Failed, Acked };
  struct Entry {
    nats::Position pos;
    std::string data;  // subject, NUL, DID, NUL, JSON: a message is built from it for each send
    std::uint32_t subject_len = 0;
    std::uint32_t did_len = 0;
    std::uint64_t bytes = 0;       // as the server counts it against max_payload
    std::uint64_t stream_seq = 0;  // in flight: the sequence the stream must give it
    std::uint64_t token = 0;       // in flight: the reply subject's last token, which its answer names
    State state = State::Unsent;
  };
  // What the sink keeps across restarts beside the cursor file.
  struct Record {
    std::uint32_t epoch = 0;
    std::optional<nats::Position> acked;  // the last event acknowledged
    std::uint64_t stream_seq = 0;         // its sequence in the stream
    friend bool operator==(const Record&, const Record&) = default;
  };

  NatsSink(const NatsSettings& settings, const boost::asio::any_io_executor& ex, std::string record_path);
  Result<void> build_options();
  Result<void> load_record();
  void save_record(const Record& r);
  void thread_main();
  bool connect();
  // Gives back the connection whatever its state; what was in flight is
  // resent on the next.
  void teardown();
  bool learn_max_payload();
  // Creates the stream or checks the one there. An error is fatal; false
  // means try again later.
  Result<bool> prepare_stream();
  bool resync();
  void send_locked(Entry& e);
  void skip_too_large_locked(Entry& e);
  void take_back_locked();
  void pop_acked_locked();
  void update_size_locked();
  Entry* find_in_flight_locked(std::uint64_t token);
  void fail_locked(Entry& e, metrics::NatsFail reason, std::string_view text);
  // Counts, logs the first of an episode, and asks for a resync.
  void report_failure_locked(metrics::NatsFail reason, std::string_view text, std::int64_t seq,
                             std::uint64_t count = 1);
  void set_healthy_locked();
  void fatal(std::string text);
  std::string redact(std::string text) const;
  std::string servers_text() const;
  // The sink thread's: settles what the answers that came say.
  void take_answers();
  void settle_locked(Entry& e, const nats::PublishAnswer& a);
  void free_messages();
  void on_disconnected(__natsConnection* nc);
  void on_reconnected(__natsConnection* nc);
  friend struct NatsCallbacks;

  NatsSettings s_;
  std::string record_path_;
  std::size_t max_pending_;
  std::size_t low_water_;
  __natsOptions* opts_ = nullptr;
  __natsConnection* nc_ = nullptr;  // the sink thread's
  __jsCtx* js_ = nullptr;           // the sink thread's
  // Answers to publishes come here and wait until the sink thread takes
  // them, many at a time: no thread wakes for each.
  __natsSubscription* answers_ = nullptr;  // the sink thread's
  std::string reply_prefix_;                // under mu_: "<inbox>."
  std::uint64_t next_token_ = 0;            // under mu_
  std::vector<__natsMsg*> written_;         // under mu_: published, freed by the sink thread
  std::vector<__natsMsg*> taken_;                                          // the sink thread's
  std::vector<std::pair<std::uint64_t, nats::PublishAnswer>> read_;        // the sink thread's
  std::vector<__natsMsg*> to_free_;                                        // the sink thread's
  std::thread thread_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // under done_mu_: the sink thread has given everything back
  std::atomic<bool> abandoned_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  // The last events acknowledged, kept a while: a stream found behind its
  // acknowledgements gets them again.
  std::deque<Entry> recent_;
  std::size_t in_flight_ = 0;
  std::chrono::steady_clock::time_point last_progress_;  // the last answer, or the first send after none in flight
  bool connected_ = false;
  bool ready_ = false;    // the stream is prepared
  bool broken_ = true;    // a resync is due before anything is sent
  // Set without the lock too: a thread stuck inside the client may hold it.
  std::atomic<bool> stopping_{false};
  bool closed_ = false;   // the connection's last callback ran
  bool failing_ = false;  // a failure was logged since the last resync
  bool record_failing_ = false;  // the sink thread's: a save failed and was logged
  std::string connect_error_;    // the sink thread's: the failure last logged
  std::string stream_error_;     // the sink thread's: the stream failure last logged
  std::int64_t max_payload_ = 0;  // the server's, learned at each connection
  std::optional<nats::Position> accepted_;  // the last event taken
  std::uint64_t next_expected_ = 0;        // the stream's last sequence, as predicted
  std::uint64_t stream_msgs_ = 0;          // messages the stream holds, as far as the sink knows
  Record record_;                          // the last acknowledged, and the epoch
  // The session's side (one caller): the relay's seqs.
  std::optional<std::int64_t> cursor_sent_;
  std::optional<std::int64_t> connection_last_;  // the last seq of this connection
  std::optional<std::int64_t> last_frame_;       // the last seq handed on in this epoch
  bool jumped_ = false;                          // this epoch began with a seq far ahead
  std::uint64_t epoch_frames_ = 0;               // frames handed on in this epoch
  std::deque<std::pair<std::uint64_t, nats::Position>> seqless_;  // recent frames without a seq, by hash
  std::unordered_map<std::uint64_t, std::size_t> seqless_here_;  // by hash: how many this connection sent
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> healthy_{false};
  std::atomic<std::int64_t> waiting_since_{0};  // steady ns: events wait with no answer since; 0: none wait
  std::chrono::steady_clock::duration stall_;

  std::atomic<std::uint64_t>* published_ = nullptr;
  std::atomic<std::uint64_t>* acknowledged_ = nullptr;

  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Signal room_;
  std::atomic<bool> waiting_room_{false};
  Signal fatal_signal_;
  std::string fatal_text_;  // under mu_
};


}  // namespace tessaline::translator
