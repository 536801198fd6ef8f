// The verifier against a loopback directory: the signed corpus as the
// directory answered while it was recorded, a key rotated without notice,
// and forged or unprovable frames in both modes.
#include <future>  // std::promise
#include <map>     // std::map
#include <mutex>   // std::mutex

#include <set>     // std::set

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge.hpp"
#include "identity/directory_server.hpp"
#include "metrics/metrics.hpp"
#include "metrics_since.hpp"
#include "support.hpp"
#include "tessaline/decode/frame.hpp"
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
    if (silent_.count(did)) return of_kind(Reply::Kind::Silent);
    auto it = ops_.find(did);
    if (it == ops_.end()) return answer(404, "");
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

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> ops_;
  std::set<std::string> silent_;
  std::string now_;
};

struct Fixture {
  explicit Fixture(VerifyMode mode, std::uint64_t timeout_secs = 10)
      : server([this](const std::string& target) { return directory.answer_for(target); }) {
    VerifySettings s;
    s.mode = mode;
    s.identity.plc_url = server.url();
    s.identity.resolve_timeout_secs = timeout_secs;
    s.state_path = state.path() + "/state";
    auto made = Verifier::make(s, rt.io().get_executor());
    EXPECT_TRUE(made) << made.error().message();
    verifier = std::move(*made);
  }
  ~Fixture() { verifier->stop(); }

  // The frame's verdict, or none for a frame that is not checked.
  std::optional<bool> verify(const std::string& message) {
    auto frame = decode_frame(as_bytes(message), 0);
    EXPECT_TRUE(frame);
    if (!frame) return std::nullopt;
    std::promise<void> done;
    auto ticket = verifier->start(*frame, [&] { done.set_value(); });
    if (ticket) done.get_future().get();
    bool pass = verifier->pass(*frame, ticket);
    verifier->flush();
    if (!ticket) return std::nullopt;
    return pass;
  }

  test::TempDir state;
  RecordedDirectory directory;
  DirectoryServer server;
  Runtime rt;
  std::shared_ptr<Verifier> verifier;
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
  EXPECT_EQ(f.verify(after), true);
  EXPECT_EQ(f.server.requests(), 2u);
}

TEST(Verifier, ForgedAndUnprovableFramesByMode) {
  const test::TestKey stranger(verify::Curve::Secp256k1, 7);
  std::string genuine;
  for (const auto& m : test::corpus_messages("pds-signed.bin")) {
    auto frame = decode_frame(as_bytes(m), 0);
    if (frame && frame->frame_type == FrameType::Commit && !frame->commit.ops.empty() &&
        frame->commit.ops[0].action == "create") {
      genuine = m;
      break;
    }
  }
  ASSERT_FALSE(genuine.empty());
  auto resigned = [&](const std::string& as_did) {
    CommitFrame c = CommitFrame::parse(genuine);
    test::CommitBlock b = c.commit_block();
    b.did = as_did;
    b.sig = stranger.sign(b.unsigned_bytes());
    c.repo = as_did;
    c.set_commit_block(b);
    return c.message();
  };
  CommitFrame altered = CommitFrame::parse(genuine);
  altered.find(altered.ops[0].cid)->data.back() ^= 1;
  CommitFrame dropped = CommitFrame::parse(genuine);
  dropped.drop(dropped.commit);  // (a record left out does not decode at all)
  const std::string owner = CommitFrame::parse(genuine).repo;
  struct Case {
    const char* name;
    std::string message;
    std::string_view reason;
  };
  const Case cases[] = {
      {"signed by another key", resigned(owner), "bad_signature"},
      {"a record altered", altered.message(), "bad_block_cid"},
      {"the commit block left out", dropped.message(), "missing_block"},
      {"a DID the directory does not know", resigned("did:plc:aaaaaaaaaaaaaaaaaaaaaaaa"), "unknown_key"},
      {"a document whose key cannot be read", resigned("did:plc:bbbbbbbbbbbbbbbbbbbbbbbb"), "unknown_key"},
      {"a directory that never answers", resigned("did:plc:cccccccccccccccccccccccc"), "unresolvable"},
  };
  for (VerifyMode mode : {VerifyMode::Audit, VerifyMode::Enforce}) {
    Fixture f(mode, 1);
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

}  // namespace
}  // namespace tessaline::translator
