// IPC framing: each event's JSON text behind its length, 4 bytes little-endian.
#pragma once

#include <array>    // std::array
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t
#include <string>   // std::string

#include "tessaline/result.hpp"

namespace tessaline {

// The largest payload written to a subscriber.
inline constexpr std::size_t MAX_FRAME_BYTES = 4194304;

// The four length bytes, or why a payload of `len` bytes cannot be framed.
Result<std::array<std::uint8_t, 4>> frame_header(std::size_t len);

}  // namespace tessaline
