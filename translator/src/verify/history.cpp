/*
 * Judges one commit or sync against the repository's stored state by a chain of early returns,
 * whose order matters: later checks rely on what earlier ones ruled out. moved() builds the state
 * that follows an accepted frame, while refused() gives a verdict without one, so the stored state
 * stays as it was. deleted_state() makes the tombstone that judge_history() later reads for its
 * rev floor.
 */
#include "verify/history.hpp"

#include <fmt/format.h>

#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/cid.hpp"

namespace tessaline::translator {

using verify::Reason;

namespace {

// {"e": [], "l": null}, named by its sha2-256: the root of a tree with no entries.
constexpr char kEmptyTree[] =
    "\x01\x71\x12\x20\x9d\xfe\xfe\x61\xdd\x76\xea\x3d\xca\xe5\x02\x38\x80\xb0\x83\x79"
    "\xd5\x7a\xdf\x20\x48\x2d\x6f\xdb\xe2\x75\x92\x89\xf6\x47\x67\x7b";

std::string text(std::string_view binary_cid) { return cid_text(as_bytes(binary_cid)); }

HistoryVerdict refused(Reason r, std::string detail) { return {r, std::move(detail), std::nullopt}; }

// The state as the commit leaves it; `carries` is whether the repository's
// commits carry prevData from now on.
RepoState moved(const RepoState& before, const HistoryInput& in, bool carries) {
  RepoState s = before;
  // A tombstone, too, becomes live again with the next accepted frame.
  s.status = RepoState::Status::Live;
  s.rev = std::string(in.rev);
  s.data = in.data;
  s.carries_prev_data = carries;
  s.accept(in.seq, in.digest, in.saved_cursor);
  return s;
}

}  // namespace

std::string_view empty_tree_cid() { return {kEmptyTree, sizeof kEmptyTree - 1}; }

HistoryVerdict judge_history(const std::optional<RepoState>& state, const HistoryInput& in) {
  const bool carries = !in.sync && in.prev_data.has_value();
  // With no history there is nothing to compare, so the first frame is taken as the starting
  // point.
  if (!state) return {Reason::Ok, {}, moved(RepoState{}, in, carries)};
  const RepoState& s = *state;
  if (s.status == RepoState::Status::Unreadable) {
    if (in.sync) return {Reason::Ok, {}, moved(RepoState{}, in, false)};
    return refused(Reason::StateUnreadable, "the repository's entry in the state file cannot be read: a #sync mends it");
  }
  if (in.may_repeat && s.already_seen(in.seq, in.digest, in.rev)) return {};
  const bool deleted = s.status == RepoState::Status::Deleted;
  // Revs compare as text, byte by byte: "3lb" is below "3lc".
  if (in.rev <= s.rev) {
    if (in.sync && in.rev == s.rev && in.data == s.data && !deleted) {
      // Known again like any accepted commit if the relay sends it again.
      RepoState same = s;
      same.accept(in.seq, in.digest, in.saved_cursor);
      return {Reason::Ok, {}, std::move(same)};
    }
    return refused(Reason::RevNotIncreasing,
                   fmt::format("{}rev {} is not above the last accepted {}{}", in.sync ? "#sync " : "", in.rev, s.rev,
                               deleted ? ", the repository's last before its deletion" : ""));
  }
  if (in.sync) return {Reason::Ok, {}, moved(s, in, s.carries_prev_data)};
  if (in.prev_data) {
    if (*in.prev_data == s.data) return {Reason::Ok, {}, moved(s, in, true)};
    // The break is reported, yet the state moves on to this commit's tree, so one gap gives one
    // chain_break and the next commit is judged from here.
    return {Reason::ChainBreak,
            fmt::format("prevData {} is not the last accepted data {}", text(*in.prev_data), text(s.data)),
            moved(s, in, true)};
  }
  if (in.undone && *in.undone == s.data) return {Reason::Ok, {}, moved(s, in, s.carries_prev_data)};
  // Starts from an empty RepoState, dropping the old accepted commits and the prevData flag; the
  // rev floor was already enforced above.
  if (deleted && in.undone && *in.undone == empty_tree_cid()) return {Reason::Ok, {}, moved(RepoState{}, in, false)};
  if (s.carries_prev_data) {
    if (!in.undone)
      return refused(Reason::InversionMismatch,
                     "no prevData, and the blocks cannot undo the ops, of a repository whose commits carry it");
    return refused(Reason::InversionMismatch,
                   fmt::format("no prevData, and undoing the ops gives {}, not the last accepted data {}",
                               text(*in.undone), text(s.data)));
  }
  if (in.undone)
    return {Reason::ChainBreak,
            fmt::format("undoing the ops gives {}, not the last accepted data {}", text(*in.undone), text(s.data)),
            moved(s, in, false)};
  // With neither prevData nor an undone tree there is nothing to compare, and the flag is not set,
  // so the commit passes.
  return {Reason::Ok, {}, moved(s, in, false)};
}

std::optional<RepoState> deleted_state(const std::optional<RepoState>& state) {
  if (!state || state->status != RepoState::Status::Live) return std::nullopt;
  RepoState s = *state;
  s.status = RepoState::Status::Deleted;
  return s;
}

}  // namespace tessaline::translator
