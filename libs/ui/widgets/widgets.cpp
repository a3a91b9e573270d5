/*
 * Draws the small widgets of an immediate-mode interface: fitted text, buttons, dropdowns,
 * segmented choices, star ratings and section rows. A widget takes its space, asks the toolkit for
 * interaction, notes its name and rectangle in a list kept in the context's data store, then
 * paints if visible and returns what happened, leaving the change of state to the caller. A second
 * list pairs names with the text on show and fills only while accessibility is wanted. Both lists
 * grow until taken, which empties them for the next frame. Text that is too wide is laid out again
 * with an ellipsis, and layouts can be kept by slot between passes until the fonts' probe changes.
 */
#include "ui/widgets/widgets.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "gui/containers.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/theme.hpp"

namespace ui::widgets {
namespace {

using gui::Color32;
using gui::CornerRadius;
using gui::Pos2;
using gui::pos2;
using gui::Rect;
using gui::Response;
using gui::Stroke;
using gui::vec2;
using theme::Tokens;

// Keys into the context's data store. The lists and the Escape mark live there rather than in
// globals, so two contexts never see each other's entries.
const gui::Id kRegistryId("zv-registry");
const gui::Id kLabelsId("zv-registry-labels");
const gui::Id kEscapeId("zv-escape-taken");

std::string str(std::string_view s) { return std::string(s); }

std::shared_ptr<const gui::Galley> single_line(gui::Context& ctx, std::string_view text, const gui::FontId& font,
                                               Color32 colour) {
  return ctx.fonts().layout_no_wrap(std::string(text), font, colour);
}

void paint_centered(gui::Ui& ui, Rect rect, const std::shared_ptr<const gui::Galley>& g, Color32 colour) {
  ui.painter().galley(rect.center() - g->size() * 0.5f, g, colour);
}

}  // namespace

// Scales all four premultiplied channels, alpha included, rounding to the nearest and clamping to
// a byte. A factor below 1 therefore fades the colour as well as darkening it: 200 at 0.7 gives
// 140. Above 1 a channel stops at the top: 250 at 1.15 would be 287.5 and gives 255.
Color32 times(Color32 c, float k) {
  auto ch = [&](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(std::floor(static_cast<double>(v) * k + 0.5), 0.0, 255.0));
  };
  return Color32::from_rgba_premultiplied(ch(c.r), ch(c.g), ch(c.b), ch(c.a));
}

// ---------------------------------------------------------------------------
// Registry, Escape, text fitting

// A popup laid out unseen while its place is found is not where it will
// be drawn: its widgets are listed once it is drawn.
void register_shown(gui::Ui& ui, std::string id, Rect rect) {
  // The part the window shows, where a click at its middle reaches it.
  constexpr float kLeast = 2;
  const Rect seen = rect.intersect(ui.clip_rect());
  // A widget with less than two points left in either direction counts as hidden: a row scrolled
  // until one point of it remains is not listed, since its middle would be no useful place to
  // click.
  if (seen.width() < kLeast || seen.height() < kLeast) return;
  register_widget(ui.ctx(), std::move(id), seen);
}

// Appends without looking for an earlier entry of the same name, so the list keeps drawing order
// and may hold duplicates. The early return comes before the store is touched, so an unseen pass
// leaves no trace.
void register_widget(gui::Context& ctx, std::string id, Rect rect) {
  if (ctx.drawing_unseen()) return;
  ctx.data().get_or_default<Registry>(kRegistryId).emplace_back(std::move(id), rect);
}

// Takes a literal as it is, so that its string is built inside the new entry and not at all during
// an unseen pass.
void register_widget(gui::Context& ctx, const char* id, Rect rect) {
  if (ctx.drawing_unseen()) return;
  ctx.data().get_or_default<Registry>(kRegistryId).emplace_back(id, rect);
}

// The names of a frame's cells are written straight into their entries
// (most fit the string's own room): a grid registers every cell it shows.
void register_widget(gui::Context& ctx, std::string_view kind, std::string_view id, Rect rect) {
  if (ctx.drawing_unseen()) return;
  auto& [name, at] = ctx.data().get_or_default<Registry>(kRegistryId).emplace_back();
  // Sizes the string once and writes both parts into it without first filling it with zeros. The
  // callback must return the final length, here the same as the length asked for.
  name.resize_and_overwrite(kind.size() + id.size(), [&](char* p, std::size_t) {
    std::memcpy(p, kind.data(), kind.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // zero.
    if (!id.empty()) std::memcpy(p + kind.size(), id.data(), id.size());
    return kind.size() + id.size();
  });
  at = rect;
}

// Names a widget by kind and number without a temporary string: "cell:" and 42 give "cell:42". The
// largest 64-bit number has 20 digits, so the 24-byte buffer cannot run out and the error code
// needs no check. The view into the buffer is copied before the function returns.
void register_numbered(gui::Context& ctx, std::string_view kind, std::uint64_t n, Rect rect) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  register_widget(ctx, kind, std::string_view(digits, static_cast<std::size_t>(end - digits)), rect);
}

// Records the text as it appears on screen, cut or whole. Callers that must build that text first
// test accessibility_wanted themselves, because the test here comes too late to save them the
// work.
void label_widget(gui::Context& ctx, std::string_view id, std::string_view text) {
  if (!ctx.accessibility_wanted() || ctx.drawing_unseen()) return;
  ctx.data().get_or_default<Labels>(kLabelsId).emplace_back(std::string(id), std::string(text));
}

// Swaps the list out and leaves an empty one in the store, so a second call before anything new is
// labelled returns nothing.
Labels take_labels(gui::Context& ctx) {
  Labels out;
  if (Labels* l = ctx.data().get_ptr<Labels>(kLabelsId)) std::swap(out, *l);
  return out;
}

// The count serves as a mark: taken before some widgets are drawn and given to forget_registered
// afterwards, it removes just the entries added in between. It is zero while no list exists yet.
std::size_t registered(gui::Context& ctx) {
  const Registry* r = ctx.data().get_ptr<Registry>(kRegistryId);
  return r ? r->size() : 0;
}

