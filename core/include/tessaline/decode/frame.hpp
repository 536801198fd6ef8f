// The frame decoder: one binary firehose message to a DecodedFrame or one
// DecodeError. Stateless; safe to call from several threads at once.
#pragma once

#include <cstdint>      // std::int64_t
#include <optional>     // std::optional
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/cbor.hpp"
#include "tessaline/decode/cid.hpp"
#include "tessaline/decode/error.hpp"
#include "tessaline/ipc/event.hpp"
#include "tessaline/result.hpp"

namespace tessaline {

enum class FrameType : std::uint8_t { Commit, Identity, Account, Sync, Info, Other };

// The metric label: "commit", "identity", "account", "sync", "info", "unknown".
std::string_view frame_type_label(FrameType t);

struct DecodedFrame {
  FrameType frame_type = FrameType::Other;
  std::optional<std::int64_t> seq;
  std::vector<Event> events;
};

// `time_us` is the receive time; every event of the frame carries it.
Result<DecodedFrame, DecodeError> decode_frame(Bytes message, std::int64_t time_us);

Result<std::vector<Event>, DecodeError> decode_commit(const CborValue& body, std::int64_t time_us);
Result<std::vector<Event>, DecodeError> decode_account(const CborValue& body, std::int64_t time_us);
Result<std::vector<Event>, DecodeError> decode_identity(const CborValue& body, std::int64_t time_us);

// An operation's "cid": tag 42 around bytes, with or without the leading 0x00.
std::optional<Cid> cid_from_value(const CborValue& item);

}  // namespace tessaline
