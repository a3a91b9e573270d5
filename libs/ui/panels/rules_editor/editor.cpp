/*
 * Draws a tree of rules and edits it in place. `edit` lays out one set and calls itself for each
 * group in it, while rule_row draws a single field rule and passes picks to change_field and
 * change_op, which replace the value where the old one may no longer fit. Rows only note additions
 * and removals in a Pending, which `edit` applies after its loop, so indices and references hold
 * while rows are drawn. The call at depth 0 decides once per pass whether rows out of sight may be
 * skipped, and nested calls read that decision from the context's data. Each rule is known by an
 * id text, for its widgets, and by a path of indices, for its problem.
 */
#include <algorithm>
#include <array>
#include <functional>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/rules_editor/rules_editor.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::rules_editor {

namespace rules = catalog::rules;

namespace {

constexpr std::array<std::string_view, 4> kQuick{"rating", "flag", "label", "text"};
// Moving to or from one of these operators puts the default value in place of the old one; a move
// between two others keeps the value.
constexpr std::array<std::string_view, 5> kResetting{"between", "inLast", "notInLast", "isEmpty", "isNotEmpty"};

bool resets(std::string_view op) { return std::find(kResetting.begin(), kResetting.end(), op) != kResetting.end(); }

std::string tr(std::string_view s) { return std::string(i18n::tr(s)); }

// A key without a label is shown as it stands, so a rule with an unknown field can still be read.
std::string field_text(std::string_view key) {
  const auto label = rules::field_label(key);
  return label ? tr(*label) : std::string(key);
}

// chevron: the down arrow at the right end of a combo box's button.
void chevron(gui::Ui& ui, const gui::Response& b) {
  if (!ui.is_visible()) return;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::Pos2 c = b.rect.right_center();
  icons::paint_with(ui.painter(), gui::Rect(gui::pos2(c.x - 18, c.y - 6), gui::pos2(c.x - 6, c.y + 6)),
                    icons::Icon::ChevronDown, b.enabled ? t.text : t.text_disabled);
}

// combo_button: the button of a combo box, registered as `name` when given;
// its popup is open under `popup`.
gui::Response combo_button(gui::Ui& ui, const std::string& text, float width, std::string name) {
  gui::widgets::ButtonOptions o;
  o.min_size = gui::vec2(width, 0);
  o.shortcut_text = "   ";
  gui::Response b = gui::widgets::button(ui, text, o);
  chevron(ui, b);
  if (!name.empty()) widgets::register_widget(ui.ctx(), std::move(name), b.rect);
  b.widget_info(gui::Role::ComboBox, text);
  return b;
}

void match_combo(gui::Ui& ui, rules::RuleSet& set, std::string_view id) {
  // The order must follow the values of rules::Match, since the index is cast to and from that
  // type. A value past the end is shown as "none".
  static constexpr std::array<std::string_view, 3> words{"all", "any", "none"};
  const gui::Id popup = ui.id().with(id).with("-match");
  const std::size_t current = static_cast<std::size_t>(set.match);
  const gui::Response b =
      combo_button(ui, tr(words[std::min<std::size_t>(current, 2)]), 64, "ruleMatch:" + std::string(id));
  gui::toggle_on_click(b, popup);
  if (gui::is_popup_open(ui.ctx(), popup)) gui::popup_below(ui, popup, b, gui::PopupClose::OnClick, [&](gui::Ui& p) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const gui::Response r = p.selectable_label(i == current, tr(words[i]));
      widgets::register_widget(p.ctx(), "ruleMatchItem:" + std::string(words[i]) + ":" + std::string(id), r.rect);
      if (r.is_clicked()) set.match = static_cast<rules::Match>(i);
    }
  });
}

