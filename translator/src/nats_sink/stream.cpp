// The stream: created or checked at start and after it disappeared, and
// the resync that finds where the stream ends and what to send again.
#include "nats_sink/internal.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
using namespace nats_detail;

// Gives three answers that thread_main treats differently: true lets it go on to a resync, false
// makes it pause and call again, and an error ends the sink's thread. An existing stream is only
// checked, never altered; a missing one is created.
Result<bool> NatsSink::prepare_stream() {
  const std::string wanted = s_.subject_prefix + ".>";
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_GetStreamInfo(&si, js_, s_.stream.c_str(), nullptr, &jerr);
  if (st == NATS_OK) {
    bool covered = false;
    std::vector<std::string> subjects;
    // One covering subject is enough. With prefix "a.b", a stream subject "a.>" covers it, but
    // "a.b.*" does not, since it takes just one more token and commit subjects have several.
    for (int i = 0; si->Config && i < si->Config->SubjectsLen; ++i) {
      subjects.emplace_back(si->Config->Subjects[i]);
      covered = covered || nats::subject_covers(subjects.back(), s_.subject_prefix);
    }
    // The subjects were copied into strings above, so the error text below can still list them
    // once the info is freed.
    jsStreamInfo_Destroy(si);
    stream_error_.clear();
    if (!covered) {
      return fail(Error(fmt::format(
          "NATS stream {} exists with subjects [{}], which do not take {}: it is left as it is; choose another stream "
          "or subject_prefix, or add the subject to the stream",
          s_.stream, fmt::join(subjects, ", "), wanted)));
    }
    return true;
  }
  // Only a stream known to be absent may be created. Any other failure says nothing about whether
  // it exists, so it is retried.
  if (jerr != JSStreamNotFoundErr && st != NATS_NOT_FOUND) {
    std::string err = redact(js_error_text(st, jerr));
    // Once per episode, and again when the reason changes.
    if (err != stream_error_) {
      TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS stream lookup failed, retrying",
                    {log::str("stream", s_.stream), log::display("err", err)});
      stream_error_ = err;
    }
    return false;
  }
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  // The config holds bare pointers into this array, wanted and s_, so all of them must outlive
  // js_AddStream.
  const char* subjects[] = {wanted.c_str()};
  cfg.Name = s_.stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  // JetStream counts durations in nanoseconds: 60 s becomes 60000000000. The cast comes first so
  // that the product is computed in 64 bits.
  cfg.MaxAge = static_cast<std::int64_t>(s_.max_age_secs) * 1000000000;
  // A setting of 0 means no limit, which JetStream writes as -1.
  cfg.MaxBytes = s_.max_bytes == 0 ? -1 : static_cast<std::int64_t>(s_.max_bytes);
  cfg.Duplicates = static_cast<std::int64_t>(s_.duplicate_window_secs) * 1000000000;
  cfg.Replicas = static_cast<std::int64_t>(s_.replicas);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kCreateWaitMs;
  // Still holds the lookup's "not found" code; cleared so that the checks below see only what the
  // creation reports.
  jerr = static_cast<jsErrCode>(0);
  st = js_AddStream(&si, js_, &cfg, &jo, &jerr);
  if (st != NATS_OK) {
    std::string text = redact(js_error_text(st, jerr));
    // Another stream already takes these subjects: a setting to change, not
    // a moment to wait out.
    if (jerr == JSStreamSubjectOverlapErr)
      return fail(Error(fmt::format("NATS stream {} cannot be created: its subjects {} overlap another stream's: {}",
                                    s_.stream, wanted, text)));
    if (text != stream_error_) {
      TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS stream creation failed, retrying",
                    {log::str("stream", s_.stream), log::display("err", text)});
      stream_error_ = text;
    }
    return false;
  }
  stream_error_.clear();
  jsStreamInfo_Destroy(si);
  TESSALINE_LOG(log::Level::Info, log::kTargetNats, "NATS stream created",
                {log::str("stream", s_.stream), log::str("subjects", wanted), log::unum("replicas", s_.replicas)});
  return true;
}

