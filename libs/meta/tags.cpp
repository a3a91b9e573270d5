/*
 * Turns the TIFF, EXIF, Interop and GPS entries of a photo into rows of group, tag, name and
 * readable value. file_tag_rows finds the TIFF data, either the file itself or an Exif block
 * embedded in it, and tag_rows walks its directories through rows_of, which asks name and
 * value_text for the two texts. The compression row is then refined in steps, from the first
 * directory's value to that of a raw sub-directory to a word from a Nikon maker note, so the order
 * of these steps decides which text remains.
 */
#include "meta/tags.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "meta/container.hpp"
#include "meta/internal/text.hpp"
#include "tiff/makernote.hpp"

namespace meta::tags {

namespace {

struct NameRow {
  std::uint16_t tag;
  std::string_view name;
};

// name scans from the top and takes the first row that suits the group. It tells GPS rows by the
// "GPS" at the start of their names, so a GPS row needs that prefix. The count asserted below
// changes with the table.
constexpr NameRow kNames[] = {
    {0, "GPS Version"},
    {1, "GPS Latitude Ref"},
    {2, "GPS Latitude"},
    {3, "GPS Longitude Ref"},
    {4, "GPS Longitude"},
    {5, "GPS Altitude Ref"},
    {6, "GPS Altitude"},
    {7, "GPS Time Stamp"},
    {12, "GPS Speed Ref"},
    {13, "GPS Speed"},
    {16, "GPS Img Direction Ref"},
    {17, "GPS Img Direction"},
    {18, "GPS Map Datum"},
    {29, "GPS Date Stamp"},
    {254, "Subfile Type"},
    {256, "Image Width"},
    {257, "Image Height"},
    {258, "Bits Per Sample"},
    {259, "Compression"},
    {262, "Photometric Interpretation"},
    {270, "Image Description"},
    {271, "Make"},
    {272, "Model"},
    {274, "Orientation"},
    {277, "Samples Per Pixel"},
    {278, "Rows Per Strip"},
    {282, "X Resolution"},
    {283, "Y Resolution"},
    {284, "Planar Configuration"},
    {296, "Resolution Unit"},
    {305, "Software"},
    {306, "Date/Time Modified"},
    {315, "Artist"},
    {318, "White Point"},
    {319, "Primary Chromaticities"},
    {531, "YCbCr Positioning"},
    {532, "Reference Black/White"},
    {33421, "CFA Repeat Pattern Dim"},
    {33422, "CFA Pattern"},
    {33432, "Copyright"},
    {33434, "Exposure Time"},
    {33437, "F-Number"},
    {34850, "Exposure Program"},
    {34852, "Spectral Sensitivity"},
    {34855, "ISO Speed"},
    {34864, "Sensitivity Type"},
    {34866, "Recommended Exposure Index"},
    {36864, "Exif Version"},
    {36867, "Date/Time Original"},
    {36868, "Date/Time Digitized"},
    {36880, "Offset Time"},
    {36881, "Offset Time Original"},
    {36882, "Offset Time Digitized"},
    {37121, "Components Configuration"},
    {37122, "Compressed Bits Per Pixel"},
    {37377, "Shutter Speed Value"},
    {37378, "Aperture Value"},
    {37379, "Brightness Value"},
    {37380, "Exposure Compensation"},
    {37381, "Max Aperture Value"},
    {37382, "Subject Distance"},
    {37383, "Metering Mode"},
    {37384, "Light Source"},
    {37385, "Flash"},
    {37386, "Focal Length"},
    {37396, "Subject Area"},
    {37398, "TIFF/EP Standard ID"},
    {37399, "Sensing Method"},
    {37500, "Maker Note"},
    {37510, "User Comment"},
    {37520, "Sub-second Time"},
    {37521, "Sub-second Time Original"},
    {37522, "Sub-second Time Digitized"},
    {40960, "FlashPix Version"},
    {40961, "Color Space"},
    {40962, "Pixel X Dimension"},
    {40963, "Pixel Y Dimension"},
    {41486, "Focal Plane X Resolution"},
    {41487, "Focal Plane Y Resolution"},
    {41488, "Focal Plane Resolution Unit"},
    {41493, "Exposure Index"},
    {41495, "Sensing Method"},
    {41728, "File Source"},
    {41729, "Scene Type"},
    {41730, "CFA Pattern"},
    {41985, "Custom Rendered"},
    {41986, "Exposure Mode"},
    {41987, "White Balance"},
    {41988, "Digital Zoom Ratio"},
    {41989, "Focal Length in 35mm Film"},
    {41990, "Scene Capture Type"},
    {41991, "Gain Control"},
    {41992, "Contrast"},
    {41993, "Saturation"},
    {41994, "Sharpness"},
    {41996, "Subject Distance Range"},
    {42016, "Image Unique ID"},
    {42032, "Camera Owner Name"},
    {42033, "Body Serial Number"},
    {42034, "Lens Specification"},
    {42035, "Lens Make"},
    {42036, "Lens Model"},
    {42037, "Lens Serial Number"},
    {42240, "Gamma"},
    {50341, "Print Image Matching"},
    {50706, "DNG Version"},
    {50708, "Unique Camera Model"},
    {50735, "Camera Serial Number"},
};
static_assert(std::size(kNames) == 108);

struct Word {
  std::uint16_t tag;
  std::uint32_t value;
  std::string_view word;
};

// Keyed by tag and value together, since one number can mean different things: 34892 is "Lossy
// JPEG" under tag 259 and "Linear Raw" under 262. A value without a row is shown as its number, so
// tag 274 with 5 prints "5".
constexpr Word kWords[] = {
    {259, 1, "Uncompressed"},
    {259, 6, "JPEG (old-style)"},
    {259, 7, "JPEG"},
    {259, 8, "Deflate"},
    {259, 32767, "Sony ARW Compressed"},
    {259, 32773, "PackBits"},
    {259, 34713, "Nikon NEF Compressed"},
    {259, 34892, "Lossy JPEG"},
    {259, 52546, "JPEG XL"},
    {262, 0, "WhiteIsZero"},
    {262, 1, "BlackIsZero"},
    {262, 2, "RGB"},
    {262, 6, "YCbCr"},
    {262, 32803, "Color Filter Array"},
    {262, 34892, "Linear Raw"},
    {274, 1, "Horizontal (normal)"},
    {274, 2, "Mirrored horizontally"},
    {274, 3, "Rotated 180°"},
    {274, 4, "Mirrored vertically"},
    {274, 6, "Rotated 90° CW"},
    {274, 8, "Rotated 90° CCW"},
    {284, 1, "Chunky"},
    {284, 2, "Planar"},
    {296, 2, "inches"},
    {296, 3, "centimetres"},
    {34850, 1, "Manual"},
    {34850, 2, "Program"},
    {34850, 3, "Aperture priority"},
    {34850, 4, "Shutter priority"},
    {37383, 2, "Center-weighted average"},
    {37383, 3, "Spot"},
    {37383, 5, "Pattern"},
    {37384, 0, "Unknown"},
    {37384, 1, "Daylight"},
    {37384, 2, "Fluorescent"},
    {37384, 3, "Tungsten"},
    {37384, 4, "Flash"},
    {37385, 0, "No flash"},
    {37385, 1, "Fired"},
    {37385, 5, "Fired, return not detected"},
    {37385, 7, "Fired, return detected"},
    {37385, 9, "On, fired"},
    {37385, 16, "Off, did not fire"},
    {37385, 24, "Auto, did not fire"},
    {37385, 25, "Auto, fired"},
    {37385, 32, "No flash function"},
    {40961, 1, "sRGB"},
    {40961, 65535, "Uncalibrated"},
    {41986, 0, "Auto"},
    {41986, 1, "Manual"},
    {41986, 2, "Auto bracket"},
    {41987, 0, "Auto"},
    {41987, 1, "Manual"},
    {41990, 0, "Standard"},
    {41990, 1, "Landscape"},
    {41990, 2, "Portrait"},
    {41990, 3, "Night"},
};

std::optional<std::string_view> word(std::uint16_t tag, std::uint64_t value) {
  for (const Word& w : kWords) {
    if (w.tag == tag && w.value == value) return w.word;
  }
  return std::nullopt;
}

// Words for the value of maker note tag 147. A value not in the table, such as 11, gives nullopt,
// and the caller then leaves the compression row as it was.
std::optional<std::string_view> nikon_word(std::uint64_t value) {
  static constexpr std::pair<int, std::string_view> words[] = {
      {1, "Lossy (type 1)"}, {2, "Uncompressed"}, {3, "Lossless"}, {4, "Lossy (type 2)"},
      {5, "Striped packed 12 bits"}, {6, "Uncompressed (reduced to 12 bit)"}, {7, "Unpacked 12 bits"},
      {8, "Small"}, {9, "Packed 12 bits"}, {10, "Packed 14 bits"}, {13, "High Efficiency"},
      {14, "High Efficiency*"}};
  for (const auto& [v, w] : words) {
    if (static_cast<std::uint64_t>(v) == value) return w;
  }
  return std::nullopt;
}

// rows_of drops these tags in each group but GPS, whether or not kNames or kWords has an entry for
// them.
constexpr std::uint16_t kNeverListed[] = {273, 279, 324, 325, 330, 513, 514, 700, 33723, 34665, 34675, 34853, 40965};

template <class T>
std::string plain(T v) {
  // Widening lets one branch serve each integer width and makes an 8-bit value print as a number:
  // the byte 65 gives "65", not "A".
  if constexpr (std::is_floating_point_v<T>) {
    return internal::shortest(static_cast<double>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else {
    return std::to_string(static_cast<unsigned long long>(v));
  }
}

std::string byte_count(std::size_t n) { return "(" + std::to_string(n) + " bytes)"; }

// Chooses between text, numbers and a bare size. More than 64 bytes give the size, printable bytes
// give text, up to 8 other bytes give a number list, and anything between gives the size again: 1,
// 2, 3, 0 prints "1, 2, 3, 0", while nine bytes with a 0xFF among them print "(9 bytes)".
std::string bytes_text(const std::vector<std::uint8_t>& b) {
  if (b.size() > 64) return byte_count(b.size());
  // NUL is let through so that padded text still counts as text. Empty or all-NUL data passes too
  // and ends as an empty string.
  const bool printable = std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0 || (c >= 0x20 && c <= 0x7E); });
  if (printable) {
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return std::string(internal::trim(s));
  }
  if (b.size() > 8) return byte_count(b.size());
  return list(b);
}

std::string exposure(const tiff::URational& r) {
  const double a = r.num, b = r.den;
  // Handled first, so that the dash for a zero denominator gets no " s" after it.
  if (r.den == 0) return rational(a, b);
  // A zero numerator has to leave here, because the line below divides by it. 25/10 gives "2.5 s".
  if (r.num == 0 || a / b >= 1) return rational(a, b) + " s";
  // Times under a second become a unit fraction with a rounded denominator: 10/2500 gives "1/250
  // s", and 3/10 gives "1/3 s".
  return "1/" + plain(internal::to_u64(internal::round_half_away(b / a))) + " s";
}

template <class R>
std::string rationals(const std::vector<R>& v) {
  // Unlike list, this writes out every value, with no cap at 16.
  std::string out;
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k) out += ", ";
    out += rational(static_cast<double>(v[k].num), static_cast<double>(v[k].den));
  }
  return out;
}

