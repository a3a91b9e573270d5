// The faces nobody has named yet: the cached list, the section header, the
// tiles with click and Shift-click selection, and the naming bar.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/session/session.hpp"
#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/panels/faces/people.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::unnamed {

using faces::FaceKey;
using faces::Unnamed;
using faces::UnnamedFace;

namespace {

// Keeps the list of unnamed faces up to date and lets the user select and name them. The function
// faces hands out the last list at once and has a newer one arranged on a thread, which take then
// puts in place. section_header, tile and click all work on one selection in app.faces, keyed by
// photo and index so that it survives a rearranged list. naming_bar turns that selection into one
// faces.nameFaces command through name, and a click on a tile's suggestion uses the same path for
// a single face.
std::string trimmed(std::string_view s) {
  // The two ends close in on the text: "  Ann " gives a = 2 and b = 5, so three characters are
  // kept. Text of blanks alone ends with a equal to b and gives an empty string.
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Works byte by byte; the cast to unsigned char matters because tolower is undefined for negative
// values other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// take: the arranged list shown from now on, the selection kept to its faces.
void take(faces::FaceUi& f, std::shared_ptr<const Unnamed> list, std::uint64_t generation, std::uint64_t indexed,
          double time) {
  // Faces missing from the new list, such as those named meanwhile, must leave the selection, or
  // the bar would count and name faces that are no longer shown.
  std::set<FaceKey> present;
  for (const UnnamedFace& u : list->faces) present.insert({u.photo, u.index});
  std::erase_if(f.selection, [&](const FaceKey& k) { return !present.contains(k); });
  // The callers pass the revision and index count from when the input was read, not from when the
  // list was ready. A change made during the arranging therefore still makes this list out of
  // date.
  f.unnamed_generation = generation;
  f.unnamed_indexed = indexed;
  f.unnamed_time = time;
  f.unnamed = std::move(list);
}

}  // namespace

// Never returns null and normally does not wait. While an update is running no second one is
// started, and the caller gets the last list.
std::shared_ptr<const Unnamed> faces(OmbrevalisApp& app, double now) {
  faces::FaceUi& f = app.faces;
  // One shared empty list stands in until the first real one arrives.
  static const auto none = std::make_shared<const Unnamed>();
  const std::uint64_t generation = app.session.catalog.revision();
  // A new catalogue revision makes the list out of date at once, but a moved face_indexed only
  // after 3 seconds: a list taken at 20.0 stays until 23.0 during a scan.
  const bool current = f.unnamed && f.unnamed_generation == generation &&
                       (f.unnamed_indexed == f.face_indexed || now - f.unnamed_time < 3.0);
  if (current || f.unnamed_updating) return f.unnamed ? f.unnamed : none;
  // The session is read here (cheap); the faces are arranged on a thread of
  // their own, and the list shown until then is the last one.
  namespace recognize = engine::cmd::face_recognize::imp;
  // The thread gets only this input and never touches the app or its session, which stay with the
  // calling side.
  auto input = std::make_shared<const recognize::UnnamedInput>(recognize::unnamed_input(app.session, json::Value::object()));
  const std::uint64_t indexed = f.face_indexed;
  // Remembered so that the result can be told from one for a library opened later.
  const auto library = app.session.library_token;
  auto started = tasks::spawn<std::shared_ptr<const Unnamed>>(
      app, "Unnamed faces", std::nullopt,
      [input] { return std::make_shared<const Unnamed>(faces::read_unnamed(recognize::unnamed_answer(*input))); },
      [generation, indexed, library](OmbrevalisApp& a, gui::Context& ctx, std::shared_ptr<const Unnamed> list) {
        faces::FaceUi& u = a.faces;
        // Cleared before the library check: a result that is dropped must still let the next call
        // to faces start another update.
        u.unnamed_updating = false;
        ctx.request_repaint();
        if (a.session.library_token != library) return;  // another library meanwhile: read it again
        take(u, std::move(list), generation, indexed, ctx.input().time);
      });
  // The arranging is then done within this call, which waits for it; unnamed_updating stays false.
  if (!started) {
    // No thread to be had: arranged here, as before.
    take(f, std::make_shared<const Unnamed>(faces::read_unnamed(recognize::unnamed_answer(*input))), generation,
         indexed, now);
    return f.unnamed;
  }
  // Set only once the task has started, and cleared by its completion. That completion has to run
  // after this line, or the flag would stay set and block further updates.
  f.unnamed_updating = true;
  return f.unnamed ? f.unnamed : none;
}

// The position must be valid in list, since it is used without a check.
void click(faces::FaceUi& f, const Unnamed& list, std::size_t at, bool shift) {
  const UnnamedFace& face = list.faces[at];
  const FaceKey key{face.photo, face.index};
  // The anchor is kept as a face and looked up again here, because its position may differ in a
  // newer list. If it is no longer there, a Shift-click acts as a plain click.
  std::optional<std::size_t> anchor;
  if (f.anchor)
    for (std::size_t i = 0; i < list.faces.size(); ++i)
      if (list.faces[i].photo == f.anchor->first && list.faces[i].index == f.anchor->second) anchor = i;
  if (shift && anchor) {
    // Both ends are included and either may come first: an anchor at 7 and a click at 3 add 3 to
    // 7. Faces selected before stay, and the anchor does not move, so the next Shift-click
    // measures from the same face.
    for (std::size_t i = std::min(*anchor, at); i <= std::max(*anchor, at); ++i)
      f.selection.insert({list.faces[i].photo, list.faces[i].index});
  } else {
    // erase returns 0 when the face was not selected, and only then is it inserted. The face
    // becomes the anchor even if this click deselected it.
    if (!f.selection.erase(key)) f.selection.insert(key);
    f.anchor = key;
  }
  // Asks naming_bar to put the cursor in the name field, so that a name can be typed right after
  // selecting.
  f.focus_name = !f.selection.empty();
}

// All faces go in one command. The result tells the caller whether to let go of its selection; the
// message has already been shown by then.
bool name(OmbrevalisApp& app, const std::vector<FaceKey>& faces, const std::string& name) {
  json::Array list;
  for (const auto& [photo, index] : faces)
    list.push_back(json::Value(json::Object{{"photo", photo}, {"index", static_cast<std::uint64_t>(index)}}));
  auto r = app.run_typed("faces.nameFaces", json::Value(json::Object{{"faces", json::Value(std::move(list))}, {"name", name}}));
  if (!r) app.toast_now(r.error().message);
  return r.has_value();
}

// y is the middle of the title's line, and the help is centred 24 points below it. The button goes
// at the right end or on a row under the help.
void section_header(OmbrevalisApp& app, gui::Ui& ui, const Unnamed& list, float left, float y, float right) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  faces::FaceUi& f = app.faces;
  const gui::Painter p = ui.painter();
  const float width = std::max(right - left, 1.0f);
  // Reads "200 of 5000" when the list holds only part of the faces, otherwise just the total.
  const std::string count = list.faces.size() < list.total
                                ? i18n::fill(i18n::tr("{} of {}"),
                                             {std::to_string(list.faces.size()), std::to_string(list.total)})
                                : std::to_string(list.total);
  // The title is cut with "…" where it would run into the count; where
  // that leaves too little of it, the count goes to the help's row.
  const auto count_g = widgets::one_line(ui.ctx(), count, gui::FontId::proportional(13), t.text_muted, 1e6f);
  // The title needs at least 60 points. In a width of 200, a count 130 wide leaves 200 - 130 - 12
  // = 58, so the count moves down.
  const bool count_below = width - count_g->size().x - 12 < 60;
  const gui::Rect shown = gui::Rect::from_min_size(
      gui::pos2(right - count_g->size().x, (count_below ? y + 24 : y) - count_g->size().y / 2), count_g->size());
  p.galley(shown.min, count_g, t.text_muted);
  const auto title = widgets::one_line(ui.ctx(), faces::tr("Unnamed faces"), theme::Tokens::semibold(15), t.text,
                                       count_below ? width : shown.min.x - 12 - left);
  p.galley(gui::pos2(left, y - title->size().y / 2), title, t.text);
  // A new list being arranged: the last one stays, with a quiet note.
  if (f.unnamed_updating) {
    const gui::Rect note = p.text(gui::pos2(shown.min.x - 12, y), gui::Align2::right_center(), faces::tr("Updating…"),
                                  gui::FontId::proportional(12), t.text_muted);
    widgets::register_widget(ui.ctx(), "unnamed:updating", note);
  }
  std::string help;
  if (f.unnamed_updating && !f.unnamed)
    help = faces::tr("Updating…");
  else if (list.ready && list.faces.empty() && f.face_pending > 0)
    help = faces::looking_through(f.face_pending);
  else if (list.ready && list.faces.empty())
    help = faces::tr("No unnamed faces. Faces found in your photos appear here until you name them.");
  else if (list.faces.empty())
    help = faces::tr("Turn on face recognition in Settings to find the faces in your photos.");
  else if (list.ordered)
    help = faces::tr(
        "Faces that look alike are next to each other. Click to select, Shift-click for a range, then type a name.");
  else
    help = faces::tr("Click faces to select them, Shift-click for a range, then type a name.");
  // Select all goes beside the help where both fit, else under it; the
  // help is cut with "…" to the row it has.
  constexpr float kButton = 130;
  const bool select = !list.faces.empty();
  const auto whole = widgets::one_line(ui.ctx(), help, gui::FontId::proportional(12), t.text_muted, 1e6f);
  // The button's 130 points and a gap of 10 are set against the uncut help: in a width of 500,
  // help up to 360 wide keeps the button beside it.
  const bool beside = !select || whole->size().x + kButton + 10 <= width;
  // The row also loses the count's width and a gap when the count was moved down. In the 200 wide
  // case, with the button under the help, 200 - 130 - 12 = 58 points remain.
  const float help_room = (select && beside ? width - kButton - 10 : width) -
                          (count_below ? count_g->size().x + 12 : 0.0f);
  // Too little room left beside the count for a readable start of it,
  // the help is left out.
  if (help_room >= 48) {
    const auto help_g = widgets::one_line(ui.ctx(), help, gui::FontId::proportional(12), t.text_muted, help_room);
    p.galley(gui::pos2(left, y + 24 - help_g->size().y / 2), help_g, t.text_muted);
  }
  if (select) {
    // Comparing sizes is enough because take keeps the selection within the list.
    const bool all = f.selection.size() == list.faces.size();
    bool clicked = false;
    const gui::Rect at = beside ? gui::Rect(gui::pos2(right - kButton, y + 12), gui::pos2(right, y + 34))
                                : gui::Rect(gui::pos2(left, y + 32), gui::pos2(left + std::min(kButton, width), y + 54));
    ui.allocate_ui_at_rect(at, [&](gui::Ui& in) {
      clicked = faces::button(in, "unnamed:selectAll", faces::tr(all ? "Select none" : "Select all")).is_clicked();
    });
    if (clicked) {
      // Emptied in both cases; Select all then fills it afresh from the list.
      f.selection.clear();
      if (!all) {
        for (const UnnamedFace& u : list.faces) f.selection.insert({u.photo, u.index});
        f.focus_name = true;
      }
    }
  } else if (!list.ready) {
    // Reached only when the list is empty and not ready, so this button never shares the space
    // with Select all.
    bool clicked = false;
    ui.allocate_ui_at_rect(gui::Rect::from_min_size(gui::pos2(left, y + 38), gui::vec2(120, 22)), [&](gui::Ui& in) {
      clicked = faces::button(in, "unnamed:openSettings", faces::tr("Open Settings")).is_clicked();
    });
    if (clicked) (void)app.run_typed("app.settings", json::Value(json::Object{{"tab", "faces"}}));
  }
}

