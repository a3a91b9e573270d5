// The keywords page body: the keyword entry, the chip views, the keyword
// painter and the suggestions.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "catalog/keywords.hpp"
#include "engine/cmd/organize/keywords.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/keywording/keywording.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/panels/right/text.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::right {

namespace {
// Serves as both the name to compare set names with and the translation key. It has to equal the
// name the session's set list uses for the recent keywords, so change it here only together with
// that.
constexpr std::string_view kRecent = "Recent Keywords";

// Translates the built-in name alone; a set named by the user is shown as written.
std::string set_label(std::string_view name) { return name == kRecent ? std::string(i18n::tr(name)) : std::string(name); }

// Keywords hold their hierarchy as levels joined by "|": "Places|Italy|Rome" gives "Rome", and a
// keyword without a bar comes back whole.
std::string last_level(std::string_view path) {
  const std::size_t bar = path.rfind('|');
  return std::string(bar == std::string_view::npos ? path : path.substr(bar + 1));
}
}  // namespace

std::string delete_set_label(std::string_view name, i18n::Locale locale) {
  return fmt(i18n::tr(locale, "Delete “{}”"), name);
}

// The 8 points are the two 4-point gaps between three columns: 308 points give columns of 100. The
// result is rounded down so that the three still fit, and is at least 40.
float set_column_width(float available) { return std::max(std::floor((available - 8) / 3), 40.0f); }

// Counts the columns of at least 40 points that fit with 4-point gaps. Three need 128 points and
// two need 84, so 127 gives two and 83 gives one.
std::size_t set_columns(float available) {
  if (available >= 3 * 40 + 8) return 3;
  return available >= 2 * 40 + 4 ? 2 : 1;
}

// Prepares the edit dialog with exactly nine slots: four keywords are followed by five empty
// strings, and a longer list is cut. For the recent keywords the name and the edited set keep
// their defaults, because that list is not a set to be edited under its own name.
state::Dialog edit_set_dialog(std::string_view current, const std::vector<std::string>& slots) {
  state::dialogs::KeywordSet d;
  d.keywords = slots;
  d.keywords.resize(9);
  if (current != kRecent) {
    d.name = std::string(current);
    d.editedSet = std::string(current);
  }
  return state::Dialog{std::move(d)};
}

