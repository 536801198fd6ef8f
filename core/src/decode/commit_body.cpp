#include "tessaline/decode/commit_body.hpp"

#include <bit>      // std::endian
#include <cstdint>  // std::uint64_t
#include <cstring>  // std::memcpy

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
// then byte order). Each key is first checked against the one expected
// next, which is one compare when the body is written that way; any other
// order still reads, key by key.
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

// The next key, as one of the fields `match` knows or None. `next` is
// where the expected order stands. A known name is taken as it lies: it is
// ASCII, so it needs no UTF-8 check; any other key is read whole, and so
// checked.
template <class F, std::size_t N, class Match>
[[gnu::always_inline]] inline bool read_key(Reader& r, const Expected<F> (&order)[N], std::size_t& next, Match match,
                                            F& f) {
  if (next < N && r.take_key(order[next].key)) {
    f = order[next++].field;
    return true;
  }
  Bytes k;
  if (r.peek_short_text(k) && (f = match(k)) != F::None) {
    r.take_peeked(k);
    return true;
  }
  CborValue key;
  if (!r.read(key)) return false;
  f = key.kind == CborKind::Text ? match(key.bytes()) : F::None;
  return true;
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

// Only the first of a repeated key counts, as with field().
template <class F>
bool first_time(unsigned& seen, F f) {
  unsigned bit = 1u << static_cast<unsigned>(f);
  if (f == F::None || (seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

std::optional<std::string_view> text_of(const CborValue& v) {
  if (v.kind != CborKind::Text) return std::nullopt;
  return v.text();
}

bool read_op(Reader& r, CommitOpView& op) {
  std::uint8_t major = 0;
  if (!r.peek_major(major) || major != 5) {
    op.is_map = false;
    return r.skip();
  }
  Reader::Open m;
  if (!r.open(m)) return false;
  unsigned seen = 0;
  std::size_t next = 0;
  for (bool more = true;;) {
    if (!r.next(m, more)) return false;
    if (!more) return true;
    OpField f;
    if (!read_key(r, kOpOrder, next, [](Bytes k) { return op_field(k); }, f)) return false;
    if (!first_time(seen, f)) {
      if (!r.skip()) return false;
      continue;
    }
    if (f == OpField::Cid || f == OpField::Prev) {
      if (!read_link(r, f == OpField::Cid ? op.cid : op.prev)) return false;
      continue;
    }
    CborValue v;
    if (!r.read(v)) return false;
    (f == OpField::Action ? op.action : op.path) = text_of(v);
  }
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
  Reader::Open m;
  if (!r.open(m)) return false;
  unsigned seen = 0;
  std::size_t next = 0;
  for (bool more = true;;) {
    if (!r.next(m, more)) return false;
    if (!more) return true;
    Field f;
    if (!read_key(r, kBodyOrder, next, [](Bytes k) { return body_field(k); }, f)) return false;
    if (!first_time(seen, f)) {
      if (!r.skip()) return false;
      continue;
    }
    switch (f) {
      case Field::Ops:
        if (!read_ops(r, body)) return false;
        continue;
      case Field::Commit:
      case Field::PrevData:
        if (!read_link(r, f == Field::Commit ? body.commit : body.prev_data)) return false;
        continue;
      case Field::Blocks:
        if (Bytes b; r.take_bytes(b)) {
          body.blocks = b;
          continue;
        }
        break;
      default: break;
    }
    CborValue v;
    if (!r.read(v)) return false;
    switch (f) {
      case Field::Seq: body.seq = v.as_i64(); break;
      case Field::Repo: body.repo = text_of(v); break;
      case Field::Rev: body.rev = text_of(v); break;
      case Field::Since: body.since = text_of(v); break;
      case Field::Time: body.time = text_of(v); break;
      case Field::TooBig: body.too_big = v.kind == CborKind::Bool && v.flag; break;
      case Field::Blocks:
        if (v.kind == CborKind::ByteString) body.blocks = v.bytes();
        break;
      default: break;
    }
  }
}

}  // namespace cbor_detail

}  // namespace tessaline