// Entries are only ever added at the end, so cutting the tail undoes the latest ones. A count at
// or above the present size changes nothing, which also covers a list taken since the mark was
// made.
void forget_registered(gui::Context& ctx, std::size_t count) {
  if (Registry* r = ctx.data().get_ptr<Registry>(kRegistryId); r && r->size() > count)
    r->erase(r->begin() + static_cast<std::ptrdiff_t>(count), r->end());
}

Registry take_registry(gui::Context& ctx) {
  Registry out;
  if (Registry* r = ctx.data().get_ptr<Registry>(kRegistryId)) {
    // The swap moves the whole list out without copying its strings. The list in the store stays,
    // now empty, so marks taken before this call no longer fit it.
    std::swap(out, *r);
    // The next frame registers about as many widgets: room for them at once.
    r->reserve(out.size());
  }
  return out;
}

// Marks Escape as used by storing the number of the current pass. Nothing has to clear the mark:
// escape_taken compares it with the pass now running, so it lapses by itself when the next pass
// begins.
void take_escape(gui::Context& ctx) { ctx.data().insert<std::uint64_t>(kEscapeId, ctx.cumulative_pass_nr()); }

bool escape_taken(gui::Context& ctx) {
  auto frame = ctx.data().get<std::uint64_t>(kEscapeId);
  return frame && *frame == ctx.cumulative_pass_nr();
}

// Lays text out on one row no wider than the width. The cut may fall inside a word, so a long name
// without spaces still shows its beginning, and a newline does not start a second row. The width
// is raised to at least 1, which keeps zero or negative room from reaching the layout.
std::shared_ptr<const gui::Galley> one_line(gui::Context& ctx, std::string_view text, const gui::FontId& font,
                                            Color32 colour, float width) {
  gui::LayoutJob job = gui::LayoutJob::single_line(std::string(text), font, colour);
  job.wrap.max_width = std::max(width, 1.0f);
  job.wrap.max_rows = 1;
  job.wrap.break_anywhere = true;
  job.break_on_newline = false;
  return ctx.layout_job(std::move(job));
}

namespace {
// hover_text: the tooltip of a fitted text, if it has one.
void hover_text(const Response& hover, std::string_view text, bool cut, std::string_view tooltip) {
  // The whole text comes first when it was cut, with the tooltip on a line below it. Uncut text
  // shows only the tooltip, and with neither reason no tooltip is attached.
  if (cut)
    gui::on_hover_text(hover, tooltip.empty() ? str(text) : str(text) + "\n" + str(tooltip));
  else if (!tooltip.empty())
    gui::on_hover_text(hover, str(tooltip));
}
}  // namespace

// Fits text into an area that belongs to another widget: the caller's response carries the
// tooltip, and nothing is registered or made interactive here. The layout is done even when
// nothing will be painted, because the returned rectangle and the cut flag depend on it.
FittedText fitted_text(gui::Ui& ui, const Response& hover, Rect area, gui::Align2 align, std::string_view text,
                       const gui::FontId& font, Color32 colour, std::string_view tooltip) {
  gui::Context& ctx = ui.ctx();
  auto g = single_line(ctx, text, font, colour);
  FittedText out;
  // Half a point of slack keeps rounding from cutting text that fits: in an area of 100, a width
  // of 100.4 stays whole and 101 is cut.
  if (g->size().x > area.width() + 0.5f) {
    g = one_line(ctx, text, font, colour, area.width());
    out.cut = true;
  }
  out.rect = align.align_size_within(area, g->size());
  if (ui.is_visible()) ui.painter().galley(out.rect.min, g, colour);
  hover_text(hover, text, out.cut, tooltip);
  return out;
}

// Fits text as a widget of its own, with a hover response over the text's rectangle instead of the
// whole area. It is listed as "text:" and the id, so the id must be unique within the parent for
// the toolkit to tell the responses apart.
FittedText fitted_text(gui::Ui& ui, std::string_view id, Rect area, gui::Align2 align, std::string_view text,
                       const gui::FontId& font, Color32 colour, std::string_view tooltip) {
  gui::Context& ctx = ui.ctx();
  auto g = single_line(ctx, text, font, colour);
  const bool cut = g->size().x > area.width() + 0.5f;
  if (cut) g = one_line(ctx, text, font, colour, area.width());
  const Rect rect = align.align_size_within(area, g->size());
  const Response hover = ui.interact(rect, ui.id().with("fitted").with(id), gui::Sense::hover());
  const std::string name = "text:" + str(id);
  register_shown(ui, name, rect);
  if (ctx.accessibility_wanted()) {
    // A screen reader reads it whole.
    hover.widget_info(gui::Role::Label, str(text));
    // The galley does not hand back its cut text, so the shown string is worked out again from
    // character widths. That means another layout, made only while accessibility is wanted.
    label_widget(ctx, name, cut ? elide_end(text, TextWidths::measure(ctx, text, font), area.width()) : str(text));
  }
  if (ui.is_visible()) ui.painter().galley(rect.min, g, colour);
  hover_text(hover, text, cut, tooltip);
  return {rect, cut};
}

FittedText fitted_label(gui::Ui& ui, std::string_view id, std::string_view text, const gui::FontId& font,
                        Color32 colour, float max_width, std::string_view tooltip) {
  const gui::Vec2 natural = single_line(ui.ctx(), text, font, colour)->size();
  // The narrowest of the text, the caller's limit and the room left wins, with a floor of one
  // point. Text 80 wide with a limit of 200 and 60 left gets 60, and fitted_text then cuts it.
  const float width = std::max(std::min({natural.x, max_width, ui.available_width()}), 1.0f);
  const Rect area = ui.allocate_space(vec2(width, natural.y));
  return fitted_text(ui, id, area, gui::Align2::left_center(), text, font, colour, tooltip);
}

