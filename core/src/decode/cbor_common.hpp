// Pieces the two CBOR readers (frame items and strict records) share.
#pragma once

#include <algorithm>  // std::copy
#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint8_t, std::uint64_t
#include <cstring>    // std::memcpy
#include <vector>     // std::vector

#include "tessaline/decode/arena.hpp"

namespace tessaline::cbor_common {

// The big-endian argument of n (1, 2, 4 or 8) bytes.
inline std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Copies the data of an indefinite string into `out`. `p` is at the first
// chunk's head; the chunks were already checked to be definite and to fit.
inline void join_chunks(const std::uint8_t* p, std::uint8_t* out) {
  while (*p != 0xFF) {
    std::uint8_t ai = *p++ & 31;
    std::uint64_t len = ai;
    if (ai >= 24) {
      std::size_t n = std::size_t{1} << (ai - 24);
      len = read_be(p, n);
      p += n;
    }
    std::memcpy(out, p, len);
    out += len;
    p += len;
  }
}

// Children gather on a per-thread stack while their count is unknown; this
// moves those above `base` into the arena and pops them.
template <class T>
T* move_to_arena(std::vector<T>& stack, std::size_t base, Arena& arena) {
  std::size_t n = stack.size() - base;
  T* out = arena.alloc<T>(n);
  std::copy(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end(), out);
  stack.resize(base);
  return out;
}

// Empties a scratch stack after a read. A hostile message can grow it
// without bound, so past this many entries its memory is given back.
template <class T>
void settle_scratch(std::vector<T>& stack) {
  constexpr std::size_t kKeep = 1 << 16;
  stack.clear();
  if (stack.capacity() > kKeep) std::vector<T>().swap(stack);
}

}  // namespace tessaline::cbor_common
