// The small overlays over the loupe's photo: the info overlay, the filter
// pill, the navigator, the preview-only pill and the status pills.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "catalog/path_text.hpp"
#include "engine/session/chips.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/chips.hpp"
#include "ui/panels/detail/detail.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::detail {
namespace {

// Replaces the first "{}" only and does not scan the inserted value, so braces inside a chip label
// stay as they are. A template without the marker comes back unchanged.
std::string fill_one(std::string_view templ, std::string_view value) {
  std::string out(templ);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// The pills size themselves with this, so it must get the same text and font that is painted
// afterwards. The huge width keeps the text on one line.
float text_width(gui::Context& ctx, const std::string& text, const gui::FontId& font) {
  return ctx.layout(text, font, {}, 1e9f)->size().x;
}

// Rounds to the given number of decimals, so 49.6 with none becomes "50". The result is not
// localised; callers that show decimals pass it through i18n::local_number.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

const gui::Color32 kPillText = gui::Color32::from_rgb(225, 225, 225);

}  // namespace

std::string filter_pill_text(i18n::Locale locale, std::string_view chips) {
  return fill_one(i18n::tr(locale, "Filtered: {}"), chips);
}

std::string preview_only_text(i18n::Locale locale, std::string_view variant) {
  return fill_one(i18n::tr(locale, "Preview only — editing the camera's embedded JPEG ({})"), variant);
}

std::string date_text(const catalog::model::Photo& photo) {
  // The import time stands in for a missing capture time.
  std::string t = photo.captured ? *photo.captured : photo.imported;
  if (auto at = t.find('T'); at != std::string::npos) t[at] = ' ';
  // Sixteen bytes hold "2024-05-01 10:22", which drops the seconds. If byte 16 continues a UTF-8
  // character the text is left whole, since a cut there would split that character.
  if (t.size() > 16 && (static_cast<unsigned char>(t[16]) & 0xC0) != 0x80) t.resize(16);
  return t;
}

// The file name comes first in both layouts. Basic mode adds one line; otherwise an exposure line
// follows, and a gear line only when the camera or the lens is known, so callers must not count on
// three lines.
std::vector<std::string> info_lines(const catalog::model::Photo& photo, state::InfoOverlay mode) {
  std::vector<std::string> lines{catalog::shown_text(photo.file_name)};
  if (mode == state::InfoOverlay::basic) {
    lines.push_back(date_text(photo) + " \u00B7 " + std::to_string(photo.width) + " \u00D7 " +
                    std::to_string(photo.height));
    return lines;
  }
  const auto& m = photo.meta;
  std::vector<std::string> parts;
  if (!m.shutter.empty()) parts.push_back(i18n::exposure_time(m.shutter));
  // Only the aperture needs the localised decimal mark here: ISO is a whole number and the focal
  // length is rounded to one.
  if (m.aperture) parts.push_back(i18n::local_number("f/" + fixed(*m.aperture, 1)));
  if (m.iso) parts.push_back("ISO " + std::to_string(*m.iso));
  if (m.focal_mm) parts.push_back(fixed(*m.focal_mm, 0) + " mm");
  std::string exposure;
  for (const auto& p : parts) exposure += (exposure.empty() ? "" : "  ") + p;
  lines.push_back(parts.empty() ? "No exposure information" : exposure);
  std::string gear;
  // The separator is added only when something already stands before it, so a lens without a
  // camera has no leading dot.
  for (const std::string* s : {&m.camera, &m.lens})
    if (!s->empty()) gear += (gear.empty() ? "" : " \u00B7 ") + *s;
  if (!gear.empty()) lines.push_back(gear);
  return lines;
}

// The longer side becomes 180 points and the other follows the image's shape: 300 by 200 gives a
// ratio of 1.5 and thus 180 by 120. The height counts as at least 1, which keeps a zero height
// from dividing.
gui::Vec2 navigator_size(float w, float h) {
  const float r = w / std::max(h, 1.0f);
  return r >= 1 ? gui::vec2(180, 180 / r) : gui::vec2(180 * r, 180);
}

std::pair<float, float> navigator_pan(gui::Rect nav, gui::Pos2 p) {
  // A navigator of zero size can give 0 / 0, and std::clamp would pass that NaN on into the pan,
  // so it becomes 0 first.
  const auto axis = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
  return {axis((p.x - nav.min.x) / nav.width()), axis((p.y - nav.min.y) / nav.height())};
}

gui::Rect pill_rect(gui::Rect anchor, float text_w, bool icon, std::optional<gui::Rect> avoid) {
  // With an icon the text starts 29 points in, otherwise 10. loupe_pill repeats these offsets when
  // it paints, so the two must change together.
  const float lead = icon ? 29 : 10;
  const float w = text_w + lead + 10;
  const float cx = anchor.center().x;
  gui::Rect pill(gui::pos2(cx - w / 2, anchor.max.y - 32), gui::pos2(cx + w / 2, anchor.max.y - 12));
  if (avoid) {
    // Coming within 8 points of `avoid` already counts as touching. The pill then moves above it,
    // keeping that gap of 8 and sharing its right edge.
    const gui::Rect grown = avoid->expand(8);
    const bool touch = pill.min.x <= grown.max.x && pill.max.x >= grown.min.x && pill.min.y <= grown.max.y &&
                       pill.max.y >= grown.min.y;
    if (touch) {
      const float bottom = avoid->min.y - 8;
      pill = gui::Rect(gui::pos2(avoid->max.x - w, bottom - 20), gui::pos2(avoid->max.x, bottom));
    }
  }
  return pill;
}

// `anchor` decides where the pill sits, while `clip` only limits the painting. The registered and
// returned rectangle is the unclipped one.
gui::Rect loupe_pill(gui::Ui& ui, gui::Rect clip, gui::Rect anchor, std::optional<gui::Rect> avoid,
                     const std::string& id, const std::string& text, bool icon) {
  gui::Context& ctx = ui.ctx();
  const gui::FontId font = gui::FontId::proportional(12);
  const gui::Rect pill = pill_rect(anchor, text.empty() ? 0 : text_width(ctx, text, font), icon, avoid);
  const gui::Painter p = ui.painter().with_clip_rect(clip);
  p.rect_filled(pill, gui::CornerRadius::same(10), gui::Color32::from_black_alpha(185));
  if (icon)
    icons::paint_with(p, gui::Rect::from_center_size(gui::pos2(pill.min.x + 16, pill.center().y), gui::vec2(13, 13)),
                      icons::Icon::Info, theme::Tokens::get_or_charcoal(ctx).warning);
  if (!text.empty())
    p.text(gui::pos2(pill.min.x + (icon ? 29 : 10), pill.center().y), gui::Align2::left_center(), text, font,
           kPillText);
  widgets::register_widget(ctx, id, pill);
  return pill;
}

void info_overlay(gui::Ui& ui, gui::Rect area, const catalog::model::Photo& photo, state::InfoOverlay mode) {
  if (mode == state::InfoOverlay::off) return;
  const gui::Painter p = ui.painter().with_clip_rect(area);
  float y = area.min.y + 12;
  const auto lines = info_lines(photo, mode);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const gui::FontId font = i == 0 ? theme::Tokens::semibold(15) : gui::FontId::proportional(12.5f);
    const gui::Pos2 at(area.min.x + 14, y);
    // A dark copy one point down and right is painted first, so the white text on top stays
    // readable over bright parts of the photo.
    p.text(at + gui::vec2(1, 1), gui::Align2::left_top(), lines[i], font, gui::Color32::from_black_alpha(200));
    const gui::Rect r = p.text(at, gui::Align2::left_top(), lines[i], font, gui::Color32::from_rgb(255, 255, 255));
    // Each line moves the next by its measured height, because the file name uses a larger font
    // than the rest.
    y += r.height() + 3;
  }
  // The last gap of 3 is taken off again. The registered width is a fixed 320 points, whatever the
  // length of the text.
  widgets::register_widget(ui.ctx(), "canvas:infoOverlay",
                           gui::Rect(area.min, gui::pos2(area.min.x + 320, y - 3)));
}

