// Fuzzes the whole frame decoder and the event writer on what it returns.
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t
#include <string>   // std::string

#include "tessaline/decode/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = tessaline::decode_frame(tessaline::Bytes(data, size), 1714000000123456);
  std::string out;
  if (frame) {
    for (const auto& e : frame->events) tessaline::append_event_json(out, e);
  } else {
    out = frame.error().debug();
  }
  return 0;
}
