// The settings window's pieces that other panels use before the window
// itself is drawn.
#pragma once

#include <string>
#include <string_view>

namespace ui::panels::settings {

// library_name: the library folder's last component, or the whole path
// when it has none ("/", "C:\").
std::string library_name(std::string_view path);

}  // namespace ui::panels::settings
