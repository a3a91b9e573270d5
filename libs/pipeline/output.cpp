/*
 * Turns linear Rec.2020 colour into what a screen, a proof or an export file takes, and describes
 * the related settings as JSON. An OutputSpace picks both a matrix, through rgb_space, and a
 * transfer curve, through OutputTrc::of; the 8-bit export of float pixels applies that curve one
 * channel at a time. Soft proofing resolves a Proof into ProofParams, fetching its table by id
 * from a registry shared by the whole process and guarded by a mutex, so a table has to be
 * registered before params is called. Matrices, tables and camera curves from outside go through
 * make functions that return nothing for bad input.
 */
#include "pipeline/output.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "color/space.hpp"
#include "pipeline/internal/kernel.hpp"
#include "pipeline/output_json.hpp"

namespace pipeline::output {

namespace {

const color::RgbSpace& rgb_space(OutputSpace s) {
  switch (s) {
    case OutputSpace::Srgb:
      return color::RgbSpace::SRGB;
    case OutputSpace::DisplayP3:
      return color::RgbSpace::DISPLAY_P3;
    case OutputSpace::AdobeRgb:
      return color::RgbSpace::ADOBE_RGB;
    case OutputSpace::ProPhoto:
      return color::RgbSpace::PROPHOTO;
    case OutputSpace::Rec2020:
      return color::RgbSpace::REC2020;
  }
  // Reached only by a value that matches no enumerator, such as a cast integer; name falls back to
  // sRGB in the same way.
  return color::RgbSpace::SRGB;
}

// The straight piece near zero also takes negative input, so pow gets no negative base here. Both
// callers clamp to 0 … 1 beforehand.
float srgb_encode(float v) { return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f; }
float srgb_decode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

bool all_finite(const color::Mat3& m) {
  for (const auto& r : m.m)
    for (double v : r)
      if (!std::isfinite(v)) return false;
  return true;
}

// entries runs from oldest to newest registration, and eviction relies on that order. Hold mutex
// for any access; the shared_ptr lets a reader keep using its table after the entry is gone.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const ProofLut>>> entries;
};

Registry& registry() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe.
  static Registry r;
  return r;
}

}  // namespace

std::string_view name(OutputSpace s) {
  switch (s) {
    case OutputSpace::Srgb:
      return "srgb";
    case OutputSpace::DisplayP3:
      return "displayP3";
    case OutputSpace::AdobeRgb:
      return "adobeRgb";
    case OutputSpace::ProPhoto:
      return "proPhoto";
    case OutputSpace::Rec2020:
      return "rec2020";
  }
  return "srgb";
}

// Reduces the text to a key and compares it whole: "Adobe RGB (1998)" becomes "adobergb1998". Text
// with no letters or digits leaves an empty key and gives nullopt.
std::optional<OutputSpace> parse(std::string_view text) {
  std::string k;
  for (char c : text) {
    // Plain ASCII ranges keep the result independent of the locale and drop the bytes of
    // multi-byte characters.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) k += c;
    if (c >= 'A' && c <= 'Z') k += static_cast<char>(c - 'A' + 'a');
  }
  if (k == "srgb") return OutputSpace::Srgb;
  if (k == "p3" || k == "displayp3") return OutputSpace::DisplayP3;
  if (k == "adobergb" || k == "adobergb1998" || k == "adobergb1998compatible" || k == "widegamutrgb") {
    return OutputSpace::AdobeRgb;
  }
  if (k == "prophoto" || k == "prophotorgb" || k == "rommrgb") return OutputSpace::ProPhoto;
  if (k == "rec2020" || k == "bt2020" || k == "itur2020") return OutputSpace::Rec2020;
  return std::nullopt;
}

std::array<float, 3> luma(OutputSpace s) {
  // Returned as literals so that the sRGB weights are exact and not the rounded result of a matrix
  // calculation.
  if (s == OutputSpace::Srgb) return {0.2126f, 0.7152f, 0.0722f};
  const color::Vec3 l = rgb_space(s).luma();
  return {static_cast<float>(l[0]), static_cast<float>(l[1]), static_cast<float>(l[2])};
}

color::Mat3 from_rec2020(OutputSpace s) { return color::RgbSpace::REC2020.to_space(rgb_space(s)); }

// gamma is read only for kind 1. The other kinds still set it to 1.0 because operator== compares
// both fields.
OutputTrc OutputTrc::of(OutputSpace s) {
  switch (s) {
    case OutputSpace::AdobeRgb:
      return {1, 2.19921875f};
    case OutputSpace::ProPhoto:
      return {1, 1.8f};
    case OutputSpace::Rec2020:
      return {2, 1.0f};
    default:
      return {0, 1.0f};
  }
}

