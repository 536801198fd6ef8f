#include "tessaline/verify/key.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>  // BN_bin2bn
#include <openssl/ec.h>  // EC_POINT_mul
#include <openssl/obj_mac.h>  // NID_X9_62_prime256v1
#include <secp256k1.h>   // secp256k1_ec_pubkey_create

#include "forge.hpp"
#include "support.hpp"

namespace tessaline::verify {
namespace {

using test::member;
using test::parse_json;

JsonValue vectors(const std::string& name) {
  return parse_json(test::read_file(test::shared_path("vectors/atproto-interop-tests/crypto/" + name)));
}

Sha256Digest digest_of(std::string_view message) {
  std::string d = test::sha256(message);
  Sha256Digest out;
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// The public fixtures: each key in both encodings, low-S signatures that
// verify, and high-S and DER signatures that must not.
TEST(PublicKey, SignatureFixtures) {
  JsonValue doc = vectors("signature-fixtures.json");
  for (std::size_t i = 0; i < doc.root().size(); ++i) {
    JsonRef c = doc.root().item(i);
    SCOPED_TRACE(member(c, "comment").as_string());
    std::string_view did = member(c, "publicKeyDid").as_string();
    auto from_did = PublicKey::from_did_key(did);
    ASSERT_TRUE(from_did) << from_did.error();
    // The fixtures' multibase is the compressed point with no multicodec prefix.
    Curve curve = member(c, "didDocSuite").as_string() == "EcdsaSecp256k1VerificationKey2019" ? Curve::Secp256k1 : Curve::P256;
    auto from_doc = PublicKey::from_raw_multibase(curve, member(c, "publicKeyMultibase").as_string());
    ASSERT_TRUE(from_doc) << from_doc.error();
    EXPECT_EQ(*from_did, *from_doc);
    EXPECT_EQ(from_did->did_key(), did);
    std::string message = test::from_base64(member(c, "messageBase64").as_string());
    std::string signature = test::from_base64(member(c, "signatureBase64").as_string());
    bool valid = member(c, "validSignature").as_bool();
    EXPECT_EQ(from_did->verify(digest_of(message), as_bytes(signature)), valid);
  }
}

std::string secp256k1_public(const std::string& secret) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey pub;
  EXPECT_TRUE(secp256k1_ec_pubkey_create(ctx, &pub, reinterpret_cast<const unsigned char*>(secret.data())));
  std::string out(65, '\0');
  std::size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_context_destroy(ctx);
  return out;
}

std::string p256_public(const std::string& secret) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* pub = EC_POINT_new(group);
  BIGNUM* priv = BN_bin2bn(reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()), nullptr);
  EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr);
  std::string out(65, '\0');
  EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(out.data()), 65, nullptr);
  BN_free(priv);
  EC_POINT_free(pub);
  EC_GROUP_free(group);
  return out;
}

// did:key vectors: the key derived from each private key, uncompressed,
// reads as the did:key says, and writes back to it.
TEST(PublicKey, DidKeyVectors) {
  struct Case {
    const char* file;
    Curve curve;
  };
  for (Case c : {Case{"w3c_didkey_K256.json", Curve::Secp256k1}, Case{"w3c_didkey_P256.json", Curve::P256}}) {
    JsonValue doc = vectors(c.file);
    for (std::size_t i = 0; i < doc.root().size(); ++i) {
      JsonRef v = doc.root().item(i);
      std::string_view did = member(v, "publicDidKey").as_string();
      SCOPED_TRACE(did);
      std::string point;
      JsonRef secret = v;
      if (v.find("privateKeyBytesHex", secret)) {
        point = secp256k1_public(test::from_hex(secret.as_string()));
      } else {
        auto raw = decode_base58btc(member(v, "privateKeyBytesBase58").as_string());
        ASSERT_TRUE(raw);
        point = p256_public(std::string(raw->begin(), raw->end()));
      }
      auto derived = PublicKey::from_point(c.curve, as_bytes(point));
      ASSERT_TRUE(derived) << derived.error();
      EXPECT_EQ(derived->did_key(), did);
      auto parsed = PublicKey::from_did_key(did);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *derived);
      EXPECT_EQ(parsed->curve(), c.curve);
    }
  }
}

