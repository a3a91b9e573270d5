#include "ui/dialogs/import/body.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <cstdio>
#include <limits>

#include <unicode/unistr.h>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/channel.hpp"
#include "ui/app/render.hpp"
#include "engine/files/rename_template.hpp"
#include "ui/dialogs/import/run.hpp"
#include "ui/dialogs/import/scan.hpp"
#include "ui/dialogs/import/templates.hpp"
#include "ui/dialogs/import/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/panels/presets/presets.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs::import {
namespace {

// The folder dialog of "Choose…" runs on its own thread; its answer is
// taken up on a later frame.
using DestinationPick = std::shared_ptr<Receiver<Paths>>;

gui::Id destination_pick_id() { return panels::left::memory_id("import-destination-pick"); }

void choose_destination(OmbrevalisApp& app, gui::Context& ctx) {
  if (auto open = ctx.data().get<DestinationPick>(destination_pick_id()); open && *open) return;
  auto started = app.services.pick(pick::PickRequest::folder(std::string(i18n::tr("Choose…"))));
  if (!started) {
    app.toast_error(&ctx, started.error());
    return;
  }
  ctx.data().insert<DestinationPick>(destination_pick_id(), std::make_shared<Receiver<Paths>>(std::move(*started)));
  ctx.request_repaint_after(0.25);
}

// poll_destination: the chosen folder, once the dialog answered with one.
void poll_destination(gui::Context& ctx, ImportDialog& d) {
  auto open = ctx.data().get<DestinationPick>(destination_pick_id());
  if (!open || !*open) return;
  DestinationPick pick = *open;
  Paths paths;
  if (pick->recv_now(paths) == Recv::timeout) {
    ctx.request_repaint_after(0.25);
    return;
  }
  ctx.data().remove<DestinationPick>(destination_pick_id());
  if (!paths.empty() && !paths.front().empty()) d.destination = paths.front();
}

constexpr float kCell = 116, kPitchX = 122, kPitchY = 142, kLabelWidth = 78;
const gui::Id kGridBottom("import-grid-bottom");
// Narrower than this (the window's own least width, on a small screen) the
// body is laid out narrow: it scrolls, each row's label stands above its
// controls, the controls wrap and a text or button too wide for a row is
// cut with "…" (whole on hover).
constexpr float kNarrowBelow = 600;
constexpr float kUnbounded = std::numeric_limits<float>::infinity();

void label(gui::Ui& ui, const std::string& text, gui::Color32 colour) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = false;
  gui::widgets::label(ui, text, o);
}

// The labels of the window's rows: their column is as wide as the widest
// in the UI language needs, from 78 to 150 points (the rare row of photos
// in Recently Deleted is left out: its label is cut when longer).
constexpr std::array<std::string_view, 10> kFieldLabels = {"Source",    "Transfer", "Folders", "Template", "Raw files",
                                                           "Rename",    "Album",    "Preset",  "Metadata", "Keywords"};
constexpr float kLabelMaxWidth = 150;
gui::FontId label_font() { return gui::FontId::proportional(12.5f); }

float label_column(gui::Context& ctx) {
  struct Kept {
    i18n::Locale language;
    std::uint64_t fonts;
    float width;
  };
  static thread_local std::optional<Kept> kept;
  const i18n::Locale language = i18n::language();
  const std::uint64_t fonts = widgets::fonts_generation(ctx);
  if (!kept || kept->language != language || kept->fonts != fonts) {
    float widest = 0;
    for (std::string_view l : kFieldLabels)
      widest = std::max(widest, widgets::TextWidths::measure(ctx, i18n::tr(l), label_font()).width());
    kept = Kept{language, fonts, std::clamp(widest + 10, kLabelWidth, kLabelMaxWidth)};
  }
  return kept->width;
}

// label_cell: a row's translated label in the label column (or, laid out
// narrow, across the body), cut with "…" (and whole in its tooltip) when it
// is wider still.
void label_cell(gui::Ui& row, std::string_view text, gui::Color32 colour, bool narrow = false) {
  const float width = narrow ? std::max(row.available_width(), 1.0f) : label_column(row.ctx());
  auto [rect, r] = row.allocate_exact_size(gui::vec2(width, narrow ? 16 : 24), gui::Sense::hover());
  if (!row.is_visible()) return;
  const std::string_view shown = i18n::tr(text);
  auto g = widgets::one_line(row.ctx(), shown, label_font(), colour, width - 6);
  row.painter().galley(gui::pos2(rect.min.x, rect.center().y - g->size().y / 2), g, colour);
  if (g->elided) gui::on_hover_text(r, std::string(shown));
}

