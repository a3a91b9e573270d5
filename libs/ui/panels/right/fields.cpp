// The info page's metadata text field, the crop page's custom aspect row,
// and the list steps the keywords and versions pages share.
#include <charconv>
#include <cmath>

#include "catalog/catalog.hpp"
#include "catalog/limits.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::right {

// Each key has its branch in meta_value; a key added here without one there would read as empty.
const std::array<MetaField, 12> META_FIELDS{{
    {"Title", "title", 1},
    {"Caption", "caption", 2},
    {"Alt Text", "altText", 2},
    {"Extended Description", "extendedDescription", 3},
    {"Copyright", "copyright", 1},
    {"Rights Usage Terms", "usageTerms", 2},
    {"Copyright Info URL", "copyrightUrl", 1},
    {"Creator", "creator", 1},
    {"Location", "location", 1},
    {"City", "city", 1},
    {"State / Province", "state", 1},
    {"Country", "country", 1},
}};

// An unknown key gives an empty string, not an error.
std::string meta_value(const catalog::model::Meta& m, std::string_view key) {
  if (key == "title") return m.title;
  if (key == "caption") return m.caption;
  if (key == "altText") return m.alt_text;
  if (key == "extendedDescription") return m.extended_description;
  if (key == "copyright") return m.copyright;
  if (key == "usageTerms") return m.usage_terms;
  if (key == "copyrightUrl") return m.copyright_url;
  if (key == "creator") return m.creator;
  if (key == "location") return m.location;
  if (key == "city") return m.city;
  if (key == "state") return m.state;
  if (key == "country") return m.country;
  return {};
}

namespace {

// Unsaved: the text of a field being edited, for the photo it was opened
// on and the photos it will be written to.
struct Unsaved {
  PhotoId photo;
  // Taken when the edit begins, so a selection changed while typing does not send the text to
  // other photos.
  std::vector<PhotoId> ids;
  std::string original, text;
};

json::Value id_list(const std::vector<PhotoId>& ids) {
  json::Array a;
  for (PhotoId id : ids) a.push_back(json::Value(static_cast<std::int64_t>(id.value)));
  return json::Value(std::move(a));
}

// commit: the edit written to its photos; false when it was refused (the
// toast names the field and says why).
bool commit(OmbrevalisApp& app, std::string_view label, std::string_view key, const Unsaved& u) {
  // An unchanged text counts as written, so passing through a field runs no command.
  if (u.text == u.original) return true;
  json::Object args{{std::string(key), u.text}};
  args.insert_or_assign("ids", id_list(u.ids));
  if (auto r = app.run_typed("photo.setMeta", json::Value(std::move(args))); !r) {
    app.notify(std::string(i18n::tr(label)) + ": " + r.error().message, state::ToastKind::error);
    return false;
  }
  return true;
}

}  // namespace

// The field is redrawn from scratch each frame, so the text being typed lives in the context's
// data between frames. It is kept while the field is engaged, and written when the field is
// submitted or loses focus.
void meta_field(OmbrevalisApp& app, gui::Ui& ui, std::string_view label, std::string_view key,
                const std::string& value, std::size_t rows) {
  caption(ui, label);
  gui::Context& ctx = ui.ctx();
  // The id depends on the key and not on the photo, which is why the stored photo has to be
  // compared below.
  const gui::Id buffer = gui::Id("info-field").with(key);
  const PhotoId photo = app.session.active().value_or(PhotoId{});
  std::optional<Unsaved> unsaved = ctx.data().get<Unsaved>(buffer);
  // The field was being edited for another photo: keep that edit for it.
  if (unsaved && unsaved->photo != photo) {
    commit(app, label, key, *unsaved);
    ctx.data().remove<Unsaved>(buffer);
    unsaved.reset();
    // Focus is given up so that typing does not run on into the new photo's field. The id is built
    // from the same name as the field below.
    ctx.memory().surrender_focus(gui::Id("zv-text-field").with("field:" + std::string(key)));
  }
  // An edit under way wins over the stored value, which would otherwise replace the typed text
  // every frame.
  std::string text = unsaved ? unsaved->text : value;
  text_field::TextField f("field:" + std::string(key), text);
  f.label(std::string(i18n::tr(label)));
  f.width = ui.available_width();
  if (rows >= 2) {
    f.multiline = true;
    f.rows = rows;
  }
  // The library's limit for the field: the field takes no more, and says
  // so under it once the text reaches it (a longer paste is cut there).
  const catalog::limits::Field* limit = catalog::limits::field(key);
  if (limit) {
    f.max_length = limit->limit.max;
    f.max_bytes = limit->limit.bytes;
  }
  const text_field::TextFieldResponse r = f.show(ui);
  // Tries one more character: with a limit of 1,000, a text of 999 still has room and one of 1,000
  // brings up the note.
  if (limit && !catalog::limits::fits(text + "x", limit->limit)) {
    // The notes spell the limits out, so a changed constant stops the build here until the texts
    // are changed too.
    static_assert(catalog::limits::kName.max == 1000 && catalog::limits::kLongText.max == 65536,
                  "the window's texts name the limits");
    gui::widgets::LabelOptions o;
    o.color = theme::Tokens::get_or_charcoal(ui.ctx()).text_muted;
    o.font = gui::FontId::proportional(11);
    gui::widgets::label(ui, std::string(i18n::tr(limit->limit.bytes ? "At its limit: a text can be at most 64 KiB."
                                                                     : "At its limit: a text can have at most 1,000 characters.")),
                        o);
  }
  // The first engaged frame fixes the photo and its targets; later ones update the text alone.
  // Otherwise the stored edit is dropped, and this must come before the commit below, which puts a
  // refused edit back.
  if (r.engaged && !r.outcome) {
    if (!unsaved) unsaved = Unsaved{photo, app.session.targets(), value, text};
    unsaved->text = text;
    ctx.data().insert(buffer, *unsaved);
  } else {
    ctx.data().remove<Unsaved>(buffer);
  }
  if (r.outcome == text_field::Outcome::Submitted || r.outcome == text_field::Outcome::FocusLost) {
    Unsaved u = unsaved.value_or(Unsaved{photo, app.session.targets(), value, text});
    // Compared with the value as it is now, not as it was when the edit began.
    u.original = value;
    u.text = text;
    // A refused edit stays in the field, for the user to mend or undo.
    if (!commit(app, label, key, u)) ctx.data().insert(buffer, u);
  }
  ui.add_space(6);
}

