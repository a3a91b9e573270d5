/*
 * Draws the value part of a rule and converts between the stored JSON and what the widgets edit.
 * value_editor picks an editor from the field's kind and the operator; that editor reads the
 * stored value leniently, hands it to a widget and writes back only when the user changed
 * something. A value of the wrong shape is therefore shown as well as it can be and kept until it
 * is edited. default_value gives the shape each operator expects, and the range editor falls back
 * on it when the stored value is not a pair.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "catalog/rule_eval.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/rules_editor/rules_editor.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::rules_editor {

namespace rules = catalog::rules;

namespace {

// These fields are stored as integers and dragged without decimals. Both choices go through
// whole_field, so a field added here changes in both places.
constexpr std::array<std::string_view, 6> kWhole{"rating", "iso", "longEdge", "shortEdge", "keywordCount", "personCount"};
// The unit menu lists these in this order and maps the picked index back to this array, so the
// strings are also the spelling that gets stored.
constexpr std::array<std::string_view, 5> kUnits{"hours", "days", "weeks", "months", "years"};

std::string value_tr(std::string_view s) { return std::string(i18n::tr(s)); }

// Lets a stored "day" match the menu's "days". The units stay distinct without their final s, so
// no two entries can match the same stored unit.
std::string_view without_s(std::string_view s) {
  while (!s.empty() && s.back() == 's') s.remove_suffix(1);
  return s;
}

// Spaces and tabs around the number are dropped, and the rest has to be a number to its last
// character: " 7 " gives 7, while "7 days" and "1/250" give nothing. from_chars ignores the
// locale, so the decimal mark is a point in each language.
std::optional<double> parse_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  double n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Gives the drag widget a starting number: text such as "100" counts as 100, and null or other
// text as 0. The stored value itself is not touched.
double read_number(const json::Value& value) {
  if (auto n = value.number()) return *n;
  if (const std::string* s = value.if_string())
    if (auto n = parse_number(*s)) return *n;
  return 0;
}

// value_chevron: the down arrow at the right end of a combo box's button.
void value_chevron(gui::Ui& ui, const gui::Response& b) {
  if (!ui.is_visible()) return;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::Pos2 c = b.rect.right_center();
  // The arrow fills a 12 by 12 box that ends 6 short of the button's right edge and is centred on
  // its height.
  icons::paint_with(ui.painter(), gui::Rect(gui::pos2(c.x - 18, c.y - 6), gui::pos2(c.x - 6, c.y + 6)),
                    icons::Icon::ChevronDown, b.enabled ? t.text : t.text_disabled);
}

gui::Response value_button(gui::Ui& ui, const std::string& text, float width) {
  gui::widgets::ButtonOptions o;
  o.min_size = gui::vec2(width, 0);
  // The blank shortcut text keeps room at the right end, so the label does not run under the arrow
  // painted there.
  o.shortcut_text = "   ";
  gui::Response b = gui::widgets::button(ui, text, o);
  value_chevron(ui, b);
  return b;
}

// pick_combo: a combo box of labelled entries; the index picked, if any.
std::optional<std::size_t> pick_combo(gui::Ui& ui, const std::string& salt, const std::string& shown, float width,
                                      const std::vector<std::pair<std::string, bool>>& entries) {
  // The popup's id is built from the salt, so two combo boxes in the same ui need different salts.
  // The callers add an ending such as "-unit" or "-album" to the row's id for this.
  const gui::Id popup = ui.id().with(salt);
  const gui::Response b = value_button(ui, shown, width);
  widgets::register_widget(ui.ctx(), "combo:" + salt, b.rect);
  gui::toggle_on_click(b, popup);
  // Filled only in the frame in which an entry is clicked, and empty otherwise, so a caller can
  // treat a result as a change.
  std::optional<std::size_t> picked;
  if (gui::is_popup_open(ui.ctx(), popup)) gui::popup_below(ui, popup, b, gui::PopupClose::OnClick, [&](gui::Ui& p) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const gui::Response r = p.selectable_label(entries[i].second, entries[i].first);
      // Items are registered by index and not by label, so their ids do not change with the
      // language.
      widgets::register_widget(p.ctx(), "comboItem:" + salt + ":" + std::to_string(i), r.rect);
      if (r.is_clicked()) picked = i;
    }
  });
  return picked;
}

// A stored bare 5 is edited as 5 days and stays a bare 5 until the count or the unit changes. Then
// the whole value is replaced by an object holding both.
void relative_editor(gui::Ui& ui, json::Value& value, std::string_view id) {
  auto [n, unit] = read_relative(value);
  gui::widgets::DragOptions o;
  o.speed = 0.2;
  o.min = 1;
  o.max = 10000;
  o.decimals = 0;
  bool changed = gui::widgets::drag_value(ui, n, o).changed;
  std::vector<std::pair<std::string, bool>> entries;
  for (std::string_view u : kUnits) entries.emplace_back(value_tr(u), without_s(u) == without_s(unit));
  if (auto i = pick_combo(ui, std::string(id) + "-unit", value_tr(unit), 70, entries)) {
    unit = std::string(kUnits[*i]);
    changed = true;
  }
  if (changed) value = relative_value(n, unit);
}

void range_editor(gui::Ui& ui, std::string_view field, json::Value& value, std::string_view id) {
  // Works on a copy. A value that is not a pair, such as a 4 left from another operator, is shown
  // as the field's default range.
  json::Value pair = value.is_array() && value.as_array().size() == 2 ? value : default_value(field, "between");
  // default_value gives a pair only for number and date fields. For another kind without a stored
  // pair, nothing is drawn.
  if (!pair.is_array() || pair.as_array().size() != 2) return;
  // The comparison at the end is with the pair as first shown, not with the stored value. Merely
  // displaying a default range therefore does not write it into the rule.
  const json::Value before = pair;
  json::Value& a = pair.as_array()[0];
  json::Value& b = pair.as_array()[1];
  const std::string ida = std::string(id) + "-a", idb = std::string(id) + "-b";
  const auto kind = rules::field_kind(field).value_or(rules::Kind::Text);
  // Tested before the number kind, because shutterSpeed is a number field whose values are texts
  // like "1/125", which a drag value could not show.
  if (field == "shutterSpeed") {
    text_value(ui, a, "1/1000", ida, 60);
    ui.label(value_tr("and"));
    text_value(ui, b, "1/125", idb, 60);
  } else if (kind == rules::Kind::Number) {
    number_value(ui, a, field);
    ui.label(value_tr("and"));
    number_value(ui, b, field);
  } else if (kind == rules::Kind::Date) {
    text_value(ui, a, "2026-01-01", ida, 86);
    ui.label(value_tr("and"));
    text_value(ui, b, "2026-12", idb, 86);
  } else {
    text_value(ui, a, "", ida, 86);
    ui.label(value_tr("and"));
    text_value(ui, b, "", idb, 86);
  }
  if (!(pair == before)) value = std::move(pair);
}

void album_editor(gui::Ui& ui, json::Value& value, std::string_view id, const Env& env) {
  const auto current = rules::album_rule_id(value);
  // This text stays when no album is set and also when the stored id is not in the list handed in.
  std::string shown = value_tr("Choose an album");
  std::vector<std::pair<std::string, bool>> entries;
  for (const AlbumEntry& e : env.albums) {
    const bool selected = current && current->value == e.id;
    if (selected) shown = e.name;
    entries.emplace_back(e.unavailable ? e.name + " — " + *e.unavailable : e.name, selected);
  }
  // There is one entry per album in the same order, so the index fits both lists. An unavailable
  // album can be clicked, but that leaves the value as it was.
  if (auto i = pick_combo(ui, std::string(id) + "-album", shown, 200, entries))
    if (!env.albums[*i].unavailable) value = json::Value(env.albums[*i].id);
}

void choice_editor(gui::Ui& ui, std::string_view field, json::Value& value, std::string_view id) {
  const std::string* text = value.if_string();
  const std::string key = text ? *text : std::string();
  const auto label = rules::choice_label(field, key);
  std::vector<std::pair<std::string, bool>> entries;
  const auto choices = rules::field_choices(field);
  for (const rules::Choice& c : choices) entries.emplace_back(value_tr(c.label), c.key == key);
  // A stored key without a label is shown as it stands and no entry is marked, so an unknown
  // choice remains visible until another is picked.
  if (auto i = pick_combo(ui, std::string(id) + "-choice", label ? value_tr(*label) : key, 120, entries))
    value = json::Value(std::string(choices[*i].key));
}

void bool_editor(gui::Ui& ui, json::Value& value, std::string_view id) {
  // A value that is not a boolean leaves this empty. It then equals neither true nor false, so
  // neither entry is marked and the button shows the raw JSON.
  const std::optional<bool> yes = value.is_bool() ? std::optional<bool>(value.as_bool()) : std::nullopt;
  const std::string shown = yes ? value_tr(*yes ? "Yes" : "No") : json::to_text(value);
  if (auto i = pick_combo(ui, std::string(id) + "-bool", shown, 60,
                          {{value_tr("Yes"), yes == true}, {value_tr("No"), yes == false}}))
    value = json::Value(*i == 0);
}

}  // namespace

bool whole_field(std::string_view field) { return std::find(kWhole.begin(), kWhole.end(), field) != kWhole.end(); }

std::pair<double, double> number_limit(std::string_view field) {
  if (field == "rating") return {5, 0.05};
  if (field == "iso") return {409600, 10};
  if (field == "longEdge" || field == "shortEdge") return {100000, 10};
  if (field == "keywordCount" || field == "personCount") return {1000, 0.05};
  if (field == "aperture") return {64, 0.05};
  // Fields without a range of their own, unknown keys included, end up here.
  return {100000, 0.5};
}

json::Value stored_number(std::string_view field, double n) {
  // Rounding comes before the cast because the cast alone cuts off the fraction: 2.8 would become
  // 2 instead of 3.
  if (whole_field(field)) return json::Value(static_cast<std::int64_t>(std::round(n)));
  return json::Value(n);
}

json::Value relative_value(double n, std::string_view unit) {
  json::Value out = json::Value::object();
  out["n"] = json::Value(static_cast<double>(std::round(n)));
  out["unit"] = std::string(unit);
  return out;
}

std::pair<double, std::string> read_relative(const json::Value& value) {
  // Count and unit fall back separately: an object with only "unit":"weeks" reads as 30 weeks, and
  // a count given as text that is no number reads as 30.
  double n = 30;
  std::string unit = "days";
  if (auto v = value.number()) {
    n = *v;
  } else if (value.is_object()) {
    if (const json::Value* given = value.find("n")) {
      if (auto v = given->number()) n = *v;
      else if (const std::string* s = given->if_string()) n = parse_number(*s).value_or(30);
    }
    if (const json::Value* u = value.find("unit"))
      if (const std::string* s = u->if_string()) unit = *s;
  }
  // The character is taken as unsigned because tolower is undefined for negative values, which
  // bytes outside ASCII can have. A unit that is not in the menu is kept and shown as it is.
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {n, unit};
}

bool text_value(gui::Ui& ui, json::Value& value, std::string_view hint, std::string_view id, float width) {
  // Points into the value itself, so the value must not be assigned before the comparison further
  // down is done.
  const std::string* stored = value.if_string();
  std::string text = value.is_null() ? std::string() : stored ? *stored : json::to_text(value);
  // The field's name is built on the stack: the field keeps its own copy.
  std::array<char, 96> salt{};
  std::string_view name;
  // The buffer holds the 6 characters of the prefix and an id of up to 90. A longer id uses the
  // heap string below, which has to live as long as the field because the field is given only a
  // view.
  if (id.size() <= salt.size() - 6) {
    std::copy_n("field:", 6, salt.begin());
    std::copy(id.begin(), id.end(), salt.begin() + 6);
    name = std::string_view(salt.data(), 6 + id.size());
  }
  const std::string long_name = name.empty() ? "field:" + std::string(id) : std::string();
  text_field::TextField f(name.empty() ? std::string_view(long_name) : name, text);
  if (!hint.empty()) f.hint(value_tr(hint));
  f.width = width;
  f.show(ui);
  // Unchanged: the same text as the value shown (told without keeping a copy).
  const bool same = value.is_null() ? text.empty() : stored ? text == *stored : text == json::to_text(value);
  if (same) return false;
  value = json::Value(text);
  return true;
}

bool number_value(gui::Ui& ui, json::Value& value, std::string_view field) {
  double n = read_number(value);
  const auto [max, speed] = number_limit(field);
  gui::widgets::DragOptions o;
  o.speed = speed;
  o.min = 0;
  o.max = max;
  // Whole fields show no decimals and the others two. This affects the display only; the stored
  // form is decided by stored_number.
  o.decimals = whole_field(field) ? 0 : 2;
  o.decimal_mark = std::string(i18n::decimal_mark(i18n::language()));
  if (!gui::widgets::drag_value(ui, n, o).changed) return false;
  value = stored_number(field, n);
  return true;
}

void value_editor(gui::Ui& ui, std::string_view field, std::string_view op, json::Value& value, std::string_view id,
                  const Env& env) {
  value_editor(ui, field, rules::field_kind(field), op, value, id, env);
}

void value_editor(gui::Ui& ui, std::string_view field, std::optional<rules::Kind> kind, std::string_view op,
                  json::Value& value, std::string_view id, const Env& env) {
  // A field that is not in the table has no kind to choose an editor by, so its value is edited as
  // plain text.
  if (!kind) {
    text_value(ui, value, "", id, 140);
    return;
  }
  // Albums and dates are settled first: an album has one editor whatever the operator, and a date
  // has to look at the relative operators before "between". The remaining kinds share the range
  // test that follows.
  switch (*kind) {
    case rules::Kind::Album: album_editor(ui, value, id, env); return;
    case rules::Kind::Date:
      if (op == "inLast" || op == "notInLast") relative_editor(ui, value, id);
      else if (op == "between") range_editor(ui, field, value, id);
      else text_value(ui, value, "2026-04 or 2026-04-12", id, 120);
      return;
    default: break;
  }
  if (op == "between") {
    range_editor(ui, field, value, id);
    return;
  }
  switch (*kind) {
    case rules::Kind::Number:
      if (field == "shutterSpeed") text_value(ui, value, "1/250", id, 70);
      else number_value(ui, value, field);
      return;
    case rules::Kind::Choice: choice_editor(ui, field, value, id); return;
    case rules::Kind::Bool: bool_editor(ui, value, id); return;
    default: text_value(ui, value, "", id, 140); return;
  }
}

std::string this_year() {
  const std::string now = rules::now();
  // Cuts after four bytes only if that does not split a UTF-8 character: a byte of the form
  // 10xxxxxx at index 4 would continue the one before it. "2031-05-02" has "-" there and gives
  // "2031".
  if (now.size() >= 4 && (now.size() == 4 || (static_cast<unsigned char>(now[4]) & 0xC0) != 0x80))
    return now.substr(0, 4);
  return "2026";
}

json::Value default_value(std::string_view field, std::string_view op) {
  // These two operators take no value, so null is stored whatever the field, even for an unknown
  // one.
  if (op == "isEmpty" || op == "isNotEmpty") return json::Value();
  const auto kind = rules::field_kind(field);
  if (!kind) return json::Value(std::string());
  const auto pair = [](json::Value a, json::Value b) {
    json::Value out = json::Value::array();
    out.as_array().push_back(std::move(a));
    out.as_array().push_back(std::move(b));
    return out;
  };
  switch (*kind) {
    case rules::Kind::Number:
      if (field == "shutterSpeed")
        return op == "between" ? pair(json::Value("1/1000"), json::Value("1/125")) : json::Value("1/250");
      if (op == "between") return pair(json::Value(std::int64_t{0}), json::Value(std::int64_t{0}));
      return json::Value(std::int64_t{field == "rating" ? 3 : 0});
    case rules::Kind::Date: {
      const std::string year = this_year();
      // The range runs over the months of the clock's year, for example "2031-01" to "2031-12".
      if (op == "between") return pair(json::Value(year + "-01"), json::Value(year + "-12"));
      if (op == "inLast" || op == "notInLast") {
        json::Value out = json::Value::object();
        // Has the same shape as relative_value, but the count is an integer and is written as 30
        // rather than 30.0. read_relative accepts both.
        out["n"] = json::Value(std::int64_t{30});
        out["unit"] = "days";
        return out;
      }
      return json::Value(year);
    }
    // Null means that no album is chosen yet, and the album editor then shows its prompt.
    case rules::Kind::Album: return json::Value();
    case rules::Kind::Choice: {
      const auto choices = rules::field_choices(field);
      // Starts at the first choice in the field's list, or at an empty text when the field has no
      // choices.
      return json::Value(choices.empty() ? std::string() : std::string(choices.front().key));
    }
    case rules::Kind::Bool: return json::Value(true);
    default: return json::Value(std::string());
  }
}

std::string problem_text(const rules::Problem& problem) {
  return "⚠ " + i18n::problem_text_in(i18n::language(), problem);
}

void problem_note(gui::Ui& ui, const rules::Problem* problem, std::string_view id) {
  // Null means the row has no problem, so the result of problem_at can be passed on directly.
  // Nothing is drawn or registered then.
  if (!problem) return;
  const theme::Tokens tokens = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::widgets::LabelOptions o;
  o.color = tokens.warning;
  o.wrap = true;
  const gui::Response r = gui::widgets::label(ui, problem_text(*problem), o);
  widgets::register_widget(ui.ctx(), "ruleProblem:" + std::string(id), r.rect);
}

}  // namespace ui::panels::rules_editor
