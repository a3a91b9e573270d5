// EXIF: the reader that turns a TIFF structure (IFD0, its EXIF and GPS
// directories, and the IPTC and XMP blocks IFD0 may carry) into a metadata
// record, and the writer of the small EXIF block of exported files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "meta/metadata.hpp"
#include "tiff/tiff.hpp"

namespace tiff::writer {
struct IfdBuilder;
}

namespace meta::exif {

// read_exif reads an EXIF block (an optional "Exif\0" header of six bytes
// is skipped); the empty record when it is not a readable TIFF structure.
Metadata read_exif(std::span<const std::uint8_t> bytes);

// try_read_exif is read_exif with the TIFF reader's error passed through.
[[nodiscard]] std::expected<Metadata, tiff::TiffError> try_read_exif(std::span<const std::uint8_t> bytes);

// from_tiff reads a parsed structure; every missing, unreadable or
// out-of-range value leaves its field absent.
Metadata from_tiff(const tiff::Tiff& tiff);

// text is an entry's text trimmed of white space; none for a missing
// directory or tag, a non-text entry or an empty result.
std::optional<std::string> text(const tiff::Ifd* ifd, std::uint16_t tag);

// write_exif builds the EXIF block of an exported file: a little-endian
// classic TIFF with IFD0, an EXIF directory and, with a position, a GPS
// directory; empty when the TIFF writer fails.
std::vector<std::uint8_t> write_exif(const Metadata& metadata);

// Picture: what the EXIF standard requires a file's block to say of the
// picture the file holds.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::uint16_t ppi = 0;  // 0: no resolution
  bool srgb = true;       // ColorSpace 1 (sRGB), else 0xFFFF (uncalibrated)
  bool jpeg = false;      // JPEG data: components, pixel size, YCbCr positioning
};
// write_exif for a picture: with the tags the EXIF standard requires of it
// besides, the resolution (and for a JPEG the YCbCr positioning) in IFD0,
// the FlashPix version and colour space (and for a JPEG the components and
// the pixel size) in the EXIF directory.
std::vector<std::uint8_t> write_exif(const Metadata& metadata, const Picture& picture);

// add_exif_directory puts under `ifd` (tag 34665) the EXIF directory of
// write_exif: version, capture dates with their fraction and UTC offset,
// exposure time, f-number, focal length, ISO, exposure bias and the lens
// (and, with a picture, what the standard requires of it).
void add_exif_directory(tiff::writer::IfdBuilder& ifd, const Metadata& metadata, const Picture* picture = nullptr);
// add_gps_directory puts under `ifd` (tag 34853) the GPS directory of a
// position; nothing without one.
void add_gps_directory(tiff::writer::IfdBuilder& ifd, const Metadata& metadata);

}  // namespace meta::exif
