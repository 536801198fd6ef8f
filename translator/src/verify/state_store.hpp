// The repositories' state, kept on disk across restarts: for each DID the
// last accepted commit's rev and tree root, and the commits accepted since
// the cursor was saved, by seq and signed digest, by which a frame the relay
// sends again after a restart or a reconnect is known as already seen. An LMDB file with two named
// databases: the service's own records ("meta": the format) and the
// repositories ("repos", keyed by DID). Memory-mapped, so its size on disk,
// not the process's memory, grows with the number of repositories; every
// batch of changes is one transaction, so the file is whole after the
// process's crash, and after the system's up to the last sync.
//
// One process at a time: open() takes a lock on the file, and a second
// process (or a second open in this one) is refused, naming the holder.
// One user at a time (the session's strand); a batch begins and is
// committed within one handler, on one thread.
#pragma once

#include <cstdint>      // std::int64_t, std::uint8_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "tessaline/result.hpp"
#include "tessaline/verify/key.hpp"

struct MDB_env;
struct MDB_txn;

namespace tessaline::translator {

// One accepted commit: its frame's seq and the digest its key signed (the
// commit without `sig`, as the verdict gives it for #commit and #sync alike).
struct Accepted {
  std::int64_t seq = 0;
  verify::Sha256Digest digest{};  // all zero: unknown (an entry of the first format)
  friend bool operator==(const Accepted&, const Accepted&) = default;
};

struct RepoState {
  enum class Status : std::uint8_t {
    Live,        ///< rev and data are the last accepted commit's
    Deleted,     ///< the account was deleted: rev and data are its last, the floor of what may come
    Unreadable,  ///< from get() only: the entry is there but cannot be read
  };
  // Accepted commits kept to know them again. The relay sends again the
  // frames after the saved cursor, which lags the state by up to
  // cursor_flush_secs (5 s by default) or, with the NATS sink, by the
  // events not yet stored; those at or below it are dropped as the
  // repository's next commit is kept, so most repositories keep one. 64
  // covers a repository committing a dozen times a second; beyond that the
  // oldest sent again after a crash is refused as a replay.
  static constexpr std::size_t kMaxAccepted = 64;

  Status status = Status::Live;
  std::string rev;
  std::string data;                // binary CID of the tree root
  bool carries_prev_data = false;  // a commit of it carried prevData: one without is suspect
  std::vector<Accepted> accepted;  // newest first
  friend bool operator==(const RepoState&, const RepoState&) = default;

  // Exactly a commit that was accepted: the same seq and signed digest (or,
  // for an entry of the first format, which kept no digest, the seq and the
  // rev that set the state).
  bool already_seen(std::int64_t seq, const verify::Sha256Digest& digest, std::string_view frame_rev) const;
  // Remembers an accepted commit; forgets those at or below `saved` (the
  // cursor saved: they cannot come again) and the oldest past kMaxAccepted.
  void accept(std::int64_t seq, const verify::Sha256Digest& digest, std::optional<std::int64_t> saved);
};

// The calls through which the store writes; tests replace them to reach the
// failure paths (a full disk fails a transaction's commit).
struct StateSys {
  int (*txn_commit)(MDB_txn* txn);
};

const StateSys& real_state_sys();

class StateStore {
 public:
  // Opens or creates the file at `path` (and `path`-lock beside it); a file
  // of the first format is converted in place, in one transaction. An
  // unreadable, corrupt or foreign file, or one in use by another process,
  // is an error naming the path.
  static Result<std::unique_ptr<StateStore>> open(const std::string& path, const StateSys& sys = real_state_sys());
  ~StateStore();

  // Within the current batch, begun by the first call. An entry that cannot
  // be read is a state of status Unreadable; an error is the file's.
  Result<std::optional<RepoState>> get(std::string_view did);
  Result<void> put(std::string_view did, const RepoState& state);
  // Commits the batch, if any; a failed batch is dropped whole.
  Result<void> commit();
  // Drops the batch.
  void abort();
  // What was committed, onto the disk (a commit survives the process, not
  // the system, until then).
  Result<void> sync();

  // Repositories held, deleted ones included (outside a batch).
  Result<std::size_t> size();
  const std::string& path() const { return path_; }

 private:
  struct Handles;
  StateStore(std::string path, std::unique_ptr<Handles> h, const StateSys& sys);
  // Takes the file's lock, or says who holds it.
  static Result<void> lock(const std::string& path, Handles& h);
  Result<MDB_txn*> batch();
  Error error(std::string_view what, int rc) const;

  std::string path_;
  std::unique_ptr<Handles> h_;
  const StateSys& sys_;
  MDB_txn* txn_ = nullptr;
};

}  // namespace tessaline::translator
