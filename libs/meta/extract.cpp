#include "meta/extract.hpp"

#include "meta/exif.hpp"
#include "meta/iptc.hpp"
#include "meta/xmp.hpp"

namespace meta {

namespace {

// combined: the blocks' record, EXIF's read already.
Metadata combined(Metadata m, const container::Embedded& e) {
  std::optional<Metadata> iptc;
  if (e.iptc) iptc = iptc::parse_iptc(*e.iptc);
  std::optional<xmp::XmpData> x;
  if (e.xmp) {
    if (auto parsed = xmp::parse_xmp(*e.xmp)) x = std::move(*parsed);
  }
  // A JPEG's extended XMP holds what its main packet had no room for.
  if (x && e.xmp_extended) {
    if (auto more = xmp::parse_xmp(*e.xmp_extended)) x->metadata.fill_missing(more->metadata);
  }
  combine_blocks(m, iptc ? &*iptc : nullptr, x ? &x->metadata : nullptr);
  return m;
}

}  // namespace

Metadata extract(std::span<const std::uint8_t> file) {
  // A TIFF is its own EXIF block: read in place, never copied.
  const container::InPlace found = container::embedded_in_place(file);
  const container::Embedded& e = found.blocks;
  return combined(found.file_is_exif ? exif::read_exif(file) : e.exif ? exif::read_exif(*e.exif) : Metadata{}, e);
}

Metadata extract(const container::Embedded& blocks) {
  return combined(blocks.exif ? exif::read_exif(*blocks.exif) : Metadata{}, blocks);
}

}  // namespace meta
