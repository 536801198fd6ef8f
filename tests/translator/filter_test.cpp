#include "upstream/filter.hpp"

#include <gtest/gtest.h>

namespace tessaline::translator {
namespace {

TEST(WantedSet, CollectionsExactlyOrUnderAPrefix) {
  struct Case {
    std::vector<std::string> entries;
    std::string collection;
    bool passes;
  } cases[] = {
      {{}, "app.bsky.feed.post", true},
      {{"app.bsky.feed.post"}, "app.bsky.feed.post", true},
      {{"app.bsky.feed.post"}, "app.bsky.feed.like", false},
      {{"app.bsky.feed.post"}, "app.bsky.feed.posts", false},
      {{"app.bsky.feed.*"}, "app.bsky.feed.post", true},
      {{"app.bsky.feed.*"}, "app.bsky.feed.like", true},
      {{"app.bsky.feed.*"}, "app.bsky.feedx.post", false},
      {{"app.bsky.feed.*"}, "app.bsky.feed", false},
      {{"app.bsky.feed.*"}, "app.bsky.graph.follow", false},
      {{"app.*"}, "app.bsky.graph.follow", true},
      {{"app.*"}, "apps.bsky.graph.follow", false},
      {{"app.bsky.feed.*", "app.bsky.graph.follow"}, "app.bsky.graph.follow", true},
      {{"app.bsky.feed.*", "app.bsky.graph.follow"}, "app.bsky.graph.block", false},
      {{"com.example.*", "app.bsky.feed.*"}, "com.example.thing.deep.name", true},
  };
  for (const auto& c : cases) {
    WantedSet w(c.entries);
    EXPECT_EQ(w.collection(c.collection), c.passes) << c.collection << " against " << testing::PrintToString(c.entries);
    EXPECT_TRUE(w.did("did:plc:any"));
  }
}

TEST(WantedSet, DidsFilterEveryKind) {
  WantedSet none({}, {});
  EXPECT_TRUE(none.did("did:plc:a"));
  EXPECT_TRUE(none.passes_everything());
  WantedSet two({}, {"did:plc:a", "did:web:example.com"});
  EXPECT_TRUE(two.did("did:plc:a"));
  EXPECT_TRUE(two.did("did:web:example.com"));
  EXPECT_FALSE(two.did("did:plc:ab"));
  EXPECT_FALSE(two.passes_everything());
  EXPECT_TRUE(two.collection("app.bsky.feed.post"));
}

TEST(Identifiers, CollectionEntriesAndDids) {
  const std::pair<std::string, bool> entries[] = {
      {"app.bsky.feed.post", true},
      {"com.example.fooBar", true},
      {"net.users.bob.ping", true},
      {"a-0.b-1.c", true},
      {"app.bsky.feed.*", true},
      {"app.*", true},
      {"app.bsky.feed", true},  // an NSID of three segments
      {"app.bsky", false},
      {"app", false},
      {"*", false},
      {"app.bsky.feed.", false},
      {".app.bsky.feed", false},
      {"app..feed.post", false},
      {"app.bsky.feed.post*", false},
      {"app.bsky.*.post", false},
      {"app.bsky.feed.po-st", false},
      {"app.bsky.feed.1post", false},
      {"1app.bsky.feed.post", false},
      {"app.-bsky.feed.post", false},
      {"app.bsky.feed.pöst", false},
      {"app.bsky.feed.post ", false},
      {"", false},
  };
  for (const auto& [e, valid] : entries) EXPECT_EQ(is_collection_entry(e), valid) << e;
  const std::pair<std::string, bool> dids[] = {
      {"did:plc:ewvi7nxzyoun6zhxrhs64oiz", true},
      {"did:web:example.com", true},
      {"did:web:localhost%3A1234", true},
      {"did:plc:", false},
      {"did::x", false},
      {"did:PLC:x", false},
      {"did:plc:x:", false},
      {"did:plc:x%", false},
      {"plc:x", false},
      {"did:plc:has space", false},
      {"did:plc", false},
  };
  for (const auto& [d, valid] : dids) EXPECT_EQ(is_did(d), valid) << d;
}

}  // namespace
}  // namespace tessaline::translator
