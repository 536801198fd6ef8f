// The identity cache kept on disk, so that a restart does not fetch every
// repository's document again: each DID's #atproto identity as resolved,
// with the wall-clock second it was fetched. An LMDB file of its own
// (default "<state_path>.identity"), memory-mapped: the disk, not the
// process's memory, grows with the documents.
//
// Entries expire `ttl_secs` after their fetch, across restarts; at most
// `capacity` are kept, the oldest fetched going first. Stores are queued in
// memory and written by the store's own thread in one transaction a second
// (or sooner when many wait), so that no caller waits for the disk.
//
// Thread-safe.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t, std::uint64_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "identity/did_document.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator::identity {

struct StoredIdentity {
  AtprotoIdentity identity;
  std::int64_t fetched_at = 0;  // seconds since the Unix epoch
  friend bool operator==(const StoredIdentity&, const StoredIdentity&) = default;
};

class DocumentStore {
 public:
  // Stores waiting for the writer beyond this are dropped: it is a cache.
  static constexpr std::size_t kMaxPending = 100'000;

  // Opens or creates the file at `path` (and `path`-lock beside it), and
  // starts the writer. An unreadable, corrupt or foreign file is an error
  // naming the path: it is never replaced.
  static Result<std::unique_ptr<DocumentStore>> open(const std::string& path, std::uint64_t capacity,
                                                     std::uint64_t ttl_secs);
  ~DocumentStore();  // writes what waits, then closes

  // The identity of `did` when it was fetched at or before `now` (seconds
  // since the Unix epoch) and less than ttl_secs before; stores not yet
  // written included. None when absent, expired or unreadable (such an
  // entry goes at the next write). A read transaction, no write.
  Result<std::optional<StoredIdentity>> load(std::string_view did, std::int64_t now);

  // Queues the identity of `did`, replacing any. An invalid DID is refused;
  // with a capacity of 0 nothing is kept.
  Result<void> store(std::string_view did, const AtprotoIdentity& identity, std::int64_t fetched_at);

  // Queues the removal of `did`.
  void erase(std::string_view did);

  // Writes what is queued, in one transaction, then drops the entries
  // expired at `now` and the oldest beyond the capacity. The writer calls
  // it; so may a caller that wants it done now (it waits for the disk).
  Result<void> flush(std::int64_t now);

  // Entries on disk.
  Result<std::size_t> size();
  const std::string& path() const;

 private:
  struct State;
  explicit DocumentStore(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessaline::translator::identity
