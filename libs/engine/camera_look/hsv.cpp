// The camera look's hue/saturation/value table: applied to working-space
// colours (keeping their luminance), and fitted from sample pairs.
#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"
#include "color/space.hpp"
#include "engine/camera_look/camera_preview.hpp"

namespace engine::camera_preview {
namespace {

// Read from the right: Rec. 2020 to XYZ, white adapted from D65 to D50, then into ProPhoto.
// Without the adaptation neutral greys would arrive tinted and pick up a hue.
color::Mat3 table_space() {
  return color::RgbSpace::PROPHOTO.from_xyz()
      .mul(color::bradford(color::Xy{0.3127, 0.329}, color::Xy{0.3457, 0.3585}))
      .mul(color::RgbSpace::REC2020.to_xyz());
}

Rgb mul(const color::Mat3F& m, const Rgb& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Hue in degrees [0, 360) of a colour with maximum mx and chroma C > 0.
double hue_of(const Rgb64& p, double mx, double C) {
  // Exact comparison works because mx is a copy of one channel. fmod keeps the sign, hence the
  // added 6: (1, 0.2, 0.6) gives -0.5, then 5.5, so 330 degrees.
  if (mx == p[0]) {
    double h = std::fmod((p[1] - p[2]) / C, 6.0);
    if (h < 0) h += 6.0;
    return 60.0 * h;
  }
  if (mx == p[1]) return 60.0 * ((p[2] - p[0]) / C + 2.0);
  return 60.0 * ((p[0] - p[1]) / C + 4.0);
}

// extremes: the largest and smallest channel, NaN channels passed over.
std::pair<double, double> extremes(const Rgb64& p) {
  // These start values survive only if all channels are NaN, and the callers' isfinite tests then
  // drop the colour.
  double mx = -std::numeric_limits<double>::infinity(), mn = std::numeric_limits<double>::infinity();
  for (double v : p) {
    if (std::isnan(v)) continue;
    mx = std::max(mx, v);
    mn = std::min(mn, v);
  }
  return {mx, mn};
}

// Shortest signed turn, in [-180, 180): from hue 10 to 350 the difference 340 becomes -20.
double wrap180(double d) {
  double m = std::fmod(d + 180.0, 360.0);
  if (m < 0) m += 360.0;
  return m - 180.0;
}

// One usable pair: hue in degrees, saturation and sRGB-encoded value of the raw side, then the hue
// shift and the log of the saturation ratio towards the preview.
struct Record {
  double H, S, V, dH, dS;
};

}  // namespace

std::optional<HueSat> HueSat::make(const raw::profile::HsvTable& table) {
  const color::Mat3 T = table_space();
  if (!(std::abs(T.det()) >= 1e-300)) return std::nullopt;
  HueSat out;
  // Only the address is kept, so the table must outlive the HueSat.
  out.table = &table;
  out.into = T.to_f32();
  out.back = T.inverse().to_f32();
  return out;
}

// Applies the table in its own space, then rescales to the input's luma. Where that cannot be
// computed, the colour comes back unchanged.
Rgb HueSat::apply(const Rgb& colour) const {
  const Rgb t = mul(into, colour);
  const Rgb o = table->apply(t);
  const Rgb back_colour = mul(back, o);
  if (!std::all_of(back_colour.begin(), back_colour.end(), [](float v) { return std::isfinite(v); })) return colour;
  const float l_in = luma(colour), l_out = luma(back_colour);
  if (!(l_in > 0) || !(l_out > 0)) return colour;
  const float r = l_out / l_in;
  if (!std::isfinite(r)) return colour;
  // The more luma the table removes, the more rescaling would magnify what is left, so the effect
  // fades out between ratios 0.25 and 0.15. At 0.2, f and s are both 0.5: half the change.
  const float f = std::clamp((r - 0.15f) / (0.25f - 0.15f), 0.0f, 1.0f);
  const float s = f * f * (3.0f - 2.0f * f);
  Rgb scaled;
  for (int c = 0; c < 3; ++c) scaled[c] = back_colour[c] * l_in / l_out;
  if (s >= 1.0f) return scaled;
  if (s <= 0.0f) return colour;
  Rgb out;
  for (int c = 0; c < 3; ++c) out[c] = colour[c] + s * (scaled[c] - colour[c]);
  return out;
}

std::optional<raw::profile::HsvTable> fit_hue_sat(std::span<const SamplePair> pairs, const color::Mat3& matrix) {
  const color::Mat3 T = table_space();
  std::vector<Record> records;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i % 3 == 0) continue;
    // The matrix goes first, so the table learns only what it leaves over.
    const auto c = matrix.apply({pairs[i].raw[0], pairs[i].raw[1], pairs[i].raw[2]});
    const auto pv = T.apply(c);
    const Rgb64 p{pv[0], pv[1], pv[2]};
    const auto [mx, mn] = extremes(p);
    if (!std::isfinite(mx) || !(mx > 0) || !std::isfinite(mn)) continue;
    const double C = mx - mn;
    if (!(C > 0)) continue;  // saturation 0: too grey
    const double H = hue_of(p, mx, C), S = C / mx;
    const float v = static_cast<float>(std::min(mx, 1.0));
    // The sRGB curve matches srgb_value set on the table below; 0.18 encodes to about 0.46.
    const float enc = v > 0.0031308f ? 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f : 12.92f * v;
    const auto qv = T.apply({pairs[i].preview[0], pairs[i].preview[1], pairs[i].preview[2]});
    const Rgb64 q{qv[0], qv[1], qv[2]};
    const auto [qmx, qmn] = extremes(q);
    if (!std::isfinite(qmx) || !(qmx > 0) || !std::isfinite(qmn)) continue;
    const double Cq = qmx - qmn;
    if (!(Cq > 0)) continue;
    const double Hq = hue_of(q, qmx, Cq), Sq = Cq / qmx;
    // Near grey, hue is mostly noise. The floors also keep the logarithm below finite.
    if (S < 0.08 || Sq < 0.02) continue;
    const double dH = std::clamp(wrap180(Hq - H), -30.0, 30.0);
    // Limits the saturation change to a factor between about 0.5 and 2.
    const double dS = std::clamp(std::log(Sq / S), -0.7, 0.7);
    records.push_back({H, std::min(S, 1.0), static_cast<double>(enc), dH, dS});
  }
  if (records.size() < 64) return std::nullopt;
  std::array<std::vector<const Record*>, 72> bins;
  // Rounding can bring a hue to exactly 360, which would land in bin 72, hence the cap. The bins
  // point into records, which must not grow from here on.
  for (const Record& r : records) bins[std::min<std::size_t>(static_cast<std::size_t>(r.H / 5.0), 71)].push_back(&r);

