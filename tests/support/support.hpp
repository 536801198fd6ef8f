// Helpers shared by the tests: fixture files, a CBOR writer, a JSON reader.
#pragma once

#include <cstdint>      // std::uint8_t
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "tessaline/decode/bytes.hpp"
#include "tessaline/ipc/json.hpp"

namespace tessaline::test {

// The shared fixtures directory beside the checkout.
std::string shared_path(std::string_view rel);
std::string read_file(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);

// Whether the name "localhost" resolves here (a bare chroot may lack /etc/hosts).
bool localhost_resolves();

std::string from_hex(std::string_view hex);
std::string to_hex(std::string_view bytes);
// Standard or URL-safe base64, padding optional.
std::string from_base64(std::string_view b64);

inline Bytes bytes_of(const std::string& s) { return as_bytes(s); }

// Writes CBOR items by hand, so tests can build exactly the bytes they mean.
class Cbor {
 public:
  Cbor& head(std::uint8_t major, std::uint64_t arg);
  // The head with a fixed argument width: 0 (in the byte), 1, 2, 4 or 8 bytes.
  Cbor& head_sized(std::uint8_t major, std::uint64_t arg, int width);
  Cbor& uint(std::uint64_t v) { return head(0, v); }
  Cbor& neg(std::uint64_t n) { return head(1, n); }  // the value -1 - n
  Cbor& integer(std::int64_t v) { return v >= 0 ? uint(static_cast<std::uint64_t>(v)) : neg(static_cast<std::uint64_t>(-1 - v)); }
  Cbor& bytes(std::string_view b) { head(2, b.size()); out_.append(b); return *this; }
  Cbor& text(std::string_view t) { head(3, t.size()); out_.append(t); return *this; }
  Cbor& array(std::uint64_t n) { return head(4, n); }
  Cbor& map(std::uint64_t n) { return head(5, n); }
  Cbor& tag(std::uint64_t t) { return head(6, t); }
  Cbor& raw(std::string_view r) { out_.append(r); return *this; }
  Cbor& byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); return *this; }
  Cbor& boolean(bool b) { return byte(b ? 0xF5 : 0xF4); }
  Cbor& null() { return byte(0xF6); }
  Cbor& f64(double d);
  Cbor& f32(float f);
  // A link: tag 42 around 0x00 and the CID's binary form.
  Cbor& link(std::string_view cid_binary);

  const std::string& str() const { return out_; }
  operator std::string() const { return out_; }

 private:
  std::string out_;
};

// A dag-cbor CIDv1 with a sha2-256 digest of the given bytes' hash, in binary form.
std::string cid_v1_binary(std::uint64_t codec, std::string_view data);
std::string sha256(std::string_view data);
// The messages of a shared corpus file (corpora/NAME), in order.
std::vector<std::string> corpus_messages(const std::string& name);

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
// The text form of that CID.
std::string cid_v1_text(std::uint64_t codec, std::string_view data);
// The binary form of a version 1 CID's text ("b" and base32).
std::string cid_binary_from_text(std::string_view text);

// Parses JSON into a JsonValue. Integers that fit neither 64-bit type become
// decimal strings, as records write them. With `dag_json`, {"/": cid} and
// {"/": {"bytes": b64}} become {"$link": cid} and {"$bytes": padded b64}.
JsonValue parse_json(std::string_view text, bool dag_json = false);

// An object's member; throws when there is none.
JsonRef member(JsonRef object, std::string_view key);

// The JSON text of a value.
std::string to_json(const JsonValue& v);
inline std::string to_json(const RecordJson& v) { return v.text; }

}  // namespace tessaline::test
