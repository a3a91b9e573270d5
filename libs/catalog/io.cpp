/*
 * Turns errno values into IoError and puts a buffer in front of another ByteWriter, which gets the
 * bytes in the order they were written.
 */
#include "catalog/io.hpp"

#include <cerrno>
#include <cstring>

namespace catalog {

IoError IoError::from_errno(int code) {
  Kind kind = Kind::other;
  switch (code) {
    case ENOENT:
      kind = Kind::not_found;
      break;
    case EEXIST:
      kind = Kind::already_exists;
      break;
    case EINTR:
      kind = Kind::interrupted;
      break;
    case EINVAL:
      kind = Kind::invalid_input;
      break;
    default:
      break;
  }
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not lie in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return IoError(kind, text != nullptr ? text : "unknown error", code);
}

BufferedWriter::BufferedWriter(ByteWriter& inner, std::size_t capacity) : inner_(inner), capacity_(capacity) {
  buf_.reserve(capacity);
}

IoResult<> BufferedWriter::write(std::string_view bytes) {
  // With a capacity of 8 and 5 bytes held, 4 more would make 9, so the 5 go out first and the 4
  // are held. A write of 8 would skip the buffer, but still after the held bytes.
  if (buf_.size() + bytes.size() > capacity_) {
    if (auto r = flush_buffer(); !r) return r;
    if (bytes.size() >= capacity_) {
      if (auto r = inner_.write(bytes); !r) return r;
      count_ += bytes.size();
      return {};
    }
  }
  buf_.append(bytes);
  count_ += bytes.size();
  return {};
}

IoResult<> BufferedWriter::flush_buffer() {
  if (buf_.empty()) return {};
  auto r = inner_.write(buf_);
  // Emptied after a failed write too, so a later flush doesn't send again bytes that may have
  // partly arrived.
  buf_.clear();
  return r;
}

IoResult<> BufferedWriter::flush() {
  if (auto r = flush_buffer(); !r) return r;
  return inner_.flush();
}

}  // namespace catalog
