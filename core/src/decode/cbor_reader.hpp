// The reader behind read_cbor, and behind the readers that walk a body
// without building its whole tree: they read the items they want as trees,
// check the rest with skip(), and walk containers with open() and next(),
// so every body fails with the same error text wherever it is read.
#pragma once

#include <cstdint>      // std::uint8_t, std::uint64_t
#include <cstring>      // std::memcpy
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "tessaline/decode/arena.hpp"
#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/cbor.hpp"

namespace tessaline::cbor_detail {

class Reader {
 public:
  // The cursor is copied in, so the hot loop works on locals, not through a reference.
  Reader(ByteCursor c, Arena& arena, const std::uint8_t* base) : c_(c), arena_(arena), base_(base) {}
  const ByteCursor& cursor() const { return c_; }

  // One whole item as a tree: strings are views, children in the arena.
  bool read(CborValue& out) { return item<true>(out); }
  // One whole item, checked exactly as read() checks it; nothing is kept.
  bool skip() {
    // One-byte items (small integers, simple values, empty containers
    // within the nesting limit) are passed over here.
    if (!c_.at_end()) {
      std::uint8_t first = *c_.pos;
      if (first < 0x18 || (first >= 0x20 && first < 0x38) || (first >= 0xF4 && first <= 0xF7) ||
          ((first == 0x80 || first == 0xA0) && depth_ < kCborNestingLimit)) {
        ++c_.pos;
        return true;
      }
    }
    CborValue scratch;
    return item<false>(scratch);
  }

  // Whether the next bytes are `key` (at most 16 bytes: a short text's head
  // and its bytes, as a known map key is written); if so, they are taken.
  // Such a key is ASCII, so it needs no UTF-8 check.
  struct Key {
    std::uint64_t word[2];  // the bytes as they lie in memory
    std::uint64_t mask[2];  // which bytes of each word count
    std::size_t len;
  };
  bool take_key(const Key& k) {
    if (c_.remaining() < 16) return false;
    std::uint64_t a, b;
    std::memcpy(&a, c_.pos, 8);
    std::memcpy(&b, c_.pos + 8, 8);
    if (((a & k.mask[0]) ^ k.word[0]) | ((b & k.mask[1]) ^ k.word[1])) return false;
    c_.pos += k.len;
    return true;
  }

  // The major type of the next item; false at the end of the input.
  bool peek_major(std::uint8_t& major) const {
    if (c_.at_end()) return false;
    major = *c_.pos >> 5;
    return true;
  }

  // The next item when it is a definite byte string, taken as read() would
  // take it; false, with nothing read, for any other item (read() then
  // says what is wrong with it).
  bool take_bytes(Bytes& out) {
    if (c_.at_end() || (*c_.pos >> 5) != 2 || (*c_.pos & 31) > 27) return false;
    std::uint8_t ai = *c_.pos & 31;
    std::size_t head = ai < 24 ? 1 : 1 + (std::size_t{1} << (ai - 24));
    if (c_.remaining() < head) return false;
    std::uint64_t len = ai < 24 ? ai : 0;
    for (std::size_t i = 1; i < head; ++i) len = (len << 8) | c_.pos[i];
    if (len > c_.remaining() - head) return false;
    out = Bytes(c_.pos + head, len);
    c_.pos += head + len;
    return true;
  }
  // The next item when it is a text of under 256 bytes that is valid
  // UTF-8, taken as read() would take it; as above otherwise.
  [[gnu::always_inline]] bool take_text(std::string_view& out) {
    if (c_.remaining() < 2) return false;
    std::uint8_t first = *c_.pos;
    if ((first & 0xE0) != 0x60 || (first & 31) > 24) return false;
    const std::uint8_t* text = c_.pos + 1;
    std::size_t len = first & 31;
    if (len == 24) len = *text++;
    if (len > static_cast<std::size_t>(c_.end - text) || check_utf8({text, len})) return false;
    out = as_text({text, len});
    c_.pos = text + len;
    return true;
  }
  // The next item when it is a link as DAG-CBOR writes it (tag 42 in two
  // bytes around a definite byte string): the string's bytes, as above.
  bool take_link(Bytes& out) {
    if (c_.remaining() < 3 || c_.pos[0] != 0xD8 || c_.pos[1] != 42 || depth_ >= kCborNestingLimit) return false;
    ByteCursor save = c_;
    c_.pos += 2;
    if (take_bytes(out)) return true;
    c_ = save;
    return false;
  }

  // The next item when it is a text of under 24 bytes: its bytes, neither
  // checked nor taken. A caller that finds a name it knows (all ASCII, so
  // valid) takes it with take_peeked(); any other it reads with read().
  bool peek_short_text(Bytes& out) const {
    if (c_.at_end()) return false;
    std::uint8_t first = *c_.pos;
    std::size_t len = first & 31;
    if ((first & 0xE0) != 0x60 || len >= 24 || len >= c_.remaining()) return false;
    out = Bytes(c_.pos + 1, len);
    return true;
  }
  void take_peeked(Bytes peeked) { c_.pos = peeked.data() + peeked.size(); }

