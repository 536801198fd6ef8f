#include "tessaline/ipc/event.hpp"

#include <array>  // std::array

#include "event_json.hpp"

namespace tessaline {

std::string_view to_string(Operation op) {
  switch (op) {
    case Operation::Create: return "create";
    case Operation::Update: return "update";
    case Operation::Delete: return "delete";
  }
  return "create";
}

std::optional<Operation> operation_from(std::string_view action) {
  if (action == "create") return Operation::Create;
  if (action == "update") return Operation::Update;
  if (action == "delete") return Operation::Delete;
  return std::nullopt;
}

namespace json_detail {

namespace {

// `,"kind":"<kind>","<kind>":{`, made from the kind's name when compiled.
template <EventKind K>
constexpr auto kKindMember = [] {
  constexpr std::string_view kind = to_string(K);
  constexpr std::string_view parts[] = {",\"kind\":\"", kind, "\",\"", kind, "\":{"};
  std::array<char, 2 * kind.size() + 15> a{};
  std::size_t at = 0;
  for (std::string_view p : parts)
    for (char c : p) a[at++] = c;
  return a;
}();

template <EventKind K>
void kind_member(JsonOut& out) {
  out.raw({kKindMember<K>.data(), kKindMember<K>.size()});
}

// Up to "kind", whose member the caller writes with kind_member().
void begin_event(JsonOut& out, std::string_view did, std::int64_t time_us) {
  out.raw("{\"did\":");
  out.string(did);
  out.raw(",\"time_us\":");
  out.i64(time_us);
}

}  // namespace

void begin_commit_event(JsonOut& out, std::int64_t time_us, const Commit& c) {
  begin_event(out, c.did, time_us);
  kind_member<EventKind::Commit>(out);
  out.raw("\"rev\":");
  out.string(c.rev);
  out.raw(",\"operation\":\"");
  out.raw(to_string(c.operation));
  out.raw("\",\"collection\":");
  out.string(c.collection);
  out.raw(",\"rkey\":");
  out.string(c.rkey);
}

}  // namespace json_detail

void append_event_json(TextBuffer& text, std::int64_t time_us, const Commit& c) {
  json_detail::JsonOut out(text);
  json_detail::begin_commit_event(out, time_us, c);
  if (c.cid) {
    out.raw(json_detail::kCidMember);
    out.string(*c.cid);
  }
  if (c.record) {
    out.raw(json_detail::kRecordMember);
    out.raw(*c.record);
  }
  out.raw(json_detail::kCommitEnd);
}

namespace json_detail {
namespace {

// An account's or an identity's text up to its time member.
template <EventKind K>
void begin_did_event(JsonOut& out, std::int64_t time_us, std::int64_t seq, std::string_view did, std::string_view time) {
  begin_event(out, did, time_us);
  kind_member<K>(out);
  out.raw("\"seq\":");
  out.i64(seq);
  out.raw(",\"did\":");
  out.string(did);
  out.raw(",\"time\":");
  out.string(time);
}

}  // namespace
}  // namespace json_detail

void append_event_json(TextBuffer& text, std::int64_t time_us, const Account& a) {
  json_detail::JsonOut out(text);
  json_detail::begin_did_event<EventKind::Account>(out, time_us, a.seq, a.did, a.time);
  out.raw(a.active ? ",\"active\":true" : ",\"active\":false");
  if (a.status) {
    out.raw(",\"status\":");
    out.string(*a.status);
  }
  out.raw("}}");
}

void append_event_json(TextBuffer& text, std::int64_t time_us, const Identity& i) {
  json_detail::JsonOut out(text);
  json_detail::begin_did_event<EventKind::Identity>(out, time_us, i.seq, i.did, i.time);
  if (i.handle) {
    out.raw(",\"handle\":");
    out.string(*i.handle);
  }
  out.raw("}}");
}

}  // namespace tessaline
