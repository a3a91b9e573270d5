// The keyword chips of the target photos on the Keywords page: one chip
// per keyword (removable, with a menu), per level name (& Containing) or
// per exported name (Will Export), the three view buttons, and the
// aggregations behind them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "gui/ui.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::keywording {

using catalog::model::PhotoId;

struct Chip {
  std::string keyword;
  std::size_t count = 0;
  std::size_t total = 0;
  bool some_only() const { return count < total; }
  bool operator==(const Chip&) const = default;
};

// distinct: the catalog's photos of `ids`, each once, in first-seen order.
std::vector<const catalog::model::Photo*> distinct(const catalog::Catalog& c, const std::vector<PhotoId>& ids);
std::vector<Chip> chips(const catalog::Catalog& c, const std::vector<PhotoId>& ids);
std::vector<Chip> with_containing(const catalog::Catalog& c, const std::vector<PhotoId>& ids);
std::vector<Chip> will_export(const catalog::Catalog& c, const std::vector<PhotoId>& ids);
// cached: one of the three lists (0 keywords, 1 containing, 2 will export)
// kept in the GUI context's memory, rebuilt only when the catalog's
// revision or the ids change.
std::shared_ptr<const std::vector<Chip>> cached(gui::Context& ctx, const catalog::Catalog& c,
                                                const std::vector<PhotoId>& ids, int view);

// display_text: "A › B" for "A|B".
std::string display_text(std::string_view keyword);
// elide_label: the chip label fitting `room` (the path's end kept);
// `widths` measure the display text followed by the suffix.
std::string elide_label(std::string_view display, std::string_view suffix, float room,
                        const widgets::TextWidths& widths);
// count_text: a keyword's share of the selection ("On 3 of 5 selected
// photos") in `locale`.
std::string count_text(std::size_t count, std::size_t total, i18n::Locale locale);
std::string cross_label(std::string_view display, i18n::Locale locale);

struct ChipOut {
  gui::Response chip;
  std::optional<gui::Response> cross;
};
// chip_shape: a chip's label (cut to fit a row of `row_width`) and width.
struct ChipShape {
  std::string label;
  float width = 0;
};
ChipShape chip_shape(gui::Context& ctx, std::string_view keyword, bool some_only, bool has_cross, float row_width);
// chip_at: the chip painted into `rect`, with its interaction.
ChipOut chip_at(gui::Ui& ui, gui::Rect rect, std::string_view keyword, const std::string& label, bool some_only,
                bool has_cross);
ChipOut chip(gui::Ui& ui, std::string_view keyword, bool some_only, bool has_cross);
void chip_row(OmbrevalisApp& app, gui::Ui& ui);
void names_row(OmbrevalisApp& app, gui::Ui& ui);
void view_switch(OmbrevalisApp& app, gui::Ui& ui);
void menu(OmbrevalisApp& app, gui::Ui& ui, const std::string& keyword, std::size_t count, std::size_t total);

}  // namespace ui::panels::keywording
