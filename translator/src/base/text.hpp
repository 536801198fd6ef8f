// Small text helpers shared by every layer.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view

namespace tessaline::translator {

// Text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tessaline::translator
