/*
 * Builds and takes apart the signed commits, tree nodes, CAR archives and stream frames that tests
 * feed to the verifier. A frame is parsed into plain owned strings, which a test may alter before
 * message() writes the bytes again; flat_commit makes a whole frame from nothing. Blocks are named
 * by the CID of their data, so a change to a block has to be carried into the links that name it.
 * A signature covers the commit without its sig field, so signing comes before the final encoding,
 * and that before the commit's CID. Throughout, an empty CID string stands for a null link.
 */
#include "forge.hpp"

#include <cstring>    // std::memcpy
#include <memory>     // std::unique_ptr
#include <stdexcept>  // std::runtime_error

#include <openssl/bn.h>          // BIGNUM
#include <openssl/core_names.h>  // OSSL_PKEY_PARAM_*
#include <openssl/ec.h>          // EC_GROUP, EC_POINT
#include <openssl/obj_mac.h>     // NID_X9_62_prime256v1
#include <openssl/evp.h>         // EVP_PKEY_sign
#include <openssl/param_build.h> // OSSL_PARAM_BLD
#include <secp256k1.h>           // secp256k1_ecdsa_sign

#include "support.hpp"
#include "tessaline/decode/arena.hpp"
#include "tessaline/decode/cbor.hpp"
#include "tessaline/decode/cid.hpp"
#include "tessaline/verify/mst.hpp"

namespace tessaline::test {

namespace {

constexpr const char* kSecp256k1Order = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
constexpr const char* kP256Order = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// The free function is a template argument, so the deleter has no state and needs no argument when
// a unique_ptr is made.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using Bn = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

Bn bn_hex(const char* hex) {
  // BN_hex2bn allocates a number only when the pointer it is given is null; the Bn then owns it.
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}
Bn bn_bytes(std::string_view b) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr));
}
// Pads on the left to 32 bytes. A number with leading zero bytes would otherwise come out shorter,
// and R and S could not be found at fixed offsets.
std::string bn_32(const BIGNUM* b) {
  std::string out(32, '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

const secp256k1_context* signing_context() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

// The bytes inside tag 42 start with a 0x00 prefix that is not part of the CID, hence subspan(1).
// An absent field, a null or another kind of value gives the empty string, which link_or_null
// turns back into null.
std::string link_bytes(const CborValue* v) {
  if (!v || v->kind != CborKind::Tag || v->tag() != 42) return {};
  Bytes b = v->tagged().bytes();
  return std::string(as_text(b.subspan(1)));
}

std::string text_or_empty(const CborValue& map, std::string_view name) {
  return std::string(text_field_view(map, name).value_or(""));
}

void link_or_null(Cbor& c, const std::string& cid) {
  if (cid.empty()) {
    c.null();
  } else {
    c.link(cid);
  }
}

}  // namespace

Block block_of(std::string data) {
  // The CID has to be computed before data is moved into the block. 0x71 is the dag-cbor codec.
  std::string cid = cid_v1_binary(0x71, data);
  return Block{std::move(cid), std::move(data)};
}

std::string write_car(const std::string& root, const std::vector<Block>& blocks) {
  // Unsigned LEB128: seven bits a byte, lowest first, with the high bit set on all but the last.
  // 300 becomes 0xAC 0x02.
  auto varint = [](std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  std::string header = Cbor().map(2).text("roots").array(1).link(root).text("version").uint(1);
  std::string out;
  varint(out, header.size());
  out += header;
  for (const Block& b : blocks) {
    // The length counts the CID and the data together; CommitFrame::parse relies on this to find
    // where the data ends.
    varint(out, b.cid.size() + b.data.size());
    out += b.cid;
    out += b.data;
  }
  return out;
}

// The decoded values live in the local arena, so each field is copied into a string before it
// goes.
CommitBlock CommitBlock::parse(std::string_view block) {
  Arena arena;
  ByteCursor c(as_bytes(block));
  auto v = read_cbor(c, arena, c.pos);
  if (!v) throw std::runtime_error("unreadable commit block");
  const CborValue& m = **v;
  CommitBlock out;
  out.did = text_or_empty(m, "did");
  out.rev = text_or_empty(m, "rev");
  out.data = link_bytes(field(m, "data"));
  out.prev = link_bytes(field(m, "prev"));
  out.sig = std::string(as_text(field(m, "sig")->bytes()));
  out.version = static_cast<std::uint64_t>(int_field(m, "version").value_or(0));
  return out;
}

// The message that is signed: the fields of encode() in the same order, less sig. The order is
// DAG-CBOR's, shorter keys first and then by bytes; a field added to one method belongs in the
// other, with its map count raised.
std::string CommitBlock::unsigned_bytes() const {
  Cbor c;
  c.map(5).text("did").text(did).text("rev").text(rev).text("data").link(data).text("prev");
  link_or_null(c, prev);
  return c.text("version").uint(version);
}

std::string CommitBlock::encode() const {
  Cbor c;
  c.map(6).text("did").text(did).text("rev").text(rev).text("sig").bytes(sig).text("data").link(data).text("prev");
  link_or_null(c, prev);
  return c.text("version").uint(version);
}

// The secret is a hash of the seed, so a seed gives the same key on every run. The lambda for
// public_ reads secret_, and members are initialised in the order of their declaration, so secret_
// must be declared first.
TestKey::TestKey(verify::Curve curve, std::uint8_t seed)
    : curve_(curve), secret_(sha256(std::string("tessaline test key ") + static_cast<char>(seed))), public_([&] {
        std::string point;
        if (curve == verify::Curve::Secp256k1) {
          secp256k1_pubkey pub;
          if (!secp256k1_ec_pubkey_create(signing_context(), &pub, reinterpret_cast<const unsigned char*>(secret_.data())))
            throw std::runtime_error("bad test key");
          point.resize(33);
          std::size_t len = 33;
          secp256k1_ec_pubkey_serialize(signing_context(), reinterpret_cast<unsigned char*>(point.data()), &len, &pub,
                                        SECP256K1_EC_COMPRESSED);
        } else {
          std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
          std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_free>> pub(EC_POINT_new(group.get()));
          Bn priv = bn_bytes(secret_);
          // With only the first scalar given, this multiplies the curve's generator by the secret,
          // which is the public point.
          EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr);
          point.resize(33);
          EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_COMPRESSED,
                             reinterpret_cast<unsigned char*>(point.data()), 33, nullptr);
        }
        auto key = verify::PublicKey::from_point(curve, as_bytes(point));
        if (!key) throw std::runtime_error(key.error());
        return *key;
      }()) {}

