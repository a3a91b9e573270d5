#include "meta/extract.hpp"

#include "meta/container.hpp"
#include "meta/exif.hpp"
#include "meta/iptc.hpp"
#include "meta/xmp.hpp"

namespace meta {

Metadata extract(std::span<const std::uint8_t> file) {
  const container::Embedded e = container::embedded(file);
  Metadata m = e.exif ? exif::read_exif(*e.exif) : Metadata{};
  std::optional<Metadata> iptc;
  if (e.iptc) iptc = iptc::parse_iptc(*e.iptc);
  std::optional<xmp::XmpData> x;
  if (e.xmp) {
    if (auto parsed = xmp::parse_xmp(*e.xmp)) x = std::move(*parsed);
  }
  combine_blocks(m, iptc ? &*iptc : nullptr, x ? &x->metadata : nullptr);
  return m;
}

}  // namespace meta
