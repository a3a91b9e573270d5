// Section headers: collapse on click, the collapsed count, the plus button
// of Albums and Keywords, the start of a section drag and its floating
// label; and the sections menu of every header and of the title strip.
#include <algorithm>
#include <array>

#include "gui/containers.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::left {
namespace {

using gui::Color32;
using gui::pos2;
using gui::Rect;
using gui::vec2;
using theme::Tokens;

std::string str(std::string_view s) { return std::string(s); }

// run_or_toast: a command whose failure is shown for 1.4 seconds.
void run_or_toast(OmbrevalisApp& app, gui::Context& ctx, std::string_view id, json::Value params) {
  if (auto r = app.run(id, std::move(params)); !r) app.toast_for(&ctx, r.error(), 1.4);
}

// These two headers keep a strip 50 wide at their right end for the plus button; the title ends
// before it, and a press inside it starts no section drag.
bool has_plus(SidebarSection s) { return s == SidebarSection::albums || s == SidebarSection::keywords; }

// top_level_box: while an album inside a folder is dragged, the Albums
// header takes it back to the top level.
void top_level_box(OmbrevalisApp& app, gui::Ui& ui, Rect rect, const Tokens& t) {
  gui::Context& ctx = ui.ctx();
  const auto& albums = app.session.catalog.albums();
  // albumDrag must hold a value here, and section_header calls this only when it does. An album
  // that has gone from the catalog, or that has no parent, gets no box.
  auto it = albums.find(*app.state.albumDrag);
  if (it == albums.end() || !it->second.parent) return;
  const auto pos = ctx.input().pointer.latest_pos;
  // The pointer counts only over the part of the header that is in view, and only when this layer
  // is the one under it, so a drop on something floating above the header is not taken.
  const bool over = pos && rect.intersect(ui.clip_rect()).contains(*pos) && ctx.layer_id_at(*pos) == ui.layer_id();
  Rect box(pos2(rect.min.x + 8, rect.min.y + 3), pos2(rect.max.x - 8, rect.max.y - 3));
  ui.painter().rect_stroke(box, gui::CornerRadius::same(4),
                           over ? gui::Stroke{1.5f, t.accent} : gui::Stroke{1.0f, widgets::times(t.text_muted, 0.5f)});
  widgets::register_widget(ctx, "albumDrop:top", box);
  // 56 keeps the words clear of the plus button's 50 wide strip, with 6 to spare.
  const float right = std::min(rect.max.x, ui.clip_rect().max.x) - 56;
  ui.painter().text(pos2(right, rect.center().y), gui::Align2::right_center(), str(i18n::tr("Top Level")),
                    gui::FontId::proportional(12.5f), t.text_muted);
  if (over && ctx.input().pointer.primary_released()) drop_album(app, ctx, it->first.value, std::nullopt);
}

}  // namespace

// Indexed by the enum's value, so the titles must stand in the order of SidebarSection's values.
// They are the English texts, which callers pass through tr before drawing.
std::string_view section_title(SidebarSection section) {
  static constexpr std::array<std::string_view, 5> kTitles = {"Albums", "Local", "By Date", "Folders", "Keywords"};
  return kTitles[static_cast<std::size_t>(section)];
}

// Judged among the shown sections only. With Local, By Date and Keywords shown, Local cannot move
// up even if a hidden section stands before it, and Keywords cannot move down. A hidden section
// can move neither way.
bool can_move(const sidebar::SidebarLayout& layout, SidebarSection section, bool up) {
  std::vector<SidebarSection> shown = layout.shown();
  auto it = std::find(shown.begin(), shown.end(), section);
  if (it == shown.end()) return false;
  return up ? it != shown.begin() : it + 1 != shown.end();
}