// Both curves give 64 bytes, R then S, with S in the lower half of the order.
std::string TestKey::sign(std::string_view message) const {
  std::string digest = sha256(message);
  auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  if (curve_ == verify::Curve::Secp256k1) {
    secp256k1_ecdsa_signature sig;
    // The null nonce function selects the library's deterministic default, so a message gets the
    // same signature each time. The library already returns the low S.
    secp256k1_ecdsa_sign(signing_context(), &sig, d, reinterpret_cast<const unsigned char*>(secret_.data()), nullptr,
                         nullptr);
    std::string out(64, '\0');
    secp256k1_ecdsa_signature_serialize_compact(signing_context(), reinterpret_cast<unsigned char*>(out.data()), &sig);
    return out;
  }
  // P-256 through OpenSSL, which signs in DER and leaves S as it falls.
  Bn priv = bn_bytes(secret_);
  // The builder keeps pointers to the pushed values, so priv and pub must live until
  // OSSL_PARAM_BLD_to_param has copied them.
  std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  const auto& pub = public_.compressed();
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_fromdata_init(from.get());
  if (EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) throw std::runtime_error("P-256 key");
  std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>> pkey(raw);
  std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  EVP_PKEY_sign_init(ctx.get());
  // A DER signature for P-256 takes at most 72 bytes: two for the sequence, and for each number
  // two of header and up to 33 of value. der_len goes in as the room and comes back as the length
  // written.
  unsigned char der[80];
  std::size_t der_len = sizeof der;
  if (EVP_PKEY_sign(ctx.get(), der, &der_len, d, 32) != 1) throw std::runtime_error("P-256 sign");
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets one apart from the array.
  const unsigned char* p = der;
  std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  std::string rs = bn_32(ECDSA_SIG_get0_r(sig.get())) + bn_32(ECDSA_SIG_get0_s(sig.get()));
  // The order n is odd, so the shift gives (n - 1) / 2, the largest low S. With n = 13 the half is
  // 6: an S of 6 stays, and 9 becomes 4.
  Bn half = bn_hex(kP256Order);
  BN_rshift1(half.get(), half.get());
  if (BN_cmp(ECDSA_SIG_get0_s(sig.get()), half.get()) > 0) return negate_s(curve_, rs);
  return rs;
}

