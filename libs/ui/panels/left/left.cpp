// The sidebar's frame: the panel, the title strip with the library name,
// the scroll area, the library block, the sections in layout order, the
// pinned header and the drop of a dragged section header.
#include "ui/panels/left/left.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include "engine/store/store.hpp"
#include "gui/containers.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::left {
namespace {

using gui::pos2;
using gui::Rect;
using gui::vec2;
using theme::Tokens;

// Used for the headers in the flow and for the pinned copy alike; the pinned copy's push at a
// section's end is worked out from it.
constexpr float kHeaderHeight = 34;

// Where a section came to lie in this frame, from the top of its header to the end of its body.
// scroll_body fills these in display order; the pinned header and section_drop rely on that order.
struct SectionExtent {
  std::uint64_t count = 0;
  float header_top = 0, bottom = 0;
  SidebarSection section = SidebarSection::albums;
  bool open = false;
};

// Left by a click on the pinned header: the section's own header is to be scrolled to the top. The
// frame number lets scroll_body ignore a request that has grown old.
struct ShowSection {
  SidebarSection section;
  std::uint64_t frame;
};

// The number for a collapsed header: the entries at the section's top level, without what lies
// below them. It is taken for open sections too, in each frame, so dates, folders and keywords are
// read from the app's caches.
std::uint64_t top_level_count(OmbrevalisApp& app, gui::Context& ctx, SidebarSection s, const LocalPlaces& places) {
  const catalog::Catalog& c = app.session.catalog;
  switch (s) {
    case SidebarSection::albums: return album_shape(ctx, c).top_level;
    case SidebarSection::local: return places.places.size();
    case SidebarSection::byDate: return app.caches.date_groups(c)->size();
    case SidebarSection::folders: return app.caches.folder_tree(c)->size();
    case SidebarSection::keywords: return app.caches.keyword_tree(c)->size();
  }
  return 0;
}

// A section body whose rows all lay out of sight last time is taken whole
// (its height and widest row) while it stays out of sight and nothing its
// rows depend on changed: the catalog, the open states, the counts switch,
// the zoom, the language and the chosen library folder (which the folder
// tree reveals). The dates, folders and keywords only: their every row is
// skipped through out_of_sight; albums change with drags and reveals.
struct SkipKey {
  std::uint64_t revision = 0, epoch = 0;
  float pixels_per_point = 0;
  bool counts = false;
  i18n::Locale language = i18n::Locale::En;
  engine::view::LibrarySource::Kind source{};
  std::optional<std::string> folder;
  bool operator==(const SkipKey&) const = default;
};
struct Skipped {
  SkipKey key;
  float height = 0, widest = 0;
};
using SkipMemo = std::array<std::optional<Skipped>, 5>;

// No key means that the body is laid out row by row. Anything new that the date, folder or keyword
// rows come to depend on must join the key, or a skipped body would keep an outdated height.
std::optional<SkipKey> skip_key(OmbrevalisApp& app, gui::Context& ctx, SidebarSection s) {
  if (s != SidebarSection::byDate && s != SidebarSection::folders && s != SidebarSection::keywords) return std::nullopt;
  return SkipKey{app.session.catalog.revision(), open_epoch(ctx), ctx.pixels_per_point(), app.state.showCounts,
                 i18n::language(),                app.session.source.kind, app.session.library_folder};
}

void section_body(OmbrevalisApp& app, gui::Ui& ui, SidebarSection s, const LocalPlaces& places,
                  std::optional<std::uint64_t> reveal_album) {
  switch (s) {
    case SidebarSection::albums: albums_tree(app, ui, albums_rows(app, ui.ctx(), reveal_album), std::nullopt, 0); break;
    case SidebarSection::local: local_body(app, ui, places); break;
    case SidebarSection::byDate: date_rows(app, ui); break;
    case SidebarSection::folders: folder_rows(app, ui, 0); break;
    case SidebarSection::keywords: keyword_rows(app, ui); break;
  }
}

// reveal_requests: takes both one-shot requests; answers the album to
// reveal in this frame.
std::optional<std::uint64_t> reveal_requests(OmbrevalisApp& app, gui::Context& ctx) {
  auto& sections = app.state.sidebar.sections;
  auto unhide = [&](SidebarSection s) {
    auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& e) { return e.id == s; });
    // Both flags have to go: a hidden section is not laid out at all, and a collapsed one has no
    // rows to reveal.
    if (it != sections.end()) it->hidden = it->collapsed = false;
  };
  std::optional<std::uint64_t> album;
  if (auto created = std::exchange(app.state.createdAlbum, std::nullopt)) {
    album = created->value;
    unhide(SidebarSection::albums);
  }
  if (auto kw = std::exchange(app.state.createdKeyword, std::nullopt)) {
    unhide(SidebarSection::keywords);
    const std::string lower = lower_ascii(*kw);
    // Opens the parents but not the keyword itself: for "a|b|c" these are "a" and "a|b". The ids
    // must match those that the keyword rows build.
    for (std::size_t at = lower.find('|'); at != std::string::npos; at = lower.find('|', at + 1))
      set_open_state(ctx, gui::Id("kw-open").with(lower.substr(0, at)), true);
    // scroll_body removes the key once the sections are laid out, so the wish lasts for one pass.
    ctx.data().insert<std::string>(memory_id("left-scroll-to-row"), "keyword:" + lower);
  }
  return album;
}