// field: a labelled row: the label cell, then the controls; laid out
// narrow, the label above and the controls wrapping below it.
template <class F>
auto field(gui::Ui& ui, bool narrow, std::string_view text, gui::Color32 colour, F&& controls) {
  using R = std::invoke_result_t<F, gui::Ui&>;
  if (narrow) {
    label_cell(ui, text, colour, true);
    ui.add_space(-4);
    if constexpr (std::is_void_v<R>) {
      ui.horizontal_wrapped([&](gui::Ui& row) { controls(row); });
      return;
    } else {
      R out{};
      ui.horizontal_wrapped([&](gui::Ui& row) { out = controls(row); });
      return out;
    }
  }
  if constexpr (std::is_void_v<R>) {
    ui.horizontal([&](gui::Ui& row) {
      label_cell(row, text, colour);
      controls(row);
    });
  } else {
    R out{};
    ui.horizontal([&](gui::Ui& row) {
      label_cell(row, text, colour);
      out = controls(row);
    });
    return out;
  }
}

bool text_line(gui::Ui& ui, std::string_view id, std::string& text, std::string_view hint, float width) {
  text_field::TextField f(id, text);
  f.hint(std::string(i18n::tr(hint)));
  f.width = width;
  return f.show(ui).outcome == text_field::Outcome::Submitted;
}

// muted_text: a wrapping line in a colour, as given (a path, an error);
// muted_line: the same translated.
gui::Response muted_text(gui::Ui& ui, std::string text, gui::Color32 colour) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = true;
  return gui::widgets::label(ui, std::move(text), o);
}
gui::Response muted_line(gui::Ui& ui, std::string_view text, gui::Color32 colour) {
  return muted_text(ui, std::string(i18n::tr(text)), colour);
}

std::string lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The example line, the example's name in its place.
std::string_view example_template() { return i18n::tr("Example: {}"); }

// choose: a drop-down (`dropdown:{id}`) of the choices; true when one was
// chosen, `at` then names it.
bool choose(gui::Ui& ui, std::string_view id, std::size_t& at, const std::vector<std::string>& choices,
            const theme::Tokens& t, float max_width = kUnbounded) {
  gui::Context& ctx = ui.ctx();
  const gui::Id popup = gui::Id("import-choice").with(std::string(id));
  const gui::Response b = widgets::dropdown(ui, id, at < choices.size() ? choices[at] : std::string(),
                                            gui::FontId::proportional(12.5f), t.text, max_width);
  gui::toggle_on_click(b, popup);
  bool changed = false;
  gui::popup_below(ui, popup, b, gui::PopupClose::OnClick, [&](gui::Ui& list) {
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const gui::Response r = list.selectable_label(i == at, choices[i]);
      widgets::register_widget(ctx, "choice:" + std::string(id) + "-" + std::to_string(i), r.rect);
      if (r.is_clicked()) {
        at = i;
        changed = true;
      }
    }
  });
  return changed;
}

bool on(const ImportDialog& d, std::size_t i) { return d.is_checked(i) && d.selectable(i); }

