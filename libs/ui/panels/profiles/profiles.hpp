// The profile browser: the right-dock page "profiles". Every creative
// profile the photo can take, as tiles rendered with the photo's own
// settings: favourites, the built-in groups and the imported LUT groups.
// Hovering a tile previews it on the loupe, a click sets it, its star makes
// it a favourite, and the amount slider weighs the current one.
#pragma once

#include <string>
#include <string_view>

#include "catalog/ids.hpp"
#include "develop/settings.hpp"
#include "gui/ui.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::profiles {

void show(OmbrevalisApp& app, gui::Ui& ui, catalog::model::PhotoId photo);
// with_profile_id: the settings with that profile at amount 100 (the amount
// kept when it already is the settings' profile).
develop::settings::DevelopSettings with_profile_id(const develop::settings::DevelopSettings& settings,
                                                   std::string_view id);
// tile_size: the tile width and image height for an available width.
std::pair<float, float> tile_size(float width);

}  // namespace ui::panels::profiles
