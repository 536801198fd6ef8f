/*
 * Keeps fetched identities in an LMDB file so that they outlast the process. store and erase only
 * queue a change in memory; a writer thread takes the queue over in batches and commits each batch
 * in one transaction, then trims expired and surplus entries. load looks at the queued changes
 * first, then at the batch being written, then in the file, so a caller sees its own change before
 * it is on disk. Two databases must stay in step: the documents by DID and an index by fetch time,
 * which trim reads from its oldest end. Destroying the store stops the writer and writes what is
 * left.
 */
#include "identity/document_store.hpp"

#include <chrono>              // std::chrono::system_clock
#include <condition_variable>  // std::condition_variable
#include <filesystem>          // std::filesystem::create_directories
#include <mutex>               // std::mutex, std::lock_guard, std::unique_lock
#include <thread>              // std::thread
#include <unordered_map>       // std::unordered_map

#include <fmt/format.h>
#include <lmdb.h>

#include "identity/did_url.hpp"
#include "log/log.hpp"

namespace tessaline::translator::identity {

namespace {

// Compared as a whole by open, which refuses a file with a different text.
constexpr std::string_view kFormat = "tessaline identity documents 1";
// The first byte of a stored value. decode rejects a different one, and load then queues the entry
// for erasure and reports it as absent.
constexpr std::uint8_t kValueVersion = 1;
// Address space, not memory: the file grows as it fills, up to this.
constexpr std::size_t kMapSize = std::size_t{1} << 38;
// The writer writes once a second, or at once when this many wait.
constexpr std::size_t kBatch = 1024;
constexpr auto kWriteEvery = std::chrono::seconds(1);

// Named databases: the format record, the documents by DID, and the DIDs
// by fetch time (8 bytes, big-endian, then the DID), oldest first.
constexpr const char* kMetaDb = "meta";
constexpr const char* kDocumentsDb = "documents";
constexpr const char* kFetchedDb = "fetched";
constexpr std::string_view kFormatKey = "format";

// No copy is made: the text must outlive the LMDB call that uses it. The const_cast is there
// because MDB_val has no const form.
MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// The bytes belong to LMDB's map and hold only until the transaction ends or, in a write
// transaction, until its next change.
std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// Wall time rather than a steady clock, because the times are stored and compared again after a
// restart.
std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Lowest byte first, unlike fetched_key: 0x0102 becomes 02 01 and six zero bytes.
void put_u64(std::string& out, std::uint64_t u) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(u >> (8 * i)));
}

// Reads eight bytes unchecked; callers first make sure the value has nine, counting the version
// byte.
std::uint64_t take_u64(std::string_view in) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return u;
}

// The length goes low byte first: 300 is written as 2c 01.
void put_text(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size() & 0xff));
  out.push_back(static_cast<char>(s.size() >> 8));
  out.append(s);
}

// Takes one text off the front of `in`, ready for the next call. When the length or the text is
// cut short, it fails and leaves `in` as it was.
bool take_text(std::string_view& in, std::string& out) {
  if (in.size() < 2) return false;
  std::size_t n = static_cast<unsigned char>(in[0]) | (std::size_t{static_cast<unsigned char>(in[1])} << 8);
  if (in.size() < 2 + n) return false;
  out.assign(in.substr(2, n));
  in.remove_prefix(2 + n);
  return true;
}

// Version, fetch time, then the key's type, the key and the handle, each
// with a 2-byte length (the document's reader bounds them far below).
std::string encode(const StoredIdentity& s) {
  std::string out;
  out.push_back(static_cast<char>(kValueVersion));
  put_u64(out, static_cast<std::uint64_t>(s.fetched_at));
  put_text(out, s.identity.key_type);
  put_text(out, s.identity.key_multibase);
  put_text(out, s.identity.handle);
  return out;
}

