// The program's version, also the package's; sent as the user agent.
#pragma once

namespace tessaline::translator {

inline constexpr const char* kVersion = TESSALINE_VERSION;

}  // namespace tessaline::translator