  // A container being walked.
  struct Open {
    std::uint64_t left = 0;  // items (map: pairs) still to come, when definite
    bool definite = true;
  };
  // Opens the array or map that comes next (the caller has peeked it):
  // its nesting level and its head, as read() takes them.
  bool open(Open& o) {
    if (c_.at_end()) return eof();
    const std::uint8_t* head = c_.pos;
    std::uint8_t ai = *c_.pos++ & 31;
    if (!enter()) return false;
    o.definite = ai != 31;
    o.left = 0;
    return !o.definite || argument(ai, head, o.left);
  }
  // Whether another item (map: pair) of the open container follows; at
  // its end, the container is closed. False with the error set when the
  // input ends where an indefinite container needs a break.
  bool next(Open& o, bool& more) {
    if (o.definite) {
      more = o.left != 0;
      if (more) {
        --o.left;
      } else {
        --depth_;
      }
      return true;
    }
    if (c_.at_end()) return eof();
    more = *c_.pos != 0xFF;
    if (!more) {
      ++c_.pos;
      --depth_;
    }
    return true;
  }

  std::string take_error() { return std::move(error_); }
  // Empties the shared stacks after a read that may have failed.
  void settle_stacks();

 private:
  // Small integers and short texts are most of a firehose body: they are
  // read inline; everything else goes through read_slow().
  template <bool kKeep>
  [[gnu::always_inline]] bool item(CborValue& out) {
    if (c_.at_end()) return eof();
    std::uint8_t first = *c_.pos;
    if (first < 0x18) {
      ++c_.pos;
      out.kind = CborKind::Integer;
      out.negative = false;
      out.magnitude = first;
      return true;
    }
    if ((first & 0xE0) == 0x60 && (first & 31) <= 24 && c_.remaining() >= 2) {
      const std::uint8_t* text = c_.pos + 1;
      std::size_t len = first & 31;
      if (len == 24) len = *text++;
      if (len > static_cast<std::size_t>(c_.end - text)) return eof();
      if (check_utf8({text, len})) return semantic(c_.pos, "invalid UTF-8");
      out.kind = CborKind::Text;
      out.data = text;
      out.count = len;
      c_.pos = text + len;
      return true;
    }
    if (first >= 0xF4 && first <= 0xF7) {
      ++c_.pos;
      out.kind = first <= 0xF5 ? CborKind::Bool : CborKind::Null;
      out.flag = first == 0xF5;
      return true;
    }
    if (first >= 0x18 && first <= 0x1B && c_.remaining() > (std::size_t{1} << (first - 0x18))) {
      std::size_t n = std::size_t{1} << (first - 0x18);
      std::uint64_t v = 0;
      for (std::size_t i = 1; i <= n; ++i) v = (v << 8) | c_.pos[i];
      c_.pos += 1 + n;
      out.kind = CborKind::Integer;
      out.negative = false;
      out.magnitude = v;
      return true;
    }
    return read_slow<kKeep>(out);
  }

  bool eof();
  bool syntax(const std::uint8_t* at);
  bool semantic(const std::uint8_t* at, std::string_view what);

  // The argument of an item head; false with the error set on failure.
  bool argument(std::uint8_t ai, const std::uint8_t* head, std::uint64_t& arg);
  bool fits(std::uint64_t len) { return len <= c_.remaining() || eof(); }

  // Without kKeep, containers, tags and chunked strings are checked but
  // not stored: `out` then holds only a scalar's value.
  template <bool kKeep>
  [[gnu::noinline]] bool read_slow(CborValue& out);
  template <bool kKeep>
  bool string(CborValue& out, std::uint8_t major, std::uint8_t ai, const std::uint8_t* head);
  template <bool kKeep>
  bool container(CborValue& out, std::uint8_t major, std::uint8_t ai, const std::uint8_t* head);
  bool enter() {
    if (++depth_ > kCborNestingLimit) return too_deep();
    return true;
  }
  bool too_deep();

  ByteCursor c_;
  Arena& arena_;
  const std::uint8_t* base_;
  std::string error_;
  int depth_ = 0;
  std::vector<CborValue>& items_ = item_stack();
  std::vector<CborPair>& pairs_ = pair_stack();

  static std::vector<CborValue>& item_stack() {
    thread_local std::vector<CborValue> s;
    return s;
  }
  static std::vector<CborPair>& pair_stack() {
    thread_local std::vector<CborPair> s;
    return s;
  }
};

}  // namespace tessaline::cbor_detail