std::optional<StoredIdentity> decode(std::string_view did, std::string_view in) {
  if (in.size() < 9 || static_cast<std::uint8_t>(in[0]) != kValueVersion) return std::nullopt;
  StoredIdentity s;
  s.identity.did = std::string(did);
  s.fetched_at = static_cast<std::int64_t>(take_u64(in.substr(1)));
  in.remove_prefix(9);
  // The three texts must use up the value exactly; left-over bytes make it unreadable too.
  if (!take_text(in, s.identity.key_type) || !take_text(in, s.identity.key_multibase) ||
      !take_text(in, s.identity.handle) || !in.empty())
    return std::nullopt;
  return s;
}

// Sorts by time as bytes do: the sign bit flipped, big-endian.
std::string fetched_key(std::int64_t fetched_at, std::string_view did) {
  // LMDB compares keys byte by byte from the front. With the sign bit flipped, -1 starts with 7f
  // and 0 with 80, so times before 1970 sort first. The DID after the time keeps two fetches in
  // the same second apart.
  std::string out;
  auto u = static_cast<std::uint64_t>(fetched_at) ^ (std::uint64_t{1} << 63);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(u >> (8 * i)));
  out.append(did);
  return out;
}

// Undoes the time part of fetched_key; the key must have at least eight bytes.
std::int64_t fetched_of(std::string_view key) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(key[i]);
  return static_cast<std::int64_t>(u ^ (std::uint64_t{1} << 63));
}

bool fresh(const StoredIdentity& s, std::int64_t now, std::uint64_t ttl) {
  // A fetch "after" now: the clock went back; better fetched again.
  return s.fetched_at <= now && static_cast<std::uint64_t>(now - s.fetched_at) < ttl;
}

// A change waiting for the writer: an identity, or none to erase.
using Pending = std::unordered_map<std::string, std::optional<StoredIdentity>>;

}  // namespace

// The file, its handles and the two limits are set by open before the writer starts and stay
// unchanged, so they are read without a lock. Where both mutexes are needed, write_mu is taken
// before mu; the reverse order could deadlock. mu is not held during file access, so load and
// store do not wait for a sync.
struct DocumentStore::State {
  std::string path;
  MDB_env* env = nullptr;
  MDB_dbi documents = 0, fetched = 0;
  std::uint64_t capacity = 0, ttl = 0;

  std::mutex mu;  // guards what follows
  Pending pending;
  // load searches this too; without it a change would be invisible between leaving `pending` and
  // being committed.
  Pending writing;  // taken by a write not yet committed
  bool stopping = false;
  std::condition_variable wake;

  std::mutex write_mu;  // one write at a time; guards what follows
  bool failing = false;

  std::thread writer;

  // Also cleans up after an open that failed halfway, as LMDB wants the environment closed even
  // when mdb_env_open fails.
  ~State() {
    if (env) mdb_env_close(env);
  }