// replace_first sets the value of the first row of a group with a tag.
void replace_first(std::vector<TagRow>& rows, std::string_view group, std::uint16_t tag, std::string value) {
  for (TagRow& r : rows) {
    if (r.group == group && r.tag == tag) {
      // value is moved from here, so the loop must end with this row. When no row matches, nothing
      // changes.
      r.value = std::move(value);
      return;
    }
  }
}

}  // namespace

template <class T>
std::string list(const std::vector<T>& values) {
  std::string out;
  // At most 16 values are written. With 17, the first 16 are followed by an ellipsis and "(17
  // values)", so the reader still sees the true count.
  const std::size_t n = std::min<std::size_t>(values.size(), 16);
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out += ", ";
    out += plain(values[k]);
  }
  if (values.size() > 16) out += " \xE2\x80\xA6 (" + std::to_string(values.size()) + " values)";
  return out;
}

// The template's body is in this file, so these instantiations supply it to callers elsewhere. A
// further element type needs its own line here, or such a caller fails to link.
template std::string list(const std::vector<std::uint8_t>&);
template std::string list(const std::vector<std::int8_t>&);
template std::string list(const std::vector<std::uint16_t>&);
template std::string list(const std::vector<std::int16_t>&);
template std::string list(const std::vector<std::uint32_t>&);
template std::string list(const std::vector<std::int32_t>&);
template std::string list(const std::vector<std::uint64_t>&);
template std::string list(const std::vector<std::int64_t>&);
template std::string list(const std::vector<float>&);
template std::string list(const std::vector<double>&);