// The recorded directory serves the older suite (the raw uncompressed
// point); each must be the key its PLC log last set, given as a did:key.
TEST(PublicKey, RecordedDocumentsMatchTheirOperationLog) {
  JsonValue docs = parse_json(test::read_file(test::shared_path("corpora/pds-signed.did-docs.json")));
  JsonValue audit = parse_json(test::read_file(test::shared_path("corpora/pds-signed.audit.json")));
  ASSERT_EQ(docs.root().size(), 17u);
  for (std::size_t i = 0; i < docs.root().size(); ++i) {
    std::string_view did = docs.root().key(i);
    SCOPED_TRACE(did);
    JsonRef method = member(docs.root().value(i), "verificationMethod").item(0);
    EXPECT_EQ(member(method, "id").as_string(), "#atproto");
    auto key = PublicKey::from_verification_method(member(method, "type").as_string(),
                                                   member(method, "publicKeyMultibase").as_string());
    ASSERT_TRUE(key) << key.error();
    JsonRef log = member(audit.root(), did);
    JsonRef last = member(log.item(log.size() - 1), "operation");
    EXPECT_EQ(key->did_key(), member(member(last, "verificationMethods"), "atproto").as_string());
  }
}

TEST(PublicKey, RefusesWhatIsNotAKey) {
  // An ed25519 did:key, a point off the curve, texts that are not base58btc.
  std::string ed25519 = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
  std::string off_curve(33, '\xff');
  off_curve[0] = 0x02;
  std::string multikey_off_curve;
  {
    std::string raw = std::string("\xe7\x01", 2) + off_curve;
    multikey_off_curve = "z";
    append_base58btc(multikey_off_curve, as_bytes(raw));
  }
  std::string short_multikey = "z";
  append_base58btc(short_multikey, as_bytes(std::string("\xe7\x01\x02\x03", 4)));
  struct Case {
    const char* name;
    Result<PublicKey, std::string> got;
  };
  const Case cases[] = {
      {"empty", PublicKey::from_multikey("")},
      {"no multibase prefix", PublicKey::from_multikey("Q3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme")},
      {"base58 with a 0", PublicKey::from_multikey("zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYB0e")},
      {"another key type", PublicKey::from_did_key(ed25519)},
      {"another DID method", PublicKey::from_did_key("did:web:example.com")},
      {"a truncated point", PublicKey::from_multikey(short_multikey)},
      {"secp256k1 point off the curve", PublicKey::from_multikey(multikey_off_curve)},
      {"P-256 point off the curve", PublicKey::from_point(Curve::P256, as_bytes(off_curve))},
      {"a point of the wrong size", PublicKey::from_point(Curve::Secp256k1, as_bytes(std::string(32, '\x02')))},
      {"an unknown suite", PublicKey::from_verification_method("Ed25519VerificationKey2020", "z6Mk")},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.got) << c.name;
}

// Only 64 bytes of r and a low s verify, on both curves; the same pair with
// s negated (its malleable twin) does not.
TEST(PublicKey, RefusesMalleableAndMisshapenSignatures) {
  for (Curve curve : {Curve::Secp256k1, Curve::P256}) {
    SCOPED_TRACE(curve_name(curve));
    test::TestKey key(curve, 1);
    std::string sig = key.sign("commit");
    Sha256Digest digest = digest_of("commit");
    const PublicKey& pub = key.public_key();
    EXPECT_TRUE(pub.verify(digest, as_bytes(sig)));
    EXPECT_FALSE(pub.verify(digest, as_bytes(test::negate_s(curve, sig))));
    EXPECT_FALSE(pub.verify(digest_of("another commit"), as_bytes(sig)));
    EXPECT_FALSE(pub.verify(digest, as_bytes(sig.substr(0, 63))));
    EXPECT_FALSE(pub.verify(digest, as_bytes(sig + '\0')));
    EXPECT_FALSE(pub.verify(digest, as_bytes(std::string(64, '\0'))));
    EXPECT_FALSE(test::TestKey(curve, 2).public_key().verify(digest, as_bytes(sig)));
  }
}

}  // namespace
}  // namespace tessaline::verify
