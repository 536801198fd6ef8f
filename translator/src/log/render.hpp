// Rendering shared by the logger and render(): appends one line to `out`.
#pragma once

#include <initializer_list>  // std::initializer_list
#include <string>            // std::string
#include <string_view>       // std::string_view

#include "log/log.hpp"

namespace tessaline::log {

void render_into(std::string& out, const Options& o, std::string_view timestamp, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields);

}  // namespace tessaline::log
