#include "identity/document_store.hpp"

#include <chrono>   // std::chrono::system_clock
#include <fstream>  // std::ofstream

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lmdb.h>

#include "directory_server.hpp"
#include "support.hpp"

namespace tessaline::translator::identity {
namespace {

using identity_test::eventually;

constexpr std::uint64_t kTtl = 100;

std::string plc_did(std::size_t n) { return fmt::format("did:plc:{:a>24}", n); }

AtprotoIdentity identity_of(std::size_t n) {
  return {plc_did(n), "Multikey", fmt::format("zQ3sh{:0>43}", n), fmt::format("user{}.test", n)};
}

// Now, to the second: the store's writer trims by the real clock.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::unique_ptr<DocumentStore> open_store(const std::string& path, std::uint64_t capacity = 1000) {
  auto s = DocumentStore::open(path, capacity, kTtl);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

std::optional<StoredIdentity> loaded(DocumentStore& s, std::string_view did, std::int64_t now) {
  auto r = s.load(did, now);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::nullopt;
}

TEST(DocumentStore, KeepsWhatWasResolvedAcrossARestart) {
  test::TempDir dir;
  const std::string path = dir.path() + "/state/cursor.state.identity";  // its directory made on the way
  const std::int64_t t = now_secs();
  {
    auto s = open_store(path);
    ASSERT_TRUE(s->store(plc_did(1), identity_of(1), t));
    ASSERT_TRUE(s->store(plc_did(2), identity_of(2), t - 10));
    EXPECT_EQ(loaded(*s, plc_did(1), t), (StoredIdentity{identity_of(1), t}));  // before it is written
    ASSERT_TRUE(s->flush(t));
    EXPECT_EQ(s->size().value(), 2u);
    s->erase(plc_did(2));
    EXPECT_EQ(loaded(*s, plc_did(2), t), std::nullopt);  // before it is written
  }  // the rest written on the way out
  auto s = open_store(path);
  EXPECT_EQ(loaded(*s, plc_did(1), t + 1), (StoredIdentity{identity_of(1), t}));
  EXPECT_EQ(loaded(*s, plc_did(2), t + 1), std::nullopt);
  EXPECT_EQ(s->size().value(), 1u);

  // The writer writes without being asked, soon.
  ASSERT_TRUE(s->store(plc_did(3), identity_of(3), t));
  EXPECT_TRUE(eventually([&] { return s->size().value() == 2; }));
}

// An entry lives ttl seconds from its fetch, measured across restarts; a
// fetch after "now" (the clock went back) does not count as fresh.
TEST(DocumentStore, EntriesExpireFromTheirFetch) {
  test::TempDir dir;
  const std::string path = dir.path() + "/ids";
  const std::int64_t t = now_secs() + 1000;  // ahead of the writer's clock, which trims too
  {
    auto s = open_store(path);
    ASSERT_TRUE(s->store(plc_did(1), identity_of(1), t));
    ASSERT_TRUE(s->store(plc_did(2), identity_of(2), t + 50));
  }
  auto s = open_store(path);
  const std::pair<std::int64_t, bool> at[] = {
      {t - 1, false}, {t, true}, {t + kTtl - 1, true}, {t + kTtl, false}};
  for (const auto& [now, kept] : at) EXPECT_EQ(loaded(*s, plc_did(1), now).has_value(), kept) << now - t;
  ASSERT_TRUE(s->flush(t + kTtl));  // drops the expired
  EXPECT_EQ(s->size().value(), 1u);
  EXPECT_TRUE(loaded(*s, plc_did(2), t + kTtl));
}

// At most `capacity` entries, the oldest fetched out first, a document
// fetched again counting from its new fetch.
TEST(DocumentStore, BoundedOldestOutFirst) {
  test::TempDir dir;
  const std::int64_t t = now_secs();
  auto s = open_store(dir.path() + "/ids", 3);
  for (std::size_t n : {3, 0, 4, 1, 2}) ASSERT_TRUE(s->store(plc_did(n), identity_of(n), t - 10 + static_cast<int>(n)));
  ASSERT_TRUE(s->flush(t));
  EXPECT_EQ(s->size().value(), 3u);
  for (std::size_t n = 0; n < 5; ++n) EXPECT_EQ(loaded(*s, plc_did(n), t).has_value(), n >= 2) << n;

  ASSERT_TRUE(s->store(plc_did(2), identity_of(2), t));  // fetched again: now the newest
  ASSERT_TRUE(s->store(plc_did(5), identity_of(5), t - 1));
  ASSERT_TRUE(s->flush(t));
  for (std::size_t n = 0; n < 6; ++n) EXPECT_EQ(loaded(*s, plc_did(n), t).has_value(), n == 2 || n >= 4) << n;

  test::TempDir none;
  auto nothing = open_store(none.path() + "/ids", 0);
  ASSERT_TRUE(nothing->store(plc_did(1), identity_of(1), t));
  EXPECT_EQ(loaded(*nothing, plc_did(1), t), std::nullopt);
}

// A DID is checked before it becomes a key: the file's own records are
// out of reach.
TEST(DocumentStore, InvalidDidsAreRefused) {
  test::TempDir dir;
  auto s = open_store(dir.path() + "/ids");
  const std::int64_t t = now_secs();
  for (std::string did : {std::string("format"), std::string("did:plc:a\0b", 11), std::string("did:PLC:abc"),
                          std::string("did:plc:abc:"), std::string(3000, 'd')}) {
    auto r = s->store(did, identity_of(1), t);
    ASSERT_FALSE(r) << did;
    EXPECT_EQ(r.error().message(), "not a valid DID: " + did);
    EXPECT_EQ(loaded(*s, did, t), std::nullopt);
    s->erase(did);
  }
  ASSERT_TRUE(s->flush(t));
  EXPECT_EQ(s->size().value(), 0u);
}

// Writes an LMDB file by hand: `named` databases with a record each, or
// records in the main database.
void write_lmdb(const std::string& path, const std::vector<std::array<std::string, 3>>& records) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 4);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0640), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  for (const auto& [db, key, value] : records) {
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_dbi_open(txn, db.empty() ? nullptr : db.c_str(), MDB_CREATE, &dbi), 0);
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

