// The last stage of the XMP reader: the flat and structured views of a
// packet fill the metadata record and the settings text.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/decimal.hpp"
#include "meta/internal/text.hpp"
#include "meta/xmp.hpp"

namespace meta {

// `1/250` gives 0.004. The final check is needed even when both parts are finite, because a huge
// number over a tiny one can overflow to infinity.
std::optional<double> parse_number(std::string_view text) {
  const std::string_view s = internal::trim(text);
  std::optional<double> v;
  if (const std::size_t slash = s.find('/'); slash != std::string_view::npos) {
    auto a = base::parse_decimal(internal::trim(s.substr(0, slash)));
    auto b = base::parse_decimal(internal::trim(s.substr(slash + 1)));
    if (!a || !b || *b == 0.0) return std::nullopt;
    v = *a / *b;
  } else {
    v = base::parse_decimal(s);
  }
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace meta

namespace meta::xmp {

namespace {

// first value: the first text of an entry, trimmed; none when missing or
// empty.
std::optional<std::string> first_value(const XmpData& d, std::string_view path) {
  // Looks at the first text alone: if that is blank the result is none, even when later texts of
  // the entry are not.
  const std::string* t = d.first(path);
  if (!t) return std::nullopt;
  std::string v(internal::trim(*t));
  if (v.empty()) return std::nullopt;
  return v;
}

// A path whose first text is missing or blank gives way to the next one, so the order of the paths
// is their priority.
std::optional<std::string> first_of(const XmpData& d, std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) {
    if (auto v = first_value(d, p)) return v;
  }
  return std::nullopt;
}

std::optional<double> number(const XmpData& d, std::string_view path) {
  auto v = first_value(d, path);
  if (!v) return std::nullopt;
  return parse_number(*v);
}

// For quantities where zero or less has no meaning; such a value is treated as missing.
std::optional<double> positive(const XmpData& d, std::string_view path) {
  auto v = number(d, path);
  if (v && *v > 0) return v;
  return std::nullopt;
}

// The clamp must come before the cast, since converting an out-of-range double to an integer is
// undefined. The fraction is cut: 2.9 gives 2, and 70000 gives 65535. Callers pass values from
// parse_number, which are finite.
std::uint16_t to_code(double v) { return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0)); }
std::uint32_t to_count(double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0)); }

std::optional<std::uint16_t> code(const XmpData& d, std::string_view path) {
  auto v = number(d, path);
  if (!v) return std::nullopt;
  return to_code(*v);
}

// Missing, blank and any text other than `true` in whatever case give false, so `1` does too.
bool flag_text(const XmpData& d, std::string_view path) {
  auto v = first_value(d, path);
  return v && internal::iequals(*v, "true");
}

std::vector<std::string> non_empty_texts(const XmpData& d, std::string_view path) {
  std::vector<std::string> out;
  auto it = d.props.find(path);
  if (it == d.props.end()) return out;
  for (const std::string& t : it->second) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Moves to the second path when the first is missing or not a number. Zero is accepted as a
// number, and a negative value becomes 0.
std::optional<std::uint32_t> dimension(const XmpData& d, std::string_view first, std::string_view second) {
  if (auto v = number(d, first)) return to_count(*v);
  if (auto v = number(d, second)) return to_count(*v);
  return std::nullopt;
}

}  // namespace

