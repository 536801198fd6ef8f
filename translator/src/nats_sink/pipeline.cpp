// The publish pipeline: events sent in order, each acknowledgement checked,
// failures counted and reported once per episode.
#include "nats_sink/internal.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
using namespace nats_detail;

void NatsSink::update_size_locked() {
  size_.store(queue_.size());
  metrics::nats_pending().set(static_cast<std::int64_t>(queue_.size()));
  if (queue_.empty()) waiting_since_.store(0, std::memory_order_relaxed);
  else if (waiting_since_.load(std::memory_order_relaxed) == 0) waiting_since_.store(steady_ns(), std::memory_order_relaxed);
  if (queue_.size() <= low_water_ && waiting_room_.exchange(false)) room_.try_send(boost::system::error_code{});
}

void NatsSink::set_healthy_locked() {
  bool h = connected_ && ready_;
  healthy_ = h;
  metrics::nats_connected().set(h ? 1 : 0);
}

void NatsSink::skip_too_large_locked(Entry& e) {
  // The server would refuse it each time: resending would stop the whole
  // service behind it.
  e.state = State::Acked;
  e.stream_seq = 0;
  metrics::nats_failed().add(metrics::label(metrics::NatsFail::TooLarge), 1);
  TESSALINE_LOG(log::Level::Error, log::kTargetNats,
                "NATS event larger than the server's max_payload, skipped: raise max_payload in the server's "
                "configuration",
                {log::num("seq", e.pos.seq), log::unum("index", e.pos.index), log::unum("size", e.bytes),
                 log::num("max_payload", max_payload_)});
}

void NatsSink::send_locked(Entry& e) {
  if (max_payload_ > 0 && e.bytes > static_cast<std::uint64_t>(max_payload_)) {
    skip_too_large_locked(e);
    return;
  }
  char expected[24], seq[24], index[12];
  *fmt::format_to(expected, "{}", next_expected_) = '\0';
  *fmt::format_to(seq, "{}", e.pos.seq) = '\0';
  *fmt::format_to(index, "{}", e.pos.index) = '\0';
  auto id = nats::message_id(e.pos);
  const char* subject = e.data.c_str();
  const char* did = subject + e.subject_len + 1;
  const char* json = did + e.did_len + 1;
  // Each publish names its own reply subject: the answer says which it is.
  const std::uint64_t token = ++next_token_;
  char reply[160];
  *fmt::format_to_n(reply, sizeof reply - 1, "{}{}", reply_prefix_, token).out = '\0';
  natsMsg* msg = nullptr;
  if (natsMsg_Create(&msg, subject, reply, json, static_cast<int>(e.data.size() - e.subject_len - e.did_len - 2)) !=
      NATS_OK)
    throw std::bad_alloc();
  if (natsMsgHeader_Set(msg, kMsgIdHeader, id.text) != NATS_OK || natsMsgHeader_Set(msg, kSeqHeader, seq) != NATS_OK ||
      natsMsgHeader_Set(msg, kIndexHeader, index) != NATS_OK || natsMsgHeader_Set(msg, kDidHeader, did) != NATS_OK ||
      natsMsgHeader_Set(msg, kExpectedHeader, expected) != NATS_OK) {
    natsMsg_Destroy(msg);
    throw std::bad_alloc();
  }
  // The entry keeps what a resend needs: the message goes once written.
  natsStatus st = natsConnection_PublishMsg(nc_, msg);
  // Freed by the sink thread a batch at a time: the library hands each
  // message it frees to its collector thread, which a lone one wakes.
  written_.push_back(msg);
  if (st != NATS_OK) {
    if (st == NATS_MAX_PAYLOAD) {
      // The client holds the limit of the server's last INFO, which may
      // have changed it, or left it out (then nothing could be sent).
      const std::int64_t now = natsConnection_GetMaxPayload(nc_);
      if (now <= 0) {
        closed_ = true;
        e.state = State::Unsent;
        report_failure_locked(metrics::NatsFail::Disconnected, "the server announced no max_payload", e.pos.seq);
        cv_.notify_all();
        return;
      }
      max_payload_ = now;
      skip_too_large_locked(e);
      return;
    }
    // Not sent (no connection, or its buffer is full): it goes again after
    // the next resync.
    e.state = State::Unsent;
    report_failure_locked(metrics::NatsFail::Disconnected, status_text(st), e.pos.seq);
    cv_.notify_all();
    return;
  }
  e.token = token;
  e.state = State::InFlight;
  e.stream_seq = ++next_expected_;
  if (in_flight_++ == 0) {
    last_progress_ = std::chrono::steady_clock::now();
    // The sink thread looks for answers while publishes are out.
    cv_.notify_all();
  }
  published_->fetch_add(1, std::memory_order_relaxed);
}

NatsSink::Entry* NatsSink::find_in_flight_locked(std::uint64_t token) {
  // Answers come in order, and tokens rise along the queue: the entry is
  // nearly always the oldest in flight.
  for (Entry& e : queue_)
    if (e.state == State::InFlight && e.token == token) return &e;
  return nullptr;
}

void NatsSink::take_back_locked() {
  // Whatever is in flight is resent: its answer may never come, and a late
  // one no longer names what is in flight.
  for (Entry& e : queue_) {
    if (e.state != State::InFlight) continue;
    e.state = State::Failed;
    e.token = 0;
  }
  in_flight_ = 0;
}

