// The verifier's inputs filled from the bodies the frame decoder read, so
// that a frame is read once for both its events and its checks.
#pragma once

#include <string>  // std::string
#include <vector>  // std::vector

#include "tessaline/decode/car.hpp"
#include "tessaline/decode/commit_body.hpp"
#include "tessaline/result.hpp"
#include "tessaline/verify/commit.hpp"

namespace tessaline::verify {

// From a decoded #commit body, whose block index it uses. `ops` is filled
// here; both must live as long as `out`. An error is a body the verifier
// cannot take (an op without a known action or a path): a malformed commit.
Result<void, std::string> commit_input_from_body(const CommitBody& body, std::vector<Op>& ops, CommitInput& out);
// From a decoded #sync body: its CAR is indexed into `blocks`.
Result<void, std::string> sync_input_from_body(const SyncBody& body, BlockIndex& blocks, SyncInput& out);

}  // namespace tessaline::verify
