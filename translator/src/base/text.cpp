#include "base/text.hpp"

#include "tessaline/decode/bytes.hpp"
#include "tessaline/decode/error.hpp"

namespace tessaline::translator {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  Bytes rest = as_bytes(bytes);
  while (auto bad = check_utf8(rest)) {
    out.append(as_text(rest.first(bad->valid_up_to)));
    out.append("\xEF\xBF\xBD");
    std::size_t skip = bad->error_len ? *bad->error_len : rest.size() - bad->valid_up_to;
    rest = rest.subspan(bad->valid_up_to + skip);
  }
  out.append(as_text(rest));
  return out;
}

}  // namespace tessaline::translator