// Lets text wrap over a limited number of rows, at least one, and takes the space the laid-out
// rows need. The galley itself reports whether something was left out. Unlike the one-line form,
// it lists its full rectangle, not just the part inside the clip.
FittedText fitted_rows(gui::Ui& ui, std::string_view id, std::string_view text, const gui::FontId& font,
                       Color32 colour, std::size_t rows, float max_width) {
  gui::Context& ctx = ui.ctx();
  const float width = std::max(std::min(ui.available_width(), max_width), 1.0f);
  auto g = ctx.fonts().layout_simple(text, font, colour, width, std::max<std::size_t>(rows, 1));
  const bool cut = g->elided;
  const Rect rect = ui.allocate_space(g->size());
  const Response hover = ui.interact(rect, ui.id().with("fitted").with(id), gui::Sense::hover());
  const std::string name = "text:" + str(id);
  register_widget(ctx, name, rect);
  if (ctx.accessibility_wanted()) {
    // What the rows show: the text up to the end of the last, then "…".
    const std::size_t end = g->rows.empty() ? 0 : std::min(g->rows.back().byte_end, text.size());
    label_widget(ctx, name, cut ? str(text.substr(0, end)) + "\u2026" : str(text));
  }
  if (ui.is_rect_visible(rect)) ui.painter().galley(rect.min, g, colour);
  hover_text(hover, text, cut, {});
  return {rect, cut};
}

namespace {

// One remembered layout together with everything it was made from. A layout may be reused only if
// text, font, colour and width all still match, because the slot names a place on screen, not its
// content.
struct KeptGalley {
  bool used = false;  // a slot of the table holds an entry
  gui::Id slot;
  std::string text;
  gui::FontId font;
  Color32 colour;
  float width = 0;  // NaN: laid out as ctx.layout does
  // The last pass that asked for this slot. Trimming goes by it, so an entry whose pass is not
  // renewed is dropped first.
  std::uint64_t pass = 0;
  std::shared_ptr<const gui::Galley> galley;
};

// KeptGalleys: the kept layouts by slot, in a table with open addressing
// (slot ids are already well mixed), a power of two long and at most half
// full.
struct KeptGalleys {
  // Starts at a number no real pass reaches, so the first use always counts as a new pass and
  // takes the probe.
  std::uint64_t pass = ~std::uint64_t{0};
  std::shared_ptr<const gui::Galley> probe;
  std::uint64_t generation = 0;  // counts the probe's changes
  std::vector<KeptGalley> table;
  std::size_t size = 0;

  // Finds the entry of a slot or claims a free one, whose galley is still null and so tells the
  // caller to lay it out. The returned reference holds only until the next call, as growing moves
  // the entries.
  KeptGalley& at(gui::Id slot) {
    // Doubles the table before it would be more than half full: with 64 places the 33rd entry
    // needs 2 * 33 = 66 and brings 128. An empty table starts at 64. The free places are what ends
    // the search below, and the power of two is what lets the mask stand in for a remainder.
    if (2 * (size + 1) > table.size()) rebuild(std::max<std::size_t>(64, 2 * table.size()), 0);
    const std::size_t mask = table.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(slot.value()) & mask;; i = (i + 1) & mask) {
      KeptGalley& e = table[i];
      if (!e.used) {
        e.used = true;
        e.slot = slot;
        ++size;
        return e;
      }
      if (e.slot == slot) return e;
    }
  }
  // rebuild: the entries drawn since `since` in a table of `length`.
  void rebuild(std::size_t length, std::uint64_t since) {
    // Every survivor is placed afresh, even if the length stays the same. Freeing a place in the
    // old table would not do: at() stops at the first free place, so a hole would hide entries
    // that had been pushed past it. The length must be a power of two and larger than the number
    // of entries kept, or the search for a free place would not end.
    std::vector<KeptGalley> old = std::move(table);
    table.clear();
    table.resize(length);
    size = 0;
    const std::size_t mask = length - 1;
    for (KeptGalley& e : old) {
      // Dropping an entry gives up only the table's share of its galley. A caller still holding
      // the pointer keeps the layout alive.
      if (!e.used || e.pass < since) continue;
      std::size_t i = static_cast<std::size_t>(e.slot.value()) & mask;
      while (table[i].used) i = (i + 1) & mask;
      table[i] = std::move(e);
      ++size;
    }
  }
  // Leaves a table of length zero, which at() enlarges to 64 on its next call before it uses the
  // mask.
  void clear() {
    table.clear();
    size = 0;
  }
};

// kept_galleys: the context's table, its probe taken once per pass.
KeptGalleys& kept_galleys(gui::Context& ctx) {
  static const gui::Id id("widgets-kept-galleys");
  // The store holds a shared pointer rather than the table, so the table keeps its address even if
  // the store moves its values about.
  auto& held = ctx.data().get_or_default<std::shared_ptr<KeptGalleys>>(id);
  if (!held) held = std::make_shared<KeptGalleys>();
  KeptGalleys& k = *held;
  const std::uint64_t pass = ctx.cumulative_pass_nr();
  // The rest of the pass skips this block, so the probe costs one layout per pass. Trimming
  // happens here too, once more than 4096 entries are held: in pass 100 those last used in pass 98
  // or later stay. For the first two passes the limit is 0, since subtracting 2 would wrap around.
  if (k.pass != pass) {
    k.pass = pass;
    auto probe = ctx.layout("0", gui::FontId::proportional(12), Color32(), INFINITY);
    // Compares pointers, not contents: another galley for the same short text is taken to mean
    // that the fonts were set up anew, which makes every kept layout stale. The old probe is still
    // held at this point, so a new galley cannot happen to have its address. On first use the held
    // probe is null, which moves the generation on from 0.
    if (probe != k.probe) {
      k.clear();
      ++k.generation;
    }
    k.probe = std::move(probe);
    // Slots not drawn for a while go.
    if (k.size > 4096) k.rebuild(k.table.size(), pass < 2 ? 0 : pass - 2);
  }
  return k;
}

KeptGalley& kept_slot(gui::Context& ctx, gui::Id slot) {
  KeptGalleys& k = kept_galleys(ctx);
  KeptGalley& e = k.at(slot);
  // Renewing the pass on every request is what keeps a slot in use from being trimmed, whether or
  // not its layout has to be made again.
  e.pass = k.pass;
  return e;
}

// NaN never equals itself, so a plain comparison would report two unlimited widths as different.
bool same_width(float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; }

}  // namespace

