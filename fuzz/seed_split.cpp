// Splits a recorded corpus (4-byte little-endian length, then the message)
// into one file per message, as seeds for the fuzzers.
#include <cstdint>   // std::uint32_t
#include <cstdio>    // std::fprintf
#include <fstream>   // std::ifstream, std::ofstream
#include <iterator>  // std::istreambuf_iterator
#include <string>    // std::string

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: seed_split CORPUS DIR\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0, n = 0;
  while (data.size() - pos >= 4) {
    auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
    std::uint32_t len = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    if (data.size() - pos - 4 < len) break;
    std::ofstream(std::string(argv[2]) + "/" + std::to_string(n++), std::ios::binary)
        .write(data.data() + pos + 4, len);
    pos += 4 + len;
  }
  std::printf("%zu seeds\n", n);
  return n > 0 ? 0 : 1;
}
