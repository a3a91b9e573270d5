#include "ui/panels/keymap/keymap.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "catalog/text.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::keymap {
namespace {

constexpr double kToastSeconds = 3.0;

std::string tr(std::string_view s) { return std::string(i18n::tr(s)); }

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string shown(std::string_view text) { return menubar::shortcut_text(text, false); }

std::string label_of(std::string_view id) {
  const shortcuts::Bindable* b = shortcuts::find_bindable(id);
  return b ? tr(b->label) : std::string(id);
}

std::string fill(std::string_view tmpl, std::string_view value) {
  const auto at = tmpl.find("{}");
  return std::string(tmpl.substr(0, at)) + std::string(value) + std::string(tmpl.substr(at + 2));
}

std::string restore_hint(const std::optional<std::string>& def) {
  if (!def) return tr("Restore (no shortcut)");
  return fill(i18n::tr("Restore {}"), shown(*def));
}

// capture: the first fresh key press of the frame while a command waits
// for its new shortcut; the frame's key events are taken out of the input.
void capture(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.shortcut_capture) return;
  auto& input = ctx.input_mut();
  std::optional<gui::Event::Key> hit;
  auto command_key = [&](gui::Key key) { return gui::Event::Key{key, std::nullopt, true, false, input.modifiers}; };
  for (const gui::Event& e : input.events) {
    if (const auto* k = e.get<gui::Event::Key>()) {
      if (k->pressed && !k->repeat) hit = *k;
    } else if (e.get<gui::Event::Copy>()) {
      hit = command_key(gui::Key::C);
    } else if (e.get<gui::Event::Cut>()) {
      hit = command_key(gui::Key::X);
    } else if (e.get<gui::Event::Paste>()) {
      hit = command_key(gui::Key::V);
    }
    if (hit) break;
  }
  if (!hit) return;
  std::erase_if(input.events, [](const gui::Event& e) {
    return e.get<gui::Event::Key>() || e.get<gui::Event::Text>() || e.get<gui::Event::Copy>() ||
           e.get<gui::Event::Cut>() || e.get<gui::Event::Paste>();
  });
  // The dialog around the editor read this frame's Escape before the
  // editor took it: the press is the capture's, not the dialog's.
  widgets::take_escape(ctx);
  const std::string id = *app.shortcut_capture;
  app.shortcut_capture.reset();
  if (hit->key == gui::Key::Escape && hit->modifiers.is_none()) return;
  const auto value = shortcuts::captured(*hit);
  if (!value) {
    app.toast_for(&ctx, tr("That key can't be used as a shortcut"), kToastSeconds);
    return;
  }
  json::Value params = json::Value::object();
  params["id"] = json::Value(id);
  params["shortcut"] = json::Value(shortcuts::format(*value));
  apply(app, params);
}

}  // namespace

std::string removed_toast(const std::string& labels) { return fill(i18n::tr("Removed from {}"), labels); }

void apply(OmbrevalisApp& app, const json::Value& params) {
  auto r = app.run_typed("app.setShortcut", params);
  if (!r) {
    app.toast_for(nullptr, r.error().message, kToastSeconds, state::ToastKind::error);
    return;
  }
  std::string labels;
  if (const json::Value* removed = r->find("removedFrom"); removed && removed->is_array()) {
    for (const json::Value& v : removed->as_array()) {
      if (!v.is_string()) continue;
      if (!labels.empty()) labels += ", ";
      labels += label_of(v.as_string());
    }
  }
  if (!labels.empty()) app.toast_for(nullptr, removed_toast(labels), kToastSeconds);
}