// The result points into `text` and is valid only as long as that is; a text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const std::size_t a = text.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return text.substr(a, text.find_last_not_of(ws) - a + 1);
}

// Takes a comma as the decimal mark, so "1,5" is 1.5. The whole text must be a number, so "1.5x"
// is refused; so are zero, negative values and those above 1000.
std::pair<bool, double> read_aspect_side(std::string_view text) {
  std::string s(trim(text));
  for (char& c : s)
    if (c == ',') c = '.';
  double v = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end || s.empty()) return {false, 0.0};
  return {std::isfinite(v) && v > 0 && v <= 1000, v};
}

// Both sides must be valid and their ratio between 0.05 and 20, limits included: 20 by 1 passes,
// while 1000 by 1 is refused although each side is in range.
std::optional<std::array<double, 2>> custom_pair(std::string_view width, std::string_view height) {
  const auto [wok, w] = read_aspect_side(width);
  const auto [hok, h] = read_aspect_side(height);
  if (!wok || !hok) return std::nullopt;
  const double ratio = w / h;
  if (ratio < 0.05 || ratio > 20) return std::nullopt;
  return std::array<double, 2>{w, h};
}

// Edits the two texts in place and returns true in the frame they are to be applied.
bool custom_aspect_row(gui::Ui& ui, std::string& width, std::string& height) {
  bool apply = false;
  ui.horizontal([&](gui::Ui& row) {
    gui::widgets::label(row, std::string(i18n::tr("Custom")));
    const bool enter = row.ctx().input().key_pressed(gui::Key::Enter);
    text_field::TextField w("field:cropCustomW", width);
    w.width = 34;
    w.label(std::string(i18n::tr("Width")));
    const auto rw = w.show(row);
    gui::widgets::label(row, "×");
    text_field::TextField h("field:cropCustomH", height);
    h.width = 34;
    h.label(std::string(i18n::tr("Height")));
    const auto rh = h.show(row);
    // Enter counts only when one of the two fields lost focus in the same frame, so pressing it
    // elsewhere applies nothing.
    if (enter && (rw.response.lost_focus || rh.response.lost_focus)) apply = true;
    if (widgets::text_button(row, "cropCustomApply", "Apply", false).is_clicked()) apply = true;
  });
  return apply;
}

void custom_aspect(OmbrevalisApp& app, gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  const gui::Id id("crop-custom-aspect");
  // The typed texts are kept between frames, starting at 3 by 2.
  auto texts = ctx.data().get<std::pair<std::string, std::string>>(id).value_or(std::pair<std::string, std::string>{"3", "2"});
  if (custom_aspect_row(ui, texts.first, texts.second)) {
    // A pair that is refused leaves the popup open with its texts, ready to be corrected.
    if (auto pair = custom_pair(texts.first, texts.second)) {
      (void)app.run_typed("crop.aspect", json::Object{{"aspect", json::Array{json::Value((*pair)[0]), json::Value((*pair)[1])}}});
      gui::close_popup(ctx);
    }
  }
  ctx.data().insert(id, texts);
}

// Cuts the text at commas and lets the catalog turn each piece into a keyword path. Pieces with an
// empty path are skipped, so "a,,b" gives at most two; order and repeats are kept.
std::vector<std::string> typed_keywords(const catalog::Catalog& catalog, std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With `<=` the piece after a closing comma is read too, as an empty one; `start` then passes
  // the end and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string path = catalog.typed_keyword(text.substr(start, end - start));
    if (!path.empty()) out.push_back(std::move(path));
    start = end + 1;
  }
  return out;
}

// A keyword must reach both numbers: with 3 targets, a count of 3 passes for a total of 3 but not
// for a total of 4.
std::vector<std::string> held_by_all(const std::vector<ChipCount>& chips, std::size_t targets) {
  std::vector<std::string> out;
  for (const ChipCount& c : chips)
    if (c.count >= targets && c.count >= c.total) out.push_back(c.keyword);
  return out;
}

// Each version comes with its index in the full list, so a filtered row still names the right one:
// if the first and third of three are automatic, the indices are 0 and 2. The pointers go into
// `versions` and hold only while that vector is unchanged.
std::vector<std::pair<std::size_t, const catalog::model::Version*>> versions_of_kind(
    const std::vector<catalog::model::Version>& versions, bool automatic) {
  std::vector<std::pair<std::size_t, const catalog::model::Version*>> out;
  for (std::size_t i = 0; i < versions.size(); ++i)
    if (versions[i].auto_saved == automatic) out.emplace_back(i, &versions[i]);
  return out;
}

}  // namespace ui::panels::right