// Lets a caller that stores its own measurements notice when they are out of date: it keeps this
// number beside them and measures again once it differs. Asking also takes the pass's probe if
// nothing has done so yet.
std::uint64_t fonts_generation(gui::Context& ctx) { return kept_galleys(ctx).generation; }

// Returns the slot's layout without wrapping, made again only if something it depends on has
// changed. NaN in the width marks this kind of layout. A slot shared with kept_one_line would be
// laid out anew at each switch, so each place should have its own.
std::shared_ptr<const gui::Galley> kept_text(gui::Context& ctx, gui::Id slot, std::string_view text,
                                             const gui::FontId& font, Color32 colour) {
  KeptGalley& e = kept_slot(ctx, slot);
  if (!e.galley || !std::isnan(e.width) || e.text != text || e.colour != colour || !(e.font == font)) {
    e.text.assign(text);
    e.font = font;
    e.colour = colour;
    e.width = NAN;
    e.galley = ctx.layout(e.text, font, colour, INFINITY);
  }
  return e.galley;
}

// The cut counterpart of kept_text. Widths are compared exactly, so a panel being resized lays its
// text out again at each new width. The width stored is the one asked for, before one_line raises
// it to 1, so that the next comparison matches.
std::shared_ptr<const gui::Galley> kept_one_line(gui::Context& ctx, gui::Id slot, std::string_view text,
                                                 const gui::FontId& font, Color32 colour, float width) {
  KeptGalley& e = kept_slot(ctx, slot);
  if (!e.galley || !same_width(e.width, width) || std::isnan(e.width) || e.text != text || e.colour != colour ||
      !(e.font == font)) {
    e.text.assign(text);
    e.font = font;
    e.colour = colour;
    e.width = width;
    e.galley = one_line(ctx, e.text, font, colour, width);
  }
  return e.galley;
}

// Builds two parallel lists: bytes holds the offsets where the text may be cut, and x the width of
// the text up to each. Both start at 0 and have the same length, and the search functions below
// rely on both being in ascending order.
TextWidths TextWidths::measure(gui::Context& ctx, std::string_view text, const gui::FontId& font) {
  TextWidths w;
  const auto dots = ctx.fonts().layout_no_wrap("…", font, Color32{});
  w.ellipsis = dots->size().x;
  const auto g = ctx.fonts().layout_simple(text, font, Color32{}, INFINITY, std::numeric_limits<std::size_t>::max(),
                                           gui::Align::Min, false);
  // The rows' cursor stops in text order. A right-to-left run has its
  // stops going leftwards: each step counts by its length, so that the
  // widths keep growing along the text.
  w.bytes.reserve(g->graphemes.size());
  w.x.reserve(g->graphemes.size());
  w.bytes.push_back(0);
  w.x.push_back(0);
  for (const gui::Row& row : g->rows) {
    // Forgotten at each row, so that the jump from the end of one row back to the start of the
    // next adds no width. The total runs on across rows as if they stood side by side.
    std::optional<float> last;
    for (const gui::CursorStop& s : row.stops) {
      // For stops at 30, 20 and 10, as in a right-to-left run, the steps are 0, 10 and 10, so the
      // width grows by 20 instead of shrinking.
      const float step = last ? std::fabs(s.x - *last) : 0.0f;
      last = s.x;
      // A stop that does not move on in the text adds its width to the last entry instead of a new
      // one, which keeps the offsets strictly ascending for the binary search.
      if (s.byte <= w.bytes.back()) {
        w.x.back() += step;
        continue;
      }
      w.bytes.push_back(s.byte);
      w.x.push_back(w.x.back() + step);
    }
  }
  // The last entry must stand for the end of the text, since its x serves as the full width. If
  // the stops ended earlier, the end is added here, never narrower than what came before it.
  if (w.bytes.back() != text.size()) {
    w.bytes.push_back(text.size());
    w.x.push_back(std::max(w.x.back(), g->size().x));
  }
  return w;
}

// Builds the same lists from a width function, without a context or fonts. The inner loop steps
// over UTF-8 continuation bytes, so a cut never splits a character: "aé/" gives the offsets 0, 1,
// 3 and 4.
TextWidths TextWidths::of(std::string_view text, const std::function<float(std::string_view)>& character,
                          float ellipsis) {
  TextWidths w;
  w.ellipsis = ellipsis;
  w.bytes.push_back(0);
  w.x.push_back(0);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    w.bytes.push_back(j);
    w.x.push_back(w.x.back() + character(text.substr(i, j - i)));
    i = j;
  }
  return w;
}

// Gives the first boundary at or after the byte. With offsets 0, 1, 3 and 4, byte 2 lies inside a
// character and yields index 2, the boundary at 3. A byte past the end yields the size of the
// list, which is not a valid index.
std::size_t TextWidths::index_at(std::size_t byte) const {
  return static_cast<std::size_t>(std::lower_bound(bytes.begin(), bytes.end(), byte) - bytes.begin());
}

// Returns the furthest boundary reachable from i within the room, or i itself if no character
// fits. With x of 0, 6, 12 and 20, starting at 1 with room for 10 reaches up to 16 and gives 2.
// The room must not be negative, or the result would fall before i.
std::size_t TextWidths::longest_from(std::size_t i, float room) const {
  if (i >= x.size()) return i;
  const auto end = std::upper_bound(x.begin() + static_cast<std::ptrdiff_t>(i), x.end(), x[i] + room);
  return static_cast<std::size_t>(end - x.begin()) - 1;
}

std::string elide_end(std::string_view text, const TextWidths& w, float max_width) {
  if (w.width() <= max_width) return std::string(text);
  const std::size_t k = w.longest_from(0, max_width - w.ellipsis);
  // The width test matters as much as the other: with less room than the ellipsis, the room passed
  // above was negative and k has wrapped round to a huge value. Returning here keeps it from being
  // used as an index.
  if (k == 0 || max_width < w.ellipsis) return "…";
  return std::string(text.substr(0, w.bytes[k])) + "…";
}

