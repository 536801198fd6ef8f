// The pieces of the event texts, shared by the public writers and the
// decoder, which writes a commit's CID and record in place between them.
#pragma once

#include <cstdint>      // std::int64_t
#include <string_view>  // std::string_view

#include "json_out.hpp"
#include "tessaline/ipc/event.hpp"

namespace tessaline::json_detail {

// Member keys are fixed ASCII: written with their quotes, no escape scan.
inline constexpr std::string_view kCidMember = ",\"cid\":";
inline constexpr std::string_view kRecordMember = ",\"record\":";
inline constexpr std::string_view kCommitEnd = "}}";

// A commit event's text up to its rkey; then the CID and record members,
// if any, and kCommitEnd. `cid` and `record` of `c` are not read.
void begin_commit_event(JsonOut& out, std::int64_t time_us, const Commit& c);

}  // namespace tessaline::json_detail
