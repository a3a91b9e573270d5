// One sidebar row: geometry, colours, widget names, accessibility, and the
// small shared machinery of the trees (skipping, scroll requests, the
// disclosure triangle, open states, folder comparison).
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "catalog/paths.hpp"
#include "gui/text.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/contrast.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::left {
namespace {

using gui::Color32;
using gui::pos2;
using gui::Rect;
using gui::vec2;
using theme::Tokens;

constexpr float kRowHeight = 29;
constexpr float kLabelSize = 13.5f;
constexpr float kCountSize = 12.5f;
// Keys of the rows whose label row_sensed passes through i18n::tr. A row with a key outside this
// list shows its label as given, so a new built-in source needs its key here to be translated.
constexpr std::array<std::string_view, 5> kSourceKeys = {"all", "picks", "missing", "recentlyAdded",
                                                         "recentlyDeleted"};

// The infinite wrap width keeps the text on one line, so the x size is its full natural width. The
// colour plays no part in the measurement.
float text_width(gui::Context& ctx, std::string_view text, float size) {
  return ctx.layout(std::string(text), gui::FontId::proportional(size), Color32(), INFINITY)->size().x;
}

// Widths of the labels and counts of rows skipped out of sight, so that a
// long tree costs a lookup per hidden row, not a text layout. Kept for one
// font size and zoom; emptied when it grows past 200,000 texts. The hidden
// rows of the last frame, in their order, come first: a tree that did not
// change finds each label where it was, compared but not hashed.
struct WidthMemo {
  // is_transparent, together with std::equal_to<>, lets find take a string_view directly; without
  // the pair, each lookup would have to build a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Seen {
    std::string label;
    float width = 0;
  };
  float pixels_per_point = 0;
  std::unordered_map<std::string, float, Hash, std::equal_to<>> widths[2];  // labels, counts
  // -1 marks a count not measured yet, as a real width is never negative.
  std::vector<float> small_counts = std::vector<float>(1 << 16, -1.0f);     // counts below 65,536
  std::vector<Seen> order;                                                 // labels by hidden row
};

// Finds the width by text, or measures it once and keeps it. Labels and counts have separate maps
// because they are set in different sizes: the text "12" as a folder label is wider than "12" as a
// count.
float memo_width(gui::Context& ctx, WidthMemo& memo, std::string_view text, bool count) {
  auto& map = memo.widths[count ? 1 : 0];
  if (auto it = map.find(text); it != map.end()) return it->second;
  // Emptied before the insert, so the text measured now is kept even when the limit was passed.
  if (map.size() > 200000) map.clear();
  const float w = text_width(ctx, text, count ? kCountSize : kLabelSize);
  map.emplace(std::string(text), w);
  return w;
}

// count_text_width: the width of a row's count, small counts remembered by value.
float count_text_width(gui::Context& ctx, WidthMemo& memo, std::uint64_t count) {
  // Points into the vector, which is never resized, so it is still good after memo_width returns.
  // Count 65,535 is the last one kept here; 65,536 gives null and relies on the map in memo_width
  // alone.
  float* known = count < memo.small_counts.size() ? &memo.small_counts[count] : nullptr;
  if (known && *known >= 0) return *known;
  char digits[24];
  // A 64-bit count has at most 20 digits, so 24 characters are enough and to_chars cannot run out
  // of room.
  const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
  const float w = memo_width(ctx, memo, std::string_view(digits, static_cast<std::size_t>(end - digits)), true);
  if (known) *known = w;
  return w;
}

// label_width: the width of the `n`th hidden row's label.
float label_width(gui::Context& ctx, WidthMemo& memo, std::size_t n, std::string_view label) {
  // The label is compared as well as the position: when a row is added or a folder closes, the
  // later labels shift, miss here and are written again at their new places.
  if (n < memo.order.size() && memo.order[n].label == label) return memo.order[n].width;
  const float w = memo_width(ctx, memo, label, false);
  if (n < 200000) {
    // n can lie well past the end, because skipped runs and skip_rows advance the row number
    // without noting labels. The resize fills the places between with blank entries.
    if (n >= memo.order.size()) memo.order.resize(n + 1);
    memo.order[n].label.assign(label);
    memo.order[n].width = w;
  }
  return w;
}

