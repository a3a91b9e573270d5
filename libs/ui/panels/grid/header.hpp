// The band above a run of photos of one day, month or year: its date, its
// photo count, and a click that selects the run; the grid's texts that
// count photos in each language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/dates.hpp"
#include "catalog/photo.hpp"
#include "engine/session/view.hpp"
#include "gui/ui.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::grid {

// group_count_text: "· 12 photos" in `locale`.
std::string group_count_text(i18n::Locale locale, std::uint64_t count);
// selected_count_text: "2 selected · 12 photos" in `locale`.
std::string selected_count_text(i18n::Locale locale, std::size_t selected, const std::string& count);

// hidden_hint_text: the empty grid's hint that `total` photos of the
// source titled `source` are hidden by the filters, in `locale`.
std::string hidden_hint_text(i18n::Locale locale, std::uint64_t total, std::string_view source);
// drag_label_text: the count shown beside the pointer while `count`
// photos are dragged ("3 photos"), in `locale`.
std::string drag_label_text(i18n::Locale locale, std::size_t count);

// Crumb: one folder of a browsed path and the path up to it.
struct Crumb {
  std::string name;
  std::string path;
  bool operator==(const Crumb&) const = default;
};
// breadcrumb: the folders of `path` split at "/" and "\\" (empty parts
// dropped); a drive ("C:") gets its separator.
std::vector<Crumb> breadcrumb(std::string_view path);
// crumbs_shown: how many of the last entries fit `width`: 1 … 4.
std::size_t crumbs_shown(float width);

// folder_header: the header of a disk folder browsed live: its
// breadcrumb, the count, "Include subfolders" and the add button.
void folder_header(OmbrevalisApp& app, gui::Ui& ui, const std::string& count, const engine::view::Browse& browse,
                   std::size_t local_count, const std::vector<catalog::model::PhotoId>& visible);

// group_header: the band of `run` in `rect` (screen space); pinned, it
// covers the cells beneath it.
void group_header(OmbrevalisApp& app, gui::Ui& ui, const catalog::dates::DateRun& run,
                  const std::vector<catalog::model::PhotoId>& visible, gui::Rect rect, bool pinned);

}  // namespace ui::panels::grid