std::string rational(double numerator, double denominator) {
  // The bytes are an em dash in UTF-8, shown in place of a division by zero.
  if (denominator == 0) return "\xE2\x80\x94";
  const double x = numerator / denominator;
  const double r = internal::round_half_away(x);
  // A quotient within 1e-9 of a whole number prints without decimals, so 350/10 gives "35". Others
  // get four decimals with the trailing zeros removed: 28/10 gives "2.8" and 1/3 gives "0.3333".
  if (std::fabs(x - r) <= 1e-9) return plain(internal::to_i64(r));
  std::string s = internal::fixed(x, 4);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // A value that rounds to a whole number at four decimals keeps no
  // dangling point ("1", not "1.").
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative value such as -1/100000 can round to "-0.0000", which the trimming above
  // leaves as "-0".
  if (s == "-0") s = "0";
  return s;
}

std::string name(std::string_view group, std::uint16_t tag) {
  const bool gps = group == "GPS";
  for (const NameRow& row : kNames) {
    if (row.tag != tag) continue;
    const bool gps_row = row.name.starts_with("GPS");
    if (gps && tag <= 31 && !gps_row) continue;
    // GPS tag numbers start at 0 and are reused by other directories. Without this test, tag 1 of
    // the Interop group would be called "GPS Latitude Ref"; it gets "Tag 0x0001" instead.
    if (!gps && gps_row) continue;
    return std::string(row.name);
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "Tag 0x%04X", static_cast<unsigned>(tag));
  return buf;
}

