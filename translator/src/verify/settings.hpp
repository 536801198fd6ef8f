// The verifier's settings, as the configuration gives them.
#pragma once

#include <cstdint>      // std::uint8_t
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "identity/settings.hpp"

namespace tessaline::translator {

enum class VerifyMode : std::uint8_t {
  Off,      ///< nothing checked: the relay is trusted
  Audit,    ///< everything checked, failures counted and logged, every event emitted
  Enforce,  ///< a frame that fails emits no event
};

// "off", "audit", "enforce".
constexpr std::string_view to_string(VerifyMode m) {
  switch (m) {
    case VerifyMode::Off: return "off";
    case VerifyMode::Audit: return "audit";
    case VerifyMode::Enforce: return "enforce";
  }
  return "off";
}

// What enforce does with a frame whose key cannot be had for now.
enum class Unresolvable : std::uint8_t {
  Hold,  ///< a did:plc frame waits while the PLC directory fails (the reader stops); a did:web one is refused
  Pass,  ///< emitted, counted as unresolvable
  Drop,  ///< refused, counted as unresolvable
};

// "hold", "pass", "drop".
constexpr std::string_view to_string(Unresolvable u) {
  switch (u) {
    case Unresolvable::Hold: return "hold";
    case Unresolvable::Pass: return "pass";
    case Unresolvable::Drop: return "drop";
  }
  return "hold";
}

struct VerifySettings {
  VerifyMode mode = VerifyMode::Off;
  Unresolvable unresolvable = Unresolvable::Hold;
  identity::IdentitySettings identity;  // where the repositories' keys come from
  // The repositories' state; empty: "<cursor_path>.state".
  std::string state_path;
  friend bool operator==(const VerifySettings&, const VerifySettings&) = default;
};

}  // namespace tessaline::translator
