// The sink's own record of what the stream acknowledged, beside the cursor
// file: an empty or expired stream does not make it publish again.
#include "nats_sink/internal.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
using namespace nats_detail;

// The record: "epoch E" and, once anything was acknowledged, "acked E SEQ
// INDEX STREAM_SEQ", one per line.
Result<void> NatsSink::load_record() {
  // With no path the sink keeps no record: record_ stays at epoch 0 with nothing acknowledged.
  if (record_path_.empty()) return {};
  int fd = ::open(record_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file that does not exist yet is the normal first start, not an error: the defaults stand.
    if (errno == ENOENT) return {};
    return fail(Error(fmt::format("{} (os error {})", std::strerror(errno), errno)));
  }
  std::string text(4096, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return fail(Error(fmt::format("{} (os error {})", std::strerror(errno), errno)));
  text.resize(static_cast<std::size_t>(n));
  // Filled aside and copied to record_ only at the end, so a bad line leaves no half-read state
  // behind.
  Record r;
  bool epoch = false;
  for (std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    auto words = split(line, ' ');
    std::vector<std::string_view> w(words.begin(), words.end());
    auto num = [](std::string_view t, auto& out) {
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      // The whole word must be the number: "12" passes, "12x" and an empty word do not.
      return ec == std::errc() && end == t.data() + t.size();
    };
    if (w.size() == 2 && w[0] == "epoch" && num(w[1], r.epoch)) {
      epoch = true;
    } else if (w.size() == 5 && w[0] == "acked") {
      nats::Position p;
      // "acked 2 900 1 57" reads as epoch 2, seq 900, index 1, stored at stream sequence 57.
      if (!num(w[1], p.epoch) || !num(w[2], p.seq) || !num(w[3], p.index) || !num(w[4], r.stream_seq))
        return fail(Error(fmt::format("malformed line {:?}", std::string(line))));
      r.acked = p;
    } else {
      return fail(Error(fmt::format("malformed line {:?}", std::string(line))));
    }
  }
  // An empty file ends here too; create() logs the error and goes on with a default record.
  if (!epoch) return fail(Error("no epoch line"));
  record_ = r;
  return {};
}

void NatsSink::save_record(const Record& r) {
  if (record_path_.empty()) return;
  std::string text = fmt::format("epoch {}\n", r.epoch);
  if (r.acked) text += fmt::format("acked {} {} {} {}\n", r.acked->epoch, r.acked->seq, r.acked->index, r.stream_seq);
  // Written beside the record and renamed over it, so a reader finds the old text or the new,
  // never a part.
  const std::string tmp = record_path_ + ".tmp";
  auto write_all = [&]() -> int {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before close(), which may set errno itself.
        int e = errno;
        ::close(fd);
        return e;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Synced before the rename: otherwise a crash could leave the record's name on data that never
    // reached the disk.
    int e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (e == 0 && std::rename(tmp.c_str(), record_path_.c_str()) != 0) e = errno;
    return e;
  };
  int e = write_all();
  if (e == ENOENT) {
    // The cursor file's directory, made on its first save: made here too.
    auto slash = record_path_.rfind('/');
    // Only the last directory level is made, and its result is not checked: the second write_all()
    // reports what still fails.
    if (slash != std::string::npos && slash > 0) ::mkdir(record_path_.substr(0, slash).c_str(), 0755);
    e = write_all();
  }
  if (e != 0 && !record_failing_) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS sink record not saved",
                  {log::str("path", lossy_utf8(record_path_)),
                   log::display("err", fmt::format("{} (os error {})", std::strerror(e), e))});
  }
  // A save that succeeds clears this, so the next failure is logged again.
  record_failing_ = e != 0;
}

}  // namespace tessaline::translator