// Runs for each shown section in the flow and once more for the pinned copy, so ids and widget
// names differ by pinned, while both copies toggle the same collapsed flag. The open state is read
// after the toggle, so a click already decides in this frame whether the caller lays out the body.
HeaderOut section_header(OmbrevalisApp& app, gui::Ui& ui, SidebarSection section, Rect rect, std::uint64_t count,
                         bool pinned) {
  gui::Context& ctx = ui.ctx();
  const Tokens t = Tokens::get_or_charcoal(ctx);
  const std::string id = str(sidebar::section_id(section));
  const std::string title = str(i18n::tr(section_title(section)));
  const std::string prefix = pinned ? "sidebarSectionPinned" : "sidebarSection";
  HeaderOut out;

  gui::Response r = ui.interact(rect, ui.id().with(pinned ? "sidebar-section-pinned" : "sidebar-section").with(id),
                                gui::Sense::click_and_drag());
  widgets::register_widget(ctx, prefix + ":" + id, in_sight(ui, rect));
  auto& sections = app.state.sidebar.sections;
  // A section missing from the layout counts as open; a click on it toggles nothing but is still
  // reported.
  auto state = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.id == section; });
  if (r.is_clicked()) {
    if (state != sections.end()) state->collapsed = !state->collapsed;
    out.clicked = true;
  }
  // The right edge as far as the sidebar shows it. The content can be wider than the view, and the
  // plus button and the count must stay in sight; scroll_body stores the value before it draws a
  // header.
  const float rr = std::min(rect.max.x, ctx.data().get<float>(memory_id("left-visible-right")).value_or(rect.max.x));
  const bool in_plus_strip = has_plus(section) && r.interact_pointer_pos && r.interact_pointer_pos->x >= rr - 50;
  if (r.drag_started && !in_plus_strip) {
    app.state.sectionDrag = section;
    // Read by auto_scroll: a drag that begins on the pinned header already lies in the upper
    // scroll zone and must not scroll before the pointer has left that header.
    ctx.data().insert<bool>(memory_id("left-section-drag-from-pinned"), pinned);
  }
  out.open = state == sections.end() || !state->collapsed;
  r.widget_info(gui::Role::Heading, title, std::nullopt, out.open);
  row_menu(r, [&](gui::Ui& menu) { sections_menu(app, menu, section); });

  gui::Painter p = ui.painter();
  // While a section is dragged the hover look is off, so the headers the pointer passes do not
  // light up.
  const bool dragging = app.state.sectionDrag.has_value();
  if (!dragging && r.hovered)
    p.rect_filled(Rect(pos2(rect.min.x + 8, rect.min.y + 2), pos2(std::max(rr - 8, rect.min.x + 8), rect.max.y - 2)),
                  gui::CornerRadius::same(4), widgets::times(t.control_hover, 0.6f));
  const gui::Pos2 c(rect.min.x + 10, rect.center().y);
  widgets::register_widget(ctx, prefix + "Chevron:" + id, Rect::from_center_size(c, vec2(14, 14)));
  const Color32 chevron = !dragging && r.hovered ? t.text_strong : t.text_muted;
  // The chevron and the title lie inside the header: out of view they
  // would be dropped as they are added.
  if (rect.intersects(ui.clip_rect())) {
    // y grows downwards, so the tip at c.y + 3 points down for an open section; the closed one
    // points right.
    std::vector<gui::Pos2> pts =
        out.open ? std::vector<gui::Pos2>{pos2(c.x - 4, c.y - 2), pos2(c.x + 4, c.y - 2), pos2(c.x, c.y + 3)}
                 : std::vector<gui::Pos2>{pos2(c.x - 2, c.y - 4), pos2(c.x + 3, c.y), pos2(c.x - 2, c.y + 4)};
    p.add(gui::Shape::convex_polygon(std::move(pts), chevron, gui::Stroke()));
    // The title ends before the plus button's strip (in a narrow sidebar it
    // is cut with "…" and shown whole on hover).
    const float end = std::max(has_plus(section) ? rr - 50 : rr - 8, rect.min.x + 19);
    // The floor of 19 keeps at least 1 of width for the title. In a header from 0 with rr at 300
    // and a plus button, end is 250 and the room 232; with rr at 60, end is 19 and the room 1.
    // When readable_in refuses the room, the title is not drawn and shows only on hover.
    const gui::FontId font = Tokens::semibold(13.5f);
    const std::string name = prefix + "Title:" + id;
    if (!readable_in(widgets::TextWidths::measure(ctx, title, font), end - (rect.min.x + 18))) {
      gui::on_hover_text(r, title);
    } else {
      const widgets::FittedText drawn = widgets::fitted_text(
          ui, r, Rect(pos2(rect.min.x + 18, rect.min.y), pos2(end, rect.max.y)), gui::Align2::left_center(), title,
          font, t.text);
      widgets::register_widget(ctx, name, drawn.rect);
      // The label carries the text as it was drawn; the cut is worked out from the same width, end
      // less the 18 on the left, so that both agree.
      if (ctx.accessibility_wanted())
        widgets::label_widget(
            ctx, name,
            drawn.cut ? widgets::elide_end(title, widgets::TextWidths::measure(ctx, title, font), end - rect.min.x - 18)
                      : title);
    }
  }

  const bool album_drag = section == SidebarSection::albums && app.state.albumDrag.has_value();
  // The count stands in for rows that are not laid out, so an open section shows none. While an
  // album is dragged, the Albums header leaves its place to the Top Level box.
  if (count > 0 && !out.open && app.state.showCounts && !album_drag) {
    // Ends 18 before the visible edge, or 48 with a plus button, whose left side lies 38 before
    // it.
    const float right = rr - 18 - (has_plus(section) ? 30.0f : 0.0f);
    Rect drawn = p.text(pos2(right, rect.center().y), gui::Align2::right_center(), std::to_string(count),
                        gui::FontId::proportional(12.5f), t.text_muted);
    widgets::register_widget(ctx, prefix + "Count:" + id, drawn);
  }

  if (album_drag) top_level_box(app, ui, rect, t);

  if (has_plus(section)) {
    Rect area(pos2(rr - 50, rect.min.y), pos2(rr, rect.max.y));
    ui.allocate_ui_at_rect(area, [&](gui::Ui& child) {
      // Centres the 26 by 26 button in its strip: a header 34 high leaves 4 above and below, and a
      // strip 50 wide leaves 12 on either side.
      child.add_space((area.height() - 26) / 2);
      child.horizontal([&](gui::Ui& row) {
        row.add_space((area.width() - 26) / 2);
        const bool albums = section == SidebarSection::albums;
        const std::string name = albums ? "albumNew" : "keywordNew";
        gui::Response plus = widgets::icon_button(row, name, icons::Icon::Plus, false, vec2(26, 26), true,
                                                  i18n::tr(albums ? "Create Album" : "Create Keyword Tag"));
        widgets::register_widget(ctx, name, plus.rect);
        if (albums) {
          const gui::Id menu_id = row.id().with("album-new-menu");
          gui::toggle_on_click(plus, menu_id);
          gui::popup_below(row, menu_id, plus, gui::PopupClose::OnClick,
                           [&](gui::Ui& menu) { new_album_menu(app, menu); });
        } else if (plus.is_clicked()) {
          // There is one kind of thing to create here, so the plus opens its dialog without a menu
          // between.
          new_keyword(app);
        }
      });
      // The whole header's height, so the rows below start under it.
      child.add_space((area.height() - 26) / 2);
    });
  }
  return out;
}

