#include "ui/dialogs/import/body.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unicode/unistr.h>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/render.hpp"
#include "ui/dialogs/import/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs::import {
namespace {

constexpr float kCell = 116, kPitchX = 122, kPitchY = 142, kLabelWidth = 78;
const gui::Id kGridBottom("import-grid-bottom");

// The header's count phrases per UI language: found and selected, already
// in the library, identical copies, in Recently Deleted.
struct HeaderTexts {
  std::string_view found, library, copies, deleted;
};
constexpr HeaderTexts kHeader[10] = {
    {"{} found · {} selected", "· {} already in the library", "· {} identical copies", "· {} in Recently Deleted"},
    {"找到 {} 张 · 已选 {} 张", "· {} 张已在图库中", "· {} 个相同副本", "· {} 张在“最近删除”中"},
    {"找到 {} 張 · 已選取 {} 張", "· {} 張已在照片庫中", "· {} 個相同副本", "· {} 張在「最近刪除」中"},
    {"{}枚検出・{}枚選択", "・{}枚は読み込み済み", "・同一のコピー {} 件", "・最近削除した写真内 {} 枚"},
    {"{} encontradas · {} selecionadas", "· {} já na biblioteca", "· {} cópias idênticas", "· {} em Excluídos recentemente"},
    {"{} encontradas · {} seleccionadas", "· ya en la biblioteca: {}", "· {} copias idénticas", "· {} en Eliminadas recientemente"},
    {"{} gefunden · {} ausgewählt", "· {} bereits in der Bibliothek", "· {} identische Kopien", "· {} in „Zuletzt gelöscht“"},
    {"Найдено: {} · выбрано: {}", "· уже в библиотеке: {}", "· идентичных копий: {}", "· в «Недавно удалённых»: {}"},
    {"{} trouvé(s) · {} sélectionné(s)", "· déjà dans la bibliothèque : {}", "· {} copies identiques", "· {} dans « Supprimés récemment »"},
    {"Знайдено: {} · вибрано: {}", "· уже в бібліотеці: {}", "· ідентичних копій: {}", "· у нещодавно видалених: {}"},
};

const HeaderTexts& header_texts() { return kHeader[static_cast<std::size_t>(i18n::language())]; }

void label(gui::Ui& ui, const std::string& text, gui::Color32 colour) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = false;
  gui::widgets::label(ui, text, o);
}

