// What the sink's files share: the headers it writes, its timings and limits,
// and small helpers around the client library.
#pragma once

#include <algorithm>  // std::lower_bound
#include <charconv>   // std::from_chars
#include <cerrno>     // errno
#include <cstdio>     // std::rename
#include <chrono>     // std::chrono
#include <cstring>    // std::strlen
#include <utility>    // std::exchange
#include <fcntl.h>    // open
#include <sys/stat.h> // mkdir
#include <unistd.h>   // close, read, write, fsync

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nats/nats.h>

#include "base/text.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "tessaline/ipc/frame.hpp"
#include "tessaline/split.hpp"
#include "nats_sink/sink.hpp"

namespace tessaline::translator::nats_detail {

inline constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
inline constexpr const char* kExpectedHeader = "Nats-Expected-Last-Sequence";
inline constexpr const char* kSeqHeader = "Tessaline-Seq";
inline constexpr const char* kIndexHeader = "Tessaline-Index";
inline constexpr const char* kDidHeader = "Tessaline-Did";

// How long publishes wait for their acknowledgements before a resync, and
// JetStream API calls for their answer.
inline constexpr auto kAckWait = std::chrono::seconds(5);
inline constexpr std::int64_t kApiWaitMs = 5000;
// Creating a replicated stream waits for its group to elect a leader, which
// a loaded cluster takes longer than that for.
inline constexpr std::int64_t kCreateWaitMs = 20000;
inline constexpr auto kMinRetry = std::chrono::milliseconds(250);
inline constexpr auto kMaxRetry = std::chrono::seconds(10);
// How often the sink thread looks at the watchdog and its record.
inline constexpr auto kTick = std::chrono::milliseconds(250);
// How often it takes the answers while publishes are out: a live relay's
// events are answered a few at a time, not one wake-up each.
inline constexpr auto kAnswerPoll = std::chrono::milliseconds(5);
// stop() waits this long for the sink thread; one stuck inside the client
// past it is left to the process's exit.
inline constexpr auto kStopWait = std::chrono::seconds(5);
// How long the connection's last callback is waited for once it is closed.
inline constexpr auto kCloseWait = std::chrono::seconds(2);
// Further ahead than a relay's next frame could be: another relay, or a
// broken one. (2^32 seqs at 10,000 a second are five days.)
inline constexpr std::uint64_t kSeqJump = std::uint64_t{1} << 32;
// A resync reads back at most this many messages for the last of its own.
inline constexpr std::uint64_t kMaxReadBack = 1000;
// Frames without a seq remembered, to know one the relay sends again.
inline constexpr std::size_t kSeqlessWindow = 256;
// Acknowledged events kept for a stream found behind its acknowledgements
// (a server that answered for what it did not store).
inline constexpr std::size_t kRecent = 1024;
// The largest message the service hands on: an event at the socket's frame
// limit with its headers.
inline constexpr std::uint64_t kLargestMessage = MAX_FRAME_BYTES + 512;

inline std::string status_text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (last && *last && text != last) text = fmt::format("{}: {}", text, last);
  return text;
}

inline std::string js_error_text(natsStatus s, jsErrCode code) {
  std::string text = status_text(s);
  if (code != 0) text += fmt::format(" (JetStream error {})", static_cast<int>(code));
  return text;
}

inline std::optional<nats::Position> position_of(natsMsg* msg) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) != NATS_OK || !id) return std::nullopt;
  return nats::parse_message_id(id);
}

// A message this service published: an id of its form with the seq, index
// and DID headers beside it, the first two agreeing with it.
inline std::optional<nats::Position> own_position(natsMsg* msg) {
  auto p = position_of(msg);
  if (!p) return std::nullopt;
  const char* seq = nullptr;
  const char* index = nullptr;
  const char* did = nullptr;
  if (natsMsgHeader_Get(msg, kSeqHeader, &seq) != NATS_OK || !seq || natsMsgHeader_Get(msg, kIndexHeader, &index) != NATS_OK ||
      !index || natsMsgHeader_Get(msg, kDidHeader, &did) != NATS_OK || !did)
    return std::nullopt;
  if (fmt::format("{}", p->seq) != seq || fmt::format("{}", p->index) != index) return std::nullopt;
  return p;
}

// The bytes the server counts against max_payload: the headers as the
// client writes them ("NATS/1.0\r\n", "Name: value\r\n" each, "\r\n") and
// the payload. The expected sequence counted at its widest.
inline std::uint64_t message_bytes(std::size_t id, std::size_t seq, std::size_t index, std::size_t did, std::size_t json) {
  auto line = [](const char* name, std::size_t value) { return std::strlen(name) + 2 + value + 2; };
  return 10 + line(kMsgIdHeader, id) + line(kSeqHeader, seq) + line(kIndexHeader, index) + line(kDidHeader, did) +
         line(kExpectedHeader, 20) + 2 + json;
}

inline std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sinks whose thread stayed inside the client at stop: kept alive for it.
inline std::vector<std::shared_ptr<NatsSink>>& left_behind() {
  static auto* list = new std::vector<std::shared_ptr<NatsSink>>;
  return *list;
}

}  // namespace tessaline::translator::nats_detail

namespace tessaline::translator {

// The client's callbacks, into the sink.
struct NatsCallbacks {
  static void disconnected(natsConnection* nc, void* closure) { static_cast<NatsSink*>(closure)->on_disconnected(nc); }
  static void reconnected(natsConnection* nc, void* closure) { static_cast<NatsSink*>(closure)->on_reconnected(nc); }
  static void closed(natsConnection*, void* closure) {
    auto* self = static_cast<NatsSink*>(closure);
    {
      std::lock_guard lock(self->mu_);
      self->closed_ = true;
      self->connected_ = false;
      self->set_healthy_locked();
    }
    self->cv_.notify_all();
  }
  static void error(natsConnection* nc, natsSubscription*, natsStatus s, void* closure) {
    auto* self = static_cast<NatsSink*>(closure);
    const char* last = nullptr;
    natsConnection_GetLastError(nc, &last);
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS asynchronous error",
                  {log::display("err", self->redact(last && *last ? last : natsStatus_GetText(s)))});
  }
};

}  // namespace tessaline::translator
