/*
 * Builds one metadata record from a TIFF structure. The byte readers strip an optional header,
 * parse, and hand the result to from_tiff, which fills the fields from IFD0 and the EXIF and GPS
 * directories. Embedded IPTC and XMP blocks are merged last, into the record already filled.
 * Directories travel as pointers that may be null, and the helpers turn a null one into an absent
 * value.
 */
#include "meta/exif.hpp"

#include <cmath>

#include "meta/internal/text.hpp"
#include "meta/iptc.hpp"
#include "meta/xmp.hpp"
#include "tiff/writer.hpp"

namespace meta::exif {

namespace {

// exif_else_ifd0 is the EXIF directory when it has the tag, else IFD0.
const tiff::Ifd* exif_else_ifd0(const tiff::Ifd* exif, const tiff::Ifd* ifd0, std::uint16_t tag) {
  // Presence decides, not usability: an unreadable entry in the EXIF directory still hides the one
  // in IFD0. The result may be null when there is no IFD0.
  if (exif && exif->contains(tag)) return exif;
  return ifd0;
}

std::optional<double> finite_positive(std::optional<double> v) {
  if (v && std::isfinite(*v) && *v > 0) return v;
  return std::nullopt;
}

std::optional<double> dir_f64(const tiff::Ifd* d, std::uint16_t tag) {
  if (!d) return std::nullopt;
  return d->f64(tag);
}

// apex reads a direct value, falling back on an APEX value of the EXIF
// directory: 2^(scale * v) when |v| < 64.
std::optional<double> with_apex(const tiff::Ifd* exif, const tiff::Ifd* ifd0, std::uint16_t tag,
                                std::uint16_t apex_tag, double scale) {
  // A direct value of zero or one that is not finite falls through to the APEX value, which is
  // looked up in the EXIF directory alone.
  if (auto v = finite_positive(dir_f64(exif_else_ifd0(exif, ifd0, tag), tag))) return v;
  // The bound keeps the power finite and above zero, and a NaN fails the comparison too.
  if (auto a = dir_f64(exif, apex_tag); a && std::fabs(*a) < 64) return std::exp2(scale * *a);
  return std::nullopt;
}

// coordinate reads degrees, minutes and seconds. A rational with a zero
// denominator among them is no value at all, so the position is unknown
// (a blank GPS block is not 0 degrees).
std::optional<double> coordinate(const tiff::Ifd& gps, std::uint16_t tag) {
  const tiff::Value* value = gps.value(tag);
  if (!value || value->kind() == tiff::Value::Kind::Ascii || value->len() == 0) return std::nullopt;
  // Parts that are not stored stay zero, so a single 51.5 and the triple 51, 30, 0 both give 51.5
  // degrees.
  double part[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < 3 && i < value->len(); ++i) {
    auto v = value->get_f64(i);
    if (!v) return std::nullopt;
    part[i] = *v;
  }
  const double r = part[0] + part[1] / 60.0 + part[2] / 3600.0;
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

std::optional<Gps> read_gps(const tiff::Ifd& gps) {
  auto lat = coordinate(gps, 2);
  auto lon = coordinate(gps, 4);
  if (!lat || !lon) return std::nullopt;
  // The sign comes from the reference letter; a missing or other reference leaves the value as
  // stored.
  if (auto ref = text(&gps, 1); ref && ref->starts_with('S')) *lat = -*lat;
  if (auto ref = text(&gps, 3); ref && ref->starts_with('W')) *lon = -*lon;
  // The limits themselves are accepted. A position out of range is dropped whole, altitude
  // included.
  if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return std::nullopt;
  Gps g{*lat, *lon, std::nullopt};
  if (auto alt = gps.f64(6); alt && std::isfinite(*alt)) {
    // A missing altitude reference does not compare equal to 1, so the altitude then keeps its
    // sign.
    g.alt = gps.u64(5) == 1u ? -*alt : *alt;
  }
  return g;
}

std::optional<datetime::DateTime> captured(const tiff::Ifd* exif, const tiff::Ifd* ifd0) {
  struct Candidate {
    const tiff::Ifd* dir;
    // Candidates run in order of preference, and each brings its own fraction and offset tags.
    // Those two are read from the EXIF directory even for the IFD0 date.
    std::uint16_t tag, sub, offset;
  } candidates[] = {{exif, 36867, 37521, 36881}, {exif, 36868, 37522, 36882}, {ifd0, 306, 37520, 36880}};
  for (const Candidate& c : candidates) {
    auto t = text(c.dir, c.tag);
    if (!t) continue;
    auto d = datetime::DateTime::parse_exif(*t);
    if (!d) continue;
    if (auto sub = text(exif, c.sub)) *d = d->with_subsec(*sub);
    // The offset comes from the offset tag alone; if that is missing or refused, the date stays
    // local time in an unstated zone.
    d->offset_minutes.reset();
    if (auto off = text(exif, c.offset)) {
      // An offset beyond what a stored date may carry is dropped, so every
      // capture date read here reads back from its ISO text.
      if (auto m = datetime::DateTime::parse_offset(*off); m && *m >= -1080 && *m <= 1080) d->offset_minutes = m;
    }
    return d;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> text(const tiff::Ifd* ifd, std::uint16_t tag) {
  if (!ifd) return std::nullopt;
  auto s = ifd->string(tag);
  if (!s) return std::nullopt;
  std::string_view t = internal::trim(*s);
  if (t.empty()) return std::nullopt;
  // The trimmed view does not own its characters, so the caller gets a copy.
  return std::string(t);
}

Metadata from_tiff(const tiff::Tiff& t) {
  Metadata m;
  const tiff::Ifd* ifd0 = t.ifds.empty() ? nullptr : &t.ifds[0];
  const tiff::Ifd* exif = t.exif();
  const tiff::Ifd* gps = t.gps();

  m.make = text(ifd0, 271);
  m.model = text(ifd0, 272);
  // A blank model counts as missing here, since text returns none for it.
  if (!m.model) m.model = text(ifd0, 50708);
  m.body_serial = text(exif, 42033);
  if (!m.body_serial) m.body_serial = text(ifd0, 50735);
  m.software = text(ifd0, 305);
  m.creator = text(ifd0, 315);
  m.copyright = text(ifd0, 33432);
  m.caption = text(ifd0, 270);
  m.lens_make = text(exif, 42035);
  m.lens_model = text(exif, 42036);
  m.lens_serial = text(exif, 42037);

  std::optional<std::vector<double>> spec;
  if (exif && exif->contains(42034)) {
    spec = exif->f64s(42034);
  } else if (ifd0) {
    spec = ifd0->f64s(50736);
  }
  // Exactly four values with a positive first one are needed; the other three are taken as they
  // are.
  if (spec && spec->size() == 4 && (*spec)[0] > 0) m.lens_spec = std::array<double, 4>{(*spec)[0], (*spec)[1], (*spec)[2], (*spec)[3]};

  // The exposure time is 2^-v, so 8 gives 1/256 s; the f-number is 2^(v/2), so 4 gives 4.0.
  m.exposure_time = with_apex(exif, ifd0, 33434, 37377, -1.0);
  m.f_number = with_apex(exif, ifd0, 33437, 37378, 0.5);
  m.focal_mm = finite_positive(dir_f64(exif_else_ifd0(exif, ifd0, 37386), 37386));
  m.focal_35mm = finite_positive(dir_f64(exif, 41989));
  // Zero and negative biases are meaningful, so finite_positive does not fit here.
  if (auto b = dir_f64(exif, 37380); b && std::isfinite(*b) && std::fabs(*b) < 100) m.exposure_bias = b;

  // ISO: PhotographicSensitivity, with RecommendedExposureIndex or ISOSpeed
  // standing in for 0 and for the saturated 65535.
  std::optional<std::uint64_t> primary;
  if (const tiff::Ifd* d = exif_else_ifd0(exif, ifd0, 34855)) primary = d->u64(34855);
  if (primary == 0u) primary.reset();
  std::optional<std::uint64_t> alternative;
  if (exif) {
    alternative = exif->u64(34866);
    // The second tag is read only when the first gives no value; a stored 0 in the first still
    // blocks it and is cleared afterwards.
    if (!alternative) alternative = exif->u64(34867);
  }
  if (alternative == 0u) alternative.reset();
  std::optional<std::uint64_t> iso = primary;
  // With 65535 and an alternative of 102400 the result is 102400; without an alternative 65535
  // stands.
  if (primary == 65535u && alternative) iso = alternative;
  if (!primary) iso = alternative;
  // Larger values are capped before the cast, which would otherwise wrap them.
  if (iso) m.iso = static_cast<std::uint32_t>(std::min<std::uint64_t>(*iso, 4294967295ULL));

  if (exif) {
    m.exposure_program = exif->u16(34850);
    m.metering_mode = exif->u16(37383);
    m.white_balance = exif->u16(41987);
    // Bit 0 tells whether the flash fired: 25 is odd, so it did. The full value is kept beside it.
    if (auto f = exif->u16(37385)) m.flash = Flash{*f, (*f & 1) != 0};
  }

  // Width and height are resolved separately and may come from different directories. A zero in
  // the EXIF directory falls back on IFD0, whose own zero is returned as it is.
  auto dimension = [&](std::uint16_t exif_tag, std::uint16_t ifd0_tag) -> std::optional<std::uint32_t> {
    if (exif) {
      if (auto v = exif->u32(exif_tag); v && *v != 0) return v;
    }
    if (ifd0) return ifd0->u32(ifd0_tag);
    return std::nullopt;
  };
  m.width = dimension(40962, 256);
  m.height = dimension(40963, 257);
  m.captured = captured(exif, ifd0);
  if (ifd0) {
    // Clamping comes before the narrowing cast: -3 becomes -1 and 7 becomes 5.
    if (auto r = ifd0->i64(18246)) m.rating = static_cast<std::int8_t>(*r < 0 ? -1 : *r > 5 ? 5 : *r);
    // Stored values 1 to 8 are kept as 0 to 7.
    if (auto o = ifd0->u16(274); o && *o >= 1 && *o <= 8) m.orientation = static_cast<std::uint8_t>(*o - 1);
  }
  if (gps) m.gps = read_gps(*gps);

  if (ifd0) {
    std::optional<Metadata> iptc;
    if (const tiff::Value* v = ifd0->value(33723)) {
      std::vector<std::uint8_t> bytes;
      if (v->kind() == tiff::Value::Kind::Byte || v->kind() == tiff::Value::Kind::Undefined) {
        auto raw = ifd0->bytes(33723);
        if (raw) bytes.assign(raw->begin(), raw->end());
      } else {
        // Entries of wider types were decoded to numbers, so encoding them in the file's byte
        // order restores the byte sequence the IPTC reader expects.
        bytes = tiff::writer::encode(t.order, *v);
      }
      // A name before "::" is looked up among namespaces and types, so the local variable does not
      // hide the namespace.
      iptc = iptc::parse_iptc(bytes);
    }
    std::optional<xmp::XmpData> parsed;
    if (auto x = ifd0->bytes(700)) {
      if (auto p = xmp::parse_xmp(internal::lossy_utf8(*x))) parsed = std::move(*p);
    }
    // This runs after the direct fields are set because the merge depends on them: an IPTC
    // by-line, for example, yields to an Artist from IFD0.
    combine_blocks(m, iptc ? &*iptc : nullptr, parsed ? &parsed->metadata : nullptr);
  }
  return m;
}

std::expected<Metadata, tiff::TiffError> try_read_exif(std::span<const std::uint8_t> bytes) {
  // Five bytes are compared but six are skipped, the last being padding of any value. The size
  // test comes first and keeps both the indexing and the subspan in bounds.
  if (bytes.size() >= 6 && bytes[0] == 'E' && bytes[1] == 'x' && bytes[2] == 'i' && bytes[3] == 'f' &&
      bytes[4] == 0) {
    // Offsets inside a TIFF count from its own first byte, so the header has to go before parsing.
    bytes = bytes.subspan(6);
  }
  auto t = tiff::Tiff::parse(bytes);
  if (!t) return std::unexpected(t.error());
  return from_tiff(*t);
}

Metadata read_exif(std::span<const std::uint8_t> bytes) {
  auto m = try_read_exif(bytes);
  // An unreadable block and one without known fields both end as an empty record; try_read_exif
  // tells them apart.
  return m ? std::move(*m) : Metadata{};
}

}  // namespace meta::exif
