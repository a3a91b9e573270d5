// Filter chips as the user interface names them: a chip's English label
// rebuilt in the current language, and the photo-count text of the grid
// header.
#pragma once

#include <cstdint>
#include <string>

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

namespace ui::panels::chips {

// display_label: the chip's label in the current language (English: the
// label unchanged).
std::string display_label(const engine::view::FilterChip& chip, const catalog::query::Filter& filter,
                          const catalog::Catalog& catalog);

// count_text: "{} photos", or "{} of {} photos" with the total while a
// chip is active and the total is known and differs, in the current
// language.
std::string count_text(std::uint64_t shown, std::optional<std::uint64_t> total, bool chips_active);

}  // namespace ui::panels::chips
