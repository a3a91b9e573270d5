// The program's own ICC writer: version 4.4 matrix/curve display profiles
// with stable bytes (no date, no profile ID) and every tag on a 4-byte
// boundary.
#include <cmath>
#include <limits>
#include <string_view>

#include "codecs/icc.hpp"

namespace codecs::icc {
namespace {

// Append-only byte buffer that writes multi-byte numbers high byte first, as ICC requires,
// whatever the host's byte order. u32 and u16 both split down to u8, so 0x04400000 leaves as 04 40
// 00 00.
class Out {
 public:
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void sig(std::string_view s) {
    for (char c : s) u8(static_cast<std::uint8_t>(c));
  }
  void zeros(std::size_t n) { b_.insert(b_.end(), n, 0); }
  // The cast keeps the two's complement bits of a negative value: -1.0 is stored as FF FF 00 00.
  void s15(double v) { u32(static_cast<std::uint32_t>(s15_16(v))); }
  void align() {
    while (b_.size() % 4 != 0) u8(0);
  }
  // Handed out by mutable reference so that write_matrix_trc can patch bytes already written and
  // callers can move the buffer out.
  std::vector<std::uint8_t>& bytes() { return b_; }

  // Rounds to the nearest 1/65536, halves upward: 0.9642 * 65536 is 63189.81, stored as 63190. NaN
  // becomes 0 and values out of range stick at the limits, because casting either to an integer is
  // undefined.
  static std::int32_t s15_16(double v) {
    if (std::isnan(v)) return 0;
    const double f = std::floor(v * 65536.0 + 0.5);
    if (f >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (f <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(f);
  }

 private:
  std::vector<std::uint8_t> b_;
};

std::vector<std::uint8_t> xyz_tag(const std::array<double, 3>& v) {
  Out o;
  o.sig("XYZ ");
  o.zeros(4);
  for (double c : v) o.s15(c);
  // bytes() returns an lvalue reference, so without the move this return would copy the buffer.
  return std::move(o.bytes());
}

// Narrows to float first, so the fixed-point value is rounded from the nearest float and can
// differ in its last bit from a direct conversion.
double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// The caller must pair the type with its parameter count, one for type 0 and five for type 3;
// nothing here checks it.
std::vector<std::uint8_t> para_tag(std::uint16_t type, const std::vector<double>& params) {
  Out o;
  o.sig("para");
  o.zeros(4);
  o.u16(type);
  o.zeros(2);
  for (double p : params) o.s15(f32(p));
  return std::move(o.bytes());
}

// curve_tag: the bytes of a curve, or empty when it cannot be written.
std::vector<std::uint8_t> curve_tag(const space::Trc& trc) {
  using T = space::Trc;
  if (std::holds_alternative<T::Linear>(trc.curve)) return para_tag(0, {1.0});
  // Type 3 takes g, a, b, c, d in that order: (a*x + b)^g from d upward and c*x below it. The
  // other type 3 curve follows the same layout.
  if (std::holds_alternative<T::Srgb>(trc.curve))
    return para_tag(3, {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045});
  if (std::holds_alternative<T::Rec709>(trc.curve))
    return para_tag(3, {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081});
  if (const auto* g = std::get_if<T::Gamma>(&trc.curve)) return para_tag(0, {g->exponent});
  if (const auto* p = std::get_if<T::Parametric>(&trc.curve)) {
    std::uint16_t type = 0;
    // The parameter count alone picks the function type. A count without a type, such as 2 or 6,
    // gives the empty result that makes write_matrix_trc give up.
    switch (p->params.size()) {
      case 1: type = 0; break;
      case 3: type = 1; break;
      case 4: type = 2; break;
      case 5: type = 3; break;
      case 7: type = 4; break;
      default: return {};
    }
    Out o;
    o.sig("para");
    o.zeros(4);
    o.u16(type);
    o.zeros(2);
    for (float v : p->params) o.s15(static_cast<double>(v));
    return std::move(o.bytes());
  }
  // Table is the one alternative left here; std::get throws for any other, so a new curve kind
  // needs its own branch above.
  const auto& t = std::get<T::Table>(trc.curve).samples;
  Out o;
  o.sig("curv");
  o.zeros(4);
  // The tag is 12 + 2n bytes, so an odd sample count ends off a 4-byte boundary; the padding is
  // left to write_matrix_trc.
  o.u32(static_cast<std::uint32_t>(t.size()));
  for (std::uint16_t v : t) o.u16(v);
  return std::move(o.bytes());
}

// Writes a text tag with a single enUS record in big-endian UTF-16. "sRGB" gives 4 units, so 8
// bytes of text after a 28-byte prefix.
std::vector<std::uint8_t> mluc_tag(std::string_view ascii_or_utf8) {
  // Decode UTF-8 to UTF-16 code units.
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < ascii_or_utf8.size();) {
    const auto c = static_cast<std::uint8_t>(ascii_or_utf8[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // Each multi-byte form is tried only if all its bytes lie inside the string, so the decoder
    // does not read past the end. C3 A9, for example, becomes 3 << 6 | 0x29 = 0xE9.
    if (c >= 0xF0 && i + 3 < ascii_or_utf8.size() + 0) {
      cp = (c & 0x07u) << 18 | (static_cast<std::uint8_t>(ascii_or_utf8[i + 1]) & 0x3Fu) << 12 |
           (static_cast<std::uint8_t>(ascii_or_utf8[i + 2]) & 0x3Fu) << 6 |
           (static_cast<std::uint8_t>(ascii_or_utf8[i + 3]) & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < ascii_or_utf8.size()) {
      cp = (c & 0x0Fu) << 12 | (static_cast<std::uint8_t>(ascii_or_utf8[i + 1]) & 0x3Fu) << 6 |
           (static_cast<std::uint8_t>(ascii_or_utf8[i + 2]) & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < ascii_or_utf8.size()) {
      cp = (c & 0x1Fu) << 6 | (static_cast<std::uint8_t>(ascii_or_utf8[i + 1]) & 0x3Fu);
      len = 2;
    }
    i += len;
    // Code points above 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  Out o;
  o.sig("mluc");
  o.zeros(4);
  o.u32(1);
  o.u32(12);
  o.sig("enUS");
  // The length is in bytes, not units. The offset after it counts from the start of the tag: 16
  // bytes of prefix plus one 12-byte record.
  o.u32(static_cast<std::uint32_t>(units.size() * 2));
  o.u32(28);
  for (std::uint16_t u : units) o.u16(u);
  return std::move(o.bytes());
}

constexpr std::string_view kRights = "No copyright, use freely";

}  // namespace

// Builds the tag bodies first, then the 128-byte header, the tag table and the bodies, filling in
// offsets and sizes once they are known. Returns an empty vector when the curve cannot be written.
std::vector<std::uint8_t> write_matrix_trc(const color::RgbSpace& rgb, const space::Trc& curve) {
  const std::vector<std::uint8_t> trc = curve_tag(curve);
  if (trc.empty()) return {};
  const color::Mat3 m = space::rgb_to_xyz_d50(rgb);
  const color::Mat3 chad = color::bradford(rgb.white, space::D50);
  std::vector<std::uint8_t> chad_tag;
  {
    Out o;
    o.sig("sf32");
    o.zeros(4);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) o.s15(chad.m[r][c]);
    chad_tag = std::move(o.bytes());
  }
  std::string desc(rgb.name);
  if (curve.is_identity() && !std::holds_alternative<space::Trc::Srgb>(curve.curve) &&
      !std::holds_alternative<space::Trc::Rec709>(curve.curve))
    desc += " (linear)";

  // sig must hold at least four characters, since the table loop copies exactly four. data is
  // unpadded.
  struct Tag {
    std::string_view sig;
    std::vector<std::uint8_t> data;
  };
  // This order is the order in the file. Each colorant is a column of m, not a row, and the
  // curve's bytes are stored three times, once per channel.
  const std::vector<Tag> tags{
      {"rXYZ", xyz_tag({m.m[0][0], m.m[1][0], m.m[2][0]})},
      {"gXYZ", xyz_tag({m.m[0][1], m.m[1][1], m.m[2][1]})},
      {"bXYZ", xyz_tag({m.m[0][2], m.m[1][2], m.m[2][2]})},
      {"chad", chad_tag},
      {"rTRC", trc},
      {"gTRC", trc},
      {"bTRC", trc},
      {"wtpt", xyz_tag({0.9642, 1.0, 0.8249})},
      {"desc", mluc_tag(desc)},
      {"cprt", mluc_tag(kRights)},
  };

  Out o;
  o.zeros(4);  // size, written last
  o.zeros(4);  // preferred CMM
  o.u32(0x04400000);
  o.sig("mntr");
  o.sig("RGB ");
  o.sig("XYZ ");
  o.zeros(12);  // date
  o.sig("acsp");
  o.zeros(24);  // platform, flags, manufacturer, model, attributes
  o.u32(0);     // perceptual
  // The header's illuminant is D50, the same white as the wtpt tag.
  o.s15(f32(0.9642));
  o.s15(f32(1.0));
  o.s15(f32(0.8249));
  o.zeros(4);   // creator
  o.zeros(16);  // profile ID
  o.zeros(28);  // reserved
  o.u32(static_cast<std::uint32_t>(tags.size()));
  // The table starts at 132, after the header and the count. Ten entries of 12 bytes put the first
  // body at 252.
  const std::size_t table = o.bytes().size();
  o.zeros(12 * tags.size());
  for (std::size_t k = 0; k < tags.size(); ++k) {
    // Padding must come before the offset is taken, or the table would point at the padding.
    o.align();
    const std::size_t at = o.bytes().size();
    o.bytes().insert(o.bytes().end(), tags[k].data.begin(), tags[k].data.end());
    // Taken after the insert and used by index, so a reallocation cannot leave a stale pointer.
    auto& b = o.bytes();
    const std::size_t e = table + 12 * k;
    for (std::size_t i = 0; i < 4; ++i) b[e + i] = static_cast<std::uint8_t>(tags[k].sig[i]);
    const auto put32 = [&b](std::size_t pos, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) b[pos + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put32(e + 4, static_cast<std::uint32_t>(at));
    // The recorded size leaves out the padding that follows the body.
    put32(e + 8, static_cast<std::uint32_t>(tags[k].data.size()));
  }
  // Pads the last body too, before the total is measured, so the size field counts these bytes.
  o.align();
  auto& b = o.bytes();
  const auto size = static_cast<std::uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  return std::move(b);
}

std::vector<std::uint8_t> write_named(space::NamedSpace named) {
  return write_matrix_trc(space::record(named), space::curve(named));
}

}  // namespace codecs::icc
