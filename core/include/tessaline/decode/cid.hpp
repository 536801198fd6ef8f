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

// The length of a version 1 CID whose three varints are one byte each, as
// nearly all are, when the `n` bytes at `p` begin with a whole one; 0 for
// any other start, which read_cid and skip_cid then judge.
inline std::size_t short_cid_length(const std::uint8_t* p, std::size_t n) {
  if (n < 4 || p[0] != 0x01 || ((p[1] | p[2] | p[3]) & 0x80) != 0) return 0;
  std::size_t digest = p[3];
  return digest <= Cid::kMaxDigest && digest <= n - 4 ? 4 + digest : 0;
}

// Reads the binary form of a CID and advances past it; bytes after it are
// left for the caller. Failure texts are the CID parser's reasons.
Result<Cid, std::string_view> read_cid(ByteCursor& c);
// The same checks without building the Cid.
Result<void, std::string_view> skip_cid(ByteCursor& c);

// Version 1: "b" + lower-case base32 of the binary form; version 0: base58btc.
std::string cid_to_string(const Cid& c);
void append_cid_string(std::string& out, const Cid& c);
// The same from a binary form that read_cid accepted, written at `out`;
// returns its length, at most kMaxCidText.
inline constexpr std::size_t kMaxCidText = 1 + (kMaxCidBytes * 8 + 4) / 5;
std::size_t write_cid_text(char* out, Bytes binary);
std::string cid_text(Bytes binary);
// The binary form: the multihash for version 0, four varints and the digest for version 1.
std::string cid_to_bytes(const Cid& c);

}  // namespace tessaline