float OutputTrc::encode(float v) const {
  // Clamping comes first so that pow sees neither a negative base nor NaN, which clamp01 turns
  // into 0. Values above 1, such as HDR highlights, end at 1.
  v = internal::clamp01(v);
  switch (kind) {
    case 1:
      return std::pow(v, 1.0f / gamma);
    case 2:
      return v < 0.018f ? 4.5f * v : 1.099f * std::pow(v, 0.45f) - 0.099f;
    default:
      return srgb_encode(v);
  }
}

float OutputTrc::decode(float v) const {
  v = internal::clamp01(v);
  switch (kind) {
    case 1:
      return std::pow(v, gamma);
    case 2:
      // 0.081 is the encoded side of the 0.018 breakpoint in encode: 4.5 × 0.018 = 0.081. Change
      // the two together or the round trip breaks around the join.
      return v < 0.081f ? v / 4.5f : std::pow((v + 0.099f) / 1.099f, 1.0f / 0.45f);
    default:
      return srgb_decode(v);
  }
}

std::optional<DisplaySpace> DisplaySpace::make(const color::Mat3& m, std::uint64_t id) {
  const double det = m.det();
  // Written as a negated >= so that a NaN determinant is refused too. The limit only stops a
  // practically zero determinant; an inverse that overflows is caught by the finite check below.
  if (!(std::abs(det) >= 1e-300)) return std::nullopt;
  const color::Mat3 inv = m.inverse();
  // m is applied first, then Rec.2020 to XYZ, so the product maps monitor RGB to XYZ. Its middle
  // row holds the Y that each primary contributes, which are the luminance weights.
  const color::Mat3 to_xyz = color::RgbSpace::REC2020.to_xyz().mul(m);
  const color::Vec3 y = to_xyz.m[1];
  if (!all_finite(m) || !all_finite(inv) || !std::isfinite(y[0]) || !std::isfinite(y[1]) || !std::isfinite(y[2])) {
    return std::nullopt;
  }
  // The weights add up to the luminance of monitor white, which must match that of Rec.2020 white.
  // A matrix scaled by 1.002 sums to 1.002 and is refused.
  if (!(std::abs(y[0] + y[1] + y[2] - 1.0) <= 0.001)) return std::nullopt;
  DisplaySpace d;
  d.id = id;
  d.to_display = inv.to_f32();
  d.from_display = m.to_f32();
  d.luma = {static_cast<float>(y[0]), static_cast<float>(y[1]), static_cast<float>(y[2])};
  return d;
}

// Two nodes per axis are the least that form a cell to interpolate in, and sample computes n - 2
// on that basis. The upper bound caps a table at 129³ = 2,146,689 entries and is tested before the
// product is formed.
std::optional<ProofLut> ProofLut::make(std::uint32_t n, std::vector<std::array<float, 4>> entries) {
  if (n < 2 || n > 129) return std::nullopt;
  if (entries.size() != static_cast<std::size_t>(n) * n * n) return std::nullopt;
  for (const auto& e : entries)
    for (float v : e)
      if (!std::isfinite(v)) return std::nullopt;
  ProofLut t;
  t.n_ = n;
  t.entries_ = std::move(entries);
  return t;
}

// Trilinear interpolation in the sRGB-encoded cube. With n = 33, an input of 0.18 encodes to about
// 0.461 and lands at 14.76 on its axis: cell 14, fraction 0.76.
std::array<float, 4> ProofLut::sample(const std::array<float, 3>& rgb) const {
  const std::size_t n = n_;
  const float s = static_cast<float>(n - 1);
  std::size_t i[3];
  float f[3];
  for (int c = 0; c < 3; ++c) {
    const float t = srgb_encode(internal::clamp01(rgb[static_cast<std::size_t>(c)])) * s;
    // n - 2 is the last cell with an upper neighbour. An input of 1 then takes that cell with
    // fraction 1, which yields the last node itself.
    i[c] = internal::index_of(t, n - 2);
    f[c] = t - static_cast<float>(i[c]);
  }
  auto at = [&](std::size_t r, std::size_t g, std::size_t b) -> std::array<float, 4> {
    // Blue varies fastest: with n = 33, node (1, 2, 3) is entry (1 × 33 + 2) × 33 + 3 = 1158. An
    // index past the end reads as zeros.
    const std::size_t k = (r * n + g) * n + b;
    return k < entries_.size() ? entries_[k] : std::array<float, 4>{0, 0, 0, 0};
  };
  std::array<float, 4> out{};
  for (int k = 0; k < 4; ++k) {
    auto v = [&](std::size_t dr, std::size_t dg, std::size_t db) {
      return at(i[0] + dr, i[1] + dg, i[2] + db)[static_cast<std::size_t>(k)];
    };
    // Blue is blended first, then green, then red; the digits in c00 … c11 are the red and green
    // offsets. The gamut measure goes through the same blend as the colours.
    const float c00 = v(0, 0, 0) + (v(0, 0, 1) - v(0, 0, 0)) * f[2];
    const float c01 = v(0, 1, 0) + (v(0, 1, 1) - v(0, 1, 0)) * f[2];
    const float c10 = v(1, 0, 0) + (v(1, 0, 1) - v(1, 0, 0)) * f[2];
    const float c11 = v(1, 1, 0) + (v(1, 1, 1) - v(1, 1, 0)) * f[2];
    const float c0 = c00 + (c01 - c00) * f[1];
    const float c1 = c10 + (c11 - c10) * f[1];
    out[static_cast<std::size_t>(k)] = c0 + (c1 - c0) * f[0];
  }
  return out;
}