// Compares the stream's real end with the record and the queue, drops what is already stored and
// sends the rest. The stream is read without mu_ held, as those calls wait for the server; the
// state is then changed under one lock. Returns false when thread_main must pause and try again.
bool NatsSink::resync() {
  {
    // Answers on their way settle nothing from here: their tokens are gone.
    std::lock_guard lock(mu_);
    take_back_locked();
  }

  // What the stream holds last.
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_GetStreamInfo(&si, js_, s_.stream.c_str(), nullptr, &jerr);
  if (st != NATS_OK) {
    if (jerr == JSStreamNotFoundErr || st == NATS_NOT_FOUND) {
      std::uint64_t lost;
      {
        std::lock_guard lock(mu_);
        lost = stream_msgs_;
        stream_msgs_ = 0;
        recent_.clear();
        // A new stream numbers from 1 again. Keeping the old sequence would make it look behind at
        // the next resync.
        record_.stream_seq = 0;
        // Sends thread_main back through prepare_stream, which creates the stream before the next
        // resync.
        ready_ = false;
        set_healthy_locked();
      }
      TESSALINE_LOG(log::Level::Error, log::kTargetNats,
                    "NATS stream gone, creating it again: the events it held are lost with it",
                    {log::str("stream", s_.stream), log::unum("lost", lost)});
      return false;
    }
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS stream state unavailable, retrying",
                  {log::display("err", redact(js_error_text(st, jerr)))});
    return false;
  }
  const std::uint64_t last_seq = si->State.LastSeq;
  const std::uint64_t first_seq = si->State.FirstSeq;
  const std::uint64_t msgs = si->State.Msgs;
  jsStreamInfo_Destroy(si);

  // The last message this service published: others may publish under the
  // same subjects, and what they send says nothing of this service's.
  std::optional<nats::Position> landed;
  std::uint64_t landed_seq = 0, foreign = 0, foreign_seq = 0;
  // Walks back from the end, at most kMaxReadBack sequences. With first 5 and last 7 it tries 7, 6
  // and 5. An emptied stream keeps its last sequence, hence the test on msgs; q > 0 stops the
  // unsigned counter from wrapping.
  for (std::uint64_t q = last_seq; msgs > 0 && q > 0 && q >= first_seq && last_seq - q < kMaxReadBack; --q) {
    natsMsg* m = nullptr;
    jerr = static_cast<jsErrCode>(0);
    st = js_GetMsg(&m, js_, s_.stream.c_str(), q, nullptr, &jerr);
    if (st == NATS_OK) {
      landed = own_position(m);
      natsMsg_Destroy(m);
      if (landed) {
        landed_seq = q;
        break;
      }
      if (foreign++ == 0) foreign_seq = q;
    } else if (jerr != JSNoMessageFoundErr && st != NATS_NOT_FOUND) {
      TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS stream state unavailable, retrying",
                    {log::display("err", redact(js_error_text(st, jerr)))});
      return false;
    }
  }
  if (foreign > 0) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats,
                  "NATS stream holds messages this service did not publish, skipped: only the service should "
                  "publish under its subjects",
                  {log::str("stream", s_.stream), log::unum("count", foreign), log::unum("stream_seq", foreign_seq)});
  }

  std::unique_lock lock(mu_);
  const std::uint64_t acked_seq = record_.stream_seq;
  // Example: 120 was acknowledged but the stream ends at 100, so entries in recent_ above 100 go
  // back to the queue.
  const bool behind = last_seq < acked_seq;
  std::size_t requeued = 0;
  if (behind) {
    record_.stream_seq = last_seq;
    // What was acknowledged past the stream's end and is still at hand goes
    // again, first.
    while (!recent_.empty() && recent_.back().stream_seq > last_seq) {
      Entry e = std::move(recent_.back());
      recent_.pop_back();
      e.state = State::Failed;
      e.stream_seq = 0;
      queue_.push_front(std::move(e));
      ++requeued;
    }
  }
  stream_msgs_ = msgs;
  std::optional<std::uint32_t> adopted;
  if (landed && landed->epoch > record_.epoch) {
    // The stream knows a later relay than the sink's record (which was
    // lost): everything queued moves past it, nothing is taken as stored.
    adopted = landed->epoch + 1;
    record_.epoch = *adopted;
    for (Entry& e : queue_) e.pos.epoch = *adopted;
    if (accepted_) accepted_->epoch = *adopted;
    for (auto& s : seqless_) s.second.epoch = *adopted;
  }
  std::size_t dropped = 0, resent = 0;
  if (landed && !adopted) {
    // Everything up to the stream's last event is in it: its answer was lost.
    while (!queue_.empty() && queue_.front().pos <= *landed) {
      if (queue_.front().state != State::Acked) {
        ++dropped;
        acknowledged_->fetch_add(1, std::memory_order_relaxed);
      }
      queue_.pop_front();
    }
    if (!accepted_ || *accepted_ < *landed) accepted_ = landed;
    // The acknowledged position moves only forward, and its stream sequence is set with it so that
    // the two describe the same message.
    if (!record_.acked || *record_.acked < *landed) {
      record_.acked = landed;
      record_.stream_seq = landed_seq;
    }
  }
  next_expected_ = last_seq;
  // Cleared before the sends, so that when it is set afterwards it speaks of this round alone.
  broken_ = false;
  failing_ = false;
  for (Entry& e : queue_) {
    if (e.state == State::Acked || e.state == State::InFlight) continue;
    if (!connected_ || stopping_) {
      // Entries not yet sent stay queued, and the flag makes this call return false.
      broken_ = true;
      break;
    }
    send_locked(e);
    if (broken_) break;
    if (e.state == State::InFlight) ++resent;
  }
  if (dropped > 0 && !queue_.empty()) waiting_since_.store(steady_ns(), std::memory_order_relaxed);
  pop_acked_locked();
  update_size_locked();
  // Read while the lock is held; the logging below runs without it.
  bool ok = !broken_;
  lock.unlock();
  if (behind) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats,
                  "NATS stream holds less than it acknowledged: acknowledged events are lost unless sent again",
                  {log::str("stream", s_.stream), log::unum("stream_last_seq", last_seq),
                   log::unum("acknowledged_seq", acked_seq), log::unum("sent_again", requeued)});
  }
  if (adopted) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats,
                  "NATS stream holds events of a later relay than the sink's record: the record was lost",
                  {log::str("stream", s_.stream), log::unum("epoch", *adopted)});
  }
  if (dropped || resent) {
    TESSALINE_LOG(log::Level::Info, log::kTargetNats, "NATS stream resumed",
                  {log::str("stream", s_.stream), log::unum("stream_last_seq", last_seq),
                   log::unum("already_stored", dropped), log::unum("sent", resent)});
  }
  return ok;
}

}  // namespace tessaline::translator