// field_menu: the quick fields, then the ten groups; a group entry opens
// its fields below it. The key picked, if any.
std::optional<std::string> field_menu(gui::Ui& ui, std::string_view current, std::string_view id,
                                      const gui::Id& popup) {
  std::optional<std::string> picked;
  const std::string row(id);
  const auto item = [&](gui::Ui& u, std::string_view key) {
    const gui::Response r = u.selectable_label(key == current, field_text(key));
    widgets::register_widget(u.ctx(), "ruleFieldItem:" + std::string(key) + ":" + row, r.rect);
    if (r.is_clicked()) picked = std::string(key);
  };
  for (std::string_view key : kQuick) item(ui, key);
  ui.separator();
  const gui::Id open_key = popup.with("group");
  const auto owning = rules::field_group(current);
  // With nothing stored, the group of the current field starts open. An empty text is a stored
  // choice too: it means all groups are closed, so a group closed by hand does not spring open in
  // the next pass.
  std::string open = ui.ctx().data().get<std::string>(open_key).value_or(owning ? std::string(*owning) : "");
  for (const rules::GroupDef& g : rules::groups()) {
    const bool mine = owning && *owning == g.heading;
    const gui::Response r = ui.selectable_label(mine || open == g.heading, tr(g.heading) + "  ›");
    widgets::register_widget(ui.ctx(), "ruleFieldGroup:" + std::string(g.heading) + ":" + row, r.rect);
    if (r.is_clicked()) {
      // One name is stored, so opening a group closes the one before it, and a click on the open
      // group leaves none open.
      open = open == g.heading ? std::string() : std::string(g.heading);
      ui.ctx().data().insert<std::string>(open_key, open);
      gui::open_popup(ui.ctx(), popup);  // a group entry keeps the menu open
    }
    if (open == g.heading) {
      ui.indent(std::string(g.heading), [&](gui::Ui& inner) {
        for (std::string_view key : g.members) item(inner, key);
      });
    }
  }
  return picked;
}

void op_combo(gui::Ui& ui, rules::FieldRule& rule, std::string_view id, std::span<const rules::OpDef> ops) {
  // An operator that is not among `ops` is shown by its raw key and stays in the rule until
  // another is picked.
  const auto def = std::find_if(ops.begin(), ops.end(), [&](const rules::OpDef& o) { return o.key == rule.op; });
  const std::string shown = def != ops.end() ? tr(def->label) : rule.op;
  const gui::Response b = combo_button(ui, shown, 110, "ruleOp:" + std::string(id));
  // With no popup open and no click, this one's id is not needed.
  const bool clicked = b.is_clicked();
  const gui::Id popup = ui.id().with(id).with("-op");
  gui::note_popup_opener(b, popup, false);
  // A click must get past this even when no popup is open, since it is what opens this one.
  if (!clicked && !gui::any_popup_open(ui.ctx())) return;
  if (clicked) gui::toggle_popup(ui.ctx(), popup);
  std::optional<std::string> picked;
  if (gui::is_popup_open(ui.ctx(), popup)) gui::popup_below(ui, popup, b, gui::PopupClose::OnClick, [&](gui::Ui& p) {
    for (const rules::OpDef& o : ops) {
      const gui::Response r = p.selectable_label(o.key == rule.op, tr(o.label));
      widgets::register_widget(p.ctx(), "ruleOpItem:" + std::string(o.key) + ":" + std::string(id), r.rect);
      if (r.is_clicked()) picked = std::string(o.key);
    }
  });
  // Applied once the menu is drawn, because its loop compares every entry with rule.op, which
  // change_op overwrites.
  if (picked) change_op(rule, *picked);
}

gui::Response small_button(gui::Ui& ui, std::string text, std::string name) {
  gui::widgets::ButtonOptions o;
  o.small = true;
  gui::Response r = gui::widgets::button(ui, std::move(text), o);
  if (!name.empty()) widgets::register_widget(ui.ctx(), std::move(name), r.rect);
  return r;
}

// KeptRow: where a rule row was drawn last: its rectangle's offset from
// the layout cursor, its size, and whether it held a problem note.
struct KeptRow {
  gui::Vec2 offset;
  gui::Vec2 size;
  bool problem = false;
  // False until the row has been drawn once; before that there is no size to reserve, so the row
  // must be drawn.
  bool known = false;
};

// Skipping: whether this pass may leave rows out of sight undrawn, and
// where the whole editor was on screen in the last pass.
struct Skipping {
  // `on` counts only in the pass with this number, so a decision left from an earlier pass is not
  // taken for a new one.
  std::uint64_t pass = 0;
  bool on = false;
  gui::Rect editor = gui::Rect::nothing();
};

// A fixed key, not built from ui.id(), so that nested `edit` calls find the state their top call
// wrote.
const gui::Id kSkipping("rules-editor-skipping");

