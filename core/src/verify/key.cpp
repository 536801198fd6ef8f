#include "tessaline/verify/key.hpp"

#include <cstring>  // std::memcpy, std::memcmp
#include <vector>   // std::vector

#include <fmt/format.h>          // fmt::format
#include <openssl/core_names.h>  // OSSL_PKEY_PARAM_*
#include <openssl/evp.h>         // EVP_PKEY, EVP_PKEY_verify
#include <openssl/params.h>      // OSSL_PARAM
#include <secp256k1.h>           // secp256k1_*

namespace tessaline::verify {

namespace {

constexpr std::uint8_t kSecp256k1Prefix[] = {0xe7, 0x01};
constexpr std::uint8_t kP256Prefix[] = {0x80, 0x24};
constexpr std::string_view kDidKey = "did:key:";

// Half the order of P-256: a larger S is the malleable twin of a smaller one.
constexpr std::uint8_t kP256HalfOrder[32] = {
    0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b, 0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

const secp256k1_context* secp_context() {
  // Verification needs no secrets and no precomputation at run time: one
  // context serves every thread, for the life of the process.
  static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Result<std::vector<std::uint8_t>, std::string> multibase_bytes(std::string_view multibase) {
  if (multibase.empty() || multibase[0] != 'z')
    return fail(std::string("not a base58btc multibase text (no leading 'z')"));
  auto bytes = decode_base58btc(multibase.substr(1));
  if (!bytes) return fail(std::string("invalid base58btc"));
  return std::move(*bytes);
}

// One DER INTEGER of a big-endian unsigned value.
std::size_t der_integer(const std::uint8_t* v, std::uint8_t* out) {
  std::size_t skip = 0;
  while (skip < 31 && v[skip] == 0) ++skip;
  std::size_t len = 32 - skip;
  bool pad = (v[skip] & 0x80) != 0;
  out[0] = 0x02;
  out[1] = static_cast<std::uint8_t>(len + (pad ? 1 : 0));
  std::size_t n = 2;
  if (pad) out[n++] = 0;
  std::memcpy(out + n, v + skip, len);
  return n + len;
}

bool verify_p256(EVP_PKEY* key, const Sha256Digest& digest, const std::uint8_t* sig) {
  if (std::memcmp(sig + 32, kP256HalfOrder, 32) > 0) return false;
  // OpenSSL takes DER: re-encode r||s, at most 2 + 2 * 35 bytes.
  std::uint8_t der[72];
  std::size_t body = der_integer(sig, der + 2);
  body += der_integer(sig + 32, der + 2 + body);
  der[0] = 0x30;
  der[1] = static_cast<std::uint8_t>(body);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), der, body + 2, digest.data(), digest.size()) == 1;
}

}  // namespace

std::string_view curve_name(Curve c) { return c == Curve::Secp256k1 ? "secp256k1" : "P-256"; }

Result<PublicKey, std::string> PublicKey::from_point(Curve curve, Bytes point) {
  if (point.size() != 33 && point.size() != 65)
    return fail(fmt::format("a {} point is 33 or 65 bytes, not {}", curve_name(curve), point.size()));
  PublicKey key;
  key.curve_ = curve;
  if (curve == Curve::Secp256k1) {
    secp256k1_pubkey parsed;
    if (!secp256k1_ec_pubkey_parse(secp_context(), &parsed, point.data(), point.size()))
      return fail(std::string("not a point of secp256k1"));
    static_assert(sizeof parsed == sizeof key.k1_);
    std::memcpy(key.k1_.data(), &parsed, sizeof parsed);
    std::size_t len = key.compressed_.size();
    secp256k1_ec_pubkey_serialize(secp_context(), key.compressed_.data(), &len, &parsed, SECP256K1_EC_COMPRESSED);
    return key;
  }
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return fail(std::string("not a point of P-256"));
  std::shared_ptr<EVP_PKEY> pkey(raw, PkeyFree());
  PkeyCtx check(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return fail(std::string("not a point of P-256"));
  key.p256_ = std::move(pkey);
  if (point.size() == 33) {
    std::memcpy(key.compressed_.data(), point.data(), 33);
  } else {
    key.compressed_[0] = static_cast<std::uint8_t>(0x02 | (point[64] & 1));
    std::memcpy(key.compressed_.data() + 1, point.data() + 1, 32);
  }
  return key;
}

Result<PublicKey, std::string> PublicKey::from_multikey(std::string_view multibase) {
  auto bytes = multibase_bytes(multibase);
  if (!bytes) return fail(std::move(bytes.error()));
  const std::vector<std::uint8_t>& b = *bytes;
  if (b.size() == 35 && std::memcmp(b.data(), kSecp256k1Prefix, 2) == 0)
    return from_point(Curve::Secp256k1, Bytes(b).subspan(2));
  if (b.size() == 35 && std::memcmp(b.data(), kP256Prefix, 2) == 0) return from_point(Curve::P256, Bytes(b).subspan(2));
  return fail(std::string("not a compressed secp256k1 or P-256 key with its multicodec prefix"));
}

Result<PublicKey, std::string> PublicKey::from_did_key(std::string_view did_key) {
  if (!did_key.starts_with(kDidKey)) return fail(std::string("not a did:key"));
  return from_multikey(did_key.substr(kDidKey.size()));
}

Result<PublicKey, std::string> PublicKey::from_raw_multibase(Curve curve, std::string_view multibase) {
  auto bytes = multibase_bytes(multibase);
  if (!bytes) return fail(std::move(bytes.error()));
  return from_point(curve, Bytes(*bytes));
}

Result<PublicKey, std::string> PublicKey::from_verification_method(std::string_view type, std::string_view multibase) {
  if (type == "Multikey") return from_multikey(multibase);
  if (type == "EcdsaSecp256k1VerificationKey2019") return from_raw_multibase(Curve::Secp256k1, multibase);
  if (type == "EcdsaSecp256r1VerificationKey2019") return from_raw_multibase(Curve::P256, multibase);
  return fail(fmt::format("unsupported verification method type '{}'", type));
}

std::string PublicKey::did_key() const {
  std::uint8_t buf[35];
  std::memcpy(buf, curve_ == Curve::Secp256k1 ? kSecp256k1Prefix : kP256Prefix, 2);
  std::memcpy(buf + 2, compressed_.data(), compressed_.size());
  std::string out(kDidKey);
  out.push_back('z');
  append_base58btc(out, Bytes(buf, sizeof buf));
  return out;
}

bool PublicKey::verify(const Sha256Digest& digest, Bytes sig) const {
  if (sig.size() != 64) return false;
  if (curve_ == Curve::P256) return verify_p256(p256_.get(), digest, sig.data());
  secp256k1_ecdsa_signature parsed;
  if (!secp256k1_ecdsa_signature_parse_compact(secp_context(), &parsed, sig.data())) return false;
  secp256k1_pubkey key;
  std::memcpy(&key, k1_.data(), sizeof key);
  // libsecp256k1 refuses a high S itself.
  return secp256k1_ecdsa_verify(secp_context(), &parsed, digest.data(), &key) == 1;
}

}  // namespace tessaline::verify
