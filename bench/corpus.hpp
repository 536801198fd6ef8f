// The bench-10k corpus, loaded once and split into its messages.
#pragma once

#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint8_t, std::uint32_t
#include <fstream>    // std::ifstream
#include <iterator>   // std::istreambuf_iterator
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string
#include <vector>     // std::vector

#include "tessaline/decode/bytes.hpp"

namespace tessaline::bench {

struct Corpus {
  std::string data;
  std::vector<Bytes> frames;  // views into `data`
  std::size_t bytes = 0;      // of all frames, without the length prefixes
};

inline const Corpus& corpus() {
  static const Corpus loaded = [] {
    Corpus c;
    std::ifstream in(TESSALINE_SHARED_DIR "/corpora/bench-10k.bin", std::ios::binary);
    if (!in) throw std::runtime_error("cannot open bench-10k.bin");
    c.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto* p = reinterpret_cast<const std::uint8_t*>(c.data.data());
    for (std::size_t pos = 0; pos + 4 <= c.data.size();) {
      std::uint32_t len = p[pos] | p[pos + 1] << 8 | p[pos + 2] << 16 | static_cast<std::uint32_t>(p[pos + 3]) << 24;
      c.frames.emplace_back(p + pos + 4, len);
      c.bytes += len;
      pos += 4 + len;
    }
    return c;
  }();
  return loaded;
}

}  // namespace tessaline::bench