// A file that is not this store's, whole, is an error naming it; an entry
// that cannot be read is a miss, and goes.
TEST(DocumentStore, CorruptOrForeignFiles) {
  test::TempDir dir;
  const std::string garbage = dir.path() + "/garbage";
  std::ofstream(garbage) << std::string(8192, 'x');
  const std::string state = dir.path() + "/state";  // as the repositories' state file writes its records
  write_lmdb(state, {{"", std::string("\0format", 7), "tessaline repository state 1"}, {"", plc_did(1), "x"}});
  const std::string older = dir.path() + "/older";
  write_lmdb(older, {{"meta", "format", "tessaline identity documents 0"}});
  struct Case {
    std::string path, error;
  } cases[] = {
      {garbage, fmt::format("identity document file {}: cannot be opened: MDB_INVALID", garbage)},
      {state, fmt::format("identity document file {}: not a file of this service (no format record)", state)},
      {older, fmt::format("identity document file {}: not a file of this service, or of another version", older)},
      {dir.path(), fmt::format("identity document file {}: cannot be opened: ", dir.path())},
  };
  for (const auto& k : cases) {
    auto s = DocumentStore::open(k.path, 10, kTtl);
    ASSERT_FALSE(s) << k.path;
    EXPECT_TRUE(s.error().message().starts_with(k.error)) << s.error().message();
  }

  const std::string path = dir.path() + "/ids";
  const std::int64_t t = now_secs();
  ASSERT_TRUE(open_store(path)->store(plc_did(1), identity_of(1), t));
  write_lmdb(path, {{"documents", plc_did(2), "\x01truncated"}});
  auto s = open_store(path);
  EXPECT_EQ(s->size().value(), 2u);
  EXPECT_EQ(loaded(*s, plc_did(2), t), std::nullopt);
  EXPECT_TRUE(loaded(*s, plc_did(1), t));
  ASSERT_TRUE(s->flush(t));
  EXPECT_EQ(s->size().value(), 1u);
}

}  // namespace
}  // namespace tessaline::translator::identity