// may_skip_rows: no screen reader reads the rows, no popup is open (its
// button may be in one of them), and neither the keyboard focus nor a drag
// is inside the editor (so Tab moves through every row) or on a widget not
// drawn in the last pass.
bool may_skip_rows(gui::Context& ctx, gui::Rect editor) {
  if (ctx.accessibility_wanted() || gui::any_popup_open(ctx)) return false;
  for (const gui::Id held : {ctx.memory().focused(), ctx.dragged_id()}) {
    if (held.is_null()) continue;
    const auto r = ctx.widget_rect(held);
    if (!r || r->intersects(editor)) return false;
  }
  return true;
}

// What the buttons of one set asked for in this pass. Indices refer to the set as it was while
// drawn. Each nested `edit` has its own, so a request cannot reach the wrong level.
struct Pending {
  std::optional<std::size_t> removal;
  std::optional<std::pair<std::size_t, rules::Rule>> insertion;
};

// The width of a rule's add and remove buttons side by side, and of a
// whole rule's row (its field, operator, a value and the buttons).
constexpr float kButtonsWidth = 60, kRuleRowWidth = 150 + 110 + 140 + kButtonsWidth;

// Changes the rule's field, operator and value directly, but leaves the set around it alone:
// `rule` is a reference into that set, which an insertion or removal here would upset. `index` is
// the rule's place in the set and `depth` the set's own depth. The row stays on one line from a
// width of 460 up, that is 150 + 110 + 140 + 60.
void rule_row(gui::Ui& ui, rules::FieldRule& rule, std::string_view id, std::size_t index, std::size_t depth,
              const Env& env, Pending& pending) {
  // The bodies are passed by reference: a std::function holding the whole
  // capture would allocate it for every row in every frame.
  const auto body = [&](gui::Ui& row) {
    // The field's row of the table, looked up once for the whole row.
    const rules::FieldDef* def = rules::find_field(rule.field);
    const gui::Response b =
        combo_button(row, def ? tr(def->label) : rule.field, 150, "ruleField:" + std::string(id));
    const bool clicked = b.is_clicked();
    std::optional<std::string> picked;
    gui::note_popup_opener(b, row.id().with(id).with("-field"), false);
    if (clicked || gui::any_popup_open(row.ctx())) {
      const gui::Id popup = row.id().with(id).with("-field");
      if (clicked) gui::toggle_popup(row.ctx(), popup);
      if (gui::is_popup_open(row.ctx(), popup)) {
        // Closes only on a click outside, since a click on a group heading must leave the menu
        // standing; a picked field therefore closes it by hand below.
        const auto menu = gui::popup_below(row, popup, b, gui::PopupClose::OnClickOutside, [&](gui::Ui& p) {
          gui::ScrollArea::vertical().id_salt(std::string(id) + "-fields").max_height(400).show(p, [&](gui::Ui& list) {
            picked = field_menu(list, rule.field, id, popup);
          });
        });
        if (menu) widgets::register_widget(row.ctx(), "ruleFieldMenu:" + std::string(id), menu->rect);
      }
    }
    if (picked) {
      gui::close_popup(row.ctx());
      // Picking the field the rule already has is ignored, because change_field would reset its
      // value.
      if (*picked != rule.field) change_field(rule, *picked);
    }
    const std::optional<rules::Kind> kind = def ? std::optional<rules::Kind>(def->kind) : std::nullopt;
    // An unknown field gets the text operators, the same fallback as in ops_for.
    op_combo(row, rule, id, rules::kind_ops(kind.value_or(rules::Kind::Text)));
    // These two operators take no value, so no editor is drawn for them.
    if (rule.op != "isEmpty" && rule.op != "isNotEmpty")
      value_editor(row, rule.field, kind, rule.op, rule.value, id, env);
    // "+" is placed first, so in the right-to-left layout it stands at the far right with "−" to
    // its left; on a row of their own the order depends on that row's layout.
    const auto buttons = [&](gui::Ui& right) {
      const gui::Response add = small_button(right, "+", "button:ruleAdd-" + std::string(id));
      if (add.hovered)
        gui::on_hover_text(add, i18n::fill(tr("Add a rule ({}-click: a group)"), {menus::platform_keys("Alt")}));
      if (add.is_clicked()) {
        // The new rule goes right below this one: from index 2 it is inserted at 3. With Alt held
        // it is a group, if the depth allows one.
        const bool alt = right.ctx().input().modifiers.alt;
        pending.insertion = {index + 1, added_rule(alt, depth)};
      }
      const gui::Response remove = small_button(right, "−", "button:ruleRemove-" + std::string(id));
      if (remove.hovered) gui::on_hover_text(remove, tr("Remove this rule"));
      if (remove.is_clicked()) pending.removal = index;
    };
    // At the row's right end; on a row of their own where what is left of
    // this one is narrower than they are.
    if (row.available_width() >= kButtonsWidth) row.with_layout(gui::Layout::right_to_left(gui::Align::Center), std::ref(buttons));
    else buttons(row);
  };
  // A row too narrow for the whole rule wraps it.
  if (ui.available_width() >= kRuleRowWidth) ui.horizontal(std::ref(body));
  else ui.horizontal_wrapped(std::ref(body));
}

}  // namespace