// Replaces S by n - S and keeps R. ECDSA's equation holds for both, so this turns a low S into its
// high twin or back; applied twice it restores the signature.
std::string negate_s(verify::Curve curve, std::string_view sig64) {
  Bn n = bn_hex(curve == verify::Curve::Secp256k1 ? kSecp256k1Order : kP256Order);
  Bn s = bn_bytes(sig64.substr(32));
  BN_sub(s.get(), n.get(), s.get());
  return std::string(sig64.substr(0, 32)) + bn_32(s.get());
}

// A message is two CBOR values end to end, header then body, read with one cursor, so the header
// must be read first.
CommitFrame CommitFrame::parse(std::string_view message) {
  Arena arena;
  ByteCursor c(as_bytes(message));
  auto header = read_cbor(c, arena, c.pos);
  auto body = read_cbor(c, arena, c.pos);
  if (!header || !body) throw std::runtime_error("unreadable frame");
  const CborValue& h = **header;
  const CborValue& b = **body;
  CommitFrame f;
  std::string t = text_or_empty(h, "t");
  if (t != "#commit" && t != "#sync") throw std::runtime_error("not a #commit or #sync frame: " + t);
  f.sync = t == "#sync";
  f.seq = int_field(b, "seq").value_or(0);
  f.repo = text_or_empty(b, f.sync ? "did" : "repo");
  f.rev = text_or_empty(b, "rev");
  f.since = text_or_empty(b, "since");
  f.time = text_or_empty(b, "time");
  f.commit = link_bytes(field(b, "commit"));
  // Stays unset unless the field is a link, so that message() can leave the field out instead of
  // writing an empty link.
  if (const CborValue* p = field(b, "prevData"); p && p->kind == CborKind::Tag) f.prev_data = link_bytes(p);
  if (const CborValue* ops = field(b, "ops")) {
    for (const CborValue& op : ops->array())
      f.ops.push_back({text_or_empty(op, "action"), text_or_empty(op, "path"), link_bytes(field(op, "cid")),
                       link_bytes(field(op, "prev"))});
  }
  // The CAR: its header's root, then each block in order.
  Bytes car = field(b, "blocks")->bytes();
  ByteCursor cc(car);
  std::uint64_t header_len = *read_varint(cc);
  // The header gets a cursor of its own, bounded by its stated length; the outer one then steps
  // over it by that length.
  ByteCursor hc(Bytes(cc.pos, header_len));
  auto car_header = read_cbor(hc, arena, hc.pos);
  // The commit of a #sync frame is taken from the CAR's root.
  if (f.sync) f.commit = link_bytes(&field(**car_header, "roots")->array()[0]);
  cc.pos += header_len;
  while (!cc.at_end()) {
    std::uint64_t len = *read_varint(cc);
    const std::uint8_t* start = cc.pos;
    skip_cid(cc);
    // len is counted from start, before the CID: with a CID of 36 bytes and a len of 100, the data
    // is the 64 bytes after it. The CID is kept as stated, not recomputed, so a block that does
    // not match its name survives parsing.
    f.blocks.push_back({std::string(as_text(Bytes(start, cc.pos))), std::string(as_text(Bytes(cc.pos, start + len)))});
    cc.pos = start + len;
  }
  return f;
}

// Writes the frame from its fields, not from the bytes once parsed: blobs is always empty and
// rebase false. Map counts are written ahead of the entries, so each optional field also changes
// its count.
std::string CommitFrame::message() const {
  std::string car = write_car(commit, blocks);
  Cbor c;
  if (sync) {
    c.map(2).text("t").text("#sync").text("op").uint(1);
    c.map(5).text("did").text(repo).text("rev").text(rev).text("seq").integer(seq).text("time").text(time);
    return c.text("blocks").bytes(car);
  }
  c.map(2).text("t").text("#commit").text("op").uint(1);
  c.map(prev_data ? 12 : 11).text("ops").array(ops.size());
  for (const Op& op : ops) {
    // Three entries are cid, path and action; prev makes the fourth and is left out when empty,
    // whereas an empty cid is written as null.
    c.map(op.prev.empty() ? 3 : 4).text("cid");
    link_or_null(c, op.cid);
    c.text("path").text(op.path);
    if (!op.prev.empty()) c.text("prev").link(op.prev);
    c.text("action").text(op.action);
  }
  c.text("rev").text(rev).text("seq").integer(seq).text("repo").text(repo).text("time").text(time);
  c.text("blobs").array(0).text("since");
  if (since.empty()) {
    c.null();
  } else {
    c.text(since);
  }
  c.text("blocks").bytes(too_big ? std::string() : car).text("commit").link(commit).text("rebase").boolean(false);
  c.text("tooBig").boolean(too_big);
  if (prev_data) c.text("prevData").link(*prev_data);
  return c;
}

