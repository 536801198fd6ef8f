// Event: the translated record handed to subscribers, and its exact JSON text.
#pragma once

#include <cstdint>      // std::int64_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/ipc/json.hpp"

namespace tessaline {

enum class EventKind : std::uint8_t { Commit, Identity, Account };
enum class Operation : std::uint8_t { Create, Update, Delete };

std::string_view to_string(EventKind k);
std::string_view to_string(Operation op);

struct Commit {
  std::string rev;
  Operation operation = Operation::Create;
  std::string collection;
  std::string rkey;
  std::optional<std::string> cid;
  std::optional<RecordJson> record;

  friend bool operator==(const Commit&, const Commit&) = default;
};

struct Account {
  std::int64_t seq = 0;
  std::string did;
  std::string time;
  bool active = false;
  std::optional<std::string> status;

  friend bool operator==(const Account&, const Account&) = default;
};

struct Identity {
  std::int64_t seq = 0;
  std::string did;
  std::string time;
  std::optional<std::string> handle;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// A plain value: copying an event copies every text and the whole record.
struct Event {
  std::string did;
  std::int64_t time_us = 0;
  EventKind kind = EventKind::Commit;
  std::optional<Commit> commit;
  std::optional<Account> account;
  std::optional<Identity> identity;

  friend bool operator==(const Event&, const Event&) = default;
};

// Appends the compact JSON text of an event. Every Event has a JSON form, so
// this cannot fail.
void append_event_json(std::string& out, const Event& e);
// The same text in this thread's JSON buffer, valid until the next JSON text
// is written on this thread: for a caller that copies it at once.
std::string_view event_json_view(const Event& e);
std::string encode_event(const Event& e);

}  // namespace tessaline
