/*
 * Keeps one record per repository in an LMDB file, keyed by DID, and lets a single store use the
 * file at a time. open() takes the lock before LMDB touches the file, then creates, converts or
 * checks the format in one transaction. After that get() and put() share a write transaction that
 * batch() begins on demand; commit() ends it, abort() or the destructor drops it, and sync()
 * forces what was committed to the disk. encode() and decode() fix the bytes of a record; one that
 * cannot be decoded comes back from get() as an Unreadable state, not as an error.
 */
#include "verify/state_store.hpp"

#include <fcntl.h>     // ::open, ::fcntl, struct flock
#include <sys/stat.h>  // ::stat
#include <unistd.h>    // ::close

#include <cerrno>      // errno
#include <cstring>     // std::strerror
#include <filesystem>  // std::filesystem::create_directories
#include <mutex>       // std::mutex
#include <set>         // std::set
#include <utility>     // std::pair

#include <fmt/format.h>
#include <lmdb.h>

namespace tessaline::translator {

namespace {

// LMDB lists named databases as keys of the unnamed main one, so the conversion in open() meets
// these two names among the repositories and has to step over them.
constexpr const char* kMeta = "meta";
constexpr const char* kRepos = "repos";
constexpr std::string_view kFormatKey = "format";
constexpr std::string_view kFormat = "tessaline repository state 2";
// The first format: one unnamed database, the format under a key no DID
// starts with, beside the repositories.
constexpr std::string_view kFormat1Key("\0format", 7);
constexpr std::string_view kFormat1 = "tessaline repository state 1";
constexpr std::uint8_t kValue1 = 1;
constexpr std::uint8_t kValue2 = 2;
// Address space, not memory: the file grows as it fills, up to this.
constexpr std::size_t kMapSize = std::size_t{1} << 38;
// Marks an accepted commit taken over from the first format, whose digest is not known;
// already_seen() compares revs for it instead.
constexpr verify::Sha256Digest kUnknownDigest{};

// Borrows the text, which must live until the LMDB call is done.
MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// Points into LMDB's map, valid only until the next write or the transaction's end, so it is
// decoded or compared at once.
std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// One length byte, then the text: "abc" takes four bytes, the first being 3. Anything over 255
// bytes is refused, not cut.
bool put_short(std::string& out, std::string_view s) {
  if (s.size() > 255) return false;
  out.push_back(static_cast<char>(s.size()));
  out.append(s);
  return true;
}

bool take_short(std::string_view& in, std::string& out) {
  if (in.empty()) return false;
  // Through unsigned char, since a length of 200 would be negative in a signed char and turn into
  // a huge size.
  std::size_t n = static_cast<unsigned char>(in[0]);
  if (in.size() < 1 + n) return false;
  out.assign(in.substr(1, n));
  in.remove_prefix(1 + n);
  return true;
}

// Lowest byte first whatever the host's order: 258 is stored as 2, 1 and six zero bytes.
void put_seq(std::string& out, std::int64_t seq) {
  auto u = static_cast<std::uint64_t>(seq);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(u >> (8 * i)));
}

bool take_seq(std::string_view& in, std::int64_t& seq) {
  if (in.size() < 8) return false;
  std::uint64_t u = 0;
  for (int b = 0; b < 8; ++b) u |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[b])) << (8 * b);
  seq = static_cast<std::int64_t>(u);
  in.remove_prefix(8);
  return true;
}