// field: a labelled row: the translated label in a 78-point cell, then
// the controls.
template <class F>
auto field(gui::Ui& ui, std::string_view text, gui::Color32 colour, F&& controls) {
  using R = std::invoke_result_t<F, gui::Ui&>;
  if constexpr (std::is_void_v<R>) {
    ui.horizontal([&](gui::Ui& row) {
      auto [rect, r] = row.allocate_exact_size(gui::vec2(kLabelWidth, 24), gui::Sense::hover());
      if (row.is_visible()) {
        row.painter().text(gui::pos2(rect.min.x, rect.center().y), gui::Align2::left_center(),
                           std::string(i18n::tr(text)), gui::FontId::proportional(12.5f), colour);
      }
      controls(row);
    });
  } else {
    R out{};
    ui.horizontal([&](gui::Ui& row) {
      auto [rect, r] = row.allocate_exact_size(gui::vec2(kLabelWidth, 24), gui::Sense::hover());
      if (row.is_visible()) {
        row.painter().text(gui::pos2(rect.min.x, rect.center().y), gui::Align2::left_center(),
                           std::string(i18n::tr(text)), gui::FontId::proportional(12.5f), colour);
      }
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
    auto g = ctx.layout(std::string(i18n::tr(*b)), theme::Tokens::semibold(10), gui::Color32::from_rgb(255, 255, 255),
                        1e9f);
    gui::Rect pill = gui::Rect::from_min_size(gui::pos2(square.max.x - 4 - g->size().x - 8, box.min.y),
                                              g->size() + gui::vec2(8, 4));
    if (pill.min.x < box.max.x + 4) pill = pill.translate(gui::vec2(0, box.height() + 4));
    p.rect_filled(pill, gui::CornerRadius::same(3), gui::Color32::from_rgba_premultiplied(0x93, 0x34, 0x2b, 0xdc));
    p.galley(pill.min + gui::vec2(4, 2), g, gui::Color32::from_rgb(255, 255, 255));
  }
  p.text(gui::pos2(square.min.x + 2, square.max.y + 9), gui::Align2::left_center(), cell_name(c.name),
         gui::FontId::proportional(10.5f), d.selectable(i) ? t.text : t.text_muted);
  gui::on_hover_text(r, hover_text(c));
  if (r.is_clicked()) click(d, i, ctx.input().modifiers.shift);
}

void grid(OmbrevalisApp& app, gui::Ui& ui, ImportDialog& d, const theme::Tokens& t) {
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
  ui.add_space(4);
}

}  // namespace

std::size_t columns(float width) {
  const float n = std::floor((width + 6) / kPitchX);
  return n >= 1 && std::isfinite(n) ? static_cast<std::size_t>(n) : 1;
}

std::optional<std::string> badge(const OmbrevalisApp& app, const ImportDialog& d, std::size_t i) {
  const ImportCandidate& c = d.candidates[i];
  if (!c.duplicate) {
    if (c.error) return "Unreadable";
    return std::nullopt;
  }
  const auto* photo = c.existing ? app.session.catalog.photo(*c.existing) : nullptr;
  if (photo && photo->deleted) {
    if (on(d, i)) return d.on_deleted == "fresh" ? "Will be replaced" : "Will be restored";
    return "In Recently Deleted";
  }
  return *c.duplicate == "path" ? "In library" : "Duplicate";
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
  return c.path + "\n" + std::to_string(c.width) + " × " + std::to_string(c.height) + " · " + c.format + " · " + mb +
         " MB" + captured;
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
  return format(header_texts().found, {std::to_string(found), std::to_string(selected)});
}

void body(OmbrevalisApp& app, gui::Ui& ui, ImportDialog& d) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const std::size_t found = d.candidates.size();
  const std::size_t selected = d.selected_paths().size();
  std::size_t deleted = 0, copies = 0, dups = 0;
  for (std::size_t i = 0; i < found; ++i) {
    const ImportCandidate& c = d.candidates[i];
    deleted += d.is_trashed(i) ? 1 : 0;
    copies += c.duplicate && *c.duplicate == "content" && !c.existing ? 1 : 0;
    dups += c.duplicate ? 1 : 0;
  }
  const std::size_t in_library = dups > deleted + copies ? dups - deleted - copies : 0;

  // Header.
  ui.horizontal([&](gui::Ui& row) {
    const gui::Response head = gui::widgets::label(row, header_text(found, selected), [&] {
      gui::widgets::LabelOptions o;
      o.color = t.text_strong;
      o.wrap = false;
      return o;
    }());
    widgets::register_widget(ctx, "label:importHeader", head.rect);
    const HeaderTexts& h = header_texts();
    if (in_library > 0) label(row, format(h.library, {std::to_string(in_library)}), t.text_muted);
    if (copies > 0) label(row, format(h.copies, {std::to_string(copies)}), t.text_muted);
    if (deleted > 0) label(row, format(h.deleted, {std::to_string(deleted)}), t.text_muted);
    row.with_layout(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
      if (widgets::text_button(right, "importNone", "Uncheck All", false).is_clicked()) {
        std::fill(d.checked.begin(), d.checked.end(), false);
      }
      if (widgets::text_button(right, "importAll", "Check All", false).is_clicked()) d.check_all(true);
    });
  });

  // File types.
  const auto types = d.file_types();
  if (types.size() >= 2) {
    ui.horizontal_wrapped([&](gui::Ui& row) {
      label(row, std::string(i18n::tr("File types:")), t.text_muted);
      for (const auto& [type, n] : types) {
        const bool sel = d.type_checked(type);
        const gui::Response b =
            widgets::text_button(row, "importType:" + type, type + " · " + std::to_string(n), sel);
        gui::on_hover_text(b, std::string(i18n::tr(sel ? "Uncheck the files of this type" : "Check the files of this type")));
        if (b.is_clicked()) d.check_type(type, !sel);
      }
    });
  }

  grid(app, ui, d, t);

  const float wide = std::max(120.0f, ui.available_width() - kLabelWidth - 12);
  if (!d.sources.empty()) {
    std::string key;
    for (const auto& s : d.sources) key += (key.empty() ? "" : "\n") + s;
    field(ui, "Source", t.text, [&](gui::Ui& row) { label(row, inspect_sources(key).display(), t.text); });
  }
  field(ui, "Transfer", t.text, [&](gui::Ui& row) {
    const struct {
      std::string_view id, text;
      bool copy, move;
    } modes[] = {{"importAdd", "Add in place", false, false},
                 {"importCopy", "Copy", true, false},
                 {"importMove", "Move", true, true}};
    for (const auto& m : modes) {
      if (widgets::text_button(row, m.id, m.text, d.copy == m.copy && d.move == m.move).is_clicked()) {
        d.copy = m.copy;
        d.move = m.move;
      }
    }
  });
  if (d.copy) {
    field(ui, d.move ? "Move to" : "Copy to", t.text, [&](gui::Ui& row) {
      text_line(row, "field:importDestination", d.destination, "Originals folder of the library", wide);
    });
    field(ui, "Folders", t.text, [&](gui::Ui& row) {
      const struct {
        std::string_view word, text;
      } words[] = {{"", "By day"}, {"month", "By month"}, {"flat", "One folder"}, {"custom", "Custom template…"}};
      for (const auto& w : words) {
        const std::string id = "importOrganize:" + std::string(w.word.empty() ? "date" : w.word);
        const bool sel = d.organize == w.word || (w.word.empty() && d.organize == "date");
        if (widgets::text_button(row, id, w.text, sel).is_clicked()) {
          d.organize = std::string(w.word);
          if (w.word == "custom" && d.folder_template.find_first_not_of(" \t\r\n") == std::string::npos) {
            d.folder_template = "{date:%Y}/{date:%Y%m%d}";
          }
        }
      }
    });
    if (d.organize == "custom") {
      field(ui, "Template", t.text,
            [&](gui::Ui& row) { text_line(row, "field:importFolderTemplate", d.folder_template, "", wide); });
    }
    if (!d.move) {
      field(ui, "Raw files", t.text, [&](gui::Ui& row) {
        const gui::Response r = row.checkbox(d.dng, std::string(i18n::tr("Copy as DNG")));
        widgets::register_widget(ctx, "check:importDng", r.rect);
      });
    }
    field(ui, "Rename", t.text, [&](gui::Ui& row) {
      text_line(row, "field:importRename", d.rename_template, "Keep the file names", wide);
    });
  }
  field(ui, "Album", t.text, [&](gui::Ui& row) {
    if (d.album) {
      const auto* a = app.session.catalog.album(*d.album);
      label(row, a ? a->name : std::string(), t.text);
      if (widgets::text_button(row, "importNoAlbum", "None", false).is_clicked()) d.album.reset();
    } else {
      text_line(row, "field:importAlbumName", d.album_name, "New album (optional)", wide);
    }
  });
  field(ui, "Keywords", t.text, [&](gui::Ui& row) {
    text_line(row, "field:importKeywords", d.keywords_text, "Separated by commas", wide);
  });
}

}  // namespace ui::dialogs::import