std::uint64_t register_proof_profile(std::uint64_t id, ProofLut table) {
  // 0 means "no table" in Proof, so it can't be a key. Registering under 0 therefore replaces
  // whatever is stored under 1.
  if (id == 0) id = 1;
  Registry& r = registry();
  // Allocated before the lock is taken, to keep the locked section short.
  auto shared = std::make_shared<const ProofLut>(std::move(table));
  std::lock_guard lock(r.mutex);
  // Removing the old entry before appending keeps ids unique and makes a replaced table the
  // newest, hence the last to be evicted.
  std::erase_if(r.entries, [&](const auto& e) { return e.first == id; });
  r.entries.emplace_back(id, std::move(shared));
  while (r.entries.size() > 8) r.entries.erase(r.entries.begin());
  return id;
}

// A lookup doesn't renew an entry's place in the eviction order. An evicted or unknown id gives
// null, just as 0 does.
std::shared_ptr<const ProofLut> proof_profile(std::uint64_t id) {
  if (id == 0) return nullptr;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& e : r.entries) {
    if (e.first == id) return e.second;
  }
  return nullptr;
}

ProofParams Proof::params(OutputSpace output) const {
  ProofParams p;
  p.table = proof_profile(profile);
  p.to_proof = from_rec2020(space).to_f32();
  p.proof_luma = luma(space);
  // Goes from the proof space straight to the output space, while to_proof starts from Rec.2020.
  p.from_proof = rgb_space(space).to_space(rgb_space(output)).to_f32();
  p.dest_warning = dest_warning;
  p.display_warning = display_warning;
  return p;
}

ProofParams Proof::params_display(const DisplaySpace& display) const {
  // The sRGB argument affects only from_proof, which is replaced below; the other fields don't
  // depend on the output.
  ProofParams p = params(OutputSpace::Srgb);
  const color::Mat3 to_2020 = rgb_space(space).to_space(color::RgbSpace::REC2020);
  color::Mat3 to_display{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) to_display[r][c] = display.to_display[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  // The right-hand matrix acts first: proof space to Rec.2020, then Rec.2020 to the monitor.
  p.from_proof = to_display.mul(to_2020).to_f32();
  return p;
}

std::array<std::uint8_t, 3> deep_pixel_to_rgb8(const std::array<float, 3>& v, OutputTrc trc) {
  std::array<std::uint8_t, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float e = trc.encode(v[c]);
    const float q = std::clamp(255.0f * e + 0.5f, 0.0f, 255.0f);
    // std::clamp passes NaN through, and casting NaN to an integer is undefined; the comparison is
    // false for NaN and yields 0.
    out[c] = static_cast<std::uint8_t>(q > 0.0f ? q : 0.0f);
  }
  return out;
}