// version, status, flags, rev, data, then the accepted commits: a count and
// each one's seq and digest.
std::optional<std::string> encode(const RepoState& s) {
  // An Unreadable state has no contents to write; put() turns the nullopt into an error and the
  // stored bytes stay.
  if (s.status == RepoState::Status::Unreadable || s.accepted.size() > RepoState::kMaxAccepted) return std::nullopt;
  std::string out;
  out.push_back(static_cast<char>(kValue2));
  out.push_back(static_cast<char>(s.status));
  out.push_back(static_cast<char>(s.carries_prev_data ? 1 : 0));
  if (!put_short(out, s.rev) || !put_short(out, s.data)) return std::nullopt;
  // With a 13-byte rev, a 36-byte data CID and two accepted commits, a record takes 3 + 14 + 37 +
  // 1 + 2 * (8 + 32) = 135 bytes.
  out.push_back(static_cast<char>(s.accepted.size()));
  for (const Accepted& a : s.accepted) {
    put_seq(out, a.seq);
    out.append(reinterpret_cast<const char*>(a.digest.data()), a.digest.size());
  }
  return out;
}

std::optional<RepoState> decode(std::string_view in) {
  RepoState s;
  if (in.size() < 3 || static_cast<std::uint8_t>(in[0]) != kValue2) return std::nullopt;
  auto status = static_cast<std::uint8_t>(in[1]);
  auto flags = static_cast<std::uint8_t>(in[2]);
  // Checked before the cast, so that the enum cannot take a value from damaged bytes that no
  // branch expects.
  if (status > static_cast<std::uint8_t>(RepoState::Status::Deleted) || flags > 1) return std::nullopt;
  s.status = static_cast<RepoState::Status>(status);
  s.carries_prev_data = flags == 1;
  in.remove_prefix(3);
  if (!take_short(in, s.rev) || !take_short(in, s.data) || in.empty()) return std::nullopt;
  std::size_t n = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  if (n > RepoState::kMaxAccepted) return std::nullopt;
  s.accepted.resize(n);
  for (Accepted& a : s.accepted) {
    if (!take_seq(in, a.seq) || in.size() < a.digest.size()) return std::nullopt;
    std::memcpy(a.digest.data(), in.data(), a.digest.size());
    in.remove_prefix(a.digest.size());
  }
  if (!in.empty()) return std::nullopt;
  return s;
}

// A value of the first format: seq, rev, data. Its seq and rev name the
// commit that set it; its digest was not kept.
std::optional<RepoState> decode_first(std::string_view in) {
  RepoState s;
  if (in.size() < 9 || static_cast<std::uint8_t>(in[0]) != kValue1) return std::nullopt;
  in.remove_prefix(1);
  std::int64_t seq = 0;
  if (!take_seq(in, seq) || !take_short(in, s.rev) || !take_short(in, s.data) || !in.empty()) return std::nullopt;
  s.accepted.push_back({seq, kUnknownDigest});
  return s;
}

// The files this process holds, by device and inode: a second open of one
// would close the first's lock (a process's locks on a file go with any of
// its descriptors of the file), and LMDB allows one environment per file in
// a process.
std::mutex held_mu;
std::set<std::pair<dev_t, ino_t>> held_files;

}  // namespace

// A seq alone is not enough: the digest must match too, or, where it is unknown, the frame's rev
// must be the state's. The search goes on after a mismatch because accept() does not keep seqs
// unique.
bool RepoState::already_seen(std::int64_t seq, const verify::Sha256Digest& digest, std::string_view frame_rev) const {
  for (const Accepted& a : accepted) {
    if (a.seq != seq) continue;
    if (a.digest == digest || (a.digest == kUnknownDigest && frame_rev == rev)) return true;
  }
  return false;
}

// Puts the commit at the front, so a full list loses its oldest entry at the back. With a saved
// cursor of 100, entries 98 and 100 go and 101 stays.
void RepoState::accept(std::int64_t seq, const verify::Sha256Digest& digest, std::optional<std::int64_t> saved) {
  // An entry of the first format names its commit by the state's rev,
  // which this one replaces.
  std::erase_if(accepted, [&](const Accepted& a) { return a.digest == kUnknownDigest || (saved && a.seq <= *saved); });
  if (accepted.size() >= kMaxAccepted) accepted.resize(kMaxAccepted - 1);
  accepted.insert(accepted.begin(), {seq, digest});
}

const StateSys& real_state_sys() {
  static const StateSys sys{mdb_txn_commit};
  return sys;
}