// A tile has one click area for selecting and, when there is a suggestion, a second one along its
// bottom edge that accepts the name. at must be the position of face in list, as click uses it for
// ranges.
void tile(OmbrevalisApp& app, gui::Ui& ui, const Unnamed& list, std::size_t at, gui::Rect rect, const UnnamedFace& face,
          float scale) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  faces::FaceUi& f = app.faces;
  const bool selected = f.selection.contains({face.photo, face.index});
  const std::string key = std::to_string(face.photo) + ":" + std::to_string(face.index);
  // The id comes from the face and not from its position, so it stays with the face when the list
  // is rearranged.
  gui::Response r = ui.interact(rect, gui::Id("unnamed-face").with(face.photo).with(face.index), gui::Sense::click());
  // What the grid shows of it (the rows scroll under the bottom bar).
  widgets::register_widget(ui.ctx(), "unnamed-face:" + key, rect.intersect(ui.clip_rect()));
  std::optional<gui::Response> strip;
  const gui::Rect strip_rect(gui::pos2(rect.min.x, rect.max.y - 20), rect.max);
  if (face.suggestion) {
    strip = ui.interact(strip_rect, gui::Id("unnamed-accept").with(face.photo).with(face.index), gui::Sense::click());
    widgets::register_widget(ui.ctx(), "unnamed-accept:" + key, strip_rect);
  }
  const gui::Painter p = ui.painter();
  const gui::CornerRadius round = gui::CornerRadius::same(3);
  p.rect_filled(rect, round, t.cell_raised);
  // Kept from going below zero because converting a negative float to an unsigned integer is
  // undefined. A tile of 80.5 points at a scale of 2 asks for 161 pixels.
  const std::uint64_t px = static_cast<std::uint64_t>(std::max(0.0f, std::ceil(scale * rect.width())));
  if (const render::Tex* tex = faces::face_picture(app, face.photo, geom::Rect{face.x0, face.y0, face.x1, face.y1}, px))
    p.image(tex->handle.id(), rect, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)), gui::Color32::from_rgb(255, 255, 255));
  const bool hovered = r.hovered || (strip && strip->hovered);
  // Selection takes precedence over hover, so a selected tile keeps its blue frame under the
  // pointer.
  if (selected) {
    p.rect(rect, round, gui::Color32::from_rgba_premultiplied(15, 28, 55, 55),
           gui::Stroke{2, gui::Color32::from_rgb(110, 160, 255)});
    const gui::Pos2 c(rect.min.x + 13, rect.min.y + 13);
    p.circle_filled(c, 9, gui::Color32::from_rgb(70, 130, 255));
    const gui::Stroke tick{1.8f, gui::Color32::from_rgb(255, 255, 255)};
    p.line_segment(gui::pos2(c.x - 4, c.y), gui::pos2(c.x - 1, c.y + 3), tick);
    p.line_segment(gui::pos2(c.x - 1, c.y + 3), gui::pos2(c.x + 4, c.y - 3), tick);
  } else if (hovered) {
    p.rect_stroke(rect, round, gui::Stroke{1, gui::Color32::from_rgb(255, 255, 255)});
  }
  if (face.suggestion) {
    p.rect_filled(strip_rect, gui::CornerRadius::same(0), gui::Color32::from_rgba_premultiplied(0, 0, 0, 165));
    // The name is cut 18 points short of the tile's width, which leaves room for the inset of 5
    // and the question mark added after the cut.
    p.with_clip_rect(strip_rect)
        .text(gui::pos2(rect.min.x + 5, strip_rect.center().y), gui::Align2::left_center(),
              people::fit(ui.ctx(), *face.suggestion, rect.width() - 18, 11.5f) + "?",
              gui::FontId::proportional(11.5f), gui::Color32::from_rgb(225, 225, 225));
    if (strip->hovered) gui::on_hover_text(*strip, i18n::fill(i18n::tr("Name this face {}"), {*face.suggestion}));
    if (strip->is_clicked()) {
      // Names this face alone, whatever else is selected. The return keeps the same click from
      // also toggling the tile.
      name(app, {{face.photo, face.index}}, *face.suggestion);
      return;
    }
  }
  if (r.is_clicked()) click(f, list, at, ui.ctx().input().modifiers.shift);
}

