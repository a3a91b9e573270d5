/*
 * Turns a theme kind into colour tokens and toolkit visuals, and builds the font families the
 * interface draws with. apply_kind() stores the tokens and the kind in the context's data and
 * installs a matching style; the token getters and current() read that stored state back, with
 * charcoal standing in where a caller needs a theme before one is applied. The font half is
 * separate: it picks fallback fonts for the current language and uses FreeType to find out whether
 * a bold face has an adjustable weight.
 */
#include "ui/widgets/theme.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H

#include <algorithm>
#include <cmath>

#include "engine/exporting/fonts.hpp"
#include "quolm_ui/theme.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::theme {
namespace {

using gui::Color32;

// The casts keep the low eight bits of each shift, so 0x0165dd gives 1, 101, 221.
constexpr Color32 rgb(std::uint32_t hex) {
  return Color32::from_rgb(static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
                           static_cast<std::uint8_t>(hex));
}

// The colour tokens of the four themes, in token order.
constexpr std::uint32_t kColours[4][27] = {
    {0x2d2d2d, 0x1c1c1c, 0x0f0f0f, 0x1c1c1c, 0x2d2d2d, 0x1c1c1c, 0x232323, 0x222222, 0x3c3c3c,
     0x242424, 0x4c4c4c, 0x3a3a3a, 0x3f3f3f, 0x3f3f3f, 0xe2e2e2, 0xbcbcbc, 0xa5a5a5, 0x5c5c5c,
     0x9a9a9a, 0x5a5a5a, 0xa0a0a0, 0xe0e0e0, 0x0165dd, 0xd8d8d8, 0xf0f0f0, 0xe77272, 0xe3a83c},
    {0x1e1e1e, 0x121212, 0x080808, 0x121212, 0x262626, 0x0e0e0e, 0x181818, 0x161616, 0x333333,
     0x191919, 0x404040, 0x2e2e2e, 0x343434, 0x343434, 0xe2e2e2, 0xbcbcbc, 0x979797, 0x5c5c5c,
     0x9a9a9a, 0x5a5a5a, 0xa0a0a0, 0xe0e0e0, 0x0165dd, 0xd8d8d8, 0xf0f0f0, 0xe35a5a, 0xe3a83c},
    {0xe6e6e6, 0xcfcfcf, 0xd9d9d9, 0xcbcbcb, 0xb4b4b4, 0xc4c4c4, 0xdcdcdc, 0xf6f6f6, 0xb8b8b8,
     0xf2f2f2, 0xb0b0b0, 0xd2d2d2, 0xc4c4c4, 0xcacaca, 0x1c1c1c, 0x383838, 0x545454, 0xa2a2a2,
     0x555555, 0xa8a8a8, 0x5e5e5e, 0x262626, 0x0a62d0, 0x3a3a3a, 0x2a2a2a, 0xb22e2e, 0x825713},
    {0xfafafa, 0xececec, 0xf2f2f2, 0xe8e8e8, 0xd2d2d2, 0xe0e0e0, 0xf0f0f0, 0xffffff, 0xcccccc,
     0xffffff, 0xc6c6c6, 0xebebeb, 0xdedede, 0xe2e2e2, 0x161616, 0x343434, 0x676767, 0xababab,
     0x585858, 0xbdbdbd, 0x606060, 0x202020, 0x0a62d0, 0x3a3a3a, 0x2a2a2a, 0xc83434, 0x926216},
};

// Key for the theme kind in the context's data; apply_kind() writes it and current() reads it.
const gui::Id kThemeId("ombrevalis-theme");

// Scales a channel and rounds halves up: 221 at 0.4 is 88.4 and gives 88. The clamp keeps the
// value within what the cast can hold.
std::uint8_t scale_round(std::uint8_t c, double k) {
  return static_cast<std::uint8_t>(std::clamp(std::floor(c * k + 0.5), 0.0, 255.0));
}

// Opened on the first call and kept for the life of the process. A failed start is remembered too,
// so later calls also return null. FreeType does not allow faces to be opened or closed on one
// library by several threads at once, so calls to weight_axis() must not overlap.
FT_Library ft_library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) return static_cast<FT_Library>(nullptr);
    return l;
  }();
  return lib;
}

}  // namespace

