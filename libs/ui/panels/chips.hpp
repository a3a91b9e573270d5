// Filter chips as the user interface names them: a chip's English label
// rebuilt in the current language, and the photo-count text of the grid
// header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/ui.hpp"

#include "ui/i18n/i18n.hpp"

namespace catalog {
class Catalog;
namespace query {
struct Filter;
}
}  // namespace catalog
namespace engine::view {
struct FilterChip;
}
namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::chips {

// display_label: the chip's label in the current language (English: the
// label unchanged).
std::string display_label(const engine::view::FilterChip& chip, const catalog::query::Filter& filter,
                          const catalog::Catalog& catalog);

// count_text: "{} photos", or "{} of {} photos" with the total while a
// chip is active and the total is known and differs, in the current
// language.
std::string count_text(std::uint64_t shown, std::optional<std::uint64_t> total, bool chips_active);

// more_label: the label of the button holding `hidden` chips ("+3 more").
std::string more_label(i18n::Locale locale, std::size_t hidden);

// fitted: how many chips of text widths `widths` the row from `x0` to `x1`
// draws: each chip is text + 34 wide with 6 between them, a later chip must
// leave room for "Clear all" (90) or for the more button as well (170); the
// first chip is always drawn.
std::size_t fitted(const std::vector<float>& widths, float x0, float x1);

// row: the chip row (one chip with its × per part of the filter, the
// hidden ones in a "+{} more" menu, then "Clear all"), 32 points high, or
// 60 with "+{} more" and "Clear all" on a row of their own where the chips
// leave them too little room; a chip wider than the row is cut with "…"
// and shown whole on hover. Nothing for an empty list.
void row(OmbrevalisApp& app, gui::Ui& ui, const std::vector<engine::view::FilterChip>& chips);

}  // namespace ui::panels::chips
