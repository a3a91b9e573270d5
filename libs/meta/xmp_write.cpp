// The XMP packet writer: one fixed, byte-exact layout of a metadata record
// with the program's own values as zv: elements.
#include <cmath>
#include <cstdio>

#include "meta/internal/text.hpp"
#include "meta/xmp.hpp"
#include "tiff/writer.hpp"

namespace meta::xmp {

namespace {

// Control characters other than tab, LF and CR fail, as do the surrogates, U+FFFE and U+FFFF;
// escape drops a failing character and carries on with the rest.
bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// escape writes text for XML content: the five entities (or only &, < and >
// when `all` is off); characters XML 1.0 does not allow are left out, and
// invalid UTF-8 becomes U+FFFD, so the packet is always well-formed.
void escape(std::string& out, std::string_view raw, bool all) {
  // Repair comes before decoding: the multi-byte branch below reads its continuation bytes without
  // a bounds check, which holds only because valid UTF-8 never ends in the middle of a character.
  const std::string text = internal::valid_utf8(raw) ? std::string(raw) : internal::lossy_utf8(raw);
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"':
          if (all) {
            out += "&quot;";
            continue;
          }
          break;
        case '\'':
          if (all) {
            out += "&apos;";
            continue;
          }
          break;
        default: break;
      }
      if (xml_char(c)) out.push_back(static_cast<char>(c));
      continue;
    }
    // A multi-byte character (the text is valid UTF-8 here).
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The lead byte gives its low bits and each continuation byte six more: C3 8E has len 2, so v
    // is 3, then (3 << 6) | 0x0E = 0xCE. The value serves only the check; the bytes of the text
    // are what gets appended.
    char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (xml_char(v)) out.append(text, i, len);
    i += len;
  }
}

// Prefers 1/n for values between 0 and 1 whose reciprocal is whole within a small tolerance, so
// 0.004 gives 1/250; 0.3 has the reciprocal 3.33 and goes through rational, giving 3/10. Zero and
// negative values skip the division.
std::string ratio(double v) {
  if (v > 0 && v < 1) {
    const double r = 1.0 / v;
    const double whole = internal::round_half_away(r);
    if (std::fabs(r - whole) <= 0.000001) return "1/" + std::to_string(internal::to_u64(whole));
  }
  const auto [n, d] = tiff::writer::rational(v);
  return std::to_string(n) + "/" + std::to_string(d);
}

std::string signed_ratio(double v) {
  const auto [n, d] = tiff::writer::srational(v);
  return std::to_string(n) + "/" + std::to_string(d);
}

// Writes whole degrees, a comma and decimal minutes: 48.8584 leaves 0.8584 * 60 = 51.504, hence
// 48,51.504000N. The sign shows only in the letter, and -0.0 counts as positive because it is not
// below zero.
std::string coordinate(double v, char positive, char negative) {
  const double a = std::fabs(v);
  const std::int64_t d = internal::to_i64(a);
  const double m = (a - static_cast<double>(d)) * 60.0;
  return std::to_string(d) + "," + internal::fixed(m, 6) + (v < 0 ? negative : positive);
}

// The key becomes part of an element name and is not escaped there, so a character like '<' or a
// space would break the markup. A hyphen is refused too.
bool zv_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Collects the packet text. Values pass through escape, but names and container are appended as
// given, so callers must pass proper XML names. The indentation is part of the fixed layout: three
// spaces for a property, four for its container, five for an item.
struct Out {
  std::string s;