std::string elide_head(std::string_view text, const TextWidths& w, float max_width) {
  if (w.width() <= max_width) return std::string(text);
  // From the start, whole parts at a time: "…" and what follows the first
  // slash whose rest fits. The rest only narrows with each slash further
  // on, so the first that fits is found by halving.
  std::vector<std::size_t> slashes;
  for (std::size_t i = text.find('/'); i != std::string_view::npos; i = text.find('/', i + 1)) slashes.push_back(i);
  // Width of the ellipsis plus everything from the given slash on. With 10 points for each
  // character and for the ellipsis, "a/bb/cc.txt" is 110 wide, and its slashes leave 110 and 80. A
  // limit of 90 thus gives "…/cc.txt".
  const auto rest_width = [&](std::size_t byte) { return w.ellipsis + w.width() - w.x[w.index_at(byte)]; };
  const auto first = std::partition_point(slashes.begin(), slashes.end(),
                                          [&](std::size_t s) { return rest_width(s) > max_width; });
  if (first != slashes.end()) return "…" + std::string(text.substr(*first));
  // The last part cut at its end, keeping at least one character of it
  // and never all of it.
  const std::size_t from = slashes.empty() ? 0 : w.index_at(slashes.back() + 1);
  const std::size_t last = w.bytes.size() - 1;
  if (max_width < w.ellipsis || from + 1 >= last) return "…";
  // Reached when not even the last part fits behind an ellipsis. With the same widths and a limit
  // of 60, "cc.txt" has 50 points for its characters and becomes "cc.tx…". Stopping one boundary
  // before the end makes sure the ellipsis stands for something left out.
  const std::size_t k = std::min(w.longest_from(from, max_width - w.ellipsis), last - 1);
  if (k == from) return "…";
  return std::string(text.substr(w.bytes[from], w.bytes[k] - w.bytes[from])) + "…";
}

std::string elide_head(gui::Context& ctx, std::string_view text, const gui::FontId& font, float max_width) {
  return elide_head(text, TextWidths::measure(ctx, text, font), max_width);
}

// ---------------------------------------------------------------------------
// Buttons and rows

namespace {
// text_button_size: a text button around a galley of its label.
gui::Vec2 text_button_size(const gui::Galley& g) { return vec2(std::max(g.size().x + 18, 37.0f), 24); }
}  // namespace

// Tells a caller planning a row how wide text_button will be before any limit applies. It must
// translate the label and use the same font as the button does. The label gets 18 points of margin
// and the button is at least 37 wide: a label of 15 gives 37, one of 30 gives 48.
float text_button_width(gui::Context& ctx, std::string_view label) {
  return text_button_size(*single_line(ctx, i18n::tr(label), Tokens::semibold(11.5f), Tokens::in_force(ctx).text_strong)).x;
}

// Translates the label and leaves the rest to name_button, which shows its text as given and so
// suits names that must not be translated.
Response text_button(gui::Ui& ui, std::string_view id, std::string_view label, bool selected, float max_width,
                     std::string_view tooltip) {
  return name_button(ui, id, i18n::tr(label), selected, max_width, tooltip);
}

Response name_button(gui::Ui& ui, std::string_view id, std::string_view text, bool selected, float max_width,
                     std::string_view tooltip) {
  const Tokens& t = Tokens::in_force(ui.ctx());
  const gui::FontId font = Tokens::semibold(11.5f);
  auto g = single_line(ui.ctx(), text, font, t.text_strong);
  gui::Vec2 size = text_button_size(*g);
  // Never wider than the room its place has.
  max_width = std::min(max_width, ui.room_across());
  // Cut to the room it has, the whole label shows on hover.
  const bool cut = size.x > max_width + 0.5f;
  if (cut) {
    // A cut button takes exactly the room it has, down to 24 points, and narrows its margins from
    // 18 to 10 so that more of the label stays. A label of 100 wants 118; with a limit of 80 the
    // button is 80 wide and the text gets 70.
    size.x = std::max(max_width, 24.0f);
    g = one_line(ui.ctx(), text, font, t.text_strong, size.x - 10);
  }
  auto [rect, r] = ui.allocate_exact_size(size, gui::Sense::click());
  // The toolkit is told the whole text even if it was cut, while the label list below receives the
  // text as painted.
  r.widget_info(gui::Role::Button, text, std::nullopt, selected);
  register_widget(ui.ctx(), "button:", id, rect);
  if (ui.ctx().accessibility_wanted())
    label_widget(ui.ctx(), "button:" + str(id),
                 cut ? elide_end(text, TextWidths::measure(ui.ctx(), text, font), size.x - 10) : str(text));
  if (ui.is_visible()) {
    Color32 fill = selected ? t.control_active : r.hovered ? t.control_hover : t.control;
    ui.painter().rect(rect, CornerRadius::same(4), fill, Stroke{1, t.border_strong});
    paint_centered(ui, rect, g, t.text_strong);
  }
  if (cut)
    gui::on_hover_text(r, tooltip.empty() ? str(text) : str(text) + " \u2014 " + str(tooltip));
  else if (!tooltip.empty())
    gui::on_hover_text(r, str(tooltip));
  return r;
}

Response icon_button(gui::Ui& ui, std::string_view id, icons::Icon icon, bool active, gui::Vec2 size, bool enabled,
                     std::string_view tooltip) {
  const Tokens& t = Tokens::in_force(ui.ctx());
  // A disabled button still takes its space and senses hovering, but cannot report a click.
  auto [rect, r] = ui.allocate_exact_size(size, enabled ? gui::Sense::click() : gui::Sense::hover());
  // Both must hold: the caller's flag, and the response's own state, which can be off although the
  // caller passed true. A button that is not live gets no hover background and no tooltip.
  bool live = enabled && r.enabled;
  // The tip is read by a screen reader and shown on hover: made only then.
  const bool wanted = r.hovered || ui.ctx().accessibility_wanted();
  std::string tip = tooltip.empty() || !wanted ? std::string() : str(i18n::tr(tooltip));
  r.widget_info(gui::Role::Button, tip, std::nullopt, active);
  register_widget(ui.ctx(), "icon:", id, rect);
  if (ui.is_visible()) {
    // The background stops at 32 points a side, while the whole allocated rectangle reacts to the
    // pointer. The icon takes 0.62 of the shorter side up to 22: a button of 28 gets about 17.4,
    // one of 36 gets 22.
    Rect bg = Rect::from_center_size(rect.center(), vec2(std::min(size.x, 32.0f), std::min(size.y, 32.0f)));
    if (active)
      ui.painter().rect_filled(bg, CornerRadius::same(4), t.control_on);
    else if (r.hovered && live)
      ui.painter().rect_filled(bg, CornerRadius::same(4), times(t.control_hover, 0.7f));
    float side = std::min(0.62f * std::min(size.x, size.y), 22.0f);
    Color32 c = !live ? t.text_disabled : active ? t.foreground_max : r.hovered ? t.text_strong : t.icon;
    icons::paint_with(ui.painter(), Rect::from_center_size(rect.center(), gui::Vec2::splat(side)), icon, c);
  }
  if (live && !tip.empty()) gui::on_hover_text(r, tip);
  return r;
}

