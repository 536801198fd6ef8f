// Subjects and message ids of the events published to a JetStream stream.
// Relay input never shapes a subject beyond a valid NSID's segments.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "bus/durable_sink.hpp"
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

// The event's position in the firehose, as the upstream hands it on.
using Position = FirehosePosition;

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
