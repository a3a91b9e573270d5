/*
 * Builds a lookup table that shows how linear Rec.2020 colours look once an ICC output profile has
 * reproduced them. A grid of colours is sent to the device and back twice: the trip with the
 * chosen intent gives the colours shown, and a relative colorimetric trip measures how far each
 * colour moved. The shown colours can then be tinted by the profile's paper white.
 */
#include "codecs/proof.hpp"

#include <cmath>

#include "codecs/display.hpp"
#include "codecs/icc.hpp"
#include "codecs/internal/cms.hpp"

namespace codecs::proof {
namespace {

// Returns the media white point as linear Rec.2020, or neutral white when it is missing or
// implausible. One channel outside (0.05, 1.5] rejects the whole tint; values from 1 to 1.5 are
// cut to 1, so paper never brightens a colour. The tag belongs to the profile and must not be
// freed here.
std::array<float, 3> paper_white_of(void* profile) {
  const std::array<float, 3> none{1.0f, 1.0f, 1.0f};
  const auto* wp = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, cmsSigMediaWhitePointTag));
  if (wp == nullptr) return none;
  const color::Mat3 r = display::rec2020_to_xyz_d50();
  if (std::fabs(r.det()) < 1e-300) return none;
  const color::Vec3 rgb = r.inverse().apply({wp->X, wp->Y, wp->Z});
  std::array<float, 3> out{};
  for (int c = 0; c < 3; ++c) {
    if (!std::isfinite(rgb[c]) || !(rgb[c] > 0.05 && rgb[c] <= 1.5)) return none;
    out[c] = static_cast<float>(std::min(rgb[c], 1.0));
  }
  return out;
}

// sRGB encoding, so that differences are taken on a roughly perceptual scale. Non-finite input is
// replaced first because NaN would pass through both clamps; infinity therefore becomes 0, not 1.
float enc(float x) {
  if (!std::isfinite(x)) x = 0.0f;
  x = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
  return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 0.41666666f) - 0.055f;
}

}  // namespace

// Only ASCII letters are folded, independent of locale, and nothing is trimmed, so " relative"
// gives nullopt.
std::optional<ProofIntent> parse_intent(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "perceptual") return ProofIntent::Perceptual;
  if (lower == "relative" || lower == "relativecolorimetric") return ProofIntent::Relative;
  return std::nullopt;
}

// Nodes are evenly spaced in sRGB-encoded value, which puts more of them in the darks: i = 16
// encodes 0.5 and yields about 0.214 linear, and i = 32 yields 1. Code that looks up the table
// must use the same spacing.
float grid_value(std::uint32_t i) {
  const float v = static_cast<float>(i) / 32.0f;
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

std::array<float, 3> paper_white(Bytes bytes) {
  internal::Profile p = internal::open_profile(bytes);
  if (!p) return {1.0f, 1.0f, 1.0f};
  return paper_white_of(p.get());
}

std::expected<ProofTable, std::string> proof_table(Bytes bytes, ProofIntent intent, bool paper) {
  if (bytes.size() > 33'554'432) return std::unexpected("the profile is too large");
  internal::Profile profile = internal::open_profile(bytes);
  if (!profile) return std::unexpected("not a valid ICC profile");
  void* p = profile.get();
  const cmsColorSpaceSignature space = cmsGetColorSpace(p);
  std::size_t channels = 0;
  if (space == cmsSigRgbData) {
    channels = 3;
  } else if (space == cmsSigGrayData) {
    channels = 1;
  } else if (space == cmsSigCmykData) {
    channels = 4;
  } else {
    return std::unexpected("only RGB, CMYK and grey output profiles can be proofed");
  }
  const cmsUInt32Number device = internal::device_float_format(space, channels);
  internal::Profile work = internal::linear_rec2020_profile();
  // The intent's enumerator value is passed straight to the library, so ProofIntent must keep the
  // library's numbering.
  internal::Transform a =
      internal::float_transform(work.get(), TYPE_RGB_FLT, p, device, static_cast<cmsUInt32Number>(intent));
  if (!a) return std::unexpected("can't convert to this profile");
  internal::Transform b = internal::float_transform(work.get(), TYPE_RGB_FLT, p, device, INTENT_RELATIVE_COLORIMETRIC);
  if (!b) return std::unexpected("can't convert to this profile");
  internal::Transform c = internal::float_transform(p, device, work.get(), TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC);
  if (!c) return std::unexpected("can't convert from this profile");

  constexpr std::size_t kNodes = std::size_t{kGrid} * kGrid * kGrid;
  std::vector<float> grid(kNodes * 3);
  // Red varies slowest and blue fastest: k = 1 is one step of blue, k = kGrid one step of green.
  // The output table keeps this order.
  for (std::size_t k = 0; k < kNodes; ++k) {
    grid[3 * k] = grid_value(static_cast<std::uint32_t>(k / (kGrid * kGrid)));
    grid[3 * k + 1] = grid_value(static_cast<std::uint32_t>(k / kGrid % kGrid));
    grid[3 * k + 2] = grid_value(static_cast<std::uint32_t>(k % kGrid));
  }
  // Four-channel float samples are ink percentages for the library.
  const float device_max = channels == 4 ? 100.0f : 1.0f;
  // Takes the whole grid to the device and back. The clip's negated comparison also turns NaN into
  // 0.
  auto trip = [&](void* to_device) {
    std::vector<float> dev(kNodes * channels, 0.0f);
    std::vector<float> back(kNodes * 3, 0.0f);
    cmsDoTransform(to_device, grid.data(), dev.data(), static_cast<cmsUInt32Number>(kNodes));
    // A device reproduces only its own range: float transforms of matrix
    // profiles are unbounded, so clip here as the device would.
    for (float& v : dev) v = !(v > 0.0f) ? 0.0f : std::min(v, device_max);
    cmsDoTransform(c.get(), dev.data(), back.data(), static_cast<cmsUInt32Number>(kNodes));
    return back;
  };
  const std::vector<float> ra = trip(a.get());
  const std::vector<float> rb = trip(b.get());
  const std::array<float, 3> pw = paper ? paper_white_of(p) : std::array<float, 3>{1.0f, 1.0f, 1.0f};

  ProofTable out;
  out.table.resize(kNodes);
  for (std::size_t k = 0; k < kNodes; ++k) {
    float d = 0.0f;
    std::array<float, 4>& e = out.table[k];
    for (int ch = 0; ch < 3; ++ch) {
      const float v = ra[3 * k + ch];
      e[ch] = (std::isfinite(v) ? v : 0.0f) * pw[ch];
      // The largest channel shift, in encoded units, of the relative trip: a channel encoded as
      // 1.0 that returns as 0.8 gives 0.2. Using rb keeps this figure independent of the chosen
      // intent and of the paper tint.
      d = std::max(d, std::fabs(enc(rb[3 * k + ch]) - enc(grid[3 * k + ch])));
    }
    e[3] = d;
  }
  // A failed parse only leaves the description unset; the table is still returned.
  if (auto info = icc::parse(bytes)) out.description = info->description;
  return out;
}

}  // namespace codecs::proof