// Gives the memo for the present zoom. On a change of zoom a new object replaces the old one
// rather than being emptied in place, so a HiddenRows that already holds the old one can go on
// using it.
std::shared_ptr<WidthMemo> width_memo(gui::Context& ctx) {
  static const gui::Id memo_id = memory_id("left-width-memo");
  auto& memo = ctx.data().get_or_default<std::shared_ptr<WidthMemo>>(memo_id);
  if (!memo || memo->pixels_per_point != ctx.pixels_per_point()) {
    memo = std::make_shared<WidthMemo>();
    memo->pixels_per_point = ctx.pixels_per_point();
  }
  return memo;
}

const gui::Id& scroll_request_id() {
  static const gui::Id id = memory_id("left-scroll-to-row");
  return id;
}

// Tells whether the request `asked` names the row prefix + name. Only the row's side is lowered,
// so a request must be stored in lower case: "a:bc" matches "A:" with "Bc", while "A:bc" matches
// nothing. The sizes are compared first, which spares most rows the building of a string.
bool same_key(std::string_view asked, std::string_view prefix, std::string_view name) {
  if (asked.size() != prefix.size() + name.size()) return false;
  return asked == lower_ascii(std::string(prefix).append(name));
}

std::optional<float> visible_right(gui::Context& ctx) {
  static const gui::Id id = memory_id("left-visible-right");
  return ctx.data().get<float>(id);
}

}  // namespace

gui::Id memory_id(std::string_view name) { return gui::Id(name); }

// Changes only the bytes A to Z. UTF-8 letters beyond ASCII pass through untouched and the length
// stays the same, which the size check in same_key depends on.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Cuts a rectangle to the clip's left and right edges and leaves its height alone. With a clip
// from 0 to 200, a row from 10 to 300 becomes 10 to 200. One from 250 to 300 would shrink to
// nothing, so it comes back unchanged.
Rect in_sight(const gui::Ui& ui, Rect r) {
  const Rect clip = ui.clip_rect();
  const float x0 = std::clamp(r.min.x, clip.min.x, clip.max.x), x1 = std::clamp(r.max.x, clip.min.x, clip.max.x);
  return x1 > x0 ? Rect(pos2(x0, r.min.y), pos2(x1, r.max.y)) : r;
}

// Applies the rule by which row_sensed shows or drops a label, without laying one out. A label
// that fits whole is readable however short it is; one that must be cut has to keep at least
// kLeastLabel, ellipsis included.
bool readable_in(const widgets::TextWidths& widths, float room) {
  if (widths.width() <= room) return true;
  if (room < kLeastLabel || widths.x.empty()) return false;
  return widths.x[widths.longest_from(0, room - widths.ellipsis)] + widths.ellipsis >= kLeastLabel;
}

// The width a row asks for. 42 is where the label starts, the label counts for 140 at most so that
// one long name cannot claim a huge sidebar, and 18 is the right margin. A 200 wide label with a
// 20 wide count, no indent and no mark gives 42 + 140 + 18 + 20 + 16 = 236.
float row_width(float indent, float label_width, bool mark, std::optional<float> count_width) {
  return indent + 42 + std::min(label_width, 140.0f) + 18 + (mark ? 12.0f : 0.0f) +
         (count_width ? *count_width + 16 : 0.0f);
}

// A missing count gives the name alone, while a count of zero is still spoken. In English, "Picks"
// with 3 reads "Picks, 3 photos".
std::string accessible_name(std::string_view name, std::optional<std::uint64_t> count) {
  if (!count) return std::string(name);
  return i18n::fill(i18n::tr_count(*count, "{}, {} photo", "{}, {} photos"), {name, std::to_string(*count)});
}

bool scroll_asked(gui::Ui& ui, std::string_view key) {
  const std::string* asked = ui.ctx().data().get_ptr<std::string>(scroll_request_id());
  return asked && same_key(*asked, key, {});
}

// The runs of rows last seen wholly out of sight, by run.
struct RunSkip {
  // Supplied by the caller of hidden_run; the stored figures count only while it is equal.
  std::uint64_t key = 0;
  float height = 0, widest = 0;
  std::size_t hidden = 0;
};
using RunSkips = std::unordered_map<gui::Id, RunSkip>;

