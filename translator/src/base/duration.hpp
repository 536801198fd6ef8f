// Configured durations as steady-clock durations. Settings are unsigned
// 64-bit counts, far beyond what the clock can add to its current time: a
// huge value means "practically never", never an overflow.
#pragma once

#include <chrono>   // std::chrono
#include <cstdint>  // std::uint64_t

namespace tessaline::translator {

using SteadyClock = std::chrono::steady_clock;

// About 50 years: twice this still fits beside any uptime.
inline constexpr SteadyClock::duration kPracticallyNever = std::chrono::hours(24 * 365 * 50);

template <class Unit>
constexpr SteadyClock::duration saturating(std::uint64_t count) {
  constexpr auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<Unit>(kPracticallyNever).count());
  if (count >= limit) return kPracticallyNever;
  return std::chrono::duration_cast<SteadyClock::duration>(Unit(static_cast<typename Unit::rep>(count)));
}

constexpr SteadyClock::duration saturating_secs(std::uint64_t s) { return saturating<std::chrono::seconds>(s); }
constexpr SteadyClock::duration saturating_ms(std::uint64_t ms) { return saturating<std::chrono::milliseconds>(ms); }

}  // namespace tessaline::translator