void draw_cell(OmbrevalisApp& app, gui::Ui& ui, ImportDialog& d, std::size_t i, gui::Rect square,
               const theme::Tokens& t) {
  gui::Context& ctx = ui.ctx();
  const ImportCandidate& c = d.candidates[i];
  const gui::Response r = ui.interact(square, gui::Id("import-cell").with(i), gui::Sense::click());
  widgets::register_widget(ctx, "import:" + std::to_string(i), square);
  const gui::Painter& p = ui.painter();
  p.rect_filled(square, gui::CornerRadius::same(3), gui::Color32::from_rgb(0x1e, 0x1e, 0x1e));

  const render::Slot slot = render::Slot::import(static_cast<std::uint32_t>(i));
  const auto tex = app.renderer.textures.find(slot);
  if (tex == app.renderer.textures.end()) {
    if (auto job = app.session.candidate_thumb_job(c, 192, i)) app.renderer.request_quick(slot, std::move(*job), 4);
  } else {
    const float w = static_cast<float>(std::max<std::uint64_t>(tex->second.width, 1));
    const float h = static_cast<float>(std::max<std::uint64_t>(tex->second.height, 1));
    const float k = std::min(108 / w, 108 / h);
    const gui::Rect img = gui::Rect::from_center_size(square.center(), gui::vec2(w * k, h * k));
    p.image(tex->second.handle.id(), img, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)),
            d.selectable(i) ? gui::Color32::from_rgb(255, 255, 255) : gui::Color32::from_rgb(0x6e, 0x6e, 0x6e));
  }
  const bool checked = on(d, i);
  if (checked) p.rect_stroke(square, gui::CornerRadius::same(3), gui::Stroke{2, t.accent});
  const gui::Rect box = gui::Rect::from_min_size(square.min + gui::vec2(6, 6), gui::vec2(16, 16));
  p.rect_filled(box, gui::CornerRadius::same(3), checked ? t.accent : gui::Color32::from_rgba_premultiplied(0, 0, 0, 0x96));
  p.rect_stroke(box, gui::CornerRadius::same(3), gui::Stroke{1, gui::Color32::from_rgb(0xc8, 0xc8, 0xc8)});
  if (checked) {
    const gui::Stroke mark{2, gui::Color32::from_rgb(255, 255, 255)};
    p.line_segment(box.min + gui::vec2(4, 8), box.min + gui::vec2(7, 11), mark);
    p.line_segment(box.min + gui::vec2(7, 11), box.min + gui::vec2(12, 5), mark);
  }
  if (auto b = badge(app, d, i)) {
    auto g = ctx.layout(*b, theme::Tokens::semibold(10), gui::Color32::from_rgb(255, 255, 255),
                        1e9f);
    gui::Rect pill = gui::Rect::from_min_size(gui::pos2(square.max.x - 4 - g->size().x - 8, box.min.y),
                                              g->size() + gui::vec2(8, 4));
    if (pill.min.x < box.max.x + 4) pill = pill.translate(gui::vec2(0, box.height() + 4));
    p.rect_filled(pill, gui::CornerRadius::same(3), gui::Color32::from_rgba_premultiplied(0x93, 0x34, 0x2b, 0xdc));
    p.galley(pill.min + gui::vec2(4, 2), g, gui::Color32::from_rgb(255, 255, 255));
  }
  const auto name = widgets::kept_text(ctx, r.id.with("name"), cell_name(c.name), gui::FontId::proportional(10.5f),
                                       d.selectable(i) ? t.text : t.text_muted);
  p.galley(gui::Align2::left_center().anchor_size(gui::pos2(square.min.x + 2, square.max.y + 9), name->size()).min, name);
  if (r.hovered) gui::on_hover_text(r, hover_text(c));  // the text is made only while it may show
  if (r.is_clicked()) click(d, i, ctx.input().modifiers.shift);
}

void grid(OmbrevalisApp& app, gui::Ui& ui, ImportDialog& d, const theme::Tokens& t, bool narrow) {
  gui::Context& ctx = ui.ctx();
  const std::size_t found = d.candidates.size();
  const std::size_t cols = columns(ui.available_width());
  const std::size_t rows = (found + cols - 1) / cols;
  const auto content = dialog_bottom(ctx);
  const auto grid_bottom = ctx.data().get<float>(kGridBottom);
  const float kept = content && grid_bottom ? std::max(0.0f, *content - *grid_bottom) : 360.0f;
  float height = std::floor(ui.available_size().y - kept);
  if (!std::isfinite(height)) height = 360;
  height = std::max(height, kPitchY);
  // Narrow, in the scrolling body: two rows of photos at most.
  if (narrow) height = kPitchY * static_cast<float>(std::clamp<std::size_t>(rows, 1, 2));
  const auto out = gui::ScrollArea::vertical()
                       .id_salt("import-grid")
                       .max_height(height)
                       .min_scrolled_height(height)
                       .show_rows(ui, kPitchY, rows, [&](gui::Ui& inner, std::size_t first, std::size_t end) {
                         const gui::Pos2 origin = inner.cursor();
                         for (std::size_t row = first; row < end; ++row) {
                           for (std::size_t col = 0; col < cols; ++col) {
                             const std::size_t i = row * cols + col;
                             if (i >= found) break;
                             const gui::Rect sq = gui::Rect::from_min_size(
                                 origin + gui::vec2(static_cast<float>(col) * kPitchX,
                                                    static_cast<float>(row - first) * kPitchY),
                                 gui::vec2(kCell, kCell));
                             draw_cell(app, inner, d, i, sq, t);
                           }
                         }
                         inner.allocate_rect(
                             gui::Rect::from_min_size(origin, gui::vec2(inner.available_width(),
                                                                        static_cast<float>(end - first) * kPitchY)),
                             gui::Sense::hover());
                       });
  if (ui.is_visible()) ctx.data().insert<float>(kGridBottom, out.inner_rect.max.y);
  widgets::register_widget(ctx, "scroll:importGrid", out.inner_rect);
  ui.add_space(4);
}

}  // namespace