std::span<const std::string_view> quick_fields() { return kQuick; }

rules::Rule new_rule() { return rules::Rule{rules::FieldRule{"rating", "gte", json::Value(3)}}; }

// A new group already holds one rule, so it opens with a row to edit and that row's own buttons.
rules::Rule new_group() {
  rules::RuleSet set;
  set.match = rules::Match::Any;
  set.rules.push_back(new_rule());
  return rules::Rule{rules::GroupRule{std::move(set)}};
}

std::span<const rules::OpDef> ops_for(std::string_view field) {
  return rules::kind_ops(rules::field_kind(field).value_or(rules::Kind::Text));
}

// The order matters: the operator is checked against the new field, and the default value depends
// on both. An operator the new field also lists is kept, otherwise its first one is taken. The
// value is replaced in either case.
void change_field(rules::FieldRule& rule, std::string_view field) {
  rule.field = std::string(field);
  const auto ops = ops_for(field);
  const bool listed = std::any_of(ops.begin(), ops.end(), [&](const rules::OpDef& o) { return o.key == rule.op; });
  if (!listed && !ops.empty()) rule.op = std::string(ops.front().key);
  rule.value = default_value(rule.field, rule.op);
}

// Going from "gte" to "between", or back, resets the value. Both operators must be tested before
// the old one is overwritten.
void change_op(rules::FieldRule& rule, std::string_view op) {
  if (op == rule.op) return;
  const bool reset = resets(rule.op) || resets(op);
  rule.op = std::string(op);
  if (reset) rule.value = default_value(rule.field, rule.op);
}

// `depth` is that of the set receiving the rule; a group's own rules lie one deeper. At kMaxDepth,
// Alt is ignored and a plain rule is added.
rules::Rule added_rule(bool alt, std::size_t depth) { return alt && depth < kMaxDepth ? new_group() : new_rule(); }

// A path holds one index per level, so {2, 0} is the first rule of the third rule's group. Only an
// exact match counts, and the first one found wins. The pointer leads into env.problems and is
// good only as long as that list is.
const rules::Problem* problem_at(const Env& env, const std::vector<std::uint32_t>& path) {
  for (const rules::Problem& p : env.problems)
    if (p.path == path) return &p;
  return nullptr;
}