// The map is replaced, not cleared, once it has passed 100,000 runs. Frames holding the old map
// through their shared_ptr keep a valid one.
std::shared_ptr<RunSkips> run_skips(gui::Context& ctx) {
  static const gui::Id id = memory_id("left-run-skips");
  auto& skips = ctx.data().get_or_default<std::shared_ptr<RunSkips>>(id);
  if (!skips || skips->size() > 100000) skips = std::make_shared<RunSkips>();
  return skips;
}

// What one HiddenRows gathers while its rows are walked. out_of_sight, hidden_run and skip_rows
// reach it through t_hidden, so the callers need not pass it along.
struct HiddenRows::Frame {
  std::shared_ptr<WidthMemo> memo;
  std::shared_ptr<RunSkips> runs;
  // A copy taken when the HiddenRows is made; it decides for that object's whole life whether runs
  // may be skipped.
  std::optional<std::string> asked;
  std::size_t seen = 0;   // hidden rows so far
  std::size_t shown = 0;  // rows that were not hidden
  float widest = 0;
};

namespace {
// The frame of the innermost HiddenRows alive on this thread, or null when there is none.
thread_local HiddenRows::Frame* t_hidden = nullptr;
}  // namespace

// Makes this object's frame the current one and remembers the previous one in outer_. Nested
// objects must therefore end in the reverse order of their making, as scoped locals do.
HiddenRows::HiddenRows(gui::Ui& ui) : ui_(ui), frame_(std::make_unique<Frame>()), outer_(t_hidden) {
  gui::Context& ctx = ui.ctx();
  frame_->memo = width_memo(ctx);
  frame_->runs = run_skips(ctx);
  if (const std::string* asked = ctx.data().get_ptr<std::string>(scroll_request_id())) frame_->asked = *asked;
  t_hidden = frame_.get();
}

bool HiddenRows::scroll_requested() const { return frame_->asked.has_value(); }

// Starts measuring a run on its own: the widest value is set aside in the mark and zeroed, while
// the counters run on and are subtracted later. Each begin needs its end, or the width set aside
// is lost.
HiddenRows::Mark HiddenRows::begin() {
  Mark m{frame_->widest, frame_->seen, frame_->shown};
  frame_->widest = 0;
  return m;
}

// Returns the run's own figures and folds its width back into the total. With 180 before the run
// and 150 within it, the run reports 150 and the frame goes on with 180.
HiddenRows::Run HiddenRows::end(const Mark& m) {
  Run r{frame_->widest, frame_->seen - m.seen, frame_->shown - m.shown};
  frame_->widest = std::max(m.widest, frame_->widest);
  return r;
}

// Stands in for something out of sight whose height and width the caller already knows, counting
// it as a single hidden row whatever its height.
void HiddenRows::skip(gui::Ui& ui, float height, float widest) {
  ui.allocate_space(vec2(ui.available_width(), height));
  frame_->widest = std::max(frame_->widest, widest);
  ++frame_->seen;  // noted at the end like any hidden row
}

// The widths of all hidden rows reach note_width as one maximum here, not row by row. With no
// hidden row there is nothing to note, as shown rows note their own width in row_sensed.
HiddenRows::~HiddenRows() {
  t_hidden = outer_;
  if (frame_->seen > 0) note_width(ui_, frame_->widest);
}

// Runs body, or only reserves its space when the run was wholly hidden last time, has the same key
// and still lies outside the view. The key must change with whatever alters the run's rows, height
// or widths, since body is not consulted on a skip. With a scroll request pending body always
// runs, because the row asked for may be inside.
void hidden_run(gui::Ui& ui, gui::Id run, std::uint64_t key, const std::function<void()>& body) {
  HiddenRows::Frame* f = t_hidden;
  if (!f || f->asked) {
    body();
    return;
  }
  // The frame owns a share of this map, so the reference survives even if run_skips puts a new map
  // in place during body.
  RunSkips& runs = *f->runs;
  if (auto it = runs.find(run); it != runs.end() && it->second.key == key) {
    const RunSkip& s = it->second;
    const Rect extent = Rect::from_min_size(ui.cursor(), vec2(ui.available_width(), s.height));
    if (!extent.intersects(ui.clip_rect())) {
      ui.allocate_space(vec2(ui.available_width(), s.height));
      f->widest = std::max(f->widest, s.widest);
      // Adds the rows body would have counted, so the hidden rows after this run keep their
      // numbers and still find their labels in the memo's order.
      f->seen += s.hidden;
      return;
    }
  }
  const float widest = f->widest;
  // body moves the frame's counters on, so the values before it are needed to tell what this run
  // added.
  const std::size_t seen = f->seen, shown = f->shown;
  const float before = ui.cursor().y;
  f->widest = 0;
  body();
  const float run_widest = f->widest;
  f->widest = std::max(widest, run_widest);
  const float height = ui.cursor().y - before;
  // Recorded only if no row was shown and at least one was hidden. A run partly in view is
  // forgotten, since its shown rows did not add their widths to the frame. The map is looked up
  // anew because body may hold nested runs that changed it.
  if (f->shown == shown && f->seen > seen && height > 0)
    runs[run] = RunSkip{key, height, run_widest, f->seen - seen};
  else
    runs.erase(run);
}

