#include "tessaline/verify/commit.hpp"

#include <gtest/gtest.h>

#include <functional>  // std::function
#include <map>         // std::map

#include "forge.hpp"
#include "support.hpp"
#include "tessaline/decode/frame.hpp"
#include "tessaline/verify/cbor_input.hpp"

namespace tessaline::verify {
namespace {

using test::CommitFrame;
using test::member;

// Each DID's #atproto key over the signed corpus, from its PLC operation
// log: the key of the last operation made at or before a moment.
class CorpusKeys {
 public:
  CorpusKeys() {
    JsonValue audit = test::parse_json(test::read_file(test::shared_path("corpora/pds-signed.audit.json")));
    for (std::size_t i = 0; i < audit.root().size(); ++i) {
      JsonRef log = audit.root().value(i);
      for (std::size_t j = 0; j < log.size(); ++j) {
        JsonRef op = log.item(j);
        std::string_view did_key = member(member(member(op, "operation"), "verificationMethods"), "atproto").as_string();
        keys_[std::string(audit.root().key(i))].emplace_back(std::string(member(op, "createdAt").as_string()),
                                                              *PublicKey::from_did_key(did_key));
      }
    }
  }
  const PublicKey* at(std::string_view did, std::string_view time) const {
    auto it = keys_.find(did);
    if (it == keys_.end()) return nullptr;
    const PublicKey* key = nullptr;
    for (const auto& [since, k] : it->second)
      if (since <= time) key = &k;
    return key;
  }

 private:
  std::map<std::string, std::vector<std::pair<std::string, PublicKey>>, std::less<>> keys_;
};

const CorpusKeys& corpus_keys() {
  static const CorpusKeys keys;
  return keys;
}

const std::vector<std::string>& signed_corpus() {
  static const std::vector<std::string> messages = test::corpus_messages("pds-signed.bin");
  return messages;
}

// The structure checks, then the signature with the given key.
Verdict verify_message(const std::string& message, const PublicKey& key) {
  CborFrameInput input;
  auto kind = input.read(as_bytes(message));
  EXPECT_TRUE(kind && *kind != CborFrameInput::Kind::Other);
  if (!kind) return Verdict{Reason::MalformedCommit, kind.error()};
  Verdict v = *kind == CborFrameInput::Kind::Commit ? check_commit(input.commit()) : check_sync(input.sync());
  if (v.ok()) check_signature(v, key);
  return v;
}

// A consumer of the stream as the service is one: each frame checked with
// the key in effect at its time and against the repository's last
// accepted commit; a #sync resets the repository, a deletion forgets it.
class Replay {
 public:
  int commits = 0, syncs = 0, inversions = 0;

  Reason feed(const std::string& message) {
    auto kind = input_.read(as_bytes(message));
    EXPECT_TRUE(kind) << kind.error();
    if (!kind) return Reason::MalformedCommit;
    if (*kind == CborFrameInput::Kind::Other) {
      auto frame = decode_frame(as_bytes(message), 0);
      if (frame)
        for (const Event& e : frame->events)
          if (e.kind == EventKind::Account && e.json.find("\"status\":\"deleted\"") != std::string_view::npos)
            state_.erase(std::string(e.did));
      return Reason::Ok;
    }
    bool sync = *kind == CborFrameInput::Kind::Sync;
    std::string did(sync ? input_.sync().did : input_.commit().repo);
    Verdict v = sync ? check_sync(input_.sync()) : check_commit(input_.commit());
    if (!v.ok()) return v.reason;
    const PublicKey* key = corpus_keys().at(did, CommitFrame::parse(message).time);
    if (!key) return Reason::UnknownKey;
    check_signature(v, *key);
    if (!v.ok()) return v.reason;
    Reason chain = Reason::Ok;
    if (sync) {
      ++syncs;
    } else {
      ++commits;
      inversions += input_.commit().prev_data.has_value() && !input_.commit().ops.empty();
      auto last = state_.find(did);
      if (last != state_.end()) chain = check_chain(last->second.first, last->second.second, v.rev, input_.commit().prev_data);
      if (chain == Reason::RevNotIncreasing) return chain;
    }
    state_[did] = {v.rev, v.data};
    return chain;
  }

