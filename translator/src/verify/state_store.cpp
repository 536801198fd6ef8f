#include "verify/state_store.hpp"

#include <cstring>     // std::memcpy
#include <filesystem>  // std::filesystem::create_directories

#include <fmt/format.h>
#include <lmdb.h>

namespace tessaline::translator {

namespace {

// The file's own first key (no DID starts with a zero byte) names its format.
constexpr std::string_view kFormatKey("\0format", 7);
constexpr std::string_view kFormat = "tessaline repository state 1";
constexpr std::uint8_t kValueVersion = 1;
// Address space, not memory: the file grows as it fills, up to this.
constexpr std::size_t kMapSize = std::size_t{1} << 38;

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

bool put_short(std::string& out, std::string_view s) {
  if (s.size() > 255) return false;
  out.push_back(static_cast<char>(s.size()));
  out.append(s);
  return true;
}

bool take_short(std::string_view& in, std::string& out) {
  if (in.empty()) return false;
  std::size_t n = static_cast<unsigned char>(in[0]);
  if (in.size() < 1 + n) return false;
  out.assign(in.substr(1, n));
  in.remove_prefix(1 + n);
  return true;
}

std::optional<std::string> encode(const RepoState& s) {
  std::string out;
  out.push_back(static_cast<char>(kValueVersion));
  char seq[8];
  auto u = static_cast<std::uint64_t>(s.seq);
  for (int i = 0; i < 8; ++i) seq[i] = static_cast<char>(u >> (8 * i));
  out.append(seq, 8);
  if (!put_short(out, s.rev) || !put_short(out, s.data)) return std::nullopt;
  return out;
}

std::optional<RepoState> decode(std::string_view in) {
  RepoState s;
  if (in.size() < 9 || static_cast<std::uint8_t>(in[0]) != kValueVersion) return std::nullopt;
  std::uint64_t u = 0;
  for (int b = 0; b < 8; ++b) u |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[1 + b])) << (8 * b);
  s.seq = static_cast<std::int64_t>(u);
  in.remove_prefix(9);
  if (!take_short(in, s.rev) || !take_short(in, s.data) || !in.empty()) return std::nullopt;
  return s;
}

}  // namespace

Result<std::unique_ptr<StateStore>> StateStore::open(const std::string& path) {
  auto failed = [&](std::string_view what, int rc) {
    return Error(fmt::format("repository state file {}: {}: {}", path, what, mdb_strerror(rc)));
  };
  // Its directory is made as the cursor's is, on first use.
  std::error_code ec;
  if (auto parent = std::filesystem::path(path).parent_path(); !parent.empty())
    std::filesystem::create_directories(parent, ec);
  if (ec) return fail(Error(fmt::format("repository state file {}: cannot be opened: {}", path, ec.message())));
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return fail(failed("cannot be opened", rc));
  mdb_env_set_mapsize(env, kMapSize);
  // Batches are committed to the kernel, which keeps them whatever becomes
  // of the process; sync() writes them to the disk, now and then, since a
  // sync per batch would cost milliseconds each.
  int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS, 0640);
  if (rc != 0) {
    mdb_env_close(env);
    return fail(failed("cannot be opened", rc));
  }
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
  if (rc != 0) {
    if (txn) mdb_txn_abort(txn);
    mdb_env_close(env);
    return fail(failed("cannot be read", rc));
  }
  MDB_val key = val(kFormatKey), found{};
  rc = mdb_get(txn, dbi, &key, &found);
  std::optional<Error> bad;
  if (rc == MDB_NOTFOUND) {
    MDB_stat st{};
    mdb_stat(txn, dbi, &st);
    if (st.ms_entries != 0) {
      bad = Error(fmt::format("repository state file {}: not a file of this service (no format record)", path));
    } else {
      MDB_val format = val(kFormat);
      rc = mdb_put(txn, dbi, &key, &format, 0);
      if (rc == 0) {
        rc = mdb_txn_commit(txn);
        txn = nullptr;
      }
      if (rc != 0) bad = failed("cannot be written", rc);
    }
  } else if (rc != 0) {
    bad = failed("cannot be read", rc);
  } else if (view(found) != kFormat) {
    bad = Error(fmt::format("repository state file {}: not a file of this service, or of another version", path));
  }
  if (txn) mdb_txn_abort(txn);
  if (bad) {
    mdb_env_close(env);
    return fail(std::move(*bad));
  }
  return std::unique_ptr<StateStore>(new StateStore(path, env, dbi));
}

StateStore::StateStore(std::string path, MDB_env* env, unsigned dbi) : path_(std::move(path)), env_(env), dbi_(dbi) {}

StateStore::~StateStore() {
  abort();
  mdb_env_close(env_);
}

Error StateStore::error(std::string_view what, int rc) const {
  return Error(fmt::format("repository state file {}: {}: {}", path_, what, mdb_strerror(rc)));
}

Result<MDB_txn*> StateStore::batch() {
  if (txn_) return txn_;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn_); rc != 0) {
    txn_ = nullptr;
    return fail(error("cannot begin a transaction", rc));
  }
  return txn_;
}

Result<std::optional<RepoState>> StateStore::get(std::string_view did) {
  auto txn = batch();
  if (!txn) return fail(std::move(txn.error()));
  MDB_val key = val(did), found{};
  int rc = mdb_get(*txn, dbi_, &key, &found);
  if (rc == MDB_NOTFOUND) return std::optional<RepoState>();
  if (rc != 0) return fail(error("cannot be read", rc));
  auto state = decode(view(found));
  if (!state) return fail(Error(fmt::format("repository state file {}: the entry of {} cannot be read", path_, did)));
  return std::optional<RepoState>(std::move(*state));
}

Result<void> StateStore::put(std::string_view did, const RepoState& state) {
  auto encoded = encode(state);
  if (!encoded) return fail(Error(fmt::format("the state of {} is too large to keep", did)));
  auto txn = batch();
  if (!txn) return fail(std::move(txn.error()));
  MDB_val key = val(did), value = val(*encoded);
  if (int rc = mdb_put(*txn, dbi_, &key, &value, 0); rc != 0) return fail(error("cannot be written", rc));
  return {};
}

Result<void> StateStore::erase(std::string_view did) {
  auto txn = batch();
  if (!txn) return fail(std::move(txn.error()));
  MDB_val key = val(did);
  int rc = mdb_del(*txn, dbi_, &key, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) return fail(error("cannot be written", rc));
  return {};
}

Result<void> StateStore::commit() {
  if (!txn_) return {};
  MDB_txn* txn = txn_;
  txn_ = nullptr;
  if (int rc = mdb_txn_commit(txn); rc != 0) return fail(error("cannot be written", rc));
  return {};
}

Result<void> StateStore::sync() {
  if (int rc = mdb_env_sync(env_, 1); rc != 0) return fail(error("cannot be synced", rc));
  return {};
}

void StateStore::abort() {
  if (txn_) mdb_txn_abort(txn_);
  txn_ = nullptr;
}

Result<std::size_t> StateStore::size() {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn); rc != 0) return fail(error("cannot be read", rc));
  MDB_stat st{};
  int rc = mdb_stat(txn, dbi_, &st);
  mdb_txn_abort(txn);
  if (rc != 0) return fail(error("cannot be read", rc));
  return st.ms_entries - 1;  // the format record
}

}  // namespace tessaline::translator