namespace {

// What a shown row drew last time, by its interaction id: the texts laid
// out (count, label, the label shortened to its room) and the names it is
// registered under. Each part is used again only while what it came from
// is unchanged (texts, colours, room), so a still tree lays out no text.
// The galleys stay valid while the font cache holds its entries: a probe
// text laid out once a frame comes back as the same galley until the cache
// is dropped (a new zoom, a full atlas) or the sidebar missed a frame.
struct RowPaint {
  std::string key;
  std::string source_name, label_name, count_name;
  std::string label;
  Color32 label_colour;
  std::shared_ptr<const gui::Galley> label_galley;
  // -1 means no shortened label has been made; the room worked out in row_sensed is never below 0,
  // so it cannot match by chance.
  float room = -1;
  std::shared_ptr<const gui::Galley> shown_galley;  // the label shortened to `room`, if it had to be
  std::uint64_t count = 0;
  Color32 count_colour;
  std::shared_ptr<const gui::Galley> count_galley;
};

struct RowPaints {
  // Starts at the largest value so that the first call is taken as a new pass and lays out the
  // probe.
  std::uint64_t pass = ~std::uint64_t{0};
  std::shared_ptr<const gui::Galley> probe;
  std::unordered_map<gui::Id, RowPaint> rows;
};

// Rows are dropped only on the first call of a pass. A RowPaint reference obtained later in that
// pass stays valid, since adding entries to an unordered_map does not move the existing ones.
RowPaints& row_paints(gui::Context& ctx) {
  static const gui::Id id = memory_id("left-row-paints");
  auto& held = ctx.data().get_or_default<std::shared_ptr<RowPaints>>(id);
  if (!held) held = std::make_shared<RowPaints>();
  RowPaints& m = *held;
  if (m.pass != ctx.cumulative_pass_nr()) {
    m.pass = ctx.cumulative_pass_nr();
    auto probe = ctx.layout("0", gui::FontId::proportional(kCountSize), Color32(), INFINITY);
    // A different galley pointer for the same text means the font cache was dropped, and the kept
    // galleys with it. The size limit clears away rows that are no longer drawn.
    if (probe != m.probe || m.rows.size() > 20000) m.rows.clear();
    m.probe = std::move(probe);
  }
  return m;
}

// Gives the row's kept paint, started afresh when the id now belongs to another key. The empty
// source_name marks a new entry: an empty key would equal the default key, and the names would
// then never be built.
RowPaint& row_paint(gui::Context& ctx, gui::Id id, std::string_view key) {
  RowPaint& rp = row_paints(ctx).rows[id];
  if (rp.key != key || rp.source_name.empty()) {
    rp = RowPaint{};
    rp.key.assign(key);
    rp.source_name = "source:" + rp.key;
    rp.label_name = "label:" + rp.key;
    rp.count_name = "count:" + rp.key;
  }
  return rp;
}

// tokens: the theme in force, read in place (the frame sets it before any
// row is drawn).
const Tokens& tokens(gui::Context& ctx) {
  if (const Tokens* t = ctx.data().get_ptr<Tokens>(gui::Id())) return *t;
  static const Tokens charcoal = Tokens::get_or_charcoal(ctx);
  return charcoal;
}

}  // namespace

