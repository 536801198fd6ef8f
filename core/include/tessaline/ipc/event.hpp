// Event: one translated event as the decoder hands it on (what routing needs
// and its exact JSON text), and the writers of those texts.
#pragma once

#include <cstdint>      // std::int64_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/text_buffer.hpp"

namespace tessaline {

enum class EventKind : std::uint8_t { Commit, Identity, Account };
enum class Operation : std::uint8_t { Create, Update, Delete };

// The kind's name: in the event's text, and its metric label.
constexpr std::string_view to_string(EventKind k) {
  switch (k) {
    case EventKind::Commit: return "commit";
    case EventKind::Identity: return "identity";
    case EventKind::Account: return "account";
  }
  return "commit";
}
std::string_view to_string(Operation op);
// The op of an action as a commit names it: "create", "update", "delete".
std::optional<Operation> operation_from(std::string_view action);

// Views, never copies: `did` and `collection` into the message (or the
// decoded frame's storage), `json` into the decoded frame's text. Valid
// while both live.
struct Event {
  EventKind kind = EventKind::Commit;
  std::string_view did;
  std::string_view collection;  // commits only: the collection the operation touches
  std::string_view json;        // the event's compact JSON text
};

// What the event texts hold. All views: the writers copy them out.
struct Commit {
  std::string_view did;
  std::string_view rev;
  Operation operation = Operation::Create;
  std::string_view collection;
  std::string_view rkey;
  std::optional<std::string_view> cid;
  std::optional<std::string_view> record;  // the record's JSON text, written as it stands
};

struct Account {
  std::int64_t seq = 0;
  std::string_view did;
  std::string_view time;
  bool active = false;
  std::optional<std::string_view> status;
};

struct Identity {
  std::int64_t seq = 0;
  std::string_view did;
  std::string_view time;
  std::optional<std::string_view> handle;
};

// Append the compact JSON text of an event; every event has one, so these
// cannot fail. `time_us` is when the frame was received.
void append_event_json(TextBuffer& out, std::int64_t time_us, const Commit& c);
void append_event_json(TextBuffer& out, std::int64_t time_us, const Account& a);
void append_event_json(TextBuffer& out, std::int64_t time_us, const Identity& i);

// The same texts as strings.
template <class Fields>
std::string event_json(std::int64_t time_us, const Fields& f) {
  TextBuffer b;
  append_event_json(b, time_us, f);
  return std::string(b.view());
}

}  // namespace tessaline
