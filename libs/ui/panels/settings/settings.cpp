#include "ui/panels/settings/settings.hpp"

#include <filesystem>

namespace ui::panels::settings {

std::string library_name(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  return name.empty() ? std::string(path) : name;
}

}  // namespace ui::panels::settings
