// The frame decoder: one binary firehose message to its events (each with
// its JSON text, written as the message is read) or one DecodeError.
// Stateless; safe to call from several threads at once, each with its own
// DecodedFrame.
#pragma once

#include <cstdint>      // std::int64_t
#include <optional>     // std::optional
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "tessaline/decode/arena.hpp"
#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/cbor.hpp"
#include "tessaline/decode/cid.hpp"
#include "tessaline/decode/commit_body.hpp"
#include "tessaline/decode/error.hpp"
#include "tessaline/ipc/event.hpp"
#include "tessaline/result.hpp"
#include "tessaline/text_buffer.hpp"

namespace tessaline {

enum class FrameType : std::uint8_t { Commit, Identity, Account, Sync, Info, Other };

// The metric label: "commit", "identity", "account", "sync", "info", "unknown".
std::string_view frame_type_label(FrameType t);

// A decoded frame. Decoding into the same one again reuses its memory, so a
// caller that keeps one allocates next to nothing per frame. The events and
// bodies are views into the message and into `text` and `arena`: a frame is
// moved, never copied, and the message must outlive what is read from it.
struct DecodedFrame {
  FrameType frame_type = FrameType::Other;
  std::optional<std::int64_t> seq;
  std::vector<Event> events;
  // The body as it was read: `commit` for a #commit frame, `sync` for a
  // #sync frame; cleared for every other frame.
  CommitBody commit;
  SyncBody sync;

  // The storage behind the views: the events' texts, one after another,
  // and the header's and body's items.
  TextBuffer text;
  Arena arena{4096};

  DecodedFrame() = default;
  DecodedFrame(DecodedFrame&&) = default;
  DecodedFrame& operator=(DecodedFrame&&) = default;
};

// Decodes `message` into `frame`, replacing what it held. `time_us` is the
// receive time; every event of the frame carries it. After a failure the
// frame holds nothing worth reading, and can be decoded into again.
Result<void, DecodeError> decode_frame(Bytes message, std::int64_t time_us, DecodedFrame& frame);
// The same into a new frame.
Result<DecodedFrame, DecodeError> decode_frame(Bytes message, std::int64_t time_us);

// The binary form of a link as the body holds it (tag 42 around bytes,
// with or without the leading 0x00; bytes after the CID are not read), or
// empty when the item is not a readable link.
Bytes link_binary(const CborValue& item);
// The same from the bytes inside the tag.
inline Bytes link_binary(Bytes tagged) {
  if (!tagged.empty() && tagged[0] == 0x00) tagged = tagged.subspan(1);
  if (std::size_t n = short_cid_length(tagged.data(), tagged.size())) return tagged.first(n);
  ByteCursor c(tagged);
  if (!skip_cid(c)) return {};
  return Bytes(tagged.data(), c.pos);
}

}  // namespace tessaline