// Scrolls while something is dragged near the upper or lower edge. It is called before the scroll
// area is shown, so the offset is set before the rows are laid out.
void auto_scroll(OmbrevalisApp& app, gui::Ui& outer, gui::Id scroll_id, Rect clip) {
  if (!app.state.albumDrag && !app.dragged && !app.state.sectionDrag) return;
  gui::Context& ctx = outer.ctx();
  auto pos = ctx.input().pointer.latest_pos;
  // Only x can end it here: above or below the area the speed stays at its greatest, so a drag
  // past the edge goes on scrolling.
  if (!pos || pos->x < clip.min.x || pos->x > clip.max.x) return;
  // The pinned header lies inside the upper scroll zone, so a drag begun on it would scroll at
  // once. Leaving the header clears the flag for the rest of the drag, and coming back to the top
  // then scrolls as usual.
  if (app.state.sectionDrag && ctx.data().get<bool>(memory_id("left-section-drag-from-pinned")).value_or(false)) {
    auto pinned = pinned_rect(ctx);
    if (pinned && pinned->contains(*pos)) return;
    ctx.data().insert<bool>(memory_id("left-section-drag-from-pinned"), false);
  }
  const float step = auto_scroll_step(auto_scroll_speed(pos->y, clip.min.y, clip.max.y), ctx.input().unstable_dt);
  if (step == 0) return;
  auto st = gui::ScrollArea::state(ctx, scroll_id).value_or(gui::ScrollState{});
  gui::ScrollArea::set_offset(ctx, scroll_id, st.offset + vec2(0, step));
  // A pointer held still brings no new input, so the next frame must be asked for or the scrolling
  // would stop.
  ctx.request_repaint();
}