// The kind is used directly as an index, here and in name(), kColours and for_kind(). The
// enumerators must therefore keep the order charcoal, midnight, silver, paper, and a new kind
// needs an entry in each of these tables.
std::string_view id(ThemeKind kind) {
  static constexpr std::string_view ids[] = {"charcoal", "midnight", "silver", "paper"};
  return ids[static_cast<std::size_t>(kind)];
}
std::string_view name(ThemeKind kind) {
  static constexpr std::string_view names[] = {"Charcoal", "Midnight", "Silver", "Paper"};
  return names[static_cast<std::size_t>(kind)];
}
bool is_dark(ThemeKind kind) { return kind == ThemeKind::Charcoal || kind == ThemeKind::Midnight; }

namespace {

// The pointers follow the column order of kColours: column 22, 0x0165dd for charcoal, lands in
// accent. A token inserted or moved must change place in the table, in this list, in colors() and
// in color_at() alike, or colours end up under the wrong names.
Tokens make_tokens(ThemeKind kind) {
  const auto& c = kColours[static_cast<std::size_t>(kind)];
  Tokens t;
  Color32* fields[27] = {&t.surface,       &t.surface_sunken, &t.backdrop,      &t.cell,          &t.cell_raised,
                         &t.divider,       &t.raised,         &t.field,         &t.chip,          &t.control,
                         &t.border_strong, &t.control_hover,  &t.control_active, &t.control_on,   &t.text_strong,
                         &t.text,          &t.text_muted,     &t.text_disabled, &t.icon,          &t.track,
                         &t.knob,          &t.knob_active,    &t.accent,        &t.icon_strong,   &t.foreground_max,
                         &t.danger,        &t.warning};
  for (std::size_t i = 0; i < 27; ++i) *fields[i] = rgb(c[i]);
  // Not part of the table: it is the same for the four themes, and colors() and color_at() leave
  // it out. The channels are already multiplied by the alpha of 110, so none may exceed it.
  t.danger_tint = Color32::from_rgba_premultiplied(97, 14, 21, 110);
  return t;
}

}  // namespace

Tokens Tokens::for_kind(ThemeKind kind) {
  // Made once per theme (previews draw them every frame).
  static const std::array<Tokens, 4> made{make_tokens(ThemeKind::Charcoal), make_tokens(ThemeKind::Midnight),
                                          make_tokens(ThemeKind::Silver), make_tokens(ThemeKind::Paper)};
  return made[static_cast<std::size_t>(kind)];
}

std::array<Color32, 27> Tokens::colors() const {
  return {surface, surface_sunken, backdrop,      cell,       cell_raised, divider,       raised,
          field,   chip,           control,       border_strong, control_hover, control_active, control_on,
          text_strong, text,       text_muted,    text_disabled, icon,       track,         knob,
          knob_active, accent,     icon_strong,   foreground_max, danger,    warning};
}

// Reads one token through a member pointer, without building the array colors() returns. The index
// is not checked and must be below 27.
Color32 Tokens::color_at(std::size_t i) const {
  static constexpr Color32 Tokens::*members[27] = {
      &Tokens::surface,       &Tokens::surface_sunken, &Tokens::backdrop,       &Tokens::cell,
      &Tokens::cell_raised,   &Tokens::divider,        &Tokens::raised,         &Tokens::field,
      &Tokens::chip,          &Tokens::control,        &Tokens::border_strong,  &Tokens::control_hover,
      &Tokens::control_active, &Tokens::control_on,    &Tokens::text_strong,    &Tokens::text,
      &Tokens::text_muted,    &Tokens::text_disabled,  &Tokens::icon,           &Tokens::track,
      &Tokens::knob,          &Tokens::knob_active,    &Tokens::accent,         &Tokens::icon_strong,
      &Tokens::foreground_max, &Tokens::danger,        &Tokens::warning};
  return this->*members[i];
}

