// The one-pass readers of frame bodies, on the reader behind read_cbor.
#pragma once

#include "cbor_reader.hpp"
#include "tessaline/decode/commit_body.hpp"

namespace tessaline::cbor_detail {

// Reads the next item, a #commit body, into `body` (cleared first) in one
// pass: the fields it knows as it meets them, everything else checked and
// passed over. False, with the reader's error set, when the item is not
// well-formed. `is_map` says whether the body is a map at all.
bool read_commit_body(Reader& r, CommitBody& body, bool& is_map);

}  // namespace tessaline::cbor_detail
