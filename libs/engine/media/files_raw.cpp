// Facts of a raw file beside its pixels: the lens correction its DNG
// opcodes carry, the semantic mattes some DNG files hold, and the camera's
// local tone map (ProfileGainTableMap).
#include <algorithm>
#include <cmath>
#include <string_view>

#include "engine/media/files.hpp"
#include "pipeline/local_tone.hpp"
#include "pipeline/masks.hpp"
#include "pipeline/optics.hpp"
#include "raw/opcodes.hpp"
#include "raw/semantic.hpp"

namespace engine::files {
namespace {

namespace ds = develop::settings;
namespace op = raw::opcodes;

// Full raw size W by H, the crop inside it, and S, the crop's longer side. The defaults of 1 keep
// the divisions in place() defined until embedded_lens fills in real sizes.
struct Geometry {
  double W = 1, H = 1;
  raw::Rect crop;
  double S = 1;

  // place: the opcode's normalised optical centre as a centre on the
  // cropped image and the radius to the farthest corner in units of its
  // longer side.
  std::pair<ds::Point, double> place(double cx, double cy) const {
    // Pixel indices run from 0 to W - 1, so a centre of 0.5 on a width of 600 gives x = 299.5.
    const double x = cx * (W - 1), y = cy * (H - 1);
    double r = 0;
    // The corners are those of the full frame, not of the crop, so the radius doesn't shrink when
    // the crop does.
    for (const auto& [px, py] : {std::pair{0.0, 0.0}, {W - 1, 0.0}, {0.0, H - 1}, {W - 1, H - 1}})
      r = std::max(r, std::hypot(px - x, py - y));
    r = std::max(r, 1e-9);
    ds::Point c;
    // The added 0.5 moves from pixel indices to edge-based coordinates: 299.5 becomes 300, and 300
    // / 600 is exactly 0.5. With a crop starting at 10 and 50 wide, x = 0 gives -0.19, so a centre
    // may lie outside 0 to 1.
    c.x = (x + 0.5 - static_cast<double>(crop.x)) / static_cast<double>(crop.width);
    c.y = (y + 0.5 - static_cast<double>(crop.y)) / static_cast<double>(crop.height);
    return {c, r / S};
  }
};

// Red takes plane 0, green plane 1 when there is one, blue the third or
// the last.
template <class P>
std::array<P, 3> rgb_planes(const std::vector<P>& planes) {
  // The list must not be empty, or n - 1 would wrap and planes[0] would not exist; embedded_lens
  // checks this before each call. Two planes give 0, 1, 1 and a single plane serves all three
  // colours.
  const std::size_t n = planes.size();
  return {planes[0], planes[n > 1 ? 1 : 0], planes[std::min<std::size_t>(n - 1, 2)]};
}

// Spreads the six values of a WarpRectilinear plane over the longer WarpRectilinear2 layout, so
// both kinds can run as stages. The first four go to the even slots and the odd ones between them
// stay zero.
std::array<double, 19> nineteen(const std::array<double, 6>& p) {
  std::array<double, 19> out{};
  out[0] = p[0], out[2] = p[1], out[4] = p[2], out[6] = p[3];
  out[15] = p[4], out[16] = p[5];
  out[18] = 1'000'000.0;
  return out;
}

std::optional<pipeline::masks::MatteKind> matte_kind(std::string_view name) {
  constexpr std::string_view kPrefix = "urn:com:apple:photo:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  // Only the text after the last colon counts, so "2020:aux:semanticskymatte" is matched as
  // "semanticskymatte". The comparison is exact, including case.
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(colon + 1);
  using K = pipeline::masks::MatteKind;
  static constexpr std::pair<std::string_view, K> kNames[] = {
      {"semanticskymatte", K::Sky},        {"portraiteffectsmatte", K::Person}, {"semanticskinmatte", K::Skin},
      {"semantichairmatte", K::Hair},      {"semanticteethmatte", K::Teeth},    {"semanticglassesmatte", K::Glasses},
  };
  for (const auto& [n, k] : kNames)
    if (rest == n) return k;
  return std::nullopt;
}

}  // namespace

std::optional<ds::EmbeddedLens> embedded_lens(const raw::RawInfo& info) {
  // A side of one pixel would make W - 1 or H - 1 zero and collapse every optical centre onto one
  // coordinate.
  if (info.width <= 1 || info.height <= 1) return std::nullopt;
  Geometry g;
  g.W = static_cast<double>(info.width);
  g.H = static_cast<double>(info.height);
  g.crop = info.default_crop.clipped(info.width, info.height);
  // An empty crop falls back to the whole frame, because place() divides by the crop's sides and
  // by S.
  if (g.crop.width == 0 || g.crop.height == 0) g.crop = raw::Rect{0, 0, info.width, info.height};
  g.S = static_cast<double>(std::max(g.crop.width, g.crop.height));

  const auto ops = op::applied_ops(info.opcodes.list3);
  // This is settled before the loop because a WarpRectilinear may come ahead of the
  // WarpRectilinear2 that decides its form.
  const bool stage_form = std::any_of(ops.begin(), ops.end(), [](const op::Opcode* o) {
    return std::holds_alternative<op::WarpRectilinear2>(*o);
  });
  ds::EmbeddedLens lens;
  std::size_t stages = 0;
  // Stages keep the order of the opcodes; those past the array's end are counted but not stored.
  auto add_stage = [&](const ds::EmbeddedWarpStage& s) {
    if (stages < lens.stages.size()) lens.stages[stages] = s;
    ++stages;
  };
  for (const op::Opcode* o : ops) {
    if (const auto* w = std::get_if<op::WarpRectilinear>(o); w && !w->planes.empty()) {
      const auto [center, radius] = g.place(w->cx, w->cy);
      const auto p = rgb_planes(w->planes);
      if (stage_form) {
        ds::EmbeddedWarpStage s;
        for (int c = 0; c < 3; ++c) s.planes[c] = nineteen(p[c]);
        s.center = center, s.radius = radius, s.reciprocal = false;
        add_stage(s);
      } else if (!lens.warp) {
        ds::EmbeddedWarp warp;
        warp.planes = p;
        warp.center = center, warp.radius = radius;
        lens.warp = warp;
      }
    } else if (const auto* w2 = std::get_if<op::WarpRectilinear2>(o); w2 && !w2->planes.empty()) {
      const auto [center, radius] = g.place(w2->cx, w2->cy);
      ds::EmbeddedWarpStage s;
      s.planes = rgb_planes(w2->planes);
      s.center = center, s.radius = radius, s.reciprocal = w2->reciprocal;
      add_stage(s);
    } else if (const auto* v = std::get_if<op::FixVignetteRadial>(o); v && !lens.vignette) {
      const auto [center, radius] = g.place(v->cx, v->cy);
      ds::EmbeddedVignette vig;
      vig.k = v->k;
      vig.center = center, vig.radius = radius;
      // Once set, this makes the branch's condition fail for later vignette opcodes, so the first
      // one wins, as with the single warp.
      lens.vignette = vig;
    }
  }
  if (!lens.warp && !lens.vignette && !lens.has_stages()) return std::nullopt;
  // An orientation of 8 or more falls back to the first entry instead of reading past the table.
  const geom::Orientation o = geom::kAllOrientations[info.orientation < 8 ? info.orientation : 0];
  // Turning comes last, since place() works in the raw's unturned axes. The sides passed are the
  // crop's because the centres are fractions of the crop.
  return pipeline::optics::reorient_lens(lens, o, static_cast<double>(g.crop.width),
                                         static_cast<double>(g.crop.height));
}

std::shared_ptr<const pipeline::masks::Mattes> dng_mattes(std::span<const std::uint8_t> bytes,
                                                          const raw::RawInfo& info) {
  if (info.format != raw::RawFormat::Dng) return nullptr;
  auto mattes = std::make_shared<pipeline::masks::Mattes>();
  bool any = false;
  const geom::Orientation o = geom::kAllOrientations[info.orientation < 8 ? info.orientation : 0];
  for (const raw::semantic::SemanticMask& mask : raw::semantic::semantic_masks(bytes)) {
    const auto kind = matte_kind(mask.name);
    if (!kind) continue;
    auto plane = mask.developed(info.width, info.height, info.default_crop);
    if (!plane) continue;
    // A matte other than sky needs at least one pixel of 128 or more; one that peaks at 127 is
    // dropped. A sky matte is kept even when it is blank.
    if (*kind != pipeline::masks::MatteKind::Sky &&
        std::none_of(plane->pixels.begin(), plane->pixels.end(), [](std::uint8_t v) { return v >= 128; }))
      continue;
    mattes->push(*kind, std::move(*plane).into_oriented(o));
    any = true;
  }
  // With no matte kept the result is null, not an empty set.
  if (!any) return nullptr;
  return mattes;
}

std::shared_ptr<const pipeline::local_tone::LocalTone> local_tone_of(const raw::RawImage& raw) {
  if (!raw.color.look.gain_table) return nullptr;
  auto tone = std::make_shared<pipeline::local_tone::LocalTone>();
  tone->map = *raw.color.look.gain_table;
  // A zero side counts as 1 to keep the divisions below finite.
  const double W = raw.width == 0 ? 1.0 : static_cast<double>(raw.width);
  const double H = raw.height == 0 ? 1.0 : static_cast<double>(raw.height);
  const raw::Rect& c = raw.default_crop;
  // The crop is stored as fractions of the full frame: a crop starting at 100 and 800 wide in a
  // width of 1000 gives offset 0.1 and scale 0.8. These are in unturned axes, with the orientation
  // handed on beside them.
  tone->placement.offset = {static_cast<double>(c.x) / W, static_cast<double>(c.y) / H};
  tone->placement.scale = {static_cast<double>(c.width) / W, static_cast<double>(c.height) / H};
  tone->placement.orientation = raw.orientation;
  return tone;
}

}  // namespace engine::files