  void simple(std::string_view name, std::string_view value) {
    s += "   <";
    s += name;
    s += '>';
    escape(s, value, true);
    s += "</";
    s += name;
    s += ">\n";
  }
  // An absent value writes nothing, while a present empty string still writes an empty element.
  void maybe(std::string_view name, const std::optional<std::string>& v) {
    if (v) simple(name, *v);
  }
  // An empty list leaves out the whole property, but an empty string among the items keeps its own
  // empty rdf:li.
  void list(std::string_view name, std::string_view container, const std::vector<std::string>& items, bool lang) {
    if (items.empty()) return;
    s += "   <";
    s += name;
    s += ">\n    <rdf:";
    s += container;
    s += ">\n";
    for (const std::string& item : items) {
      s += lang ? "     <rdf:li xml:lang=\"x-default\">" : "     <rdf:li>";
      escape(s, item, true);
      s += "</rdf:li>\n";
    }
    s += "    </rdf:";
    s += container;
    s += ">\n   </";
    s += name;
    s += ">\n";
  }
  void alt(std::string_view name, const std::optional<std::string>& v) {
    if (v) list(name, "Alt", {*v}, true);
  }
};

}  // namespace

std::string write_xmp(const Metadata& metadata, const std::optional<std::string>& settings) {
  if (settings) return write_xmp_zv(metadata, {{"settings", *settings}});
  return write_xmp_zv(metadata, {});
}

std::string list_block(std::string_view name, std::string_view container, const std::vector<std::string>& items,
                       bool lang) {
  Out o;
  o.list(name, container, items, lang);
  // o.s is a member, not a local variable, so a plain return would copy it; the move avoids that.
  return std::move(o.s);
}

std::string escape_text(std::string_view text) {
  std::string out;
  escape(out, text, true);
  return out;
}

