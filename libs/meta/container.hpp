// Embedded metadata blocks: the EXIF block, the XMP packet and the IPTC-IIM
// block found, uninterpreted, inside a JPEG, PNG, WebP, TIFF-based file
// (TIFF, DNG and TIFF-based raws), Fujifilm RAF (through its JPEG preview),
// Canon CR3, HEIF, AVIF, JPEG XL or Photoshop (PSD, PSB) file. Nothing here fails: a damaged or unknown
// container gives what was found before the damage, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace meta::container {

using Bytes = std::span<const std::uint8_t>;

struct Embedded {
  // exif: a TIFF structure, without the "Exif\0\0" header of JPEG, PNG and
  // WebP.
  std::optional<std::vector<std::uint8_t>> exif;
  // xmp: the main XMP packet, invalid UTF-8 replaced by U+FFFD.
  std::optional<std::string> xmp;
  // iptc: the IPTC-IIM datasets.
  std::optional<std::vector<std::uint8_t>> iptc;
  // xmp_extended: a JPEG's extended XMP, the properties its main packet
  // names by xmpNote:HasExtendedXMP, put together from its chunks (none
  // when a chunk is missing).
  std::optional<std::string> xmp_extended;

  bool operator==(const Embedded&) const = default;
};

// embedded recognises the container from its first bytes and collects its
// blocks.
Embedded embedded(Bytes file);
// InPlace: what embedded finds, but for a TIFF-based file, whose EXIF
// block is the file itself: `file_is_exif`, and no copy of it as `exif`.
struct InPlace {
  Embedded blocks;
  bool file_is_exif = false;
};
InPlace embedded_in_place(Bytes file);

// jpeg_segments scans the segments before the first scan: the first APP1
// Exif, the first APP1 main XMP packet and the extended XMP it names, the
// IPTC resource of the first APP13 Photoshop block that has one.
Embedded jpeg_segments(Bytes file);
// Resource: one image resource of a Photoshop resource block (a PSD's
// image-resources section, a JPEG's APP13 after its "Photoshop 3.0" name):
// its id and its data.
struct Resource {
  std::uint16_t id = 0;
  Bytes data;
};
// photoshop_resources: the "8BIM" resources of a section in order, up to the
// first one that does not read whole.
std::vector<Resource> photoshop_resources(Bytes section);
// psd_resources: a Photoshop document's EXIF (resource 1058), XMP (1060)
// and IPTC-IIM (1028) blocks, each the first of its kind.
Embedded psd_resources(Bytes file);
// png_chunks: the last "eXIf" chunk and the last uncompressed XMP "iTXt".
Embedded png_chunks(Bytes file);
// webp_chunks: the last "EXIF" and "XMP " chunks.
Embedded webp_chunks(Bytes file);
// jxl_boxes: the first "Exif" and the first "xml " box of a JPEG XL
// container, wherever they stand (after the codestream too), stored plainly
// or Brotli-compressed in a "brob" box.
Embedded jxl_boxes(Bytes file);

}  // namespace meta::container
