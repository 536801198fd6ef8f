// IEEE half precision to double, for CBOR's 16-bit floats.
#pragma once

#include <bit>      // std::bit_cast
#include <cmath>    // std::ldexp
#include <cstdint>  // std::uint16_t
#include <limits>   // std::numeric_limits

namespace tessaline {

inline double half_to_double(std::uint16_t h) {
  int exp = (h >> 10) & 0x1F;
  int mant = h & 0x3FF;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp == 31) {
    v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    v = std::ldexp(mant + 1024, exp - 25);
  }
  return (h & 0x8000) ? -v : v;
}

}  // namespace tessaline
