// Canon CR3 files: the raw track of the box structure, its CRX sample, and
// the geometry, levels and white balance of the track's image-area box and
// the camera's maker notes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "meta/cr3.hpp"
#include "meta/extract.hpp"
#include "raw/vendor/crx.hpp"
#include "raw/vendor/estimates.hpp"
#include "raw/vendor/vendor.hpp"

namespace raw::vendor::cr3 {

namespace {

// Word positions in tag 0x4001. white_balance and black are the first of four consecutive words
// each; white is a single word, and empty for a version without a position for it.
struct ColourLayout {
  std::size_t white_balance, black;
  std::optional<std::size_t> white;
};

std::optional<ColourLayout> colour_layout(std::uint64_t version) {
  if (version >= 16 && version <= 19) return ColourLayout{71, 329, 797};
  if (version == 32 || version == 33) return ColourLayout{85, 343, 811};
  if (version == 34 || version == 48) return ColourLayout{105, 363, 641};
  if (version == 64 || version == 65) return ColourLayout{105, 383, 661};
  if (version == 66) return ColourLayout{105, 383, std::nullopt};
  return std::nullopt;
}

// A result always has at least one IFD, so callers may use ifds[0] without a check. Missing bytes,
// a failed parse and an empty IFD list all give nullopt.
std::optional<tiff::Tiff> parse_tiff(std::optional<Bytes> bytes) {
  if (!bytes) return std::nullopt;
  auto t = tiff::Tiff::parse(*bytes);
  if (!t || t->ifds.empty()) return std::nullopt;
  return std::move(*t);
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace

// right and bottom are the last column and row inside, and are clamped to the picture: (2, 3)-(9,
// 9) in 8 x 20 gives 6 x 7 at (2, 3). Callers must keep them below the 64-bit maximum, where the +
// 1 would wrap to 0.
std::optional<Rect> inclusive_rect(std::uint64_t left, std::uint64_t top, std::uint64_t right, std::uint64_t bottom,
                                   std::size_t width, std::size_t height) {
  if (right < left || bottom < top || left >= width || top >= height) return std::nullopt;
  return Rect{static_cast<std::size_t>(left), static_cast<std::size_t>(top),
              static_cast<std::size_t>(std::min<std::uint64_t>(width, right + 1) - left),
              static_cast<std::size_t>(std::min<std::uint64_t>(height, bottom + 1) - top)};
}

// The active area comes from the box, else from tag 224, else it is the whole picture. The crop
// comes from the box, else from tag 224. Both are found in picture coordinates, but g.crop is
// stored relative to g.active.
Geometry geometry(const std::optional<meta::cr3::Cr3ImageArea>& area_box, const tiff::Ifd* note, std::size_t width,
                  std::size_t height) {
  const meta::cr3::Cr3ImageArea* area =
      area_box && area_box->width == width && area_box->height == height ? &*area_box : nullptr;
  auto of = [&](const meta::cr3::Rect16& r) { return inclusive_rect(r.left, r.top, r.right, r.bottom, width, height); };
  std::optional<Rect> sensor;
  if (note) {
    if (auto v = note->u64s(224); v && v->size() > 8 &&
                                  std::all_of(v->begin() + 5, v->begin() + 9, [](std::uint64_t x) { return x < 65536; }))
      sensor = inclusive_rect((*v)[5], (*v)[6], (*v)[7], (*v)[8], width, height);
  }
  Geometry g;
  std::optional<Rect> active;
  if (area && area->active_area) active = of(*area->active_area);
  if (!active) active = sensor;
  g.active = active ? *active : Rect{0, 0, width, height};
  std::optional<Rect> candidate;
  if (area) candidate = of(area->crop);
  if (!candidate) candidate = sensor;
  g.crop = {0, 0, g.active.width, g.active.height};
  if (!candidate) return g;
  const Rect c = *candidate;
  if (c.width < 2 || c.height < 2) return g;
  const bool inside = c.x >= g.active.x && c.y >= g.active.y && c.x + c.width <= g.active.x + g.active.width &&
                      c.y + c.height <= g.active.y + g.active.height;
  // A crop that is not fully inside the active area replaces it: active 20 x 14 at (4, 2) with a
  // crop of 24 x 16 at (0, 0) becomes active 24 x 16 at (0, 0), with a crop of the same size.
  if (inside) {
    g.crop = {c.x - g.active.x, c.y - g.active.y, c.width, c.height};
  } else {
    g.active = c;
    g.crop = {0, 0, c.width, c.height};
  }
  if (note) {
    if (auto v = note->u64s(154); v && v->size() >= 5) {
      const std::uint64_t w = (*v)[1], h = (*v)[2], l = (*v)[3], t = (*v)[4];
      // Offsets are compared first, so the subtractions cannot wrap. The rectangle counts from the
      // crop found so far: 8 x 6 at (2, 1) in a crop at (2, 2) ends up at (4, 3).
      if (w >= 2 && h >= 2 && l <= g.crop.width && w <= g.crop.width - l && t <= g.crop.height &&
          h <= g.crop.height - t)
        g.crop = {g.crop.x + static_cast<std::size_t>(l), g.crop.y + static_cast<std::size_t>(t),
                  static_cast<std::size_t>(w), static_cast<std::size_t>(h)};
    }
  }
  return g;
}

// Each level is judged on its own, so a refused white balance does not lose the black or the
// white. Black goes before white because white must exceed the largest accepted black.
Levels camera_levels(const tiff::Ifd* note, std::uint32_t bits) {
  Levels out;
  if (!note) return out;
  auto v = note->u64s(0x4001);
  if (!v || v->empty()) return out;
  auto layout = colour_layout((*v)[0]);
  if (!layout) return out;
  const std::uint32_t b = std::clamp<std::uint32_t>(bits, 1, 16);
  const double max = std::ldexp(1.0, static_cast<int>(b)) - 1, half = max / 2;
  const auto& e = *v;
  if (e.size() >= layout->white_balance + 4) {
    const double r = static_cast<double>(e[layout->white_balance]), g1 = static_cast<double>(e[layout->white_balance + 1]),
                 g2 = static_cast<double>(e[layout->white_balance + 2]), bl = static_cast<double>(e[layout->white_balance + 3]);
    const double g = (g1 + g2) / 2;
    // g >= 64 comes first and so rules out a division by zero. Greens 1024 and 1030 average 1027
    // and pass; 1024 and 1200 average 1112 and differ by 176, more than 111.2, so the balance is
    // dropped.
    if (g >= 64 && g <= 32767 && std::abs(g1 - g2) <= 0.1 * g && r / g >= 0.1 && r / g < 8 && bl / g >= 0.1 && bl / g < 8)
      out.white_balance = std::array<float, 3>{static_cast<float>(r / g), 1.0f, static_cast<float>(bl / g)};
  }
  double black_max = 0;
  if (e.size() >= layout->black + 4) {
    std::array<float, 4> black{};
    bool any = false, ok = true;
    for (std::size_t i = 0; i < 4; ++i) {
      const double x = static_cast<double>(e[layout->black + i]);
      any = any || x != 0;
      ok = ok && x < half;
      black[i] = static_cast<float>(x);
    }
    // Four zeros count as no black at all, and one value at or above half of the range rejects all
    // four.
    if (any && ok) {
      out.black = black;
      black_max = *std::max_element(black.begin(), black.end());
    }
  }
  if (layout->white && e.size() > *layout->white) {
    const double w = static_cast<double>(e[*layout->white]);
    if (w > black_max && w <= max && w >= half) out.white = static_cast<float>(w);
  }
  return out;
}

// black is ordered red, green on the red rows, green on the blue rows, blue. kIndex maps a cell of
// the sensor pattern to that order, and the parity of the active corner shifts it: with layout 0
// and a corner at x = 155, y = 96 the first entry is black[1], a green.
BlackLevel black_at_active(const std::array<float, 4>& black, std::uint8_t cfa_layout, const Rect& active) {
  static constexpr std::array<std::array<std::size_t, 4>, 4> kIndex = {
      {{0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0}}};
  const auto& index = kIndex[std::min<std::size_t>(cfa_layout, 3)];
  BlackLevel b;
  b.repeat_height = b.repeat_width = 2;
  b.pattern.assign(4, 0.0f);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      b.pattern[2 * i + j] = black[index[2 * ((active.y + i) % 2) + (active.x + j) % 2]];
  return b;
}

std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only) {
  auto file = meta::cr3::parse_cr3(bytes);
  if (!file) return std::unexpected(RawError::not_raw());
  const meta::cr3::Cr3Track* track = nullptr;
  std::uint64_t best = 0;
  for (const meta::cr3::Cr3Track& t : file->tracks) {
    const auto* craw = std::get_if<meta::cr3::codec::Craw>(&t.codec);
    if (!craw) continue;
    const std::uint64_t area = std::uint64_t{craw->width} * craw->height;
    // The strict comparison keeps the first of equal tracks, and !track lets one with area 0 be
    // chosen.
    if (!track || area > best) {
      track = &t;
      best = area;
    }
  }
  if (!track) return std::unexpected(RawError::unsupported("CR3 without a Bayer raw track"));
  auto params = track->compression(bytes);
  if (!params) return std::unexpected(RawError::corrupt("CR3 raw track has an invalid CMP1 descriptor"));
  const crx::Params& p = *params;
  if (p.planes != 4 || p.encoding != 0)
    return std::unexpected(RawError::unsupported("Canon CR3 encoding " + std::to_string(p.encoding) + " with " +
                                                 std::to_string(p.planes) + " planes"));
  const std::uint64_t pixels = std::uint64_t{p.width} * p.height;
  // A product of up to 2^30 passes, such as 32768 x 32768. Zero is excluded first because pixels -
  // 1 would wrap.
  if (pixels > 0 && pixels - 1 > 1073741823) return std::unexpected(RawError::limit("CR3 sensor dimensions"));
  if (p.cfa_layout > 3) return std::unexpected(RawError::unsupported("Canon CR3 CFA " + std::to_string(p.cfa_layout)));
  static constexpr const char* kPatterns[] = {"RGGB", "GRBG", "GBRG", "BGGR"};
  const Cfa cfa = Cfa::bayer_static(kPatterns[p.cfa_layout]);
  // The first comparison keeps offset + size from wrapping, which would let a huge offset pass the
  // test against the file size.
  if (!track->sample || track->sample->offset > std::numeric_limits<std::uint64_t>::max() - track->sample->size ||
      track->sample->offset + track->sample->size > bytes.size())
    return std::unexpected(RawError::corrupt("CR3 raw sample outside file"));
  const Bytes sample =
      bytes.subspan(static_cast<std::size_t>(track->sample->offset), static_cast<std::size_t>(track->sample->size));
  if (sample.size() < p.sample_header_size) return std::unexpected(RawError::corrupt("CR3 coding header outside sample"));
  // This runs in both modes, so an info-only decode still refuses a bad coding header.
  if (auto ok = crx::validate(sample, p); !ok) return std::unexpected(ok.error());
  raw::Samples<std::uint16_t> samples;
  if (!info_only) {
    auto mosaic = crx::decode(sample, p);
    if (!mosaic) return std::unexpected(mosaic.error());
    if (mosaic->size() != pixels) return std::unexpected(RawError::corrupt("CR3 decoded sample count does not match CMP1"));
    samples = std::move(*mosaic);
  }

  std::optional<tiff::Tiff> cmt3;
  if (file->cmt[2]) cmt3 = parse_tiff(file->cmt[2]->in(bytes));
  const tiff::Ifd* note = cmt3 ? &cmt3->ifds[0] : nullptr;
  // levels_ifd may point into timed, so timed is declared outside the loop and must live until
  // camera_levels has run. The first maker note block with tag 0x4001 wins over CMT3 for the
  // levels, while geometry keeps using note.
  std::optional<tiff::Tiff> timed;
  const tiff::Ifd* levels_ifd = note;
  for (const meta::cr3::Cr3TimedExif& block : file->timed_exif(bytes)) {
    if (block.tag != 37500) continue;
    auto t = parse_tiff(block.data.in(bytes));
    if (!t || !t->ifds[0].contains(0x4001)) continue;
    timed = std::move(t);
    levels_ifd = &timed->ifds[0];
    break;
  }

  const std::size_t w = p.width, h = p.height;
  const Geometry g = geometry(track->image_area(bytes), note, w, h);
  const Levels levels = camera_levels(levels_ifd, p.bits);

  RawImage img;
  img.format = RawFormat::Cr3;
  img.width = w;
  img.height = h;
  img.bits_per_sample = p.bits;
  img.cfa = cfa;
  img.active_area = g.active;
  img.default_crop = g.crop;
  if (levels.black) {
    img.black_level = black_at_active(*levels.black, p.cfa_layout, g.active);
  } else if (g.active.x >= 8 && !samples.empty()) {
    // Two columns are left out at either end, so the smallest border of 8 still leaves 4 columns
    // to measure. An info-only decode has no samples and gets 0 instead.
    img.black_level = black_from_columns(samples, w, 2, g.active.x - 2, g.active.y, g.active.y + g.active.height, g.active);
  } else {
    img.black_level = BlackLevel::uniform(0.0f);
  }
  img.white_level = {levels.white ? *levels.white : white_from_data(samples, p.bits)};
  img.as_shot_multipliers = levels.white_balance;
  img.metadata = meta::extract(bytes);
  if (!img.metadata.lens_model && note) {
    if (auto lens = note->string(0x95)) {
      std::string t = trimmed(*lens);
      if (!t.empty()) img.metadata.lens_model = t;
    }
  }
  img.metadata.width = static_cast<std::uint32_t>(g.crop.width);
  img.metadata.height = static_cast<std::uint32_t>(g.crop.height);
  img.orientation = img.metadata.orientation.value_or(0);
  // The samples are moved last, since the black and white levels above still read them.
  img.data = std::move(samples);
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

}  // namespace raw::vendor::cr3
