#include "tessaline/decode/arena.hpp"

#include <algorithm>  // std::max

namespace tessaline {

namespace {
// Past this much retained memory a reset gives the blocks back.
constexpr std::size_t kRetainLimit = 8 * 1024 * 1024;
}  // namespace

void* Arena::allocate_slow(std::size_t bytes, std::size_t align) {
  // Move to the next retained block that fits, or add one.
  while (true) {
    if (!blocks_.empty() && block_ + 1 < blocks_.size()) {
      ++block_;
      used_ = 0;
    } else {
      std::size_t last = blocks_.empty() ? first_block_ / 2 : blocks_.back().size;
      std::size_t size = std::max(last * 2, bytes + align);
      blocks_.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(size), size});
      block_ = blocks_.size() - 1;
      used_ = 0;
    }
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + bytes <= blocks_[block_].size) {
      used_ = at + bytes;
      return blocks_[block_].data.get() + at;
    }
  }
}

void Arena::reset() {
  if (held() > kRetainLimit) blocks_.clear();
  block_ = 0;
  used_ = 0;
}

std::size_t Arena::held() const {
  std::size_t total = 0;
  for (const Block& b : blocks_) total += b.size;
  return total;
}

}  // namespace tessaline