// Shows the active filters in the top left corner; without any, nothing is drawn or registered. A
// click anywhere on the pill clears them, as the cross is only painted and has no hit area of its
// own.
void filter_pill(OmbrevalisApp& app, gui::Ui& ui, gui::Rect area) {
  const engine::Session& s = app.session;
  const auto chips = engine::view::filter_chips(s.filter, s.catalog);
  if (chips.empty()) return;
  std::string joined;
  for (const auto& chip : chips)
    joined += (joined.empty() ? "" : "  \u00B7  ") + panels::chips::display_label(chip, s.filter, s.catalog);
  const std::string text = filter_pill_text(i18n::language(), joined);
  gui::Context& ctx = ui.ctx();
  const gui::FontId font = gui::FontId::proportional(12);
  // The extra 40 points hold the left margin and the cross. A long list is capped to the area less
  // 3 points on each side, though the pill keeps at least 60.
  const float w = std::min(text_width(ctx, text, font) + 40, std::max(area.width() - 6, 60.0f));
  const gui::Rect pill = gui::Rect::from_min_size(area.min + gui::vec2(3, 3), gui::vec2(w, 20));
  // The interaction comes before the painting because the fill and the cross depend on the hover
  // state.
  const gui::Response r = ui.interact(pill, gui::Id("loupe-filter-pill"), gui::Sense::click());
  widgets::register_widget(ctx, "loupe:filters", pill);
  const gui::Painter p = ui.painter().with_clip_rect(area);
  p.rect_filled(pill, gui::CornerRadius::same(10), gui::Color32::from_black_alpha(r.hovered ? 225 : 185));
  // The text gets a narrower clip that ends 24 points before the right edge, so a capped pill cuts
  // its text off instead of running it under the cross.
  p.with_clip_rect(gui::Rect(pill.min, gui::pos2(pill.max.x - 24, pill.max.y)))
      .text(gui::pos2(pill.min.x + 10, pill.center().y), gui::Align2::left_center(), text, font, kPillText);
  const float cx = pill.max.x - 13, cy = pill.center().y;
  const gui::Stroke cross{1.3f, r.hovered ? gui::Color32::from_rgb(255, 255, 255) : gui::Color32::from_rgb(190, 190, 190)};
  p.line_segment(gui::pos2(cx - 3, cy - 3), gui::pos2(cx + 3, cy + 3), cross);
  p.line_segment(gui::pos2(cx - 3, cy + 3), gui::pos2(cx + 3, cy - 3), cross);
  gui::on_hover_text(r, std::string(i18n::tr("Click to clear these filters")));
  if (r.is_clicked()) (void)app.run_typed("library.clearFilter", json::Value::object());
}

