#include "meta/extract.hpp"

#include "meta/container.hpp"
#include "meta/exif.hpp"
#include "meta/iptc.hpp"
#include "meta/xmp.hpp"

namespace meta {

Metadata extract(std::span<const std::uint8_t> file) {
  const container::Embedded e = container::embedded(file);
  Metadata m = e.exif ? exif::read_exif(*e.exif) : Metadata{};
  if (e.iptc) m.fill_missing(iptc::parse_iptc(*e.iptc));
  if (e.xmp) {
    if (auto x = xmp::parse_xmp(*e.xmp)) {
      m.overlay_user_fields(x->metadata);
      m.fill_missing(x->metadata);
    }
  }
  return m;
}

}  // namespace meta