Response dropdown(gui::Ui& ui, std::string_view id, std::string_view text, const gui::FontId& font,
                  Color32 colour, float max_width) {
  const Tokens& t = Tokens::in_force(ui.ctx());
  auto g = single_line(ui.ctx(), text, font, colour);
  // Never wider than the room its place has.
  max_width = std::min(max_width, ui.room_across());
  // The 20 extra points are the chevron's place: its box runs from 13 to 1 point before the right
  // edge, which leaves 7 between it and the text.
  const bool cut = g->size().x + 20 > max_width + 0.5f;
  if (cut) g = one_line(ui.ctx(), text, font, colour, std::max(max_width - 20, 12.0f));
  // The space follows the galley after cutting, so the chevron stands right behind the text
  // instead of at the far end of the room allowed.
  auto [rect, r] = ui.allocate_exact_size(vec2(g->size().x + 20, std::max(g->size().y, 20.0f)), gui::Sense::click());
  // The toolkit reads the label only for a screen reader: made only then.
  if (ui.ctx().accessibility_wanted()) {
    r.widget_info(gui::Role::ComboBox, str(text));
    // What it shows: cut, with its "…".
    label_widget(ui.ctx(), "dropdown:" + str(id),
                 cut ? elide_end(text, TextWidths::measure(ui.ctx(), text, font), std::max(max_width - 20, 12.0f))
                     : str(text));
  }
  register_shown(ui, "dropdown:" + str(id), rect);
  if (cut) gui::on_hover_text(r, str(text));
  if (ui.is_visible()) {
    Color32 c = r.hovered ? t.text_strong : colour;
    ui.painter().galley(pos2(rect.min.x, rect.center().y - g->size().y * 0.5f), g, c);
    Pos2 centre = rect.center();
    icons::paint_with(ui.painter(), Rect(pos2(rect.max.x - 13, centre.y - 5), pos2(rect.max.x - 1, centre.y + 7)),
                      icons::Icon::ChevronDown, c);
  }
  return r;
}

// Chooses among three arrangements by measured width: all on one line; label and icon on one line
// with the value below; or label, value and icon each on its own line. The dropdown and the icon
// button are created in each of them, so both responses are filled in whichever is used.
ChoiceRow choice_row(gui::Ui& ui, std::string_view id, std::string_view label, std::string_view value,
                     const gui::FontId& value_font, std::string_view icon_id, icons::Icon icon, bool icon_on,
                     std::string_view icon_tip) {
  const Tokens& t = Tokens::in_force(ui.ctx());
  const gui::FontId label_font = gui::FontId::proportional(13);
  const std::string label_id = str(id) + "Label";
  const float gap = ui.spacing().item_spacing.x;
  const float icon_w = 28;
  const float label_w = single_line(ui.ctx(), label, label_font, t.text_muted)->size().x;
  // The 20 points match what dropdown adds for its chevron, so this is the width the uncut
  // dropdown will ask for.
  const float value_w = single_line(ui.ctx(), value, value_font, t.text)->size().x + 20;
  // One line while the label, the value (or 60 points of it) and the icon
  // fit beside one another.
  const bool one_line_fits = label_w + gap + std::min(value_w, 60.0f) + 2 * gap + icon_w <= ui.available_width();
  ChoiceRow out;
  // Used as the last step of a row: laid out from the right, the button lands at the row's end
  // whatever room the label and value left free.
  const auto icon_at_end = [&](gui::Ui& row) {
    row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& right) {
      out.icon = icon_button(right, icon_id, icon, icon_on, vec2(icon_w, icon_w), true, icon_tip);
    });
  };
  // In the narrowest panel the icon goes below the value, where the label
  // would keep too little of itself beside it.
  if (!one_line_fits && label_w > ui.available_width() - icon_w - gap &&
      ui.available_width() - icon_w - gap < 2 * icon_w) {
    (void)fitted_label(ui, label_id, label, label_font, t.text_muted, ui.available_width());
    out.dropdown = dropdown(ui, id, value, value_font, t.text, ui.available_width());
    ui.horizontal(icon_at_end);
    return out;
  }
  ui.horizontal([&](gui::Ui& row) {
    // A single line gives the label its full natural width and lets the value be cut. With the
    // value below, the label itself may be cut so that it stays clear of the icon.
    const float room = row.available_width() - icon_w - (one_line_fits ? 0.0f : gap);
    (void)fitted_label(row, label_id, label, label_font, t.text_muted, one_line_fits ? label_w : room);
    if (one_line_fits) {
      const float value_room = row.available_width() - icon_w - 2 * gap;
      out.dropdown = dropdown(row, id, value, value_font, t.text, value_room);
    }
    icon_at_end(row);
  });
  if (!one_line_fits) out.dropdown = dropdown(ui, id, value, value_font, t.text, ui.available_width());
  return out;
}

