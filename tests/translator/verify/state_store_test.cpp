// The state file: what is committed stays, batches are whole, files that
// are not its own are refused, one process at a time holds it, and a file
// of the first format (tests/fixtures/verify/state-format1: the store of
// commit f2475c7 fed each #commit and #sync of the first 400 frames of
// pds-signed.bin, as its verifier would, and each deletion) is converted in
// place.
#include "verify/state_store.hpp"

#include <signal.h>    // ::kill
#include <sys/wait.h>  // ::waitpid
#include <unistd.h>    // ::fork, ::pipe

#include <fcntl.h>     // ::fcntl
#include <filesystem>  // std::filesystem::copy_file
#include <fstream>     // std::ofstream

#include <gtest/gtest.h>

#include "identity/directory_server.hpp"
#include "support.hpp"
#include "verify/raw_state.hpp"
#include "tessaline/decode/frame.hpp"
#include "verify/verifier.hpp"

namespace tessaline::translator {
namespace {

RepoState state_of(std::string_view rev, std::int64_t seq) {
  RepoState s;
  s.rev = rev;
  s.data = std::string("\x01\x71\x12\x20", 4) + std::string(32, 'a');
  s.carries_prev_data = true;
  verify::Sha256Digest d{};
  d.fill(static_cast<std::uint8_t>(seq));
  s.accept(seq, d, std::nullopt);
  return s;
}

TEST(StateStore, KeepsWhatWasCommittedAndRefusesWhatIsNotItsOwn) {
  test::TempDir dir;
  const std::string path = dir.path() + "/state";
  RepoState s = state_of("3l2", 41), deleted = state_of("3l3", 42);
  deleted.status = RepoState::Status::Deleted;
  {
    auto store = StateStore::open(path);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->put("did:plc:a", s));
    ASSERT_TRUE((*store)->put("did:plc:b", deleted));
    ASSERT_TRUE((*store)->commit());
    ASSERT_TRUE((*store)->put("did:plc:c", s));
    (*store)->abort();  // this batch is dropped whole
    ASSERT_TRUE((*store)->commit());
  }
  auto store = StateStore::open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->get("did:plc:a").value(), s);
  EXPECT_EQ((*store)->get("did:plc:b").value(), deleted);
  EXPECT_FALSE((*store)->get("did:plc:c").value().has_value());
  (*store)->abort();
  EXPECT_EQ((*store)->size().value(), 2u);
  store->reset();
  // A directory that does not exist yet is made, as the cursor's is.
  ASSERT_TRUE(StateStore::open(dir.path() + "/new/dir/state"));

  // Files that are not a state file of this service: the error names the path.
  const std::string garbage = dir.path() + "/garbage", foreign = dir.path() + "/foreign",
                    named = dir.path() + "/named", newer = dir.path() + "/newer";
  std::ofstream(garbage) << std::string(8192, 'x');
  write_raw(foreign, nullptr, "k", "v");
  write_raw(named, "repos", "did:plc:a", "v");
  write_raw(newer, "meta", "format", "tessaline repository state 3");
  struct Case {
    std::string path;
    std::string_view error;
  };
  const Case cases[] = {
      {garbage, "cannot be opened: "},
      {foreign, "not a file of this service (no format record)"},
      {named, "not a file of this service (no format record)"},
      {newer, "not a file of this service, or of another version"},
      {dir.path(), "cannot be opened: Is a directory"},
      {garbage + "/state", "cannot be opened: "},
  };
  for (const auto& c : cases) {
    auto r = StateStore::open(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message().find("repository state file " + c.path + ": " + std::string(c.error)),
              std::string::npos)
        << r.error().message();
  }
  VerifySettings settings;
  settings.mode = VerifyMode::Enforce;
  settings.state_path = garbage;
  identity_test::Runtime rt;
  auto v = Verifier::make(settings, rt.io().get_executor());
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find(garbage), std::string::npos);
}

