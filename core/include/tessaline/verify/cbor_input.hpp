// The verifier's inputs filled from a firehose message read as a CBOR item
// tree: the bridge until the frame decoder hands out these fields itself.
#pragma once

#include <cstdint>  // std::uint8_t
#include <string>   // std::string
#include <vector>   // std::vector

#include "tessaline/decode/arena.hpp"
#include "tessaline/decode/car.hpp"
#include "tessaline/decode/cbor.hpp"
#include "tessaline/result.hpp"
#include "tessaline/verify/commit.hpp"

namespace tessaline::verify {

// From a #commit body. `blocks` and `ops` are filled here and must live
// as long as `out`; every view points into the body's message.
Result<void, std::string> commit_input_from_cbor(const CborValue& body, BlockIndex& blocks, std::vector<Op>& ops,
                                                 CommitInput& out);
// From a #sync body.
Result<void, std::string> sync_input_from_cbor(const CborValue& body, BlockIndex& blocks, SyncInput& out);

// One message's inputs, with the storage they need, kept for reuse.
class CborFrameInput {
 public:
  enum class Kind : std::uint8_t { Commit, Sync, Other };

  // Reads the message, which must outlive the inputs. Other: a frame that
  // carries no signed commit.
  Result<Kind, std::string> read(Bytes message);
  const CommitInput& commit() const { return commit_; }
  const SyncInput& sync() const { return sync_; }

 private:
  Arena arena_;
  BlockIndex blocks_;
  std::vector<Op> ops_;
  CommitInput commit_;
  SyncInput sync_;
};

}  // namespace tessaline::verify