  Error error(std::string_view what, int rc) const {
    return Error(fmt::format("identity document file {}: {}: {}", path, what, mdb_strerror(rc)));
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      // Wakes on a full batch, on stopping or after a second. The predicate is tested under the
      // lock, so a batch that filled up during a write is taken at once.
      wake.wait_for(lock, kWriteEvery, [this] { return stopping || pending.size() >= kBatch; });
      // On stopping it leaves without writing; the destructor does the last write after joining
      // this thread.
      if (pending.empty() || stopping) continue;
      lock.unlock();
      (void)write(wall_now());  // a failure is logged
      lock.lock();
    }
  }

  // Removes `did`'s entry and its place in the time order, if any.
  int remove(MDB_txn* txn, std::string_view did) {
    MDB_val key = val(did), found{};
    int rc = mdb_get(txn, documents, &key, &found);
    if (rc == MDB_NOTFOUND) return 0;
    if (rc != 0) return rc;
    // The old fetch time is part of the index key, so it has to be read from the record before
    // that is deleted. A record too short to hold a time loses only its document entry.
    if (view(found).size() >= 9) {
      auto at = static_cast<std::int64_t>(take_u64(view(found).substr(1)));
      std::string order = fetched_key(at, did);
      MDB_val okey = val(order);
      rc = mdb_del(txn, fetched, &okey, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    }
    return mdb_del(txn, documents, &key, nullptr);
  }

  int put(MDB_txn* txn, const std::string& did, const StoredIdentity& s) {
    // Overwriting is not enough, since the index key holds the fetch time. A DID fetched at 100
    // and again at 200 would keep its index entry for 100, and trim would delete the new document
    // on reaching it.
    if (int rc = remove(txn, did); rc != 0) return rc;
    std::string value = encode(s), order = fetched_key(s.fetched_at, did);
    MDB_val key = val(did), v = val(value), okey = val(order), empty{};
    if (int rc = mdb_put(txn, documents, &key, &v, 0); rc != 0) return rc;
    return mdb_put(txn, fetched, &okey, &empty, 0);
  }

  // Drops the expired entries, then the oldest beyond the capacity: both
  // from the front of the time order.
  int trim(MDB_txn* txn, std::int64_t now) {
    // Counts what this transaction holds, the changes just applied included.
    MDB_stat st{};
    if (int rc = mdb_stat(txn, documents, &st); rc != 0) return rc;
    std::size_t count = st.ms_entries;
    MDB_cursor* cursor = nullptr;
    if (int rc = mdb_cursor_open(txn, fetched, &cursor); rc != 0) return rc;
    MDB_val key{}, value{};
    int rc = 0;
    // Starts from the front again on each turn, because the previous turn deleted the first entry.
    // MDB_NOTFOUND means the index is empty.
    while ((rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST)) == 0) {
      // Copied, as the deletes below change the pages the key points into.
      std::string order(view(key));
      if (order.size() < 8) break;
      std::int64_t at = fetched_of(order);
      // The complement of fresh for past times: with a ttl of 10, an entry from 100 is fresh at
      // 109 and expired at 110. An entry from the future is not expired here and goes only for
      // want of room.
      bool expired = at <= now && static_cast<std::uint64_t>(now - at) >= ttl;
      // The index is in time order, so the first entry that is not expired ends the search for
      // expired ones. With 5 entries, a capacity of 3 and none expired, the two oldest go.
      if (!expired && count <= capacity) break;
      MDB_val dkey = val(std::string_view(order).substr(8)), okey = val(order);
      rc = mdb_del(txn, documents, &dkey, nullptr);
      if (rc == 0) --count;
      // An index entry without a document is no failure: it is dropped and the count stays.
      if (rc != 0 && rc != MDB_NOTFOUND) break;
      if ((rc = mdb_del(txn, fetched, &okey, nullptr)) != 0) break;
    }
    mdb_cursor_close(cursor);
    return rc == MDB_NOTFOUND ? 0 : rc;
  }

  // Runs on the writer thread, from flush and from the destructor; write_mu lets one through at a
  // time.
  Result<void> write(std::int64_t now) {
    std::lock_guard wlock(write_mu);
    {
      std::lock_guard lock(mu);
      // `writing` is empty here, since the previous write cleared it, so the swap leaves `pending`
      // empty for new changes.
      writing.swap(pending);
    }
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    for (auto it = writing.begin(); rc == 0 && it != writing.end(); ++it)
      rc = it->second ? put(txn, it->first, *it->second) : remove(txn, it->first);
    // Runs even with no changes queued, so a flush alone drops expired entries.
    if (rc == 0) rc = trim(txn, now);
    if (rc == 0) {
      // The commit frees the transaction even when it fails, so no abort follows. If begin failed,
      // `txn` is null and there is nothing to abort.
      rc = mdb_txn_commit(txn);
    } else if (txn) {
      mdb_txn_abort(txn);
    }
    {
      std::lock_guard lock(mu);
      // Cleared only after the commit: a load that no longer finds the change here starts its read
      // afterwards and sees it in the file.
      writing.clear();  // lost when the write failed: a cache can spare them
    }
    if (rc != 0) {
      // Logs the first failure of a run and, further down, the recovery, instead of a line each
      // second.
      if (!failing) {
        failing = true;
        TESSALINE_LOG(log::Level::Error, log::kTargetIdentity, "identity document file cannot be written",
                      {log::str("path", path), log::display("err", mdb_strerror(rc))});
      }
      return fail(error("cannot be written", rc));
    }
    if (failing) {
      failing = false;
      TESSALINE_LOG(log::Level::Info, log::kTargetIdentity, "identity document file written again",
                    {log::str("path", path)});
    }
    return {};
  }
};

