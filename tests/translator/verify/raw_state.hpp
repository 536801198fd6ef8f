// Writes into an LMDB file by hand, behind the store's back: what another
// program, an older format or a damaged disk may leave in a state file.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view

#include <gtest/gtest.h>
#include <lmdb.h>

namespace tessaline::translator {

// One key in `db` (null: the unnamed database, which must exist already
// for a named one to be made beside it).
inline void write_raw(const std::string& path, const char* db, std::string_view key, std::string_view value) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 2);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  mdb_txn_begin(env, nullptr, 0, &txn);
  ASSERT_EQ(mdb_dbi_open(txn, db, db ? MDB_CREATE : 0, &dbi), 0);
  MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

}  // namespace tessaline::translator