// The colour of a row's count. A zero is fainter, but faded_readable weighs it against the three
// grounds a row can have: plain, chosen and hovered.
Color32 count_colour(const Tokens& t, bool zero) {
  if (!zero) return t.text_muted;
  // Worked out once per theme.
  struct Kept {
    Color32 muted, surface;
    Color32 faded;
  };
  static thread_local std::optional<Kept> kept;
  if (!kept || kept->muted != t.text_muted || kept->surface != t.surface) {
    // The same hover fill that row_sensed paints, laid over the surface to get the colour actually
    // seen behind the text.
    const Color32 hovered = widgets::over(widgets::times(t.control_hover, 0.6f), t.surface);
    kept = Kept{t.text_muted, t.surface,
                widgets::faded_readable(t.text_muted, t.surface, 0.45, {t.surface, t.surface_sunken, hovered})};
  }
  return kept->faded;
}

// Draws one row and returns its response. Space is given out from the right edge inwards: the
// count first, then the label mark, and the label takes what is left, so `c` and `mark` must be
// settled before `room`. Texts come from the RowPaint and are laid out again only when their
// source changed.
gui::Response row_sensed(gui::Ui& ui, bool show_counts, const Row& row) {
  gui::Context& ctx = ui.ctx();
  const bool source_row = std::find(kSourceKeys.begin(), kSourceKeys.end(), row.key) != kSourceKeys.end();
  const std::string_view label = source_row ? i18n::tr(row.label) : row.label;
  const Tokens& t = tokens(ctx);
  const std::string_view key = row.key;

  Rect r = ui.allocate_space(vec2(ui.available_width(), kRowHeight));
  // The id is built from the key, so two rows in one Ui need different keys; it also selects the
  // row's RowPaint.
  gui::Response resp = ui.interact(r, ui.id().with("row").with(key), row.sense);
  RowPaint& paint = row_paint(ctx, resp.id, key);
  // A row can answer a scroll request only by being drawn, which is why out_of_sight lets the
  // requested row through.
  if (scroll_asked(ui, key)) ctx.scroll_to_rect(r);
  widgets::register_widget(ctx, paint.source_name, in_sight(ui, r));
  if (ctx.accessibility_wanted())
    resp.widget_info(gui::Role::ListItem,
                     accessible_name(row.accessible_name ? std::string_view(*row.accessible_name) : label, row.count),
                     std::nullopt, row.selected);

  // The row may reach further right than the visible part of the sidebar. Count, mark and
  // highlight keep to the visible edge when one is stored, else to the row's own.
  const float rr = std::min(r.max.x, visible_right(ctx).value_or(r.max.x));
  // The max stops the rectangle from turning inside out: with the row at 0 and rr at 10, the right
  // edge is 8 rather than 2, giving zero width.
  Rect highlight(pos2(r.min.x + 8, r.min.y), pos2(std::max(rr - 8, r.min.x + 8), r.max.y));
  gui::Painter p = ui.painter();
  if (row.selected) {
    p.rect_filled(highlight, gui::CornerRadius::same(4), t.surface_sunken);
    widgets::register_widget(ctx, "highlight:" + paint.key, highlight);
  } else if (resp.hovered) {
    p.rect_filled(highlight, gui::CornerRadius::same(4), widgets::times(t.control_hover, 0.6f));
  }
  const float cy = r.center().y;
  icons::paint_with(p, Rect::from_min_size(pos2(r.min.x + 18 + row.indent, cy - 8), vec2(16, 16)), row.icon,
                    row.selected ? t.text_strong : t.icon);

  // Stays null when no count is drawn; the drawing and the width note further down both test it.
  const std::shared_ptr<const gui::Galley>* count = nullptr;
  float c = rr - 18;
  if (show_counts && row.count) {
    const Color32 colour = count_colour(t, *row.count == 0);
    // The colour is part of the galley, so a new theme or a change between zero and non-zero needs
    // a new layout even for the same digits.
    if (!paint.count_galley || paint.count != *row.count || paint.count_colour != colour) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, *row.count).ptr;
      paint.count_galley = ctx.layout(std::string(digits, end), gui::FontId::proportional(kCountSize), colour, INFINITY);
      paint.count = *row.count;
      paint.count_colour = colour;
    }
    // Past the icon only: a sidebar too narrow for it shows the icon alone.
    if (rr - 18 - paint.count_galley->size().x >= r.min.x + 38 + row.indent) {
      count = &paint.count_galley;
      c = rr - 18 - (*count)->size().x;
    }
  }
  float mark = 0;
  // The dot covers c - 10 to c - 2, and the 12 kept in `mark` moves the label's end clear of it.
  if (row.label_mark) {
    gui::Pos2 centre(c - 6, cy);
    p.circle_filled(centre, 4, *row.label_mark);
    widgets::register_widget(ctx, "labelMark:" + paint.key, Rect::from_center_size(centre, vec2(8, 8)));
    mark = 12;
  }
  const gui::FontId font = gui::FontId::proportional(kLabelSize);
  const Color32 label_colour = row.selected ? t.text_strong : t.text;
  if (!paint.label_galley || paint.label != label || paint.label_colour != label_colour) {
    paint.label.assign(label);
    paint.label_colour = label_colour;
    paint.label_galley = ctx.layout(paint.label, font, label_colour, INFINITY);
    // The shortened label was cut from the old text or colour, so it goes too.
    paint.shown_galley.reset();
    paint.room = -1;
  }
  const float full = paint.label_galley->size().x;
  // With the row starting at 0, rr at 220, a 20 wide count, no mark and no indent, c is 182 and
  // the room is 182 - 8 - 42 = 132.
  const float room = std::max((c - mark - 8) - (r.min.x + 42 + row.indent), 0.0f);
  const std::shared_ptr<const gui::Galley>* shown = &paint.label_galley;
  // Too little room even for a cut label: only the icon stays, and the name is given on hover. A
  // label that fits whole gets no hover text.
  if (full > room && room < kLeastLabel) {
    gui::on_hover_text(resp, paint.label);
    shown = nullptr;
  } else if (full > room) {
    if (!paint.shown_galley || paint.room != room) {
      const std::string cut = widgets::elide_head(ctx, label, font, room);
      paint.shown_galley = ctx.layout(cut, font, label_colour, INFINITY);
      paint.room = room;
    }
    // A cut that keeps too little of the name leaves the icon alone.
    shown = paint.shown_galley->size().x >= kLeastLabel ? &paint.shown_galley : nullptr;
    gui::on_hover_text(resp, paint.label);
  }
  if (shown) {
    // As Painter::text places a text by its left centre.
    const Rect drawn = gui::Align2::left_center().anchor_size(pos2(r.min.x + 42 + row.indent, cy), (*shown)->size());
    p.galley(drawn.min, *shown);
    widgets::register_widget(ctx, paint.label_name, drawn);
  }
  // Notes the label's full width, not the shortened one, so a narrow sidebar does not make the row
  // seem to need less.
  note_width(ui, row_width(row.indent, full, row.label_mark.has_value(),
                           count ? std::optional<float>((*count)->size().x) : std::nullopt));
  if (count) {
    gui::Pos2 at(c, cy - (*count)->size().y / 2);
    p.galley(at, *count);
    widgets::register_widget(ctx, paint.count_name, Rect::from_min_size(at, (*count)->size()));
  }
  return resp;
}

