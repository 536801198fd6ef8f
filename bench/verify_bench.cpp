// Verifies the signed corpus's commits (and #sync commits) as the service
// does: frames already read, keys parsed once. For the same commits in the
// same run it prints commits per CPU-second of
//   - the bare signature check (the digest and signature known beforehand),
//   - the signature part (every block hashed, the commit read, its digest
//     and signature checked),
//   - the full check (that, plus the covering and inversion proofs),
//   - the full check and the repository's state step (read, chain check,
//     write, in a file holding 200,000 other repositories),
// the ratios of the last three to the first, heap allocations per commit,
// and the full check on two threads against one, with the share of the
// cores' time other programs took meanwhile (a second thread without a core
// of its own cannot show how the check scales).
#include <algorithm>  // std::sort, std::min
#include <cstring>    // std::memcpy
#include <chrono>     // std::chrono::steady_clock
#include <cstdio>     // std::printf
#include <ctime>      // clock_gettime
#include <cstdlib>    // mkdtemp
#include <filesystem> // std::filesystem::remove_all
#include <fstream>    // std::ifstream
#include <iterator>   // std::istreambuf_iterator
#include <map>        // std::map
#include <memory>     // std::unique_ptr
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string
#include <thread>     // std::thread
#include <vector>     // std::vector

#include <unistd.h>  // sysconf

#include <boost/json/src.hpp>  // the audit log's JSON, compiled into this program

#include "allocations.hpp"
#include "tessaline/decode/cid.hpp"
#include "verify/history.hpp"
#include "verify/state_store.hpp"
#include "tessaline/verify/cbor_input.hpp"
#include "tessaline/verify/commit.hpp"

namespace {

using namespace tessaline;
using namespace tessaline::verify;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One signed commit, read once, with the key that signed it.
struct Signed {
  std::unique_ptr<CborFrameInput> input;
  CborFrameInput::Kind kind;
  CommitInput bare_commit;  // no ops, no prevData: the signature part alone
  const PublicKey* key = nullptr;
  Sha256Digest digest;
  std::array<std::uint8_t, 64> sig;
};

Verdict check(const Signed& s, bool proofs) {
  if (s.kind == CborFrameInput::Kind::Sync) return check_sync(s.input->sync());
  return check_commit(proofs ? s.input->commit() : s.bare_commit);
}

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

enum class Mode { Bare, SignaturePart, Full, WithState };

// The repositories' state as the service keeps it, in a file that already
// holds many other repositories.
tessaline::translator::StateStore* state_store = nullptr;

// The state step of one commit: its repository's last state read, the
// chain checked, the new state written; a transaction per 100 commits, as
// a burst of frames is one.
void follow(const Signed& s, const Verdict& v, std::size_t n) {
  using namespace tessaline::translator;
  std::string_view did = s.kind == CborFrameInput::Kind::Sync ? s.input->sync().did : s.input->commit().repo;
  auto found = state_store->get(did);
  HistoryInput in;
  in.sync = s.kind == CborFrameInput::Kind::Sync;
  in.seq = static_cast<std::int64_t>(n);
  in.rev = v.rev;
  in.digest = v.digest;
  in.data = cid_to_bytes(v.data);
  if (!in.sync && s.input->commit().prev_data) in.prev_data = std::string(as_text(*s.input->commit().prev_data));
  if (v.undone) in.undone = cid_to_bytes(*v.undone);
  HistoryVerdict h = judge_history(found ? *found : std::nullopt, in);
  if (h.next) (void)state_store->put(did, *h.next);
  if (n % 100 == 99) (void)state_store->commit();
}

// Runs the corpus `passes` times; false if any commit failed.
bool run(const std::vector<Signed>& commits, Mode mode, int passes) {
  bool all_ok = true;
  std::size_t n = 0;
  for (int p = 0; p < passes; ++p) {
    for (const Signed& s : commits) {
      if (mode == Mode::Bare) {
        all_ok &= s.key->verify(s.digest, Bytes(s.sig));
        continue;
      }
      Verdict v = check(s, mode != Mode::SignaturePart);
      if (v.ok()) check_signature(v, *s.key);
      all_ok &= v.ok();
      if (mode == Mode::WithState) follow(s, v, n++);
    }
  }
  if (mode == Mode::WithState) (void)state_store->commit();
  return all_ok;
}

// The machine's CPU time so far, busy and in all, in clock ticks: what
// other programs take of the cores shows in the difference from ours.
struct MachineTicks {
  double busy = 0, all = 0;
};
MachineTicks machine_ticks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;  // the first line sums every core
  MachineTicks t;
  for (int field = 0; field < 8; ++field) {
    double v = 0;
    in >> v;
    t.all += v;
    if (field != 3 && field != 4) t.busy += v;  // idle and iowait are not
  }
  return t;
}