// Empty until apply_kind() has run on this context; in_force() is the variant that falls back to
// charcoal.
std::optional<Tokens> Tokens::get(gui::Context& ctx) { return ctx.data().get<Tokens>(gui::Id()); }

Tokens Tokens::get_or_charcoal(gui::Context& ctx) { return in_force(ctx); }

// Avoids a copy by returning a reference to the context's own entry, or to a static charcoal set
// when there is none. Do not keep the reference across apply_kind(), which replaces that entry.
const Tokens& Tokens::in_force(gui::Context& ctx) {
  if (const Tokens* t = ctx.data().get_ptr<Tokens>(gui::Id())) return *t;
  static const Tokens charcoal = for_kind(ThemeKind::Charcoal);
  return charcoal;
}

// The family name must match the one font_definitions_with_chinese() registers, since headings are
// drawn with it.
gui::FontId Tokens::semibold(float size) { return gui::FontId{size, "semibold"}; }

std::optional<ThemeKind> current(gui::Context& ctx) { return ctx.data().get<ThemeKind>(kThemeId); }

// The visuals are rebuilt from the toolkit's dark or light defaults, so changes made to them
// elsewhere are lost on a theme switch. The rest of the style starts from the current one, and
// only the fields named here are overwritten.
void apply_kind(gui::Context& ctx, ThemeKind kind) {
  gui::Options& o = ctx.options();
  o.line_scroll_speed = 100.0f;
  o.scroll_zoom_speed = 0.002f;
  // The interface zooms through its own settings, not by keyboard.
  o.zoom_with_keyboard = false;

  Tokens t = Tokens::for_kind(kind);
  ctx.data().insert<Tokens>(gui::Id(), t);
  ctx.data().insert<ThemeKind>(kThemeId, kind);

  bool dark = is_dark(kind);
  gui::Visuals v = dark ? gui::Visuals::dark() : gui::Visuals::light();
  v.override_text_color = t.text;
  v.window_fill = t.surface;
  v.panel_fill = t.surface;
  v.extreme_bg_color = t.field;
  v.code_bg_color = t.raised;
  // Equal premultiplied channels and alpha mean white at 6/255, a barely visible lightening.
  v.faint_bg_color = Color32::from_rgba_premultiplied(6, 6, 6, 6);
  v.override_weak_text_color = t.text_muted;
  v.override_disabled_text_color = t.text_disabled;
  // Links read as text: a blue at 4.5:1 on the theme's surfaces.
  v.hyperlink_color = dark ? Color32::from_rgb(90, 170, 255) : Color32::from_rgb(0, 80, 176);
  v.warn_fg_color = t.warning;
  v.error_fg_color = t.danger;
  // The selection is a veil of the accent, thin enough that the theme's
  // strongest text stays readable on it.
  const double veil = dark ? 0.4 : 0.3;
  v.selection.stroke = gui::Stroke{1, t.accent};
  v.selection.text = t.text_strong;
  // A premultiplied colour needs its channels and alpha scaled by the same factor. For charcoal,
  // accent 1, 101, 221 at 0.4 becomes 0, 40, 88 with alpha 102.
  v.selection.bg_fill =
      Color32::from_rgba_premultiplied(scale_round(t.accent.r, veil), scale_round(t.accent.g, veil),
                                       scale_round(t.accent.b, veil), scale_round(255, veil));
  v.window_stroke = gui::Stroke{1, t.border_strong};
  v.window_shadow = gui::Shadow{gui::vec2(0, 8), 30, 0, Color32::from_black_alpha(dark ? 160 : 60)};
  v.popup_shadow = gui::Shadow{gui::vec2(0, 4), 16, 0, Color32::from_black_alpha(dark ? 140 : 50)};
  quolm_ui::theme::WidgetPalette{t.surface, t.control, t.control_hover, t.control_active, t.control_hover}.apply_to(
      v.widgets, gui::CornerRadius::same(4), gui::Stroke{1, t.text});
  // Set after apply_to(), which is handed the same widget visuals, so that these two outlines have
  // the last word.
  v.widgets.noninteractive.bg_stroke = gui::Stroke{1, t.divider};
  v.widgets.inactive.bg_stroke = gui::Stroke{1, t.border_strong};

  // The toolkit keeps one style, so the theme is both its light and dark
  // look; the system's appearance never changes it behind the theme's back.
  gui::Style s = ctx.style();
  s.visuals = v;
  s.spacing.item_spacing = gui::vec2(6, 4);
  s.spacing.button_padding = gui::vec2(8, 3);
  // Only the height is set; the width keeps the style's current value.
  s.spacing.interact_size.y = 22;
  s.text_styles[gui::TextStyle::Small] = gui::FontId::proportional(11);
  s.text_styles[gui::TextStyle::Body] = gui::FontId::proportional(13);
  s.text_styles[gui::TextStyle::Button] = gui::FontId::proportional(13);
  s.text_styles[gui::TextStyle::Heading] = Tokens::semibold(16);
  s.animation_time = 0.08f;
  ctx.set_style(std::move(s));
}