// Draws nothing without a selection and drops the typed text, so that a later selection starts
// with an empty field.
void naming_bar(OmbrevalisApp& app, gui::Ui& ui) {
  faces::FaceUi& f = app.faces;
  if (f.selection.empty()) {
    f.name.clear();
    return;
  }
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  // A copy, as the selection itself is cleared once the naming succeeds.
  const std::vector<FaceKey> picked(f.selection.begin(), f.selection.end());  // sorted by photo, then index
  // A shared suggestion counts only if all the selected faces in the list have the same one. Ann
  // and Ann give Ann; Ann and Bob, or Ann and a face without a suggestion, give none.
  std::optional<std::string> common;
  bool mixed = false;
  if (f.unnamed)
    for (const UnnamedFace& u : f.unnamed->faces) {
      if (!f.selection.contains({u.photo, u.index})) continue;
      if (!u.suggestion) mixed = true;
      else if (!common) common = u.suggestion;
      else if (*common != *u.suggestion) mixed = true;
    }
  // Done after the loop, since a differing face may come after common was set.
  if (mixed) common.reset();
  // The widgets below only note the wish; it is carried out at the end, after they have read the
  // selection and the text.
  std::optional<std::string> chosen;
  bool clear = false;
  ui.horizontal([&](gui::Ui& row) {
    row.add_space(16);
    const std::size_t n = picked.size();
    gui::widgets::LabelOptions o;
    o.color = t.text;
    gui::widgets::label(row, i18n::fill(i18n::tr_count(n, "{} face selected", "{} faces selected"), {std::to_string(n)}), o);
    text_field::TextField field("field:unnamedName", f.name);
    field.width = 240;
    field.hint_text = common ? *common : faces::tr("Name…");
    // The request holds for one frame; left set, it would pull the cursor back into the field
    // every time.
    field.focus_now = f.focus_name;
    f.focus_name = false;
    const auto out = field.show(row);
    const std::string typed = trimmed(f.name);
    // Typed text wins over the shared suggestion, so Enter in an empty field accepts the name
    // shown as the hint. With neither, Enter does nothing.
    const std::string candidate = !typed.empty() ? typed : common ? *common : std::string();
    if (out.outcome == text_field::Outcome::Submitted && !candidate.empty()) chosen = candidate;
    if (out.outcome == text_field::Outcome::Cancelled) clear = true;
    if (faces::button(row, "unnamed:name", n == 1 ? faces::tr("Name face")
                             : i18n::fill(i18n::tr_count(n, "Name {} face", "Name {} faces"), {std::to_string(n)}),
                      !candidate.empty())
            .is_clicked())
      chosen = candidate;
    if (faces::button(row, "unnamed:clear", faces::tr("Clear")).is_clicked()) clear = true;
  });
  // Read again after the field was shown, so the offers match this frame's text.
  const std::string typed = lower(trimmed(f.name));
  if (!typed.empty()) {
    std::vector<std::string> offers;
    for (const std::string& known : *app.caches.person_names(app.session.catalog)) {
      const std::string l = lower(known);
      // Matches beginnings whatever the case and leaves out a name already typed in full: "an"
      // offers Ann and Anna, "ann" only Anna. The list ends at six offers.
      if (l.starts_with(typed) && l != typed) offers.push_back(known);
      if (offers.size() == 6) break;
    }
    if (!offers.empty())
      ui.horizontal([&](gui::Ui& row) {
        row.add_space(16);
        // A click on an offer names the faces at once and replaces any choice made in the row
        // above.
        for (const std::string& o : offers)
          if (faces::button(row, "unnamed:pick:" + o, o).is_clicked()) chosen = o;
      });
  }
  // Naming comes before clearing if both were asked for in the same frame.
  if (chosen) {
    // A refused name keeps the selection and the text for another try.
    if (name(app, picked, *chosen)) {
      f.selection.clear();
      f.name.clear();
      // Without an anchor the next Shift-click is a plain click and cannot select a range from a
      // face already named.
      f.anchor.reset();
    }
  } else if (clear) {
    f.selection.clear();
    f.name.clear();
    f.anchor.reset();
  }
}

}  // namespace ui::panels::unnamed
