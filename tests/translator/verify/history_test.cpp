// A repository's history as the verifier judges it, with made-up commits:
// each row a state and a commit, the verdict and the state it leaves. The
// verifier's test feeds the same rules genuine frames; here the cases the
// corpus cannot give (prevData stripped with the tree undone or not, a
// repository made anew after its deletion, an unreadable entry).
#include <gtest/gtest.h>

#include "forge.hpp"
#include "tessaline/verify/reason.hpp"
#include "verify/history.hpp"

namespace tessaline::translator {
namespace {

using verify::Reason;

std::string tree(char c) { return std::string("\x01\x71\x12\x20", 4) + std::string(32, c); }
verify::Sha256Digest digest(std::uint8_t n) {
  verify::Sha256Digest d{};
  d.fill(n);
  return d;
}

// The repository after commit "3l5" (seq 50, digest 5) made tree 'a'.
RepoState live(bool carries) {
  RepoState s;
  s.rev = "3l5";
  s.data = tree('a');
  s.carries_prev_data = carries;
  s.accepted = {{50, digest(5)}, {40, digest(4)}};
  return s;
}

RepoState deleted(bool carries) {
  RepoState s = live(carries);
  s.status = RepoState::Status::Deleted;
  return s;
}

HistoryInput commit(std::string_view rev, std::int64_t seq, std::uint8_t d) {
  HistoryInput in;
  in.rev = rev;
  in.seq = seq;
  in.digest = digest(d);
  in.data = tree('b');
  return in;
}
HistoryInput with_prev(HistoryInput in, std::string prev) {
  in.prev_data = std::move(prev);
  return in;
}
HistoryInput undoing_to(HistoryInput in, std::string undone) {
  in.undone = std::move(undone);
  return in;
}
HistoryInput repeated(HistoryInput in) {
  in.may_repeat = true;
  return in;
}
HistoryInput as_sync(HistoryInput in) {
  in.sync = true;
  return in;
}

TEST(History, VerdictsAgainstTheState) {
  RepoState unreadable;
  unreadable.status = RepoState::Status::Unreadable;
  const std::string empty(empty_tree_cid());
  struct Case {
    const char* name;
    std::optional<RepoState> state;
    HistoryInput in;
    Reason reason;
    bool moves;  // the state becomes the commit's
  };
  const Case cases[] = {
      {"a repository first seen", std::nullopt, commit("3l1", 1, 1), Reason::Ok, true},
      {"the next commit", live(true), with_prev(commit("3l6", 60, 6), tree('a')), Reason::Ok, true},
      {"commits missed upstream", live(true), with_prev(commit("3l6", 60, 6), tree('c')), Reason::ChainBreak, true},
      {"a commit accepted, sent again after a resumed connection", live(true), repeated(commit("3l4", 40, 4)),
       Reason::Ok, false},
      {"the same, but not where the relay may repeat", live(true), commit("3l4", 40, 4), Reason::RevNotIncreasing,
       false},
      {"an accepted seq with another commit", live(true), repeated(commit("3l4", 40, 9)), Reason::RevNotIncreasing,
       false},
      {"an older commit under a new seq", live(true), repeated(commit("3l3", 70, 3)), Reason::RevNotIncreasing, false},
      {"the last rev again under a new seq", live(true), commit("3l5", 70, 5), Reason::RevNotIncreasing, false},
      // prevData stripped: the tree undone stands in for it.
      {"no prevData, undone to the last tree", live(true), undoing_to(commit("3l6", 60, 6), tree('a')), Reason::Ok,
       true},
      {"no prevData, undone to another tree", live(true), undoing_to(commit("3l6", 60, 6), tree('c')),
       Reason::InversionMismatch, false},
      {"no prevData, and the ops cannot be undone", live(true), commit("3l6", 60, 6), Reason::InversionMismatch,
       false},
      {"an older-format repository: undone to another tree", live(false),
       undoing_to(commit("3l6", 60, 6), tree('c')), Reason::ChainBreak, true},
      {"an older-format repository: nothing to compare", live(false), commit("3l6", 60, 6), Reason::Ok, true},
      // After a deletion, genuine or forged.
      {"deleted: an accepted commit sent again after a resumed connection", deleted(true),
       repeated(commit("3l5", 50, 5)), Reason::Ok, false},
      {"deleted: the same, not where the relay may repeat", deleted(true), commit("3l5", 50, 5),
       Reason::RevNotIncreasing, false},
      {"deleted: an older commit", deleted(true), commit("3l2", 90, 2), Reason::RevNotIncreasing, false},
      {"deleted: the history goes on (the deletion was forged)", deleted(true),
       with_prev(commit("3l6", 60, 6), tree('a')), Reason::Ok, true},
      {"deleted: made anew, from the empty tree", deleted(true), undoing_to(commit("3l7", 70, 7), empty), Reason::Ok,
       true},
      {"deleted: a stripped commit hiding an op", deleted(true), undoing_to(commit("3l7", 70, 7), tree('c')),
       Reason::InversionMismatch, false},
      {"live: undone to the empty tree is no fresh start", live(true), undoing_to(commit("3l7", 70, 7), empty),
       Reason::InversionMismatch, false},
      // #sync: judged by rev, whatever its seq.
      {"a #sync above the state", live(true), as_sync(commit("3l6", 1, 6)), Reason::Ok, true},
      {"an older #sync under a low seq", live(true), as_sync(commit("3l3", 1, 3)), Reason::RevNotIncreasing, false},
      {"the current commit announced again", live(true),
       [] {
         HistoryInput in = as_sync(commit("3l5", 70, 5));
         in.data = tree('a');
         return in;
       }(),
       Reason::Ok, true},
      {"a #sync of the last rev with another tree", live(true), as_sync(commit("3l5", 70, 5)),
       Reason::RevNotIncreasing, false},
      {"deleted: a #sync of the last rev", deleted(true),
       [] {
         HistoryInput in = as_sync(commit("3l5", 70, 5));
         in.data = tree('a');
         return in;
       }(),
       Reason::RevNotIncreasing, false},
      // An entry that cannot be read: refused until a #sync mends it.
      {"unreadable: a commit", unreadable, with_prev(commit("3l6", 60, 6), tree('a')), Reason::StateUnreadable, false},
      {"unreadable: a #sync", unreadable, as_sync(commit("3l1", 1, 1)), Reason::Ok, true},
  };
  for (const auto& c : cases) {
    HistoryVerdict v = judge_history(c.state, c.in);
    EXPECT_EQ(verify::reason_label(v.reason), verify::reason_label(c.reason)) << c.name << ": " << v.detail;
    EXPECT_EQ(v.detail.empty(), c.reason == Reason::Ok) << c.name;
    ASSERT_EQ(v.next.has_value(), c.moves) << c.name;
    if (!c.moves) continue;
    EXPECT_EQ(v.next->status, RepoState::Status::Live) << c.name;
    EXPECT_EQ(v.next->rev, c.in.rev) << c.name;
    EXPECT_EQ(v.next->data, c.in.data) << c.name;
    EXPECT_EQ(v.next->accepted.front(), (Accepted{c.in.seq, c.in.digest})) << c.name;
  }
}

TEST(History, WhatTheStateRemembers) {
  // prevData seen once makes a later commit without it suspect; a #sync
  // does not forget it.
  auto first = judge_history(std::nullopt, with_prev(commit("3l1", 1, 1), tree('a')));
  ASSERT_TRUE(first.next);
  EXPECT_TRUE(first.next->carries_prev_data);
  auto synced = judge_history(first.next, as_sync(commit("3l2", 2, 2)));
  ASSERT_TRUE(synced.next);
  EXPECT_TRUE(synced.next->carries_prev_data);
  EXPECT_FALSE(judge_history(std::nullopt, commit("3l1", 1, 1)).next->carries_prev_data);

  // Accepted commits at or below the saved cursor are forgotten as the next
  // is kept; never more than kMaxAccepted.
  RepoState s = live(true);
  s.accept(60, digest(6), 45);
  EXPECT_EQ(s.accepted, (std::vector<Accepted>{{60, digest(6)}, {50, digest(5)}}));
  for (std::int64_t seq = 100; seq < 300; ++seq) s.accept(seq, digest(7), std::nullopt);
  EXPECT_EQ(s.accepted.size(), RepoState::kMaxAccepted);
  EXPECT_EQ(s.accepted.front().seq, 299);

  // An entry of the first format kept its seq, not its digest: it names the
  // commit by the state's rev until another is accepted.
  RepoState old;
  old.rev = "3l5";
  old.accepted = {{50, {}}};
  EXPECT_TRUE(old.already_seen(50, digest(5), "3l5"));
  EXPECT_FALSE(old.already_seen(50, digest(5), "3l4"));
  EXPECT_FALSE(old.already_seen(51, digest(5), "3l5"));
  old.accept(60, digest(6), std::nullopt);
  EXPECT_EQ(old.accepted, (std::vector<Accepted>{{60, digest(6)}}));

  // A deletion leaves a floor, once; nothing to keep for a repository never seen.
  auto tombstone = deleted_state(live(true));
  ASSERT_TRUE(tombstone);
  EXPECT_EQ(tombstone->status, RepoState::Status::Deleted);
  EXPECT_EQ(tombstone->rev, "3l5");
  EXPECT_FALSE(deleted_state(tombstone));
  EXPECT_FALSE(deleted_state(std::nullopt));

  // The empty tree is the one a reference repository writes.
  EXPECT_EQ(empty_tree_cid(), test::block_of(std::string("\xa2\x61\x65\x80\x61\x6c\xf6", 7)).cid);
}

}  // namespace
}  // namespace tessaline::translator
