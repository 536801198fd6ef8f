// tessaline-decode: prints what the decoder makes of a recorded firehose.
//
// The input is a sequence of records, each a 4-byte little-endian length and
// one binary WebSocket message. For each message it prints "#frame <type>
// <seq|none>" and the event JSON lines, or "#error <class>".
#include <fcntl.h>       // open
#include <unistd.h>      // read, close

#include <array>         // std::array
#include <cerrno>        // errno
#include <cstdint>       // std::int64_t
#include <cstdio>        // std::fopen, std::fread
#include <charconv>      // std::from_chars, std::to_chars
#include <cstring>       // std::strerror
#include <map>           // std::map
#include <memory>        // std::make_unique_for_overwrite
#include <algorithm>     // std::max
#include <string>        // std::string
#include <string_view>   // std::string_view
#include <vector>        // std::vector

#include <fmt/format.h>  // fmt::print

#include "corpus_text.hpp"
#include "tessaline/decode/frame.hpp"

namespace {

constexpr std::string_view kUsage = "Usage: tessaline-decode [--time-us N] [--detail] [--stats] FILE|-\n";
constexpr std::string_view kHelp = R"(
Decodes a recorded firehose and prints what tessaline-translator would make of
each message. FILE is a corpus file (records of a 4-byte little-endian length
and one WebSocket message, as tessaline-capture writes them); - reads standard
input.

For each message it prints "#frame <type> <seq|none>" and then the JSON of each
event, or "#error <class>" for a message that does not decode.

Options:
  --time-us N   the events' time_us field (default 1714000000123456, so that
                the output is the same on every run)
  --detail      adds the decode error after each #error line
  --stats       prints totals by frame type and error class on standard error
  -h, --help    prints this text

Exit status: 0 when every record was read (undecodable messages included), 1
when FILE cannot be read or is not a corpus (the offset of the record that
does not fit is named), 2 for a bad argument.
)";

constexpr std::size_t kReadBytes = std::size_t{256} << 10;
constexpr std::size_t kOutBytes = std::size_t{64} << 10;

// The input, read a few megabytes at a time rather than whole, so that a
// large corpus costs neither its size in memory nor a pass before decoding.
class Input {
 public:
  explicit Input(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBytes)), cap_(kReadBytes) {}
  ~Input() {
    if (fd_ != STDIN_FILENO) ::close(fd_);
  }

  // Whether `n` bytes are available at data(); false at the end of the
  // input (or on a read error: failed()).
  bool fill(std::size_t n) {
    while (end_ - at_ < n) {
      if (eof_ || err_ != 0) return false;
      if (cap_ - at_ < n) {
        // Move the rest to the front, growing for a record larger than the buffer.
        std::size_t need = std::max(n, kReadBytes);
        if (need > cap_) {
          auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(need);
          std::memcpy(bigger.get(), buf_.get() + at_, end_ - at_);
          buf_ = std::move(bigger);
          cap_ = need;
        } else {
          std::memmove(buf_.get(), buf_.get() + at_, end_ - at_);
        }
        end_ -= at_;
        at_ = 0;
      }
      ssize_t r = ::read(fd_, buf_.get() + end_, cap_ - end_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err_ = errno;
      if (r == 0) eof_ = true;
      if (r > 0) end_ += static_cast<std::size_t>(r);
    }
    return true;
  }
  const std::uint8_t* data() const { return buf_.get() + at_; }
  std::size_t available() const { return end_ - at_; }
  void consume(std::size_t n) {
    at_ += n;
    offset_ += n;
  }
  // Of data() in the whole input.
  std::size_t offset() const { return offset_; }
  bool failed() const { return err_ != 0; }
  int error() const { return err_; }

 private:
  int fd_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_;
  std::size_t at_ = 0, end_ = 0, offset_ = 0;
  bool eof_ = false;
  int err_ = 0;
};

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
      fmt::print("{}{}", kUsage, kHelp);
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

  int fd = std::string_view(path) == "-" ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fmt::print(stderr, "error: cannot read {}: {}\n", path, std::strerror(errno));
    return 1;
  }
  Input in(fd);

  std::array<std::uint64_t, 6> frame_counts{};  // by FrameType
  std::map<std::string, std::uint64_t> error_counts;
  std::string out;
  out.reserve(kOutBytes + (1 << 16));
  tessaline::DecodedFrame frame;  // reused: its memory stays from frame to frame
  int status = 0;
  while (true) {
    if (!in.fill(4)) {
      if (in.failed()) break;
      if (in.available() != 0) {
        fmt::print(stderr, "error: {}\n", tessaline::tools::bad_record_text(path, in.offset(), nullptr, in.available()));
        status = 1;
      }
      break;
    }
    const std::uint8_t* p = in.data();
    std::uint32_t len = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                        std::uint32_t{p[3]} << 24;
    if (!in.fill(4 + std::size_t{len})) {
      if (in.failed()) break;
      std::uint64_t claimed = len;
      fmt::print(stderr, "error: {}\n",
                 tessaline::tools::bad_record_text(path, in.offset(), &claimed, in.available() - 4));
      status = 1;
      break;
    }
    auto decoded = tessaline::decode_frame(tessaline::Bytes(in.data() + 4, len), time_us, frame);
    in.consume(4 + std::size_t{len});
    if (decoded) {
      // "#frame <type> <seq|none>", composed here and appended once.
      char line[64];
      std::memcpy(line, "#frame ", 7);
      std::string_view type = tessaline::frame_type_label(frame.frame_type);
      char* w = std::copy(type.begin(), type.end(), line + 7);
      *w++ = ' ';
      if (!frame.seq) {
        w = std::copy_n("none", 4, w);
      } else if (*frame.seq < 0) {
        w = std::to_chars(w, line + sizeof line, *frame.seq).ptr;
      } else {
        w = tessaline::write_decimal(w, static_cast<std::uint64_t>(*frame.seq));
      }
      *w++ = '\n';
      out.append(line, static_cast<std::size_t>(w - line));
      for (const auto& e : frame.events) {
        out.append(e.json);
        out.push_back('\n');
      }
      ++frame_counts[static_cast<std::size_t>(frame.frame_type)];
    } else {
      out.append("#error ");
      out.append(decoded.error().class_label());
      if (detail) {
        out.push_back('\t');
        out.append(decoded.error().debug());
      }
      out.push_back('\n');
      ++error_counts[std::string(decoded.error().class_label())];
    }
    if (out.size() > kOutBytes) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  if (in.failed()) {
    fmt::print(stderr, "error: cannot read {}: {}\n", path, std::strerror(in.error()));
    status = 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (stats) {
    // In the order of their labels, as before.
    std::map<std::string_view, std::uint64_t> by_label;
    for (std::size_t t = 0; t < frame_counts.size(); ++t)
      if (frame_counts[t] != 0) by_label[tessaline::frame_type_label(static_cast<tessaline::FrameType>(t))] = frame_counts[t];
    for (const auto& [k, v] : by_label) fmt::print(stderr, "frame {} {}\n", k, v);
    for (const auto& [k, v] : error_counts) fmt::print(stderr, "error {} {}\n", k, v);
  }
  return status;
}
