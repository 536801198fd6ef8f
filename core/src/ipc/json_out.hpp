// The JSON text writer behind write_json and append_event_json: it writes
// through a pointer into the string, growing it ahead of time, instead of
// paying std::string's checks on every piece.
#pragma once

#include <algorithm>    // std::max
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <cstring>      // std::memcpy
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/ipc/json.hpp"

namespace tessaline::json_detail {

class JsonOut {
 public:
  explicit JsonOut(std::string& s) : s_(s), len_(s.size()) {}
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;
  ~JsonOut() { s_.resize(len_); }

  // Room for n more bytes at the returned position; advance() commits them.
  char* room(std::size_t n) {
    if (len_ + n > s_.size()) s_.resize(std::max(len_ + n, 2 * s_.size() + 64));
    return s_.data() + len_;
  }
  void advance(std::size_t n) { len_ += n; }

  void ch(char c) { *room(1) = c, ++len_; }
  void raw(std::string_view v) {
    std::memcpy(room(v.size()), v.data(), v.size());
    len_ += v.size();
  }
  void string(std::string_view s);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double d);

 private:
  std::string& s_;
  std::size_t len_;
};

// A whole value: objects in key order, arrays in sequence order.
void write_value(JsonOut& out, const JsonValue& v, std::size_t index = 0);

}  // namespace tessaline::json_detail