std::vector<std::pair<std::string, std::string>> fixed_keys() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& x : shortcuts::EXTRA_BINDINGS) {
    const shortcuts::Bindable* b = shortcuts::find_bindable(x.id);
    out.emplace_back(std::string(x.shortcut), b ? b->label : std::string(x.id));
  }
  for (int n = 0; n <= 5; ++n) {
    const std::string stars = [&] {
      std::string s;
      for (int i = 0; i < n; ++i) s += "\u2605";
      return s;
    }();
    out.emplace_back(std::to_string(n), n == 0 ? "Clear rating" : "Rate " + stars);
    out.emplace_back("Shift+" + std::to_string(n), n == 0 ? "Clear rating and advance" : "Rate " + stars + " and advance");
  }
  out.emplace_back("6", "Red label");
  out.emplace_back("7", "Yellow label");
  out.emplace_back("8", "Green label");
  out.emplace_back("9", "Blue label");
  return out;
}

std::vector<const shortcuts::Bindable*> matching_rows(const shortcuts::KeyMap& keymap, std::string_view search,
                                                      bool show_all, const std::optional<std::string>& capturing) {
  const std::string query = catalog::text::ascii_lower(trimmed(search));
  std::vector<std::pair<std::string, const shortcuts::Bindable*>> rows;
  for (const shortcuts::Bindable& b : shortcuts::bindables()) {
    const auto sc = shortcuts::shortcut_of(keymap, b.id);
    if (!sc && !show_all && capturing != b.id) continue;
    const std::string label = catalog::text::ascii_lower(tr(b.label));
    bool hit = query.empty() || label.find(query) != std::string::npos || catalog::text::ascii_lower(b.id).find(query) != std::string::npos;
    if (!hit && sc)
      hit = catalog::text::ascii_lower(*sc).find(query) != std::string::npos || catalog::text::ascii_lower(shown(*sc)).find(query) != std::string::npos ||
            catalog::text::ascii_lower(menubar::shortcut_text(*sc, true)).find(query) != std::string::npos;
    if (hit) rows.emplace_back(label, &b);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const shortcuts::Bindable*> out;
  for (const auto& [label, b] : rows) out.push_back(b);
  return out;
}

namespace {

// The parts of a command's row: its name, its key and the buttons that
// clear or restore it.
struct RowParts {
  OmbrevalisApp& app;
  const theme::Tokens& t;
  const shortcuts::Bindable& command;
  const std::optional<std::string>& shortcut;

  bool custom() const { return app.state.settings.keymap.contains(command.id); }

  // name: the command's name at most `width` wide (cut with "…"), its id
  // and what else it does on hover.
  void name(gui::Ui& ui, float width) const {
    std::string tip = command.id;
    if (command.id == "panel.presets") tip += " — " + tr("In Photo Grid and Square Grid: Flag as Pick and advance");
    if (command.id == "view.softProof") tip += " — " + tr("In Photo Grid and Square Grid: expand or collapse the stack");
    const gui::FontId font = custom() ? theme::Tokens::semibold(13) : gui::FontId::proportional(13);
    (void)widgets::fitted_label(ui, "shortcutName-" + command.id, tr(command.label), font,
                                custom() ? t.text_strong : t.text, width, tip);
  }

  void key(gui::Ui& ui) const {
    const bool capturing = app.shortcut_capture == command.id;
    const std::string text = capturing ? tr("Press keys…") : shortcut ? shown(*shortcut) : std::string("\u2014");
    gui::widgets::ButtonOptions o;
    o.selected = capturing;
    o.min_size = gui::vec2(110, 0);
    const gui::Response r = gui::widgets::button(ui, text, o);
    widgets::register_widget(ui.ctx(), "button:shortcut-" + command.id, r.rect);
    if (ui.ctx().accessibility_wanted()) widgets::label_widget(ui.ctx(), "button:shortcut-" + command.id, text);
    if (r.is_clicked()) {
      if (capturing) app.shortcut_capture.reset();
      else app.shortcut_capture = command.id;
    }
  }

  void buttons(gui::Ui& ui) const {
    ui.style_mut().spacing.item_spacing.x = 2;
    ui.add_enabled_ui(shortcut.has_value(), [&](gui::Ui& b) {
      const gui::Response r = b.small_button("\u00D7");
      widgets::register_widget(b.ctx(), "button:shortcutClear-" + command.id, r.rect);
      gui::on_hover_text(r, tr("Remove shortcut"));
      if (r.is_clicked()) {
        json::Value p = json::Value::object();
        p["id"] = json::Value(command.id);
        p["shortcut"] = json::Value();
        apply(app, p);
      }
    });
    ui.add_enabled_ui(custom(), [&](gui::Ui& b) {
      const gui::Response r = b.small_button("\u21BA");
      widgets::register_widget(b.ctx(), "button:shortcutReset-" + command.id, r.rect);
      if (r.is_clicked()) {
        json::Value p = json::Value::object();
        p["id"] = json::Value(command.id);
        p["reset"] = json::Value(true);
        apply(app, p);
      }
      gui::on_hover_text(r, restore_hint(command.default_shortcut));
    });
  }
};

void columns_row(gui::Grid::Rows& rows, const RowParts& parts) {
  rows.cell([&](gui::Ui& ui) { parts.name(ui, std::numeric_limits<float>::infinity()); });
  rows.cell([&](gui::Ui& ui) { parts.key(ui); });
  rows.cell([&](gui::Ui& ui) { parts.buttons(ui); });
  rows.cell([&](gui::Ui& ui) {
    gui::widgets::LabelOptions o;
    o.color = parts.t.text_muted;
    o.font = gui::FontId::proportional(10.5f);
    gui::widgets::label(ui, parts.command.id, o);
  });
  rows.end_row();
}

}  // namespace

void row(OmbrevalisApp& app, gui::Grid::Rows& rows, const theme::Tokens& t, const shortcuts::Bindable& command,
         const std::optional<std::string>& shortcut) {
  columns_row(rows, RowParts{app, t, command, shortcut});
}

namespace {

// stacked_row: a row in a list too narrow for the columns: the name on a
// line of its own (cut with "…" if even that is too short), the key and
// its buttons on the line below, a divider under them.
void stacked_row(gui::Ui& list, const RowParts& parts) {
  const float width = list.available_width() - 4;  // a gap before the scroll bar
  parts.name(list, width);
  list.horizontal([&](gui::Ui& line) {
    line.add_space(12);
    parts.key(line);
    parts.buttons(line);
  });
  const float y = list.cursor().y + 1;
  list.painter().hline(list.max_rect().min.x, list.max_rect().min.x + width, y, gui::Stroke{1, parts.t.divider});
  list.add_space(4);
}

}  // namespace

void body(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  gui::Context& ctx = ui.ctx();
  capture(app, ctx);
  ui.allocate_space(gui::vec2(std::min(560.0f, ui.available_width()), 0));  // narrower in a narrow window
  auto& search = ctx.data().get_or_default<std::string>(gui::Id("shortcuts-search"));
  auto& show_all = ctx.data().get_or_default<bool>(gui::Id("shortcuts-show-all"));
  // The search field, the switch and Reset All wrap when the words are long
  // (Reset All, drawn in a part of its own, goes on a row of its own when
  // the switch leaves it too little room).
  const auto reset_all = [&](gui::Ui& row) {
    row.add_enabled_ui(!app.state.settings.keymap.empty(), [&](gui::Ui& b) {
      const gui::Response reset = b.button(tr("Reset All"));
      widgets::register_widget(b.ctx(), "button:shortcutsResetAll", reset.rect);
      if (reset.is_clicked()) {
        (void)app.run_typed("app.resetShortcuts", json::Value::object());
        app.shortcut_capture.reset();
      }
    });
  };
  const float reset_width = ctx.layout(std::string(tr("Reset All")), gui::FontId::proportional(13), {}, 1e9f)->size().x +
                            2 * ui.spacing().button_padding.x + ui.spacing().item_spacing.x;
  bool reset_placed = false;
  ui.horizontal_wrapped([&](gui::Ui& bar) {
    text_field::TextField f("field:shortcutsSearch", search);
    f.hint_text = tr("Search commands or keys");
    f.width = std::min(220.0f, bar.available_width());
    f.show(bar);
    const gui::Response all = bar.checkbox(show_all, tr("Show commands without a shortcut"));
    widgets::register_widget(bar.ctx(), "check:shortcuts.showAll", all.rect);
    if (bar.available_width() >= reset_width) {
      reset_all(bar);
      reset_placed = true;
    }
  });
  if (!reset_placed) reset_all(ui);
  {
    gui::widgets::LabelOptions o;
    o.color = t.text_muted;
    o.font = gui::FontId::proportional(11);
    gui::widgets::label(ui, tr("Click a shortcut, then press the new keys (Esc cancels)."), o);
  }
  ui.add_space(4);
  const auto& keymap = app.state.settings.keymap;
  const auto rows = matching_rows(keymap, search, show_all, app.shortcut_capture);
  const std::string query = catalog::text::ascii_lower(trimmed(search));
  gui::ScrollArea::vertical().id_salt("shortcuts-list").max_height(400).min_scrolled_height(120).show(ui, [&](gui::Ui& list) {
    if (rows.empty()) {
      gui::widgets::LabelOptions o;
      o.color = t.text_muted;
      gui::widgets::label(list, tr("No matching commands"), o);
    } else {
      // The columns while the widest name fits beside the key, its buttons
      // and the id; a row of two lines each in a narrower window.
      float widest = 0;
      for (const shortcuts::Bindable* b : rows)
        widest = std::max(widest, ctx.layout(tr(b->label), theme::Tokens::semibold(13), {}, 1e9f)->size().x);
      const bool columns = widest + 12 + 110 + 12 + 60 + 12 + 160 <= list.available_width();
      if (columns) {
        gui::Grid(gui::Id("shortcuts")).striped(true).spacing(gui::vec2(12, 4)).show(list, [&](gui::Grid::Rows& g) {
          for (const shortcuts::Bindable* b : rows) {
            const auto sc = shortcuts::shortcut_of(keymap, b->id);
            columns_row(g, RowParts{app, t, *b, sc});
          }
        });
      } else {
        for (const shortcuts::Bindable* b : rows) {
          const auto sc = shortcuts::shortcut_of(keymap, b->id);
          stacked_row(list, RowParts{app, t, *b, sc});
        }
      }
    }
    std::vector<shortcuts::Shortcut> custom;
    for (const auto& [id, text] : keymap)
      if (auto v = shortcuts::parse(text); v && !text.empty()) custom.push_back(*v);
    std::vector<std::pair<std::string, std::string>> fixed;
    for (auto& [key, what] : fixed_keys()) {
      if (query.empty() || catalog::text::ascii_lower(tr(what)).find(query) != std::string::npos ||
          catalog::text::ascii_lower(shown(key)).find(query) != std::string::npos)
        fixed.emplace_back(key, what);
    }
    if (fixed.empty()) return;
    list.add_space(8);
    gui::widgets::LabelOptions head;
    head.color = t.text;
    head.font = theme::Tokens::semibold(12.5f);
    gui::widgets::label(list, tr("Fixed keys"), head);
    gui::Grid(gui::Id("shortcuts-fixed")).striped(true).spacing(gui::vec2(12, 4)).show(list, [&](gui::Grid::Rows& g) {
      for (const auto& [key, what] : fixed) {
        const auto v = shortcuts::parse(key);
        const bool overridden = v && std::find(custom.begin(), custom.end(), *v) != custom.end();
        g.cell([&](gui::Ui& c) { gui::widgets::label(c, tr(what)); });
        g.cell([&](gui::Ui& c) {
          gui::widgets::LabelOptions o;
          o.color = overridden ? t.text_disabled : t.text_muted;
          // A key's name is never broken onto two rows: cut with "…"
          // where even the column is too narrow.
          o.wrap = false;
          const std::string text = shown(key);
          gui::widgets::label(c, overridden ? "\u0336" + text + " (" + tr("in use") + ")" : text, o);
        });
        g.end_row();
      }
    });
  });
}

}  // namespace ui::panels::keymap