// Returns the rectangle including its 5-point frame, or nothing when no navigator was drawn.
std::optional<gui::Rect> navigator(OmbrevalisApp& app, gui::Ui& ui, gui::Rect area, gui::Rect image,
                                   catalog::model::PhotoId photo) {
  if (!app.state.navigator || app.state.fullscreen) return std::nullopt;
  // One point of tolerance keeps rounding from bringing the navigator up for an image that just
  // fits the area.
  if (!(image.width() > area.width() + 1 || image.height() > area.height() + 1)) return std::nullopt;
  const gui::Vec2 size = navigator_size(image.width(), image.height());
  const gui::Rect nav(area.max - gui::vec2(16, 16) - size, area.max - gui::vec2(16, 16));
  const gui::Painter p = ui.painter().with_clip_rect(area);
  p.rect_filled(nav.expand(5), gui::CornerRadius::same(4), gui::Color32::from_black_alpha(190));
  const auto& textures = app.renderer.textures;
  const render::Tex* tex = nullptr;
  // Sources in order of preference. The thumbnail slots name the photo themselves, but the main
  // slot may still hold another photo's picture, so its photo is compared.
  for (const render::Slot slot : {render::Slot::thumb(photo), render::Slot::thumb_quick(photo), render::Slot::main()}) {
    auto it = textures.find(slot);
    if (it != textures.end() && (slot.kind != render::SlotKind::Main || it->second.photo == photo)) {
      tex = &it->second;
      break;
    }
  }
  if (tex)
    p.image(tex->handle.id(), nav, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)), gui::Color32::from_rgb(255, 255, 255));
  else
    p.rect_filled(nav, gui::CornerRadius{}, gui::Color32::from_rgb(40, 40, 40));
  // Only the visible part is mapped. An image from x = -100 to 300 in an area from 0 to 200 is
  // seen from a quarter to three quarters of its width, and the box covers that span.
  const gui::Rect seen = area.intersect(image);
  const auto map = [&](gui::Pos2 q) {
    return gui::pos2(nav.min.x + (q.x - image.min.x) / image.width() * nav.width(),
                     nav.min.y + (q.y - image.min.y) / image.height() * nav.height());
  };
  const gui::Rect box(map(seen.min), map(seen.max));
  p.rect_stroke(box, gui::CornerRadius{}, gui::Stroke{1.5f, gui::Color32::from_rgb(255, 255, 255)});
  // A dark line just outside the white one keeps the box visible on a light thumbnail.
  p.rect_stroke(box.expand(1.5f), gui::CornerRadius{}, gui::Stroke{1, gui::Color32::from_black_alpha(160)});
  widgets::register_widget(ui.ctx(), "canvas:navigator", nav);
  // The frame reacts as well; a press there lies outside the picture, and navigator_pan clamps it
  // to the nearest edge.
  const gui::Response r = ui.interact(nav.expand(5), gui::Id("navigator"), gui::Sense::click_and_drag());
  if ((r.is_clicked() || r.dragged) && r.interact_pointer_pos) {
    const auto [x, y] = navigator_pan(nav, *r.interact_pointer_pos);
    // This is set after the box was painted, so the box follows on the next frame.
    app.state.pan = {x, y};
  }
  return nav.expand(5);
}

