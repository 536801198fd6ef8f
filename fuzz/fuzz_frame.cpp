// Fuzzes the whole frame decoder, holding what it says (events, texts,
// errors) to a plain reading of the same message, and decoding into one
// frame reused from input to input, as the service does.
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t
#include <cstdio>   // std::fprintf
#include <string>   // std::string

#include "frame_oracle.hpp"
#include "tessaline/decode/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::int64_t kTime = 1714000000123456;
  static tessaline::DecodedFrame frame;
  tessaline::Bytes message(data, size);
  auto decoded = tessaline::decode_frame(message, kTime, frame);
  std::string got;
  if (decoded) {
    got = tessaline::fuzz::frame_lines(frame.frame_type, frame.seq);
    std::string_view text = frame.text.view();
    for (const auto& e : frame.events) {
      // Every text lies in the frame's buffer, whole UTF-8.
      if (e.json.data() < text.data() || e.json.data() + e.json.size() > text.data() + text.size()) __builtin_trap();
      if (tessaline::check_utf8(tessaline::as_bytes(e.json))) __builtin_trap();
      got.append(e.json);
      got.push_back('\n');
    }
    if (frame.frame_type == tessaline::FrameType::Commit && !frame.commit.too_big &&
        frame.events.size() != frame.commit.ops.size())
      __builtin_trap();
  } else {
    got = decoded.error().debug();
  }
  auto oracle = tessaline::fuzz::oracle_frame(message, kTime);
  std::string want = oracle ? *oracle : oracle.error().debug();
  if (got != want) {
    std::fprintf(stderr, "decoder:\n%s\nplain reading:\n%s\n", got.c_str(), want.c_str());
    __builtin_trap();
  }
  return 0;
}