// Picks the text form from the value's kind, and for a few tags from the tag too. Each case pairs
// a kind with its index into value.data(); the pairs follow the layout of tiff::Value and must
// change together with it.
std::string value_text(std::string_view group, std::uint16_t tag, const tiff::Value& value) {
  const bool gps = group == "GPS";
  using K = tiff::Value::Kind;
  const auto& data = value.data();
  switch (value.kind()) {
    case K::Ascii:
      return std::string(internal::trim(std::get<1>(data)));
    case K::Byte:
      return bytes_text(std::get<0>(data));
    case K::Undefined:
      return bytes_text(std::get<6>(data));
    case K::Short:
    case K::Long: {
      const auto v = value.to_u64_vec();
      if (value.len() == 1 && v.size() == 1) {
        // The words and the units below belong to the tag numbers outside GPS, so a GPS value is
        // printed as a plain number.
        if (!gps) {
          if (auto w = word(tag, v[0])) return std::string(*w);
        }
        return plain(v[0]);
      }
      return value.kind() == K::Short ? list(std::get<2>(data)) : list(std::get<3>(data));
    }
    case K::Rational: {
      const auto& r = std::get<4>(data);
      // Units are added only to a single value: 28/10 under tag 33437 gives "f/2.8", and 350/10
      // under 37386 gives "35 mm". Several values, or none, go through rationals.
      if (!gps && r.size() == 1) {
        if (tag == 33434) return exposure(r[0]);
        if (tag == 33437) return "f/" + rational(r[0].num, r[0].den);
        if (tag == 37386) return rational(r[0].num, r[0].den) + " mm";
      }
      return rationals(r);
    }
    case K::SRational:
      return rationals(std::get<9>(data));
    case K::SByte: return list(std::get<5>(data));
    case K::SShort: return list(std::get<7>(data));
    case K::SLong: return list(std::get<8>(data));
    case K::Float: return list(std::get<10>(data));
    case K::Double: return list(std::get<11>(data));
    case K::Long8: return list(std::get<13>(data));
    case K::SLong8: return list(std::get<14>(data));
    case K::IfdOffset: return "(IFD at " + list(std::get<12>(data)) + ")";
    case K::IfdOffset8: return "(IFD at " + list(std::get<15>(data)) + ")";
  }
  return {};
}

// Appends to rows in entry order and keeps what is already there, which lets tag_rows collect its
// groups in one list.
void rows_of(std::string_view group, const std::vector<tiff::Entry>& entries, std::vector<TagRow>& rows) {
  for (const tiff::Entry& e : entries) {
    if (group != "GPS" && std::find(std::begin(kNeverListed), std::end(kNeverListed), e.tag) != std::end(kNeverListed)) {
      continue;
    }
    rows.push_back(TagRow{group, e.tag, name(group, e.tag), value_text(group, e.tag, e.value)});
  }
}