// Owns the environment and the lock from the moment each is acquired, so a failing return from
// open() releases just what it had taken.
struct StateStore::Handles {
  MDB_env* env = nullptr;
  MDB_dbi repos = 0;
  int lock_fd = -1;
  std::pair<dev_t, ino_t> file{};

  ~Handles() {
    if (env) mdb_env_close(env);
    if (lock_fd >= 0) {
      ::close(lock_fd);
      // The file leaves the set only after its descriptor is closed. Were it the other way round,
      // a new open() could take the lock in between, and this close would then drop it.
      std::lock_guard lock(held_mu);
      held_files.erase(file);
    }
  }
};

Result<std::unique_ptr<StateStore>> StateStore::open(const std::string& path, const StateSys& sys) {
  auto failed = [&](std::string_view what, int rc) {
    return Error(fmt::format("repository state file {}: {}: {}", path, what, mdb_strerror(rc)));
  };
  // Its directory is made as the cursor's is, on first use.
  std::error_code ec;
  if (auto parent = std::filesystem::path(path).parent_path(); !parent.empty())
    std::filesystem::create_directories(parent, ec);
  if (ec) return fail(Error(fmt::format("repository state file {}: cannot be opened: {}", path, ec.message())));
  auto h = std::make_unique<Handles>();
  if (auto locked = lock(path, *h); !locked) return fail(std::move(locked.error()));
  if (int rc = mdb_env_create(&h->env); rc != 0) {
    // Keeps ~Handles from closing an environment that was not created.
    h->env = nullptr;
    return fail(failed("cannot be opened", rc));
  }
  mdb_env_set_mapsize(h->env, kMapSize);
  mdb_env_set_maxdbs(h->env, 2);
  // Batches are committed to the kernel, which keeps them whatever becomes
  // of the process; sync() writes them to the disk, now and then, since a
  // sync per batch would cost milliseconds each.
  if (int rc = mdb_env_open(h->env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS, 0640); rc != 0)
    return fail(failed("cannot be opened", rc));

  MDB_txn* txn = nullptr;
  MDB_dbi main = 0, meta = 0;
  // A write transaction even for a file that turns out to need no change, since what must be
  // created or converted is known only after looking inside.
  int rc = mdb_txn_begin(h->env, nullptr, 0, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &main);
  if (rc != 0) {
    if (txn) mdb_txn_abort(txn);
    return fail(failed("cannot be read", rc));
  }
  // Aborting undoes whatever this transaction did, so a refused file keeps its contents.
  auto refuse = [&](Error e) {
    mdb_txn_abort(txn);
    return fail(std::move(e));
  };
  const Error foreign(fmt::format("repository state file {}: not a file of this service (no format record)", path));
  const Error other_version(
      fmt::format("repository state file {}: not a file of this service, or of another version", path));
  bool write = false;
  MDB_val key = val(kFormat1Key), found{};
  // Three cases follow: the old format key in the main database means a file to convert; no meta
  // database means a new file, if it is empty; otherwise the format record in meta decides.
  rc = mdb_get(txn, main, &key, &found);
  if (rc == 0) {
    // The first format: its repositories move into their own database,
    // all in this one transaction.
    if (view(found) != kFormat1) return refuse(other_version);
    rc = mdb_dbi_open(txn, kMeta, MDB_CREATE, &meta);
    if (rc == 0) rc = mdb_dbi_open(txn, kRepos, MDB_CREATE, &h->repos);
    MDB_cursor* cur = nullptr;
    if (rc == 0) rc = mdb_cursor_open(txn, main, &cur);
    MDB_val k{}, v{};
    for (int at = rc == 0 ? mdb_cursor_get(cur, &k, &v, MDB_FIRST) : rc; rc == 0 && at == 0;
         at = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      if (view(k) == kMeta || view(k) == kRepos) continue;  // the databases just made
      if (view(k) != kFormat1Key) {
        auto state = decode_first(view(v));
        auto encoded = state ? encode(*state) : std::nullopt;
        // An entry that could not be read stays so: its repository's fault.
        MDB_val converted = encoded ? val(*encoded) : v;
        rc = mdb_put(txn, h->repos, &k, &converted, 0);
      }
      // Each old entry goes once it is copied, the old format key included, so the next open()
      // takes the branch for the current format.
      if (rc == 0) rc = mdb_cursor_del(cur, 0);
    }
    if (cur) mdb_cursor_close(cur);
    if (rc != 0) return refuse(failed("cannot be converted from the first format", rc));
    write = true;
  } else if (rc != MDB_NOTFOUND) {
    return refuse(failed("cannot be read", rc));
  } else if (rc = mdb_dbi_open(txn, kMeta, 0, &meta); rc == MDB_NOTFOUND) {
    // A file without a meta database counts as new only when it holds nothing at all; otherwise it
    // belongs to something else and must not be written to.
    MDB_stat st{};
    mdb_stat(txn, main, &st);
    if (st.ms_entries != 0) return refuse(foreign);
    rc = mdb_dbi_open(txn, kMeta, MDB_CREATE, &meta);
    if (rc == 0) rc = mdb_dbi_open(txn, kRepos, MDB_CREATE, &h->repos);
    if (rc != 0) return refuse(failed("cannot be written", rc));
    write = true;
  } else if (rc == MDB_INCOMPATIBLE) {
    return refuse(foreign);
  } else if (rc != 0) {
    return refuse(failed("cannot be read", rc));
  } else {
    key = val(kFormatKey);
    rc = mdb_get(txn, meta, &key, &found);
    if (rc == MDB_NOTFOUND) return refuse(foreign);
    if (rc != 0) return refuse(failed("cannot be read", rc));
    if (view(found) != kFormat) return refuse(other_version);
    rc = mdb_dbi_open(txn, kRepos, 0, &h->repos);
    if (rc == MDB_NOTFOUND || rc == MDB_INCOMPATIBLE) return refuse(foreign);
    if (rc != 0) return refuse(failed("cannot be read", rc));
  }
  // Both branches commit, even with nothing written: an abort would close the database handles
  // just opened.
  if (write) {
    key = val(kFormatKey);
    MDB_val format = val(kFormat);
    rc = mdb_put(txn, meta, &key, &format, 0);
    if (rc != 0) return refuse(failed("cannot be written", rc));
    // The databases' handles last as long as the environment once this
    // transaction commits.
    if (rc = sys.txn_commit(txn); rc != 0) return fail(failed("cannot be written", rc));
  } else if (rc = mdb_txn_commit(txn); rc != 0) {
    return fail(failed("cannot be read", rc));
  }
  return std::unique_ptr<StateStore>(new StateStore(path, std::move(h), sys));
}

