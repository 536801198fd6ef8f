// The JSON text writer behind write_json and append_event_json. It writes
// through a pointer into a per-thread buffer that only grows (never
// zero-filled), then appends the finished text to the caller's string in one
// copy, so the caller's buffer is neither zero-filled nor regrown per value.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <cstring>      // std::memcpy
#include <memory>       // std::unique_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "tessaline/ipc/json.hpp"

namespace tessaline::json_detail {

class JsonOut {
 public:
  explicit JsonOut(std::string& s);
  // Writes into the thread's buffer only; view() shows the text.
  JsonOut();
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;
  ~JsonOut();

  // Appends the text written so far to the caller's string.
  void finish();
  // The text written so far. Without a caller's string it stays in the
  // thread's buffer after this writer is gone, until the next one writes.
  std::string_view view() const { return {buf_, len_}; }

  // Room for n more bytes at the returned position; advance() commits them.
  char* room(std::size_t n) {
    if (n > cap_ - len_) grow(n);
    return buf_ + len_;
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
  [[gnu::noinline]] void grow(std::size_t n);

  std::string* s_;  // the caller's string; null: view() only
  std::unique_ptr<char[]> owned_;  // only when the thread's buffer is in use
  bool borrowed_ = false;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

// A whole value: objects in key order, arrays in sequence order.
void write_value(JsonOut& out, const JsonValue& v, std::size_t index = 0);

}  // namespace tessaline::json_detail
