/*
 * Runs tables of names through the subscription filter and compares each verdict with the expected
 * one. WantedSet is asked about collections and DIDs separately, and an empty list on either side
 * lets everything through on that side. PrefixWatch is stateful, so its cases feed commits in
 * sequence and check both what it reports and whether it is still watching. The last test covers
 * the syntax checks for collection entries and DIDs, which need no filter object.
 */
#include "filter/filter.hpp"

#include <gtest/gtest.h>

namespace tessaline::translator {
namespace {

// A wildcard entry matches whole segments below its prefix, at any depth: "app.bsky.feed.*" takes
// app.bsky.feed.post but neither app.bsky.feedx.post nor the bare app.bsky.feed.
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
    // No DIDs were given, so the collection entries must not narrow which DIDs pass.
    EXPECT_TRUE(w.did("did:plc:any"));
  }
}

// An exact entry that only ever matches as a prefix is reported once, after
// the given number of commits under it; one that matches what it names, or
// a prefix entry, never is.
TEST(PrefixWatch, ReportsAnExactEntryThatOnlyMatchesAsAPrefix) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> commits;
    std::vector<std::string> reported;  // in order
    bool watching_after;
  } cases[] = {
      {"a prefix without .*", {"app.bsky.feed"}, {"app.bsky.feed.post", "app.bsky.graph.follow", "app.bsky.feed.like", "app.bsky.feed.post"},
       {"app.bsky.feed"}, false},
      {"fewer commits under it than the bound", {"app.bsky.feed"}, {"app.bsky.feed.post", "app.bsky.feed.like"}, {}, true},
      {"a segment boundary only", {"app.bsky.feed"}, {"app.bsky.feedx.post", "app.bsky.feedx.post", "app.bsky.feedx.post"}, {}, true},
      {"an entry that matches what it names", {"app.bsky.feed.post"}, {"app.bsky.feed.post", "app.bsky.feed.post.x", "app.bsky.feed.post.x", "app.bsky.feed.post.x"},
       {}, false},
      {"a match after commits under it still counts",
       {"app.bsky.feed"}, {"app.bsky.feed.post", "app.bsky.feed", "app.bsky.feed.like", "app.bsky.feed.like"}, {}, false},
      {"prefix entries are not watched", {"app.bsky.feed.*"}, {"app.bsky.feed.post"}, {}, false},
      {"each entry once, in the order they reach the bound",
       {"app.bsky.graph", "app.bsky.feed", "app.bsky.feed"},
       {"app.bsky.feed.like", "app.bsky.graph.follow", "app.bsky.feed.like", "app.bsky.graph.block", "app.bsky.feed.post",
        "app.bsky.graph.block", "app.bsky.feed.post"},
       {"app.bsky.feed", "app.bsky.graph"}, false},
  };
  for (const auto& c : cases) {
    // With a bound of 3, the first case counts feed.post, skips graph.follow, counts feed.like,
    // and reports app.bsky.feed on the second feed.post.
    PrefixWatch watch(c.entries, 3);
    std::vector<std::string> reported;
    for (const auto& commit : c.commits) {
      // Once nothing is left to watch, the remaining commits are not fed in. A case with only a
      // prefix entry stops before its first commit, and an exact match after one commit under the
      // entry ends that case early.
      if (!watch.watching()) break;
      if (auto e = watch.commit(commit)) reported.push_back(*e);
    }
    // Order matters here: in the last case app.bsky.feed reaches three commits before
    // app.bsky.graph, although it is listed after it, and its duplicate entry adds no second
    // report.
    EXPECT_EQ(reported, c.reported) << c.name;
    EXPECT_EQ(watch.watching(), c.watching_after) << c.name;
  }
}

TEST(WantedSet, DidsFilterEveryKind) {
  WantedSet none({}, {});
  EXPECT_TRUE(none.did("did:plc:a"));
  EXPECT_TRUE(none.passes_everything());
  WantedSet two({}, {"did:plc:a", "did:web:example.com"});
  EXPECT_TRUE(two.did("did:plc:a"));
  EXPECT_TRUE(two.did("did:web:example.com"));
  // DIDs compare whole, so sharing the start "did:plc:a" is not enough.
  EXPECT_FALSE(two.did("did:plc:ab"));
  EXPECT_FALSE(two.passes_everything());
  // Restricting DIDs leaves the collection side open, even though passes_everything is now false.
  EXPECT_TRUE(two.collection("app.bsky.feed.post"));
}

TEST(Identifiers, CollectionEntriesAndDids) {
  // A full name needs three segments, but one segment before ".*" is enough. Hyphens and digits
  // are accepted inside the earlier segments, while the last one refuses a hyphen or a leading
  // digit.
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
  // The method must be lower case and the identifier non-empty, without a trailing colon or a bare
  // percent sign; "%3A" passes as a complete escape.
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
