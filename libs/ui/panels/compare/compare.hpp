// The culling views' state and the steps through it: the Select and
// Candidate of Compare, the photos Survey shows, entering Compare,
// stepping, swapping and setting a side, aiming culling commands at the
// active tile and Auto Advance, and each frame's housekeeping of the media
// cache and the render slots. Their drawing is views.cpp and tile.cpp.
//
//   auto r = ui::panels::compare::enter_compare(app);   // view.compare
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "gui/ui.hpp"
#include "json/value.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::compare {

using catalog::model::PhotoId;
using Outcome = std::expected<json::Value, std::string>;

// kSurveyLimit: the most photos Survey shows.
inline constexpr std::size_t kSurveyLimit = 48;

// compare_pair: the stored pair while both photos are usable, else one
// derived from the selection and the visible list (and stored).
std::optional<std::pair<PhotoId, PhotoId>> compare_pair(OmbrevalisApp& app);
// select_pair: stores the pair and selects both photos.
void select_pair(OmbrevalisApp& app, PhotoId select, PhotoId candidate, PhotoId active);
Outcome enter_compare(OmbrevalisApp& app);
Outcome compare_step(OmbrevalisApp& app, std::int64_t step);
Outcome make_select(OmbrevalisApp& app);
Outcome swap(OmbrevalisApp& app);
Outcome set_photo(OmbrevalisApp& app, PhotoId id, const std::string* side);
Outcome select_with_modifier(OmbrevalisApp& app, PhotoId id, bool extend);
std::vector<PhotoId> survey_photos(OmbrevalisApp& app);
Outcome survey_step(OmbrevalisApp& app, std::int64_t step);
// target_active: in Compare and Survey, a culling command's arguments
// without "ids" get the active photo's.
void target_active(OmbrevalisApp& app, json::Value& args);
// advance: one step on after a culling key (Auto Advance).
void advance(OmbrevalisApp& app);

// survey_columns: the column count whose cells score best for n photos in
// a w × h area (score: min(cell width, 1.5 × cell height)).
std::size_t survey_columns(std::size_t n, float w, float h);
// survey_note: "Showing {} of {}" in the language.
std::string survey_note(std::size_t shown, std::size_t selected);

// photo_tile: one photo of a culling view in `tile` (tile.cpp) with the
// slot Compare(index); the two-photo tiles (compare, reference) follow
// the shared zoom and pan, navigate, get region windows and pills, the
// survey's are fitted. The rect the image was drawn in and the response.
std::pair<gui::Rect, gui::Response> photo_tile(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, std::uint8_t index,
                                               gui::Rect tile, const std::string& label, bool two_photo);

}  // namespace ui::panels::compare
