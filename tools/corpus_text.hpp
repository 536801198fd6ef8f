// What the tools say about a file that does not hold whole corpus records.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <string>   // std::string

#include <fmt/format.h>

namespace tessaline::tools {

inline constexpr const char* kCorpusShape =
    "a corpus is a sequence of records, each a 4-byte little-endian length and one firehose message";

// A record at `offset` that does not fit: its 4-byte length is cut off
// (`len` absent), or it claims more than the `remain` bytes after it.
inline std::string bad_record_text(const std::string& path, std::size_t offset, const std::uint64_t* len,
                                   std::size_t remain) {
  if (offset == 0) {
    if (len == nullptr)
      return fmt::format("{} is not a corpus file: it holds {} bytes, too few for a record ({})", path, remain, kCorpusShape);
    return fmt::format("{} is not a corpus file: its first record claims {} bytes but {} follow ({})", path, *len,
                       remain, kCorpusShape);
  }
  if (len == nullptr)
    return fmt::format("truncated record length at offset {} (the file is cut short, or not a corpus)", offset);
  return fmt::format("truncated record at offset {}: length {} but {} bytes remain (the file is cut short, or not a "
                     "corpus)",
                     offset, *len, remain);
}

}  // namespace tessaline::tools
