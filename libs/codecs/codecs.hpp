// codecs: the entry points through which every ordinary image file enters
// the program.
//
// decode and read_header sniff the bytes and dispatch to the format's
// reader in the registry (one unit per format: jpeg, png_codec, webp,
// other (GIF, BMP), tiff_codec, psd, heif_codec (HEIF still images through
// libs/heif) and jxl (JPEG XL through libjxl)); camera raws and AVIF files
// are recognised and refused. Each entry point runs its reader inside a guard that turns a
// fault into an ordinary error, and keeps no state between calls.
#pragma once

#include <optional>
#include <span>

#include "codecs/decoded.hpp"

namespace codecs {

// decode decodes an image file.
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes bytes, const DecodeOptions& options);

// read_header reads the size, orientation and kind of an image file;
// formats without a header reader are decoded at 64 x 64 at most.
[[nodiscard]] std::expected<Header, Error> read_header(Bytes bytes);

// decode_jpeg_with_fallback decodes bytes as a JPEG without sniffing; the
// hint is the colour space of a file that says nothing of its own (the
// previews embedded in raw files).
[[nodiscard]] std::expected<Decoded, Error> decode_jpeg_with_fallback(Bytes bytes, const DecodeOptions& options,
                                                                      std::optional<space::NamedSpace> hint);

// decode_unguarded and read_header_unguarded: the dispatch, without the
// guard.
[[nodiscard]] std::expected<Decoded, Error> decode_unguarded(Bytes bytes, sniff::Format format,
                                                             const DecodeOptions& options);
[[nodiscard]] std::expected<Header, Error> read_header_unguarded(Bytes bytes, sniff::Format format);

// Reader is one format's row of the registry: its decoder, and its header
// reader when it has one.
struct Reader {
  sniff::Format format;
  std::expected<Decoded, Error> (*decode)(Bytes, const DecodeOptions&);
  std::expected<Dims, Error> (*header)(Bytes);  // null: header by a small decode
};

// readers is the registry, one row per format in Format order.
std::span<const Reader> readers();

}  // namespace codecs