// Returns true when the row lies outside the view: its space is then reserved and its width noted,
// and the caller must not draw it. On false nothing was reserved and the caller draws it. Prefix
// and name together must give the key row_sensed would get, or a scroll request would miss the
// row.
bool out_of_sight(OmbrevalisApp& app, gui::Ui& ui, std::string_view prefix, std::string_view name,
                  std::string_view label, float indent, std::uint64_t count, bool mark) {
  const Rect probe = Rect::from_min_size(ui.cursor(), vec2(ui.available_width(), kRowHeight));
  if (probe.intersects(ui.clip_rect())) {
    // Tells hidden_run that the run it is walking cannot be skipped as a whole.
    if (t_hidden) ++t_hidden->shown;
    return false;
  }
  gui::Context& ctx = ui.ctx();
  HiddenRows::Frame* frame = t_hidden;
  // Outside any HiddenRows a temporary one serves this single row; its destructor notes the width
  // on return.
  std::optional<HiddenRows> own;
  if (!frame) {
    own.emplace(ui);
    frame = t_hidden;
  }
  // The requested row is drawn although it is out of view, and counts as shown.
  if (frame->asked && same_key(*frame->asked, prefix, name)) {
    ++frame->shown;
    return false;
  }
  ui.allocate_space(vec2(ui.available_width(), kRowHeight));
  WidthMemo& memo = *frame->memo;
  const std::optional<float> cw =
      app.state.showCounts ? std::optional(count_text_width(ctx, memo, count)) : std::nullopt;
  const float w = row_width(indent, label_width(ctx, memo, frame->seen++, label), mark, cw);
  if (!std::isnan(w)) frame->widest = std::max(frame->widest, w);
  return true;
}

