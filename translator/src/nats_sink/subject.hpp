// Subjects and message ids of the events published to a JetStream stream.
// Relay input never shapes a subject beyond a valid NSID's segments.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t
#include <compare>      // std::strong_ordering
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/ipc/event.hpp"

namespace tessaline::translator::nats {

// Where a collection that is not a valid NSID is published, under "commit".
inline constexpr std::string_view kInvalidCollectionToken = "_invalid";

// "<prefix>.commit.<collection>", "<prefix>.account", "<prefix>.identity".
// A collection that is not an NSID goes to "<prefix>.commit._invalid".
void append_subject(std::string& out, std::string_view prefix, const Event& e);

// Literal subject tokens joined by dots: no empty token, no white space, no
// wildcard. For the configured prefix.
bool is_literal_subject(std::string_view s);

// Whether a stream subject (possibly with wildcards) takes every subject
// that `<prefix>.>` takes.
bool subject_covers(std::string_view stream_subject, std::string_view prefix);

// A JetStream stream name: printable, no white space, '.', '*', '>', '/' or '\'.
bool is_stream_name(std::string_view s);

// The event's position in the firehose: its frame's seq and its index among
// the frame's events, in the seq space of one relay. The epoch counts the
// relays taken over (a seq that went back or jumped), so that positions of
// a later relay sort after every earlier one whatever their seqs.
struct Position {
  std::int64_t seq = 0;
  std::uint32_t index = 0;
  std::uint32_t epoch = 0;
  friend bool operator==(const Position&, const Position&) = default;
  friend std::strong_ordering operator<=>(const Position& a, const Position& b) {
    if (a.epoch != b.epoch) return a.epoch <=> b.epoch;
    if (a.seq != b.seq) return a.seq <=> b.seq;
    return a.index <=> b.index;
  }
};

// "<seq>-<index>" in epoch 0, "<seq>-<index>-<epoch>" after: the message id
// the stream deduplicates on, unique across relays; held inline, so a
// publish allocates nothing for it.
struct MessageId {
  char text[48];  // NUL-terminated
  std::string_view view() const { return text; }
};
MessageId message_id(Position p);
// Its inverse; no value for any other text.
std::optional<Position> parse_message_id(std::string_view id);

}  // namespace tessaline::translator::nats
