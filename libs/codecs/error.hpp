// codecs::Error, the one error of every image decoder and encoder, and
// codecs::sniff::Format, the kinds of image file the program tells apart.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace codecs {

// Bytes is a read-only view of a file's contents.
using Bytes = std::span<const std::uint8_t>;

namespace sniff {

// Format is the kind of an image file, in the order the sniffer names them.
enum class Format : std::uint8_t {
  Jpeg,
  Png,
  Tiff,
  WebP,
  Avif,
  Heif,
  Jxl,
  Gif,
  Bmp,
  Psd,
  RawTiffLike,
  RawOther,
};

// name is the variant name ("Jpeg", "WebP", "RawTiffLike"), as error texts
// print it.
std::string_view name(Format format);

}  // namespace sniff

class Error {
 public:
  enum class Kind : std::uint8_t { Unrecognised, Unsupported, Malformed, TooLarge, Encode, Refused, Cancelled };

  static Error unrecognised() { return Error(Kind::Unrecognised, sniff::Format::Jpeg, {}, 0, 0); }
  static Error unsupported(sniff::Format format, std::string reason) {
    return Error(Kind::Unsupported, format, std::move(reason), 0, 0);
  }
  static Error malformed(sniff::Format format, std::string message) {
    return Error(Kind::Malformed, format, std::move(message), 0, 0);
  }
  // cannot_hold: a file whose `held` bytes of image data are too few for
  // the picture its header claims.
  static Error cannot_hold(sniff::Format format, std::uint64_t held, std::uint64_t width, std::uint64_t height) {
    return malformed(format, std::to_string(held) + " bytes of image data cannot hold " + std::to_string(width) +
                                 "\u00d7" + std::to_string(height) + " pixels");
  }
  static Error too_large(std::uint64_t width, std::uint64_t height) {
    return Error(Kind::TooLarge, sniff::Format::Jpeg, {}, width, height);
  }
  static Error encode(std::string message) { return Error(Kind::Encode, sniff::Format::Jpeg, std::move(message), 0, 0); }
  // refused: a file its decoder stopped reading for the work it asks
  // (more scans than any picture needs, more processor time than its
  // pixels take); cancelled: a decode whose work was cancelled meanwhile.
  static Error refused(sniff::Format format, std::string reason) {
    return Error(Kind::Refused, format, std::move(reason), 0, 0);
  }
  static Error cancelled() { return Error(Kind::Cancelled, sniff::Format::Jpeg, {}, 0, 0); }

  Kind kind() const { return kind_; }
  // format is meaningful for Unsupported and Malformed.
  sniff::Format format() const { return format_; }
  // detail is the reason (Unsupported) or the message (Malformed, Encode).
  const std::string& detail() const { return detail_; }
  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }

  // message is the display text: "unrecognised image format", "{format}
  // decoding is not supported: {reason}", "malformed {format} data:
  // {message}", "image too large: {w}×{h}", "encode error: {message}",
  // "{format} file refused: {reason}" or "cancelled".
  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, sniff::Format format, std::string detail, std::uint64_t width, std::uint64_t height)
      : kind_(kind), format_(format), detail_(std::move(detail)), width_(width), height_(height) {}

  Kind kind_;
  sniff::Format format_;
  std::string detail_;
  std::uint64_t width_;
  std::uint64_t height_;
};

}  // namespace codecs
