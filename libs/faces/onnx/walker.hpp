// A bounded reader of protocol-buffer fields over model bytes in memory or
// a file read through an 8 KiB buffer. Shared by the model probe and the
// graph loader; every length and count it meets is checked against the
// input before anything is read.
//
//   onnx::Walker w(onnx::Walker::memory(bytes));
//   while (auto f = w.next(end)) { if (!*f) break; ... }
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace faces::onnx {

// ProbeError: Io carries the system's read error, Invalid one fixed text.
struct ProbeError {
  enum class Kind { Io, Invalid };
  Kind kind = Kind::Invalid;
  std::string message;
  static ProbeError invalid(std::string_view m) { return {Kind::Invalid, std::string(m)}; }
  static ProbeError io(std::string_view m) { return {Kind::Io, std::string(m)}; }
  // display: "not an ONNX model: ..." or "could not read the model: ...".
  std::string display() const;
  bool operator==(const ProbeError&) const = default;
};

template <class T>
using Result = std::expected<T, ProbeError>;

struct Varint { std::uint64_t value; };
struct Fixed64 { std::uint64_t value; };
struct Fixed32 { std::uint32_t value; };
struct Delimited { std::uint64_t start, end; };

struct Field {
  std::uint32_t number = 0;
  std::variant<Varint, Fixed64, Delimited, Fixed32> value;
};

// Source: where the walker reads from. read() returns the bytes read (fewer
// at the end of the input) or the system's error text.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t position() const = 0;
  virtual Result<void> seek(std::uint64_t offset) = 0;
  virtual Result<std::size_t> read(char* out, std::size_t n) = 0;
};

class Walker {
 public:
  static constexpr std::uint32_t kMaxFields = 5'000'000;
  static constexpr std::size_t kMaxString = 4096;

  Walker(std::unique_ptr<Source> source, std::uint64_t limit);
  static std::unique_ptr<Source> memory(std::string_view bytes);
  // file: the open file, read through an 8 KiB buffer; the walker closes it.
  static std::unique_ptr<Source> file(std::FILE* f);

  // next: the next field of the message ending at `end`, or nothing at its end.
  Result<std::optional<Field>> next(std::uint64_t end);
  Result<std::string> string(std::uint64_t start, std::uint64_t end);
  Result<std::uint64_t> varint();
  // bytes: the payload [start, end) as it is (the position moves to end).
  Result<std::string> bytes(std::uint64_t start, std::uint64_t end);

  std::uint64_t position() const { return source_->position(); }
  Result<void> seek(std::uint64_t offset) { return source_->seek(offset); }
  std::uint64_t limit() const { return limit_; }
  std::uint32_t fields() const { return fields_; }

 private:
  Result<void> fixed(char* out, std::size_t n, std::uint64_t end);
  std::unique_ptr<Source> source_;
  std::uint64_t limit_;
  std::uint32_t fields_ = 0;
};

}  // namespace faces::onnx