Result<void> StateStore::lock(const std::string& path, Handles& h) {
  auto failed = [&](std::string_view what, int err) {
    return Error(fmt::format("repository state file {}: {}: {}", path, what, std::strerror(err)));
  };
  auto in_use = [&](std::string_view by) {
    return Error(fmt::format("repository state file {}: in use by {}: one service per state file", path, by));
  };
  // Held from the check to the insert, so two threads opening the same file cannot both pass.
  std::lock_guard lock(held_mu);
  struct stat st{};
  // Asked before ::open, because closing a second descriptor of a file this process holds would
  // release its lock.
  if (::stat(path.c_str(), &st) == 0 && held_files.count({st.st_dev, st.st_ino}))
    return fail(in_use("this process"));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return fail(failed("cannot be opened", errno));
  if (::fstat(fd, &st) != 0) {
    // Saved first, since ::close may change errno.
    int err = errno;
    ::close(fd);
    return fail(failed("cannot be opened", err));
  }
  // A record lock, unlike an open file description's, names its holder.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    int err = errno;
    if (err != EACCES && err != EAGAIN) {
      ::close(fd);
      return fail(failed("cannot be locked", err));
    }
    // Filled afresh for F_GETLK, which overwrites it with the lock in the way. If the holder has
    // let go meanwhile the type is F_UNLCK, and the message names no pid.
    fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool named = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return fail(in_use(named ? fmt::format("another process (pid {})", fl.l_pid) : std::string("another process")));
  }
  h.lock_fd = fd;
  h.file = {st.st_dev, st.st_ino};
  held_files.insert(h.file);
  return {};
}