void NatsSink::pop_acked_locked() {
  bool popped = false;
  while (!queue_.empty() && queue_.front().state == State::Acked) {
    // Skipped ones (too large) have no sequence and are not kept.
    if (queue_.front().stream_seq > 0) {
      recent_.push_back(std::move(queue_.front()));
      if (recent_.size() > kRecent) recent_.pop_front();
    }
    queue_.pop_front();
    popped = true;
  }
  if (popped) {
    if (!queue_.empty()) waiting_since_.store(steady_ns(), std::memory_order_relaxed);
    update_size_locked();
  }
}

void NatsSink::fail_locked(Entry& e, metrics::NatsFail reason, std::string_view text) {
  e.state = State::Failed;
  report_failure_locked(reason, text, e.pos.seq);
}

void NatsSink::report_failure_locked(metrics::NatsFail reason, std::string_view text, std::int64_t seq,
                                     std::uint64_t count) {
  metrics::nats_failed().add(metrics::label(reason), count);
  // One line per episode: the refusals that follow the first failure are
  // its consequence.
  if (!failing_) {
    failing_ = true;
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS publish failed, will resend",
                  {log::str("reason", metrics::label(reason)), log::display("err", redact(std::string(text))),
                   log::num("seq", seq)});
  }
  broken_ = true;
}

void NatsSink::take_answers() {
  if (!answers_) return;
  constexpr std::size_t kBatch = 256;
  for (;;) {
    // Taken and read without the lock; settled under it in one go.
    taken_.clear();
    read_.clear();
    std::size_t no_responders = 0;
    bool idle = false;
    // As many as wait: asking for one more costs the library an error text.
    int waiting = 0;
    if (natsSubscription_GetPending(answers_, &waiting, nullptr) != NATS_OK) waiting = 0;
    for (int i = 0; i < waiting && taken_.size() < kBatch; ++i) {
      natsMsg* m = nullptr;
      natsStatus st = natsSubscription_NextMsg(&m, answers_, 0);
      if (st == NATS_NO_RESPONDERS) {
        ++no_responders;
        continue;
      }
      if (st != NATS_OK || !m) break;
      taken_.push_back(m);
    }
    const bool more = taken_.size() + no_responders >= kBatch;
    for (natsMsg* m : taken_) {
      std::string_view subject = natsMsg_GetSubject(m);
      std::uint64_t token = 0;
      if (subject.starts_with(reply_prefix_)) {
        subject.remove_prefix(reply_prefix_.size());
        std::from_chars(subject.data(), subject.data() + subject.size(), token);
      }
      const char* data = natsMsg_GetData(m);
      read_.emplace_back(token, nats::read_publish_answer(
                                    {data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(m))}));
    }
    {
      std::lock_guard lock(mu_);
      // The written messages go with the answers, in one batch.
      taken_.insert(taken_.end(), written_.begin(), written_.end());
      written_.clear();
      for (auto& [token, answer] : read_)
        if (Entry* e = token ? find_in_flight_locked(token) : nullptr) settle_locked(*e, answer);
      // The library keeps the answer and says only that a publish found no
      // stream: the oldest in flight is failed, the resync takes back the rest.
      nats::PublishAnswer none;
      none.refused = none.no_responders = true;
      for (; no_responders > 0; --no_responders) {
        auto e = std::find_if(queue_.begin(), queue_.end(), [](const Entry& q) { return q.state == State::InFlight; });
        if (e == queue_.end()) break;
        settle_locked(*e, none);
      }
      pop_acked_locked();
      idle = in_flight_ == 0;
    }
    // Freed together once the burst is answered (or many wait): each lone
    // free wakes the client's collector thread.
    to_free_.insert(to_free_.end(), taken_.begin(), taken_.end());
    if (idle || to_free_.size() >= 4 * kBatch) free_messages();
    if (!more) return;
  }
}

void NatsSink::free_messages() {
  for (natsMsg* m : to_free_) natsMsg_Destroy(m);
  to_free_.clear();
}

void NatsSink::settle_locked(Entry& e, const nats::PublishAnswer& a) {
  --in_flight_;
  e.token = 0;
  if (a.refused) {
    using metrics::NatsFail;
    if (a.no_responders) {
      fail_locked(e, NatsFail::NoResponders, natsStatus_GetText(NATS_NO_RESPONDERS));
    } else {
      fail_locked(e, a.err_code == nats::kWrongLastSequence ? NatsFail::OutOfOrder : NatsFail::Rejected,
                  a.description.empty() ? fmt::format("JetStream error {}", a.err_code) : a.description);
    }
    return;
  }
  // Only the answer the expected-sequence header implies says that this
  // message is stored where it must be.
  const bool stream_ok = a.readable && a.stream == s_.stream;
  if (stream_ok && a.duplicate) {
    // Stored before under the same id (a resend inside the duplicate
    // window): stored, though not where the pipeline expected.
    e.state = State::Acked;
    broken_ = true;
  } else if (!stream_ok || a.seq != e.stream_seq) {
    fail_locked(e, metrics::NatsFail::BadAck,
                a.readable ? fmt::format("acknowledgement names stream {} sequence {}, expected {} sequence {}",
                                         a.stream.empty() ? "(none)" : a.stream, a.seq, s_.stream, e.stream_seq)
                           : std::string("acknowledgement is not a JSON object"));
    return;
  } else {
    e.state = State::Acked;
  }
  last_progress_ = std::chrono::steady_clock::now();
  acknowledged_->fetch_add(1, std::memory_order_relaxed);
  ++stream_msgs_;
  e.stream_seq = a.seq;
  if (!record_.acked || *record_.acked < e.pos) {
    record_.acked = e.pos;
    if (!a.duplicate) record_.stream_seq = a.seq;
  }
}

}  // namespace tessaline::translator
