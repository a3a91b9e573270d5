/*
 * Turns the state of a decoded raw into checked, printable or sample-free forms: error texts, CFA
 * patterns, clipped rectangles and RawInfo. RawImage::check tests dimensions first, because its
 * later steps divide by them, and returns the first failure as a RawError whose text message()
 * builds from kind and detail. The Cfa functions share one row-major colour code, and check
 * rejects patterns that stray from it.
 */
#include "raw/raw.hpp"

#include <algorithm>
#include <limits>

namespace raw {

// The table follows the order of RawFormat, so a new kind needs its name at the same position; a
// value past the end gives "?".
const char* format_name(RawFormat format) {
  static const char* const names[] = {"Dng", "Cr2", "Cr3", "Nef", "Nrw", "Arw", "Raf", "Orf", "Rw2",
                                      "Pef", "Srw", "Crw", "Mrw", "X3f", "CfaTiff", "KodakDcs", "OtherTiff"};
  auto i = static_cast<std::size_t>(format);
  return i < std::size(names) ? names[i] : "?";
}

std::string RawError::message() const {
  switch (kind_) {
    case Kind::NotRaw:
      return "not a recognised raw file";
    case Kind::Unsupported:
      return "unsupported raw variant: " + detail_;
    case Kind::Corrupt:
      return "corrupt raw data: " + detail_;
    case Kind::Limit:
      return "limit exceeded: " + detail_;
    case Kind::Tiff:
      return tiff_ ? tiff_->message() : std::string();
    case Kind::Cancelled:
      return "cancelled";
  }
  return {};
}

std::size_t sample_count(const RawData& data) {
  return std::visit([](const auto& v) { return v.size(); }, data);
}

std::optional<Cfa> Cfa::bayer(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  Cfa c;
  c.width = 2;
  c.height = 2;
  // Letters are case-sensitive, and one bad letter discards the entries gathered so far.
  for (char ch : text) {
    if (ch == 'R') c.pattern.push_back(0);
    else if (ch == 'G') c.pattern.push_back(1);
    else if (ch == 'B') c.pattern.push_back(2);
    else return std::nullopt;
  }
  return c;
}

Cfa Cfa::bayer_static(std::string_view text) {
  if (auto c = bayer(text)) return *c;
  return Cfa{{0, 1, 1, 2}, 2, 2};
}

Cfa Cfa::xtrans() {
  static const char* const rows[] = {"GGRGGB", "GGBGGR", "BRGRBG", "GGBGGR", "GGRGGB", "RBGBRG"};
  Cfa c;
  c.width = 6;
  c.height = 6;
  for (const char* row : rows)
    for (const char* p = row; *p; ++p) c.pattern.push_back(*p == 'R' ? 0 : *p == 'G' ? 1 : 2);
  return c;
}

Cfa Cfa::shifted(std::size_t x, std::size_t y) const {
  Cfa out = *this;
  // An empty or inconsistent pattern comes back unchanged; going on would take a remainder by zero
  // or read past its end.
  if (width == 0 || height == 0 || pattern.size() != width * height) return out;
  // Each entry is fetched from y rows down and x columns right, wrapping round: RGGB shifted by
  // (1, 0) reads entries 1, 0, 3, 2 and gives GRBG.
  for (std::size_t r = 0; r < height; ++r)
    for (std::size_t c = 0; c < width; ++c)
      out.pattern[r * width + c] = pattern[((r + y) % height) * width + (c + x) % width];
  return out;
}

// Judges by colour counts alone, one red, two green and one blue; the range test must come before
// v indexes counts.
bool Cfa::is_bayer() const {
  if (width != 2 || height != 2 || pattern.size() != 4) return false;
  int counts[3] = {0, 0, 0};
  for (std::uint8_t v : pattern) {
    if (v > 2) return false;
    ++counts[v];
  }
  return counts[0] == 1 && counts[1] == 2 && counts[2] == 1;
}

std::string Cfa::name() const {
  std::string s;
  for (std::uint8_t v : pattern) s.push_back(v == 0 ? 'R' : v == 1 ? 'G' : v == 2 ? 'B' : '?');
  return s;
}

Rect Rect::clipped(std::size_t image_width, std::size_t image_height) const {
  Rect r;
  // Clamping the origin first keeps the subtractions below from wrapping: x 400 in a 300 wide
  // image becomes 300, leaving width 0.
  r.x = std::min(x, image_width);
  r.y = std::min(y, image_height);
  r.width = std::min(image_width - r.x, width);
  r.height = std::min(image_height - r.y, height);
  return r;
}

std::expected<void, RawError> RawImage::check(bool with_data) const {
  if (width == 0 || height == 0 || samples_per_pixel < 1 || samples_per_pixel > 4)
    return std::unexpected(RawError::corrupt("bad dimensions"));
  if (samples_per_pixel == 2) return std::unexpected(RawError::unsupported("2 samples per pixel"));
  if (with_data) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Dividing the maximum instead of multiplying detects overflow without causing it; both
    // divisors are known to be nonzero by now.
    bool overflow = width > kMax / height || width * height > kMax / samples_per_pixel;
    if (overflow || width * height * samples_per_pixel != sample_count(data))
      return std::unexpected(RawError::corrupt("data length mismatch"));
  }
  if (cfa) {
    bool bad = cfa->width < 1 || cfa->width > 16 || cfa->height < 1 || cfa->height > 16 ||
               cfa->pattern.size() != cfa->width * cfa->height ||
               std::any_of(cfa->pattern.begin(), cfa->pattern.end(), [](std::uint8_t v) { return v > 2; });
    if (bad) return std::unexpected(RawError::unsupported("CFA pattern " + cfa->name()));
  }
  const Rect& a = active_area;
  // Comparing with width - a.x avoids a sum that could wrap, and a.x > width is tested first so
  // the difference cannot. With width 4005 and x 10, 3995 columns remain, so an area 4000 wide
  // fails.
  if (a.width == 0 || a.height == 0 || a.x > width || a.width > width - a.x || a.y > height ||
      a.height > height - a.y)
    return std::unexpected(RawError::corrupt("active area outside image"));
  return {};
}

RawInfo RawImage::info() const {
  return RawInfo{width,      height,      samples_per_pixel,   bits_per_sample, format, cfa,     active_area,
                 default_crop, orientation, as_shot_multipliers, color,           opcodes, metadata, cut_short};
}

RawInfo RawImage::into_info() && {
  RawInfo i{width,
            height,
            samples_per_pixel,
            bits_per_sample,
            format,
            std::move(cfa),
            active_area,
            default_crop,
            orientation,
            as_shot_multipliers,
            std::move(color),
            std::move(opcodes),
            std::move(metadata),
            cut_short};
  // The moves above leave the samples and levels in place, so they are dropped here; the image
  // then counts zero samples. Its hold is not touched.
  data = RawData{};
  black_level = BlackLevel{};
  white_level.clear();
  white_level.shrink_to_fit();
  return i;
}

std::uint8_t orientation_from_exif(std::uint64_t v) {
  // The range is tested on the full 64 bits before narrowing, so 6 gives 5 while 258 gives 0 and
  // not 1.
  return v >= 2 && v <= 8 ? static_cast<std::uint8_t>(v - 1) : 0;
}

}  // namespace raw
