// A reader of canonical DAG-CBOR for the fixed shapes that are signed or
// hashed again: the commit block and tree nodes. Anything that is not the
// one canonical encoding fails, so bytes that read also re-encode to
// themselves.
#pragma once

#include <cstdint>      // std::uint8_t, std::uint64_t
#include <string_view>  // std::string_view

#include "../decode/cbor_common.hpp"
#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/cid.hpp"

namespace tessaline::verify::dag {

// The head of a link: tag 42.
inline constexpr std::uint8_t kTag42[] = {0xD8, 0x2A};
inline constexpr std::uint8_t kNull = 0xF6;

class Reader {
 public:
  explicit Reader(Bytes b) : c_(b) {}
  const std::uint8_t* pos() const { return c_.pos; }
  bool at_end() const { return c_.at_end(); }

  // A definite head whose argument takes the fewest bytes.
  bool head(std::uint8_t& major, std::uint64_t& arg) {
    if (c_.at_end()) return false;
    std::uint8_t ib = *c_.pos++;
    major = ib >> 5;
    std::uint8_t ai = ib & 31;
    if (ai < 24) {
      arg = ai;
      return true;
    }
    if (ai > 27) return false;
    std::size_t n = std::size_t{1} << (ai - 24);
    if (c_.remaining() < n) return false;
    arg = cbor_common::read_be(c_.pos, n);
    c_.pos += n;
    // The shortest form: a one-byte argument is at least 24, a longer one
    // needs more than the next shorter width holds.
    std::uint64_t shortest_limit = n == 1 ? 24 : std::uint64_t{1} << (4 * n);
    return arg >= shortest_limit;
  }
  bool expect(std::uint8_t major, std::uint64_t& arg) {
    std::uint8_t m;
    return head(m, arg) && m == major;
  }
  bool map_of(std::uint64_t pairs) {
    std::uint64_t n;
    return expect(5, n) && n == pairs;
  }
  bool array(std::uint64_t& n) { return expect(4, n) && n <= c_.remaining(); }
  bool uint(std::uint64_t& v) { return expect(0, v); }
  // A text key equal to `k`.
  bool key(std::string_view k) {
    std::string_view t;
    return text(t) && t == k;
  }
  bool text(std::string_view& out) {
    Bytes b;
    if (!string(3, b) || check_utf8(b)) return false;
    out = as_text(b);
    return true;
  }
  bool bytes(Bytes& out) { return string(2, out); }
  bool null() {
    if (c_.at_end() || *c_.pos != kNull) return false;
    ++c_.pos;
    return true;
  }
  // A link: tag 42 around 0x00 and exactly one CID; `out` is its binary form.
  bool link(Bytes& out) {
    if (c_.remaining() < 2 || c_.pos[0] != kTag42[0] || c_.pos[1] != kTag42[1]) return false;
    c_.pos += 2;
    Bytes b;
    if (!bytes(b) || b.empty() || b[0] != 0x00) return false;
    ByteCursor cc(b.subspan(1));
    if (!skip_cid(cc) || !cc.at_end()) return false;
    out = b.subspan(1);
    return true;
  }
  // A link or null; `out` is empty for null.
  bool link_or_null(Bytes& out) {
    out = {};
    return null() || link(out);
  }

 private:
  bool string(std::uint8_t major, Bytes& out) {
    std::uint64_t len;
    if (!expect(major, len) || len > c_.remaining()) return false;
    out = Bytes(c_.pos, len);
    c_.pos += len;
    return true;
  }

  ByteCursor c_;
};

// A link to a commit or a tree node must be CIDv1, dag-cbor, sha2-256.
inline constexpr std::uint8_t kNodeCidPrefix[] = {0x01, 0x71, 0x12, 0x20};
inline bool is_node_cid(Bytes cid) {
  return cid.size() == 36 && cid[0] == 0x01 && cid[1] == 0x71 && cid[2] == 0x12 && cid[3] == 0x20;
}

}  // namespace tessaline::verify::dag