std::string write_xmp_zv(const Metadata& m, const std::vector<std::pair<std::string, std::string>>& extras) {
  Out o;
  o.s.reserve(4096);
  o.s += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  o.s += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Kessimbra Veloro\">\n";
  o.s += " <rdf:RDF xmlns:rdf=\"";
  // The table's order matters here: entry 1 has to be the rdf namespace, and the loop below starts
  // at 2 so that only the later entries are declared on the Description.
  o.s += NAMESPACES[1].uri;
  o.s += "\">\n";
  o.s += "  <rdf:Description rdf:about=\"\"";
  for (std::size_t k = 2; k < NAMESPACES.size(); ++k) {
    // No property written below uses this prefix.
    if (NAMESPACES[k].prefix == "crs") continue;
    o.s += "\n    xmlns:";
    o.s += NAMESPACES[k].prefix;
    o.s += "=\"";
    o.s += NAMESPACES[k].uri;
    o.s += '"';
  }
  o.s += ">\n";

  o.maybe("tiff:Make", m.make);
  o.maybe("tiff:Model", m.model);
  // The record counts orientation from 0 and the tag from 1, so 5 is written as 6.
  if (m.orientation) o.simple("tiff:Orientation", std::to_string(*m.orientation + 1));
  if (m.width) o.simple("tiff:ImageWidth", std::to_string(*m.width));
  if (m.height) o.simple("tiff:ImageLength", std::to_string(*m.height));
  o.maybe("xmp:CreatorTool", m.software);
  if (m.rating) o.simple("xmp:Rating", std::to_string(static_cast<int>(*m.rating)));
  o.maybe("xmp:Label", m.label);
  if (m.captured) {
    const std::string iso = m.captured->to_iso();
    o.simple("exif:DateTimeOriginal", iso);
    o.simple("photoshop:DateCreated", iso);
  }
  if (m.exposure_time) o.simple("exif:ExposureTime", ratio(*m.exposure_time));
  if (m.f_number) o.simple("exif:FNumber", ratio(*m.f_number));
  if (m.focal_mm) o.simple("exif:FocalLength", ratio(*m.focal_mm));
  if (m.focal_35mm) {
    o.simple("exif:FocalLengthIn35mmFilm", std::to_string(internal::to_i64(internal::round_half_away(*m.focal_35mm))));
  }
  if (m.exposure_bias) o.simple("exif:ExposureBiasValue", signed_ratio(*m.exposure_bias));
  if (m.exposure_program) o.simple("exif:ExposureProgram", std::to_string(*m.exposure_program));
  if (m.metering_mode) o.simple("exif:MeteringMode", std::to_string(*m.metering_mode));
  if (m.white_balance) o.simple("exif:WhiteBalance", std::to_string(*m.white_balance));
  o.maybe("exifEX:BodySerialNumber", m.body_serial);
  o.maybe("exifEX:LensMake", m.lens_make);
  o.maybe("exifEX:LensModel", m.lens_model);
  o.maybe("exifEX:LensSerialNumber", m.lens_serial);
  o.maybe("Iptc4xmpCore:Location", m.location);
  o.maybe("photoshop:City", m.city);
  o.maybe("photoshop:State", m.state);
  o.maybe("photoshop:Country", m.country);
  if (m.copyright_marked) o.simple("xmpRights:Marked", *m.copyright_marked ? "True" : "False");
  o.maybe("xmpRights:WebStatement", m.copyright_url);
  if (m.gps) {
    o.simple("exif:GPSLatitude", coordinate(m.gps->lat, 'N', 'S'));
    o.simple("exif:GPSLongitude", coordinate(m.gps->lon, 'E', 'W'));
    // The sign moves into the reference, 1 meaning below sea level, because GPSAltitude itself is
    // written as a magnitude.
    if (m.gps->alt) {
      o.simple("exif:GPSAltitude", ratio(std::fabs(*m.gps->alt)));
      o.simple("exif:GPSAltitudeRef", *m.gps->alt < 0 ? "1" : "0");
    }
  }

  for (const auto& [key, value] : extras) {
    // A refused key drops its value without an error.
    if (!zv_key(key)) continue;
    o.s += "   <zv:";
    o.s += key;
    o.s += '>';
    escape(o.s, value, false);
    o.s += "</zv:";
    o.s += key;
    o.s += ">\n";
  }

  o.alt("dc:title", m.title);
  o.alt("dc:description", m.caption);
  o.alt("Iptc4xmpCore:AltTextAccessibility", m.alt_text);
  o.alt("Iptc4xmpCore:ExtDescrAccessibility", m.extended_description);
  o.alt("dc:rights", m.copyright);
  o.alt("xmpRights:UsageTerms", m.usage_terms);
  // The creator is one item whatever it contains: "Ann; Bob" is not split.
  if (m.creator) o.list("dc:creator", "Seq", {*m.creator}, false);
  o.list("dc:subject", "Bag", m.keywords, false);
  o.list("lr:hierarchicalSubject", "Bag", m.hierarchical_keywords, false);
  if (m.iso) o.list("exif:ISOSpeedRatings", "Seq", {std::to_string(*m.iso)}, false);
  if (m.lens_spec) {
    o.list("exifEX:LensSpecification", "Seq",
           {ratio((*m.lens_spec)[0]), ratio((*m.lens_spec)[1]), ratio((*m.lens_spec)[2]), ratio((*m.lens_spec)[3])},
           false);
  }
  // Return is bits 1-2 of the value, Mode bits 3-4, Function bit 5 and RedEyeMode bit 6; Fired
  // comes from its own field rather than bit 0. For 0x19 that gives Return 0, Mode 3 and False for
  // the last two.
  if (m.flash) {
    const std::uint16_t v = m.flash->value;
    o.s += "   <exif:Flash rdf:parseType=\"Resource\">\n";
    o.s += std::string("    <exif:Fired>") + (m.flash->fired ? "True" : "False") + "</exif:Fired>\n";
    o.s += "    <exif:Return>" + std::to_string((v >> 1) & 3) + "</exif:Return>\n";
    o.s += "    <exif:Mode>" + std::to_string((v >> 3) & 3) + "</exif:Mode>\n";
    o.s += std::string("    <exif:Function>") + ((v & 32) ? "True" : "False") + "</exif:Function>\n";
    o.s += std::string("    <exif:RedEyeMode>") + ((v & 64) ? "True" : "False") + "</exif:RedEyeMode>\n";
    o.s += "   </exif:Flash>\n";
  }
  o.s += "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
  return std::move(o.s);
}

}  // namespace meta::xmp
