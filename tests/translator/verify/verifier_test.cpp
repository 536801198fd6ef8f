// The verifier against a loopback directory: the signed corpus as the
// directory answered while it was recorded, a key rotated without notice,
// forged or unprovable frames in both modes, and each repository's history
// against what a hostile relay may send again (frames byte for byte
// genuine, only their seq or place changed).
#include <atomic>      // std::atomic
#include <cerrno>      // ENOSPC
#include <chrono>      // std::chrono
#include <filesystem>  // std::filesystem::copy_file
#include <fstream>     // std::ofstream
#include <functional>  // std::function
#include <future>      // std::promise
#include <map>         // std::map
#include <mutex>       // std::mutex
#include <set>         // std::set

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lmdb.h>

#include "forge.hpp"
#include "identity/directory_server.hpp"
#include "metrics/metrics.hpp"
#include "metrics_since.hpp"
#include "support.hpp"
#include "tessaline/decode/frame.hpp"
#include "verify/raw_state.hpp"
#include "verify/state_store.hpp"
#include "verify/verifier.hpp"

namespace tessaline::translator {
namespace {

using namespace identity_test;
using test::CommitFrame;
constexpr std::string_view kFrames = "tessaline_translator_verify_frames_total";

std::string did_of(const std::string& target) { return target.substr(target.rfind('/') + 1); }

std::string document(const std::string& did, std::string_view key_type, std::string_view multibase) {
  boost::json::object vm{{"id", "#atproto"}, {"type", key_type}, {"controller", did}, {"publicKeyMultibase", multibase}};
  boost::json::object doc{{"id", did}, {"verificationMethod", boost::json::array{vm}}};
  return boost::json::serialize(doc);
}

// The PLC directory of the recording: each DID's key as its operation log
// had it at the directory's `now`, which the test moves along the stream.
class RecordedDirectory {
 public:
  RecordedDirectory() {
    auto log = boost::json::parse(test::read_file(test::shared_path("corpora/pds-signed.audit.json"))).as_object();
    for (const auto& [did, ops] : log) {
      for (const auto& op : ops.as_array()) {
        const auto& vm = op.at("operation").at("verificationMethods").as_object();
        std::string key(vm.at("atproto").as_string());
        ops_[did].push_back({std::string(op.at("createdAt").as_string()), key.substr(std::string("did:key:").size())});
      }
    }
  }

  Reply answer_for(const std::string& target) {
    std::lock_guard lock(mu_);
    std::string did = did_of(target);
    if (down_) return answer(503, "");
    constexpr std::string_view kLog = "/log/audit";
    bool log = target.ends_with(kLog);
    if (log) did = did_of(target.substr(0, target.size() - kLog.size()));
    if (silent_.count(did)) return of_kind(Reply::Kind::Silent);
    auto it = ops_.find(did);
    if (it == ops_.end()) return answer(404, "");
    if (log) {
      boost::json::array entries;
      for (const auto& [at, k] : it->second) {
        if (!entries.empty() && at > now_) break;
        boost::json::object op{{"verificationMethods", boost::json::object{{"atproto", "did:key:" + k}}}};
        entries.push_back(boost::json::object{{"did", did}, {"operation", op}, {"createdAt", at}, {"nullified", false}});
      }
      return answer(boost::json::serialize(entries));
    }
    std::string key;
    for (const auto& [at, k] : it->second)
      if (key.empty() || at <= now_) key = k;
    return answer(document(did, "Multikey", key));
  }
  void set_now(std::string now) {
    std::lock_guard lock(mu_);
    now_ = std::move(now);
  }
  void serve(const std::string& did, std::string multibase) {
    std::lock_guard lock(mu_);
    ops_[did] = {{"", std::move(multibase)}};
  }
  void silence(const std::string& did) {
    std::lock_guard lock(mu_);
    silent_.insert(did);
  }
  // Every request answered 503 while down.
  void set_down(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> ops_;
  std::set<std::string> silent_;
  std::string now_;
  bool down_ = false;
};

// The time a frame carries: its body's, or its event's.
std::string time_of(const std::string& message) {
  auto frame = decode_frame(as_bytes(message), 0);
  if (!frame) return {};
  if (frame->frame_type == FrameType::Commit) return std::string(frame->commit.time.value_or(""));
  if (frame->frame_type == FrameType::Sync) return std::string(frame->sync.time.value_or(""));
  for (const Event& e : frame->events) {
    auto at = e.json.find("\"time\":\"");
    if (at != std::string_view::npos) return std::string(e.json.substr(at + 8, 24));
  }
  return {};
}

struct Fixture {
  explicit Fixture(VerifyMode mode, std::uint64_t timeout_secs = 10, std::string state_path = {},
                   Unresolvable unresolvable = Unresolvable::Hold, const StateSys& sys = real_state_sys())
      : server([this](const std::string& target) { return directory.answer_for(target); }) {
    VerifySettings s;
    s.mode = mode;
    s.unresolvable = unresolvable;
    s.identity.plc_url = server.url();
    s.identity.tls_ca_file = tls_fixture("ca.pem");
    s.identity.resolve_timeout_secs = timeout_secs;
    s.identity.allow_private_addresses = true;  // did:web hosts are on loopback here
    s.state_path = state_path.empty() ? state.path() + "/state" : state_path;
    auto made = Verifier::make(s, rt.io().get_executor(), sys);
    EXPECT_TRUE(made) << made.error().message();
    verifier = std::move(*made);
  }
  ~Fixture() { verifier->stop(); }

