#include "tessaline/decode/commit_body.hpp"

#include <bit>      // std::endian
#include <cstdint>  // std::uint64_t
#include <cstring>  // std::memcpy
#include <iterator> // std::size
#include <utility>  // std::index_sequence

#include "body_reader.hpp"
#include "tessaline/decode/frame.hpp"  // link_binary

namespace tessaline {

void CommitBody::clear() {
  seq.reset();
  repo.reset();
  rev.reset();
  since.reset();
  time.reset();
  commit = {};
  prev_data = {};
  too_big = false;
  blocks.reset();
  block_index.clear();
  ops_is_array = false;
  // A hostile frame can claim very many ops: their memory is not kept.
  constexpr std::size_t kKeepOps = 4096;
  if (ops.capacity() > kKeepOps) std::vector<CommitOpView>().swap(ops);
  ops.clear();
}

namespace cbor_detail {

namespace {

// The fields read, by their key; every other key's value is passed over.
enum class Field : std::uint8_t { None, Seq, Repo, Rev, Since, Time, Commit, PrevData, TooBig, Blocks, Ops };
enum class OpField : std::uint8_t { None, Action, Path, Cid, Prev };

// Keys are matched as words: the key's bytes, loaded as they lie, against
// a known name's, laid out the same way at compile time.
constexpr std::uint64_t name(std::string_view s) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint64_t b = static_cast<std::uint8_t>(s[i]);
    w |= std::endian::native == std::endian::little ? b << (8 * i) : b << (56 - 8 * i);
  }
  return w;
}
template <std::size_t N>
std::uint64_t word(const std::uint8_t* p) {
  static_assert(N <= 8);
  std::uint64_t w = 0;
  std::memcpy(&w, p, N);
  return w;
}

[[gnu::always_inline]] inline Field body_field(Bytes key) {
  const std::uint8_t* k = key.data();
  switch (key.size()) {
    case 3: {
      std::uint64_t w = word<3>(k);
      return w == name("seq") ? Field::Seq : w == name("rev") ? Field::Rev : w == name("ops") ? Field::Ops : Field::None;
    }
    case 4: {
      std::uint64_t w = word<4>(k);
      return w == name("repo") ? Field::Repo : w == name("time") ? Field::Time : Field::None;
    }
    case 5: return word<5>(k) == name("since") ? Field::Since : Field::None;
    case 6: {
      std::uint64_t w = word<6>(k);
      return w == name("blocks")   ? Field::Blocks
             : w == name("commit") ? Field::Commit
             : w == name("tooBig") ? Field::TooBig
                                   : Field::None;
    }
    case 8: return word<8>(k) == name("prevData") ? Field::PrevData : Field::None;
    default: return Field::None;
  }
}

[[gnu::always_inline]] inline OpField op_field(Bytes key) {
  const std::uint8_t* k = key.data();
  switch (key.size()) {
    case 3: return word<3>(k) == name("cid") ? OpField::Cid : OpField::None;
    case 4: {
      std::uint64_t w = word<4>(k);
      return w == name("path") ? OpField::Path : w == name("prev") ? OpField::Prev : OpField::None;
    }
    case 6: return word<6>(k) == name("action") ? OpField::Action : OpField::None;
    default: return OpField::None;
  }
}

// A known key as it lies in the message: a short text's head byte, then
// its bytes, in the byte order of this machine's words.
constexpr Reader::Key key_bytes(std::string_view name) {
  Reader::Key k{{0, 0}, {0, 0}, 1 + name.size()};
  for (std::size_t i = 0; i < k.len; ++i) {
    std::uint64_t b = i == 0 ? 0x60 + name.size() : static_cast<std::uint8_t>(name[i - 1]);
    std::size_t shift = std::endian::native == std::endian::little ? 8 * (i % 8) : 56 - 8 * (i % 8);
    k.word[i / 8] |= b << shift;
    k.mask[i / 8] |= std::uint64_t{0xFF} << shift;
  }
  return k;
}

// The keys in the order the relay writes them (DAG-CBOR's: shorter first,
// then byte order).
template <class F>
struct Expected {
  F field;
  Reader::Key key;
};
constexpr Expected<Field> kBodyOrder[] = {
    {Field::Ops, key_bytes("ops")},       {Field::Rev, key_bytes("rev")},       {Field::Seq, key_bytes("seq")},
    {Field::Repo, key_bytes("repo")},     {Field::Time, key_bytes("time")},     {Field::None, key_bytes("blobs")},
    {Field::Since, key_bytes("since")},   {Field::Blocks, key_bytes("blocks")}, {Field::Commit, key_bytes("commit")},
    {Field::None, key_bytes("rebase")},   {Field::TooBig, key_bytes("tooBig")}, {Field::PrevData, key_bytes("prevData")},
};
constexpr Expected<OpField> kOpOrder[] = {
    {OpField::Cid, key_bytes("cid")},
    {OpField::Path, key_bytes("path")},
    {OpField::Prev, key_bytes("prev")},
    {OpField::Action, key_bytes("action")},
};

// Only the first of a repeated key counts, as with field().
template <class F>
bool first_time(unsigned& seen, F f) {
  unsigned bit = 1u << static_cast<unsigned>(f);
  if (f == F::None || (seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

// Reads a map's pairs, each value by `read_value(field)` (which passes over
// None and repeated keys). First the keys in `kOrder`, each checked where
// it is expected, in turn, with one compare against constants: a key that
// is not there is passed by. Whatever pairs are left, in any order, are
// then read one by one. Either way every pair is read in the order it
// comes, so a body fails exactly where it would fail read whole.
template <auto& kOrder, class Match, class ReadValue>
[[gnu::always_inline]] inline bool read_map(Reader& r, Match match, ReadValue read_value) {
  using F = decltype(kOrder[0].field);
  Reader::Open m;
  if (!r.open(m)) return false;
  unsigned seen = 0;
  bool ok = true;
  if (m.definite) {
    auto expected = [&]<std::size_t I>() __attribute__((always_inline)) {
      constexpr Expected<F> e = kOrder[I];
      if (!ok || m.left == 0 || !r.take_key(e.key)) return;
      --m.left;
      ok = first_time(seen, e.field) ? read_value(e.field) : r.skip();
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
      (expected.template operator()<I>(), ...);
    }(std::make_index_sequence<std::size(kOrder)>{});
    if (!ok) return false;
  }
  for (bool more = true;;) {
    if (!r.next(m, more)) return false;
    if (!more) return true;
    // A known name is taken as it lies: it is ASCII, so it needs no UTF-8
    // check. Any other key is read whole, and so checked.
    F f;
    Bytes k;
    if (r.peek_short_text(k) && (f = match(k)) != F::None) {
      r.take_peeked(k);
    } else {
      CborValue key;
      if (!r.read(key)) return false;
      f = key.kind == CborKind::Text ? match(key.bytes()) : F::None;
    }
    if (!(first_time(seen, f) ? read_value(f) : r.skip())) return false;
  }
}

// A link field: the common shape taken as it lies, any other read whole.
[[gnu::always_inline]] inline bool read_link(Reader& r, Bytes& out) {
  Bytes tagged;
  if (r.take_link(tagged)) {
    out = link_binary(tagged);
    return true;
  }
  CborValue v;
  if (!r.read(v)) return false;
  out = link_binary(v);
  return true;
}

// A text field: the text, or absent for a value of another type.
[[gnu::always_inline]] inline bool read_text(Reader& r, std::optional<std::string_view>& out) {
  if (std::string_view t; r.take_text(t)) {
    out = t;
    return true;
  }
  CborValue v;
  if (!r.read(v)) return false;
  if (v.kind == CborKind::Text) out = v.text();
  return true;
}

bool read_op(Reader& r, CommitOpView& op) {
  std::uint8_t major = 0;
  if (!r.peek_major(major) || major != 5) {
    op.is_map = false;
    return r.skip();
  }
  return read_map<kOpOrder>(r, [](Bytes k) { return op_field(k); }, [&](OpField f) __attribute__((always_inline)) {
    switch (f) {
      case OpField::Cid: return read_link(r, op.cid);
      case OpField::Prev: return read_link(r, op.prev);
      case OpField::Action: return read_text(r, op.action);
      case OpField::Path: return read_text(r, op.path);
      case OpField::None: break;
    }
    return r.skip();
  });
}

bool read_ops(Reader& r, CommitBody& body) {
  std::uint8_t major = 0;
  if (!r.peek_major(major) || major != 4) return r.skip();
  body.ops_is_array = true;
  Reader::Open a;
  if (!r.open(a)) return false;
  for (bool more = true;;) {
    if (!r.next(a, more)) return false;
    if (!more) return true;
    if (!read_op(r, body.ops.emplace_back())) return false;
  }
}

}  // namespace

bool read_commit_body(Reader& r, CommitBody& body, bool& is_map) {
  body.clear();
  std::uint8_t major = 0;
  is_map = r.peek_major(major) && major == 5;
  if (!is_map) return r.skip();
  return read_map<kBodyOrder>(r, [](Bytes k) { return body_field(k); }, [&](Field f) __attribute__((always_inline)) {
    CborValue v;
    switch (f) {
      case Field::Ops: return read_ops(r, body);
      case Field::Commit: return read_link(r, body.commit);
      case Field::PrevData: return read_link(r, body.prev_data);
      case Field::Repo: return read_text(r, body.repo);
      case Field::Rev: return read_text(r, body.rev);
      case Field::Since: return read_text(r, body.since);
      case Field::Time: return read_text(r, body.time);
      case Field::Blocks:
        if (Bytes b; r.take_bytes(b)) {
          body.blocks = b;
          return true;
        }
        if (!r.read(v)) return false;
        if (v.kind == CborKind::ByteString) body.blocks = v.bytes();
        return true;
      case Field::Seq:
        if (!r.read(v)) return false;
        body.seq = v.as_i64();
        return true;
      case Field::TooBig:
        if (!r.read(v)) return false;
        body.too_big = v.kind == CborKind::Bool && v.flag;
        return true;
      case Field::None: break;
    }
    return r.skip();
  });
}

}  // namespace cbor_detail

}  // namespace tessaline