std::size_t columns(float width) {
  const float n = std::floor((width + 6) / kPitchX);
  return n >= 1 && std::isfinite(n) ? static_cast<std::size_t>(n) : 1;
}

std::optional<std::string> badge(const OmbrevalisApp& app, const ImportDialog& d, std::size_t i) {
  const ImportCandidate& c = d.candidates[i];
  const auto shown = [](std::string_view text) { return std::optional<std::string>(i18n::tr(text)); };
  if (!c.duplicate) {
    if (c.error) return shown("Unreadable");
    return std::nullopt;
  }
  const auto* photo = c.existing ? app.session.catalog.photo(*c.existing) : nullptr;
  if (photo && photo->deleted) {
    if (on(d, i)) return shown(d.on_deleted == "fresh" ? "Will be replaced" : "Will be restored");
    return shown("In Recently Deleted");
  }
  if (*c.duplicate == "path") return shown("In library");
  return std::string(i18n::tr_ctx("import badge", "Duplicate"));
}

std::string cell_name(const std::string& name) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
  if (u.countChar32() < 19) return name;
  const std::int32_t end = u.moveIndex32(0, 17);
  std::string out;
  u.tempSubString(0, end).toUTF8String(out);
  return out + "…";
}

std::string hover_text(const ImportCandidate& c) {
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(c.file_size) / 1e6);
  std::string captured;
  if (c.captured) {
    captured = "\n" + *c.captured;
    std::replace(captured.begin(), captured.end(), 'T', ' ');
  }
  return c.path + "\n" + std::to_string(c.width) + " × " + std::to_string(c.height) + " · " + c.format + " · " +
         i18n::fill(i18n::tr("{} MB"), {i18n::local_number(mb)}) + captured;
}

void click(ImportDialog& d, std::size_t i, bool shift) {
  if (!d.selectable(i)) return;
  const bool value = !d.is_checked(i);
  std::size_t from = i, to = i;
  if (shift && d.anchor) {
    const std::size_t a = *d.anchor < d.checked.size() ? *d.anchor : i;
    from = std::min(a, i);
    to = std::max(a, i);
  }
  for (std::size_t k = from; k <= to && k < d.checked.size(); ++k) {
    if (d.selectable(k)) d.checked[k] = value;
  }
  d.anchor = i;
}

std::string header_text(std::size_t found, std::size_t selected) {
  return format(i18n::tr("{} found · {} selected"), {std::to_string(found), std::to_string(selected)});
}

namespace {

// same_bits: two flag lists equal, compared a word at a time where the
// standard library's packed words can be reached (libstdc++), else by the
// library's own comparison.
bool same_bits(const std::vector<bool>& a, const std::vector<bool>& b) {
#if defined(__GLIBCXX__)
  if (a.size() != b.size()) return false;
  constexpr std::size_t kBits = sizeof(std::_Bit_type) * 8;
  const std::size_t n = a.size(), whole = n / kBits, tail = n % kBits;
  const std::_Bit_type* pa = a.begin()._M_p;
  const std::_Bit_type* pb = b.begin()._M_p;
  for (std::size_t i = 0; i < whole; ++i)
    if (pa[i] != pb[i]) return false;
  if (tail == 0) return true;
  const std::_Bit_type mask = (std::_Bit_type{1} << tail) - 1;
  return (pa[whole] & mask) == (pb[whole] & mask);
#else
  return a == b;
#endif
}

// BodyCounts: the frame's counts and what they were worked out from.
struct BodyCounts {
  std::shared_ptr<const std::vector<ImportCandidate>> list;
  std::vector<bool> checked, trashed;
  std::size_t type_of_size = 0;
  std::vector<std::string> type_names;
  bool typed = false, valid = false;
  std::vector<std::size_t> type_counts;
  std::vector<char> type_on;
  std::size_t selected = 0, deleted = 0, copies = 0, dups = 0;
};

const BodyCounts& body_counts(gui::Context& ctx, const ImportDialog& d, bool typed) {
  auto& held = ctx.data().get_or_default<std::shared_ptr<BodyCounts>>(gui::Id("import-body-counts"));
  if (!held) held = std::make_shared<BodyCounts>();
  BodyCounts& m = *held;
  // The file types are made with the list (create) and change only with it.
  if (m.valid && m.list == d.candidates.shared() && m.typed == typed && same_bits(m.checked, d.checked) &&
      same_bits(m.trashed, d.trashed) && m.type_of_size == d.type_of.size() && m.type_names == d.type_names)
    return m;
  m = BodyCounts{};
  m.list = d.candidates.shared();
  m.checked = d.checked;
  m.trashed = d.trashed;
  m.type_of_size = d.type_of.size();
  m.type_names = d.type_names;
  m.typed = typed;
  m.valid = true;
  const std::size_t found = d.candidates.size();
  m.type_counts.assign(typed ? d.type_names.size() : 0, 0);
  m.type_on.assign(m.type_counts.size(), 0);
  for (std::size_t i = 0; i < found; ++i) {
    const ImportCandidate& c = d.candidates[i];
    const bool trashed = d.is_trashed(i);
    const bool checked = d.is_checked(i);
    m.deleted += trashed ? 1 : 0;
    m.copies += c.duplicate && *c.duplicate == "content" && !c.existing ? 1 : 0;
    m.dups += c.duplicate ? 1 : 0;
    m.selected += checked && !c.error && (!c.duplicate || trashed) ? 1 : 0;
    if (typed) {
      ++m.type_counts[d.type_of[i]];
      m.type_on[d.type_of[i]] |= checked ? 1 : 0;
    }
  }
  return m;
}

void body_rows(OmbrevalisApp& app, gui::Ui& ui, ImportDialog& d, bool narrow) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  // One walk over the candidates gives every count of the frame, made
  // again only when the list, the ticks or the trashed flags changed.
  const std::size_t found = d.candidates.size();
  const bool typed = d.type_of.size() == found;
  const BodyCounts& counts = body_counts(ctx, d, typed);
  const std::vector<std::size_t>& type_counts = counts.type_counts;
  const std::vector<char>& type_on = counts.type_on;
  const std::size_t selected = counts.selected, deleted = counts.deleted, copies = counts.copies, dups = counts.dups;
  const std::size_t in_library = dups > deleted + copies ? dups - deleted - copies : 0;

