// The repositories' state, kept on disk across restarts: for each DID the
// last accepted commit's rev and tree root, and the seq of its frame, by
// which a frame the relay sends again after a restart is known as already
// seen. An LMDB file: memory-mapped,
// so its size on disk, not the process's memory, grows with the number of
// repositories; every batch of changes is one transaction, so the file is
// whole after the process's crash, and after the system's up to the last
// sync.
//
// One user at a time (the session's strand); a batch begins and is
// committed within one handler, on one thread.
#pragma once

#include <cstdint>      // std::int64_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "tessaline/result.hpp"

struct MDB_env;
struct MDB_txn;

namespace tessaline::translator {

struct RepoState {
  std::string rev;
  std::string data;      // binary CID of the tree root
  std::int64_t seq = 0;  // the frame that set it
  friend bool operator==(const RepoState&, const RepoState&) = default;

  // A commit at or below the seq that set the state and not above its rev:
  // the relay sending again what was accepted (after a reconnect or a
  // restart, from a cursor that lags the state), not a new commit.
  bool already_seen(std::int64_t frame_seq, std::string_view frame_rev) const {
    return frame_seq <= seq && frame_rev <= rev;
  }
};

class StateStore {
 public:
  // Opens or creates the file at `path` (and `path`-lock beside it). An
  // unreadable, corrupt or foreign file is an error naming the path.
  static Result<std::unique_ptr<StateStore>> open(const std::string& path);
  ~StateStore();

  // Within the current batch, begun by the first call.
  Result<std::optional<RepoState>> get(std::string_view did);
  Result<void> put(std::string_view did, const RepoState& state);
  Result<void> erase(std::string_view did);
  // Commits the batch, if any; a failed batch is dropped whole.
  Result<void> commit();
  // Drops the batch.
  void abort();
  // What was committed, onto the disk (a commit survives the process, not
  // the system, until then).
  Result<void> sync();

  // Repositories held (outside a batch).
  Result<std::size_t> size();
  const std::string& path() const { return path_; }

 private:
  StateStore(std::string path, MDB_env* env, unsigned dbi);
  Result<MDB_txn*> batch();
  Error error(std::string_view what, int rc) const;

  std::string path_;
  MDB_env* env_;
  unsigned dbi_;
  MDB_txn* txn_ = nullptr;
};

}  // namespace tessaline::translator