  // The frame's verdict, or none for a frame that is not checked; the
  // directory answers as of the frame's time (unless told not to move it).
  // "resume:<seq>" is a connection resumed from that cursor.
  std::optional<bool> verify(const std::string& message, bool at_its_time = true) {
    if (message.starts_with("resume:")) {
      verifier->upstream_from(std::stoll(message.substr(7)));
      return std::nullopt;
    }
    if (at_its_time) directory.set_now(time_of(message));
    auto frame = decode_frame(as_bytes(message), 0);
    EXPECT_TRUE(frame);
    if (!frame) return std::nullopt;
    std::promise<void> done;
    auto ticket = verifier->start(*frame, [&] { done.set_value(); });
    if (ticket) done.get_future().get();
    bool pass = verifier->pass(*frame, ticket);
    kept = verifier->flush();
    if (!ticket) return frame->frame_type == FrameType::Account && !pass ? std::optional<bool>(false) : std::nullopt;
    return pass;
  }

  // A frame's check begun: its verdict comes through the future.
  struct Pending {
    std::optional<DecodedFrame> frame;
    std::promise<void> done;
    FrameCheck::Ticket ticket;
  };
  std::unique_ptr<Pending> begin(const std::string& message) {
    auto p = std::make_unique<Pending>();
    auto decoded = decode_frame(as_bytes(message), 0);
    EXPECT_TRUE(decoded);
    p->frame.emplace(std::move(*decoded));
    p->ticket = verifier->start(*p->frame, [d = &p->done] { d->set_value(); });
    return p;
  }

