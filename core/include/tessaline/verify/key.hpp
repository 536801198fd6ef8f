// Repository signing keys: parsed once from what DID documents and did:key
// strings carry, then used to check commit signatures.
#pragma once

#include <array>        // std::array
#include <cstdint>      // std::uint8_t
#include <memory>       // std::shared_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/decode/bytes.hpp"
#include "tessaline/result.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace tessaline::verify {

using Sha256Digest = std::array<std::uint8_t, 32>;

enum class Curve : std::uint8_t { Secp256k1, P256 };

// "secp256k1", "P-256".
std::string_view curve_name(Curve c);

// A public key, checked to be a point of its curve when parsed, so that a
// verification does no parsing. Copies share the parsed key; one key may be
// used from several threads at once.
class PublicKey {
 public:
  // A `Multikey` `publicKeyMultibase`: 'z', then base58btc of the multicodec
  // prefix (0xe7 0x01 secp256k1-pub, 0x80 0x24 p256-pub) and the compressed point.
  static Result<PublicKey, std::string> from_multikey(std::string_view multibase);
  // "did:key:" followed by the same.
  static Result<PublicKey, std::string> from_did_key(std::string_view did_key);
  // The older suites `EcdsaSecp256k1VerificationKey2019` and
  // `EcdsaSecp256r1VerificationKey2019`: 'z', then base58btc of the point
  // itself, no prefix (written uncompressed by the PLC directory).
  static Result<PublicKey, std::string> from_raw_multibase(Curve curve, std::string_view multibase);
  // A DID document's verification method, by its `type` and `publicKeyMultibase`.
  static Result<PublicKey, std::string> from_verification_method(std::string_view type, std::string_view multibase);
  // A SEC1 point, compressed (33 bytes) or uncompressed (65 bytes).
  static Result<PublicKey, std::string> from_point(Curve curve, Bytes point);

  Curve curve() const { return curve_; }
  const std::array<std::uint8_t, 33>& compressed() const { return compressed_; }
  // "did:key:z...", for logs and comparisons.
  std::string did_key() const;

  // Whether `sig` is a 64-byte r||s signature of the digest by this key.
  // DER encodings and signatures with S above half the order are refused.
  bool verify(const Sha256Digest& digest, Bytes sig) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.curve_ == b.curve_ && a.compressed_ == b.compressed_;
  }

 private:
  PublicKey() = default;

  Curve curve_ = Curve::Secp256k1;
  std::array<std::uint8_t, 33> compressed_{};
  alignas(8) std::array<unsigned char, 64> k1_{};  // libsecp256k1's parsed form
  std::shared_ptr<evp_pkey_st> p256_;
};

}  // namespace tessaline::verify
