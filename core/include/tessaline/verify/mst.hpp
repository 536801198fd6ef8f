// The repository's Merkle Search Tree, read lazily from a commit's blocks:
// lookups, and the changes that undo a commit's ops, after which the root's
// CID is computed again from the changed nodes. A lookup costs the log of
// a node's entries per node on its path; a node read from the blocks is
// copied once, when it first changes, and then changed in place, so that a
// frame of hostile nodes costs in proportion to its size.
#pragma once

#include <array>        // std::array
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <functional>   // std::function
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/decode/arena.hpp"
#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/car.hpp"
#include "tessaline/result.hpp"

namespace tessaline::verify {

// A node of more entries is over the limit. A genuine tree's nodes hold a
// few dozen at most: each key of a node's layer has odds of 1 in 4 to lie
// higher, so a run of 1,024 on one layer has odds of (3/4)^1024.
inline constexpr std::size_t kMaxNodeEntries = 1024;
// A longer key is not a key of the tree.
inline constexpr std::size_t kMaxKeyBytes = 1024;

// The layer of a key: the leading zero bits of its SHA-256, two to a layer.
int key_layer(std::string_view key);

// The binary CID of a tree node: version 1, dag-cbor, sha2-256.
using NodeCid = std::array<std::uint8_t, 36>;

enum class TreeFault : std::uint8_t {
  MissingBlock,  ///< a node that is needed is not in the blocks
  Malformed,     ///< a node is not a canonical tree node, or breaks the tree's key order or layers
  Absent,        ///< the key to remove or update is not in the tree
  Present,       ///< the key to insert is already in the tree
  OverLimit,     ///< a node holds more than kMaxNodeEntries entries
};

struct TreeError {
  TreeFault fault;
  std::string detail;
};

namespace detail {
struct TreeNode;
}

// A tree whose nodes are read from `blocks` when first needed. A node that
// a change reaches is copied once into the arena and changed in place from
// then on: the tree before a change is gone. The blocks, the arena and
// every key and value given must outlive the use of the tree; reset the
// arena only after the tree.
class Tree {
 public:
  Tree(const BlockIndex& blocks, Arena& arena) : blocks_(blocks), arena_(arena) {}

  // The tree whose root node has this CID.
  void reset(const NodeCid& root);
  // The tree of an empty repository.
  void reset_empty();

  // The value (a binary CID) of the key, or nothing when the tree does not hold it.
  Result<std::optional<Bytes>, TreeError> get(std::string_view key);
  Result<void, TreeError> insert(std::string_view key, Bytes value);
  Result<void, TreeError> update(std::string_view key, Bytes value);
  Result<void, TreeError> remove(std::string_view key);

  // Receives each node encoded while computing a root.
  using BlockSink = std::function<void(Bytes cid, Bytes block)>;
  // The root's CID, encoding and hashing the nodes changed since reset.
  Result<NodeCid, TreeError> root_cid(const BlockSink& sink = {});

 private:
  friend class TreeOps;

  const BlockIndex& blocks_;
  Arena& arena_;
  detail::TreeNode* root_ = nullptr;
};

}  // namespace tessaline::verify
