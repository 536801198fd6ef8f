#include "tessaline/verify/mst.hpp"

#include <algorithm>  // std::min, std::copy
#include <bit>        // std::countl_zero
#include <cstring>    // std::memcpy
#include <utility>    // std::pair
#include <vector>     // std::vector

#include <fmt/format.h>  // fmt::format

#include "dag_cbor.hpp"
#include "sha256.hpp"
#include "tessaline/decode/cid.hpp"

namespace tessaline::verify {

int key_layer(std::string_view key) {
  Sha256Digest d = sha256(as_bytes(key));
  int zeros = 0;
  for (std::uint8_t b : d) {
    if (b != 0) {
      zeros += std::countl_zero(b);
      break;
    }
    zeros += 8;
  }
  return zeros / 2;
}

namespace detail {

// A node's items in key order: subtrees and leaves, never two subtrees side
// by side. The encoded form keeps a leading subtree in `l` and the one after
// each leaf in that entry's `t`.
struct Item {
  TreeNode* tree;        // a subtree; null for a leaf
  std::string_view key;  // a leaf's whole key
  Bytes value;           // a leaf's value, a binary CID

  bool is_leaf() const { return tree == nullptr; }
};

struct TreeNode {
  Item* items;
  std::uint32_t count;
  // In an own node: the free items before and after `items`, so that most
  // changes move the fewer items on one side, not the whole node.
  std::uint32_t room_before, room_after;
  std::int32_t layer;  // -1: a root not read yet
  bool loaded;
  bool own;     // made by a change: changed in place from then on
  bool hashed;  // `cid` is the node's CID
  NodeCid cid;
  // Until loaded: the keys between which the node's keys must lie, both
  // excluded; empty is open (keys are never empty).
  std::string_view lower, upper;
};

}  // namespace detail

using detail::Item;
using detail::TreeNode;

namespace {

constexpr std::size_t kKeepBuffer = 1 << 16;

std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

Bytes view(const NodeCid& c) { return {c.data(), c.size()}; }

std::string cid_text(Bytes cid) {
  ByteCursor c(cid);
  auto parsed = read_cid(c);
  return parsed ? cid_to_string(*parsed) : std::string("(unreadable CID)");
}

Item leaf(std::string_view key, Bytes value) { return Item{nullptr, key, value}; }
Item subtree(TreeNode* t) { return Item{t, {}, {}}; }

// The first item not below the key: the first leaf whose key is at least
// it. A binary search in which a subtree stands for the leaf after it (a
// subtree never follows a subtree), or for the end.
std::size_t find_at_or_after(const TreeNode* n, std::string_view key) {
  std::size_t lo = 0, hi = n->count;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    std::size_t at = n->items[mid].is_leaf() ? mid : mid + 1;
    if (at == n->count || n->items[at].key >= key) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo < n->count && !n->items[lo].is_leaf()) ++lo;
  return lo;
}

bool holds(const TreeNode* n, std::size_t i, std::string_view key) {
  return i < n->count && n->items[i].key == key;  // find_at_or_after gives leaves only
}

bool subtree_before(const TreeNode* n, std::size_t i) { return i > 0 && !n->items[i - 1].is_leaf(); }

class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) : out_(out) { out_.clear(); }
  void head(std::uint8_t major, std::uint64_t arg) {
    auto m = static_cast<std::uint8_t>(major << 5);
    if (arg < 24) {
      out_.push_back(static_cast<std::uint8_t>(m | arg));
    } else if (arg < 0x100) {
      out_.push_back(m | 24);
      out_.push_back(static_cast<std::uint8_t>(arg));
    } else if (arg < 0x10000) {
      out_.push_back(m | 25);
      out_.push_back(static_cast<std::uint8_t>(arg >> 8));
      out_.push_back(static_cast<std::uint8_t>(arg));
    } else {
      // Keys and CIDs of tree nodes stay far below 2^32.
      out_.push_back(m | 26);
      for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(arg >> shift));
    }
  }
  void key(char k) {
    out_.push_back(0x61);
    out_.push_back(static_cast<std::uint8_t>(k));
  }
  void bytes(const void* p, std::size_t n) {
    head(2, n);
    raw(p, n);
  }
  void raw(const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void link(Bytes cid) {
    raw(dag::kTag42, sizeof dag::kTag42);
    head(2, cid.size() + 1);
    out_.push_back(0x00);
    raw(cid.data(), cid.size());
  }
  void null() { out_.push_back(dag::kNull); }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace

// The tree's algorithms. Each returns null (or false) with `error` set when
// it fails. A node read from the blocks is never changed: the first change
// copies it (`own`), and later ones change the copy in place.
class TreeOps {
 public:
  explicit TreeOps(Tree& t) : t_(t) {}

  std::optional<TreeError> error;

  // A node of `count` items, to be filled, with room for more.
  TreeNode* new_node(std::int32_t layer, std::size_t count, std::size_t room = 2) {
    auto* n = t_.arena_.alloc<TreeNode>(1);
    *n = TreeNode{};
    n->items = t_.arena_.alloc<Item>(count + 2 * room) + room;
    n->count = static_cast<std::uint32_t>(count);
    n->room_before = n->room_after = static_cast<std::uint32_t>(room);
    n->layer = layer;
    n->loaded = true;
    n->own = true;
    return n;
  }

  TreeNode* stored_node(Bytes cid, std::int32_t layer, std::string_view lower, std::string_view upper) {
    auto* n = t_.arena_.alloc<TreeNode>(1);
    *n = TreeNode{};
    n->layer = layer;
    n->hashed = true;
    std::memcpy(n->cid.data(), cid.data(), n->cid.size());
    n->lower = lower;
    n->upper = upper;
    return n;
  }

  bool fault(TreeFault f, std::string detail) {
    error = TreeError{f, std::move(detail)};
    return false;
  }
  bool malformed(const TreeNode* n, std::string_view what) {
    return fault(TreeFault::Malformed, fmt::format("tree node {}: {}", cid_text(view(n->cid)), what));
  }

  bool load(TreeNode* n) {
    if (n->loaded) return true;
    const Bytes* block = t_.blocks_.find_binary(view(n->cid));
    if (!block) return fault(TreeFault::MissingBlock, fmt::format("no block for tree node {}", cid_text(view(n->cid))));
    return parse(n, *block);
  }

  // The node itself to change in place, copied first if it was read from
  // the blocks; either way its CID is to be computed again.
  TreeNode* own(TreeNode* n) {
    if (!n->own) {
      TreeNode* copy = new_node(n->layer, n->count, n->count / 2 + 2);
      std::copy(n->items, n->items + n->count, copy->items);
      n = copy;
    }
    n->hashed = false;
    return n;
  }

  // Opens `k` items at `at` in an own node, moving the fewer items on
  // either side, or all of them into a buffer with room on both sides.
  void make_room(TreeNode* n, std::size_t at, std::size_t k) {
    std::size_t after = n->count - at;
    bool left = n->room_before >= k && (at <= after || n->room_after < k);
    if (left) {
      std::copy(n->items, n->items + at, n->items - k);
      n->items -= k;
      n->room_before -= static_cast<std::uint32_t>(k);
    } else if (n->room_after >= k) {
      std::copy_backward(n->items + at, n->items + n->count, n->items + n->count + k);
      n->room_after -= static_cast<std::uint32_t>(k);
    } else {
      std::size_t count = n->count + k;
      Item* items = t_.arena_.alloc<Item>(3 * count + 4) + count + 2;
      std::copy(n->items, n->items + at, items);
      std::copy(n->items + at, n->items + n->count, items + at + k);
      n->items = items;
      n->room_before = n->room_after = static_cast<std::uint32_t>(count + 2);
    }
    n->count += static_cast<std::uint32_t>(k);
  }

  // Drops the `k` items at `at` of an own node, moving the fewer items.
  void drop(TreeNode* n, std::size_t at, std::size_t k) {
    std::size_t after = n->count - at - k;
    if (at < after) {
      std::copy_backward(n->items, n->items + at, n->items + at + k);
      n->items += k;
      n->room_before += static_cast<std::uint32_t>(k);
    } else {
      std::copy(n->items + at + k, n->items + n->count, n->items + at);
      n->room_after += static_cast<std::uint32_t>(k);
    }
    n->count -= static_cast<std::uint32_t>(k);
  }

  // `n` with items [from, to) replaced by `mid`, in place.
  TreeNode* splice(TreeNode* n, std::size_t from, std::size_t to, const Item* mid, std::size_t mid_count) {
    n = own(n);
    std::size_t gone = to - from;
    if (mid_count > gone) make_room(n, to, mid_count - gone);
    if (mid_count < gone) drop(n, from + mid_count, gone - mid_count);
    std::copy(mid, mid + mid_count, n->items + from);
    return n;
  }
  TreeNode* splice(TreeNode* n, std::size_t from, std::size_t to, Item mid) { return splice(n, from, to, &mid, 1); }
  TreeNode* splice(TreeNode* n, std::size_t from, std::size_t to) { return splice(n, from, to, nullptr, 0); }

  // A new node of `pre`, then items [from, to) of `n`, then `post`; a null
  // subtree is left out.
  TreeNode* part(const TreeNode* n, TreeNode* pre, std::size_t from, std::size_t to, TreeNode* post) {
    TreeNode* out = new_node(n->layer, (pre != nullptr) + (to - from) + (post != nullptr));
    Item* w = out->items;
    if (pre) *w++ = subtree(pre);
    w = std::copy(n->items + from, n->items + to, w);
    if (post) *w = subtree(post);
    return out;
  }

  Result<std::optional<Bytes>, TreeError> get(std::string_view key) {
    TreeNode* n = t_.root_;
    while (true) {
      if (!load(n)) return fail(std::move(*error));
      std::size_t i = find_at_or_after(n, key);
      if (holds(n, i, key)) return n->items[i].value;
      if (!subtree_before(n, i)) return std::nullopt;
      n = n->items[i - 1].tree;
    }
  }

  // The tree `n` with the key added; the key lies on `key_layer`.
  TreeNode* add(TreeNode* n, std::string_view key, Bytes value, int key_layer) {
    if (!load(n)) return nullptr;
    Item added = leaf(key, value);
    if (key_layer == n->layer) {
      std::size_t i = find_at_or_after(n, key);
      if (holds(n, i, key)) return present(key);
      if (!subtree_before(n, i)) return splice(n, i, i, added);
      auto [left, right] = split(n->items[i - 1].tree, key);
      if (error) return nullptr;
      Item mid[3];
      std::size_t k = 0;
      if (left) mid[k++] = subtree(left);
      mid[k++] = added;
      if (right) mid[k++] = subtree(right);
      return splice(n, i - 1, i, mid, k);
    }
    if (key_layer < n->layer) {
      std::size_t i = find_at_or_after(n, key);
      bool below = subtree_before(n, i);
      TreeNode* changed = add(below ? n->items[i - 1].tree : new_node(n->layer - 1, 0), key, value, key_layer);
      if (!changed) return nullptr;
      return below ? splice(n, i - 1, i, subtree(changed)) : splice(n, i, i, subtree(changed));
    }
    // The key goes above this node: split it around the key, and lift each
    // side to the layer just below the key's, so no link skips a layer.
    std::int32_t layer = n->layer;
    auto [left, right] = split(n, key);
    if (error) return nullptr;
    for (++layer; layer < key_layer; ++layer) {
      if (left) left = lift(left);
      if (right) right = lift(right);
    }
    TreeNode* top = new_node(key_layer, 0);
    Item mid[3];
    std::size_t k = 0;
    if (left) mid[k++] = subtree(left);
    mid[k++] = added;
    if (right) mid[k++] = subtree(right);
    return splice(top, 0, 0, mid, k);
  }

  TreeNode* lift(TreeNode* n) {
    TreeNode* parent = new_node(n->layer + 1, 1);
    parent->items[0] = subtree(n);
    return parent;
  }

  // The keys of `n` below and above the key, as two trees of n's layer;
  // null where a side is empty. An unchanged side is `n` itself. Of an own
  // node the larger side stays in place and the smaller is copied, so that
  // splitting a node again and again costs n log n at most.
  std::pair<TreeNode*, TreeNode*> split(TreeNode* n, std::string_view key) {
    if (!load(n) || n->count == 0) return {};
    std::size_t i = find_at_or_after(n, key);
    if (holds(n, i, key)) {
      present(key);
      return {};
    }
    // The left side keeps items [0, cut) and `below`, the right one `above`
    // and items [i, count).
    std::size_t cut = i;
    TreeNode *below = nullptr, *above = nullptr;
    if (subtree_before(n, i)) {
      TreeNode* straddling = n->items[i - 1].tree;
      auto halves = split(straddling, key);
      if (error) return {};
      if (!halves.second && i == n->count) return {n, nullptr};
      if (!halves.first && i == 1) return {nullptr, n};
      cut = i - 1;
      below = halves.first;
      above = halves.second;
    } else {
      if (i == n->count) return {n, nullptr};
      if (i == 0) return {nullptr, n};
    }
    std::size_t left_count = cut + (below != nullptr), right_count = (above != nullptr) + (n->count - i);
    if (!n->own) return {part(n, nullptr, 0, cut, below), part(n, above, i, n->count, nullptr)};
    n->hashed = false;
    if (left_count >= right_count) {
      TreeNode* right = part(n, above, i, n->count, nullptr);
      drop(n, cut, n->count - cut);
      if (below) splice(n, cut, cut, subtree(below));
      return {n, right};
    }
    TreeNode* left = part(n, nullptr, 0, cut, below);
    drop(n, 0, i);
    if (above) splice(n, 0, 0, subtree(above));
    return {left, n};
  }

  // Two trees of one layer, `a`'s keys all below `b`'s, as one: the smaller
  // moved into the larger, where it is own.
  TreeNode* merge(TreeNode* a, TreeNode* b) {
    if (!load(a) || !load(b)) return nullptr;
    Item last = a->items[a->count - 1];
    Item first = b->items[0];
    TreeNode* joined = nullptr;
    if (!last.is_leaf() && !first.is_leaf()) {
      joined = merge(last.tree, first.tree);
      if (!joined) return nullptr;
    }
    // With the subtrees at the seam joined, each side gives up its own.
    std::size_t a_count = a->count - (joined != nullptr), b_from = joined != nullptr;
    if (a_count >= b->count - b_from) {
      TreeNode* m = own(a);
      if (joined) m->items[a_count] = subtree(joined);
      std::size_t at = m->count;
      make_room(m, at, b->count - b_from);
      std::copy(b->items + b_from, b->items + b->count, m->items + at);
      return m;
    }
    TreeNode* m = own(b);
    if (joined) m->items[0] = subtree(joined);
    make_room(m, 0, a_count);
    std::copy(a->items, a->items + a_count, m->items);
    return m;
  }

  // The tree `n` without the key; it may come out empty.
  TreeNode* del(TreeNode* n, std::string_view key) {
    if (!load(n)) return nullptr;
    std::size_t i = find_at_or_after(n, key);
    if (holds(n, i, key)) {
      bool after = i + 1 < n->count && !n->items[i + 1].is_leaf();
      if (!subtree_before(n, i) || !after) return splice(n, i, i + 1);
      // The subtrees on both sides of the key become neighbours: join them.
      TreeNode* joined = merge(n->items[i - 1].tree, n->items[i + 1].tree);
      if (!joined) return nullptr;
      return splice(n, i - 1, i + 2, subtree(joined));
    }
    if (!subtree_before(n, i)) return absent(key);
    TreeNode* changed = del(n->items[i - 1].tree, key);
    if (!changed) return nullptr;
    if (changed->count == 0) return splice(n, i - 1, i);
    return splice(n, i - 1, i, subtree(changed));
  }

  TreeNode* set(TreeNode* n, std::string_view key, Bytes value) {
    if (!load(n)) return nullptr;
    std::size_t i = find_at_or_after(n, key);
    if (holds(n, i, key)) return splice(n, i, i + 1, leaf(n->items[i].key, value));
    if (!subtree_before(n, i)) return absent(key);
    TreeNode* changed = set(n->items[i - 1].tree, key, value);
    if (!changed) return nullptr;
    return splice(n, i - 1, i, subtree(changed));
  }

  // The root after a removal: a root that only points to a subtree gives
  // way to it, and an empty one is the empty tree.
  TreeNode* trim(TreeNode* n) {
    while (true) {
      if (!load(n)) return nullptr;
      if (n->count != 1 || n->items[0].is_leaf()) break;
      n = n->items[0].tree;
    }
    if (n->count == 0) n->layer = 0;
    return n;
  }

  bool hash(TreeNode* n, const Tree::BlockSink& sink) {
    if (n->hashed) return true;
    for (std::size_t i = 0; i < n->count; ++i)
      if (!n->items[i].is_leaf() && !hash(n->items[i].tree, sink)) return false;
    thread_local std::vector<std::uint8_t> buf;
    encode(n, buf);
    Sha256Digest d = sha256(Bytes(buf));
    std::memcpy(n->cid.data(), dag::kNodeCidPrefix, sizeof dag::kNodeCidPrefix);
    std::memcpy(n->cid.data() + sizeof dag::kNodeCidPrefix, d.data(), d.size());
    n->hashed = true;
    if (sink) sink(view(n->cid), Bytes(buf));
    // A hostile node can be large: its buffer is not kept.
    if (buf.capacity() > kKeepBuffer) std::vector<std::uint8_t>().swap(buf);
    return true;
  }

 private:
  TreeNode* present(std::string_view key) {
    fault(TreeFault::Present, fmt::format("the tree already holds {}", key));
    return nullptr;
  }
  TreeNode* absent(std::string_view key) {
    fault(TreeFault::Absent, fmt::format("the tree does not hold {}", key));
    return nullptr;
  }

  TreeNode* child(TreeNode* n, Bytes cid, std::string_view lower, std::string_view upper) {
    if (!dag::is_node_cid(cid)) {
      malformed(n, "a subtree link that is not a dag-cbor sha2-256 CID");
      return nullptr;
    }
    if (n->layer <= 0) {
      malformed(n, "a subtree below layer 0");
      return nullptr;
    }
    return stored_node(cid, n->layer - 1, lower, upper);
  }

  bool parse(TreeNode* n, Bytes block) {
    constexpr std::string_view kShape = "not a map of 'e' and 'l'";
    bool root = n->layer < 0;
    dag::Reader r(block);
    std::uint64_t entries;
    // An entry takes more than 16 bytes: a bound on what a hostile count allocates.
    if (!r.map_of(2) || !r.key("e") || !r.array(entries) || entries > block.size() / 16) return malformed(n, kShape);
    if (entries > kMaxNodeEntries)
      return fault(TreeFault::OverLimit, fmt::format("tree node {}: {} entries, over the {} a node may hold",
                                                     cid_text(view(n->cid)), entries, kMaxNodeEntries));
    Item* items = t_.arena_.alloc<Item>(2 * entries + 1);
    std::size_t count = 1;  // items[0] waits for `l`, which comes last
    std::string_view prev;
    TreeNode* open = nullptr;  // the last subtree, bounded above by the next key
    for (std::uint64_t e = 0; e < entries; ++e) {
      std::uint64_t p;
      Bytes suffix, right, value;
      if (!r.map_of(4) || !r.key("k") || !r.bytes(suffix) || !r.key("p") || !r.uint(p) || !r.key("t") ||
          !r.link_or_null(right) || !r.key("v") || !r.link(value))
        return malformed(n, "an entry is not a map of 'k', 'p', 't' and 'v'");
      if (p > prev.size()) return malformed(n, "a key prefix longer than the key before it");
      if (p + suffix.size() > kMaxKeyBytes) return malformed(n, fmt::format("a key longer than {} bytes", kMaxKeyBytes));
      std::string_view key = as_text(suffix);
      if (p > 0) {
        char* joined = t_.arena_.alloc<char>(p + suffix.size());
        std::memcpy(joined, prev.data(), p);
        std::memcpy(joined + p, suffix.data(), suffix.size());
        key = std::string_view(joined, p + suffix.size());
      }
      if (key.empty()) return malformed(n, "an empty key");
      if (e > 0 && (key <= prev || common_prefix(prev, key) != p))
        return malformed(n, "keys out of order, or a prefix length that is not the shared prefix");
      if ((!n->lower.empty() && key <= n->lower) || (!n->upper.empty() && key >= n->upper))
        return malformed(n, "a key outside its subtree's range");
      int layer = key_layer(key);
      if (n->layer < 0) n->layer = layer;  // a root lies on its keys' layer
      if (layer != n->layer) return malformed(n, fmt::format("key {} of layer {} in a node of layer {}", key, layer, n->layer));
      if (open) open->upper = key;
      open = nullptr;
      items[count++] = leaf(key, value);
      if (!right.empty()) {
        open = child(n, right, key, n->upper);
        if (!open) return false;
        items[count++] = subtree(open);
      }
      prev = key;
    }
    Bytes left;
    if (!r.key("l") || !r.link_or_null(left) || !r.at_end()) return malformed(n, kShape);
    if (entries == 0 && root && !left.empty()) return malformed(n, "a root that only points to a subtree");
    if (entries == 0 && !root && left.empty()) return malformed(n, "an empty node below the root");
    if (n->layer < 0) n->layer = 0;  // the empty tree
    if (!left.empty()) {
      items[0] = subtree(child(n, left, n->lower, entries ? items[1].key : n->upper));
      if (!items[0].tree) return false;
    } else {
      ++items;
      --count;
    }
    n->items = items;
    n->count = static_cast<std::uint32_t>(count);
    n->loaded = true;
    return true;
  }

  void encode(const TreeNode* n, std::vector<std::uint8_t>& buf) {
    Encoder out(buf);
    std::size_t leaves = 0;
    for (std::size_t i = 0; i < n->count; ++i) leaves += n->items[i].is_leaf();
    out.head(5, 2);
    out.key('e');
    out.head(4, leaves);
    std::string_view prev;
    for (std::size_t i = 0; i < n->count; ++i) {
      const Item& it = n->items[i];
      if (!it.is_leaf()) continue;
      std::size_t p = common_prefix(prev, it.key);
      out.head(5, 4);
      out.key('k');
      out.bytes(it.key.data() + p, it.key.size() - p);
      out.key('p');
      out.head(0, p);
      out.key('t');
      if (i + 1 < n->count && !n->items[i + 1].is_leaf()) {
        out.link(view(n->items[i + 1].tree->cid));
      } else {
        out.null();
      }
      out.key('v');
      out.link(it.value);
      prev = it.key;
    }
    out.key('l');
    if (n->count > 0 && !n->items[0].is_leaf()) {
      out.link(view(n->items[0].tree->cid));
    } else {
      out.null();
    }
  }

  Tree& t_;
};

void Tree::reset(const NodeCid& root) {
  TreeOps ops(*this);
  root_ = ops.stored_node(view(root), -1, {}, {});
}

void Tree::reset_empty() {
  TreeOps ops(*this);
  root_ = ops.new_node(0, 0);
}

Result<std::optional<Bytes>, TreeError> Tree::get(std::string_view key) { return TreeOps(*this).get(key); }

Result<void, TreeError> Tree::insert(std::string_view key, Bytes value) {
  TreeOps ops(*this);
  TreeNode* changed = ops.add(root_, key, value, key_layer(key));
  if (!changed) return fail(std::move(*ops.error));
  root_ = changed;
  return {};
}

Result<void, TreeError> Tree::update(std::string_view key, Bytes value) {
  TreeOps ops(*this);
  TreeNode* changed = ops.set(root_, key, value);
  if (!changed) return fail(std::move(*ops.error));
  root_ = changed;
  return {};
}

Result<void, TreeError> Tree::remove(std::string_view key) {
  TreeOps ops(*this);
  TreeNode* changed = ops.del(root_, key);
  if (changed) changed = ops.trim(changed);
  if (!changed) return fail(std::move(*ops.error));
  root_ = changed;
  return {};
}

Result<NodeCid, TreeError> Tree::root_cid(const BlockSink& sink) {
  TreeOps ops(*this);
  if (!ops.hash(root_, sink)) return fail(std::move(*ops.error));
  return root_->cid;
}

}  // namespace tessaline::verify
