#include "identity/did_document.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline::translator::identity {
namespace {

namespace json = boost::json;

constexpr std::string_view kDid = "did:plc:2kob7psrekwyvh5st7ickope";
constexpr std::string_view kKey = "zQ3shsJcHdhfpKyF3U6rBQziDHsY1ikwCAsqGWhdC1tgaPQxq";

TEST(DidDocument, EveryRecordedDocument) {
  auto docs = json::parse(test::read_file(test::shared_path("corpora/pds-signed.did-docs.json"))).as_object();
  ASSERT_EQ(docs.size(), 17u);
  for (const auto& [did, doc] : docs) {
    std::string text = json::serialize(doc);
    auto r = read_did_document(did, text);
    ASSERT_TRUE(r) << did << ": " << r.error().message();
    const auto& method = doc.at("verificationMethod").at(0);
    EXPECT_EQ(r->did, did);
    EXPECT_EQ(r->key_type, method.at("type").as_string());
    EXPECT_EQ(r->key_multibase, method.at("publicKeyMultibase").as_string());
    EXPECT_EQ("at://" + r->handle, doc.at("alsoKnownAs").at(0).as_string());
  }
  // One of them in full, as the directory wrote it.
  auto r = read_did_document(kDid, json::serialize(docs.at(kDid)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (AtprotoIdentity{std::string(kDid), "EcdsaSecp256k1VerificationKey2019",
                                 "zST63NeKffxKXqFFPtNBDsrXnJnHgKxfcmFQndiTthoqhsk4pwGreZ4JaHPsqDw164aUvBunyz6wgneC8dyC5SqBW",
                                 "tmp6.test"}));
}

// A document around the given verificationMethod list and alsoKnownAs.
std::string doc(std::string methods, std::string aka = R"(["at://alice.test"])", std::string id = std::string(kDid)) {
  return fmt::format(R"({{"id":"{}","alsoKnownAs":{},"verificationMethod":{}}})", id, aka, methods);
}

std::string method(std::string_view id, std::string_view controller = kDid, std::string_view type = "Multikey",
                   std::string_view key = kKey) {
  return fmt::format(R"({{"id":"{}","type":"{}","controller":"{}","publicKeyMultibase":"{}"}})", id, type, controller,
                     key);
}

TEST(DidDocument, WhichKeyAndWhichHandle) {
  const std::string absolute = fmt::format("{}#atproto", kDid);
  struct Case {
    std::string name, body, key_type, key, handle;
  } cases[] = {
      {"relative id", doc("[" + method("#atproto") + "]"), "Multikey", std::string(kKey), "alice.test"},
      {"absolute id", doc("[" + method(absolute) + "]"), "Multikey", std::string(kKey), "alice.test"},
      {"other keys first",
       doc("[" + method("#other", kDid, "Multikey", "zOther") + "," + method("#atproto", kDid, "Multikey", "zMine") + "]"),
       "Multikey", "zMine", "alice.test"},
      {"the first of two",
       doc("[" + method("#atproto", kDid, "Multikey", "zFirst") + "," + method(absolute, kDid, "Multikey", "zSecond") +
           "]"),
       "Multikey", "zFirst", "alice.test"},
      {"another DID's controller passed over",
       doc("[" + method("#atproto", "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa", "Multikey", "zTheirs") + "," +
           method("#atproto", kDid, "Multikey", "zMine") + "]"),
       "Multikey", "zMine", "alice.test"},
      {"entries that are no objects passed over", doc("[1,null,\"#atproto\"," + method("#atproto") + "]"),
       "Multikey", std::string(kKey), "alice.test"},
      {"a legacy key type", doc("[" + method("#atproto", kDid, "EcdsaSecp256r1VerificationKey2019") + "]"),
       "EcdsaSecp256r1VerificationKey2019", std::string(kKey), "alice.test"},
      {"the first at:// name", doc("[" + method("#atproto") + "]", R"(["https://alice.example","at://bob.test","at://carol.test"])"),
       "Multikey", std::string(kKey), "bob.test"},
      {"no alsoKnownAs", doc("[" + method("#atproto") + "]", "null"), "Multikey", std::string(kKey), ""},
      {"a handle with a path is none", doc("[" + method("#atproto") + "]", R"(["at://bob.test/app.bsky"])"),
       "Multikey", std::string(kKey), ""},
      {"a key among many",
       doc("[" + [] {
         std::string many;
         for (int i = 0; i < 2000; ++i) many += "{},";
         return many;
       }() + method("#atproto") + "]"),
       "Multikey", std::string(kKey), "alice.test"},
  };
  for (const auto& c : cases) {
    auto r = read_did_document(kDid, c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->key_type, c.key_type) << c.name;
    EXPECT_EQ(r->key_multibase, c.key) << c.name;
    EXPECT_EQ(r->handle, c.handle) << c.name;
  }
}

TEST(DidDocument, HostileDocumentsSayWhy) {
  const std::string good = "[" + method("#atproto") + "]";
  const std::string no_key = "the document has no #atproto verification method";
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"empty", "", "the document is not JSON: "},
      {"not JSON", "<html>Gateway Timeout</html>", "the document is not JSON: "},
      {"truncated", doc(good).substr(0, 40), "the document is not JSON: "},
      {"trailing garbage", doc(good) + "}", "the document is not JSON: "},
      {"invalid UTF-8", doc(good, "[\"at://\xff\xfe\"]"), "the document is not JSON: "},
      {"nested deep", std::string(100000, '[') + std::string(100000, ']'), "the document is not JSON: "},
      {"nested deep in a field", doc(good, std::string(20, '[') + std::string(20, ']')), "the document is not JSON: "},
      {"an array", "[" + doc(good) + "]", "the document is not a JSON object"},
      {"a string", "\"did:plc:2kob7psrekwyvh5st7ickope\"", "the document is not a JSON object"},
      {"no id", R"({"verificationMethod":)" + good + "}", "the document's id is not its DID"},
      {"another DID's document", doc(good, "[]", "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa"), "the document's id is not its DID"},
      {"an id that is no string", R"({"id":["did:plc:2kob7psrekwyvh5st7ickope"]})", "the document's id is not its DID"},
      {"no verificationMethod", fmt::format(R"({{"id":"{}"}})", kDid), "the document has no verificationMethod list"},
      {"verificationMethod an object", doc(method("#atproto")), "the document has no verificationMethod list"},
      {"an empty list", doc("[]"), no_key},
      {"another DID's key id", doc("[" + method("did:plc:aaaaaaaaaaaaaaaaaaaaaaaa#atproto") + "]"), no_key},
      {"a lookalike id", doc("[" + method("#atproto2") + "]"), no_key},
      {"a huge list of nothing", doc("[" + [] {
         std::string many;
         for (int i = 0; i < 10000; ++i) many += "0,";
         return many + "0";
       }() + "]"),
       no_key},
      {"another controller", doc("[" + method("#atproto", "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa") + "]"),
       "the #atproto verification method has another controller"},
      {"no controller", doc(R"([{"id":"#atproto","type":"Multikey","publicKeyMultibase":"zKey"}])"),
       "the #atproto verification method has another controller"},
      {"no type", doc(fmt::format(R"([{{"id":"#atproto","controller":"{}","publicKeyMultibase":"zKey"}}])", kDid)),
       "the #atproto verification method lacks a type or a publicKeyMultibase"},
      {"a key that is no string",
       doc(fmt::format(R"([{{"id":"#atproto","type":"Multikey","controller":"{}","publicKeyMultibase":7}}])", kDid)),
       "the #atproto verification method lacks a type or a publicKeyMultibase"},
      {"a JWK instead", doc(fmt::format(R"([{{"id":"#atproto","type":"JsonWebKey2020","controller":"{}","publicKeyJwk":{{}}}}])", kDid)),
       "the #atproto verification method lacks a type or a publicKeyMultibase"},
      {"a key too long", doc("[" + method("#atproto", kDid, "Multikey", "z" + std::string(300, 'a')) + "]"),
       "the #atproto verification method's key is too long"},
      {"a type too long", doc("[" + method("#atproto", kDid, std::string(100, 'M')) + "]"),
       "the #atproto verification method's key is too long"},
  };
  for (const auto& c : cases) {
    auto r = read_did_document(kDid, c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
  }
}

// A PLC operation log: the recording's rotated DID names two keys in turn;
// nullified operations, repeats and entries without a key add none.
TEST(OperationLog, KeysInTurnAndWhatIsNotALog) {
  const std::string rotated = "did:plc:44g45zhiqcacsvbfkhdiulug";
  auto logs = boost::json::parse(test::read_file(test::shared_path("corpora/pds-signed.audit.json"))).as_object();
  auto keys = read_operation_log(rotated, boost::json::serialize(logs.at(rotated)));
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  for (const auto& k : *keys) EXPECT_TRUE(k.starts_with("zQ3s")) << k;

  auto entry = [&](std::string_view key, bool nullified = false, std::string_view did = {}) {
    return fmt::format(R"({{"did":"{}","operation":{{"verificationMethods":{{"atproto":"did:key:{}"}}}},"nullified":{}}})",
                       did.empty() ? rotated : did, key, nullified);
  };
  auto some = read_operation_log(rotated, "[" + entry("zA") + "," + entry("zB", true) + "," + entry("zA") + "," +
                                              R"({"did":")" + rotated + R"(","operation":{"type":"plc_tombstone"}})" +
                                              "," + entry("zC") + "]");
  ASSERT_TRUE(some) << some.error().message();
  EXPECT_EQ(*some, (std::vector<std::string>{"zA", "zC"}));

  const std::pair<std::string, std::string> bad[] = {
      {"{}", "the operation log is not a JSON list"},
      {"[1]", "an operation log entry is not an object"},
      {"[" + entry("zA", false, "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa") + "]", "an operation log entry is another DID's"},
      {"[", "the operation log is not JSON"},
  };
  for (const auto& [body, error] : bad) {
    auto r = read_operation_log(rotated, body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message().starts_with(error)) << r.error().message();
  }
}

}  // namespace
}  // namespace tessaline::translator::identity
