// The user's application settings (kept in the UI state under "settings")
// and the format of the copies handed to an external editor.
//
// JSON: all twenty keys always written, in declared order; reading takes an
// object (unknown keys skipped, missing keys defaulted) or an array of the
// values in order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "ui/state/enums.hpp"

namespace ui::state {

// EditFile: the copy rendered for an external editor.
struct EditFile {
  EditFormat format = EditFormat::tiff;
  EditSpace colorSpace = EditSpace::adobeRgb;
  std::uint8_t bitDepth = 16;  // any value but 8 makes a 16-bit copy

  // params: {"format", "colorSpace", "bitDepth"}: the arguments of
  // photo.editExternal.
  json::Value params() const;
  bool operator==(const EditFile&) const = default;
};

struct AppSettings {
  std::string libraryPath;
  std::vector<std::string> recentLibraries;
  StartupView startupView = StartupView::last;
  bool askBeforeDelete = true;
  bool gpu = true;
  std::uint32_t previewLimit = 0;
  std::string externalEditor;
  EditFile externalFile{EditFormat::tiff, EditSpace::adobeRgb, 16};
  std::string fendrylaxePath;
  EditFile fendrylaxeFile{EditFormat::psd, EditSpace::adobeRgb, 16};
  std::uint32_t memoryMb = 0;
  bool filmNames = true;
  bool filmBadges = true;
  GridBadges gridBadges = GridBadges::automatic;
  std::map<std::string, std::string> keymap;
  AppearanceMode appearanceMode = AppearanceMode::dark;
  DarkTheme darkTheme = DarkTheme::charcoal;
  LightTheme lightTheme = LightTheme::silver;
  std::vector<std::string> favoriteThemes;
  std::string displayProfile;

  bool operator==(const AppSettings&) const = default;
};

// deserialize_favorite_themes: an array of distinct theme names ("charcoal",
// "midnight", "silver", "paper"); anything else fails.
json::Status deserialize_favorite_themes(json::Reader& in, std::vector<std::string>& out);

const json::Record<EditFile>& json_describe(json::tag<EditFile>);
const json::Record<AppSettings>& json_describe(json::tag<AppSettings>);

}  // namespace ui::state
