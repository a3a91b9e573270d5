// I/O errors and byte writers of the catalog's files and of the safe whole
// file writes.
//
// IoError is the platform's error as the file functions report it: a kind
// (the few the callers tell apart) and the display text ("No such file or
// directory", "no free temp file name in /photos"). ByteWriter is what a
// content callback writes into; the writers behind it buffer and count.
//
//   catalog::ContentFn content = [&](catalog::ByteWriter& out) { return out.write(text); };
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace catalog {

class IoError {
 public:
  // replaced: a file the caller had open or had written is no longer the
  // file under its name (another program moved or copied one over it).
  enum class Kind : std::uint8_t { invalid_input, already_exists, interrupted, not_found, other, replaced };

  IoError(Kind kind, std::string text, int code = 0) : kind_(kind), code_(code), text_(std::move(text)) {}
  // from_errno: the error of a failed system call, with the system's text.
  static IoError from_errno(int code);

  Kind kind() const { return kind_; }
  // code: the errno value, 0 for errors made by the program itself.
  int code() const { return code_; }
  const std::string& message() const { return text_; }
  bool operator==(const IoError&) const = default;

 private:
  Kind kind_;
  int code_;
  std::string text_;
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

// ByteWriter: a sink of bytes that may fail.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  [[nodiscard]] virtual IoResult<> write(std::string_view bytes) = 0;
  [[nodiscard]] virtual IoResult<> flush() = 0;
};

// ContentFn: writes a file's content into the writer it is given.
using ContentFn = std::function<IoResult<>(ByteWriter&)>;

// BufferedWriter: gathers small writes into `capacity` bytes before passing
// them on; count() is the number of bytes accepted. flush() passes the
// buffer on and flushes the inner writer.
class BufferedWriter final : public ByteWriter {
 public:
  BufferedWriter(ByteWriter& inner, std::size_t capacity);
  [[nodiscard]] IoResult<> write(std::string_view bytes) override;
  [[nodiscard]] IoResult<> flush() override;
  // flush_buffer passes the buffer on without flushing the inner writer.
  [[nodiscard]] IoResult<> flush_buffer();
  std::uint64_t count() const { return count_; }

 private:
  ByteWriter& inner_;
  std::string buf_;
  std::size_t capacity_;
  std::uint64_t count_ = 0;
};

}  // namespace catalog