// The last byte is the hemisphere letter and the rest is one to three comma-separated parts:
// degrees, minutes, seconds. `48,51.4N` gives 48 + 51.4 / 60, about 48.857.
std::optional<double> parse_gps_coord(std::string_view text) {
  const std::string_view s = internal::trim(text);
  if (s.empty()) return std::nullopt;
  const char ref = s.back();
  const std::string_view coord = s.substr(0, s.size() - 1);
  // Zero stands for no hemisphere letter; without one the text is refused, not guessed at.
  double sign = 0;
  if (ref == 'N' || ref == 'n' || ref == 'E' || ref == 'e') sign = 1;
  if (ref == 'S' || ref == 's' || ref == 'W' || ref == 'w') sign = -1;
  if (sign == 0) return std::nullopt;
  std::vector<double> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = coord.find(',', start);
    const std::string_view piece =
        internal::trim(coord.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto v = base::parse_decimal(piece);
    if (!v) return std::nullopt;
    parts.push_back(*v);
    if (parts.size() > 3) return std::nullopt;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // parts[0] exists, because the loop stores at least one number before it can break.
  double v = parts[0];
  if (parts.size() >= 2) v += parts[1] / 60.0;
  if (parts.size() >= 3) v += parts[2] / 3600.0;
  // The sign goes on last, so minutes and seconds add to the size of the angle: `2,30W` is -2.5,
  // not -1.5.
  v *= sign;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Turns areas given by centre and size into corner rectangles in fractions of the image, clipped
// to 0..1. An unusable item is skipped by itself and the others are kept in order.
std::vector<Region> parse_regions(const XmpValue& regions) {
  std::vector<Region> out;
  auto text_of = [](const XmpValue* v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return v->text();
  };
  auto number_of = [&](const XmpValue* v) -> std::optional<double> {
    auto t = text_of(v);
    if (!t) return std::nullopt;
    return parse_number(*t);
  };
  // Needed just for areas in pixels. Both sides must be positive, as they are used as divisors
  // below.
  std::optional<std::pair<double, double>> dims;
  if (const XmpValue* applied = regions.field("mwg-rs:AppliedToDimensions"); applied && applied->is_struct()) {
    auto w = number_of(applied->field("stDim:w"));
    auto h = number_of(applied->field("stDim:h"));
    if (w && h && *w > 0 && *h > 0) dims = std::make_pair(*w, *h);
  }
  std::vector<const XmpValue*> items;
  if (const XmpValue* list = regions.field("mwg-rs:RegionList")) {
    if (const XmpValue::Array* a = list->as_array()) {
      for (const XmpValue& it : *a) items.push_back(&it);
    } else {
      // A region list that is not an array is taken as a single item; the loop below drops it
      // unless it is a structure.
      items.push_back(list);
    }
  }
  for (const XmpValue* item : items) {
    if (!item->is_struct()) continue;
    const XmpValue* area = item->field("mwg-rs:Area");
    if (!area || !area->is_struct()) continue;
    auto x = number_of(area->field("stArea:x"));
    auto y = number_of(area->field("stArea:y"));
    auto w = number_of(area->field("stArea:w"));
    auto h = number_of(area->field("stArea:h"));
    if (!x || !y || !w || !h) continue;
    const bool sane = std::fabs(*x) <= 1e6 && std::fabs(*y) <= 1e6 && std::fabs(*w) <= 1e6 && std::fabs(*h) <= 1e6;
    if (!sane || !(*w > 0) || !(*h > 0)) continue;
    double cx = *x, cy = *y, rw = *w, rh = *h;
    // Pixel areas are divided by the stated dimensions: x = 2000 and w = 1000 in a width of 4000
    // become 0.5 and 0.25. Without dimensions the region is dropped. A missing or different unit
    // is read as fractions already.
    if (auto unit = text_of(area->field("stArea:unit")); unit && internal::iequals(*unit, "pixel")) {
      if (!dims) continue;
      cx /= dims->first;
      rw /= dims->first;
      cy /= dims->second;
      rh /= dims->second;
    }
    // Handles quarter and half turns, in radians, within 0.05; any other angle leaves the area as
    // it is. It has to follow the pixel step, because `1 - cy` makes sense only for fractions.
    if (auto r = number_of(item->field("mwg-rs:Rotation"))) {
      constexpr double half_pi = std::numbers::pi / 2;
      if (std::fabs(*r + half_pi) < 0.05) {
        // Both new coordinates are computed before either is stored, since each needs an old one.
        // A centre of (0.2, 0.3) moves to (0.7, 0.2), and the sides swap.
        const double nx = 1 - cy, ny = cx;
        cx = nx;
        cy = ny;
        std::swap(rw, rh);
      } else if (std::fabs(*r - half_pi) < 0.05) {
        // The opposite quarter turn: (0.2, 0.3) moves to (0.3, 0.8).
        const double nx = cy, ny = 1 - cx;
        cx = nx;
        cy = ny;
        std::swap(rw, rh);
      } else if (std::fabs(std::fabs(*r) - std::numbers::pi) < 0.05) {
        cx = 1 - cx;
        cy = 1 - cy;
      }
    }
    Region region;
    // From centre and size to corners, cut at the image edge: cx = 0.1 with rw = 0.4 runs from
    // -0.1 to 0.3 and is kept as 0 to 0.3.
    region.rect.x0 = std::max(cx - rw / 2, 0.0);
    region.rect.y0 = std::max(cy - rh / 2, 0.0);
    region.rect.x1 = std::min(cx + rw / 2, 1.0);
    region.rect.y1 = std::min(cy + rh / 2, 1.0);
    // A region wholly outside has nothing left after clipping: cx = 1.5 with rw = 0.4 gives x0 =
    // 1.3 and x1 = 1, so it is dropped.
    if (!(region.rect.x1 > region.rect.x0) || !(region.rect.y1 > region.rect.y0)) continue;
    if (auto n = text_of(item->field("mwg-rs:Name")); n && !n->empty()) region.name = *n;
    if (auto n = text_of(item->field("mwg-rs:Description")); n && !n->empty()) region.description = *n;
    auto type = text_of(item->field("mwg-rs:Type"));
    if (!type) {
      region.kind = region::Other{};
    } else if (internal::iequals(*type, "Face")) {
      region.kind = region::Face{};
    } else if (internal::iequals(*type, "Pet")) {
      region.kind = region::Pet{};
    } else if (internal::iequals(*type, "Focus")) {
      region.kind = region::Focus{};
    } else if (internal::iequals(*type, "BarCode")) {
      region.kind = region::BarCode{};
    } else {
      // An unknown type keeps its text, which sets it apart from a region with no type at all.
      region.kind = region::Other{*type};
    }
    out.push_back(std::move(region));
  }
  return out;
}

// Needs both views complete. Fields assigned straight from a helper become none when the property
// is absent; those set inside an if keep what the record already held.
void map_views(XmpData& d) {
  Metadata& m = d.metadata;
  m.make = first_value(d, "tiff:Make");
  m.model = first_value(d, "tiff:Model");
  m.body_serial = first_of(d, {"exifEX:BodySerialNumber", "aux:SerialNumber"});
  m.software = first_value(d, "xmp:CreatorTool");
  m.lens_make = first_value(d, "exifEX:LensMake");
  m.lens_model = first_of(d, {"exifEX:LensModel", "aux:Lens"});
  m.lens_serial = first_of(d, {"exifEX:LensSerialNumber", "aux:LensSerialNumber"});
  m.exposure_time = positive(d, "exif:ExposureTime");
  m.f_number = positive(d, "exif:FNumber");
  m.focal_mm = positive(d, "exif:FocalLength");
  m.focal_35mm = positive(d, "exif:FocalLengthIn35mmFilm");
  m.exposure_bias = number(d, "exif:ExposureBiasValue");
  m.exposure_program = code(d, "exif:ExposureProgram");
  m.metering_mode = code(d, "exif:MeteringMode");
  m.white_balance = code(d, "exif:WhiteBalance");
  // The file's 1 to 8 is stored as 0 to 7, so 6 becomes 5. Other codes leave the field unset.
  if (auto o = code(d, "tiff:Orientation"); o && *o >= 1 && *o <= 8) m.orientation = static_cast<std::uint8_t>(*o - 1);
  m.width = dimension(d, "tiff:ImageWidth", "exif:PixelXDimension");
  m.height = dimension(d, "tiff:ImageLength", "exif:PixelYDimension");
  m.title = first_value(d, "dc:title");
  m.caption = first_value(d, "dc:description");
  m.alt_text = first_value(d, "Iptc4xmpCore:AltTextAccessibility");
  m.extended_description = first_value(d, "Iptc4xmpCore:ExtDescrAccessibility");
  m.location = first_value(d, "Iptc4xmpCore:Location");
  m.city = first_value(d, "photoshop:City");
  m.state = first_value(d, "photoshop:State");
  m.country = first_value(d, "photoshop:Country");
  m.copyright = first_value(d, "dc:rights");
  // Three outcomes: true, false, or unset for a missing or different text.
  if (auto v = first_value(d, "xmpRights:Marked")) {
    if (internal::iequals(*v, "true")) m.copyright_marked = true;
    if (internal::iequals(*v, "false")) m.copyright_marked = false;
  }
  m.usage_terms = first_value(d, "xmpRights:UsageTerms");
  m.copyright_url = first_value(d, "xmpRights:WebStatement");
  if (auto r = number(d, "xmp:Rating")) {
    // Rounded first and then limited to -1..5, which also makes the narrow cast fit: 4.6 gives 5
    // and -3 gives -1.
    m.rating = static_cast<std::int8_t>(std::clamp(internal::round_half_away(*r), -1.0, 5.0));
  }
  m.label = first_value(d, "xmp:Label");
  if (auto v = number(d, "exif:ISOSpeedRatings")) {
    m.iso = to_count(*v);
  } else if (auto p = positive(d, "exifEX:PhotographicSensitivity")) {
    m.iso = to_count(*p);
  }
  // All or nothing: exactly four values, each of them a number, or the field stays unset.
  if (auto it = d.props.find("exifEX:LensSpecification"); it != d.props.end() && it->second.size() == 4) {
    std::array<double, 4> spec{};
    bool ok = true;
    for (std::size_t k = 0; k < 4 && ok; ++k) {
      auto v = parse_number(it->second[k]);
      ok = v.has_value();
      if (ok) spec[k] = *v;
    }
    if (ok) m.lens_spec = spec;
  }
  if (auto it = d.props.find("dc:creator"); it != d.props.end() && !it->second.empty()) {
    std::string joined;
    for (std::size_t k = 0; k < it->second.size(); ++k) {
      if (k) joined += "; ";
      joined += it->second[k];
    }
    m.creator = joined;
  }
  m.keywords = non_empty_texts(d, "dc:subject");
  m.hierarchical_keywords = non_empty_texts(d, "lr:hierarchicalSubject");
  // A date that does not parse falls through to the next property, which first_of could not do
  // because it stops at the first text that is not blank.
  for (std::string_view p : {"exif:DateTimeOriginal", "photoshop:DateCreated", "xmp:CreateDate"}) {
    if (auto v = first_value(d, p)) {
      if (auto t = datetime::DateTime::parse_iso(*v)) {
        m.captured = t;
        break;
      }
    }
  }
  // Without a Fired value no flash record is made, whatever the other flash fields say.
  if (first_value(d, "exif:Flash/exif:Fired")) {
    const bool fired = flag_text(d, "exif:Flash/exif:Fired");
    const std::uint16_t ret = code(d, "exif:Flash/exif:Return").value_or(0);
    const std::uint16_t mode = code(d, "exif:Flash/exif:Mode").value_or(0);
    const bool function = flag_text(d, "exif:Flash/exif:Function");
    const bool red_eye = flag_text(d, "exif:Flash/exif:RedEyeMode");
    // Packs the fields into the bit layout of the EXIF Flash tag: fired in bit 0, return in bits 1
    // and 2, mode in bits 3 and 4, function in bit 5, red-eye in bit 6. The masks keep a large
    // code out of its neighbours' bits. Fired with return 3, mode 2 and red-eye gives 1 + 6 + 16 +
    // 64 = 87.
    const std::uint16_t value = static_cast<std::uint16_t>((fired ? 1 : 0) | ((ret & 3) << 1) | ((mode & 3) << 3) |
                                                           (function ? 32 : 0) | (red_eye ? 64 : 0));
    m.flash = Flash{value, fired};
  }
  auto coord = [&](std::string_view p) -> std::optional<double> {
    auto v = first_value(d, p);
    if (!v) return std::nullopt;
    return parse_gps_coord(*v);
  };
  auto lat = coord("exif:GPSLatitude");
  auto lon = coord("exif:GPSLongitude");
  // A position needs both coordinates; the altitude is optional and is not recorded without them.
  if (lat && lon) {
    Gps g{*lat, *lon, number(d, "exif:GPSAltitude")};
    if (g.alt) {
      const std::string* ref = d.first("exif:GPSAltitudeRef");
      // In EXIF a reference of 1 means below sea level, so an altitude of 35.5 is stored as -35.5.
      if (ref && std::string_view(internal::trim(*ref)) == "1") g.alt = -*g.alt;
    }
    m.gps = g;
  }
  // Read from the tree and not from props, because the flat view doesn't keep which fields belong
  // to which list item.
  if (auto it = d.tree.find("mwg-rs:Regions"); it != d.tree.end() && it->second.is_struct()) {
    m.regions = parse_regions(it->second);
  }
  // Bypasses first_value, so the text is not trimmed at this point and an empty one still counts
  // as present.
  if (const std::string* s = d.first("zv:settings")) d.settings = *s;
}

}  // namespace meta::xmp
