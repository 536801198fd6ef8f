#include "tessaline/decode/cid.hpp"

#include <algorithm>  // std::equal
#include <cstring>    // std::memcpy
#include <random>     // std::random_device

namespace tessaline {

namespace {

constexpr std::string_view kVarintTooLong = "varint too long";
constexpr std::string_view kFillBuffer = "failed to fill whole buffer";
constexpr std::string_view kBadVarint = "Failed to decode unsigned varint format";
constexpr std::string_view kEof = "unexpected end of file";
constexpr std::string_view kBadMultihash = "Failed to parse multihash";
constexpr std::string_view kV0InV1 = "CIDv0 cannot be specified in CIDv1 format";
constexpr std::string_view kBadVersion = "Unrecognized CID version";

// The stricter varint inside CIDs: overlong encodings are refused.
Result<std::uint64_t, std::string_view> read_strict_varint(ByteCursor& c) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (c.at_end()) return fail(kEof);
    std::uint8_t b = *c.pos++;
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      if (b == 0 && i > 0) return fail(kBadVarint);
      return v;
    }
  }
  return fail(kBadVarint);
}

std::size_t put_varint(std::uint8_t* out, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

}  // namespace

std::size_t write_cid_binary(const Cid& c, std::uint8_t* out) {
  std::size_t n = 0;
  if (c.version == 0) {
    out[n++] = 0x12;
    out[n++] = 0x20;
  } else {
    n += put_varint(out + n, 1);
    n += put_varint(out + n, c.codec);
    n += put_varint(out + n, c.hash_code);
    n += put_varint(out + n, c.digest_len);
  }
  std::memcpy(out + n, c.digest.data(), c.digest_len);
  return n + c.digest_len;
}

namespace {

// SipHash-1-3.
struct SipKey {
  std::uint64_t k0, k1;
};

const SipKey& sip_key() {
  static const SipKey key = [] {
    std::random_device rd;
    auto word = [&] { return (std::uint64_t{rd()} << 32) | rd(); };
    return SipKey{word(), word()};
  }();
  return key;
}

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

std::uint64_t siphash13(const std::uint8_t* data, std::size_t len, const SipKey& k) {
  SipState s{k.k0 ^ 0x736f6d6570736575ull, k.k1 ^ 0x646f72616e646f6dull, k.k0 ^ 0x6c7967656e657261ull,
             k.k1 ^ 0x7465646279746573ull};
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = std::uint64_t{len & 0xFF} << 56;
  for (std::size_t j = 0; i + j < len; ++j) last |= std::uint64_t{data[i + j]} << (8 * j);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t keyed_hash(Bytes b) { return siphash13(b.data(), b.size(), sip_key()); }

std::uint64_t CidHash::operator()(const Cid& c) const {
  std::uint8_t buf[kMaxCidBytes];
  return keyed_hash({buf, write_cid_binary(c, buf)});
}

Result<std::uint64_t, std::string_view> read_varint(ByteCursor& c) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (c.at_end()) return fail(kFillBuffer);
    std::uint8_t b = *c.pos++;
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return fail(kVarintTooLong);
}

namespace {

// Reads and checks a CID; fills `out` when it is given.
Result<void, std::string_view> read_cid_into(ByteCursor& c, Cid* out) {
  if (std::size_t n = short_cid_length(c.pos, c.remaining())) {
    if (out) {
      out->version = 1;
      out->codec = c.pos[1];
      out->hash_code = c.pos[2];
      out->digest_len = c.pos[3];
      std::memcpy(out->digest.data(), c.pos + 4, out->digest_len);
    }
    c.pos += n;
    return {};
  }
  auto a = read_strict_varint(c);
  if (!a) return fail(a.error());
  auto b = read_strict_varint(c);
  if (!b) return fail(b.error());
  Cid scratch;
  Cid& cid = out ? *out : scratch;
  if (*a == 0x12 && *b == 0x20) {
    if (c.remaining() < 32) {
      c.pos = c.end;
      return fail(kFillBuffer);
    }
    cid.version = 0;
    cid.codec = 0x70;
    cid.hash_code = 0x12;
    cid.digest_len = 32;
    std::memcpy(cid.digest.data(), c.pos, 32);
    c.pos += 32;
    return {};
  }
  if (*a == 1) {
    auto code = read_strict_varint(c);
    if (!code) return fail(kBadMultihash);
    auto len = read_strict_varint(c);
    if (!len) return fail(kBadMultihash);
    if (*len > Cid::kMaxDigest || *len > c.remaining()) return fail(kBadMultihash);
    cid.version = 1;
    cid.codec = *b;
    cid.hash_code = *code;
    cid.digest_len = static_cast<std::uint8_t>(*len);
    std::memcpy(cid.digest.data(), c.pos, cid.digest_len);
    c.pos += cid.digest_len;
    return {};
  }
  if (*a == 0) return fail(kV0InV1);
  return fail(kBadVersion);
}

}  // namespace

Result<Cid, std::string_view> read_cid(ByteCursor& c) {
  Cid cid;
  if (auto r = read_cid_into(c, &cid); !r) return fail(r.error());
  return cid;
}

Result<void, std::string_view> skip_cid(ByteCursor& c) { return read_cid_into(c, nullptr); }

std::size_t write_cid_text(char* out, Bytes binary) {
  // Version 1 begins with its version varint; version 0 is a bare multihash.
  if (!binary.empty() && binary[0] == 0x01) {
    out[0] = 'b';
    write_base32_lower(out + 1, binary);
    return 1 + base32_length(binary.size());
  }
  std::string s;
  append_base58btc(s, binary);
  std::memcpy(out, s.data(), s.size());
  return s.size();
}

std::string cid_text(Bytes binary) {
  char buf[kMaxCidText];
  return std::string(buf, write_cid_text(buf, binary));
}

void append_cid_string(std::string& out, const Cid& c) {
  std::uint8_t bin[kMaxCidBytes];
  char text[kMaxCidText];
  out.append(text, write_cid_text(text, {bin, write_cid_binary(c, bin)}));
}

std::string cid_to_string(const Cid& c) {
  std::string s;
  append_cid_string(s, c);
  return s;
}

std::string cid_to_bytes(const Cid& c) {
  std::uint8_t buf[kMaxCidBytes];
  return std::string(reinterpret_cast<const char*>(buf), write_cid_binary(c, buf));
}

}  // namespace tessaline
