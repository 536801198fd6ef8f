#include "support.hpp"

#include <netdb.h>  // getaddrinfo

#include <algorithm>    // std::sort
#include <bit>          // std::bit_cast
#include <cstdlib>      // std::strtod
#include <cstring>      // std::memcpy
#include <filesystem>   // std::filesystem
#include <fstream>      // std::ifstream
#include <sstream>      // std::stringstream
#include <stdexcept>    // std::runtime_error

#include <openssl/sha.h>  // SHA256

#include "tessaline/decode/cid.hpp"

namespace tessaline::test {

std::string shared_path(std::string_view rel) {
  return std::string(TESSALINE_SHARED_DIR) + "/" + std::string(rel);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  return out;
}

namespace {

// The bytes of a text whose characters each carry `width` bits; characters
// for which `value` gives -1 are skipped, or with `strict`, refused.
template <class Value>
std::string unpack_bits(std::string_view text, int width, Value value, bool strict) {
  std::string out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) {
      if (strict) throw std::runtime_error("unexpected character in " + std::string(text));
      continue;
    }
    buf = (buf << width) | static_cast<std::uint32_t>(v);
    bits += width;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string from_base64(std::string_view b64) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  return unpack_bits(b64, 6, val, false);
}

Cbor& Cbor::head(std::uint8_t major, std::uint64_t arg) {
  int width = arg < 24 ? 0 : arg <= 0xFF ? 1 : arg <= 0xFFFF ? 2 : arg <= 0xFFFFFFFF ? 4 : 8;
  return head_sized(major, arg, width);
}

Cbor& Cbor::head_sized(std::uint8_t major, std::uint64_t arg, int width) {
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  switch (width) {
    case 0: return byte(static_cast<std::uint8_t>(m | arg));
    case 1: byte(m | 24); break;
    case 2: byte(m | 25); break;
    case 4: byte(m | 26); break;
    default: byte(m | 27); break;
  }
  for (int i = width - 1; i >= 0; --i) byte(static_cast<std::uint8_t>(arg >> (8 * i)));
  return *this;
}

Cbor& Cbor::f64(double d) {
  byte(0xFB);
  auto bits = std::bit_cast<std::uint64_t>(d);
  for (int i = 7; i >= 0; --i) byte(static_cast<std::uint8_t>(bits >> (8 * i)));
  return *this;
}

Cbor& Cbor::f32(float f) {
  byte(0xFA);
  auto bits = std::bit_cast<std::uint32_t>(f);
  for (int i = 3; i >= 0; --i) byte(static_cast<std::uint8_t>(bits >> (8 * i)));
  return *this;
}

Cbor& Cbor::link(std::string_view cid_binary) {
  tag(42);
  return bytes(std::string(1, '\0') + std::string(cid_binary));
}

std::vector<std::string> corpus_messages(const std::string& name) {
  std::string data = read_file(shared_path("corpora/" + name));
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 4 <= data.size();) {
    std::uint32_t len = 0;
    std::memcpy(&len, data.data() + at, 4);
    out.push_back(data.substr(at + 4, len));
    at += 4 + len;
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string cid_v1_binary(std::uint64_t codec, std::string_view data) {
  std::string out;
  out.push_back(0x01);
  while (codec >= 0x80) {
    out.push_back(static_cast<char>(codec | 0x80));
    codec >>= 7;
  }
  out.push_back(static_cast<char>(codec));
  out.push_back(0x12);
  out.push_back(0x20);
  return out + sha256(data);
}

std::string cid_v1_text(std::uint64_t codec, std::string_view data) {
  std::string bin = cid_v1_binary(codec, data);
  ByteCursor c(as_bytes(bin));
  return cid_to_string(*read_cid(c));
}

std::string cid_binary_from_text(std::string_view text) {
  if (text.empty() || text[0] != 'b') throw std::runtime_error("not a base32 CID: " + std::string(text));
  auto val = [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' : c >= '2' && c <= '7' ? c - '2' + 26 : -1; };
  return unpack_bits(text.substr(1), 5, val, true);
}

namespace {

class JsonParser {
 public:
  JsonParser(std::string_view t, bool dag) : t_(t), dag_(dag) {}

  JsonValue value() {
    ws();
    if (i_ >= t_.size()) throw std::runtime_error("unexpected end of JSON");
    char c = t_[i_];
    if (c == '{') return object();
    if (c == '[') {
      ++i_;
      std::vector<JsonValue> items;
      ws();
      if (t_[i_] == ']') {
        ++i_;
        return JsonValue::array(items);
      }
      while (true) {
        items.push_back(value());
        ws();
        if (t_[i_++] == ']') break;
      }
      return JsonValue::array(items);
    }
    if (c == '"') return JsonValue::string(string());
    if (t_.substr(i_, 4) == "true") return i_ += 4, JsonValue::boolean(true);
    if (t_.substr(i_, 5) == "false") return i_ += 5, JsonValue::boolean(false);
    if (t_.substr(i_, 4) == "null") return i_ += 4, JsonValue();
    return number();
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }

  JsonValue object() {
    ++i_;
    std::vector<std::pair<std::string, JsonValue>> members;
    ws();
    if (t_[i_] == '}') {
      ++i_;
    } else {
      while (true) {
        ws();
        std::string k = string();
        ws();
        ++i_;  // ':'
        members.emplace_back(std::move(k), value());
        ws();
        if (t_[i_++] == '}') break;
      }
    }
    if (dag_ && members.size() == 1 && members[0].first == "/") {
      JsonRef v = members[0].second.root();
      if (v.kind() == JsonKind::String) return JsonValue::object({{"$link", members[0].second}});
      if (v.kind() == JsonKind::Object && v.size() == 1 && v.key(0) == "bytes") {
        std::string raw = from_base64(v.value(0).as_string());
        std::string padded;
        append_base64(padded, as_bytes(raw));
        return JsonValue::object({{"$bytes", JsonValue::string(padded)}});
      }
    }
    return JsonValue::object(members);
  }

  std::string string() {
    ++i_;  // '"'
    std::string out;
    while (t_[i_] != '"') {
      char c = t_[i_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      char e = t_[i_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          std::uint32_t cp = std::stoul(std::string(t_.substr(i_, 4)), nullptr, 16);
          i_ += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(i_, 2) == "\\u") {
            std::uint32_t lo = std::stoul(std::string(t_.substr(i_ + 2, 4)), nullptr, 16);
            i_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 63)));
          } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
            out.push_back(static_cast<char>(0x80 | (cp & 63)));
          } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 63)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
            out.push_back(static_cast<char>(0x80 | (cp & 63)));
          }
          break;
        }
        default: out.push_back(e);
      }
    }
    ++i_;
    return out;
  }

  JsonValue number() {
    std::size_t start = i_;
    bool real = false;
    while (i_ < t_.size() && std::string_view("+-0123456789.eE").find(t_[i_]) != std::string_view::npos) {
      if (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E') real = true;
      ++i_;
    }
    std::string num(t_.substr(start, i_ - start));
    if (real) return JsonValue::number(std::strtod(num.c_str(), nullptr));
    errno = 0;
    if (num[0] == '-') {
      long long v = std::strtoll(num.c_str(), nullptr, 10);
      if (errno == ERANGE) return JsonValue::string(num);
      return JsonValue::number(static_cast<std::int64_t>(v));
    }
    unsigned long long v = std::strtoull(num.c_str(), nullptr, 10);
    if (errno == ERANGE) throw std::runtime_error("integer out of range: " + num);
    return JsonValue::number(static_cast<std::uint64_t>(v));
  }

  std::string_view t_;
  bool dag_;
  std::size_t i_ = 0;
};

}  // namespace

JsonRef member(JsonRef object, std::string_view key) {
  JsonRef out = object;
  if (!object.find(key, out)) throw std::runtime_error("no member " + std::string(key));
  return out;
}

JsonValue parse_json(std::string_view text, bool dag_json) { return JsonParser(text, dag_json).value(); }

std::string to_json(const JsonValue& v) {
  std::string out;
  write_json(out, v.root());
  return out;
}

bool localhost_resolves() {
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, nullptr, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

TempDir::TempDir() {
  char dir[] = "/tmp/tessaline-test-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  path_ = dir;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tessaline::test