// Splits n equal rows from the cursor on into hidden, visible and hidden ones: `before` is the
// first visible row and `after` the one past the last. Of 10 rows with 3 to 6 in view the result
// is 3 and 7; with none in view both are 10. No value means the rows must be tried one by one.
std::optional<Stretch> stretch_in_view(gui::Ui& ui, std::size_t n) {
  HiddenRows::Frame* f = t_hidden;
  if (!f || f->asked || n == 0) return std::nullopt;
  // The rows' tops as allocate_space moves them, tried against the view as
  // out_of_sight tries each.
  const Rect clip = ui.clip_rect();
  const float w = ui.available_width(), gap = ui.spacing().item_spacing.y;
  gui::Pos2 at = ui.cursor();
  Stretch s{n, n};
  // The tops are added up step by step rather than multiplied out, since the rounding could differ
  // and put a row at the edge on the wrong side.
  for (std::size_t i = 0; i < n; ++i, at.y = (at.y + kRowHeight) + gap) {
    if (!Rect::from_min_size(at, vec2(w, kRowHeight)).intersects(clip)) continue;
    if (s.before == n) s.before = i;
    s.after = i + 1;
  }
  if (s.before == n) s.after = n;
  return s;
}

// Moves the cursor past `rows` hidden rows in one step, with `widest` the largest of their widths.
// Without a HiddenRows it does nothing, matching stretch_in_view, which gives no stretch then.
void skip_rows(gui::Ui& ui, std::size_t rows, float widest) {
  HiddenRows::Frame* f = t_hidden;
  if (rows == 0 || !f) return;
  const float gap = ui.spacing().item_spacing.y;
  const gui::Pos2 start = ui.cursor();
  float top = start.y;
  // Finds the top of the last row. Three rows from 100 with a gap of 4 have tops at 100, 133 and
  // 166, so the space ends at 195.
  for (std::size_t i = 1; i < rows; ++i) top = (top + kRowHeight) + gap;
  const float x0 = ui.max_rect().min.x;
  ui.advance_cursor_after_rect(Rect(pos2(x0, start.y), pos2(x0 + ui.available_width(), top + kRowHeight)));
  f->seen += rows;
  if (!std::isnan(widest)) f->widest = std::max(f->widest, widest);
}

// The width out_of_sight would note for such a row, without moving the cursor or counting it. It
// looks the label up by text, as the row has no place in the hidden order here.
float hidden_row_width(OmbrevalisApp& app, gui::Ui& ui, std::string_view label, float indent, std::uint64_t count,
                       bool mark) {
  gui::Context& ctx = ui.ctx();
  // Holds a share of the memo during the call, as without a frame nothing else here keeps it
  // alive.
  std::shared_ptr<WidthMemo> held = t_hidden ? t_hidden->memo : width_memo(ctx);
  WidthMemo& memo = *held;
  const std::optional<float> cw =
      app.state.showCounts ? std::optional(count_text_width(ctx, memo, count)) : std::nullopt;
  return row_width(indent, memo_width(ctx, memo, label, false), mark, cw);
}

namespace {

// The shared body of the menu entries. `text` is shown as given, so callers translate it first,
// while the tip is translated here.
bool menu_button_row(gui::Ui& menu, const std::string& text, const std::string& name, bool enabled,
                     std::string_view tip) {
  bool clicked = false;
  menu.add_enabled_ui(enabled, [&](gui::Ui& row) {
    gui::Response r = row.button(text);
    widgets::register_shown(row, name, r.rect);
    if (!tip.empty()) gui::on_hover_text(r, std::string(i18n::tr(tip)));
    clicked = r.is_clicked();
  });
  return clicked;
}

}  // namespace

// Without a name the entry is registered under its untranslated label, so the name is the same in
// every language.
bool menu_entry(gui::Ui& menu, std::string_view label, bool enabled, std::string_view name, std::string_view tip) {
  return menu_button_row(menu, std::string(i18n::tr(label)), name.empty() ? "rowMenu:" + std::string(label) : std::string(name),
                         enabled, tip);
}

