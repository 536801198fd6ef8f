// The repositories' state store as the verifier uses it: one entry per
// DID, written in batches (one per burst of frames), read back at random.
// Prints the write cost per commit for batches of 1 (a live relay's pace:
// each frame its own batch) and of 100 (a backlog), the cost of a sync to
// the disk (the verifier syncs once a second), the read cost, the file's
// size and the process's memory with N repositories (default 1,000,000):
// the anonymous memory stays flat, the file's pages are the kernel's to
// drop.
//
//   state-bench [N]
#include <chrono>      // std::chrono::steady_clock
#include <cstdio>      // std::printf
#include <cstdlib>     // std::strtoull, mkdtemp
#include <filesystem>  // std::filesystem
#include <fstream>     // std::ifstream
#include <random>      // std::mt19937_64
#include <string>      // std::string

#include <fmt/format.h>

#include "verify/state_store.hpp"

namespace {

using tessaline::translator::RepoState;
using tessaline::translator::StateStore;
using Clock = std::chrono::steady_clock;

// "did:plc:" and 24 base32 characters, as the network's DIDs are.
std::string did_of(std::uint64_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string did = "did:plc:";
  std::uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
  for (int i = 0; i < 24; ++i) {
    did.push_back(kAlphabet[x & 31]);
    x = (x >> 5) | (x << 59);
    if (i == 11) x ^= n;
  }
  return did;
}

RepoState state_of(std::uint64_t n) {
  RepoState s;
  s.rev = fmt::format("3l{:011x}", n);
  s.data = std::string("\x01\x71\x12\x20", 4) + std::string(32, static_cast<char>(n));
  s.carries_prev_data = true;
  // A repository's usual entry: the commit that set it among those kept.
  tessaline::verify::Sha256Digest digest{};
  digest.fill(static_cast<std::uint8_t>(n | 1));
  s.accept(static_cast<std::int64_t>(n), digest, std::nullopt);
  return s;
}

// kB of the process's resident memory: anonymous, and mapped from files.
std::pair<long, long> rss() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long anon = 0, file = 0;
  while (in >> key) {
    if (key == "RssAnon:") in >> anon;
    else if (key == "RssFile:") in >> file;
    else in.ignore(1 << 10, '\n');
  }
  return {anon, file};
}

double us_since(Clock::time_point t, std::uint64_t n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count() / static_cast<double>(n);
}

bool write(StateStore& store, std::uint64_t from, std::uint64_t to, std::uint64_t batch) {
  for (std::uint64_t i = from; i < to; ++i) {
    if (!store.put(did_of(i), state_of(i))) return false;
    if ((i + 1) % batch == 0 && !store.commit()) return false;
  }
  return static_cast<bool>(store.commit());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  char tmpl[] = "/tmp/tessaline-state-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/state";
  auto opened = StateStore::open(path);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  StateStore& store = **opened;
  auto before = rss();

  std::uint64_t live = std::min<std::uint64_t>(2'000, n);
  auto t = Clock::now();
  if (!write(store, 0, live, 1)) return 1;
  double live_us = us_since(t, live);

  t = Clock::now();
  if (!write(store, live, n, 100)) return 1;
  double backlog_us = us_since(t, n - live);

  t = Clock::now();
  if (!store.sync()) return 1;
  double first_sync_us = us_since(t, 1);
  if (!write(store, 0, 100, 100)) return 1;
  t = Clock::now();
  if (!store.sync()) return 1;
  double sync_us = us_since(t, 1);

  std::mt19937_64 rng(1);
  const std::uint64_t reads = 200'000;
  t = Clock::now();
  std::uint64_t found = 0;
  for (std::uint64_t i = 0; i < reads; ++i) {
    auto s = store.get(did_of(rng() % n));
    if (s && *s) ++found;
  }
  store.abort();
  double read_us = us_since(t, reads);
  auto after = rss();
  auto held = store.size();

  std::printf("repositories: %llu (held: %llu)\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(held ? *held : 0));
  std::printf("write, one commit per batch:                    %8.2f us/commit\n", live_us);
  std::printf("write, 100 commits per batch:                   %8.2f us/commit\n", backlog_us);
  std::printf("sync after a batch of 100:                      %8.0f us (after the whole load: %.0f us)\n", sync_us,
              first_sync_us);
  std::printf("read at random:                                 %8.2f us/lookup (%llu found)\n", read_us,
              static_cast<unsigned long long>(found));
  std::printf("file: %.1f MB, %.0f bytes per repository\n", std::filesystem::file_size(path) / 1e6,
              static_cast<double>(std::filesystem::file_size(path)) / static_cast<double>(n));
  std::printf("RSS anonymous: %ld kB before, %ld kB after; mapped from the file: %ld kB after\n", before.first,
              after.first, after.second - before.second);
  opened->reset();
  std::filesystem::remove_all(dir);
  return found == reads ? 0 : 1;
}
