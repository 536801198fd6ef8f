// CIDs: the binary form, the text form, and the varints both use.
#pragma once

#include <array>        // std::array
#include <cstdint>      // std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/decode/bytes.hpp"
#include "tessaline/result.hpp"

namespace tessaline {

struct Cid {
  static constexpr std::size_t kMaxDigest = 64;

  std::uint8_t version = 1;
  std::uint8_t digest_len = 0;
  std::uint64_t codec = 0;
  std::uint64_t hash_code = 0;
  std::array<std::uint8_t, kMaxDigest> digest{};

  Bytes digest_bytes() const { return {digest.data(), digest_len}; }

  friend bool operator==(const Cid& a, const Cid& b) {
    return a.version == b.version && a.codec == b.codec && a.hash_code == b.hash_code &&
           a.digest_bytes().size() == b.digest_bytes().size() &&
           std::equal(a.digest.begin(), a.digest.begin() + a.digest_len, b.digest.begin());
  }
};

// The longest binary form: four varints of at most ten bytes and the digest.
inline constexpr std::size_t kMaxCidBytes = 4 * 10 + Cid::kMaxDigest;

// Writes the binary form (at most kMaxCidBytes) and returns its length. Every
// CID that read_cid accepts has exactly one binary form, so comparing binary
// forms compares CIDs.
std::size_t write_cid_binary(const Cid& c, std::uint8_t* out);

// A hash keyed with a random per-process key: digests come from the network
// unchecked, so an unkeyed hash would invite collisions.
std::uint64_t keyed_hash(Bytes b);

struct CidHash {
  std::uint64_t operator()(const Cid& c) const;
};

// Unsigned LEB128 as CAR length prefixes use it: lenient about overlong
// encodings. Failure texts: "varint too long", "failed to fill whole buffer".
Result<std::uint64_t, std::string_view> read_varint(ByteCursor& c);

// Reads the binary form of a CID and advances past it; bytes after it are
// left for the caller. Failure texts are the CID parser's reasons.
Result<Cid, std::string_view> read_cid(ByteCursor& c);
// The same checks without building the Cid.
Result<void, std::string_view> skip_cid(ByteCursor& c);

// Version 1: "b" + lower-case base32 of the binary form; version 0: base58btc.
std::string cid_to_string(const Cid& c);
void append_cid_string(std::string& out, const Cid& c);
// The binary form: the multihash for version 0, four varints and the digest for version 1.
std::string cid_to_bytes(const Cid& c);

}  // namespace tessaline