void menu_column(gui::Ui& menu, const std::function<void(gui::Ui&)>& fn) {
  // The height is open-ended so that the content decides it.
  gui::Ui column = menu.child_ui(gui::Rect::from_min_size(menu.cursor(), gui::vec2(250, INFINITY)),
                                 gui::Layout::top_down().with_cross_justify(true));
  fn(column);
  // The parent's cursor moves past what was really used. Without this, the next menu entries would
  // be laid over the column.
  menu.advance_cursor_after_rect(column.min_rect());
}

void preview_only_pill(gui::Ui& ui, gui::Rect area, std::string_view reason) {
  gui::Context& ctx = ui.ctx();
  const std::string text = preview_only_text(i18n::language(), widgets::preview_only_variant(reason));
  const gui::FontId font = gui::FontId::proportional(12);
  // The text starts at 29, after the icon, which leaves 11 points on the right.
  const float w = text_width(ctx, text, font) + 40;
  const gui::Rect pill(gui::pos2(area.center().x - w / 2, area.min.y + 12), gui::pos2(area.center().x + w / 2, area.min.y + 38));
  const gui::Painter p = ui.painter();
  p.rect_filled(pill, gui::CornerRadius::same(13), gui::Color32::from_black_alpha(185));
  icons::paint_with(p, gui::Rect::from_center_size(gui::pos2(pill.min.x + 16, pill.center().y), gui::vec2(15, 15)),
                    icons::Icon::Info, theme::Tokens::get_or_charcoal(ctx).warning);
  p.text(gui::pos2(pill.min.x + 29, pill.center().y), gui::Align2::left_center(), text, font,
         gui::Color32::from_rgb(255, 255, 255));
  widgets::register_widget(ctx, "notice:previewOnly:loupe", pill);
  const gui::Response r = ui.interact(pill, gui::Id("preview-only-pill"), gui::Sense::hover());
  gui::on_hover_text(r, widgets::preview_only_explanation(reason));
}

}  // namespace ui::panels::detail
