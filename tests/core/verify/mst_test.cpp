#include "tessaline/verify/mst.hpp"

#include <gtest/gtest.h>

#include <algorithm>  // std::shuffle
#include <deque>      // std::deque
#include <functional> // std::function
#include <random>     // std::mt19937
#include <set>        // std::set

#include "forge.hpp"
#include "support.hpp"
#include "tessaline/decode/cid.hpp"

namespace tessaline::verify {
namespace {

using test::member;

// Blocks that the tree reads and the nodes it writes, at stable addresses.
struct Store {
  std::deque<std::pair<std::string, std::string>> blocks;
  BlockIndex index;

  void put(std::string cid, std::string data) {
    blocks.emplace_back(std::move(cid), std::move(data));
    index.insert(as_bytes(blocks.back().first), as_bytes(blocks.back().second));
  }
  Tree::BlockSink sink() {
    return [this](Bytes cid, Bytes data) { put(std::string(as_text(cid)), std::string(as_text(data))); };
  }
};

std::string text(const NodeCid& c) {
  ByteCursor cur(Bytes(c.data(), c.size()));
  return cid_to_string(*read_cid(cur));
}

NodeCid node_cid(const std::string& binary) {
  NodeCid out;
  EXPECT_EQ(binary.size(), out.size());
  std::copy(binary.begin(), binary.end(), out.begin());
  return out;
}

// The root of a tree built by inserting the keys, in order, into an empty one.
NodeCid build(Store& store, Arena& arena, const std::vector<std::string>& keys, Bytes value) {
  Tree tree(store.index, arena);
  tree.reset_empty();
  for (const std::string& k : keys) EXPECT_TRUE(tree.insert(k, value)) << k;
  auto root = tree.root_cid(store.sink());
  EXPECT_TRUE(root);
  return *root;
}

std::vector<std::string> strings(JsonRef array) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < array.size(); ++i) out.emplace_back(array.item(i).as_string());
  return out;
}

const std::string kEmptyNode = test::Cbor().map(2).text("e").array(0).text("l").null();

TEST(Mst, KeyLayers) {
  JsonValue doc = test::parse_json(test::read_file(test::shared_path("vectors/atproto-interop-tests/mst/key_heights.json")));
  for (std::size_t i = 0; i < doc.root().size(); ++i) {
    JsonRef c = doc.root().item(i);
    EXPECT_EQ(key_layer(member(c, "key").as_string()), member(c, "height").as_int()) << member(c, "key").as_string();
  }
}

