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

struct VerifySettings {
  VerifyMode mode = VerifyMode::Off;
  identity::IdentitySettings identity;  // where the repositories' keys come from
  // The repositories' state; empty: "<cursor_path>.state".
  std::string state_path;
  friend bool operator==(const VerifySettings&, const VerifySettings&) = default;
};

}  // namespace tessaline::translator
