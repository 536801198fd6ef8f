// The cursor file: the last processed sequence number as decimal text and a
// line feed, replaced whole through a temporary sibling and a rename.
#pragma once

#include <cstdint>      // std::int64_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <sys/types.h>  // mode_t, ssize_t

#include "tessaline/result.hpp"

namespace tessaline::translator {

// The system calls a save makes; tests replace them to reach the failure paths.
struct CursorSys {
  int (*mkdir)(const char* path, mode_t mode);
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t len);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};

const CursorSys& real_cursor_sys();

// The temporary file: the extension replaced by "cursor.tmp" (or appended).
std::string temp_cursor_path(const std::string& path);

// Directory chain, temporary file, complete write, fsync, rename. The error
// message is the failed call's system error.
Result<void> save_cursor(const std::string& path, std::int64_t seq, const CursorSys& sys = real_cursor_sys());

// The most a cursor file may hold, white space included.
inline constexpr std::size_t kMaxCursorFileBytes = 64 * 1024;

// No value when the file is missing or holds only white space; an error
// past kMaxCursorFileBytes. When the file cannot be opened, `open_errno`
// (if given) receives the system's error number.
Result<std::optional<std::int64_t>> load_cursor(const std::string& path, int* open_errno = nullptr);

// The signed decimal reader: optional sign, digits, nothing else.
Result<std::int64_t> parse_i64(std::string_view text);

}  // namespace tessaline::translator