// Only the first directory and those hanging from it are listed; later ones in t.ifds are not. The
// groups come out in the order TIFF, EXIF, Interop, GPS.
std::vector<TagRow> tag_rows(const tiff::Tiff& t) {
  std::vector<TagRow> rows;
  if (t.ifds.empty()) return rows;
  const tiff::Ifd& ifd0 = t.ifds[0];
  rows_of("TIFF", ifd0.entries, rows);
  for (const tiff::Ifd& sub : ifd0.sub_ifds) {
    const auto pi = sub.u64(262);
    // Skips sub-directories that do not hold raw data by their tag 262; one without that tag
    // compares unequal to both numbers and is skipped too. The break at the end of the loop makes
    // the first match the only one used.
    if (pi != 32803u && pi != 34892u) continue;
    if (const tiff::Entry* c = sub.get(259)) {
      // rows holds only the TIFF group at this point, so testing the tag alone is enough. Moved
      // below the EXIF step, this would need a test of the group as well. Without a compression
      // row in the first directory, none is added.
      const bool listed = std::any_of(rows.begin(), rows.end(), [](const TagRow& r) { return r.tag == 259; });
      if (listed) {
        // Within raw data the value 7 is given as "Lossless JPEG", where kWords would say just
        // "JPEG". Other values use the usual text.
        std::string v = c->value.get_u64(0) == 7u ? std::string("Lossless JPEG") : value_text("TIFF", 259, c->value);
        for (TagRow& r : rows) {
          if (r.tag == 259) {
            r.value = std::move(v);
            break;
          }
        }
      }
    }
    break;
  }
  if (ifd0.exif) {
    rows_of("EXIF", ifd0.exif->entries, rows);
    if (ifd0.exif->interop) rows_of("Interop", ifd0.exif->interop->entries, rows);
  }
  if (ifd0.gps) rows_of("GPS", ifd0.gps->entries, rows);
  return rows;
}

// Tries the bytes as a TIFF file first. If they do not look like one, or do not parse, it looks
// for an Exif block embedded in a container, and returns no rows when there is none.
std::vector<TagRow> file_tag_rows(std::span<const std::uint8_t> file) {
  if (tiff::Tiff::sniff(file)) {
    if (auto t = tiff::Tiff::parse(file)) {
      std::vector<TagRow> rows = tag_rows(*t);
      const tiff::Ifd& ifd0 = t->ifds[0];
      const auto make = ifd0.string(271);
      if (make && internal::ascii_lower(*make).starts_with("nikon") && ifd0.exif) {
        if (const tiff::Entry* note = ifd0.exif->get(37500)) {
          // The parser gets the whole file with the note's offset and size, not a slice cut out of
          // it, along with the byte order of the enclosing TIFF.
          if (auto mn = tiff::makernote::parse_makernote(file, note->offset, note->count(), t->order)) {
            if (auto c = mn->ifd.u64(147)) {
              // Runs after tag_rows, so a known word here replaces the text taken from the first
              // directory or from the raw sub-directory.
              if (auto w = nikon_word(*c)) replace_first(rows, "TIFF", 259, std::string(*w));
            }
          }
        }
      }
      return rows;
    }
  }
  const container::Embedded e = container::embedded(file);
  if (!e.exif) return {};
  std::span<const std::uint8_t> block(*e.exif);
  // A block may start with a six-byte header, "Exif" and two more bytes, of which only the first
  // is tested for zero. It has to go before parsing, because the TIFF data starts after it; a
  // block without it is parsed as it stands.
  if (block.size() >= 6 && block[0] == 'E' && block[1] == 'x' && block[2] == 'i' && block[3] == 'f' && block[4] == 0) {
    block = block.subspan(6);
  }
  auto t = tiff::Tiff::parse(block);
  if (!t) return {};
  return tag_rows(*t);
}

std::vector<TagRow> file_tag_rows(const parts::Parts& parts) {
  std::vector<TagRow> rows;
  // Without separate blocks, the file bytes take the full route above, maker note step included.
  // With blocks, only the Exif block is read, through tag_rows directly, and no such block means
  // no rows.
  if (!parts.blocks) {
    rows = file_tag_rows(parts.file);
  } else if (parts.blocks->exif) {
    std::span<const std::uint8_t> block(*parts.blocks->exif);
    if (block.size() >= 6 && block[0] == 'E' && block[1] == 'x' && block[2] == 'i' && block[3] == 'f' && block[4] == 0)
      block = block.subspan(6);
    if (auto t = tiff::Tiff::parse(block)) rows = tag_rows(*t);
  }
  // Fills in the size for values that were left out of the parts: an empty row whose group and tag
  // match an entry with 20000 bytes becomes "(20000 bytes)". A row that already has text keeps it.
  for (const parts::LeftOut& l : parts.left_out)
    for (TagRow& row : rows)
      if (row.group == l.group && row.tag == l.tag && row.value.empty()) row.value = byte_count(l.bytes);
  return rows;
}

}  // namespace meta::tags
