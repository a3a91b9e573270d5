/*
 * Describes the settings records for JSON and adds what the plain field descriptions cannot
 * express: a check of the favourite themes on reading, and the parameter object for an external
 * edit. The two records nest, as AppSettings holds two EditFile values read through their own
 * description.
 */
#include "ui/state/settings.hpp"

#include <algorithm>
#include <array>

namespace ui::state {
namespace {

// Adapter handed to the favoriteThemes field: reading goes through the check below, while writing
// is that of an ordinary string list.
struct FavoriteThemes {
  static json::Status read(json::Reader& in, std::vector<std::string>& v) {
    return deserialize_favorite_themes(in, v);
  }
  static void write(json::Writer& w, const std::vector<std::string>& v) { json::write(w, v); }
};

}  // namespace

json::Value EditFile::params() const {
  json::Value out = json::Value::object();
  out["format"] = std::string(name(format));
  out["colorSpace"] = std::string(name(colorSpace));
  // The depth is not checked when read, so it is settled here: 8 stays 8, and 0 or 12 becomes 16.
  out["bitDepth"] = bitDepth == 8 ? 8u : 16u;
  return out;
}

json::Status deserialize_favorite_themes(json::Reader& in, std::vector<std::string>& out) {
  // Read into a local list, so that a failure leaves the caller's list untouched.
  std::vector<std::string> names;
  if (auto st = json::read(in, names); !st) return st;
  // The names of DarkTheme and LightTheme together, spelled out again; a new theme must be added
  // here too or it cannot be a favourite.
  constexpr std::array<std::string_view, 4> known = {"charcoal", "midnight", "silver", "paper"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Searches only the names before this one. For paper, silver, paper the last has i = 2, is
    // found at 0 and so counts as repeated; for i = 0 the range is empty and nothing is.
    bool repeated = std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
                    names.begin() + static_cast<std::ptrdiff_t>(i);
    if (repeated || std::find(known.begin(), known.end(), names[i]) == known.end())
      return std::unexpected(in.locate(json::Error("unknown or duplicate favorite theme")));
  }
  out = std::move(names);
  return {};
}

const json::Record<EditFile>& json_describe(json::tag<EditFile>) {
  // With defaults(), a missing key takes the value of a default-constructed EditFile.
  static const auto r = json::Record<EditFile>("EditFile")
                            .defaults()
                            .field("format", &EditFile::format)
                            .field("colorSpace", &EditFile::colorSpace)
                            .field("bitDepth", &EditFile::bitDepth);
  return r;
}

const json::Record<AppSettings>& json_describe(json::tag<AppSettings>) {
  // The order of the fields is the order of writing and also the position in the array form, so a
  // field inserted in the middle shifts the values after it when an array is read.
  static const auto r = json::Record<AppSettings>("AppSettings")
                            .defaults()
                            .field("libraryPath", &AppSettings::libraryPath)
                            .field("recentLibraries", &AppSettings::recentLibraries)
                            .field("startupView", &AppSettings::startupView)
                            .field("askBeforeDelete", &AppSettings::askBeforeDelete)
                            .field("gpu", &AppSettings::gpu)
                            .field("previewLimit", &AppSettings::previewLimit)
                            .field("externalEditor", &AppSettings::externalEditor)
                            .field("externalFile", &AppSettings::externalFile)
                            .field("fendrylaxePath", &AppSettings::fendrylaxePath)
                            .field("fendrylaxeFile", &AppSettings::fendrylaxeFile)
                            .field("memoryMb", &AppSettings::memoryMb)
                            .field("filmNames", &AppSettings::filmNames)
                            .field("filmBadges", &AppSettings::filmBadges)
                            .field("gridBadges", &AppSettings::gridBadges)
                            .field("keymap", &AppSettings::keymap)
                            .field("appearanceMode", &AppSettings::appearanceMode)
                            .field("darkTheme", &AppSettings::darkTheme)
                            .field("lightTheme", &AppSettings::lightTheme)
                            .field<FavoriteThemes>("favoriteThemes", &AppSettings::favoriteThemes)
                            .field("displayProfile", &AppSettings::displayProfile);
  return r;
}

}  // namespace ui::state
