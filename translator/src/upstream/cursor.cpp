/*
 * Keeps one signed 64-bit number in a text file and reads it back. A save creates missing
 * directories, writes and syncs a sibling file, closes it and only then renames it over the real
 * path, so a failure at an earlier step leaves the previous number in place. Its changes to the
 * file system go through the CursorSys table, while the directory test and the load call the
 * system directly. Errors travel as text made from errno, which has to be copied before a further
 * call can overwrite it.
 */
#include "upstream/cursor.hpp"

#include <cerrno>     // errno
#include <fcntl.h>    // ::open
#include <sys/stat.h> // ::mkdir, ::stat
#include <unistd.h>   // ::read, ::write, ::fsync, ::close

#include <cstdio>  // std::rename

#include <fmt/format.h>

#include "base/sys_error.hpp"
#include "tessaline/decode/bytes.hpp"

namespace tessaline::translator {

namespace {

// ::open is variadic, so its address does not fit the table's three-argument pointer.
int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t sys_write(int fd, const void* data, std::size_t len) { return ::write(fd, data, len); }

Error os_error(int err) { return Error(os_error_text(err)); }

// stat follows symbolic links, so a link to a directory passes; a failed stat counts as no
// directory.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "a/b" gives "a", "/a" gives "/", and a bare name gives an empty string, which create_dir_all
// takes as nothing to create.
std::string parent_of(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Tries the deepest directory first and climbs only on ENOENT. With neither part of "a/b" present,
// the first mkdir fails, the recursion makes "a", and the second mkdir makes "a/b".
Result<void> create_dir_all(const std::string& dir, const CursorSys& sys) {
  if (dir.empty() || dir == "/") return {};
  if (sys.mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    std::string parent = parent_of(dir);
    if (parent != dir) {
      if (auto r = create_dir_all(parent, sys); !r) return r;
      if (sys.mkdir(dir.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // Another creator, or a chain that existed already.
  if (is_dir(dir)) return {};
  return fail(os_error(err));
}

// The Unicode White_Space characters.
std::size_t space_len(std::string_view s, std::size_t i) {
  // The caller keeps i below s.size(). Without the cast, bytes from 0x80 up would be negative
  // where char is signed and match none of the lead bytes below.
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Zero past the end matches no expected byte, so a sequence cut short is not taken for a space.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = space_len(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Every white space character is at most three bytes long.
    std::size_t cut = 0;
    // Looks for a start whose character reaches exactly to the end. For a trailing E2 80 83,
    // lengths 1 and 2 begin on continuation bytes and give 0; length 3 matches and is cut.
    for (std::size_t n = 1; n <= 3 && n <= s.size() && cut == 0; ++n) {
      if (space_len(s, s.size() - n) == n) cut = n;
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

}  // namespace

const CursorSys& real_cursor_sys() {
  static const CursorSys sys{::mkdir, sys_open, sys_write, ::fsync, ::close, std::rename};
  return sys;
}

std::string temp_cursor_path(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // A dot in a directory name or at the start of the file name is no extension: "a.d/cur" becomes
  // "a.d/cur.cursor.tmp", while "d/cur.txt" becomes "d/cur.cursor.tmp".
  auto dot = path.find_last_of('.');
  if (dot != std::string::npos && dot > name_start) return path.substr(0, dot) + ".cursor.tmp";
  return path + ".cursor.tmp";
}

Result<void> save_cursor(const std::string& path, std::int64_t seq, const CursorSys& sys) {
  // c_str() would end at the NUL, and the calls would act on a different, shorter path.
  if (path.find('\0') != std::string::npos) return fail(Error("file name contained an unexpected NUL byte"));
  if (auto r = create_dir_all(parent_of(path), sys); !r) return r;
  std::string tmp = temp_cursor_path(path);
  // O_TRUNC clears what a failed earlier save may have left here.
  int fd = sys.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  std::string text = fmt::format("{}\n", seq);
  std::size_t done = 0;
  // write may take only part of the text, so each round continues from done. A return of 0 is an
  // error, since retrying it could loop forever.
  while (done < text.size()) {
    ssize_t n = sys.write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n == 0 ? EIO : errno;
      sys.close(fd);
      if (n == 0) return fail(Error("failed to write whole buffer"));
      return fail(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  int rc;
  do {
    rc = sys.fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    sys.close(fd);
    return fail(os_error(err));
  }
  if (sys.close(fd) != 0) return fail(os_error(errno));
  if (sys.rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return fail(Error("cannot parse integer from empty string"));
  bool negative = s.front() == '-';
  // Only one sign is removed, so "+-5" fails at the second sign and a lone "-" fails as empty.
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return fail(Error("invalid digit found in string"));
  // Accumulate towards the sign so that the smallest value fits.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(Error("invalid digit found in string"));
    int d = c - '0';
    // "-42" runs 0, -4, -42. Going down directly reaches -9223372036854775808, whose positive
    // counterpart would overflow.
    if (__builtin_mul_overflow(v, 10, &v) || (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)))
      return fail(Error(negative ? "number too small to fit in target type" : "number too large to fit in target type"));
  }
  return v;
}

Result<std::optional<std::int64_t>> load_cursor(const std::string& path, int* open_errno) {
  if (path.find('\0') != std::string::npos) return fail(Error("file name contained an unexpected NUL byte"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::int64_t>();
    // Left untouched for a missing file, which is no error here, and for failures after the open.
    if (open_errno) *open_errno = errno;
    return fail(os_error(errno));
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each read, so memory use stays within one buffer of the limit; a file of
    // exactly the limit passes.
    if (text.size() > kMaxCursorFileBytes) {
      // It holds one number: anything this large is not a cursor file.
      ::close(fd);
      return fail(Error(fmt::format("the cursor file is larger than {} bytes", kMaxCursorFileBytes)));
    }
  }
  ::close(fd);
  if (check_utf8(as_bytes(text))) return fail(Error("stream did not contain valid UTF-8"));
  std::string_view body = trim(text);
  if (body.empty()) return std::optional<std::int64_t>();
  auto v = parse_i64(body);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

}  // namespace tessaline::translator