// With a section, the menu begins with hiding and moving it; without one, as on the title strip,
// it has the show switches and the reset alone. An entry's command is only noted while the menu is
// drawn and runs at the end, because it can change the very layout the loop is walking.
void sections_menu(OmbrevalisApp& app, gui::Ui& ui, std::optional<SidebarSection> section) {
  gui::Context& ctx = ui.ctx();
  const auto& layout = app.state.sidebar;
  std::optional<std::pair<std::string, json::Value>> chosen;
  auto entry = [&](std::string_view name, std::string_view label, bool enabled, bool selected) {
    bool clicked = false;
    ui.add_enabled_ui(enabled, [&](gui::Ui& row) {
      gui::Response r = row.selectable_label(selected, str(i18n::tr(label)));
      widgets::register_widget(ctx, str(name), r.rect);
      clicked = r.is_clicked();
    });
    return clicked;
  };
  if (section) {
    const std::string id = str(sidebar::section_id(*section));
    if (entry("sidebarMenu:hide", "Hide This Section", true, false))
      chosen = {"view.sidebarSection", json::Object{{"section", id}, {"show", false}}};
    if (entry("sidebarMenu:moveUp", "Move Up", can_move(layout, *section, true), false))
      chosen = {"view.sidebarMoveSection", json::Object{{"section", id}, {"direction", "up"}}};
    if (entry("sidebarMenu:moveDown", "Move Down", can_move(layout, *section, false), false))
      chosen = {"view.sidebarMoveSection", json::Object{{"section", id}, {"direction", "down"}}};
    ui.separator();
  }
  for (const auto& s : layout.sections) {
    const std::string id = str(sidebar::section_id(s.id));
    // The mark shows a visible section, and show is sent the present hidden flag, so a click turns
    // it over: a hidden section sends show = true.
    if (entry("sidebarMenu:section:" + id, section_title(s.id), true, !s.hidden))
      chosen = {"view.sidebarSection", json::Object{{"section", id}, {"show", s.hidden}}};
  }
  ui.separator();
  // Disabled while the layout already equals the default.
  if (entry("sidebarMenu:reset", "Reset Sidebar Sections", !(layout == sidebar::SidebarLayout::default_layout()),
            false))
    chosen = {"view.sidebarReset", json::Value::object()};
  if (chosen) {
    run_or_toast(app, ctx, chosen->first, std::move(chosen->second));
    gui::close_popup(ctx);
  }
}

