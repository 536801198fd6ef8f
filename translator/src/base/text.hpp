// Small text helpers shared by every layer.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view

namespace tessaline::translator {

// Text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// An address as it may be shown: any user and password, and the value of a
// query parameter that carries a secret (token, password, secret, key),
// replaced by "[redacted]".
std::string redact_url(std::string_view url);

}  // namespace tessaline::translator
