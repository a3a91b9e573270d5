/*
 * Answers questions about a develop record and derives changed copies of it. The small groups test
 * themselves for neutral values, while DevelopSettings resets, disables and numbers its parts.
 * effective and sdr_rendition share one pattern: when nothing has to change they return a view of
 * the record itself, otherwise they alter a copy and let the view own it. The names in
 * disabled_sections steer both effective and denoise_amount.
 */
#include "develop/settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/panic.hpp"
#include "develop/controls.hpp"
#include "develop/internal/control_fields.hpp"

namespace develop::settings {

namespace {

// NaN passes through unchanged, because comparisons with it are false; peak and denoise_amount
// therefore test for finiteness first.
double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

bool Hdr::is_default() const {
  return !enabled && max_ev == 3.0 && sdr_brightness == 0.0 && sdr_contrast == 0.0 && sdr_highlights == 0.0 &&
         sdr_shadows == 0.0 && sdr_whites == 0.0 && sdr_clarity == 0.0;
}

float Hdr::peak() const {
  if (!enabled) return 1.0f;
  double e = std::isfinite(max_ev) ? max_ev : 3.0;
  // Example: max_ev 4 gives 16, and 9 is held at 5 and gives 32. NaN or infinity has already
  // become 3, which gives 8.
  e = clamp(e, 0.0, 5.0);
  return std::pow(2.0f, static_cast<float>(e));
}

bool ToneCurve::point_curve_is_identity(const std::vector<Point>& points) {
  return std::all_of(points.begin(), points.end(), [](const Point& p) { return std::abs(p.x - p.y) < 1e-9; });
}

const Hsl& Mixer::band(std::size_t i) const {
  // The pointers must stand in the order of kBands, since callers pair a band's index with its
  // name.
  const Hsl* bands[] = {&red, &orange, &yellow, &green, &aqua, &blue, &purple, &magenta};
  if (i >= 8) base::panic("Mixer::band: band index out of range");
  return *bands[i];
}

Hsl& Mixer::band(std::size_t i) { return const_cast<Hsl&>(static_cast<const Mixer&>(*this).band(i)); }

bool Mixer::is_neutral() const {
  for (std::size_t i = 0; i < 8; ++i) {
    const Hsl& b = band(i);
    // Written as a negated equality so that a NaN counts as not neutral.
    if (!(b.hue == 0.0 && b.sat == 0.0 && b.lum == 0.0)) return false;
  }
  return true;
}

bool ColorGrading::is_neutral() const {
  // Hue is left out: a wheel with a hue but zero sat and lum is still neutral.
  for (const Wheel* w : {&shadows, &midtones, &highlights, &global})
    if (!(w->sat == 0.0 && w->lum == 0.0)) return false;
  return true;
}

bool EmbeddedLens::has_stages() const {
  return std::any_of(stages.begin(), stages.end(), [](const auto& s) { return s.has_value(); });
}

DevelopSettings DevelopSettings::for_raw(double temp, double tint) {
  DevelopSettings s;
  s.wb.temp = temp;
  s.wb.tint = tint;
  s.detail.sharpen_amount = 40.0;
  s.detail.nr_color = 25.0;
  return s;
}

bool DevelopSettings::is_unedited() const {
  static const DevelopSettings kDefault;
  DevelopSettings copy = *this;
  copy.wb = kDefault.wb;
  copy.process = kDefault.process;
  return copy == kDefault;
}

std::uint32_t DevelopSettings::next_mask_id() const {
  if (masks.empty()) return 1;
  std::uint32_t largest = 0;
  for (const Mask& m : masks) largest = std::max(largest, m.id);
  // An id of 4294967295 can only come from an edited file; the next id
  // stays there instead of wrapping to 0.
  if (largest == std::numeric_limits<std::uint32_t>::max()) return largest;
  return largest + 1;
}

void DevelopSettings::reset_section(controls::Section section) {
  // One row number picks both the control's spec and its field, so fixed_field has to follow the
  // order of CONTROLS.
  for (std::size_t row = 0; row < controls::CONTROLS.size(); ++row)
    if (controls::CONTROLS[row].section == section)
      controls::internal::fixed_field(*this, row) = controls::CONTROLS[row].default_value;
  // State that the control rows do not cover is reset here; assigning ToneCurve{} also empties the
  // four point lists.
  switch (section) {
    case controls::Section::Curve:
      curve = ToneCurve{};
      break;
    case controls::Section::Color:
      wb.mode = WbMode::AsShot;
      break;
    case controls::Section::Detail:
      enhance.denoise_on.reset();
      break;
    default:
      break;
  }
}

bool DevelopSettings::section_enabled(std::string_view name) const {
  return std::find(disabled_sections.begin(), disabled_sections.end(), name) == disabled_sections.end();
}

void DevelopSettings::set_section_enabled(std::string_view name, bool enabled) {
  // Erasing first keeps the list free of duplicates when a section is disabled twice.
  std::erase_if(disabled_sections, [&](const std::string& s) { return s == name; });
  if (!enabled) disabled_sections.emplace_back(name);
}

float DevelopSettings::denoise_amount() const {
  double d = enhance.denoise;
  if (!std::isfinite(d)) return 0.0f;
  // An explicit switch wins over the amount: false with 80 gives 0. When unset, 40 counts as on
  // and yields 0.4.
  bool wanted = enhance.denoise_on.has_value() ? *enhance.denoise_on : d > 0.0;
  if (!wanted) return 0.0f;
  if (!section_enabled("detail")) return 0.0f;
  return static_cast<float>(clamp(d / 100.0, 0.0, 1.0));
}

SettingsView DevelopSettings::effective() const {
  bool light_off = !section_enabled("light");
  bool color_off = !section_enabled("color");
  bool detail_off = !section_enabled("detail");
  // This view borrows the record, so the record must outlive it.
  if (!light_off && !color_off && !detail_off) return SettingsView(*this);
  DevelopSettings s = *this;
  if (light_off) {
    s.reset_section(controls::Section::Light);
    s.reset_section(controls::Section::Curve);
  }
  if (color_off) {
    s.reset_section(controls::Section::Color);
    s.reset_section(controls::Section::Mixer);
    s.reset_section(controls::Section::BwMix);
    s.reset_section(controls::Section::Grading);
    s.point_colors.clear();
  }
  if (detail_off) s.reset_section(controls::Section::Detail);
  // std::move selects the owning constructor; passing plain s would leave the view pointing at a
  // local that is about to end.
  return SettingsView(std::move(s));
}

SettingsView DevelopSettings::sdr_rendition() const {
  if (!hdr.enabled) return SettingsView(*this);
  DevelopSettings s = *this;
  s.hdr.enabled = false;
  // sdr_brightness counts hundredths of an exposure unit: 50 adds 0.5, and an exposure of 4.8 then
  // stops at 5.
  s.light.exposure = clamp(light.exposure + hdr.sdr_brightness / 100.0, -5.0, 5.0);
  s.light.contrast = clamp(light.contrast + hdr.sdr_contrast, -100.0, 100.0);
  s.light.highlights = clamp(light.highlights + hdr.sdr_highlights, -100.0, 100.0);
  s.light.shadows = clamp(light.shadows + hdr.sdr_shadows, -100.0, 100.0);
  s.light.whites = clamp(light.whites + hdr.sdr_whites, -100.0, 100.0);
  s.effects.clarity = clamp(effects.clarity + hdr.sdr_clarity, -100.0, 100.0);
  return SettingsView(std::move(s));
}

std::string to_string(const Optics& o) {
  std::ostringstream out;
  // Seventeen significant digits tell any two doubles apart, so 0.1 prints as 0.10000000000000001.
  out.precision(17);
  out << std::boolalpha << "Optics { remove_ca: " << o.remove_ca << ", lens_profile: " << o.lens_profile
      << ", profile_distortion: " << o.profile_distortion << ", profile_vignetting: " << o.profile_vignetting
      << ", defringe_purple_amount: " << o.defringe_purple_amount
      << ", defringe_purple_hue_lo: " << o.defringe_purple_hue_lo
      << ", defringe_purple_hue_hi: " << o.defringe_purple_hue_hi
      << ", defringe_green_amount: " << o.defringe_green_amount << ", defringe_green_hue_lo: " << o.defringe_green_hue_lo
      << ", defringe_green_hue_hi: " << o.defringe_green_hue_hi << ", distortion: " << o.distortion
      << ", vignetting: " << o.vignetting << ", vignetting_midpoint: " << o.vignetting_midpoint
      << ", ca_red: " << o.ca_red << ", ca_blue: " << o.ca_blue << " }";
  return out.str();
}

std::string to_string(SpotMode mode) {
  switch (mode) {
    case SpotMode::Remove:
      return "Remove";
    case SpotMode::Heal:
      return "Heal";
    case SpotMode::Clone:
      return "Clone";
    case SpotMode::Fill:
      return "Fill";
  }
  // Reached for a value outside the enumerators, such as one made by a cast.
  return "Remove";
}

// The name table must keep the order of the variant's alternatives, because the active index
// selects the name.
std::string_view MaskShape::kind_name() const { return kMaskShapeKinds[kind.index()]; }

}  // namespace develop::settings