void new_album_menu(OmbrevalisApp& app, gui::Ui& ui) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEntries = {{
      {"Create Album…", "dialog.newAlbum"},
      {"Create Smart Album…", "dialog.smartAlbum"},
      {"Create Smart Album from Filter…", "dialog.newSmartAlbum"},
      {"Create Folder…", "dialog.newFolder"},
  }};
  // The popup is opened with PopupClose::OnClick, so no entry closes it here, unlike in
  // sections_menu.
  for (const auto& [label, command] : kEntries) {
    gui::Response r = ui.button(str(i18n::tr(label)));
    widgets::register_widget(ui.ctx(), "albumNewMenu:" + str(command), r.rect);
    if (r.is_clicked()) run_or_toast(app, ui.ctx(), command, json::Value::object());
  }
  // Asked without a parent, so for the top level: the way back to the order by name is offered
  // only while the albums there have an order of their own.
  if (app.session.catalog.album_children_are_ordered(std::nullopt)) {
    ui.separator();
    if (menu_entry(ui, "Sort Albums A–Z", true, "albumNewMenu:album.sort", "Go back to listing them by name"))
      (void)app.run_typed("album.sort", json::Value::object());
  }
}

// Ends a drag whose button is up or whose panel is hidden, so that a release outside the sidebar
// leaves none behind. It has to run after the sidebar's own pass: section_drop needs sectionDrag
// still set in the frame of the release, and this would clear it first.
void section_drag_feedback(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.state.sectionDrag) return;
  if (!ctx.input().pointer.primary_down() || !app.state.leftPanel) {
    app.state.sectionDrag.reset();
    return;
  }
  auto pos = ctx.input().pointer.latest_pos;
  // Without a pointer position the drag goes on, just without its label.
  if (!pos) return;
  drag_label(ctx, "drag-section", str(i18n::tr(section_title(*app.state.sectionDrag))), *pos);
}

}  // namespace ui::panels::left
