// The process-wide metric families: labelled counters and gauges, created on
// first use, and their text exposition.
//
// Updates sit on the per-frame path: once a family and its child exist, an
// update takes a shared lock for the lookup and makes one atomic add.
#pragma once

#include <atomic>         // std::atomic
#include <cstdint>        // std::int64_t, std::uint64_t
#include <memory>         // std::unique_ptr
#include <shared_mutex>   // std::shared_mutex
#include <span>           // std::span
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <unordered_map>  // std::unordered_map
#include <vector>         // std::vector

namespace tessaline::translator::metrics {

enum class Type : std::uint8_t { Counter, Gauge };

// One family as gathered: children sorted by label value (a gauge has one
// child with an empty label value).
struct FamilySnapshot {
  std::string name;
  std::string help;
  Type type = Type::Counter;
  std::string label;  // empty for a plain gauge
  std::vector<std::pair<std::string, std::string>> samples;  // label value, decimal value
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual FamilySnapshot collect() const = 0;
  virtual const std::string& name() const = 0;
};

// A counter family with one label; children come into being at first use.
class CounterFamily final : public Collector {
 public:
  CounterFamily(std::string name, std::string help, std::string label);

  void inc(std::string_view value) { add(value, 1); }
  void add(std::string_view value, std::uint64_t n);
  // Current value of one child; 0 when it does not exist yet.
  std::uint64_t get(std::string_view value) const;
  // One child's counter, created if need be. It lives as long as the
  // process, so a hot path may keep it and skip the lookup.
  std::atomic<std::uint64_t>& child(std::string_view value);

  FamilySnapshot collect() const override;
  const std::string& name() const override { return name_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::string name_, help_, label_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>, Hash, std::equal_to<>> children_;
};

class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help);

  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t get() const { return value_.load(std::memory_order_relaxed); }

  FamilySnapshot collect() const override;
  const std::string& name() const override { return name_; }

 private:
  std::string name_, help_;
  std::atomic<std::int64_t> value_{0};
};

// A constant gauge of value 1 whose one label carries a fact, such as the
// version.
class InfoGauge final : public Collector {
 public:
  InfoGauge(std::string name, std::string help, std::string label, std::string value);

  FamilySnapshot collect() const override;
  const std::string& name() const override { return name_; }

 private:
  std::string name_, help_, label_, value_;
};

// The families. The first call of each creates and registers it, exactly
// once even when several threads get there together.
CounterFamily& events_received();
CounterFamily& events_dropped();
CounterFamily& parse_errors();
CounterFamily& upstream_reconnects();
CounterFamily& events_emitted();
Gauge& cursor_seq();
Gauge& upstream_connected();
Gauge& ipc_subscribers();
Gauge& ipc_max_backlog();
// The broadcast buffer's size in events: a subscriber that falls this far
// behind loses the oldest.
Gauge& ipc_buffer_capacity();
// When the last frame arrived from the relay, in seconds since the Unix epoch;
// 0 before the first.
Gauge& last_frame_time();

// The JetStream sink, when one is configured: events published (sent to
// the server, resends included) and acknowledged, labelled by stream;
// publishes that failed, by reason; events awaiting their acknowledgement;
// whether the sink holds a connection with the stream ready.
CounterFamily& nats_published();
CounterFamily& nats_acknowledged();
CounterFamily& nats_failed();
Gauge& nats_pending();
Gauge& nats_connected();
// Why a publish failed: the reasons nats_failed() counts, labelled in
// kNatsFailReasons' order.
enum class NatsFail : std::uint8_t { Timeout, OutOfOrder, Rejected, NoResponders, Disconnected, TooLarge, BadAck };
inline constexpr std::string_view kNatsFailReasons[] = {"timeout",      "out_of_order", "rejected", "no_responders",
                                                        "disconnected", "too_large",    "bad_ack"};
inline std::string_view label(NatsFail f) { return kNatsFailReasons[static_cast<std::size_t>(f)]; }
// Exports the sink's families at 0 for the given stream. Called once at
// start-up when the sink is configured.
void export_nats(std::string_view stream);

// The identity resolver, when commits are verified: resolutions (cache hits
// not counted) by result, the entries its cache holds, and requests for
// documents not sent, by reason.
CounterFamily& identity_resolutions();
Gauge& identity_cache_entries();
// How a resolution ended: the results identity_resolutions() counts,
// labelled in kIdentityResults' order.
enum class IdentityResult : std::uint8_t { Ok, NotFound, Error, Timeout };
inline constexpr std::string_view kIdentityResults[] = {"ok", "not_found", "error", "timeout"};
inline std::string_view label(IdentityResult r) { return kIdentityResults[static_cast<std::size_t>(r)]; }
// DID document requests not sent, by why: answered from what the
// resolver remembers (a DID's recent failure, a failing directory's pause,
// the refetch limit), dropped (the queue full, nobody waiting any more), or
// refused by the fetch (a did:web host at an address that is not public; a
// server's Retry-After past the deadline; too many did:web names being
// looked up). One family; the two enums label its two sources.
CounterFamily& identity_not_asked();
CounterFamily& identity_refused();  // the same family
enum class NotAsked : std::uint8_t { Remembered, DirectoryBackoff, RefetchLimited, QueueFull, NobodyWaits };
inline constexpr std::string_view kNotAskedReasons[] = {"remembered", "directory_backoff", "refetch_limited",
                                                        "queue_full", "nobody_waits"};
inline std::string_view label(NotAsked r) { return kNotAskedReasons[static_cast<std::size_t>(r)]; }
enum class IdentityRefusal : std::uint8_t { Address, RetryAfter, NameLookups };
inline constexpr std::string_view kIdentityRefusals[] = {"address", "retry_after", "name_lookups"};
inline std::string_view label(IdentityRefusal r) { return kIdentityRefusals[static_cast<std::size_t>(r)]; }
// Exports the resolver's families at 0. Called once at start-up when
// verification is on; export_all() leaves them out.
void export_identity();

// Commit verification: frames checked, by verdict ("ok" or the reason a
// check failed, as the verifier labels it).
CounterFamily& verify_frames();
// Frames waiting for a key the directory cannot give now: held, not judged.
Gauge& verify_frames_held();
// Exports the verifier's families at 0 (and the resolver's), with the given
// verdict labels, and the events_dropped label of refused frames. Called
// once at start-up when verification is on.
void export_verify(std::span<const std::string_view> results);

// Every family above and every label value the service uses, at 0, and the
// build information: exported from the start, so that rates and alerts have
// series before the first event. Called once at start-up.
void export_all(std::string_view version);
// tessaline_translator_build_info{version} 1; the first call's version holds.
const InfoGauge& build_info(std::string_view version);

// Every registered family, sorted by name.
std::vector<FamilySnapshot> gather();

// The text exposition format 0.0.4.
std::string encode_text(const std::vector<FamilySnapshot>& families);

// Registers a collector in the process-wide registry. A second family of
// the same name is an internal fault and throws.
void register_collector(const Collector& c);

}  // namespace tessaline::translator::metrics