// An entry that cannot be read is its repository's fault, not the file's.
TEST(StateStore, AnEntryThatCannotBeReadIsSaidSo) {
  test::TempDir dir;
  const std::string path = dir.path() + "/state";
  ASSERT_TRUE(StateStore::open(path));
  for (std::string_view bad : {std::string_view(""), std::string_view("\x02\x00\x00", 3),
                               std::string_view("\x02\x07\x00\x03" "3l2\x00\x00", 9)}) {
    write_raw(path, "repos", "did:plc:a", bad);
    auto store = StateStore::open(path);
    ASSERT_TRUE(store) << store.error().message();
    auto got = (*store)->get("did:plc:a");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->status, RepoState::Status::Unreadable);
    RepoState unreadable = **got;
    EXPECT_FALSE((*store)->put("did:plc:a", unreadable));  // never written back as it is
  }
}

// A child process that takes a record lock on the whole file, as another
// service's store would: whether it got it, and its pid. With `stay` it
// keeps the lock until it is killed; without, it has ended on return.
std::pair<bool, pid_t> lock_in_child(const std::string& path, bool stay = false) {
  int ready[2];
  if (::pipe(ready) != 0) return {false, -1};
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    char answer = ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    if (stay) ::pause();
    ::_exit(0);
  }
  char answer = 'n';
  if (child < 0 || ::read(ready[0], &answer, 1) != 1) answer = 'n';
  ::close(ready[0]);
  ::close(ready[1]);
  if (!stay && child > 0) ::waitpid(child, nullptr, 0);
  return {answer == 'y', child};
}

TEST(StateStore, OneProcessAtATime) {
  test::TempDir dir;
  const std::string path = dir.path() + "/state";
  auto first = StateStore::open(path);
  ASSERT_TRUE(first) << first.error().message();
  auto again = StateStore::open(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "repository state file " + path + ": in use by this process: one service per state file");
  // The refusal leaves the holder's lock: another process is refused too.
  EXPECT_FALSE(lock_in_child(path).first);
  first->reset();
  // Held by another process: named by its pid; its end frees the file.
  auto [locked, child] = lock_in_child(path, true);
  ASSERT_TRUE(locked);
  auto held = StateStore::open(path);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "repository state file " + path + ": in use by another process (pid " +
                                        std::to_string(child) + "): one service per state file");
  EXPECT_TRUE(StateStore::open(path));
}

TEST(StateStore, AFileOfTheFirstFormatIsConvertedInPlace) {
  test::TempDir dir;
  const std::string path = dir.path() + "/state";
  std::filesystem::copy_file(std::string(TESSALINE_TEST_FIXTURES) + "/verify/state-format1", path);
  auto messages = test::corpus_messages("pds-signed.bin");
  {
    auto store = StateStore::open(path);
    ASSERT_TRUE(store) << store.error().message();
    auto held = (*store)->size();
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, 6u);
    // The state of the repository of the last commit before frame 400.
    for (std::size_t i = 400; i-- > 0;) {
      auto f = decode_frame(as_bytes(messages[i]), 0);
      if (!f || f->frame_type != FrameType::Commit) continue;
      auto got = (*store)->get(*f->commit.repo);
      ASSERT_TRUE(got && *got) << *f->commit.repo;
      EXPECT_EQ((*got)->status, RepoState::Status::Live);
      EXPECT_EQ((*got)->rev, *f->commit.rev);
      EXPECT_FALSE((*got)->carries_prev_data);
      ASSERT_EQ((*got)->accepted.size(), 1u);
      // Known again by its seq and rev: the first format kept no digest.
      EXPECT_TRUE((*got)->already_seen(*f->seq, verify::Sha256Digest{1}, *f->commit.rev));
      break;
    }
    (*store)->abort();
  }
  // Converted once: it opens as a file of this format from now on, and the
  // first format's record is gone from it.
  auto store = StateStore::open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->size().value(), 6u);
  EXPECT_FALSE((*store)->get(std::string("\0format", 7)).value().has_value());
}

}  // namespace
}  // namespace tessaline::translator