// Draws the set chooser and then the slots of the current set as toggle buttons. The set list is
// read as JSON on each call, and entries of an unexpected type are skipped, so a missing list ends
// in the empty-state hint.
void keyword_set(OmbrevalisApp& app, gui::Ui& ui) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const json::Value sets = engine::cmd::keywords::keyword_sets_json(app.session);
  std::string current;
  if (const json::Value* c = sets.find("current"))
    if (const std::string* s = c->if_string()) current = *s;
  std::vector<std::string> slots;
  if (const json::Value* k = sets.find("keywords"); k && k->is_array())
    for (const json::Value& v : k->as_array())
      if (const std::string* s = v.if_string()) slots.push_back(*s);
  // The drop-down goes under its label where the row is too narrow for both.
  ui.horizontal_wrapped([&](gui::Ui& row) {
    gui::widgets::LabelOptions o;
    o.color = t.text_muted;
    gui::widgets::label(row, std::string(i18n::tr("Keyword Set")), o);
    const gui::Id id("keyword-set-combo");
    const gui::Response face =
        widgets::dropdown(row, "keywordSet", set_label(current), gui::FontId::proportional(13), t.text);
    widgets::register_widget(row.ctx(), "keywordSetCombo", face.rect);
    gui::toggle_on_click(face, id);
    // Clicks inside the popup do not close it under this mode, so each entry that acts calls
    // close_popup itself.
    gui::popup_below(row, id, face, gui::PopupClose::OnClickOutside, [&](gui::Ui& menu) {
      if (const json::Value* list = sets.find("sets"); list && list->is_array())
        for (const json::Value& s : list->as_array()) {
          // An entry without a text name could be neither shown nor chosen, so it is passed over.
          const json::Value* n = s.find("name");
          const std::string* name = n ? n->if_string() : nullptr;
          if (!name) continue;
          if (menu.selectable_label(*name == current, set_label(*name)).is_clicked()) {
            (void)app.run_typed("keyword.useSet", json::Object{{"name", *name}});
            gui::close_popup(menu.ctx());
          }
        }
      menu.separator();
      const gui::Response edit = menu.button(std::string(i18n::tr("Edit Set…")));
      widgets::register_widget(menu.ctx(), "keywordSetMenu:edit", edit.rect);
      if (edit.is_clicked()) {
        // The dialog is filled with its own copies of the set's name and keywords.
        app.state.dialog = edit_set_dialog(current, slots);
        gui::close_popup(menu.ctx());
      }
      if (menu.button(std::string(i18n::tr("Save Current Keywords as Set…"))).is_clicked()) {
        state::dialogs::Prompt p;
        p.title = "Save Keyword Set";
        p.label = "Set name";
        p.command = "keyword.saveSet";
        p.key = "name";
        p.args = json::Value::object();
        app.state.dialog = state::Dialog{std::move(p)};
        gui::close_popup(menu.ctx());
      }
      // The recent keywords cannot be deleted: the name is tested first, so for them the button is
      // not even drawn.
      if (current != kRecent && menu.button(delete_set_label(current, i18n::language())).is_clicked()) {
        (void)app.run_typed("keyword.deleteSet", json::Object{{"name", current}});
        gui::close_popup(menu.ctx());
      }
    });
  });
  ui.add_space(4);
  if (slots.empty()) {
    gui::widgets::LabelOptions o;
    o.color = t.text_muted;
    gui::widgets::label(ui, i18n::fill(i18n::tr("Keywords you add appear here; {}–{} apply them."),
                                       {menus::platform_keys("Alt+1"), menus::platform_keys("Alt+9")}),
                        o);
    return;
  }
  const auto chips = keywording::cached(ui.ctx(), app.session.catalog, app.session.targets(), 0);
  // The chips by key (lower case), made once per chip list.
  struct Held {
    // Holding the list here keeps it alive, so its address cannot be reused by a newer list. That
    // is what makes the pointer comparison below a reliable test for a changed list.
    std::shared_ptr<const std::vector<keywording::Chip>> chips;
    // Maps a keyword's key to how many targets carry it and how many targets there are.
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> by_key;
  };
  auto& held_memo = ui.ctx().data().get_or_default<std::shared_ptr<Held>>(gui::Id("kw-set-held"));
  // Rebuilds the map when there is none yet or the chip list is a different object; otherwise
  // frames share the same map.
  if (!held_memo || held_memo->chips != chips) {
    held_memo = std::make_shared<Held>();
    held_memo->chips = chips;
    for (const auto& c : *chips) held_memo->by_key.emplace(catalog::keywords::key(c.keyword), std::pair{c.count, c.total});
  }
  const Held& held = *held_memo;
  // Three columns where they are each 40 points at least; a narrower
  // panel takes fewer, so that every slot stays inside it. Each slot is its
  // column's width, a longer keyword cut there with "…" (whole on hover).
  const std::size_t cols = set_columns(ui.available_width());
  // With two columns in 100 points, each is (100 - 4) / 2 = 48 wide. A single column takes the
  // whole width rounded down. The floor of 1 keeps the size positive in a panel with almost no
  // room.
  const float w = cols == 3 ? set_column_width(ui.available_width())
                            : std::max(std::floor((ui.available_width() - 4 * static_cast<float>(cols - 1)) /
                                                  static_cast<float>(cols)),
                                       1.0f);
  const gui::Pos2 origin = ui.cursor();
  gui::Rect used = gui::Rect::from_min_size(origin, gui::vec2(0, 0));
  for (std::size_t k = 0; k < slots.size(); ++k) {
    // Slots are numbered from 1 in the widget names, the Alt shortcut and the command's index,
    // while k from 0 just places them. An empty slot uses up its number, so the ones after it keep
    // their shortcuts.
    const std::size_t i = k + 1;
    const std::string& slot = slots[k];
    // Column is the remainder and row the whole quotient. With three columns of 100, k = 4 lands
    // in column 1 of row 1, offset by 104 across and 26 down.
    const gui::Rect place = gui::Rect::from_min_size(
        origin + gui::vec2(static_cast<float>(k % cols) * (w + 4), static_cast<float>(k / cols) * (22 + 4)),
        gui::vec2(w, 22));
    used = used.union_with(place);
    ui.allocate_ui_at_rect(place, [&](gui::Ui& cell) {
      if (slot.empty()) {
        // A disabled button of the same size holds the place of an empty slot, so the grid keeps
        // its shape.
        cell.add_enabled_ui(false, [&](gui::Ui& off) {
          gui::widgets::ButtonOptions bo;
          bo.min_size = gui::vec2(w, 22);
          const gui::Response r = gui::widgets::button(off, "", bo);
          widgets::register_widget(off.ctx(), fmt("kwSetEmpty:{}", i), r.rect);
        });
        return;
      }
      // Looks the slot up by its key, so case makes no difference. A keyword on 2 of 5 targets is
      // "some" and gets " *" after its name; on 5 of 5 it is "all" and the button shows as
      // selected. One not found in the map is "none".
      enum { none, some, all } state = none;
      if (auto it = held.by_key.find(catalog::keywords::key(slot)); it != held.by_key.end() && it->second.first > 0)
        state = it->second.first >= it->second.second ? all : some;
      gui::widgets::ButtonOptions bo;
      bo.min_size = gui::vec2(w, 22);
      bo.selected = state == all;
      const std::string label = last_level(slot) + (state == some ? " *" : "");
      const gui::Response r = gui::widgets::button(cell, label, bo);
      widgets::register_widget(cell.ctx(), fmt("kwSet:{}", i), r.rect);
      if (state == all) widgets::register_widget(cell.ctx(), fmt("kwSetOn:{}", i), r.rect);
      if (state == some) widgets::register_widget(cell.ctx(), fmt("kwSetSome:{}", i), r.rect);
      // The button shows the last level alone, so the hover text gives the full keyword, together
      // with its shortcut.
      gui::on_hover_text(r, fmt("{} — {}", keywording::display_text(slot), menus::platform_keys("Alt+" + std::to_string(i))));
      if (r.is_clicked()) (void)app.run_typed("keyword.toggleFromSet", json::Object{{"index", static_cast<std::int64_t>(i)}});
    });
  }
  // The slots were placed by hand, so the cursor is moved past the area they cover together; what
  // follows then starts below the grid.
  ui.advance_cursor_after_rect(used);
}