Result<std::unique_ptr<DocumentStore>> DocumentStore::open(const std::string& path, std::uint64_t capacity,
                                                           std::uint64_t ttl_secs) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->capacity = capacity;
  state->ttl = ttl_secs;
  std::error_code ec;
  // A bare file name has no parent, and there is then no directory to make.
  if (auto parent = std::filesystem::path(path).parent_path(); !parent.empty())
    std::filesystem::create_directories(parent, ec);
  if (ec) return fail(Error(fmt::format("identity document file {}: cannot be opened: {}", path, ec.message())));
  if (int rc = mdb_env_create(&state->env); rc != 0) {
    state->env = nullptr;
    return fail(state->error("cannot be opened", rc));
  }
  mdb_env_set_mapsize(state->env, kMapSize);
  // One for each named database. LMDB accepts this setting only before the environment is opened.
  mdb_env_set_maxdbs(state->env, 3);
  // Each write is synced: once a second at most, on the writer's thread.
  if (int rc = mdb_env_open(state->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0640); rc != 0)
    return fail(state->error("cannot be opened", rc));

  // One write transaction covers the check and the set-up, so a failure leaves no half-made
  // databases behind.
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(state->env, nullptr, 0, &txn); rc != 0) return fail(state->error("cannot be read", rc));
  auto abort_with = [&](Error e) {
    mdb_txn_abort(txn);
    return fail(std::move(e));
  };
  MDB_dbi main = 0, meta = 0;
  MDB_stat st{};
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &main); rc != 0 || (rc = mdb_stat(txn, main, &st)) != 0)
    return abort_with(state->error("cannot be read", rc));
  // The unnamed main database lists the named ones, so no entries means a new file. Databases are
  // created only then; in a file with other content a missing one is an error and nothing is
  // added.
  bool fresh_file = st.ms_entries == 0;
  unsigned create = fresh_file ? MDB_CREATE : 0;
  int rc = mdb_dbi_open(txn, kMetaDb, create, &meta);
  // MDB_INCOMPATIBLE covers a file where "meta" is an ordinary key, not a database.
  if (rc == MDB_NOTFOUND || rc == MDB_INCOMPATIBLE)
    return abort_with(Error(fmt::format("identity document file {}: not a file of this service (no format record)", path)));
  if (rc != 0) return abort_with(state->error("cannot be read", rc));
  MDB_val key = val(kFormatKey), found{};
  if (fresh_file) {
    MDB_val format = val(kFormat);
    rc = mdb_put(txn, meta, &key, &format, 0);
  } else {
    rc = mdb_get(txn, meta, &key, &found);
    if (rc == 0 && view(found) != kFormat)
      return abort_with(Error(
          fmt::format("identity document file {}: not a file of this service, or of another version", path)));
  }
  if (rc == 0) rc = mdb_dbi_open(txn, kDocumentsDb, create, &state->documents);
  if (rc == 0) rc = mdb_dbi_open(txn, kFetchedDb, create, &state->fetched);
  if (rc != 0) return abort_with(state->error(fresh_file ? "cannot be written" : "cannot be read", rc));
  // The handles live on only once their transaction is committed.
  if (rc = mdb_txn_commit(txn); rc != 0) return fail(state->error("cannot be written", rc));

  // The thread keeps a plain pointer, which stays valid as the State is on the heap and only its
  // owner moves. It starts last because the error returns above destroy the State without joining
  // a thread.
  State* s = state.get();
  s->writer = std::thread([s] { s->run(); });
  return std::unique_ptr<DocumentStore>(new DocumentStore(std::move(state)));
}