// Returns the range and default of the font's weight axis. The result is empty when FreeType did
// not start, there is no data, the face cannot be opened, or the font has no such axis. FreeType
// reads the caller's bytes in place, so they must stay valid until the face is closed below.
std::optional<WeightAxis> weight_axis(const gui::FontData& data) {
  FT_Library lib = ft_library();
  if (lib == nullptr || data.data == nullptr) return std::nullopt;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, data.data, static_cast<FT_Long>(data.size), static_cast<FT_Long>(data.index), &face) != 0)
    return std::nullopt;
  std::optional<WeightAxis> out;
  FT_MM_Var* mm = nullptr;
  // FT_Get_MM_Var allocates the description, which has to be released with the same library,
  // before the face is closed.
  if ((face->face_flags & FT_FACE_FLAG_MULTIPLE_MASTERS) && FT_Get_MM_Var(face, &mm) == 0) {
    for (FT_UInt i = 0; i < mm->num_axis; ++i) {
      const FT_Var_Axis& a = mm->axis[i];
      // Axis values are 16.16 fixed point: a weight of 400 is stored as 26214400, and dividing by
      // 65536 gives 400 back.
      if (a.tag == FT_MAKE_TAG('w', 'g', 'h', 't'))
        out = WeightAxis{static_cast<float>(a.minimum / 65536.0), static_cast<float>(a.def / 65536.0),
                         static_cast<float>(a.maximum / 65536.0)};
    }
    FT_Done_MM_Var(lib, mm);
  }
  FT_Done_Face(face);
  return out;
}

