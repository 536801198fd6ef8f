#include "metrics/metrics.hpp"

#include <algorithm>  // std::sort
#include <mutex>      // std::unique_lock
#include <stdexcept>  // std::logic_error

#include <fmt/format.h>

#include "tessaline/decode/error.hpp"
#include "tessaline/decode/frame.hpp"

namespace tessaline::translator::metrics {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::vector<const Collector*> collectors;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Help texts escape the backslash and the line feed; label values also the
// double quote.
void append_escaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

template <class F>
F& created(F& family) {
  register_collector(family);
  return family;
}

}  // namespace

void register_collector(const Collector& c) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (const Collector* o : r.collectors) {
    if (o->name() == c.name()) throw std::logic_error(fmt::format("duplicate metrics collector registration attempted: {}", c.name()));
  }
  r.collectors.push_back(&c);
}

CounterFamily::CounterFamily(std::string name, std::string help, std::string label)
    : name_(std::move(name)), help_(std::move(help)), label_(std::move(label)) {}

std::atomic<std::uint64_t>& CounterFamily::child(std::string_view value) {
  {
    std::shared_lock lock(mu_);
    if (auto it = children_.find(value); it != children_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto [it, inserted] = children_.try_emplace(std::string(value));
  if (inserted) it->second = std::make_unique<std::atomic<std::uint64_t>>(0);
  return *it->second;
}

void CounterFamily::add(std::string_view value, std::uint64_t n) { child(value).fetch_add(n, std::memory_order_relaxed); }

std::uint64_t CounterFamily::get(std::string_view value) const {
  std::shared_lock lock(mu_);
  auto it = children_.find(value);
  return it == children_.end() ? 0 : it->second->load(std::memory_order_relaxed);
}

FamilySnapshot CounterFamily::collect() const {
  FamilySnapshot s{name_, help_, Type::Counter, label_, {}};
  {
    std::shared_lock lock(mu_);
    s.samples.reserve(children_.size());
    for (const auto& [k, v] : children_)
      s.samples.emplace_back(k, fmt::format("{}", v->load(std::memory_order_relaxed)));
  }
  std::sort(s.samples.begin(), s.samples.end());
  return s;
}

Gauge::Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

FamilySnapshot Gauge::collect() const { return {name_, help_, Type::Gauge, {}, {{std::string(), fmt::format("{}", get())}}}; }

CounterFamily& events_received() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_events_received_total", "Firehose frames received from upstream, labelled by frame type",
      "frame_type"));
  return f;
}

CounterFamily& events_dropped() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_events_dropped_total", "Events dropped before reaching a downstream subscriber", "reason"));
  return f;
}

CounterFamily& parse_errors() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_parse_errors_total", "Firehose frames that failed to decode, labelled by error class",
      "class"));
  return f;
}

CounterFamily& upstream_reconnects() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_upstream_reconnects_total", "Upstream WS reconnect attempts, labelled by trigger", "cause"));
  return f;
}

CounterFamily& events_emitted() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_events_emitted_total", "Events emitted to the IPC channel, labelled by kind", "kind"));
  return f;
}

Gauge& cursor_seq() {
  static Gauge& g =
      created(*new Gauge("tessaline_translator_cursor_seq", "Latest firehose sequence number observed"));
  return g;
}

Gauge& upstream_connected() {
  static Gauge& g = created(*new Gauge("tessaline_translator_upstream_connected",
                                       "1 if the translator holds an upstream WS connection, else 0"));
  return g;
}

Gauge& ipc_subscribers() {
  static Gauge& g = created(*new Gauge("tessaline_translator_ipc_subscribers", "Connected IPC subscribers"));
  return g;
}

Gauge& last_frame_time() {
  static Gauge& g = created(*new Gauge("tessaline_translator_last_frame_timestamp_seconds",
                                       "Unix time of the last frame received from upstream"));
  return g;
}

CounterFamily& nats_published() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_nats_published_total", "Events published to the NATS JetStream stream, resends included",
      "stream"));
  return f;
}

CounterFamily& nats_acknowledged() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_nats_acknowledged_total", "Events the NATS JetStream stream acknowledged as stored",
      "stream"));
  return f;
}

CounterFamily& nats_failed() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_nats_failed_total", "Publishes to NATS JetStream that failed and will be resent, by reason",
      "reason"));
  return f;
}

Gauge& nats_pending() {
  static Gauge& g = created(*new Gauge("tessaline_translator_nats_pending",
                                       "Events handed to the NATS sink and not yet acknowledged"));
  return g;
}

Gauge& nats_connected() {
  static Gauge& g = created(*new Gauge("tessaline_translator_nats_connected",
                                       "1 if the NATS sink is connected and its stream is ready, else 0"));
  return g;
}

