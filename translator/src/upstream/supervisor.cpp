/*
 * Keeps the upstream connection going: each turn of the loop loads the cursor, runs one session
 * from it, waits, and then adjusts the length of the next wait. The filter, the prefix watch and
 * the backoff outlive single sessions, while the resume position passes from one session to the
 * next through the cursor file alone. The connected gauge is set to 0 around each attempt, and the
 * health text is derived from that gauge.
 */
#include "upstream/supervisor.hpp"

#include <algorithm>  // std::min
#include <limits>     // std::numeric_limits

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/task_group.hpp"
#include "bus/durable_sink.hpp"
#include "bus/frame_check.hpp"
#include "base/text.hpp"
#include "base/duration.hpp"
#include "log/log.hpp"
#include "base/sys_error.hpp"
#include "metrics/metrics.hpp"
#include "upstream/cursor.hpp"
#include "upstream/session.hpp"

namespace tessaline::translator {

namespace net = boost::asio;

// With a minimum of 500 and a maximum of 30000, repeated failures wait 500, 1000, 2000, 4000,
// 8000, 16000 and then 30000. A minimum of 0 stays 0, as doubling cannot raise it.
void Backoff::after_wait(bool clean_end) {
  // Compared with half the range before multiplying, since an unsigned product would wrap round to
  // a short wait.
  std::uint64_t doubled =
      current_ > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : current_ * 2;
  current_ = std::min(doubled, max_);
  if (clean_end) current_ = min_;
}

std::string upstream_health() {
  return metrics::upstream_connected().get() == 1 ? std::string() : std::string("upstream disconnected");
}

std::string connection_url(const std::string& upstream_url, std::optional<std::int64_t> cursor) {
  if (!cursor) return upstream_url;
  return fmt::format("{}{}cursor={}", upstream_url, upstream_url.find('?') != std::string::npos ? "&" : "?", *cursor);
}

namespace {

// One connection attempt from the given cursor: the session, then the
// lines and the count for how it ended.
net::awaitable<Result<void>> run_attempt(const UpstreamSettings& s, std::optional<std::int64_t> cursor,
                                         const WantedSet& wanted, PrefixWatch& watch, EventSender& bus,
                                         DurableSink* sink, FrameCheck* check) {
  std::string url = connection_url(s.upstream_url, cursor);
  TESSALINE_LOG(log::Level::Info, log::kTargetUpstream, "connecting to upstream",
                {log::str("url", redact_url(url)),
                 log::display("starting_cursor", cursor ? fmt::format("Some({})", *cursor) : std::string("None"))});
  // Both learn the starting position before the session can deliver a frame.
  if (sink) sink->upstream_from(cursor);
  if (check) check->upstream_from(cursor);
  SessionTimeouts timeouts;
  timeouts.idle = saturating_secs(s.upstream_idle_timeout_secs);
  auto ended =
      co_await run_session(url, s.cursor_path, wanted, bus, s.cursor_flush_secs, timeouts, {sink, &watch, check});
  co_await stop_point();
  metrics::upstream_connected().set(0);
  if (ended) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream, "upstream loop ended cleanly (stream closed)");
  } else {
    TESSALINE_LOG(log::Level::Error, log::kTargetUpstream, "upstream loop exited with error",
                  {log::display("err", ended.error().message())});
    // The whole list of causes must match, so the hint appears only when this is the sole cause.
    // The loop still retries afterwards.
    if (ended.error().causes() == std::vector<std::string>{"FutureCursor"}) {
      // Retrying cannot help until the cursor changes; say what to change.
      TESSALINE_LOG(log::Level::Warn, log::kTargetUpstream,
                    "the relay has no events after the cursor sent; a cursor saved from another relay is the usual "
                    "cause: stop the service and remove the cursor file to start from the live stream",
                    {log::display("cursor", cursor ? std::to_string(*cursor) : std::string("none")),
                     log::str("cursor_file", lossy_utf8(s.cursor_path))});
    }
  }
  metrics::upstream_reconnects().inc(ended ? "clean_eof" : "error");
  co_return ended;
}

}  // namespace

net::awaitable<Result<void>> run_upstream(UpstreamSettings s, EventSender bus, std::shared_ptr<DurableSink> sink,
                                          std::shared_ptr<FrameCheck> check) {
  WantedSet wanted(s.wanted_collections, s.wanted_dids);
  PrefixWatch watch(s.wanted_collections);  // across sessions: one warning per run
  Backoff backoff(s.reconnect_min_delay_ms, s.reconnect_max_delay_ms);
  net::steady_timer timer(co_await net::this_coro::executor);
  while (true) {
    metrics::upstream_connected().set(0);
    int open_errno = 0;
    // Two levels: a failed result means the file could not be loaded, while a loaded result
    // without a value connects with no cursor.
    auto cursor = load_cursor(s.cursor_path, &open_errno);
    if (!cursor) cursor = fail(Error(fmt::format("cursor file {}: {}", lossy_utf8(s.cursor_path), cursor.error().message())));
    if (!cursor && !is_resource_shortage(open_errno)) co_return fail(std::move(cursor.error()));
    // Stays false when the load fails, so those waits grow too.
    bool clean = false;
    if (!cursor) {
      // Out of descriptors or memory for a moment: waited out like a failed
      // session, not a reason to stop the service.
      TESSALINE_LOG(log::Level::Error, log::kTargetUpstream, "cursor load failed, retrying",
                    {log::display("err", cursor.error().message())});
    } else {
      auto ended = co_await run_attempt(s, *cursor, wanted, watch, bus, sink.get(), check.get());
      clean = ended.has_value();
      TESSALINE_LOG(log::Level::Info, log::kTargetUpstream, "reconnecting after backoff",
                    {log::unum("backoff_ms", backoff.current())});
    }
    // The wait uses the delay as it stood before this session's outcome counts. After failures
    // that waited 500, 1000 and 2000, a clean end still waits 4000, and only the next wait is 500
    // again.
    timer.expires_after(saturating_ms(backoff.current()));
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    co_await stop_point();
    backoff.after_wait(clean);
  }
}

}  // namespace tessaline::translator
