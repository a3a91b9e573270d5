// The record of platform services the shell hands to the user interface.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform.hpp"
#include "ui/services.hpp"

namespace ombrevalis {

// dialog_for: the dialog that answers a file-dialog request.
platform::Dialog dialog_for(const ui::pick::PickRequest& request);

// make_services fills every callback this platform has: dialogs through
// zenity (the asynchronous one repaints through `repaint`), links and
// files through xdg-open, the screen's profile, editors. Writing files and
// PNG encoding answer that they are not available until the export and
// codec libraries provide them; backup, restore and the system theme stay
// empty.
ui::Services make_services(std::function<void()> repaint, const std::optional<std::filesystem::path>& log_path,
                           platform::Runner run = platform::run_program);

}  // namespace ombrevalis