  // Header: the counts, then Check All and Uncheck All at the right end
  // (laid out narrow, on a row of their own under the counts).
  const auto counts_line = [&](gui::Ui& row) {
    const gui::Response head = gui::widgets::label(row, header_text(found, selected), [&] {
      gui::widgets::LabelOptions o;
      o.color = t.text_strong;
      o.wrap = false;
      o.truncate = narrow;
      return o;
    }());
    widgets::register_widget(ctx, "label:importHeader", head.rect);
    if (in_library > 0)
      label(row, format(i18n::tr("· {} already in the library"), {std::to_string(in_library)}), t.text_muted);
    if (copies > 0)
      label(row, format(i18n::tr_count(copies, "· {} identical copy", "· {} identical copies"), {std::to_string(copies)}),
            t.text_muted);
    if (deleted > 0) label(row, format(i18n::tr("· {} in Recently Deleted"), {std::to_string(deleted)}), t.text_muted);
  };
  const auto check_buttons = [&](gui::Ui& row) {
    row.with_layout(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
      const float half = narrow ? std::max(right.available_width() / 2 - 4, 40.0f) : kUnbounded;
      if (widgets::text_button(right, "importNone", "Uncheck All", false, half).is_clicked()) {
        std::fill(d.checked.begin(), d.checked.end(), false);
      }
      if (widgets::text_button(right, "importAll", "Check All", false, half).is_clicked()) d.check_all(true);
    });
  };
  if (narrow) {
    ui.horizontal_wrapped(counts_line);
    ui.horizontal(check_buttons);
  } else {
    ui.horizontal([&](gui::Ui& row) {
      counts_line(row);
      check_buttons(row);
    });
  }

  // File types.
  std::vector<std::pair<std::string, std::size_t>> types;
  std::vector<char> types_on;
  if (typed) {
    for (std::size_t k = 0; k < type_counts.size(); ++k) {
      if (type_counts[k] == 0) continue;
      types.emplace_back(d.type_names[k], type_counts[k]);
      types_on.push_back(type_on[k]);
    }
  } else {
    types = d.file_types();
    for (const auto& [type, n] : types) types_on.push_back(d.type_checked(type) ? 1 : 0);
  }
  if (types.size() >= 2) {
    ui.horizontal_wrapped([&](gui::Ui& row) {
      label(row, std::string(i18n::tr("File types:")), t.text_muted);
      for (std::size_t k = 0; k < types.size(); ++k) {
        const auto& [type, n] = types[k];
        const bool sel = types_on[k] != 0;
        const gui::Response b =
            widgets::text_button(row, "importType:" + type, type + " · " + std::to_string(n), sel);
        gui::on_hover_text(b, std::string(i18n::tr(sel ? "Uncheck the files of this type" : "Check the files of this type")));
        if (b.is_clicked()) d.check_type(type, !sel);
      }
    });
  }

  grid(app, ui, d, t, narrow);

  if (!d.sources.empty()) {
    std::string key;
    for (const auto& s : d.sources) key += (key.empty() ? "" : "\n") + s;
    field(ui, narrow, "Source", t.text, [&](gui::Ui& row) {
      gui::widgets::LabelOptions o;
      o.color = t.text;
      o.wrap = false;
      o.truncate = narrow;
      const gui::Response r = gui::widgets::label(row, inspect_sources(key).display(), o);
      widgets::register_widget(ctx, "label:importSource", r.rect);
      gui::on_hover_text(r, key);
    });
    muted_line(ui, "Importing scans the source for photos; it doesn't add the folder to Local (use Local → Browse "
                   "Folder… to work in a folder without importing).", t.text_muted);
  }
  // Without a library on disk (a session that keeps its library in
  // memory, or whose library couldn't be opened) a copy or a move has no
  // Originals folder to go to: choosing one asks for its folder.
  const bool on_disk = library_on_disk(app).has_value();
  const bool can_copy = on_disk || static_cast<bool>(app.services.pick);
  const bool no_destination = d.destination.find_first_not_of(" \t\r\n") == std::string::npos;
  field(ui, narrow, "Transfer", t.text, [&](gui::Ui& row) {
    row.style_mut().spacing.item_spacing.x = 4;
    const float line = narrow ? row.available_width() : kUnbounded;
    const struct {
      std::string_view id, text, hover;
      bool copy, move;
    } modes[] = {{"importAdd", "Add in place", "Reference the files where they are", false, false},
                 {"importCopy", "Copy", "Copy the files (into the library's Originals/, or a folder you choose)", true,
                  false},
                 {"importMove", "Move",
                  "Move the files (into the library's Originals/, or a folder you choose), removing them from the "
                  "source",
                  true, true}};
    for (const auto& m : modes) {
      const auto mode_button = [&](gui::Ui& u) {
        const gui::Response b =
            widgets::text_button(u, m.id, m.text, d.copy == m.copy && (d.move == m.move || !m.copy), line);
        gui::on_hover_text(b, std::string(i18n::tr(m.hover)));
        if (b.is_clicked()) {
          d.copy = m.copy;
          d.move = m.move;
          if (m.copy && !on_disk && no_destination && panels::left::folder_chooser(app, ctx)) choose_destination(app, ctx);
        }
      };
      // In the row itself while it can be chosen, so that the row wraps it.
      if (can_copy || !m.copy) {
        mode_button(row);
      } else {
        row.add_enabled_ui(false, mode_button);
      }
    }
  });
  {
    const std::string_view help =
        !d.copy ? "Add in place: the library references the files where they are; nothing is copied or moved."
        : !d.move
            ? "Copy: the files are copied to the folder below and the library uses the copies; the originals are left "
              "as they are."
            : "Move: the files are moved to the folder below; each original (and its XMP sidecar) is removed from the "
              "source only after its copy is verified. Duplicates and files that fail stay where they are.";
    const gui::Response r = muted_line(ui, help, d.copy && d.move ? t.warning : t.text_muted);
    widgets::register_widget(ctx, "label:importModeHelp", r.rect);
  }
  if (!app.session.moves_finished.empty()) {
    const gui::Response r = muted_text(ui, moves_finished_line(app.session.moves_finished), t.text);
    widgets::register_widget(ctx, "label:importMovesFinished", r.rect);
  }
  if (app.session.moves_unfinished_why) {
    const gui::Response r = muted_text(ui, moves_unfinished_line(app.session), t.warning);
    widgets::register_widget(ctx, "label:importMovesUnfinished", r.rect);
    if (widgets::text_button(ui, "importFinishMoves", "Finish by Comparing Bytes", false).is_clicked()) {
      finish_unfinished_moves(app, ctx, d);
    }
  }
  poll_destination(ctx, d);
  if (d.copy) {
    field(ui, narrow, d.move ? "Move to" : "Copy to", t.text, [&](gui::Ui& row) {
      row.style_mut().spacing.item_spacing.x = 4;
      const float line = narrow ? row.available_width() : kUnbounded;
      const bool blank = d.destination.find_first_not_of(" \t\r\n") == std::string::npos;
      const std::string where =
          !blank ? d.destination : std::string(i18n::tr(on_disk ? "Library Originals" : "No folder chosen"));
      if (narrow) {
        (void)widgets::fitted_label(row, "importDestination", where, gui::FontId::proportional(12.5f), t.text, line);
      } else {
        label(row, where, t.text);
      }
      if (panels::left::folder_chooser(app, ctx) &&
          widgets::text_button(row, "importDest", "Choose…", false, line).is_clicked()) {
        choose_destination(app, ctx);
      }
      if (!d.destination.empty() && on_disk &&
          widgets::text_button(row, "importDestReset", "Library", false, line).is_clicked()) {
        d.destination.clear();
      }
    });
    field(ui, narrow, "Folders", t.text, [&](gui::Ui& row) {
      row.style_mut().spacing.item_spacing.x = 4;
      const float line = narrow ? row.available_width() : kUnbounded;
      const struct {
        std::string_view word, text;
      } words[] = {{"date", "By day (YYYY/YYYY-MM-DD)"},
                   {"month", "By month (YYYY/YYYY-MM)"},
                   {"flat", "Into one folder"},
                   {"custom", "Custom template…"}};
      for (const auto& w : words) {
        const bool sel = d.organize == w.word || (w.word == "date" && d.organize.empty());
        if (widgets::text_button(row, "importOrganize-" + std::string(w.word), w.text, sel, line).is_clicked()) {
          d.organize = std::string(w.word);
          if (w.word == "custom" && d.folder_template.find_first_not_of(" \t\r\n") == std::string::npos) {
            d.folder_template = "{date:%Y}/{date:%Y%m%d}";
          }
        }
      }
    });
    if (d.organize == "custom") {
      const bool open = field(ui, narrow, "Template", t.text, [&](gui::Ui& row) {
        row.style_mut().spacing.item_spacing.x = 4;
        text_field::TextField f("field:importFolderTemplate", d.folder_template);
        f.hint("{date:%Y}/{date:%Y%m%d}");
        f.width = tag_field_width(row) - 8;
        f.show(row);
        return tag_toggle(row, "importFolders");
      });
      if (open) tag_help(ui, "importFolders", d.folder_template, text_field::field_id("field:importFolderTemplate"));
      if (auto e = engine::rename::folder_template_error(d.folder_template)) {
        muted_text(ui, *e, t.warning);
      } else {
        unknown_tags_warning(ui, d.folder_template);
      }
      muted_line(ui, "Each / starts a folder level; tags are filled in per photo (a level with missing metadata is "
                     "\"unknown\").", t.text_muted);
    }
    if (!d.move) {
      field(ui, narrow, "Raw files", t.text, [&](gui::Ui& row) {
        const gui::Response r = row.checkbox(d.dng, std::string(i18n::tr("Copy as DNG")));
        widgets::register_widget(ctx, "check:importDng", r.rect);
      });
    }
    const bool open = field(ui, narrow, "Rename", t.text, [&](gui::Ui& row) {
      row.style_mut().spacing.item_spacing.x = 4;
      text_field::TextField f("field:importRename", d.rename_template);
      f.hint(std::string(i18n::tr("keep names — or e.g. {date}_{seq:3}")));
      f.width = tag_field_width(row) - 8;
      f.show(row);
      return tag_toggle(row, "importRename");
    });
    if (open) tag_help(ui, "importRename", d.rename_template, text_field::field_id("field:importRename"));
    unknown_tags_warning(ui, d.rename_template);
    if (auto example = example_destination(app, d)) {
      const gui::Response r = muted_text(ui, format(example_template(), {*example}), t.text_muted);
      widgets::register_widget(ctx, "label:importExample", r.rect);
      muted_line(ui, "Folders and {date} use the capture time; a photo without one uses today's date.", t.text_muted);
    }
  }
  if (std::find(d.trashed.begin(), d.trashed.end(), true) != d.trashed.end()) {
    field(ui, narrow, "In Recently Deleted", t.text, [&](gui::Ui& row) {
      std::size_t at = d.on_deleted == "restore" ? 0 : d.on_deleted == "fresh" ? 1 : 2;
      const std::vector<std::string> choices = {std::string(i18n::tr("Restore them")),
                                                std::string(i18n::tr("Import as new")),
                                                std::string(i18n::tr("Leave them"))};
      if (choose(row, "importOnDeleted", at, choices, t, narrow ? row.available_width() : kUnbounded)) {
        d.set_on_deleted(at == 0 ? "restore" : at == 1 ? "fresh" : "");
      }
    });
    muted_line(ui, "Restore keeps their edits; Import as new deletes the old record first.", t.text_muted);
  }
  field(ui, narrow, "Album", t.text, [&](gui::Ui& row) {
    std::vector<std::pair<catalog::model::AlbumId, std::string>> albums;
    for (const auto& [id, a] : app.session.catalog.albums()) {
      if (!a.folder && !a.smart) albums.emplace_back(id, a.name);
    }
    std::sort(albums.begin(), albums.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::stable_sort(albums.begin(), albums.end(),
                     [](const auto& x, const auto& y) { return lower(x.second) < lower(y.second); });
    std::vector<std::string> choices = {std::string(i18n::tr("None")), std::string(i18n::tr("New album…"))};
    std::size_t at = d.album ? 0 : d.album_name.empty() ? 0 : 1;
    for (std::size_t k = 0; k < albums.size(); ++k) {
      choices.push_back(albums[k].second);
      if (d.album && albums[k].first == *d.album) at = k + 2;
    }
    if (choose(row, "importAlbum", at, choices, t, narrow ? row.available_width() : kUnbounded)) {
      if (at == 0) {
        d.album.reset();
        d.album_name.clear();
      } else if (at == 1) {
        d.album.reset();
        if (d.album_name.empty()) d.album_name = std::string(i18n::tr("Imported Photos"));
      } else {
        d.album = albums[at - 2].first;
        d.album_name.clear();
      }
    }
    if (!d.album && !d.album_name.empty()) {
      text_line(row, "field:importAlbumName", d.album_name, "", std::max(80.0f, row.available_width()));
    }
  });
  field(ui, narrow, "Preset", t.text, [&](gui::Ui& row) {
    // The compact preset picker, with its groups, under a drop-down.
    gui::Context& ctx = row.ctx();
    std::string shown = std::string(i18n::tr("None"));
    for (const auto& p : app.session.presets) {
      if (p.id == d.preset && !d.preset.empty()) shown = p.builtin ? std::string(i18n::tr(p.name)) : p.name;
    }
    const gui::Id popup = gui::Id("import-choice").with(std::string("import-preset"));
    const auto pick = [&](gui::Ui& list) {
      const gui::Response none = list.selectable_label(d.preset.empty(), std::string(i18n::tr("None")));
      widgets::register_widget(ctx, "choice:importPreset-none", none.rect);
      if (none.is_clicked()) d.preset.clear();
      const std::optional<std::string> current = d.preset.empty() ? std::nullopt : std::optional<std::string>(d.preset);
      if (auto chosen = panels::presets::picker_rows(list, "import-preset", app.session.presets,
                                                     app.session.preset_generation, current)) {
        d.preset = *chosen;
      }
    };
    const gui::Response b = widgets::dropdown(row, "importPreset", shown, gui::FontId::proportional(12.5f), t.text,
                                              narrow ? row.available_width() : kUnbounded);
    gui::toggle_on_click(b, popup);
    gui::popup_below(row, popup, b, gui::PopupClose::OnClick, [&](gui::Ui& p) {
      p.allocate_ui_at_rect(gui::Rect::from_min_size(p.cursor(), gui::vec2(300, 340)), [&](gui::Ui& in) {
        in.with_layout(gui::Layout::top_down().with_cross_justify(true), pick);
      });
    });
  });
  if (!app.session.metadata_presets.empty()) {
    field(ui, narrow, "Metadata", t.text, [&](gui::Ui& row) {
      std::vector<std::string> choices = {std::string(i18n::tr("None"))};
      std::size_t at = 0;
      for (const auto& p : app.session.metadata_presets) {
        choices.push_back(p.name);
        if (p.name == d.metadata_preset) at = choices.size() - 1;
      }
      if (choose(row, "importMetadata", at, choices, t, narrow ? row.available_width() : kUnbounded)) {
        d.metadata_preset = at == 0 ? std::string() : app.session.metadata_presets[at - 1].name;
      }
    });
  }
  field(ui, narrow, "Keywords", t.text, [&](gui::Ui& row) {
    text_line(row, "field:importKeywords", d.keywords_text, "comma, separated", std::max(80.0f, row.available_width()));
  });
}

}  // namespace

void body(OmbrevalisApp& app, gui::Ui& ui, ImportDialog& d) {
  if (ui.available_width() >= kNarrowBelow) {
    body_rows(app, ui, d, false);
    return;
  }
  // Narrow: the rows scroll above the window's buttons.
  gui::Context& ctx = ui.ctx();
  const float buttons = ui.spacing().interact_size.y + ui.spacing().item_spacing.y + 4;
  const float height = std::max(kPitchY, std::floor(ui.available_size().y - buttons));
  const auto out = gui::ScrollArea::vertical()
                       .id_salt("import-narrow")
                       .max_height(height)
                       .min_scrolled_height(height)
                       .show(ui, [&](gui::Ui& in) { body_rows(app, in, d, true); });
  widgets::register_widget(ctx, "scroll:importBody", out.inner_rect);
}

}  // namespace ui::dialogs::import
