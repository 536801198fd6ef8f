// A commit that proved itself, judged against its repository's history:
// the state it left, and the state it leaves. No I/O: the verifier reads
// and writes the state around it.
//
// The rules, in order:
//  - an entry that cannot be read is refused (state_unreadable) until a
//    valid #sync sets the repository's state anew;
//  - exactly a commit that was accepted (the same seq and signed digest),
//    where the relay may send again what it sent (a connection resumed
//    from a cursor below it, seqs rising since), is the relay sending it
//    again: passed, nothing changes (a deletion after it included: the
//    relay resending what followed the cursor sends the deletion again);
//  - anything else at or below the last rev is refused (rev_not_increasing),
//    a #sync too, and after a deletion the deleted repository's last rev
//    stays the floor; a #sync of the last rev and tree is the current
//    commit announced again;
//  - a #sync above it sets the state (a break mended);
//  - a #commit with prevData: prevData must be the last accepted tree, or
//    commits were missed upstream (chain_break, passed);
//  - a #commit without prevData: the tree its ops were undone from must be
//    the last accepted one. Once the repository's commits have carried
//    prevData, one that differs, or that cannot be undone, is the relay's
//    doing (prevData is not signed: stripping it would hide an op) and is
//    refused (inversion_mismatch); before that, a difference is a
//    chain_break. After a deletion, a commit that undoes to the empty tree
//    is the repository made anew.
#pragma once

#include <cstdint>      // std::int64_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/verify/key.hpp"
#include "tessaline/verify/reason.hpp"
#include "verify/state_store.hpp"

namespace tessaline::translator {

// What the history needs of a #commit or #sync. CIDs in binary form.
struct HistoryInput {
  bool sync = false;
  std::int64_t seq = 0;
  std::string_view rev;
  verify::Sha256Digest digest{};      // what its key signed
  // The connection resumed from a cursor below this seq, every seq since
  // rising: the frame may be one sent again.
  bool may_repeat = false;
  std::optional<std::int64_t> saved_cursor;  // accepted commits at or below it are not kept
  std::string data;                   // its tree
  std::optional<std::string> prev_data;  // a #commit's prevData, when it carries one
  std::optional<std::string> undone;     // the tree its ops were undone from, when the blocks allow it
};

struct HistoryVerdict {
  verify::Reason reason = verify::Reason::Ok;
  std::string detail;                 // for the log; empty when ok
  std::optional<RepoState> next;      // the state to keep, when it changes
};

// `state` is the repository's, none when it has none.
HistoryVerdict judge_history(const std::optional<RepoState>& state, const HistoryInput& in);

// The repository's state after an #account event with status deleted: a
// tombstone that keeps its last rev as a floor. None when nothing changes
// (no history, an unreadable entry, or already deleted).
std::optional<RepoState> deleted_state(const std::optional<RepoState>& state);

// The binary CID of the empty tree.
std::string_view empty_tree_cid();

}  // namespace tessaline::translator