DocumentStore::DocumentStore(std::unique_ptr<State> state) : state_(std::move(state)) {}

DocumentStore::~DocumentStore() {
  {
    // Set under the lock, so the writer cannot test the flag, miss the notification and sleep on.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->writer.join();
  (void)state_->write(wall_now());
}

const std::string& DocumentStore::path() const { return state_->path; }

Result<std::optional<StoredIdentity>> DocumentStore::load(std::string_view did, std::int64_t now) {
  using Found = std::optional<StoredIdentity>;
  if (!is_valid_did(did)) return Found();
  // An empty entry, which stands for a queued erase, gives the same answer as an expired one:
  // nothing stored.
  auto ok = [&](Found s) { return s && fresh(*s, now, state_->ttl) ? s : Found(); };
  std::string key_text(did);
  {
    std::lock_guard lock(state_->mu);
    // `pending` comes first because its changes are newer than those in `writing`. A match ends
    // the search, so an erase hides a record still in the file.
    for (const Pending* p : {&state_->pending, &state_->writing}) {
      if (auto it = p->find(key_text); it != p->end()) return ok(it->second);
    }
  }
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(state_->env, nullptr, MDB_RDONLY, &txn); rc != 0)
    return fail(state_->error("cannot be read", rc));
  MDB_val key = val(did), found{};
  int rc = mdb_get(txn, state_->documents, &key, &found);
  Found s;
  bool unreadable = false;
  if (rc == 0) {
    s = decode(did, view(found));
    unreadable = !s;
  }
  // decode has copied the texts, so the read can end here; an abort is the usual end of a
  // read-only transaction.
  mdb_txn_abort(txn);
  if (rc != 0 && rc != MDB_NOTFOUND) return fail(state_->error("cannot be read", rc));
  // Called with mu released, since erase locks it itself.
  if (unreadable) erase(did);
  return ok(std::move(s));
}

// Success means accepted, not written: a failed write shows up in the log or in the result of
// flush.
Result<void> DocumentStore::store(std::string_view did, const AtprotoIdentity& identity, std::int64_t fetched_at) {
  if (!is_valid_did(did)) return fail(Error(fmt::format("not a valid DID: {}", did)));
  if (state_->capacity == 0) return {};
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->pending.find(std::string(did));
    if (it == state_->pending.end()) {
      // With the queue full, a new DID is dropped and still reported as success, while one already
      // queued gets its newer identity.
      if (state_->pending.size() >= kMaxPending) return {};
      it = state_->pending.emplace(std::string(did), std::nullopt).first;
    }
    it->second = StoredIdentity{identity, fetched_at};
    // The key decides the DID, as it does in decode, so an identity reads the same from the queue
    // and from the file.
    it->second->identity.did = std::string(did);
    wake = state_->pending.size() == kBatch;
  }
  if (wake) state_->wake.notify_all();
  return {};
}

// Queues an empty entry rather than just removing a queued one, because an older record may be in
// the file or in the batch being written.
void DocumentStore::erase(std::string_view did) {
  if (!is_valid_did(did)) return;
  std::lock_guard lock(state_->mu);
  state_->pending[std::string(did)] = std::nullopt;
}

Result<void> DocumentStore::flush(std::int64_t now) { return state_->write(now); }

// Counts committed records: queued changes are not in it, and expired records are until a trim
// removes them.
Result<std::size_t> DocumentStore::size() {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(state_->env, nullptr, MDB_RDONLY, &txn); rc != 0)
    return fail(state_->error("cannot be read", rc));
  MDB_stat st{};
  int rc = mdb_stat(txn, state_->documents, &st);
  mdb_txn_abort(txn);
  if (rc != 0) return fail(state_->error("cannot be read", rc));
  return static_cast<std::size_t>(st.ms_entries);
}

}  // namespace tessaline::translator::identity