// The public commit proofs: a tree built from the keys has the stated root
// before and after the commit; and from the proof's blocks alone, the tree
// after holds the commit's changes and undoing them gives the root before.
// Without any one of the proof's blocks, the proof either still holds (a
// block the proof carries for other verifiers' needs) or fails for the
// missing block; the new root's block is always needed.
TEST(Mst, CommitProofFixtures) {
  JsonValue doc =
      test::parse_json(test::read_file(test::shared_path("vectors/atproto-interop-tests/firehose/commit-proof-fixtures.json")));
  for (std::size_t i = 0; i < doc.root().size(); ++i) {
    JsonRef c = doc.root().item(i);
    SCOPED_TRACE(member(c, "comment").as_string());
    std::string leaf = test::cid_binary_from_text(member(c, "leafValue").as_string());
    std::vector<std::string> keys = strings(member(c, "keys"));
    std::vector<std::string> adds = strings(member(c, "adds"));
    std::vector<std::string> dels = strings(member(c, "dels"));

    Store all;
    Arena arena;
    NodeCid before = build(all, arena, keys, as_bytes(leaf));
    EXPECT_EQ(text(before), member(c, "rootBeforeCommit").as_string());
    Tree forward(all.index, arena);
    forward.reset(before);
    for (const auto& k : adds) ASSERT_TRUE(forward.insert(k, as_bytes(leaf))) << k;
    for (const auto& k : dels) ASSERT_TRUE(forward.remove(k)) << k;
    auto after = forward.root_cid(all.sink());
    ASSERT_TRUE(after);
    EXPECT_EQ(text(*after), member(c, "rootAfterCommit").as_string());

    std::vector<std::string> proof = strings(member(c, "blocksInProof"));
    auto prove = [&](const std::string& without) -> Result<NodeCid, TreeError> {
      Store partial;
      for (const auto& [cid, data] : all.blocks) {
        ByteCursor cur(as_bytes(cid));
        std::string name = cid_to_string(*read_cid(cur));
        if (name != without && std::find(proof.begin(), proof.end(), name) != proof.end()) partial.put(cid, data);
      }
      Arena scratch;
      Tree tree(partial.index, scratch);
      tree.reset(*after);
      for (const auto& k : adds) {
        auto got = tree.get(k);
        if (!got) return fail(std::move(got.error()));
        EXPECT_TRUE(*got && std::string(as_text(**got)) == leaf) << k;
      }
      for (const auto& k : dels) {
        auto got = tree.get(k);
        if (!got) return fail(std::move(got.error()));
        EXPECT_FALSE(*got) << k;
      }
      for (auto k = dels.rbegin(); k != dels.rend(); ++k)
        if (auto r = tree.insert(*k, as_bytes(leaf)); !r) return fail(std::move(r.error()));
      for (auto k = adds.rbegin(); k != adds.rend(); ++k)
        if (auto r = tree.remove(*k); !r) return fail(std::move(r.error()));
      return tree.root_cid();
    };
    auto inverted = prove("");
    ASSERT_TRUE(inverted) << inverted.error().detail;
    EXPECT_EQ(*inverted, before);
    for (const std::string& dropped : proof) {
      auto r = prove(dropped);
      if (r) {
        EXPECT_EQ(*r, before) << "without " << dropped;
        EXPECT_NE(dropped, text(*after));
      } else {
        EXPECT_EQ(r.error().fault, TreeFault::MissingBlock) << "without " << dropped << ": " << r.error().detail;
      }
    }
  }
}

// The tree is the same whatever the order of insertions and removals: the
// keys (the 156 shared examples; 3,000 generated ones, on more layers) in
// three orders give one root; removing half of them gives the root of the
// other half built afresh; removing all gives the empty node.
TEST(Mst, ShapeDependsOnContentsOnly) {
  std::vector<std::string> examples, many;
  std::string list = test::read_file(test::shared_path("vectors/atproto-interop-tests/mst/example_keys.txt"));
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) examples.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(examples.size(), 156u);
  for (int i = 0; i < 3000; ++i) many.push_back("app.bsky.feed.post/k" + std::to_string(100000 + i));
  for (const auto& keys : {examples, many}) {
    SCOPED_TRACE(keys.size());
    std::string value = test::cid_v1_binary(0x71, "a record");
    Store store;
    Arena arena;
    std::mt19937 rng(7);
    NodeCid first = build(store, arena, keys, as_bytes(value));
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> shuffled = keys;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      EXPECT_EQ(build(store, arena, shuffled, as_bytes(value)), first);
    }
    std::vector<std::string> order = keys;
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t half = keys.size() / 2;
    std::vector<std::string> kept(order.begin() + half, order.end());
    std::sort(kept.begin(), kept.end());
    NodeCid half_root = build(store, arena, kept, as_bytes(value));

    Tree tree(store.index, arena);
    tree.reset(first);
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(tree.remove(order[i])) << order[i];
      if (i + 1 == half) {
        auto mid = tree.root_cid(store.sink());
        ASSERT_TRUE(mid);
        EXPECT_EQ(*mid, half_root);
      }
    }
    auto empty = tree.root_cid();
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::string(as_text(Bytes(*empty))), test::cid_v1_binary(0x71, kEmptyNode));
    // Every key is reachable with its value in the tree built from blocks.
    Tree stored(store.index, arena);
    stored.reset(first);
    for (const auto& k : keys) {
      auto got = stored.get(k);
      ASSERT_TRUE(got && *got) << k;
      EXPECT_EQ(std::string(as_text(**got)), value);
    }
    auto missing = stored.get(keys[0] + "0");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
  }
}