// Builds the proportional, semibold and monospace families, each a list of names in order of
// preference. A name put in a list needs its bytes in font_data under the same name, so both are
// filled together here.
gui::FontDefinitions font_definitions_with_chinese(std::span<const engine::fonts::QuolmFont> fonts,
                                                   const std::optional<gui::FontData>& extra) {
  gui::FontDefinitions d = gui::FontDefinitions::default_fonts();
  const gui::FontDefinitions defaults = gui::FontDefinitions::default_fonts();
  d.font_data["Inter"] = defaults.font_data.at("Inter");
  d.font_data["Inter-SemiBold"] = defaults.font_data.at("Inter-SemiBold");
  // The language is read at the time of the call, so the definitions have to be built again after
  // it changes.
  d.language = std::string(i18n::tag(i18n::language()));

  std::string_view script = i18n::script(i18n::language());
  auto names_of = [&](std::string_view style) {
    std::vector<std::pair<std::string, const engine::fonts::QuolmFont*>> out;
    for (const auto* f : engine::fonts::ui_fallback(fonts, script, style)) out.emplace_back(f->name(), f);
    return out;
  };
  auto regular = names_of("Regular");
  auto bold = names_of("Bold");
  auto data_of = [](const engine::fonts::QuolmFont& f) { return gui::FontData::from_static(f.data, f.face_index); };
  for (const auto& [n, f] : regular) d.font_data[n] = data_of(*f);
  std::vector<std::string> regular_names, bold_names;
  for (const auto& [n, f] : regular) regular_names.push_back(n);
  for (const auto& [n, f] : bold) {
    gui::FontData data = data_of(*f);
    d.font_data[n] = data;
    std::string used = n;
    if (auto axis = weight_axis(data)) {
      // Aims for weight 600, or the axis maximum if that is lower. With a default of 400 and a
      // maximum of 900 the face is set to 600; with a default of 700 the test below fails and the
      // face is used as it is.
      float w = std::min(axis->max, 600.0f);
      if (w > axis->def) {
        // The heavier variant gets its own name, because the plain name may also be in the regular
        // list and must keep its default weight there.
        used = n + " strong";
        d.font_data[used] = data.with_axis("wght", w);
      }
    }
    bold_names.push_back(used);
  }
  // Monospace text falls back to the regular faces, not the bold ones. The copy is taken before
  // `extra` is added, and the loop below adds it to the three lists alike.
  std::vector<std::string> mono_extra = regular_names;
  if (extra) {
    const std::string web = "web Noto Sans CJK SC";
    d.font_data[web] = *extra;
    // Chinese and Japanese share many code points but differ in glyph shapes. For Chinese scripts
    // the extra font therefore goes ahead of the other fallbacks; for other scripts it goes last
    // and only fills gaps. Either way it stays behind the default fonts, which family() lists
    // first.
    bool front = script == "Hans" || script == "Hant";
    for (auto* list : {&regular_names, &bold_names, &mono_extra}) {
      if (front)
        list->insert(list->begin(), web);
      else
        list->push_back(web);
    }
  }
  // Joins the first font, the default proportional fonts and the tail in that order, keeping only
  // the first occurrence of a name. Inter, for example, is not listed again when the defaults name
  // it too.
  auto family = [&](std::string first, const std::vector<std::string>& tail) {
    std::vector<std::string> out{std::move(first)};
    auto add = [&](const std::string& n) {
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    };
    for (const auto& n : defaults.families.at(std::string(gui::PROPORTIONAL))) add(n);
    for (const auto& n : tail) add(n);
    return out;
  };
  d.families[std::string(gui::PROPORTIONAL)] = family("Inter", regular_names);
  d.families["semibold"] = family("Inter-SemiBold", bold_names);
  auto& mono = d.families[std::string(gui::MONOSPACE)];
  // Starts from the toolkit's monospace list instead of family(), which would put proportional
  // fonts ahead of the fixed-width ones.
  mono = defaults.families.at(std::string(gui::MONOSPACE));
  for (const auto& n : mono_extra)
    if (std::find(mono.begin(), mono.end(), n) == mono.end()) mono.push_back(n);
  return d;
}

// Lists family names, not faces, so the regular and bold faces of one family are credited once.
// Inter comes first even with no other fonts; one family A plus the Chinese font gives "Inter / A
// / Noto Sans CJK SC".
std::string font_credits(std::span<const engine::fonts::QuolmFont> fonts, bool with_chinese) {
  // The views point into the caller's fonts, which is enough because the text is copied into `out`
  // before returning.
  std::vector<std::string_view> names{"Inter"};
  auto add = [&](std::string_view n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  for (const auto& f : fonts) add(f.family);
  if (with_chinese) add("Noto Sans CJK SC");
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += " / ";
    out += names[i];
  }
  return out;
}

}  // namespace ui::theme
