// The [translator.metrics] table: where /metrics and /health listen.
#pragma once

#include <string>  // std::string

namespace tessaline::translator {

struct HttpSettings {
  std::string bind = "127.0.0.1:9001";
  friend bool operator==(const HttpSettings&, const HttpSettings&) = default;
};

}  // namespace tessaline::translator
