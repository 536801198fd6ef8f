// One event's IPC frame, encoded once and shared by every receiver.
#pragma once

#include <cstddef>      // std::size_t
#include <memory>       // std::shared_ptr
#include <string_view>  // std::string_view

#include "tessaline/result.hpp"

namespace tessaline::translator {

// An event as the bus holds it: its IPC frame (the 4-byte length and the
// JSON text), encoded once when it is published and shared read-only by
// every receiver. One allocation, freed when the last receiver lets go.
class Published {
 public:
  // From the event's JSON text.
  static Published from_json(std::string_view json);
  // The frame, or why the event cannot be framed (its text is too large).
  Result<std::string_view> frame() const;
  // The JSON text alone; empty when the event cannot be framed.
  std::string_view json() const;
  // How many hold this frame, the bus's ring included.
  long use_count() const { return bytes_.use_count(); }
  // The memory it holds: the frame, or nothing for one that cannot be framed.
  std::size_t held_bytes() const { return bytes_ ? size_ : 0; }

 private:
  std::shared_ptr<const char[]> bytes_;
  std::size_t size_ = 0;  // of the frame; of the JSON text when it cannot be framed
};

}  // namespace tessaline::translator