void edit(gui::Ui& ui, rules::RuleSet& set, std::string_view id, std::size_t depth,
          const std::vector<std::uint32_t>& path, const Env& env) {
  const theme::Tokens tokens = theme::Tokens::get_or_charcoal(ui.ctx());
  const auto match_line = [&](gui::Ui& row) {
    gui::widgets::LabelOptions o;
    o.color = tokens.text;
    gui::widgets::label(row, tr("Match"), o);
    match_combo(row, set, id);
    gui::widgets::label(row, tr("of the following rules:"), o);
  };
  ui.horizontal(std::ref(match_line));
  Pending pending;
  gui::Context& ctx = ui.ctx();
  // Used again at the very end, after rows and nested calls have added entries to the same store,
  // so it relies on entries staying where they are.
  Skipping& skip = ctx.data().get_or_default<Skipping>(kSkipping);
  const gui::Pos2 top = ui.cursor();
  if (depth == 0) {
    // This must read skip.editor before the end of this call overwrites it: the test needs the
    // place the editor had in the last pass.
    skip.on = may_skip_rows(ctx, skip.editor);
    skip.pass = ctx.cumulative_pass_nr();
  }
  const bool skipping = skip.on && skip.pass == ctx.cumulative_pass_nr();
  std::vector<std::uint32_t> child_path = path;
  child_path.push_back(0);
  const gui::Id kept_rows = ui.id().with("kept-row");
  for (std::size_t i = 0; i < set.rules.size(); ++i) {
    child_path.back() = static_cast<std::uint32_t>(i);
    const rules::Problem* problem = problem_at(env, child_path);
    // A rule row out of sight takes the room it took when last drawn.
    KeptRow* kept = nullptr;
    // Only field rules are remembered. A group is always entered, and its own rows are then
    // skipped one by one in the nested call.
    if (std::holds_alternative<rules::FieldRule>(set.rules[i].v)) {
      kept = &ctx.data().get_or_default<KeptRow>(kept_rows.with(i));
      const gui::Rect at = gui::Rect::from_min_size(ui.cursor() + kept->offset, kept->size);
      // A row that gained or lost its problem note has another height, so it is drawn again even
      // out of sight.
      if (skipping && kept->known && kept->problem == (problem != nullptr) && !ui.is_rect_visible(at)) {
        // Taking up the same room keeps the rows below, and the length of the whole list, where
        // they were.
        ui.advance_cursor_after_rect(at);
        continue;
      }
    }
    // The indices are strung together: rule 0 in the group at 2 of an editor called "x" becomes
    // "x-2-0". Widget names and popup ids are built from this.
    const std::string child = std::string(id) + "-" + std::to_string(i);
    const gui::Pos2 from = ui.cursor();
    const auto body = [&](gui::Ui& u) {
      if (auto* g = std::get_if<rules::GroupRule>(&set.rules[i].v)) {
        gui::Frame frame;
        frame.inner_margin = gui::Margin::same(6);
        frame.stroke = gui::Stroke{1, tokens.text_disabled};
        frame.radius = gui::CornerRadius::same(4);
        const auto framed = [&](gui::Ui& inside) {
          const auto heading = [&](gui::Ui& row) {
            const gui::Response remove = small_button(row, "−", "button:ruleRemove-" + child);
            if (remove.hovered) gui::on_hover_text(remove, tr("Remove this group"));
            // Recorded at this level with the group's own index, while removals inside the group
            // go to the nested call's Pending.
            if (remove.is_clicked()) pending.removal = i;
            // The nested call may change g->group at once, as this does not move the entries of
            // the set being walked here.
            const auto nested = [&](gui::Ui& n) { edit(n, g->group, child, depth + 1, child_path, env); };
            row.vertical(std::ref(nested));
          };
          inside.horizontal(std::ref(heading));
          problem_note(inside, problem, child);
        };
        frame.show(u, std::ref(framed));
      } else if (auto* f = std::get_if<rules::FieldRule>(&set.rules[i].v)) {
        rule_row(u, *f, child, i, depth, env, pending);
        problem_note(u, problem, child);
      }
    };
    const gui::Response drawn = ui.push_id(child, std::ref(body));
    // The place is kept relative to the cursor, so it still holds when the rows above grow or the
    // list is scrolled.
    if (kept) *kept = KeptRow{drawn.rect.min - from, drawn.rect.size(), problem != nullptr, true};
  }
  // The removal comes first, so the insertion index is limited to the new size: index 3 in a set
  // of three that has just lost one becomes 2, the end.
  if (pending.removal && *pending.removal < set.rules.size())
    set.rules.erase(set.rules.begin() + static_cast<std::ptrdiff_t>(*pending.removal));
  if (pending.insertion) {
    const std::size_t at = std::min(pending.insertion->first, set.rules.size());
    set.rules.insert(set.rules.begin() + static_cast<std::ptrdiff_t>(at), std::move(pending.insertion->second));
  }
  // A nested set normally grows through the "+" of its rows. Once empty it has none, so it gets
  // these buttons too, or nothing could be added to it again.
  if (depth == 0 || set.rules.empty()) {
    const auto adders = [&](gui::Ui& row) {
      if (small_button(row, tr("+ Rule"), "button:ruleAddEnd-" + std::string(id)).is_clicked())
        set.rules.push_back(new_rule());
      // In a set at kMaxDepth the group button is not drawn at all, because the depth is tested
      // first.
      if (depth < kMaxDepth && small_button(row, tr("+ Group"), "button:ruleGroupEnd-" + std::string(id)).is_clicked())
        set.rules.push_back(new_group());
    };
    ui.horizontal(std::ref(adders));
  }
  // Kept for the next pass, where may_skip_rows checks whether the focus or a drag lies inside it.
  // It spans the full width, not just the part the rows cover.
  if (depth == 0) skip.editor = gui::Rect(gui::pos2(ui.max_rect().min.x, top.y), gui::pos2(ui.max_rect().max.x, ui.cursor().y));
}

}  // namespace ui::panels::rules_editor