void section_drop(OmbrevalisApp& app, gui::Ui& ui, const std::vector<SectionExtent>& extents) {
  if (!app.state.sectionDrag) return;
  gui::Context& ctx = ui.ctx();
  if (ctx.consume_key(gui::Modifiers{}, gui::Key::Escape)) {
    widgets::take_escape(ctx);
    app.state.sectionDrag.reset();
    return;
  }
  const Rect clip = ui.clip_rect();
  auto pos = ctx.input().pointer.latest_pos;
  const bool released = ctx.input().pointer.primary_released();
  if (!pos || !ui.rect_contains_pointer(clip)) {
    // A release outside the sidebar's visible part gives the drag up and moves nothing.
    if (released) app.state.sectionDrag.reset();
    return;
  }
  const SectionExtent* target = nullptr;
  // The target is the first section whose middle lies below the pointer; the dragged one goes
  // before it. With sections at 0 to 100 and 110 to 310 the middles are 50 and 210: y = 120 picks
  // the second, and y = 250 picks none, which means the end.
  for (const auto& e : extents)
    if ((e.header_top + e.bottom) / 2 > pos->y) {
      target = &e;
      break;
    }
  if (released) {
    // Copied out first, because the reset empties the optional.
    const SidebarSection dragged = *app.state.sectionDrag;
    app.state.sectionDrag.reset();
    json::Value before = target ? json::Value(sidebar::section_id(target->section)) : json::Value(nullptr);
    if (auto r = app.run("view.sidebarMoveSection",
                         json::Object{{"section", sidebar::section_id(dragged)}, {"before", std::move(before)}});
        !r)
      app.toast_for(&ctx, r.error(), 1.4);
    return;
  }
  if (extents.empty()) return;
  // The mark lies in the middle of the gap of 10 that scroll_body leaves above each header, or 5
  // below the last section.
  const float y = target ? target->header_top - 5 : extents.back().bottom + 5;
  const float right = std::min(ctx.data().get<float>(memory_id("left-visible-right")).value_or(clip.max.x), clip.max.x);
  Rect bar(pos2(clip.min.x + 8, y - 1), pos2(right - 8, y + 1));
  ui.painter().rect_filled(bar, gui::CornerRadius::same(1), Tokens::get_or_charcoal(ctx).accent);
  widgets::register_widget(ctx, "sidebarSectionDrop", bar);
}

