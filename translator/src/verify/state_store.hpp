// The repositories' state, kept on disk across restarts: for each DID the
// last accepted commit's rev and tree root, and the last few commits
// accepted (seq and commit CID), by which a frame the relay sends again
// after a restart is known as already seen. An LMDB file: memory-mapped,
// so its size on disk, not the process's memory, grows with the number of
// repositories; every batch of changes is one transaction, so the file is
// whole after any crash.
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
  struct Seen {
    std::int64_t seq = 0;
    std::string commit;  // binary CID
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  std::string rev;
  std::string data;        // binary CID of the tree root
  std::vector<Seen> seen;  // the last accepted, oldest first, kRecent at most
  friend bool operator==(const RepoState&, const RepoState&) = default;

  static constexpr std::size_t kRecent = 16;
  // Records an accepted commit.
  void accepted(std::int64_t seq, std::string_view commit);
  bool has_seen(std::int64_t seq, std::string_view commit) const;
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