StateStore::StateStore(std::string path, std::unique_ptr<Handles> h, const StateSys& sys)
    : path_(std::move(path)), h_(std::move(h)), sys_(sys) {}

// An open transaction must end before h_ closes the environment; puts not yet committed are lost.
StateStore::~StateStore() { abort(); }

Error StateStore::error(std::string_view what, int rc) const {
  return Error(fmt::format("repository state file {}: {}: {}", path_, what, mdb_strerror(rc)));
}

// Reads go through this write transaction as well, so get() sees what put() stored earlier in the
// same batch.
Result<MDB_txn*> StateStore::batch() {
  if (txn_) return txn_;
  if (int rc = mdb_txn_begin(h_->env, nullptr, 0, &txn_); rc != 0) {
    txn_ = nullptr;
    return fail(error("cannot begin a transaction", rc));
  }
  return txn_;
}

Result<std::optional<RepoState>> StateStore::get(std::string_view did) {
  auto txn = batch();
  if (!txn) return fail(std::move(txn.error()));
  MDB_val key = val(did), found{};
  int rc = mdb_get(*txn, h_->repos, &key, &found);
  if (rc == MDB_NOTFOUND) return std::optional<RepoState>();
  if (rc != 0) return fail(error("cannot be read", rc));
  auto state = decode(view(found));
  if (!state) {
    RepoState unreadable;
    unreadable.status = RepoState::Status::Unreadable;
    return std::optional<RepoState>(std::move(unreadable));
  }
  return std::optional<RepoState>(std::move(*state));
}

Result<void> StateStore::put(std::string_view did, const RepoState& state) {
  // Encoded before batch(), so a state that cannot be kept does not begin a transaction.
  auto encoded = encode(state);
  if (!encoded) return fail(Error(fmt::format("the state of {} cannot be kept", did)));
  auto txn = batch();
  if (!txn) return fail(std::move(txn.error()));
  MDB_val key = val(did), value = val(*encoded);
  if (int rc = mdb_put(*txn, h_->repos, &key, &value, 0); rc != 0) return fail(error("cannot be written", rc));
  return {};
}

Result<void> StateStore::commit() {
  if (!txn_) return {};
  MDB_txn* txn = txn_;
  // Cleared before the commit, because LMDB frees the transaction whether or not it succeeds; a
  // later abort() would otherwise touch freed memory.
  txn_ = nullptr;
  if (int rc = sys_.txn_commit(txn); rc != 0) return fail(error("cannot be written", rc));
  return {};
}

Result<void> StateStore::sync() {
  // The 1 forces the write to disk, which LMDB would skip under MDB_NOSYNC.
  if (int rc = mdb_env_sync(h_->env, 1); rc != 0) return fail(error("cannot be synced", rc));
  return {};
}

void StateStore::abort() {
  if (txn_) mdb_txn_abort(txn_);
  txn_ = nullptr;
}

Result<std::size_t> StateStore::size() {
  MDB_txn* txn = nullptr;
  // A read-only transaction of its own sees the last commit, so repositories first put in the open
  // batch are not counted.
  if (int rc = mdb_txn_begin(h_->env, nullptr, MDB_RDONLY, &txn); rc != 0) return fail(error("cannot be read", rc));
  MDB_stat st{};
  int rc = mdb_stat(txn, h_->repos, &st);
  mdb_txn_abort(txn);
  if (rc != 0) return fail(error("cannot be read", rc));
  return st.ms_entries;
}

}  // namespace tessaline::translator