// One node of a thousand entries, as a hostile repository may sign: every
// key removed, a thousand added between them, every value changed. Each
// gives the tree of its outcome, and the memory taken stays a few times
// the node's bytes (copying the node at each change took 20 to 80 MB).
TEST(Mst, ChangesToALargeNodeCostItsSize) {
  const std::vector<std::string> keys = test::layer0_keys(1000), others = test::layer0_keys(1000, "m");
  const std::string value = test::cid_v1_binary(0x71, "a record"), other = test::cid_v1_binary(0x71, "another");
  std::vector<std::string> both = keys;
  both.insert(both.end(), others.begin(), others.end());
  std::sort(both.begin(), both.end());
  const std::string node = test::flat_node(keys, value);
  struct Case {
    const char* name;
    std::function<Result<void, TreeError>(Tree&, std::size_t)> change;  // the change of the i-th key
    std::string outcome;                                                 // the node after every change
  };
  const Case cases[] = {
      {"every key removed, from the middle out", [&](Tree& t, std::size_t i) {
         std::size_t at = i % 2 ? 500 + i / 2 : 499 - i / 2;
         return t.remove(keys[at]);
       }, kEmptyNode},
      {"as many keys added between them", [&](Tree& t, std::size_t i) { return t.insert(others[i], as_bytes(value)); },
       test::flat_node(both, value)},
      {"every value changed", [&](Tree& t, std::size_t i) { return t.update(keys[i], as_bytes(other)); },
       test::flat_node(keys, other)},
  };
  for (const Case& c : cases) {
    Store store;
    store.put(test::cid_v1_binary(0x71, node), node);
    Arena arena;
    Tree tree(store.index, arena);
    tree.reset(node_cid(test::cid_v1_binary(0x71, node)));
    for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(c.change(tree, i)) << c.name << ": " << i;
    auto root = tree.root_cid();
    ASSERT_TRUE(root) << c.name;
    EXPECT_EQ(std::string(as_text(Bytes(*root))), test::cid_v1_binary(0x71, c.outcome)) << c.name;
    EXPECT_LT(arena.held(), 8 * node.size()) << c.name;
  }
}

// Changes the tree cannot make, and nodes it cannot find, each with its fault.
TEST(Mst, FaultsOfChanges) {
  std::vector<std::string> keys = {"A0/374913", "B1/986427", "C0/451630", "E0/670489", "F1/085263", "G0/765327"};
  std::string value = test::cid_v1_binary(0x71, "a record");
  Store store;
  Arena arena;
  NodeCid root = build(store, arena, keys, as_bytes(value));

  Tree tree(store.index, arena);
  tree.reset(root);
  auto fault = [](const Result<void, TreeError>& r) { return r ? std::optional<TreeFault>() : r.error().fault; };
  EXPECT_EQ(fault(tree.insert("C0/451630", as_bytes(value))), TreeFault::Present);
  EXPECT_EQ(fault(tree.remove("D0/952776")), TreeFault::Absent);
  EXPECT_EQ(fault(tree.update("D0/952776", as_bytes(value))), TreeFault::Absent);
  std::string another = test::cid_v1_binary(0x71, "another");  // the tree keeps a view of it
  ASSERT_TRUE(tree.update("C0/451630", as_bytes(another)));
  auto changed = tree.root_cid();
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, root);

  // Without the root's block nothing can be read; an empty store is not an empty tree.
  BlockIndex none;
  Tree bare(none, arena);
  bare.reset(root);
  auto got = bare.get("A0/374913");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, TreeFault::MissingBlock);
}