// Lays out the library block and the sections, then what needs their final positions: the pinned
// header and the drop of a dragged one. The pinned header comes after the rows so that it is
// painted over them. The widths the rows report on the way decide how wide the content is in a
// later frame.
void scroll_body(OmbrevalisApp& app, gui::Ui& content, gui::Id scroll_id, const LibraryCounts& counts) {
  gui::Context& ctx = content.ctx();
  const Tokens t = Tokens::get_or_charcoal(ctx);
  const Rect view = content.clip_rect();
  ctx.data().insert<float>(memory_id("left-view-top"), view.min.y);
  // As wide as the rows asked for in an earlier frame, but not narrower than the view. The
  // collected width starts again from 0 in each pass, so the content can also shrink.
  float w = view.width();
  if (auto stored = content_width(content); stored && !std::isnan(*stored)) w = std::max(w, *stored);
  ctx.data().insert<float>(memory_id("left-content-width-next"), 0.0f);
  ctx.data().insert<float>(memory_id("left-visible-right"), view.max.x);

  gui::Ui ui = content.child_ui(Rect::from_min_size(content.cursor(), vec2(w, INFINITY)), gui::Layout::top_down());
  ui.style_mut().spacing.item_spacing.y = 0;
  library_block(app, ui, counts);
  // Must come before the shown sections are read below: a request can unhide a section, which then
  // has its place in this same frame.
  const std::optional<std::uint64_t> reveal_album = reveal_requests(app, ctx);
  // Taken once, so the count in the header and the rows of the body come from the same list.
  const LocalPlaces places = local_places(app, ctx, home_folder());

  std::vector<SectionExtent> extents;
  const auto show_section = ctx.data().get<ShowSection>(memory_id("left-show-section"));
  std::optional<HiddenRows> hidden(std::in_place, ui);
  auto& skip_memo = ctx.data().get_or_default<std::shared_ptr<SkipMemo>>(memory_id("left-section-skips"));
  if (!skip_memo) skip_memo = std::make_shared<SkipMemo>();
  const std::shared_ptr<SkipMemo> held = skip_memo;  // a menu may touch the context's memory meanwhile
  SkipMemo& skips = *held;
  for (SidebarSection s : app.state.sidebar.shown()) {
    const std::uint64_t count = top_level_count(app, ctx, s, places);
    ui.add_space(10);
    const Rect header = ui.allocate_space(vec2(ui.available_width(), kHeaderHeight));
    const float right = std::max(std::min(view.max.x, header.max.x) - 18, header.min.x + 18);
    ui.painter().hline(header.min.x + 18, right, header.min.y - 5, gui::Stroke{1, t.divider});
    if (show_section && show_section->section == s) {
      ctx.data().remove<ShowSection>(memory_id("left-show-section"));
      const std::uint64_t now = ctx.frame_nr();
      // A request more than two frames old is dropped without scrolling. The comparison keeps the
      // unsigned difference from wrapping round.
      if ((now > show_section->frame ? now - show_section->frame : 0) <= 2) {
        // The offset shrinks by the distance from the header up to the view's top: with the header
        // at -200 and the view's top at 60 it becomes 260 smaller.
        auto st = gui::ScrollArea::state(ctx, scroll_id).value_or(gui::ScrollState{});
        gui::ScrollArea::set_offset(ctx, scroll_id, st.offset - vec2(0, view.min.y - header.min.y));
      }
    }
    const HeaderOut h = section_header(app, ui, s, header, count, false);
    const float before = ui.cursor().y;
    if (h.open) {
      auto& slot = skips[static_cast<std::size_t>(s)];
      // While a scroll to some row is wanted there is no key, because the row could lie in a body
      // that would be skipped and so would not be found.
      const std::optional<SkipKey> key = hidden->scroll_requested() ? std::nullopt : skip_key(app, ctx, s);
      // The remembered height is placed at the present cursor, since the sections above may have
      // grown or shrunk and brought this body into view.
      const Rect extent = slot ? Rect::from_min_size(ui.cursor(), vec2(ui.available_width(), slot->height)) : Rect();
      if (key && slot && slot->key == *key && !extent.intersects(ui.clip_rect())) {
        hidden->skip(ui, slot->height, slot->widest);
      } else {
        const HiddenRows::Mark mark = hidden->begin();
        section_body(app, ui, s, places, reveal_album);
        const HiddenRows::Run run = hidden->end(mark);
        // The old entry goes first, so a body that came into view leaves no outdated height. A new
        // one is kept only if rows were passed over and none was shown; an empty section is
        // therefore laid out each time and can show its hint.
        slot.reset();
        if (key && run.shown == 0 && run.hidden > 0 && ui.cursor().y > before)
          slot = Skipped{*key, ui.cursor().y - before, run.widest};
      }
      if (!(ui.cursor().y > before)) empty_hint(ui, s);
    }
    extents.push_back({count, header.min.y, ui.cursor().y, s, h.open});
  }
  hidden.reset();
  ctx.data().remove<std::string>(memory_id("left-scroll-to-row"));
  ui.add_space(20);

  // The section that crosses the view's top: its header has begun to pass the edge, its end has
  // not. Sections follow one another without overlap, so the first match is the only one.
  const SectionExtent* pin = nullptr;
  for (const auto& e : extents)
    if (e.open && e.header_top < view.min.y && view.min.y < e.bottom) {
      pin = &e;
      break;
    }
  if (!pin) {
    // Written even when nothing is pinned, so that no rectangle from an earlier frame is left
    // standing.
    ctx.data().insert<std::optional<Rect>>(memory_id("left-pinned-rect"), std::nullopt);
  } else {
    // Near its end the section pushes the pinned header out: with the view's top at 100 and the
    // section's end at 120, top is min(100, 86) = 86, and only the last 20 of the header show.
    const float top = std::min(view.min.y, pin->bottom - kHeaderHeight);
    Rect r(pos2(ui.max_rect().min.x, top), pos2(ui.max_rect().max.x, top + kHeaderHeight));
    ctx.data().insert<std::optional<Rect>>(memory_id("left-pinned-rect"), r);
    // The header itself is as wide as the content, but the band behind it needs only the visible
    // width; its fill keeps the rows from showing through.
    Rect band(pos2(view.min.x, top), pos2(view.max.x, top + kHeaderHeight));
    ui.painter().rect_filled(band, gui::CornerRadius(), t.surface);
    ui.painter().hline(view.min.x, view.max.x, top + kHeaderHeight, gui::Stroke{1, t.divider});
    if (section_header(app, ui, pin->section, r, pin->count, true).clicked) {
      // The click has just changed the collapsed state and with it the layout, so the scroll is
      // left to the next pass, where the section's own header has its new place.
      ctx.data().insert<ShowSection>(memory_id("left-show-section"), {pin->section, ctx.frame_nr()});
      ctx.request_repaint();
    }
  }
  section_drop(app, ui, extents);
  // Tells the scroll area how far the child reached, since the rows were laid out in ui and not in
  // content.
  content.expand_to_include_rect(ui.min_rect());

  const float next = ctx.data().get<float>(memory_id("left-content-width-next")).value_or(0);
  const float current = content_width(content).value_or(0);
  // Changes of up to half a unit are let go, so small differences in measuring do not ask for one
  // frame after another.
  if (std::abs(next - current) > 0.5f) {
    ctx.data().insert<float>(memory_id("left-content-width"), next);
    ctx.request_repaint();
  }
}

}  // namespace