raster::Image<raster::Rgba8> DeepImage::to_rgba8() const {
  // Starts as transparent black, so pixels for which there is no data keep alpha 0 while converted
  // ones get 255.
  auto img = raster::Image<raster::Rgba8>::filled(width, height, raster::Rgba8{0, 0, 0, 0});
  const std::uint64_t n = width * height;
  if (const auto* f = std::get_if<std::vector<float>>(&pixels)) {
    const OutputTrc trc = OutputTrc::of(space);
    // Counts whole pixels only, so a trailing one or two values are ignored, as is data beyond
    // width × height.
    const std::uint64_t count = std::min<std::uint64_t>(f->size() / 3, n);
    // The row length is kept at 1 or more even when width is 0. Each row writes its own slice of
    // the image and only reads the shared source.
    raster::par_rows(std::span(img.pixels).first(count), std::max<std::uint64_t>(width, 1),
                     [&](std::uint64_t y, std::span<raster::Rgba8> row) {
                       for (std::size_t x = 0; x < row.size(); ++x) {
                         const std::size_t i = (y * width + x) * 3;
                         const auto b = deep_pixel_to_rgb8({(*f)[i], (*f)[i + 1], (*f)[i + 2]}, trc);
                         row[x] = {b[0], b[1], b[2], 255};
                       }
                     });
  } else {
    const auto& u = std::get<std::vector<std::uint16_t>>(pixels);
    const std::uint64_t count = std::min<std::uint64_t>(u.size() / 3, n);
    raster::par_rows(std::span(img.pixels).first(count), std::max<std::uint64_t>(width, 1),
                     [&](std::uint64_t y, std::span<raster::Rgba8> row) {
                       for (std::size_t x = 0; x < row.size(); ++x) {
                         const std::size_t i = (y * width + x) * 3;
                         auto q = [&](std::size_t k) {
                           // Rounds to nearest in integers, with no curve because the values are
                           // already encoded: 32768 gives 8388607 / 65535 = 128. The largest sum,
                           // 16,744,192, fits in 32 bits.
                           return static_cast<std::uint8_t>((static_cast<std::uint32_t>(u[i + k]) * 255u + 32767u) / 65535u);
                         };
                         row[x] = {q(0), q(1), q(2), 255};
                       }
                     });
  }
  return img;
}

CameraToneWire to_wire(const tone::CameraTone& t) {
  CameraToneWire w;
  // Widening float to double is exact, so narrowing in to_camera_tone restores the same floats.
  for (std::size_t i = 0; i < 32; ++i) w.knots[i] = {t.knots()[i].first, t.knots()[i].second};
  std::array<double, 8> c{};
  for (std::size_t i = 0; i < 8; ++i) c[i] = t.chroma()[i];
  w.chroma = c;
  return w;
}

std::expected<tone::CameraTone, std::string> to_camera_tone(const CameraToneWire& wire) {
  tone::CameraTone::Knots knots{};
  for (std::size_t i = 0; i < 32; ++i) {
    knots[i] = {static_cast<float>(wire.knots[i][0]), static_cast<float>(wire.knots[i][1])};
  }
  // The knots are validated after narrowing, and before chroma, so their error is the one reported
  // when both are bad.
  auto t = tone::CameraTone::make(knots);
  if (!t) return std::unexpected(std::string("invalid camera tone curve"));
  if (wire.chroma) {
    std::array<float, 8> chroma{};
    for (std::size_t i = 0; i < 8; ++i) chroma[i] = static_cast<float>((*wire.chroma)[i]);
    auto c = t->with_chroma(chroma);
    if (!c) return std::unexpected(std::string("invalid camera chroma curve"));
    return *c;
  }
  return *t;
}

const json::Enum<OutputSpace>& json_describe(json::tag<OutputSpace>) {
  static const auto e = [] {
    json::Enum<OutputSpace> en("OutputSpace");
    // A new enumerator has to be added to this list by hand; its text comes from name, which keeps
    // the two in step.
    for (auto s : {OutputSpace::Srgb, OutputSpace::DisplayP3, OutputSpace::AdobeRgb, OutputSpace::ProPhoto,
                   OutputSpace::Rec2020}) {
      en.value(s, name(s));
    }
    return en;
  }();
  return e;
}

const json::Record<Proof>& json_describe(json::tag<Proof>) {
  // The order of the fields is also their position in the array form, so moving one changes what
  // existing arrays mean.
  static const auto r = json::Record<Proof>("Proof")
                            .defaults()
                            .field("space", &Proof::space)
                            .field("destWarning", &Proof::dest_warning)
                            .field("displayWarning", &Proof::display_warning)
                            .field("profile", &Proof::profile, json::skip_if_zero);
  return r;
}

const json::Record<AutoTone>& json_describe(json::tag<AutoTone>) {
  static const auto r = json::Record<AutoTone>("AutoTone")
                            .field("exposure", &AutoTone::exposure)
                            .field("contrast", &AutoTone::contrast)
                            .field("highlights", &AutoTone::highlights)
                            .field("shadows", &AutoTone::shadows)
                            .field("whites", &AutoTone::whites)
                            .field("blacks", &AutoTone::blacks)
                            .field("vibrance", &AutoTone::vibrance)
                            .field("saturation", &AutoTone::saturation);
  return r;
}

const json::Record<CameraToneWire>& json_describe(json::tag<CameraToneWire>) {
  // "Wire" appears in error messages as "struct Wire", so renaming it changes that text.
  static const auto r = json::Record<CameraToneWire>("Wire")
                            .field("knots", &CameraToneWire::knots, json::required)
                            .field("chroma", &CameraToneWire::chroma);
  return r;
}

}  // namespace pipeline::output
