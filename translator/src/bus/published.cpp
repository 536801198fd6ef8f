/*
 * Frames an event's JSON text in one buffer that copies of the object share; the views handed out
 * last only while some copy holds it.
 */
#include "bus/published.hpp"

#include <cstring>  // std::memcpy

#include "tessaline/ipc/frame.hpp"

namespace tessaline::translator {

Published Published::from_json(std::string_view json) {
  // Copied once, behind its length, at its exact size.
  Published p;
  auto header = frame_header(json.size());
  if (!header) {
    // Only the text's size is kept, so that frame() can ask frame_header() again for the reason.
    p.size_ = json.size();
  } else {
    // Left uninitialised, as the two copies below fill it whole.
    auto bytes = std::make_shared_for_overwrite<char[]>(4 + json.size());
    std::memcpy(bytes.get(), header->data(), 4);
    std::memcpy(bytes.get() + 4, json.data(), json.size());
    p.bytes_ = std::move(bytes);
    p.size_ = 4 + json.size();
  }
  return p;
}

Result<std::string_view> Published::frame() const {
  if (!bytes_) {
    auto header = frame_header(size_);
    return fail(std::move(header.error()));
  }
  return std::string_view(bytes_.get(), size_);
}

std::string_view Published::json() const {
  return bytes_ ? std::string_view(bytes_.get() + 4, size_ - 4) : std::string_view();
}

}  // namespace tessaline::translator
