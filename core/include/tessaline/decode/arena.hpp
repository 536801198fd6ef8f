// A bump allocator for item trees that live for one decode call. Blocks are
// kept across resets, so steady-state decoding allocates nothing.
#pragma once

#include <cstddef>  // std::size_t, std::byte
#include <memory>   // std::unique_ptr
#include <new>      // std::bad_alloc
#include <vector>   // std::vector

namespace tessaline {

class Arena {
 public:
  explicit Arena(std::size_t first_block = 16 * 1024) : first_block_(first_block) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // Moving keeps every allocation where it is.
  Arena(Arena&&) = default;
  Arena& operator=(Arena&&) = default;

  template <class T>
  T* alloc(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }

  void* allocate(std::size_t bytes, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (block_ < blocks_.size() && at + bytes <= blocks_[block_].size) {
      used_ = at + bytes;
      return blocks_[block_].data.get() + at;
    }
    return allocate_slow(bytes, align);
  }

  // Forgets every allocation; keeps the blocks unless they grew very large.
  void reset();
  // The bytes of the blocks it holds: what its allocations cost at most twice.
  std::size_t held() const;

 private:
  struct Block {
    std::unique_ptr<std::byte[]> data;
    std::size_t size;
  };
  void* allocate_slow(std::size_t bytes, std::size_t align);

  std::size_t first_block_;
  std::vector<Block> blocks_;
  std::size_t block_ = 0;
  std::size_t used_ = 0;
};

}  // namespace tessaline
