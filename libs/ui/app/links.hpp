// Dropped files split into preset files and photos, and the web links of
// the Help menu.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "ui/app/services.hpp"

namespace ui {

class OmbrevalisApp;

// is_preset_file: the extension (any letter case) is xmp, zip, lmp, cube,
// zvpreset, mplumpack or lrtemplate.
bool is_preset_file(std::string_view path);

// split_presets: (preset files, everything else), each in the input's
// order. An XMP dropped together with its photo (photo.xmp or
// photo.raw.xmp in the same folder) is the photo's sidecar: in neither list.
std::pair<std::vector<std::string>, std::vector<std::string>> split_presets(std::vector<std::string> paths);

namespace links {

// url_of: the web address of a link command ("app.help", "app.github",
// "app.feedback", "app.discord", "app.website", "app.kessimbra").
std::optional<std::string_view> url_of(std::string_view command);

// start_opener: `open` (a file manager or a browser started for the user;
// xdg-open may take long, or leave the program it started holding on) on
// a thread of its own: the window goes on drawing, and a failure shows as
// an error toast when it comes. Why not, when no thread can be made.
Outcome start_opener(OmbrevalisApp& app, std::string label, std::function<Outcome()> open);

// open: opens the address through the shell, off the window's thread
// ({"url": address}); "can't open links here" without a link service.
std::expected<json::Value, std::string> open(OmbrevalisApp& app, const std::string& url);

// open_help: app.help: the user guide that comes with the program in the
// system's browser, else the web pages, off the window's thread; a
// browser that cannot be started is said in the interface language, with
// the guide's place, when that is known.
std::expected<json::Value, std::string> open_help(OmbrevalisApp& app);

}  // namespace links
}  // namespace ui
