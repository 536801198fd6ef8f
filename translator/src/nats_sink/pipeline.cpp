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
  natsMsg* msg = nullptr;
  if (natsMsg_Create(&msg, subject, nullptr, json, static_cast<int>(e.data.size() - e.subject_len - e.did_len - 2)) !=
      NATS_OK)
    throw std::bad_alloc();
  if (natsMsgHeader_Set(msg, kMsgIdHeader, id.text) != NATS_OK || natsMsgHeader_Set(msg, kSeqHeader, seq) != NATS_OK ||
      natsMsgHeader_Set(msg, kIndexHeader, index) != NATS_OK || natsMsgHeader_Set(msg, kDidHeader, did) != NATS_OK ||
      natsMsgHeader_Set(msg, kExpectedHeader, expected) != NATS_OK) {
    natsMsg_Destroy(msg);
    throw std::bad_alloc();
  }
  // No per-message wait (the library's costs a timer per publish): the
  // sink thread watches for answers that stop coming.
  jsPubOptions po;
  jsPubOptions_Init(&po);
  natsMsg* sent = msg;
  natsStatus st = js_PublishMsgAsync(js_, &msg, &po);
  if (st != NATS_OK) {
    if (msg) natsMsg_Destroy(msg);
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
  e.sent = sent;  // the library's until the answer
  e.state = State::InFlight;
  e.stream_seq = ++next_expected_;
  if (in_flight_++ == 0) last_progress_ = std::chrono::steady_clock::now();
  published_->fetch_add(1, std::memory_order_relaxed);
}

NatsSink::Entry* NatsSink::find_in_flight_locked(nats::Position p, const void* msg) {
  auto it = std::lower_bound(queue_.begin(), queue_.end(), p, [](const Entry& e, nats::Position q) { return e.pos < q; });
  if (it == queue_.end() || it->pos != p || it->state != State::InFlight || it->sent != msg) return nullptr;
  return &*it;
}

void NatsSink::take_back_locked() {
  // Whatever is in flight is resent: its answer may never come, and a late
  // one no longer names what is in flight.
  for (Entry& e : queue_) {
    if (e.state != State::InFlight) continue;
    e.state = State::Failed;
    e.sent = nullptr;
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

void NatsSink::on_ack(natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae) {
  std::unique_lock lock(mu_);
  // Answers come in order: the oldest entry is nearly always the one.
  Entry* e = nullptr;
  for (std::size_t i = 0; i < queue_.size() && i < 4 && !e; ++i)
    if (queue_[i].state == State::InFlight && queue_[i].sent == msg) e = &queue_[i];
  if (!e) {
    lock.unlock();
    auto pos = position_of(msg);
    lock.lock();
    e = pos ? find_in_flight_locked(*pos, msg) : nullptr;
  }
  if (!e) {
    // Taken back by a resync meanwhile.
    lock.unlock();
    natsMsg_Destroy(msg);
    return;
  }
  --in_flight_;
  e->sent = nullptr;
  if (pa) {
    // Only the answer the expected-sequence header implies says that this
    // message is stored where it must be.
    const bool stream_ok = pa->Stream && s_.stream == pa->Stream;
    if (stream_ok && pa->Duplicate) {
      // Stored before under the same id (a resend inside the duplicate
      // window): stored, though not where the pipeline expected.
      e->state = State::Acked;
      broken_ = true;
    } else if (!stream_ok || pa->Sequence != e->stream_seq) {
      fail_locked(*e, metrics::NatsFail::BadAck,
                  fmt::format("acknowledgement names stream {} sequence {}, expected {} sequence {}",
                              pa->Stream ? pa->Stream : "(none)", pa->Sequence, s_.stream, e->stream_seq));
    } else {
      e->state = State::Acked;
    }
    if (e->state == State::Acked) {
      last_progress_ = std::chrono::steady_clock::now();
      acknowledged_->fetch_add(1, std::memory_order_relaxed);
      ++stream_msgs_;
      e->stream_seq = pa->Sequence;
      if (!record_.acked || *record_.acked < e->pos) {
        record_.acked = e->pos;
        if (!pa->Duplicate) record_.stream_seq = pa->Sequence;
      }
      pop_acked_locked();
    }
  } else {
    using metrics::NatsFail;
    NatsFail reason = NatsFail::Rejected;
    if (pae->Err == NATS_TIMEOUT) reason = NatsFail::Timeout;
    else if (pae->ErrCode == JSStreamWrongLastSequenceErr) reason = NatsFail::OutOfOrder;
    else if (pae->Err == NATS_NO_RESPONDERS) reason = NatsFail::NoResponders;
    else if (pae->ErrCode == 0 && pae->Err != NATS_ERR) reason = NatsFail::Disconnected;
    std::string text = pae->ErrText ? pae->ErrText : natsStatus_GetText(pae->Err);
    fail_locked(*e, reason, text);
  }
  // The sink thread only cares once something failed.
  bool wake = broken_;
  lock.unlock();
  natsMsg_Destroy(msg);
  if (wake) cv_.notify_all();
}

}  // namespace tessaline::translator