std::optional<std::size_t> segmented(gui::Ui& ui, std::string_view id,
                                     const std::vector<std::pair<std::string, std::string>>& items,
                                     std::optional<std::size_t> selected, std::size_t columns) {
  const Tokens& t = Tokens::in_force(ui.ctx());
  columns = std::max<std::size_t>(columns, 1);
  const float gap = 4, cell_h = 24;
  float avail = ui.available_width();
  // Splits the room evenly after taking off the gaps. With 200 points, four columns give 47 each,
  // three give 64 and two give 98. If the widest label is 60 and each cell keeps 8 for margins,
  // four and three columns are too narrow and two are used.
  const auto cell_width = [&](std::size_t n) {
    return std::max((avail - static_cast<float>(n - 1) * gap) / static_cast<float>(n), 24.0f);
  };
  // Fewer columns where a label would not fit its cell: each shows whole
  // while one column leaves it room.
  float widest = 0;
  for (const auto& item : items)
    widest = std::max(widest, single_line(ui.ctx(), i18n::tr(item.first), Tokens::semibold(11.5f), t.text_strong)->size().x);
  while (columns > 1 && cell_width(columns) - 8 < widest) --columns;
  float cell_w = cell_width(columns);
  // Rounds up so that a part-filled last row counts: five items in two columns make three rows.
  // With no items both sizes are zero and the loop below does nothing.
  std::size_t rows = (items.size() + columns - 1) / columns;
  std::size_t first_row = std::min(items.size(), columns);
  gui::Vec2 size(first_row == 0 ? 0 : static_cast<float>(first_row) * cell_w + static_cast<float>(first_row - 1) * gap,
                 rows == 0 ? 0 : static_cast<float>(rows) * cell_h + static_cast<float>(rows - 1) * gap);
  Rect block = ui.allocate_space(size);
  std::optional<std::size_t> out;
  gui::Id base = ui.id().with("segmented").with(id);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [label, key] = items[i];
    float x = block.min.x + static_cast<float>(i % columns) * (cell_w + gap);
    float y = block.min.y + static_cast<float>(i / columns) * (cell_h + gap);
    Rect cell = Rect::from_min_size(pos2(x, y), vec2(cell_w, cell_h));
    // The id comes from the item's key, not its position, so a choice keeps its identity when
    // items are reordered. Keys must differ within one control.
    Response r = ui.interact(cell, base.with(key), gui::Sense::click());
    std::string text = str(i18n::tr(label));
    r.widget_info(gui::Role::RadioButton, text, std::nullopt, selected == i);
    register_widget(ui.ctx(), "button:" + str(id) + "-" + key, cell);
    if (ui.ctx().accessibility_wanted()) label_widget(ui.ctx(), "button:" + str(id) + "-" + key, text);
    // Reports the index clicked, even if it is already selected. The selection passed in is not
    // changed, so the new fill appears only once the caller passes the new index.
    if (r.is_clicked()) out = i;
    if (ui.is_visible()) {
      Color32 fill = selected == i ? t.control_active : r.hovered ? t.control_hover : t.control;
      ui.painter().rect(cell, CornerRadius::same(4), fill, Stroke{1, t.border_strong});
      // A label longer than its cell is cut with "…" and shown whole on hover.
      auto g = one_line(ui.ctx(), text, Tokens::semibold(11.5f), t.text_strong, cell_w - 8);
      paint_centered(ui, cell, g, t.text_strong);
      if (g->elided) gui::on_hover_text(r, text);
    }
  }
  return out;
}

StarsOut stars(gui::Ui& ui, std::string_view id, std::uint8_t rating, float cell) {
  const Tokens& t = Tokens::in_force(ui.ctx());
  Rect row = ui.allocate_space(vec2(cell * 5, cell));
  StarsOut out;
  std::optional<int> hovered;
  std::array<Rect, 5> cells;
  gui::Id base = ui.id().with("stars").with(id);
  const bool described = ui.ctx().accessibility_wanted();
  // All five cells are handled before any is painted, because the star under the pointer decides
  // how the ones before it look: hovering over the fourth fills the first four.
  for (int n = 1; n <= 5; ++n) {
    Rect c = Rect::from_min_size(pos2(row.min.x + cell * static_cast<float>(n - 1), row.min.y), gui::Vec2::splat(cell));
    cells[static_cast<std::size_t>(n - 1)] = c;
    Response r = ui.interact(c, base.with(n), gui::Sense::click());
    if (described) r.widget_info(gui::Role::Button, std::to_string(n) + "★", std::nullopt, n <= rating);
    std::string name;
    // Room for the whole name at once: five characters of prefix, the id, a colon and one digit.
    name.reserve(id.size() + 7);
    name.append("star:").append(id).push_back(':');
    name.push_back(static_cast<char>('0' + n));
    register_widget(ui.ctx(), std::move(name), c);
    if (r.hovered) hovered = n;
    if (r.is_clicked()) {
      out.clicked = true;
      // Clicking the star that equals the rating clears it: with a rating of 3, a click on the
      // third star gives 0 and one on the fifth gives 5.
      out.rating = static_cast<std::uint8_t>(n == rating ? 0 : n);
    }
  }
  if (ui.is_visible()) {
    int filled = hovered.value_or(rating);
    for (int n = 1; n <= 5; ++n) {
      Rect c = cells[static_cast<std::size_t>(n - 1)];
      if (hovered == n) ui.painter().rect_filled(c, CornerRadius::same(4), times(t.control_hover, 0.7f));
      Rect inner = c.shrink(0.12f * cell);
      if (n <= filled)
        icons::paint_with(ui.painter(), inner, icons::Icon::StarFilled, t.icon_strong);
      else
        icons::paint_with(ui.painter(), inner, icons::Icon::Star, t.icon);
    }
  }
  return out;
}