// Nodes that are not what the tree allows, each read as the root (or under
// one) and refused as malformed.
TEST(Mst, RefusesMalformedNodes) {
  // Keys of known layers: "2653ae71" and "asdf" lie on 0, "blue" on 1.
  ASSERT_EQ(key_layer("2653ae71"), 0);
  ASSERT_EQ(key_layer("asdf"), 0);
  ASSERT_EQ(key_layer("blue"), 1);
  std::string shared_a, shared_b;  // two layer-0 keys with a common prefix
  for (int i = 0; shared_b.empty(); ++i) {
    std::string k = "asdf" + std::to_string(i);
    if (key_layer(k) != 0) continue;
    (shared_a.empty() ? shared_a : shared_b) = k;
  }
  std::string value = test::cid_v1_binary(0x71, "a record");
  std::string child = kEmptyNode;
  std::string child_cid = test::cid_v1_binary(0x71, child);
  auto entry = [&](test::Cbor& c, std::string_view suffix, std::uint64_t p, const std::string& tree) -> test::Cbor& {
    c.map(4).text("k").bytes(suffix).text("p").uint(p).text("t");
    if (tree.empty()) {
      c.null();
    } else {
      c.link(tree);
    }
    return c.text("v").link(value);
  };
  auto node = [&](std::initializer_list<std::tuple<std::string, std::uint64_t, std::string>> entries,
                  const std::string& left) {
    test::Cbor c;
    c.map(2).text("e").array(entries.size());
    for (const auto& [suffix, p, tree] : entries) entry(c, suffix, p, tree);
    c.text("l");
    if (left.empty()) return std::string(c.null());
    return std::string(c.link(left));
  };
  std::string raw_link = test::cid_v1_binary(0x55, child);
  struct Case {
    const char* name;
    std::string root;
    std::string lookup;
  };
  const Case cases[] = {
      {"keys out of order", node({{"asdf", 0, ""}, {"2653ae71", 0, ""}}, ""), "asdf"},
      {"a prefix shorter than the shared one", node({{shared_a, 0, ""}, {shared_b, 0, ""}}, ""), "asdf"},
      {"a prefix longer than the key before", node({{"asdf", 5, ""}}, ""), "asdf"},
      {"a key over 1,024 bytes", node({{std::string(kMaxKeyBytes + 1, 'a'), 0, ""}}, ""), "asdf"},
      {"keys of two layers", node({{"asdf", 0, ""}, {"blue", 0, ""}}, ""), "asdf"},
      {"a subtree under layer 0", node({{"asdf", 0, ""}}, child_cid), "2653ae71"},
      {"a root that only points to a subtree", node({}, child_cid), "asdf"},
      {"an empty node under the root", node({{"blue", 0, ""}}, child_cid), "asdf"},
      {"a key outside its subtree's range",
       node({{"blue", 0, test::cid_v1_binary(0x71, node({{"asdf", 0, ""}}, ""))}}, ""), "zzz"},
      {"a subtree link that is not dag-cbor", node({{"blue", 0, raw_link}}, ""), "zzz"},
      {"the pairs in another order", test::Cbor().map(2).text("l").null().text("e").array(0), "asdf"},
      {"bytes after the node", kEmptyNode + '\0', "asdf"},
      {"an indefinite entry list", test::Cbor().map(2).text("e").byte(0x9F).byte(0xFF).text("l").null(), "asdf"},
      {"a prefix length in two bytes", test::Cbor().map(2).text("e").array(1).map(4).text("k").bytes("asdf").text("p")
                                           .byte(0x18).byte(0).text("t").null().text("v").link(value).text("l").null(),
       "asdf"},
  };
  for (const Case& c : cases) {
    Store store;
    store.put(test::cid_v1_binary(0x71, child), child);
    std::string inner = node({{"asdf", 0, ""}}, "");
    store.put(test::cid_v1_binary(0x71, inner), inner);
    store.put(test::cid_v1_binary(0x71, c.root), c.root);
    Arena arena;
    Tree tree(store.index, arena);
    tree.reset(node_cid(test::cid_v1_binary(0x71, c.root)));
    auto got = tree.get(c.lookup);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().fault, TreeFault::Malformed) << c.name << ": " << got.error().detail;
  }
}

}  // namespace
}  // namespace tessaline::verify