void export_nats(std::string_view stream) {
  nats_published().add(stream, 0);
  nats_acknowledged().add(stream, 0);
  for (auto r : kNatsFailReasons) nats_failed().add(r, 0);
  nats_pending().get();
  nats_connected().get();
}

CounterFamily& identity_resolutions() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_identity_resolutions_total", "DID document resolutions, labelled by result", "result"));
  return f;
}

Gauge& identity_cache_entries() {
  static Gauge& g = created(*new Gauge("tessaline_translator_identity_cache_entries",
                                       "DID resolutions held in the identity cache"));
  return g;
}

CounterFamily& identity_not_asked() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_identity_not_asked_total",
      "DID document requests not sent to a directory or host, labelled by why", "reason"));
  return f;
}

CounterFamily& identity_refused() { return identity_not_asked(); }

void export_identity() {
  for (auto r : kIdentityResults) identity_resolutions().add(r, 0);
  for (auto r : kNotAskedReasons) identity_not_asked().add(r, 0);
  identity_cache_entries().get();
  for (auto r : kIdentityRefusals) identity_refused().add(r, 0);
}

CounterFamily& verify_frames() {
  static CounterFamily& f = created(*new CounterFamily(
      "tessaline_translator_verify_frames_total", "Commit and sync frames verified, labelled by result", "result"));
  return f;
}

Gauge& verify_frames_held() {
  static Gauge& g = created(*new Gauge("tessaline_translator_verify_frames_held",
                                       "Frames waiting for a repository key the directory cannot give now"));
  return g;
}

void export_verify(std::span<const std::string_view> results) {
  for (auto r : results) verify_frames().add(r, 0);
  verify_frames_held().get();
  events_dropped().add("verification", 0);
  export_identity();
}

InfoGauge::InfoGauge(std::string name, std::string help, std::string label, std::string value)
    : name_(std::move(name)), help_(std::move(help)), label_(std::move(label)), value_(std::move(value)) {}

FamilySnapshot InfoGauge::collect() const { return {name_, help_, Type::Gauge, label_, {{value_, "1"}}}; }

void export_all(std::string_view version) {
  // Label values from the labels' own functions, so the lists cannot drift.
  for (auto t : {FrameType::Commit, FrameType::Identity, FrameType::Account, FrameType::Sync, FrameType::Info,
                 FrameType::Other})
    events_received().add(frame_type_label(t), 0);
  for (auto k : {EventKind::Commit, EventKind::Identity, EventKind::Account}) events_emitted().add(to_string(k), 0);
  for (auto r : {"translator_filter", "ipc_lag"}) events_dropped().add(r, 0);
  for (auto c : {DecodeErrorKind::HeaderCbor, DecodeErrorKind::BodyCbor, DecodeErrorKind::BadFrame,
                 DecodeErrorKind::CarBlock, DecodeErrorKind::MissingRecord, DecodeErrorKind::RecordCbor,
                 DecodeErrorKind::UpstreamError})
    parse_errors().add(class_label(c), 0);
  for (auto c : {"clean_eof", "error"}) upstream_reconnects().add(c, 0);
  for (Gauge* g : {&cursor_seq(), &upstream_connected(), &ipc_subscribers(), &ipc_max_backlog(),
                   &ipc_buffer_capacity(), &last_frame_time()})
    g->get();  // a read creates it at 0
  build_info(version);
}

const InfoGauge& build_info(std::string_view version) {
  static InfoGauge& g = created(*new InfoGauge("tessaline_translator_build_info",
                                                "The running build; the value is always 1", "version",
                                                std::string(version)));
  return g;
}

Gauge& ipc_max_backlog() {
  static Gauge& g = created(*new Gauge("tessaline_translator_ipc_max_backlog",
                                       "Largest backlog of events not yet written to one IPC subscriber"));
  return g;
}

Gauge& ipc_buffer_capacity() {
  static Gauge& g = created(*new Gauge("tessaline_translator_ipc_buffer_capacity",
                                       "Events the broadcast buffer holds; a subscriber further behind loses the oldest"));
  return g;
}

std::vector<FamilySnapshot> gather() {
  std::vector<FamilySnapshot> out;
  {
    Registry& r = registry();
    std::shared_lock lock(r.mu);
    out.reserve(r.collectors.size());
    for (const Collector* c : r.collectors) out.push_back(c->collect());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::string encode_text(const std::vector<FamilySnapshot>& families) {
  std::string out;
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    append_escaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += f.type == Type::Counter ? " counter\n" : " gauge\n";
    for (const auto& [value, text] : f.samples) {
      out += f.name;
      if (!f.label.empty()) {
        out += '{';
        out += f.label;
        out += "=\"";
        append_escaped(out, value, true);
        out += "\"}";
      }
      out += ' ';
      out += text;
      out += '\n';
    }
  }
  return out;
}

}  // namespace tessaline::translator::metrics
