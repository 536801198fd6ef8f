// tessaline-decode: prints what the decoder makes of a recorded firehose.
//
// The input is a sequence of records, each a 4-byte little-endian length and
// one binary WebSocket message. For each message it prints "#frame <type>
// <seq|none>" and the event JSON lines, or "#error <class>".
#include <cerrno>        // errno
#include <cstdint>       // std::int64_t
#include <cstdio>        // std::fopen, std::fread
#include <charconv>      // std::from_chars
#include <cstring>       // std::strerror
#include <map>           // std::map
#include <string>        // std::string
#include <string_view>   // std::string_view
#include <vector>        // std::vector

#include <fmt/format.h>  // fmt::print

#include "tessaline/decode/frame.hpp"

namespace {

constexpr std::string_view kUsage = "Usage: tessaline-decode [--time-us N] [--detail] [--stats] FILE|-\n";

bool read_all(std::FILE* f, std::string& out) {
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return !std::ferror(f);
}

bool parse_i64(std::string_view s, std::int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t time_us = 1714000000123456;
  bool detail = false;
  bool stats = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--detail") {
      detail = true;
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "--time-us" || a.starts_with("--time-us=")) {
      std::string_view v;
      if (a == "--time-us") {
        if (i + 1 >= argc) {
          fmt::print(stderr, "error: --time-us needs a value\n{}", kUsage);
          return 2;
        }
        v = argv[++i];
      } else {
        v = a.substr(10);
      }
      if (!parse_i64(v, time_us)) {
        fmt::print(stderr, "error: invalid --time-us value '{}'\n{}", v, kUsage);
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (path == nullptr && (a == "-" || !a.starts_with("-"))) {
      path = argv[i];
    } else {
      fmt::print(stderr, "error: unexpected argument '{}'\n{}", a, kUsage);
      return 2;
    }
  }
  if (path == nullptr) {
    fmt::print(stderr, "error: no input file\n{}", kUsage);
    return 2;
  }

  std::string data;
  std::FILE* f = std::string_view(path) == "-" ? stdin : std::fopen(path, "rb");
  if (f == nullptr || !read_all(f, data)) {
    fmt::print(stderr, "error: cannot read {}: {}\n", path, std::strerror(errno));
    return 1;
  }
  if (f != stdin) std::fclose(f);

  std::map<std::string, std::uint64_t> frame_counts;
  std::map<std::string, std::uint64_t> error_counts;
  std::string out;
  out.reserve(1 << 20);
  std::size_t pos = 0;
  int status = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) {
      fmt::print(stderr, "error: truncated record length at offset {}\n", pos);
      status = 1;
      break;
    }
    auto* p = reinterpret_cast<const std::uint8_t*>(data.data() + pos);
    std::uint32_t len = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                        std::uint32_t{p[3]} << 24;
    if (data.size() - pos - 4 < len) {
      fmt::print(stderr, "error: truncated record at offset {}: length {} but {} bytes remain\n", pos, len,
                 data.size() - pos - 4);
      status = 1;
      break;
    }
    auto frame = tessaline::decode_frame(tessaline::Bytes(p + 4, len), time_us);
    pos += 4 + len;
    if (frame) {
      std::string_view type = tessaline::frame_type_label(frame->frame_type);
      out.append("#frame ");
      out.append(type);
      out.append(frame->seq ? fmt::format(" {}\n", *frame->seq) : std::string(" none\n"));
      for (const auto& e : frame->events) {
        tessaline::append_event_json(out, e);
        out.push_back('\n');
      }
      ++frame_counts[std::string(type)];
    } else {
      out.append("#error ");
      out.append(frame.error().class_label());
      if (detail) {
        out.push_back('\t');
        out.append(frame.error().debug());
      }
      out.push_back('\n');
      ++error_counts[std::string(frame.error().class_label())];
    }
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (stats) {
    for (const auto& [k, v] : frame_counts) fmt::print(stderr, "frame {} {}\n", k, v);
    for (const auto& [k, v] : error_counts) fmt::print(stderr, "error {} {}\n", k, v);
  }
  return status;
}