// The pointer goes into blocks, so adding or dropping blocks may invalidate it. Null when no block
// has the CID.
Block* CommitFrame::find(const std::string& cid) {
  for (Block& b : blocks)
    if (b.cid == cid) return &b;
  return nullptr;
}

// Removes the block alone; the commit, the ops and the links in other blocks still name it.
void CommitFrame::drop(const std::string& cid) {
  std::erase_if(blocks, [&](const Block& b) { return b.cid == cid; });
}

// Returns a decoded copy; changes to it reach the frame only through set_commit_block.
CommitBlock CommitFrame::commit_block() {
  Block* b = find(commit);
  if (!b) throw std::runtime_error("no commit block");
  return CommitBlock::parse(b->data);
}

// The signature is taken as it stands in c, so a caller that changed a signed field and wants it
// valid signs again first.
void CommitFrame::set_commit_block(const CommitBlock& c) {
  Block fresh = block_of(c.encode());
  // The loop compares with the old CID, so commit may change only after it.
  for (Block& b : blocks)
    if (b.cid == commit) b = fresh;
  commit = fresh.cid;
}

// Tries counters in turn and keeps the keys that fall on layer 0. Padding to eight digits (42
// gives 00000042) makes byte order follow the count, so the keys come out sorted, as flat_node
// needs.
std::vector<std::string> layer0_keys(std::size_t count, std::string_view stem) {
  std::vector<std::string> out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    std::string n = std::to_string(i);
    std::string key = "app.bsky.feed.post/" + std::string(stem) + std::string(8 - n.size(), '0') + n;
    if (verify::key_layer(key) == 0) out.push_back(std::move(key));
  }
  return out;
}

// Writes all keys, given in ascending order, as one node without subtrees. Each entry holds the
// length of the prefix shared with the key before and the rest of the key: after "abc1", "abd" is
// written as p = 2 and "d". The first has p = 0, and no keys give the empty node.
std::string flat_node(const std::vector<std::string>& keys, const std::string& value) {
  Cbor c;
  c.map(2).text("e").array(keys.size());
  std::string_view prev;
  for (const std::string& k : keys) {
    std::size_t p = 0;
    while (p < prev.size() && p < k.size() && prev[p] == k[p]) ++p;
    c.map(4).text("k").bytes(std::string_view(k).substr(p)).text("p").uint(p).text("t").null().text("v").link(value);
    prev = k;
  }
  return c.text("l").null();
}

CommitFrame flat_commit(const TestKey& key, const std::string& did, std::size_t entries, std::size_t created) {
  Block record = block_of(Cbor().map(3).text("$type").text("app.bsky.feed.post").text("createdAt")
                              .text("2026-12-17T00:00:00.000Z").text("text").text("hostile"));
  std::vector<std::string> keys = layer0_keys(entries), before;
  CommitFrame f;
  f.repo = did;
  f.rev = "3m2aaaaaaaaa2";
  f.time = "2026-12-17T00:00:00.000Z";
  // Spreads the created keys over the node. With 10 entries and 3 created, every is 3 and the keys
  // at 0, 3 and 6 are created; the size test keeps out the one at 9. When created is 0 the
  // division is skipped.
  std::size_t every = created ? entries / created : entries + 1;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (created && i % every == 0 && f.ops.size() < created) {
      f.ops.push_back({"create", keys[i], record.cid, ""});
    } else {
      before.push_back(keys[i]);
    }
  }
  Block tree = block_of(flat_node(keys, record.cid));
  // The tree before the commit lacks the created keys. Only its CID is kept; its block is not put
  // in the frame.
  f.prev_data = block_of(flat_node(before, record.cid)).cid;
  CommitBlock c{did, f.rev, tree.cid, "", ""};
  // Signed while sig is still empty, then encoded with it, since the commit's CID covers the
  // signature too.
  c.sig = key.sign(c.unsigned_bytes());
  Block commit = block_of(c.encode());
  f.commit = commit.cid;
  f.blocks = {commit, tree, record};
  return f;
}

}  // namespace tessaline::test