double process_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string shared = TESSALINE_SHARED_DIR "/corpora/";
  // Every key each DID's log ever set; each commit is matched once with
  // the one that signed it.
  std::map<std::string, std::vector<PublicKey>> keys;
  boost::json::value audit = boost::json::parse(read_file(shared + "pds-signed.audit.json"));
  for (const auto& [did, log] : audit.as_object()) {
    for (const auto& op : log.as_array()) {
      auto key = PublicKey::from_did_key(op.at("operation").at("verificationMethods").at("atproto").as_string());
      if (key) keys[std::string(did)].push_back(*key);
    }
  }

  std::string corpus = read_file(shared + "pds-signed.bin");
  std::vector<Signed> commits;
  std::size_t blocks_bytes = 0, ops = 0;
  for (std::size_t at = 0; at + 4 <= corpus.size();) {
    std::uint32_t len;
    std::memcpy(&len, corpus.data() + at, 4);
    Bytes message(reinterpret_cast<const std::uint8_t*>(corpus.data()) + at + 4, len);
    at += 4 + len;
    Signed s;
    s.input = std::make_unique<CborFrameInput>();
    auto kind = s.input->read(message);
    if (!kind || *kind == CborFrameInput::Kind::Other) continue;
    s.kind = *kind;
    s.bare_commit = s.input->commit();
    s.bare_commit.ops = {};
    s.bare_commit.prev_data.reset();
    Verdict v = check(s, true);
    std::string did(s.kind == CborFrameInput::Kind::Sync ? s.input->sync().did : s.input->commit().repo);
    for (const PublicKey& k : keys[did]) {
      check_signature(v, k);
      if (v.ok()) {
        s.key = &k;
        break;
      }
    }
    if (!s.key) {
      std::fprintf(stderr, "a commit of %s fails: %s\n", did.c_str(), v.detail.c_str());
      return 1;
    }
    s.digest = v.digest;
    s.sig = v.sig;
    blocks_bytes += s.kind == CborFrameInput::Kind::Sync ? s.input->sync().car.size() : s.input->commit().car.size();
    ops += s.kind == CborFrameInput::Kind::Sync ? 0 : s.input->commit().ops.size();
    commits.push_back(std::move(s));
  }
  std::printf("signed commits: %zu (%.0f CAR bytes, %.2f ops each on average)\n", commits.size(),
              static_cast<double>(blocks_bytes) / static_cast<double>(commits.size()),
              static_cast<double>(ops) / static_cast<double>(commits.size()));

  // The state file, with 200,000 other repositories in it first.
  char dir[] = "/tmp/tessaline-verify-bench-XXXXXX";
  const std::string state_dir = ::mkdtemp(dir);
  auto store = tessaline::translator::StateStore::open(state_dir + "/state");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  state_store = store->get();
  for (std::size_t i = 0; i < 200'000; ++i) {
    tessaline::translator::RepoState other;
    other.rev = "3l2xxxxxxxxx2";
    other.data = std::string(36, static_cast<char>(i));
    other.accept(1, {1}, std::nullopt);
    (void)state_store->put("did:plc:other" + std::to_string(i * 7919), other);
    if (i % 1000 == 999) (void)state_store->commit();
  }
  (void)state_store->commit();

  // The modes interleave round by round, so that a change in the machine's
  // speed touches all alike; the median round is reported.
  constexpr int kRounds = 9, kPasses = 3;
  std::vector<double> us[4];
  run(commits, Mode::Full, 1);  // warm the caches and the per-thread scratch
  for (int round = 0; round < kRounds; ++round) {
    for (Mode mode : {Mode::Bare, Mode::SignaturePart, Mode::Full, Mode::WithState}) {
      double start = thread_cpu_seconds();
      if (!run(commits, mode, kPasses)) {
        std::fprintf(stderr, "a commit failed\n");
        return 1;
      }
      double seconds = thread_cpu_seconds() - start;
      us[static_cast<int>(mode)].push_back(seconds * 1e6 / (kPasses * static_cast<double>(commits.size())));
    }
  }
  const char* names[] = {"bare signature check", "signature part (blocks, commit, signature)",
                         "full check (with covering and inversion)",
                         "full check and the repository's state"};
  double bare = median(us[0]);
  for (int m = 0; m < 4; ++m) {
    double per = median(us[m]);
    std::printf("%-45s %8.0f commits/CPU-s  %6.1f us/commit  %.2fx the bare check\n", names[m], 1e6 / per, per,
                per / bare);
  }

  std::printf("the state step alone (read, chain, write; a transaction per 100): %.1f us/commit\n",
              median(us[3]) - median(us[2]));
  store->reset();
  std::filesystem::remove_all(state_dir);

  std::uint64_t before = bench::allocations;
  run(commits, Mode::Full, 1);
  std::printf("heap allocations per commit, full check: %.2f\n",
              static_cast<double>(bench::allocations - before) / static_cast<double>(commits.size()));

  // Two threads each verifying the whole corpus against one thread doing
  // it: commits per second of wall time, and each thread's CPU time per
  // commit, which shows whether the threads slow each other down even when
  // other work on the machine takes cores away from the wall-time figure.
  struct Run {
    double wall_per_pass, cpu_per_commit;
  };
  auto parallel = [&](int threads) {
    std::vector<double> cpu(static_cast<std::size_t>(threads));
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        double begin = thread_cpu_seconds();
        run(commits, Mode::Full, kPasses);
        cpu[static_cast<std::size_t>(t)] = thread_cpu_seconds() - begin;
      });
    }
    for (auto& t : pool) t.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double total_cpu = 0;
    for (double c : cpu) total_cpu += c;
    return Run{wall / threads, total_cpu / (threads * kPasses * static_cast<double>(commits.size()))};
  };
  std::vector<double> one_wall, two_wall, one_cpu, two_cpu;
  MachineTicks ticks0 = machine_ticks();
  double own0 = process_cpu_seconds();
  for (int round = 0; round < 5; ++round) {
    Run a = parallel(1), b = parallel(2);
    one_wall.push_back(a.wall_per_pass);
    two_wall.push_back(b.wall_per_pass);
    one_cpu.push_back(a.cpu_per_commit);
    two_cpu.push_back(b.cpu_per_commit);
  }
  double commits_run = kPasses * static_cast<double>(commits.size());
  std::printf("full check, 1 thread:  %8.0f commits/s  %6.1f us CPU/commit\n", commits_run / median(one_wall),
              median(one_cpu) * 1e6);
  std::printf("full check, 2 threads: %8.0f commits/s  %6.1f us CPU/commit on each thread  %.2fx one thread\n",
              commits_run / median(two_wall), median(two_cpu) * 1e6, median(one_wall) / median(two_wall));
  MachineTicks ticks1 = machine_ticks();
  double own = process_cpu_seconds() - own0;
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  double others = (ticks1.busy - ticks0.busy) / hz - own;
  std::string load = read_file("/proc/loadavg");
  // With the cores busy elsewhere the second thread has no core of its own,
  // and the wall-time ratio says so rather than how the check scales.
  std::printf("(%u cores here; load average %s; other programs took %.0f%% of the cores' time during the thread runs)\n",
              std::thread::hardware_concurrency(), load.substr(0, load.find(' ')).c_str(),
              100 * std::max(0.0, others) / ((ticks1.all - ticks0.all) / hz));
  return 0;
}
