// The event bus's bounds, from the [translator] table.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t

namespace tessaline::translator {

struct BusSettings {
  std::size_t broadcast_buffer = 10000;
  // Past this many bytes of held events, the oldest go as lag does.
  std::uint64_t broadcast_buffer_bytes = 128u << 20;
  friend bool operator==(const BusSettings&, const BusSettings&) = default;
};

}  // namespace tessaline::translator
