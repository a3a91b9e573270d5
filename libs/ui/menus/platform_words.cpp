#include "ui/menus/platform_words.hpp"

#include <optional>

#include "ui/app/app.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/shortcuts.hpp"

namespace ui::menus {
namespace {

#ifdef __APPLE__
constexpr bool kMacWords = true;
#else
constexpr bool kMacWords = false;
#endif

std::string trimmed_location(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string_view reveal_text() { return kMacWords ? "Show in Finder" : "Show in File Manager"; }

std::string shown_shortcut(const OmbrevalisApp& app, std::string_view id) {
  const std::optional<std::string> key = shortcuts::shortcut_of(app.state.settings.keymap, id);
  return key ? menubar::shortcut_text(*key, kMacWords) : std::string();
}

std::string platform_keys(std::string_view keys) { return menubar::shortcut_text(keys, kMacWords); }

bool companion_installed(const OmbrevalisApp& app) {
  if (!app.services.check_editor) return false;
  std::string location = trimmed_location(app.state.settings.fendrylaxePath);
  if (location.empty()) location = "Kessimbra Pictal";
  // Asked only while a menu that offers the editor is drawn: a look along
  // the search path, so an editor installed meanwhile shows up at once.
  return app.services.check_editor(location).has_value();
}

}  // namespace ui::menus