void keywords(OmbrevalisApp& app, gui::Ui& ui, gui::Color32 text_colour, gui::Color32 muted) {
  gui::Context& ctx = ui.ctx();
  const gui::Id input_id("kw-input");
  // The entry's text is kept in the context's data between frames and starts out empty.
  std::string input = ctx.data().get<std::string>(input_id).value_or("");
  // 1. The entry.
  {
    text_field::TextField f("field:keyword", input);
    f.hint(std::string(i18n::tr("Add keyword")));
    f.width = ui.available_width();
    const auto r = f.show(ui);
    // Submitting blanks does nothing. Otherwise the line is split into keywords by typed_keywords
    // and sent as one command, so they are added together.
    if (r.outcome == text_field::Outcome::Submitted && !trim(input).empty()) {
      json::Array paths;
      for (std::string& p : typed_keywords(app.session.catalog, input)) paths.emplace_back(std::move(p));
      (void)app.run_typed("photo.setMeta", json::Object{{"addKeywords", json::Value(std::move(paths))}});
      input.clear();
    }
    // Saved after the submit step, so a cleared entry is what the next frame reads. The
    // suggestions below use this same text, and so see an empty query right after a submit.
    ctx.data().insert(input_id, input);
  }
  // 2. The chip views.
  ui.add_space(8);
  keywording::view_switch(app, ui);
  ui.add_space(4);
  if (app.state.keywordingView == state::KeywordingView::keywords) keywording::chip_row(app, ui);
  else keywording::names_row(app, ui);
  ui.add_space(10);
  // 3. The keyword set.
  keyword_set(app, ui);
  // 4. The painter.
  ui.add_space(8);
  ui.horizontal_wrapped([&](gui::Ui& row) {
    const bool on = app.state.keywordPainter.has_value();
    const gui::Id painter_id("kw-painter");
    std::string painter = ctx.data().get<std::string>(painter_id).value_or(on ? *app.state.keywordPainter : "");
    bool enter = false;
    // The keyword cannot be edited while the painter is on; it has to be stopped first.
    row.add_enabled_ui(!on, [&](gui::Ui& u) {
      text_field::TextField f("field:keywordPainter", painter);
      f.hint(std::string(i18n::tr("Keyword to paint")));
      // At most 130 points, leaving the button its room beside it, or the
      // whole row with the button under it where both leave too little.
      const float button = widgets::text_button_width(u.ctx(), on ? "Stop" : "Paint");
      const float beside = u.available_width() - button - u.spacing().item_spacing.x;
      f.width = std::min(beside >= 80 ? beside : u.available_width(), 130.0f);
      enter = f.show(u).outcome == text_field::Outcome::Submitted;
    });
    ctx.data().insert(painter_id, painter);
    gui::Response b = widgets::text_button(row, "keywordPaint", on ? "Stop" : "Paint", on);
    gui::on_hover_text(b, std::string(i18n::tr("Click photos in the grid to toggle the keyword; Esc stops")));
    // The button both starts and stops the painter, while Enter can just start it, and needs some
    // text. A null keyword is the request to stop.
    if (b.is_clicked() || (!on && enter && !trim(painter).empty()))
      (void)app.run_typed("tool.keywordPainter",
                          json::Object{{"keyword", on ? json::Value() : json::Value(painter)}});
  });
  // 5. Suggestions.
  ui.add_space(10);
  // Suggestions follow the keyword being typed, which is the part after the last comma: "sunset,
  // be" asks for "be", and "sunset," gives an empty query.
  const std::size_t comma = input.rfind(',');
  const std::string query(trim(comma == std::string::npos ? std::string_view(input) : std::string_view(input).substr(comma + 1)));
  // The suggestions change with the catalog, the targets and the query only.
  struct Offer {
    std::uint64_t revision = 0;
    std::vector<PhotoId> targets;
    std::string query;
    std::shared_ptr<const std::vector<std::string>> list;
  };
  const std::vector<PhotoId> targets = app.session.targets();
  auto& offer = ctx.data().get_or_default<std::shared_ptr<Offer>>(gui::Id("kw-suggestions"));
  if (!offer || offer->revision != app.session.catalog.revision() || offer->query != query || offer->targets != targets) {
    std::vector<std::string> held;
    // Collects the keywords the targets already carry, which the suggestion lookup takes along
    // with the query and a limit of 12.
    for (const auto& c : *keywording::cached(ctx, app.session.catalog, targets, 0)) held.push_back(c.keyword);
    offer = std::make_shared<Offer>(
        Offer{app.session.catalog.revision(), targets, query, app.caches.suggestions(app.session.catalog, held, query, 12)});
  }
  // A copy of the shared pointer keeps the list alive for the loop below, even if the stored offer
  // is replaced meanwhile.
  const auto suggestions = offer->list;
  if (!suggestions || suggestions->empty()) return;
  gui::widgets::LabelOptions o;
  o.color = muted;
  gui::widgets::label(ui, std::string(i18n::tr("Suggestions")), o);
  ui.horizontal_wrapped([&](gui::Ui& row) {
    for (const std::string& s : *suggestions) {
      gui::widgets::ButtonOptions bo;
      // The label uses the display form, while the widget name and the command use the keyword as
      // stored.
      const gui::Response r = gui::widgets::button(row, "+ " + keywording::display_text(s), bo);
      (void)text_colour;
      widgets::register_widget(row.ctx(), "kwSuggest:" + s, r.rect);
      if (r.is_clicked()) {
        (void)app.run_typed("photo.setMeta", json::Object{{"addKeywords", json::Array{json::Value(s)}}});
        // The entry was already saved earlier in this frame, so writing the empty string here is
        // what the next frame picks up. With an empty query the entry is left alone.
        if (!query.empty()) ctx.data().insert(input_id, std::string());
      }
    }
  });
}

}  // namespace ui::panels::right