  raw::profile::HsvTable table;
  table.hue_divisions = 72, table.sat_divisions = 5, table.val_divisions = 5;
  table.srgb_value = true;
  table.data.assign(1800 * 3, 0.0f);
  base::parallel_for_each(1800, [&](std::size_t i) {
    // Saturation runs fastest, then hue, then value: i = 1234 gives s = 4, h = 30 (150 degrees), v
    // = 3. Each i writes only its own three floats, so the parallel calls do not collide.
    const std::size_t s = i % 5, h = (i / 5) % 72, v = i / 360;
    std::array<double, 3> entry{0, 1, 1};
    // Saturation 0 keeps the neutral entry, so greys stay grey.
    if (s != 0) {
      double W = 0, A = 0, D = 0;
      for (int k = -3; k <= 3; ++k) {
        // Hue wraps round: h = 0 with k = -3 reads bin 69. The added 72 keeps the value positive
        // before the unsigned cast.
        const std::size_t bin = (h + 72 + static_cast<std::size_t>(k + 72)) % 72;
        for (const Record* r : bins[bin]) {
          const double dh = wrap180(r->H - 5.0 * static_cast<double>(h));
          if (std::abs(dh) > 10.0) continue;
          const double a = (r->V - 0.25 * static_cast<double>(v)) / 0.12;
          const double b = (r->S - 0.25 * static_cast<double>(s)) / 0.15;
          const double c = dh / 2.5;
          const double w = r->S * std::exp(-0.5 * (a * a + b * b + c * c));
          W += w, A += w * r->dH, D += w * r->dS;
        }
      }
      // The extra 5 shrinks thinly supported entries towards neutral: a weight of 5 with a mean
      // shift of 8 degrees yields 4.
      if (W > 0) entry = {A / (W + 5.0), std::exp(D / (W + 5.0)), 1.0};
    }
    for (int c = 0; c < 3; ++c) table.data[i * 3 + c] = static_cast<float>(entry[c]);
  });
  if (!std::all_of(table.data.begin(), table.data.end(), [](float x) { return std::isfinite(x); })) return std::nullopt;
  return table;
}

}  // namespace engine::camera_preview
