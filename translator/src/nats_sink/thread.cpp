// The sink's thread: connects, watches the acknowledgements and the
// record, and resyncs after failures.
#include <pthread.h>  // pthread_setname_np

#include "nats_sink/internal.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
using namespace nats_detail;

void NatsSink::thread_main() {
  pthread_setname_np(pthread_self(), "tessaline-nats");  // for top -H and profilers
  auto delay = std::chrono::steady_clock::duration(kMinRetry);
  auto pause = [&] {
    const auto until = std::chrono::steady_clock::now() + delay;
    std::unique_lock lock(mu_);
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kTick, until - std::chrono::steady_clock::now()));
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kMaxRetry);
  };
  auto stopping = [&] { return stopping_.load(); };
  Record saved;
  {
    std::lock_guard lock(mu_);
    saved = record_;
  }
  // At most once a tick (each save is an fsync), and at the end.
  auto saved_at = std::chrono::steady_clock::now();
  auto keep_record = [&](bool at_end = false) {
    const auto t = std::chrono::steady_clock::now();
    if (!at_end && t - saved_at < kTick) return;
    saved_at = t;
    Record now;
    {
      std::lock_guard lock(mu_);
      now = record_;
    }
    if (now == saved) return;
    save_record(now);
    saved = now;
  };
  while (!stopping()) {
    keep_record();
    if (!nc_) {
      if (!connect()) {
        pause();
        continue;
      }
    }
    bool closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    // A server may announce no max_payload after the connection is made:
    // nothing could be sent on it.
    const bool no_max = natsConnection_GetMaxPayload(nc_) <= 0;
    if (closed || no_max || natsConnection_IsClosed(nc_)) {
      // The client gave up (two refused logins in a row, an error it does
      // not know): a new connection, as often as it takes.
      const char* last = nullptr;
      natsConnection_GetLastError(nc_, &last);
      std::string err = no_max ? std::string("the server announced no max_payload")
                               : redact(last && *last ? last : "closed");
      TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS connection closed, reconnecting",
                    {log::str("servers", servers_text()), log::display("err", err)});
      teardown();
      pause();
      continue;
    }
    bool ready;
    {
      std::lock_guard lock(mu_);
      ready = ready_;
    }
    if (!ready) {
      auto prepared = prepare_stream();
      if (!prepared) {
        TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS stream unusable",
                      {log::display("err", prepared.error().message())});
        fatal(prepared.error().message());
        break;
      }
      if (!*prepared) {
        pause();
        continue;
      }
      std::lock_guard lock(mu_);
      ready_ = true;
      broken_ = true;
      set_healthy_locked();
    }
    bool resync_due;
    {
      std::unique_lock lock(mu_);
      const bool idle = in_flight_ == 0;
      cv_.wait_for(lock, idle ? kTick : kAnswerPoll,
                   [&] { return stopping_ || closed_ || (broken_ && connected_) || (idle && in_flight_ > 0); });
      // Publishes whose answers stopped coming (a stream leader lost
      // without our connection noticing, a server that takes and never
      // answers) are settled by a resync.
      if (!broken_ && in_flight_ > 0 && std::chrono::steady_clock::now() - last_progress_ > kAckWait) {
        report_failure_locked(metrics::NatsFail::Timeout,
                              fmt::format("no acknowledgement for {} s ({} unanswered)", kAckWait.count(), in_flight_),
                              queue_.front().pos.seq, in_flight_);
      }
      if (stopping_) break;
      resync_due = !closed_ && broken_ && connected_;
    }
    take_answers();
    if (!resync_due) continue;
    if (resync()) {
      delay = kMinRetry;
    } else {
      pause();
    }
  }
  // What was answered before the stop counts, in the record too.
  if (nc_) take_answers();
  keep_record(true);
  teardown();
  {
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

}  // namespace tessaline::translator