// Units per second, negative for upwards. The speed grows over the last 36 before an edge and
// stays at 700 beyond it. For an area from 100 to 500, y = 482 gives half of it, 350, and y = 100
// gives -700. In an area less than 72 high the two zones overlap and partly cancel out.
float auto_scroll_speed(float y, float top, float bottom) {
  const float down = std::clamp((y - bottom + 36) / 36, 0.0f, 1.0f);
  const float up = std::clamp((top - y + 36) / 36, 0.0f, 1.0f);
  return (down - up) * 700;
}

// A long frame counts as 0.1 seconds at most, so one step moves no further than 70 even at full
// speed.
float auto_scroll_step(float speed, float dt) { return speed * std::min(dt, 0.1f); }

void note_width(gui::Ui& ui, float width) {
  if (std::isnan(width)) return;
  // Worked out once and kept, as this is called while rows are laid out.
  static const gui::Id id = memory_id("left-content-width-next");
  float& next = ui.ctx().data().get_or_default<float>(id);
  next = std::max(next, width);
}

// Empty until scroll_body has stored a width for the first time.
std::optional<float> content_width(gui::Ui& ui) { return ui.ctx().data().get<float>(memory_id("left-content-width")); }

std::string_view empty_text(SidebarSection section) {
  switch (section) {
    case SidebarSection::albums: return "No albums yet";
    case SidebarSection::local: return "No folders to browse";
    case SidebarSection::byDate: return "No photos yet";
    case SidebarSection::folders: return "No imported folders yet";
    case SidebarSection::keywords: return "No keywords yet";
  }
  return "";
}

void empty_hint(gui::Ui& ui, SidebarSection section) {
  gui::Context& ctx = ui.ctx();
  const Rect r = ui.allocate_space(vec2(ui.available_width(), 29));
  const std::string name = "sidebarEmpty:" + std::string(sidebar::section_id(section));
  const std::string text(i18n::tr(empty_text(section)));
  const gui::FontId font = gui::FontId::proportional(12);
  // The full text is noted even if it is drawn cut: 42 before it and 18 after it, so the content
  // grows wide enough to scroll to its end.
  note_width(ui, widgets::TextWidths::measure(ctx, text, font).width() + 42 + 18);
  // As far as the sidebar shows: cut with "…" there, whole on hover.
  const Rect seen = in_sight(ui, r);
  gui::Response hover = ui.interact(seen, ui.id().with(name), gui::Sense::hover());
  widgets::register_widget(ctx, name, seen);
  // With less than kLeastLabel of room nothing is drawn, and the text is left to the hover.
  if (!text.empty() && seen.max.x - 8 - (r.min.x + 42) >= kLeastLabel)
    (void)widgets::fitted_text(ui, hover, Rect(pos2(r.min.x + 42, r.min.y), pos2(seen.max.x - 8, r.max.y)),
                               gui::Align2::left_center(), text, font, Tokens::get_or_charcoal(ctx).text_muted);
  else if (!text.empty())
    gui::on_hover_text(hover, text);
}