 private:
  CborFrameInput input_;
  std::map<std::string, std::pair<std::string, Cid>> state_;
};

// The whole recorded firehose verifies as an independent verifier found it,
// frame by frame: signatures with the key of the moment (one account's key
// is rotated midway), every tree proof, no chain break.
TEST(VerifyCommit, SignedCorpusVerifiesWhole) {
  std::string expected = test::read_file(test::shared_path("corpora/pds-signed.verify"));
  const auto& messages = signed_corpus();
  ASSERT_EQ(messages.size(), 1057u);
  Replay replay;
  std::size_t line = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::size_t end = expected.find('\n', line);
    std::string_view want = std::string_view(expected).substr(line, end - line);
    line = end + 1;
    EXPECT_EQ(reason_label(replay.feed(messages[i])), want) << "frame " << i;
  }
  EXPECT_EQ(replay.commits, 929);
  EXPECT_EQ(replay.syncs, 25);
  EXPECT_EQ(replay.inversions, 915);
}

// The rotated account: its commits verify with the key of their moment and
// with no other, so the key chosen is what decides.
TEST(VerifyCommit, KeyRotationDecides) {
  const std::string did = "did:plc:44g45zhiqcacsvbfkhdiulug";
  const PublicKey* old_key = corpus_keys().at(did, "2026-12-17T01:19:38.000Z");
  const PublicKey* new_key = corpus_keys().at(did, "2026-12-17T01:19:39.000Z");
  ASSERT_TRUE(old_key && new_key);
  ASSERT_NE(*old_key, *new_key);
  int before = 0, after = 0;
  for (const std::string& m : signed_corpus()) {
    CborFrameInput input;
    if (input.read(as_bytes(m)).value_or(CborFrameInput::Kind::Other) != CborFrameInput::Kind::Commit ||
        input.commit().repo != did)
      continue;
    bool rotated = CommitFrame::parse(m).time > "2026-12-17T01:19:38.665Z";
    (rotated ? after : before) += 1;
    EXPECT_EQ(verify_message(m, *old_key).reason, rotated ? Reason::BadSignature : Reason::Ok);
    EXPECT_EQ(verify_message(m, *new_key).reason, rotated ? Reason::Ok : Reason::BadSignature);
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

// The first frame of the corpus that `pick` accepts.
std::string first_frame(const std::function<bool(const CommitFrame&)>& pick) {
  for (const std::string& m : signed_corpus()) {
    CborFrameInput input;
    auto kind = input.read(as_bytes(m));
    if (!kind || *kind == CborFrameInput::Kind::Other) continue;
    if (pick(CommitFrame::parse(m))) return m;
  }
  ADD_FAILURE() << "no such frame";
  return {};
}

bool one_op(const CommitFrame& f, std::string_view action) {
  return !f.sync && f.prev_data && f.ops.size() == 1 && f.ops[0].action == action;
}

std::string der_of(const std::string& sig) {
  auto integer = [](std::string v) {
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(0, 1);
    if (v[0] & 0x80) v.insert(0, 1, '\0');
    return std::string{0x02, static_cast<char>(v.size())} + v;
  };
  std::string body = integer(sig.substr(0, 32)) + integer(sig.substr(32));
  return std::string{0x30, static_cast<char>(body.size())} + body;
}

// A forged commit block: the fields given, in the order given, re-signed.
void replace_commit(CommitFrame& f, const test::TestKey& key, const std::function<void(test::Cbor&, const test::CommitBlock&, const std::string&)>& write) {
  test::CommitBlock c = f.commit_block();
  test::Cbor unsigned_bytes, signed_bytes;
  write(unsigned_bytes, c, "");
  std::string sig = key.sign(unsigned_bytes.str());
  write(signed_bytes, c, sig);
  test::Block b = test::block_of(signed_bytes);
  for (test::Block& old : f.blocks)
    if (old.cid == f.commit) old = b;
  f.commit = b.cid;
}

// Forged frames built from genuine ones: each must fail for its reason.
// Rows marked `signer` are checked with the test key that re-signed them,
// so that only what they forge can fail them.
TEST(VerifyCommit, ForgeriesAreRefused) {
  const test::TestKey k1(Curve::Secp256k1, 9), p256(Curve::P256, 9);
  // A create in a tree of a few layers, so that its proofs walk more than one node.
  const std::string create = first_frame([](const CommitFrame& f) { return one_op(f, "create") && f.blocks.size() >= 6; });
  const std::string update = first_frame([](const CommitFrame& f) { return one_op(f, "update"); });
  const std::string remove = first_frame([](const CommitFrame& f) { return one_op(f, "delete"); });
  const std::string sync = first_frame([](const CommitFrame& f) { return f.sync; });
  const std::string forged_record = test::Cbor().map(1).text("text").text("forged");

  auto resign = [](const test::TestKey& key) {
    return [&key](CommitFrame& f) {
      test::CommitBlock c = f.commit_block();
      c.sig = key.sign(c.unsigned_bytes());
      f.set_commit_block(c);
    };
  };
  struct Case {
    const char* name;
    const std::string& frame;
    std::function<void(CommitFrame&)> forge;
    Reason want;
    const test::TestKey* signer = nullptr;
  };
  const Case cases[] = {
      {"untouched", create, [](CommitFrame&) {}, Reason::Ok},
      {"untouched update", update, [](CommitFrame&) {}, Reason::Ok},
      {"untouched delete", remove, [](CommitFrame&) {}, Reason::Ok},
      {"untouched sync", sync, [](CommitFrame&) {}, Reason::Ok},
      {"signed by another key", create, resign(k1), Reason::BadSignature},
      {"signed by another key, checked with it", create, resign(k1), Reason::Ok, &k1},
      {"signed by a P-256 key, checked with it", create, resign(p256), Reason::Ok, &p256},
      {"a flipped signature bit", create,
       [](CommitFrame& f) {
         test::CommitBlock c = f.commit_block();
         c.sig[17] ^= 0x10;
         f.set_commit_block(c);
       },
       Reason::BadSignature},
      {"a high S", create,
       [](CommitFrame& f) {
         test::CommitBlock c = f.commit_block();
         c.sig = test::negate_s(Curve::Secp256k1, c.sig);
         f.set_commit_block(c);
       },
       Reason::BadSignature},
      {"a DER signature", create,
       [](CommitFrame& f) {
         test::CommitBlock c = f.commit_block();
         c.sig = der_of(c.sig);
         f.set_commit_block(c);
       },
       Reason::BadSignature},
      {"a sync's flipped signature bit", sync,
       [](CommitFrame& f) {
         test::CommitBlock c = f.commit_block();
         c.sig[3] ^= 0x01;
         f.set_commit_block(c);
       },
       Reason::BadSignature},
      {"a record's bytes swapped under its CID", create,
       [&](CommitFrame& f) { f.find(f.ops[0].cid)->data = forged_record; }, Reason::BadBlockCid},
      {"a block named by another hash function", create,
       [](CommitFrame& f) { f.blocks.push_back({std::string("\x01\x71\x00\x05hello", 9), "hello"}); },
       Reason::BadBlockCid},
      {"a record swapped, the tree left alone", create,
       [&](CommitFrame& f) {
         test::Block b = test::block_of(forged_record);
         f.ops[0].cid = b.cid;
         f.blocks.push_back(b);
       },
       Reason::InversionMismatch},
      {"an op the tree does not hold", create,
       [](CommitFrame& f) { f.ops.push_back({"create", "app.bsky.feed.post/3zzzzzzzzzzzz", f.ops[0].cid, ""}); },
       Reason::InversionMismatch},
      {"a delete of a record the tree still holds", create,
       [](CommitFrame& f) { f.ops.insert(f.ops.begin(), {"delete", f.ops[0].path, "", f.ops[0].cid}); },
       Reason::InversionMismatch},
      {"an op left out", create, [](CommitFrame& f) { f.ops.clear(); }, Reason::InversionMismatch},
      {"prevData altered", create, [&](CommitFrame& f) { f.prev_data = test::block_of(forged_record).cid; },
       Reason::InversionMismatch},
      {"an update's prev altered", update, [&](CommitFrame& f) { f.ops[0].prev = test::block_of(forged_record).cid; },
       Reason::InversionMismatch},
      {"a delete's prev altered", remove, [&](CommitFrame& f) { f.ops[0].prev = test::block_of(forged_record).cid; },
       Reason::InversionMismatch},
      {"an update without its prev", update, [](CommitFrame& f) { f.ops[0].prev.clear(); }, Reason::InversionMismatch},
      {"the tree's root node dropped", create, [](CommitFrame& f) { f.drop(f.commit_block().data); },
       Reason::MissingBlock},
      {"the commit block dropped", create, [](CommitFrame& f) { f.drop(f.commit); }, Reason::MissingBlock},
      {"the record block dropped", create, [](CommitFrame& f) { f.drop(f.ops[0].cid); }, Reason::MissingBlock},
      {"a sync without its commit block", sync, [](CommitFrame& f) { f.drop(f.commit); }, Reason::MissingBlock},
      {"another repository's frame", create, [](CommitFrame& f) { f.repo = "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa"; },
       Reason::MalformedCommit},
      {"a sync for another repository", sync, [](CommitFrame& f) { f.repo = "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa"; },
       Reason::MalformedCommit},
      {"the frame's rev lowered", create, [](CommitFrame& f) { f.rev = "2222222222222"; }, Reason::MalformedCommit},
      {"a commit of version 2", create,
       [&](CommitFrame& f) {
         test::CommitBlock c = f.commit_block();
         c.version = 2;
         c.sig = k1.sign(c.unsigned_bytes());
         f.set_commit_block(c);
       },
       Reason::MalformedCommit, &k1},
      {"a commit with one more field", create,
       [&](CommitFrame& f) {
         replace_commit(f, k1, [](test::Cbor& b, const test::CommitBlock& c, const std::string& sig) {
           b.map(sig.empty() ? 6 : 7).text("did").text(c.did).text("rev").text(c.rev);
           if (!sig.empty()) b.text("sig").bytes(sig);
           b.text("data").link(c.data).text("prev").null().text("extra").uint(1).text("version").uint(3);
         });
       },
       Reason::MalformedCommit, &k1},
      {"a commit with its keys in another order", create,
       [&](CommitFrame& f) {
         replace_commit(f, k1, [](test::Cbor& b, const test::CommitBlock& c, const std::string& sig) {
           b.map(sig.empty() ? 5 : 6).text("version").uint(3).text("did").text(c.did).text("rev").text(c.rev);
           if (!sig.empty()) b.text("sig").bytes(sig);
           b.text("data").link(c.data).text("prev").null();
         });
       },
       Reason::MalformedCommit, &k1},
      {"a commit with a rev in a longer head", create,
       [&](CommitFrame& f) {
         replace_commit(f, k1, [](test::Cbor& b, const test::CommitBlock& c, const std::string& sig) {
           b.map(sig.empty() ? 5 : 6).text("did").text(c.did).text("rev").head_sized(3, c.rev.size(), 1).raw(c.rev);
           if (!sig.empty()) b.text("sig").bytes(sig);
           b.text("data").link(c.data).text("prev").null().text("version").uint(3);
         });
       },
       Reason::MalformedCommit, &k1},
  };
  for (const Case& c : cases) {
    CommitFrame f = CommitFrame::parse(c.frame);
    const PublicKey* real = corpus_keys().at(f.repo, f.time);
    ASSERT_TRUE(real) << c.name;
    c.forge(f);
    Verdict v = verify_message(f.message(), c.signer ? c.signer->public_key() : *real);
    EXPECT_EQ(reason_label(v.reason), reason_label(c.want)) << c.name << ": " << v.detail;
    EXPECT_EQ(v.detail.empty(), v.ok()) << c.name;
  }
}

// A replayed older commit, commits missed upstream, and the #sync after.
TEST(VerifyCommit, ReplaysAndGapsAgainstTheLastAcceptedCommit) {
  const auto& messages = signed_corpus();
  // Two commits of one repository in a row, both with ops.
  std::vector<std::optional<CommitFrame>> frames;
  for (const std::string& m : messages) {
    CborFrameInput input;
    bool signed_commit = input.read(as_bytes(m)).value_or(CborFrameInput::Kind::Other) != CborFrameInput::Kind::Other;
    frames.push_back(signed_commit ? std::optional(CommitFrame::parse(m)) : std::nullopt);
  }
  std::size_t first = 0, second = 0;
  for (std::size_t i = 0; i < messages.size() && !second; ++i) {
    if (!frames[i]) continue;
    const CommitFrame& f = *frames[i];
    if (f.sync || f.ops.empty() || !f.prev_data) continue;
    for (std::size_t j = i + 1; j < messages.size(); ++j) {
      if (!frames[j] || frames[j]->repo != f.repo) continue;
      const CommitFrame& g = *frames[j];
      if (!g.sync && !g.ops.empty()) first = i, second = j;
      break;
    }
  }
  ASSERT_NE(second, 0u);
  Replay replay;
  for (std::size_t i = 0; i < first; ++i) replay.feed(messages[i]);
  // The first commit missed: the second proves itself but breaks the chain.
  EXPECT_EQ(replay.feed(messages[second]), Reason::ChainBreak);
  // The missed one arriving late is older than what was accepted.
  EXPECT_EQ(replay.feed(messages[first]), Reason::RevNotIncreasing);
  EXPECT_EQ(replay.feed(messages[second]), Reason::RevNotIncreasing);

  Cid data;
  data.digest_len = 32;
  std::string other = test::cid_v1_binary(0x71, "another tree");
  struct Case {
    std::string_view rev;
    std::optional<Bytes> prev_data;
    Reason want;
  };
  std::uint8_t bin[kMaxCidBytes];
  data.codec = 0x71;
  data.hash_code = 0x12;
  Bytes mine(bin, write_cid_binary(data, bin));
  const Case cases[] = {
      {"3n4tcrbvcec2m", mine, Reason::Ok},
      {"3n4tcrbvcec2m", std::nullopt, Reason::Ok},
      {"3n4tcrbvcec2m", as_bytes(other), Reason::ChainBreak},
      {"3n4tcrbvcec2l", mine, Reason::RevNotIncreasing},
      {"3n4tcrbvcec2k", mine, Reason::RevNotIncreasing},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_chain("3n4tcrbvcec2l", data, c.rev, c.prev_data), c.want) << c.rev;
}

}  // namespace
}  // namespace tessaline::verify
