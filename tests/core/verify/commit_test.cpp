#include "tessaline/verify/commit.hpp"

#include <gtest/gtest.h>

#include <functional>  // std::function
#include <map>         // std::map

#include "forge.hpp"
#include "support.hpp"
#include "tessaline/decode/frame.hpp"
#include "tessaline/verify/body_input.hpp"
#include "tessaline/verify/cbor_input.hpp"
#include "tessaline/verify/mst.hpp"

namespace tessaline::verify {
namespace {

using test::CommitFrame;
using test::member;

// Each DID's #atproto key over a signed corpus, from its PLC operation
// log: the key of the last operation made at or before a moment.
class CorpusKeys {
 public:
  explicit CorpusKeys(const std::string& corpus) {
    JsonValue audit = test::parse_json(test::read_file(test::shared_path("corpora/" + corpus + ".audit.json")));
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
  static const CorpusKeys keys("pds-signed");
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

std::string binary(const Cid& cid) {
  std::uint8_t buf[kMaxCidBytes];
  return std::string(as_text(Bytes(buf, write_cid_binary(cid, buf))));
}

// A consumer of the stream as the service is one: each frame checked with
// the key in effect at its time and against the repository's last
// accepted commit; a #sync resets the repository, a deletion forgets it.
// Undoing a commit's ops gives its prevData, and gives it without prevData
// too.
class Replay {
 public:
  explicit Replay(const CorpusKeys& keys = corpus_keys()) : keys_(keys) {}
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
    const PublicKey* key = keys_.at(did, CommitFrame::parse(message).time);
    if (!key) return Reason::UnknownKey;
    check_signature(v, *key);
    if (!v.ok()) return v.reason;
    Reason chain = Reason::Ok;
    if (sync) {
      ++syncs;
    } else {
      ++commits;
      const CommitInput& in = input_.commit();
      inversions += in.prev_data.has_value() && !in.ops.empty();
      if (in.prev_data) {
        EXPECT_TRUE(v.undone && binary(*v.undone) == as_text(*in.prev_data)) << did << " " << v.rev;
        CommitInput stripped = in;
        stripped.prev_data.reset();
        Verdict w = check_commit(stripped);
        EXPECT_TRUE(w.ok() && w.undone == v.undone) << did << " " << v.rev << ": " << w.detail;
      }
      auto last = state_.find(did);
      if (last != state_.end()) chain = check_chain(last->second.first, last->second.second, v.rev, in.prev_data);
      if (chain == Reason::RevNotIncreasing) return chain;
    }
    state_[did] = {v.rev, v.data};
    return chain;
  }

 private:
  const CorpusKeys& keys_;
  CborFrameInput input_;
  std::map<std::string, std::pair<std::string, Cid>> state_;
};

// Each recorded firehose verifies whole, frame by frame, as an independent
// verifier found it: signatures with the key of the moment (one account's
// key is rotated midway), every tree proof, no chain break.
TEST(VerifyCommit, SignedCorporaVerifyWhole) {
  struct Case {
    std::string corpus;
    std::size_t frames;
    int commits, syncs, inversions;
  };
  const Case cases[] = {{"pds-signed", 1057, 929, 25, 915}, {"pds-backfill", 1083, 937, 29, 921}};
  for (const Case& c : cases) {
    std::string expected = test::read_file(test::shared_path("corpora/" + c.corpus + ".verify"));
    const auto messages = test::corpus_messages(c.corpus + ".bin");
    ASSERT_EQ(messages.size(), c.frames) << c.corpus;
    CorpusKeys keys(c.corpus);
    Replay replay(keys);
    std::size_t line = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::size_t end = expected.find('\n', line);
      std::string_view want = std::string_view(expected).substr(line, end - line);
      line = end + 1;
      EXPECT_EQ(reason_label(replay.feed(messages[i])), want) << c.corpus << " frame " << i;
    }
    EXPECT_EQ(replay.commits, c.commits) << c.corpus;
    EXPECT_EQ(replay.syncs, c.syncs) << c.corpus;
    EXPECT_EQ(replay.inversions, c.inversions) << c.corpus;
  }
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

// What one frame may cost, as a repository could sign it: each bound met
// passes, one more is over_limit. Checked as the service reads frames.
TEST(VerifyCommit, WhatOneFrameMayCarry) {
  const test::TestKey key(Curve::Secp256k1, 11);
  const std::string did = "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa";
  auto flat = [&](std::size_t entries, std::size_t created) { return test::flat_commit(key, did, entries, created); };
  auto with_filler = [&](std::size_t bytes) {
    CommitFrame f = flat(10, 1);
    f.blocks.push_back(test::block_of(test::Cbor().bytes(std::string(bytes, 'x'))));
    return f;
  };
  CommitFrame too_big = flat(10, 1);
  too_big.too_big = true;
  struct Case {
    const char* name;
    CommitFrame frame;
    Reason want;
  };
  const Case cases[] = {
      {"200 creates in a node of 1,024 entries", flat(kMaxNodeEntries, kMaxOps), Reason::Ok},
      {"201 creates", flat(kMaxOps + 1, kMaxOps + 1), Reason::OverLimit},
      {"a node of 1,025 entries", flat(kMaxNodeEntries + 1, 1), Reason::OverLimit},
      {"blocks of 1.99 MB", with_filler(1'990'000), Reason::Ok},
      {"blocks over 2,000,000 bytes", with_filler(kMaxBlocksBytes), Reason::OverLimit},
      // The frame carries no block at all, its commit's included.
      {"a tooBig commit without blocks", too_big, Reason::MissingBlock},
  };
  for (const Case& c : cases) {
    std::string message = c.frame.message();
    auto frame = decode_frame(as_bytes(message), 0);
    ASSERT_TRUE(frame) << c.name;
    std::vector<Op> ops;
    CommitInput in;
    ASSERT_TRUE(commit_input_from_body(frame->commit, ops, in)) << c.name;
    Verdict v = check_commit(in);
    if (v.ok()) check_signature(v, key.public_key());
    EXPECT_EQ(reason_label(v.reason), reason_label(c.want)) << c.name << ": " << v.detail;
    if (v.ok()) EXPECT_TRUE(v.undone && binary(*v.undone) == *c.frame.prev_data) << c.name;
  }
}

// The tree before the ops, with prevData or without: a relay that strips
// prevData (which is not signed) and hides an op, or claims again a create
// of an earlier commit, passes the checks of the frame alone, but `undone`
// is not the genuine prevData; ops that the tree cannot undo are refused,
// prevData or not.
TEST(VerifyCommit, TheTreeBeforeTheOpsWithoutPrevData) {
  // The earlier create as one of this commit's ops, its record beside them.
  auto claim_again = [](CommitFrame& f, CommitFrame& earlier) {
    f.prev_data.reset();
    f.ops.push_back(earlier.ops[0]);
    f.blocks.push_back(*earlier.find(earlier.ops[0].cid));
  };
  // Two commits of one repository with one create each, the second's tree
  // (its blocks) holding the first's record.
  const auto& messages = signed_corpus();
  std::optional<CommitFrame> first, second;
  for (std::size_t i = 0; i < messages.size() && !second; ++i) {
    CborFrameInput input;
    if (input.read(as_bytes(messages[i])).value_or(CborFrameInput::Kind::Other) != CborFrameInput::Kind::Commit)
      continue;
    CommitFrame f = CommitFrame::parse(messages[i]);
    if (!one_op(f, "create")) continue;
    if (first && f.repo == first->repo) {
      CommitFrame claim = f;
      claim_again(claim, *first);
      std::string message = claim.message();
      CborFrameInput probe;
      probe.read(as_bytes(message));
      Verdict v = check_commit(probe.commit());
      if (v.ok() && v.undone) second = f;
    } else if (!first || f.repo != first->repo) {
      first = f;
    }
  }
  ASSERT_TRUE(second);
  const std::string genuine = *second->prev_data;
  struct Case {
    const char* name;
    std::function<void(CommitFrame&)> forge;
    Reason want;
    bool undone_genuine;  // `undone` is the genuine prevData (else it is set, and another)
  };
  const Case cases[] = {
      {"untouched", [](CommitFrame&) {}, Reason::Ok, true},
      {"prevData stripped", [](CommitFrame& f) { f.prev_data.reset(); }, Reason::Ok, true},
      {"prevData stripped, the op hidden",
       [](CommitFrame& f) {
         f.prev_data.reset();
         f.ops.clear();
       },
       Reason::Ok, false},
      {"prevData stripped, an earlier commit's create claimed again",
       [&](CommitFrame& f) { claim_again(f, *first); }, Reason::Ok, false},
      {"prevData stripped, the op twice",
       [](CommitFrame& f) {
         f.prev_data.reset();
         f.ops.push_back(f.ops[0]);
       },
       Reason::InversionMismatch, false},
      {"the op twice", [](CommitFrame& f) { f.ops.push_back(f.ops[0]); }, Reason::InversionMismatch, false},
  };
  for (const Case& c : cases) {
    CommitFrame f = *second;
    c.forge(f);
    std::string message = f.message();
    CborFrameInput input;
    ASSERT_TRUE(input.read(as_bytes(message))) << c.name;
    Verdict v = check_commit(input.commit());
    EXPECT_EQ(reason_label(v.reason), reason_label(c.want)) << c.name << ": " << v.detail;
    if (!v.ok()) continue;
    ASSERT_TRUE(v.undone) << c.name;
    EXPECT_EQ(binary(*v.undone) == genuine, c.undone_genuine) << c.name;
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
