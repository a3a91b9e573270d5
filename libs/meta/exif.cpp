#include "meta/exif.hpp"

namespace meta::exif {

Metadata from_tiff(const tiff::Tiff& t) {
  Metadata m;
  if (t.ifds.empty()) return m;
  const tiff::Ifd& ifd0 = t.ifds[0];
  m.make = ifd0.string(271);
  m.model = ifd0.string(272);
  if (!m.model) m.model = ifd0.string(50708);
  m.software = ifd0.string(305);
  if (auto o = ifd0.u16(274); o && *o >= 1 && *o <= 8) m.orientation = static_cast<std::uint8_t>(*o - 1);
  const tiff::Ifd* exif = t.exif();
  if (exif) {
    m.width = exif->u32(40962);
    m.height = exif->u32(40963);
  }
  if (!m.width) m.width = ifd0.u32(256);
  if (!m.height) m.height = ifd0.u32(257);
  return m;
}

}  // namespace meta::exif
