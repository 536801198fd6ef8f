// The per-thread scratch stacks that the CBOR readers gather children on.
#pragma once

#include <cstddef>  // std::size_t
#include <vector>   // std::vector

namespace tessaline {

// Empties a scratch stack after a read. A hostile message can grow it
// without bound, so past this many entries its memory is given back.
template <class T>
void settle_scratch(std::vector<T>& stack) {
  constexpr std::size_t kKeep = 1 << 16;
  stack.clear();
  if (stack.capacity() > kKeep) std::vector<T>().swap(stack);
}

}  // namespace tessaline