bool menu_plain(gui::Ui& menu, const std::string& text, std::string_view name, bool enabled) {
  return menu_button_row(menu, text, std::string(name), enabled, {});
}

gui::Response submenu(gui::Ui& menu, std::string_view label, std::string_view name,
                      const std::function<void(gui::Ui&)>& fn) {
  const gui::Response r = gui::menu_button(menu, std::string(i18n::tr(label)), fn);
  widgets::register_shown(menu, std::string(name), r.rect);
  return r;
}

void row_menu(const gui::Response& target, const std::function<void(gui::Ui&)>& body) {
  gui::context_menu(target, [&](gui::Ui& menu) {
    // A fixed width: separators would otherwise span the window.
    gui::Ui inner = menu.child_ui(Rect::from_min_size(menu.cursor(), vec2(240, INFINITY)), gui::Layout::top_down());
    body(inner);
    // Drawing in a child Ui does not move the parent's cursor; without this the menu would not
    // grow around its entries.
    menu.advance_cursor_after_rect(inner.min_rect());
  });
}

bool open_state(gui::Context& ctx, gui::Id id, bool fallback) { return ctx.data().get<bool>(id).value_or(fallback); }
// Stores the state and moves the epoch on, even when the value is the same as before. States must
// be written through here for open_epoch to reflect them.
void set_open_state(gui::Context& ctx, gui::Id id, bool open) {
  ctx.data().insert<bool>(id, open);
  ++ctx.data().get_or_default<std::uint64_t>(memory_id("left-open-epoch"));
}

// 0 until the first state is set.
std::uint64_t open_epoch(gui::Context& ctx) { return ctx.data().get<std::uint64_t>(memory_id("left-open-epoch")).value_or(0); }

// Draws the triangle for a row already drawn, whose rectangle it needs. A click changes the
// caller's `open` and the stored state together, so the triangle and the rows drawn after it show
// the new state in the same frame.
gui::Response tree_toggle(gui::Ui& ui, const gui::Response& row, gui::Id state_id, bool& open,
                          std::string_view widget_name, float indent) {
  const Tokens t = Tokens::get_or_charcoal(ui.ctx());
  // The triangle and the place it answers in lie between the highlight's
  // left edge and the row's icon, so a chosen row's highlight holds them.
  const gui::Pos2 c(row.rect.min.x + 13 + indent, row.rect.center().y);
  const Rect hit(pos2(row.rect.min.x + 8 + indent, row.rect.min.y), pos2(row.rect.min.x + 18 + indent, row.rect.max.y));
  gui::Response r = ui.interact(hit, gui::Id("triangle").with(state_id), gui::Sense::click());
  widgets::register_widget(ui.ctx(), std::string(widget_name), hit);
  if (r.is_clicked()) {
    open = !open;
    set_open_state(ui.ctx(), state_id, open);
  }
  const Color32 colour = r.hovered ? t.text_strong : t.text_muted;
  // y grows downwards, so an open folder's triangle points down and a closed one's points right.
  std::vector<gui::Pos2> pts =
      open ? std::vector<gui::Pos2>{pos2(c.x - 4, c.y - 2), pos2(c.x + 4, c.y - 2), pos2(c.x, c.y + 3)}
           : std::vector<gui::Pos2>{pos2(c.x - 2, c.y - 4), pos2(c.x + 3, c.y), pos2(c.x - 2, c.y + 4)};
  ui.painter().add(gui::Shape::convex_polygon(std::move(pts), colour, gui::Stroke()));
  // Names what a click will do, not the present state.
  r.widget_info(gui::Role::Button, std::string(i18n::tr(open ? "Collapse" : "Expand")));
  return r;
}

// Equal spellings are settled without working out folder keys, which are needed only when the
// texts differ.
bool same_folder(std::string_view a, std::string_view b) {
  return a == b || catalog::query::folder_key(a) == catalog::query::folder_key(b);
}

// The stored value is itself optional; nothing stored and an empty value stored both come back as
// no rectangle.
std::optional<gui::Rect> pinned_rect(gui::Context& ctx) {
  auto v = ctx.data().get<std::optional<Rect>>(memory_id("left-pinned-rect"));
  return v ? *v : std::nullopt;
}

}  // namespace ui::panels::left
