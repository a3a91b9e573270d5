/*
 * Helps the user write file name templates: it draws the tag list, inserts a clicked tag, warns of
 * unknown tags and works out where the first chosen file would land. `tag_toggle` keeps its open
 * state in the context's data under the field's key and returns it, and `tag_help` draws the list
 * for that key. A click there goes to `insert_at_cursor`, which edits the caller's template string
 * directly and updates the text field's stored cursor to match. The example path is computed
 * without drawing or changing anything, from the window's choices and the session's probe cache.
 */
#include "ui/dialogs/import/templates.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <unicode/unistr.h>

#include "engine/files/rename_template.hpp"
#include "engine/session/session.hpp"
#include "engine/store/library.hpp"
#include "gui/containers.hpp"
#include "gui/text_edit.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/import/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs::import {
namespace {

// `tag` is inserted exactly as written here, while `description` is looked up for translation when
// drawn. `aliases` is empty or holds one other spelling, which appears in the hover text.
struct TagRow {
  std::string_view tag, aliases, description;
};
// A row's position becomes part of its button's registered name ("…Tag-0" for the first), so
// inserting or reordering rows renames the buttons after it.
constexpr std::array<TagRow, 14> kTags = {{
    {"{name}", "{filename}", "Original file name without its extension"},
    {"{num}", "", "The number at the end of the original name (IMG_0042 → 0042)"},
    {"{seq}", "{n}", "Sequence number, counting from the start number"},
    {"{seq:3}", "{n:3}", "Sequence number zero-padded to N digits (1–9)"},
    {"{date}", "", "Capture date as YYYYMMDD"},
    {"{date:%Y%m%d_%H%M%S}", "", "Capture date and time in your own format (directives below)"},
    {"{folder}", "", "Name of the folder the original is in"},
    {"{camera}", "", "Camera make and model"},
    {"{lens}", "", "Lens"},
    {"{iso}", "", "ISO speed"},
    {"{rating}", "", "Star rating (0–5)"},
    {"{title}", "", "Title metadata"},
    {"{creator}", "", "Creator metadata"},
    {"{ext}", "", "Original extension without the dot"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kDirectives = {{
    {"%Y", "year, 4 digits"}, {"%y", "year, 2 digits"}, {"%m", "month 01–12"}, {"%d", "day 01–31"},
    {"%H", "hour 00–23"},     {"%M", "minute"},         {"%S", "second"},      {"%%", "a literal %"},
}};
constexpr std::array<std::string_view, 6> kNotes = {
    "The original extension is always added; {ext} only puts it inside the name as well.",
    "A blank template keeps the original names.",
    "{date} is the capture time; a photo without one uses the time it was imported.",
    "Missing metadata ({camera}, {title}…) leaves an empty gap; a name that comes out empty keeps the original name.",
    "Unknown tags stay as typed — check the preview for a {typo}.",
    "Characters not allowed in file names (/ \\ : * ? \" < > |) become -; an existing name gets -1, -2….",
};

// fill_last: the last "{}" of the template filled ("{date:…}" in the
// directives line is text, not a place).
std::string fill_last(std::string_view templ, const std::string& value) {
  const std::size_t at = templ.rfind("{}");
  // Text without a place comes back unchanged and the value is dropped.
  if (at == std::string_view::npos) return std::string(templ);
  return std::string(templ.substr(0, at)) + value + std::string(templ.substr(at + 2));
}

// Counts code points, not UTF-16 units, so a character outside the basic plane counts once.
std::size_t char_count(const icu::UnicodeString& u) { return static_cast<std::size_t>(u.countChar32()); }

// byte_offset: the byte offset of character position `chars` in `text`.
std::size_t byte_offset(const std::string& text, std::size_t chars) {
  // Goes from code points to UTF-16 units to UTF-8 bytes: in "é1", position 1 is one unit and
  // gives byte offset 2. ICU stops at the end of the text when `chars` is too large.
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  const std::int32_t units = u.moveIndex32(0, static_cast<std::int32_t>(chars));
  std::string head;
  u.tempSubString(0, units).toUTF8String(head);
  return head.size();
}

std::size_t chars_before(const std::string& text, std::size_t bytes) {
  // The clamp covers a cursor offset beyond a text that has since become shorter. An offset inside
  // a character still counts it as one, since ICU replaces the broken piece with a single
  // character: byte 1 of "é" gives 1, and `byte_offset` turns that into 2, a proper boundary.
  const std::string head = text.substr(0, std::min(bytes, text.size()));
  return char_count(icu::UnicodeString::fromUTF8(head));
}

void muted(gui::Ui& ui, std::string text, gui::Color32 colour) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = true;
  gui::widgets::label(ui, std::move(text), o);
}

}  // namespace

std::optional<std::string> library_on_disk(const OmbrevalisApp& app) {
  const auto& library = app.session.library;
  // No library and one held in memory both give none, as neither has a folder to show.
  if (!library || dynamic_cast<const engine::library::MemoryLibrary*>(library.get())) return std::nullopt;
  return library->folder().string();
}

float tag_field_width(gui::Ui& ui) {
  // Measures the translated button label, with a width so large that it does not wrap, to leave
  // the button room beside the field. With 300 available, a label 25 wide and spacing 8, the
  // button takes 43 and the field gets 249; a label 15 wide is raised to the 37 minimum.
  const auto g = ui.ctx().layout(std::string(i18n::tr("Tags")), theme::Tokens::semibold(11.5f), gui::Color32{}, 1e9f);
  const float button = std::max(g->size().x + 18, 37.0f);
  return std::max(ui.available_width() - button - ui.spacing().item_spacing.x, 80.0f);
}

bool tag_toggle(gui::Ui& ui, std::string_view key) {
  const gui::Id id = gui::Id(std::string(key)).with("tags-open");
  // The list starts closed, and each key has its own state, so two template fields open and close
  // separately.
  bool open = ui.ctx().data().get<bool>(id).value_or(false);
  const gui::Response r = widgets::text_button(ui, std::string(key) + "Tags", i18n::tr("Tags"), open);
  gui::on_hover_text(r, std::string(i18n::tr("Show the template tags; click one to insert it")));
  // The button was drawn with the old state, but the new one is stored and returned at once, so
  // the caller can show the list in the same frame as the click.
  if (r.is_clicked()) {
    open = !open;
    ui.ctx().data().insert<bool>(id, open);
  }
  return open;
}

void tag_help(gui::Ui& ui, std::string_view key, std::string& templ, gui::Id field) {
  gui::Context& ctx = ui.ctx();
  // `tokens` may be empty and decides between the theme's raised colour and a fixed dark fill; `t`
  // falls back to the charcoal theme, so text colours exist either way.
  const auto tokens = theme::Tokens::get(ctx);
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  gui::Frame frame;
  frame.inner_margin = gui::Margin::same(6);
  frame.radius = gui::CornerRadius::same(4);
  frame.fill = tokens ? tokens->raised : gui::Color32::from_rgb(35, 35, 35);
  frame.show(ui, [&](gui::Ui& box) {
    muted(box,
          std::string(i18n::tr(
              "Click a tag to insert it. Examples are for IMG_0042.CR3 taken 14 Jan 2026, 05:58:48.")),
          t.text_muted);
    // The salt contains the key, which keeps the scroll position of one field's list apart from
    // another's.
    gui::ScrollArea::vertical()
        .id_salt(std::string(key) + "/tags")
        .max_height(170)
        .min_scrolled_height(64)
        .show(box, [&](gui::Ui& inner) {
          gui::Grid(gui::Id(std::string(key)).with("tag-grid"))
              .spacing(gui::vec2(10, 2))
              .show(inner, [&](gui::Grid::Rows& rows) {
                for (std::size_t n = 0; n < kTags.size(); ++n) {
                  const TagRow& row = kTags[n];
                  rows.cell([&](gui::Ui& c) {
                    gui::widgets::ButtonOptions o;
                    o.small = true;
                    const gui::Response b = gui::widgets::button(c, std::string(row.tag), o);
                    widgets::register_widget(ctx, "button:" + std::string(key) + "Tag-" + std::to_string(n), b.rect);
                    std::string aliases(row.aliases);
                    for (std::size_t sp; (sp = aliases.find(' ')) != std::string::npos;) aliases.replace(sp, 1, ", ");
                    gui::on_hover_text(b, row.aliases.empty()
                                              ? std::string(i18n::tr("Insert at the cursor"))
                                              : fill_last(i18n::tr("Insert at the cursor (also written {})"), aliases));
                    // Changes `templ` while the list is being drawn; the loop reads only the
                    // constant table, so the edit does not disturb it.
                    if (b.is_clicked()) insert_at_cursor(ctx, field, templ, row.tag);
                  });
                  rows.cell([&](gui::Ui& c) { muted(c, std::string(i18n::tr(row.description)), t.text); });
                  rows.cell([&](gui::Ui& c) { muted(c, engine::rename::token_example(row.tag), t.text_muted); });
                  rows.end_row();
                }
              });
          std::string directives;
          // Builds one line such as "%Y year, 4 digits · %y year, 2 digits"; only the meanings are
          // translated, as the directives are typed literally.
          for (const auto& [d, meaning] : kDirectives) {
            if (!directives.empty()) directives += " · ";
            directives += std::string(d) + " " + std::string(i18n::tr(meaning));
          }
          muted(inner, fill_last(i18n::tr("{date:…} directives: {}"), directives), t.text_muted);
          for (const auto note : kNotes) muted(inner, "• " + std::string(i18n::tr(note)), t.text_muted);
        });
  });
}

// Replaces the selection, or inserts at the cursor. With "_" selected in "é_x" (bytes 2 to 3),
// inserting "{seq}" gives "é{seq}x" and puts the cursor at byte 7.
void insert_at_cursor(gui::Context& ctx, gui::Id field, std::string& templ, std::string_view tag) {
  gui::TextEditState state = gui::TextEditState::load(ctx, field).value_or(gui::TextEditState());
  const std::size_t count = char_count(icu::UnicodeString::fromUTF8(templ));
  // A field without a stored cursor gets the tag at its end.
  std::size_t from = count, to = count;
  if (const auto range = state.cursor_range()) {
    const std::size_t a = std::min(chars_before(templ, range->primary), count);
    const std::size_t b = std::min(chars_before(templ, range->secondary), count);
    // The primary end may lie before the secondary one when the selection was made backwards, so
    // the two are ordered first.
    from = std::min(a, b);
    to = std::max(a, b);
  }
  // Both offsets are taken before the replacement, while they still fit the text, and both fall on
  // character boundaries, so the result stays valid UTF-8.
  const std::size_t bf = byte_offset(templ, from), bt = byte_offset(templ, to);
  templ.replace(bf, bt - bf, tag);
  // The cursor lands just behind the tag, so tags clicked one after another line up in click
  // order.
  state.set_cursor_range(gui::CursorRange::one(bf + tag.size()));
  state.store(ctx, field);
  // The click went to a button; focus returns to the field so that typing can go on there.
  ctx.memory().request_focus(field);
}

std::optional<std::string> unknown_tags_text(std::string_view templ) {
  const auto unknown = engine::rename::unknown_tokens(templ);
  if (unknown.empty()) return std::nullopt;
  std::string tags;
  // Two unknown tags come out as "{foo} {bar}", and their number picks the singular or plural
  // sentence.
  for (const auto& u : unknown) tags += (tags.empty() ? "" : " ") + u;
  return format(i18n::tr_count(unknown.size(), "Unknown tag {0} stays as typed (see Tags)",
                               "Unknown tags {0} stay as typed (see Tags)"),
                {tags});
}

void unknown_tags_warning(gui::Ui& ui, std::string_view templ) {
  if (auto text = unknown_tags_text(templ)) muted(ui, std::move(*text), theme::Tokens::get_or_charcoal(ui.ctx()).warning);
}

// Gives none when no selectable file is checked or the folder choice cannot be used; otherwise a
// path as text, with no check that it is free.
std::optional<std::string> example_destination(const OmbrevalisApp& app, const ImportDialog& d) {
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < d.candidates.size() && i < d.checked.size(); ++i) {
    if (d.checked[i] && d.selectable(i)) {
      first = i;
      break;
    }
  }
  if (!first) return std::nullopt;
  const auto param = d.organize_param();
  // Two levels: an empty outer value means there is no usable choice and ends the example, while
  // an empty inner one keeps the default Organize.
  if (!param) return std::nullopt;
  engine::import::Organize organize;
  if (*param) {
    auto parsed = engine::import::Organize::parse(**param);
    if (!parsed) return std::nullopt;
    organize = *parsed;
  }
  const ImportCandidate& c = d.candidates[*first];
  // A throwaway photo with id 0 that never enters the catalog; it just carries the values the
  // templates read.
  auto photo = catalog::model::Photo::create(catalog::model::PhotoId(0), catalog::model::FileSource{c.path}, c.name,
                                             c.format, 0, 0, app.session.now());
  photo.captured = c.captured;
  // The cache is the one `poll_scan` stored from the scan. A file without an entry keeps blank
  // metadata, so tags that need it have nothing to show.
  if (const auto probe = app.session.probe_cache.find(c.path); probe != app.session.probe_cache.end()) {
    photo.meta = probe->second.meta;
  }
  const auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; };
  const auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t\r\n\f\v"));
    // For a blank string the search finds nothing, and npos + 1 wraps to 0, so the erase is still
    // valid.
    s.erase(s.find_last_not_of(" \t\r\n\f\v") + 1);
    return s;
  };
  // A blank template keeps the original name; otherwise the example is numbered 1.
  const std::string name = blank(d.rename_template) ? c.name : engine::rename::expand(trim(d.rename_template), photo, 1);
  std::string base;
  if (!blank(d.destination)) {
    // Trailing separators go because each part below brings its own "/". A destination of "/"
    // becomes empty and gets its slash back that way.
    base = trim(d.destination);
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  } else if (auto root = library_on_disk(app)) {
    base = (std::filesystem::path(*root) / "Originals").string();
  } else {
    base = "Originals";
  }
  // With base "/photos", folders "2026" and "01" and name "a.jpg" this gives
  // "/photos/2026/01/a.jpg"; without folders the name follows the base directly.
  std::string out = base;
  for (const auto& folder : organize.folders(photo)) out += "/" + folder;
  return out + "/" + name;
}

}  // namespace ui::dialogs::import
