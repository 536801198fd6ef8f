// TextBuffer: a growable text that is never zero-filled. Writers ask for
// room, write through the pointer, then commit what they wrote; the memory
// stays for the next text, and stays where it is when the buffer is moved.
#pragma once

#include <algorithm>    // std::max
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <cstring>      // std::memcpy
#include <memory>       // std::unique_ptr
#include <string_view>  // std::string_view

namespace tessaline {

// The decimal digits of v, written at `out`, which must have room for 20
// characters (all of them may be written over); returns the end of the number.
char* write_decimal(char* out, std::uint64_t v);

class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(TextBuffer&& o) noexcept : data_(std::move(o.data_)), len_(o.len_), cap_(o.cap_) { o.len_ = o.cap_ = 0; }
  TextBuffer& operator=(TextBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    len_ = o.len_;
    cap_ = o.cap_;
    o.len_ = o.cap_ = 0;
    return *this;
  }

  // Room for n more bytes at the returned position; advance() commits them.
  char* room(std::size_t n) {
    if (n > cap_ - len_) grow(n);
    return data_.get() + len_;
  }
  void advance(std::size_t n) { len_ += n; }
  void append(std::string_view s) {
    if (!s.empty()) std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void push_back(char c) {
    *room(1) = c;
    ++len_;
  }

  std::size_t size() const { return len_; }
  const char* data() const { return data_.get(); }
  // Where the text at `at` (below size()) lies, to write over it in place.
  char* data_at(std::size_t at) { return data_.get() + at; }
  std::string_view view() const { return {data_.get(), len_}; }
  std::string_view view(std::size_t from, std::size_t to) const { return {data_.get() + from, to - from}; }
  // Forgets the text past `n`.
  void truncate(std::size_t n) { len_ = n < len_ ? n : len_; }
  // Forgets the text; keeps the memory unless it grew past `keep` bytes.
  void clear(std::size_t keep = std::size_t{1} << 20) {
    len_ = 0;
    if (cap_ > keep) {
      data_.reset();
      cap_ = 0;
    }
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    std::size_t cap = std::max(len_ + n, 2 * cap_ + 256);
    std::unique_ptr<char[]> bigger(new char[cap]);  // default-initialised: no zero-fill
    if (len_ != 0) std::memcpy(bigger.get(), data_.get(), len_);
    data_ = std::move(bigger);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace tessaline
