/*
 * Turns codec errors and image format tags into text. The kind of an error picks the sentence and
 * which stored fields go into it: the detail, the format name through sniff::name, or the width
 * and height. The encoder tests compare some of these texts exactly, so rewording them breaks
 * those tests.
 */
#include "codecs/error.hpp"

namespace codecs {

std::string_view sniff::name(Format format) {
  switch (format) {
    case Format::Jpeg: return "Jpeg";
    case Format::Png: return "Png";
    case Format::Tiff: return "Tiff";
    case Format::WebP: return "WebP";
    case Format::Avif: return "Avif";
    case Format::Heif: return "Heif";
    case Format::Jxl: return "Jxl";
    case Format::Gif: return "Gif";
    case Format::Bmp: return "Bmp";
    case Format::Psd: return "Psd";
    case Format::RawTiffLike: return "RawTiffLike";
    case Format::RawOther: return "RawOther";
  }
  // Reached only by a value that matches none of the cases above.
  return "Unknown";
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::Unrecognised:
      return "unrecognised image format";
    case Kind::Unsupported:
      return std::string(sniff::name(format_)) + " decoding is not supported: " + detail_;
    case Kind::Malformed:
      return "malformed " + std::string(sniff::name(format_)) + " data: " + detail_;
    case Kind::TooLarge:
      return "image too large: " + std::to_string(width_) + "\u00d7" + std::to_string(height_);
    case Kind::Encode:
      return "encode error: " + detail_;
    case Kind::Refused:
      return std::string(sniff::name(format_)) + " file refused: " + detail_;
    case Kind::Cancelled:
      return "cancelled";
  }
  return "image codec error";
}

}  // namespace codecs