SectionOut section_header(gui::Ui& ui, std::string_view id, std::string_view title, bool open,
                          std::optional<Eye> eye) {
  const Tokens& t = Tokens::in_force(ui.ctx());
  std::string text = str(i18n::tr(title));
  auto [rect, r] = ui.allocate_exact_size(vec2(ui.available_width(), 52), gui::Sense::click());
  r.widget_info(gui::Role::Heading, text, std::nullopt, open);
  register_widget(ui.ctx(), "section:" + str(id), rect);
  if (ui.ctx().accessibility_wanted()) label_widget(ui.ctx(), "section:" + str(id), text);
  SectionOut out{r, std::nullopt};
  // The eye lies on top of the header and may take the hover from it. Testing the rectangle as
  // well keeps the eye from vanishing as the pointer reaches it.
  bool over = r.hovered || ui.rect_contains_pointer(rect);
  if (ui.is_visible()) {
    if (r.hovered) ui.painter().rect_filled(rect, CornerRadius(), times(t.surface, 1.06f));
    Pos2 c = rect.center();
    // Closer to the edge in a narrow panel, leaving the title more room.
    const float chevron = rect.width() < kNarrowPanel ? 12 : 30;
    icons::paint_with(ui.painter(), Rect::from_center_size(pos2(rect.min.x + chevron, c.y), gui::Vec2::splat(14)),
                      open ? icons::Icon::ChevronDown : icons::Icon::ChevronRight, t.text);
    // The title keeps out of the eye's place while the eye is shown, cut
    // with "…".
    const bool eye_shown = eye && (*eye == Eye::Off || over);
    // The eye is 18 wide and centred 34 from the right edge, so it begins 43 in, and ending the
    // title at 47 leaves 4 points between them. The lower limit of 45 from the left keeps the room
    // at least one point wide, as the title starts at 44 or less.
    const Rect room(pos2(rect.min.x + chevron + 14, rect.min.y),
                    pos2(std::max(rect.min.x + 45, rect.max.x - (eye_shown ? 47.0f : 8.0f)), rect.max.y));
    (void)fitted_text(ui, r, room, gui::Align2::left_center(), text, Tokens::semibold(14), t.text_strong);
  }
  // Placed after the header's own interaction, so that the eye is the later of two overlapping
  // widgets. A hidden section always shows its eye, otherwise nothing would hint that it is
  // switched off.
  if (eye && (*eye == Eye::Off || over)) {
    Rect er = Rect::from_center_size(pos2(rect.max.x - 34, rect.center().y), gui::Vec2::splat(18));
    Response e = ui.interact(er, ui.id().with("eye").with(id), gui::Sense::click());
    e.widget_info(gui::Role::CheckBox, text, std::nullopt, *eye == Eye::On);
    register_widget(ui.ctx(), "sectionEye:" + str(id), er);
    if (ui.is_visible()) {
      if (*eye == Eye::On) {
        icons::paint_with(ui.painter(), er, icons::Icon::Eye, t.icon);
      } else {
        icons::paint_with(ui.painter(), er, icons::Icon::Eye, t.text_disabled);
        ui.painter().line_segment(er.left_bottom(), er.right_top(), Stroke{1.5f, t.text_disabled});
      }
    }
    // Carries the state asked for, not the present one, and is set only on a click. The header's
    // own response remains the signal for opening and closing.
    if (e.is_clicked()) out.eye = *eye == Eye::On ? Eye::Off : Eye::On;
  }
  return out;
}

Response flyout_row(gui::Ui& ui, std::string_view id, std::string_view title, icons::Icon icon, bool open) {
  const Tokens& t = Tokens::in_force(ui.ctx());
  std::string text = str(i18n::tr(title));
  Rect row = ui.allocate_space(vec2(ui.available_width(), 40));
  // Closer to the edges in a narrow panel, leaving its title more room.
  const float inset = row.width() < kNarrowPanel ? 4 : 16;
  Rect area(pos2(row.min.x + inset, row.min.y + 4), pos2(row.max.x - inset, row.max.y - 4));
  Response r = ui.interact(area, ui.id().with("flyout").with(id), gui::Sense::click());
  r.widget_info(gui::Role::Button, text, std::nullopt, open);
  register_widget(ui.ctx(), "flyout:" + str(id), area);
  if (ui.ctx().accessibility_wanted()) label_widget(ui.ctx(), "flyout:" + str(id), text);
  if (ui.is_visible()) {
    ui.painter().rect_filled(area, CornerRadius::same(4), r.hovered ? times(t.control_hover, 0.8f) : t.raised);
    float side = area.height() - 8;
    Rect tile = Rect::from_min_size(area.min + vec2(4, 4), gui::Vec2::splat(side));
    // The title ends before the chevron (12 points, 8 in from the end).
    const float gap = inset < 16 ? 6 : 10;
    // Where the icon would leave the title too little room to be read,
    // the title goes without it.
    const bool iconed = area.max.x - 22 - (tile.max.x + gap) >= 40;
    if (iconed) {
      ui.painter().rect_filled(tile, CornerRadius::same(3), times(t.surface, 1.15f));
      icons::paint_with(ui.painter(), tile.shrink(3), icon, t.text);
    } else {
      // Shrinks the tile to no width, so that the title's start, measured from the tile's right
      // edge, moves left into the icon's place without a separate calculation.
      tile.max.x = tile.min.x;
    }
    const Rect room(pos2(tile.max.x + gap, area.min.y), pos2(std::max(tile.max.x + gap + 1, area.max.x - 22), area.max.y));
    (void)fitted_text(ui, r, room, gui::Align2::left_center(), text, Tokens::semibold(13), t.text);
    icons::paint_with(ui.painter(), Rect::from_center_size(pos2(area.max.x - 14, area.center().y), gui::Vec2::splat(12)),
                      open ? icons::Icon::ChevronDown : icons::Icon::TriangleLeft, t.text);
  }
  return r;
}

void divider(gui::Ui& ui) {
  const Tokens& t = Tokens::in_force(ui.ctx());
  Rect r = ui.allocate_space(vec2(ui.available_width(), 1));
  if (ui.is_visible()) ui.painter().rect_filled(r, CornerRadius(), t.divider);
}

// Reads hexadecimal digits as one number and takes red, green and blue from its low 24 bits:
// "#1A2B3C" gives 26, 43 and 60. Text that cannot be read gives mid grey rather than an error, so
// callers always get a colour to paint with.
Color32 hex(std::string_view text) {
  const Color32 grey = Color32::from_rgb(0x80, 0x80, 0x80);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // from_chars accepts no plus sign, so a single one is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return grey;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // Checking the end pointer rejects text that merely begins well: "12xy" stops after two digits
  // and gives grey. The error code covers text without a leading digit and numbers beyond 32 bits.
  if (ec != std::errc() || p != text.data() + text.size()) return grey;
  return Color32::from_rgb(static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v));
}

}  // namespace ui::widgets