std::string folder_label(std::string_view path) { return settings::library_name(path); }

void show(OmbrevalisApp& app, gui::Ui& region) {
  gui::Context& ctx = region.ctx();
  poll_folder_choice(app, ctx);
  const Tokens t = Tokens::get_or_charcoal(ctx);
  gui::Frame frame;
  frame.inner_margin = gui::Margin::same(0);
  frame.fill = t.surface;
  frame.stroke = gui::Stroke{1, t.divider};
  frame.show(region, [&](gui::Ui& ui) {
    ui.style_mut().spacing.item_spacing.y = 0;
    const Rect strip = ui.allocate_space(vec2(ui.available_width(), 44));
    gui::Response title = ui.interact(strip, ui.id().with("sidebar-title"), gui::Sense::click());
    widgets::register_widget(ctx, "sidebarTitle", strip);
    row_menu(title, [&](gui::Ui& menu) { sections_menu(app, menu, std::nullopt); });
    std::optional<std::string> folder;
    // Without a folder library there is no second row, and the heading then stands in the middle
    // of the strip instead of 7 above it.
    if (const auto* lib = engine::library::folder_library(app.session)) folder = lib->folder().string();
    const float cy = strip.center().y;
    // Title and library name end inside the strip: a narrow sidebar cuts
    // them with "…"; the title shows whole on hover, before the folder.
    const std::string_view heading = i18n::tr("My Photos");
    const gui::FontId heading_font = Tokens::semibold(15);
    const float end = std::max(strip.max.x - 12, strip.min.x + 19);
    const widgets::FittedText drawn = widgets::fitted_text(
        ui, title, Rect(pos2(strip.min.x + 18, folder ? cy - 17 : cy - 10), pos2(end, folder ? cy + 3 : cy + 10)),
        gui::Align2::left_center(), heading, heading_font, t.text_strong, folder ? std::string_view(*folder) : "");
    widgets::register_widget(ctx, "text:sidebarHeading", drawn.rect);
    if (ctx.accessibility_wanted())
      widgets::label_widget(ctx, "text:sidebarHeading",
                            drawn.cut ? widgets::elide_end(heading, widgets::TextWidths::measure(ctx, heading, heading_font),
                                                           end - strip.min.x - 18)
                                      : std::string(heading));
    if (folder) {
      const std::string name = settings::library_name(*folder);
      const gui::FontId font = gui::FontId::proportional(11);
      ui.painter().text(pos2(strip.min.x + 18, cy + 10), gui::Align2::left_center(),
                        widgets::elide_end(name, widgets::TextWidths::measure(ctx, name, font), end - strip.min.x - 18),
                        font, t.text_muted);
      widgets::register_widget(ctx, "label:libraryName", strip);
    }
    // A copy, so the numbers stay the same through the whole pass.
    const LibraryCounts counts = *app.caches.library_counts(app.session.catalog);
    // Made from the same salt as the scroll area below. The two must stay alike, or the offsets
    // that auto_scroll and scroll_body set would go to another id.
    const gui::Id scroll_id = ui.id().with("left-scroll");
    auto_scroll(app, ui, scroll_id, ui.available_rect_before_wrap().intersect(ui.clip_rect()));
    gui::ScrollArea::both().id_salt("left-scroll").show(ui, [&](gui::Ui& content) {
      scroll_body(app, content, scroll_id, counts);
    });
  });
}

}  // namespace ui::panels::left