  test::TempDir state;
  RecordedDirectory directory;
  DirectoryServer server;
  Runtime rt;
  std::shared_ptr<Verifier> verifier;
  bool kept = true;  // the last flush()
};

std::int64_t seq_of(const std::string& message) { return decode_frame(as_bytes(message), 0)->seq.value_or(0); }
std::string resume(std::int64_t cursor) { return "resume:" + std::to_string(cursor); }

// An #account frame, which nothing signs: what a relay may send of any DID.
std::string account(std::int64_t seq, std::string_view did, std::string_view status) {
  test::Cbor f;
  f.map(2).text("t").text("#account").text("op").uint(1);
  f.map(5).text("seq").uint(static_cast<std::uint64_t>(seq)).text("did").text(did);
  f.text("time").text("2026-12-17T01:19:38.665Z").text("active").boolean(false).text("status").text(status);
  return f;
}

TEST(Verifier, TheSignedCorpusVerifiesAsTheDirectoryAnsweredThen) {
  Fixture f(VerifyMode::Enforce);
  test::MetricsSince since;
  std::size_t checked = 0;
  for (const auto& m : test::corpus_messages("pds-signed.bin")) {
    f.directory.set_now(time_of(m));
    auto pass = f.verify(m);
    if (!pass) continue;
    ++checked;
    EXPECT_TRUE(*pass) << "frame " << checked;
  }
  EXPECT_GT(checked, 900u);
  EXPECT_EQ(since(kFrames, "ok"), static_cast<std::int64_t>(checked));
  EXPECT_EQ(since.total(kFrames), static_cast<std::int64_t>(checked));
  // Each DID fetched once, and again after each of its identity events.
  EXPECT_LT(f.server.requests(), 17u + 45u);
}

TEST(Verifier, AKeyRotatedWithoutNoticeIsFetchedAgainOnce) {
  const std::string did = "did:plc:44g45zhiqcacsvbfkhdiulug";
  const std::string rotated = "2026-12-17T01:19:38.665Z";
  std::string before, after;
  for (const auto& m : test::corpus_messages("pds-signed.bin")) {
    auto frame = decode_frame(as_bytes(m), 0);
    if (!frame || frame->frame_type != FrameType::Commit || frame->commit.repo != did) continue;
    std::string t = time_of(m);
    if (t < rotated) before = m;
    else if (after.empty()) after = m;
  }
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  Fixture f(VerifyMode::Enforce);
  f.directory.set_now(time_of(before));
  EXPECT_EQ(f.verify(before), true);
  // No identity event in between: the cached key fails, the fresh one holds.
  f.directory.set_now(time_of(after));
  EXPECT_EQ(f.verify(after), true);
  EXPECT_EQ(f.server.requests(), 2u);
  f.verify(resume(seq_of(after) - 1));  // sent again after a reconnect
  EXPECT_EQ(f.verify(after), true);
  EXPECT_EQ(f.server.requests(), 2u);
}

// The corpus's first commit that creates a record.
std::string first_create() {
  for (const auto& m : test::corpus_messages("pds-signed.bin")) {
    auto frame = decode_frame(as_bytes(m), 0);
    if (frame && frame->frame_type == FrameType::Commit && !frame->commit.ops.empty() &&
        frame->commit.ops[0].action == "create")
      return m;
  }
  return {};
}

// A commit signed again by `key` as `did`'s, changed first by `forge`.
std::string resigned(const std::string& genuine, const std::string& did, const test::TestKey& key,
                     const std::function<void(CommitFrame&)>& forge = {}) {
  CommitFrame c = CommitFrame::parse(genuine);
  if (forge) forge(c);
  test::CommitBlock b = c.commit_block();
  b.did = did;
  b.sig = key.sign(b.unsigned_bytes());
  c.repo = did;
  c.set_commit_block(b);
  return c.message();
}

TEST(Verifier, ForgedAndUnprovableFramesByMode) {
  const test::TestKey stranger(verify::Curve::Secp256k1, 7);
  const std::string genuine = first_create();
  ASSERT_FALSE(genuine.empty());
  auto by_stranger = [&](const std::string& as_did, const std::function<void(CommitFrame&)>& forge = {}) {
    return resigned(genuine, as_did, stranger, forge);
  };
  CommitFrame altered = CommitFrame::parse(genuine);
  altered.find(altered.ops[0].cid)->data.back() ^= 1;
  CommitFrame dropped = CommitFrame::parse(genuine);
  dropped.drop(dropped.commit);  // (a record left out does not decode at all)
  CommitFrame too_big = CommitFrame::parse(genuine);
  too_big.too_big = true;
  CommitFrame too_many = CommitFrame::parse(genuine);
  for (int i = 0; i < 200; ++i) too_many.ops.push_back({"create", "app.bsky.feed.post/x" + std::to_string(i), too_many.ops[0].cid, ""});
  const std::string owner = CommitFrame::parse(genuine).repo;
  // Its tree does not hold this op either: the signature, checked first, decides.
  auto unheld_op = [](CommitFrame& c) { c.ops.push_back({"create", "app.bsky.feed.post/3zzzzzzzzzzzz", c.ops[0].cid, ""}); };
  struct Case {
    const char* name;
    std::string message;
    std::string_view reason;
  };
  const Case cases[] = {
      {"signed by another key", by_stranger(owner), "bad_signature"},
      {"signed by another key, with an op its tree does not hold", by_stranger(owner, unheld_op), "bad_signature"},
      {"an unknown DID, with an op its tree does not hold", by_stranger("did:plc:aaaaaaaaaaaaaaaaaaaaaaaa", unheld_op),
       "unknown_key"},
      {"a record altered", altered.message(), "bad_block_cid"},
      {"the commit block left out", dropped.message(), "missing_block"},
      {"a tooBig commit without its blocks", too_big.message(), "missing_block"},
      {"201 ops", too_many.message(), "over_limit"},
      {"a DID the directory does not know", by_stranger("did:plc:aaaaaaaaaaaaaaaaaaaaaaaa"), "unknown_key"},
      {"a document whose key cannot be read", by_stranger("did:plc:bbbbbbbbbbbbbbbbbbbbbbbb"), "unknown_key"},
      {"a directory that never answers", by_stranger("did:plc:cccccccccccccccccccccccc"), "unresolvable"},
      {"a DID that is not one", by_stranger(std::string("\0format", 7)), "malformed_commit"},
      {"a DID with a path", by_stranger("did:plc:../../etc"), "malformed_commit"},
  };
  for (VerifyMode mode : {VerifyMode::Audit, VerifyMode::Enforce}) {
    Fixture f(mode, 1, {}, Unresolvable::Drop);
    f.directory.serve("did:plc:bbbbbbbbbbbbbbbbbbbbbbbb", "zNotAKey");
    f.directory.silence("did:plc:cccccccccccccccccccccccc");
    EXPECT_EQ(f.verify(genuine), true);
    for (const auto& c : cases) {
      test::MetricsSince since;
      auto started = std::chrono::steady_clock::now();
      auto pass = f.verify(c.message);
      ASSERT_TRUE(pass) << c.name;
      EXPECT_EQ(*pass, mode == VerifyMode::Audit) << c.name;
      EXPECT_EQ(since(kFrames, c.reason), 1) << c.name;
      EXPECT_EQ(since.total(kFrames), 1) << c.name;
      // However long the directory keeps silent, the frame waits a budget at most.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    }
  }
}

// A PLC directory that fails from the start, by what `unresolvable` says
// and in audit: a held frame waits, counted in the gauge and on /health,
// and passes once the directory is back; the others are judged within the
// budget.
TEST(Verifier, UnresolvableKeysByAction) {
  const std::string genuine = first_create();
  const std::string did = CommitFrame::parse(genuine).repo;
  struct Case {
    const char* name;
    VerifyMode mode;
    Unresolvable action;
    bool held;
    bool pass;
    std::string_view result;
  } cases[] = {
      {"enforce, hold", VerifyMode::Enforce, Unresolvable::Hold, true, true, "ok"},
      {"enforce, pass", VerifyMode::Enforce, Unresolvable::Pass, false, true, "unresolvable"},
      {"enforce, drop", VerifyMode::Enforce, Unresolvable::Drop, false, false, "unresolvable"},
      {"audit", VerifyMode::Audit, Unresolvable::Hold, false, true, "unresolvable"},
  };
  for (const auto& c : cases) {
    Fixture f(c.mode, 1, {}, c.action);
    f.directory.set_now(time_of(genuine));
    f.directory.set_down(true);
    test::MetricsSince since;
    auto started = std::chrono::steady_clock::now();
    auto p = f.begin(genuine);
    auto verdict = p->done.get_future();
    if (c.held) {
      // Held after a budget, and for three more: still waiting, and /health
      // says so.
      EXPECT_EQ(verdict.wait_for(std::chrono::milliseconds(4500)), std::future_status::timeout) << c.name;
      EXPECT_EQ(metrics::verify_frames_held().get(), 1) << c.name;
      std::string why = f.verifier->health();
      EXPECT_TRUE(why.starts_with("repository keys cannot be resolved for ") &&
                  why.ends_with(" s (frames held: 1, judged unresolvable: 0)"))
          << why;
      EXPECT_NE(f.verifier->failures_json().find(fmt::format(R"({{"did":"{}","reason":"held")", did)),
                std::string::npos)
          << f.verifier->failures_json();
      f.directory.set_down(false);
    }
    ASSERT_EQ(verdict.wait_for(std::chrono::seconds(15)), std::future_status::ready) << c.name;
    if (!c.held) EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.name;
    EXPECT_EQ(f.verifier->pass(*p->frame, p->ticket), c.pass) << c.name;
    EXPECT_EQ(since(kFrames, c.result), 1) << c.name;
    EXPECT_EQ(since.total(kFrames), 1) << c.name;
    EXPECT_EQ(metrics::verify_frames_held().get(), 0) << c.name;
    EXPECT_EQ(f.verifier->health(), "") << c.name;
    if (c.result != "ok")
      EXPECT_NE(f.verifier->failures_json().find(fmt::format(R"({{"did":"{}","reason":"unresolvable")", did)),
                std::string::npos)
          << f.verifier->failures_json();
  }
}

// The frames of the repository whose key rotates: its commits before the
// rotation, the rotation's #identity and the #sync signed by the new key.
struct Rotation {
  std::vector<std::string> before;
  std::string identity, sync;
};
Rotation rotation() {
  Rotation r;
  for (const auto& m : test::corpus_messages("pds-signed.bin")) {
    auto f = decode_frame(as_bytes(m), 0);
    if (!f || !f->seq) continue;
    if (*f->seq == 365) r.identity = m;
    if (*f->seq == 366) r.sync = m;
    if (*f->seq < 365 && f->frame_type == FrameType::Commit && f->commit.repo == "did:plc:44g45zhiqcacsvbfkhdiulug")
      r.before.push_back(m);
  }
  return r;
}

// After an #identity event the document in hand judges while the directory
// is away; once it has answered with the new key, a commit signed by the
// old one is refused.
TEST(Verifier, TheIdentityWindow) {
  Rotation r = rotation();
  ASSERT_GE(r.before.size(), 3u);
  ASSERT_FALSE(r.identity.empty());
  ASSERT_FALSE(r.sync.empty());
  Fixture f(VerifyMode::Enforce, 1);
  EXPECT_EQ(f.verify(r.before[0]), true);
  f.directory.set_down(true);
  EXPECT_EQ(f.verify(r.identity), std::nullopt);
  EXPECT_EQ(f.verify(r.before[1]), true);  // the old key, in hand
  f.directory.set_now(time_of(r.sync));
  f.directory.set_down(false);
  EXPECT_EQ(f.verify(r.sync, false), true);  // the new key, asked for
  test::MetricsSince since;
  EXPECT_EQ(f.verify(r.before[2], false), false);
  EXPECT_EQ(since(kFrames, "superseded_key"), 1);
}

// Catching up across a rotation with the directory as it is now: the
// commits signed before it are refused, told apart from forgeries by the
// DID's operation log; the ones after pass.
TEST(Verifier, ABacklogAcrossARotation) {
  Rotation r = rotation();
  ASSERT_FALSE(r.before.empty());
  const test::TestKey stranger(verify::Curve::Secp256k1, 7);
  const std::string forged = resigned(r.before.back(), "did:plc:44g45zhiqcacsvbfkhdiulug", stranger);
  Fixture f(VerifyMode::Enforce);
  f.directory.set_now(time_of(r.sync));
  test::MetricsSince since;
  for (const auto& m : r.before) EXPECT_EQ(f.verify(m, false), false);
  EXPECT_EQ(f.verify(forged, false), false);
  EXPECT_EQ(f.verify(r.sync, false), true);
  EXPECT_EQ(since(kFrames, "superseded_key"), static_cast<std::int64_t>(r.before.size()));
  EXPECT_EQ(since(kFrames, "bad_signature"), 1);
  EXPECT_EQ(since(kFrames, "ok"), 1);
  // The document once, past the cache once, the log once a minute.
  EXPECT_EQ(f.server.requests(), 3u);
}

// A did:web repository whose host never answers: its frames are refused
// (hold is for the shared directory), the host asked once, and the other
// repositories' frames flow.
TEST(Verifier, ADidWebHostThatNeverAnswers) {
  if (!test::localhost_resolves()) GTEST_SKIP() << "\"localhost\" does not resolve here";
  DirectoryServer host([](const std::string&) { return of_kind(Reply::Kind::Silent); }, "localhost");
  const std::string did = fmt::format("did:web:localhost%3A{}", host.port());
  const test::TestKey key(verify::Curve::Secp256k1, 7);
  const std::string genuine = first_create();
  const std::string web = resigned(genuine, did, key);
  Fixture f(VerifyMode::Enforce, 1);
  test::MetricsSince since;
  for (int i = 0; i < 5; ++i) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(f.verify(web), false) << i;
    // The first waits a budget; the others get the failure remembered.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(i == 0 ? 2500 : 500)) << i;
  }
  EXPECT_EQ(since(kFrames, "unresolvable"), 5);
  EXPECT_EQ(host.requests(), 1u);
  EXPECT_EQ(f.verify(genuine), true);
  EXPECT_EQ(f.verifier->health(), "");
}

TEST(Verifier, FramesWithoutASignedCommitAreNotChecked) {
  Fixture f(VerifyMode::Enforce);
  std::size_t unchecked = 0;
  for (const auto& m : test::corpus_messages("pds-small.bin")) {
    auto frame = decode_frame(as_bytes(m), 0);
    if (!frame || frame->frame_type == FrameType::Commit || frame->frame_type == FrameType::Sync) continue;
    EXPECT_EQ(f.verify(m), std::nullopt);
    ++unchecked;
  }
  EXPECT_GT(unchecked, 10u);
}

// The corpus's frames of one repository, in order.
struct Repo {
  std::vector<std::string> commits;  // #commit frames
  std::vector<std::string> all;      // with its #sync, #identity and #account frames
};
std::map<std::string, Repo> repos() {
  std::map<std::string, Repo> out;
  for (const auto& m : test::corpus_messages("pds-signed.bin")) {
    auto f = decode_frame(as_bytes(m), 0);
    if (!f) continue;
    std::string did;
    if (f->frame_type == FrameType::Commit) did = *f->commit.repo;
    else if (f->frame_type == FrameType::Sync) did = *f->sync.did;
    else if (!f->events.empty()) did = f->events[0].did;
    if (did.empty()) continue;
    out[did].all.push_back(m);
    if (f->frame_type == FrameType::Commit) out[did].commits.push_back(m);
  }
  return out;
}

std::string with_seq(const std::string& message, std::int64_t seq) {
  CommitFrame f = CommitFrame::parse(message);
  f.seq = seq;
  return f.message();
}

bool is_sync(const std::string& m) { return decode_frame(as_bytes(m), 0)->frame_type == FrameType::Sync; }
bool is_deletion(const std::string& m) {
  auto f = decode_frame(as_bytes(m), 0);
  return f->frame_type == FrameType::Account && f->events[0].json.find("\"status\":\"deleted\"") != std::string_view::npos;
}

// Against each repository's history: frames sent again, missed, reset by a
// #sync or by a deletion. Each row is a repository's frames fed in order;
// the verdicts and counts are those of the last frame.
TEST(VerifierHistory, ReplaysGapsSyncsAndDeletions) {
  auto all = repos();
  // The repository whose key rotates has a #sync between commits; another
  // is deleted with commits before it.
  const std::string rotated_did = "did:plc:44g45zhiqcacsvbfkhdiulug";
  const Repo& rotated = all.at(rotated_did);
  const Repo& deleted = all.at("did:plc:5izjfiexqlguz7z44wvcblep");
  ASSERT_GE(rotated.commits.size(), 8u);
  const auto& c = rotated.commits;
  // The rotated repository's frames up to its mid-stream #sync, with the
  // commit just before that #sync left out, and the commit after it.
  std::vector<std::string> gap_then_sync, gap_without_sync;
  auto is_commit = [](const std::string& m) {
    return decode_frame(as_bytes(m), 0)->frame_type == FrameType::Commit;
  };
  std::size_t sync = 0, left_out = 0;
  for (std::size_t i = 1; i < rotated.all.size() && !sync; ++i)
    if (is_sync(rotated.all[i]) && is_commit(rotated.all[i - 2])) sync = i;
  ASSERT_GT(sync, 0u);
  for (std::size_t i = 0; i < sync; ++i)
    if (is_commit(rotated.all[i])) left_out = i;
  for (std::size_t i = 0; i < sync; ++i)
    if (i != left_out) gap_then_sync.push_back(rotated.all[i]);
  gap_without_sync = gap_then_sync;
  gap_then_sync.push_back(rotated.all[sync]);
  for (std::size_t j = sync + 1; j < rotated.all.size(); ++j) {
    if (is_commit(rotated.all[j])) {
      gap_then_sync.push_back(rotated.all[j]);
      gap_without_sync.push_back(rotated.all[j]);
      break;
    }
  }
  ASSERT_GT(gap_then_sync.size(), gap_without_sync.size());
  std::vector<std::string> older_sync = gap_then_sync;
  older_sync.push_back(with_seq(rotated.all[sync], 1'000'000));
  std::vector<std::string> before_deletion, after_deletion;
  for (const auto& m : deleted.all) {
    if (is_deletion(m)) break;
    before_deletion.push_back(m);
  }
  ASSERT_FALSE(deleted.commits.empty());
  after_deletion = before_deletion;
  for (const auto& m : deleted.all)
    if (is_deletion(m)) after_deletion.push_back(m);
  after_deletion.push_back(with_seq(deleted.commits.front(), 1'000'000));
  before_deletion.push_back(with_seq(deleted.commits.front(), 1'000'000));
  std::vector<std::string> deleted_then_its_own = after_deletion;
  deleted_then_its_own.back() = deleted.commits.front();
  deleted_then_its_own.insert(deleted_then_its_own.end() - 1, resume(seq_of(deleted.commits.front()) - 1));
  // A deletion nobody signed, of the rotated repository.
  const std::string forged_deletion = account(seq_of(c[2]) + 1, rotated_did, "deleted");
  // An older #sync under seq 1, then a commit from before it.
  std::vector<std::string> older_sync_low = gap_then_sync;
  older_sync_low.push_back(with_seq(rotated.all[sync], 1));
  std::vector<std::string> old_commit_after_it = older_sync_low;
  old_commit_after_it.push_back(with_seq(rotated.commits.front(), 2));

  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string_view result;  // of the last frame
    bool passes_enforce;
  };
  const Case cases[] = {
      {"in order", {c[0], c[1], c[2]}, "ok", true},
      {"an older commit sent again under a new seq", {c[0], c[1], c[2], with_seq(c[1], 1'000'000)},
       "rev_not_increasing", false},
      // The relay sending again what follows the cursor: after a restart or a reconnect.
      {"commits sent again with their seqs, resuming from before them",
       {c[0], c[1], c[2], resume(seq_of(c[0])), c[1]}, "ok", true},
      {"and the next one after them", {c[0], c[1], c[2], resume(seq_of(c[0])), c[1], c[2], c[3]}, "ok", true},
      {"an older commit under seq 1", {c[0], c[1], c[2], resume(0), with_seq(c[1], 1)}, "rev_not_increasing",
       false},
      {"an older commit under its own seq, not resuming", {c[0], c[1], c[2], c[1]}, "rev_not_increasing", false},
      {"an older commit under its own seq, resuming after it", {c[0], c[1], c[2], resume(seq_of(c[1])), c[1]},
       "rev_not_increasing", false},
      {"an older commit under its own seq, after a huge seq",
       {c[0], c[1], resume(seq_of(c[0])), with_seq(c[2], 1'000'000'000), c[1]}, "rev_not_increasing", false},
      {"a commit missed: the next proves itself", {c[0], c[2]}, "chain_break", true},
      {"after the break, in order again", {c[0], c[2], c[3]}, "ok", true},
      {"a #sync after a gap sets the state", gap_then_sync, "ok", true},
      {"the same gap without the #sync", gap_without_sync, "chain_break", true},
      {"an older #sync sent again under a new seq", older_sync, "rev_not_increasing", false},
      {"an older #sync under seq 1", older_sync_low, "rev_not_increasing", false},
      {"then an old commit", old_commit_after_it, "rev_not_increasing", false},
      {"a deleted repository's old commit sent again", after_deletion, "rev_not_increasing", false},
      {"the same commit without the deletion", before_deletion, "rev_not_increasing", false},
      {"after the deletion, a commit accepted before it, sent again from a cursor before it",
       deleted_then_its_own, "ok", true},
      {"a forged deletion, then an old commit", {c[0], c[1], c[2], forged_deletion, with_seq(c[1], 1'000'000)},
       "rev_not_increasing", false},
      {"a forged deletion, then the next commit", {c[0], c[1], forged_deletion, c[2]}, "ok", true},
  };
  for (VerifyMode mode : {VerifyMode::Enforce, VerifyMode::Audit}) {
    for (const auto& k : cases) {
      Fixture f(mode);
      for (std::size_t i = 0; i + 1 < k.frames.size(); ++i) f.verify(k.frames[i]);
      test::MetricsSince since;
      auto pass = f.verify(k.frames.back());
      ASSERT_TRUE(pass) << k.name;
      EXPECT_EQ(*pass, mode == VerifyMode::Audit || k.passes_enforce) << k.name;
      EXPECT_EQ(since(kFrames, k.result), 1) << k.name;
    }
  }
}

// A restart: the state written before it holds, and the frames the relay
// sends again from an older cursor are neither refused nor counted as breaks.
TEST(VerifierHistory, TheStateOutlivesARestart) {
  test::TempDir dir;
  const std::string path = dir.path() + "/state";
  auto messages = test::corpus_messages("pds-signed.bin");
  std::size_t half = messages.size() / 2;
  {
    Fixture f(VerifyMode::Enforce, 10, path);
    for (std::size_t i = 0; i < half; ++i) f.verify(messages[i]);
  }
  auto store = StateStore::open(path);
  ASSERT_TRUE(store) << store.error().message();
  auto held = (*store)->size();
  ASSERT_TRUE(held);
  EXPECT_GT(*held, 5u);
  store->reset();
  Fixture f(VerifyMode::Enforce, 10, path);
  test::MetricsSince since;
  std::size_t checked = 0;
  f.verify(resume(seq_of(messages[half - 201])));
  for (std::size_t i = half - 200; i < messages.size(); ++i) {
    auto pass = f.verify(messages[i]);
    if (!pass) continue;
    ++checked;
    EXPECT_TRUE(*pass) << "frame " << i;
  }
  EXPECT_EQ(since(kFrames, "ok"), static_cast<std::int64_t>(checked));
  EXPECT_EQ(since.total(kFrames), static_cast<std::int64_t>(checked));
}

// DIDs a relay may send that are not DIDs: refused, never a key in the file.
TEST(VerifierHistory, WhatIsNotADidNeverTouchesTheFile) {
  test::TempDir dir;
  const std::string path = dir.path() + "/state";
  const std::string bad[] = {std::string("\0format", 7), "", "did:plc:", "DID:plc:abc", "did:PLC:abc",
                             "did:plc:abc/../x", "did:plc:abc:", "did:plc:caf\xc3\xa9", "did:web:" + std::string(2100, 'a')};
  for (VerifyMode mode : {VerifyMode::Enforce, VerifyMode::Audit}) {
    Fixture f(mode, 10, path);
    std::int64_t seq = 1;
    for (const auto& did : bad) {
      for (std::string_view status : {"deleted", "takendown"})
        EXPECT_EQ(f.verify(account(seq++, did, status)), mode == VerifyMode::Enforce ? std::optional<bool>(false)
                                                                                      : std::nullopt)
            << did;
    }
    EXPECT_EQ(f.verify(account(seq++, "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa", "deleted")), std::nullopt);
  }
  auto store = StateStore::open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->size().value(), 0u);
}

// A repository whose entry cannot be read: refused until a #sync mends it.
TEST(VerifierHistory, AnUnreadableEntryWaitsForASync) {
  auto all = repos();
  const std::string did = "did:plc:44g45zhiqcacsvbfkhdiulug";
  const Repo& rotated = all.at(did);
  std::size_t sync = 0;
  while (!is_sync(rotated.all[sync])) ++sync;
  std::string before = rotated.commits.front(), after;
  for (std::size_t i = sync + 1; i < rotated.all.size() && after.empty(); ++i)
    if (!is_sync(rotated.all[i]) && decode_frame(as_bytes(rotated.all[i]), 0)->frame_type == FrameType::Commit)
      after = rotated.all[i];
  ASSERT_FALSE(after.empty());
  test::TempDir dir;
  const std::string path = dir.path() + "/state";
  ASSERT_TRUE(StateStore::open(path));
  write_raw(path, "repos", did, "\x09\x09\x09");
  for (VerifyMode mode : {VerifyMode::Enforce, VerifyMode::Audit}) {
    std::filesystem::copy_file(path, path + ".copy", std::filesystem::copy_options::overwrite_existing);
    Fixture f(mode, 10, path + ".copy");
    test::MetricsSince since;
    EXPECT_EQ(f.verify(before), mode == VerifyMode::Audit);
    EXPECT_EQ(f.verify(after), mode == VerifyMode::Audit);
    EXPECT_EQ(since(kFrames, "state_unreadable"), 2);
    EXPECT_EQ(f.verify(rotated.all[sync]), true);
    EXPECT_EQ(f.verify(after), true);
    EXPECT_EQ(since(kFrames, "ok"), 2);
  }
}

// Writes fail (a full disk): said once, the changes wait in memory and
// later frames are judged against them; written once writes work again.
std::atomic<bool> disk_full{false};
int commit_unless_full(MDB_txn* txn) {
  if (!disk_full.load()) return mdb_txn_commit(txn);
  mdb_txn_abort(txn);
  return ENOSPC;
}
const StateSys kFullDisk{commit_unless_full};

TEST(VerifierHistory, AStateThatCannotBeWrittenWaitsInMemory) {
  const auto all = repos();
  const auto& c = all.at("did:plc:44g45zhiqcacsvbfkhdiulug").commits;
  test::TempDir dir;
  const std::string path = dir.path() + "/state";
  {
    Fixture f(VerifyMode::Enforce, 10, path, Unresolvable::Hold, kFullDisk);
    test::MetricsSince since;
    EXPECT_EQ(f.verify(c[0]), true);
    EXPECT_TRUE(f.kept);
    disk_full = true;
    EXPECT_EQ(f.verify(c[1]), true);
    EXPECT_FALSE(f.kept);
    EXPECT_NE(f.verifier->health().find("repository state cannot be written: repository state file " + path +
                                         ": cannot be written: No space left on device"),
              std::string::npos)
        << f.verifier->health();
    // Judged against the commit the disk did not take: no break, no replay.
    EXPECT_EQ(f.verify(c[2]), true);
    EXPECT_EQ(f.verify(with_seq(c[1], 1'000'000)), false);
    EXPECT_FALSE(f.verifier->full());
    disk_full = false;
    EXPECT_EQ(f.verify(c[3]), true);
    EXPECT_TRUE(f.kept);
    EXPECT_EQ(f.verifier->health(), "");
    EXPECT_EQ(since(kFrames, "ok"), 4);
    EXPECT_EQ(since(kFrames, "rev_not_increasing"), 1);
    // Still full at the stop: what was not written is lost with the
    // process; its frames come again from the cursor, which stayed before them.
    disk_full = true;
    EXPECT_EQ(f.verify(c[4]), true);
    EXPECT_FALSE(f.kept);
  }
  disk_full = false;
  Fixture f(VerifyMode::Enforce, 10, path);
  test::MetricsSince since;
  f.verify(resume(seq_of(c[3])));
  EXPECT_EQ(f.verify(c[3]), false);  // at or below the cursor: not one sent again
  EXPECT_EQ(f.verify(c[4]), true);
  EXPECT_EQ(since(kFrames, "chain_break"), 0);
}

}  // namespace
}  // namespace tessaline::translator
