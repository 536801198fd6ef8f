#include "tessaline/ipc/frame.hpp"

#include <cstdint>  // UINT32_MAX

#include <fmt/format.h>

namespace tessaline {

Result<std::array<std::uint8_t, 4>> frame_header(std::size_t len) {
  if (len > UINT32_MAX) return fail(Error("frame exceeds u32"));
  if (len > MAX_FRAME_BYTES) return fail(Error(fmt::format("frame {} bytes exceeds MAX_FRAME_BYTES={}", len, MAX_FRAME_BYTES)));
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                     static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
}

}  // namespace tessaline
