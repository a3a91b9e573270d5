// The record of platform services the shell hands to the user interface.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform.hpp"
#include "ui/app/services.hpp"

namespace ombrevalis {

// dialog_for: the dialog that answers a file-dialog request.
platform::Dialog dialog_for(const ui::pick::PickRequest& request);

// encode_png: the PNG file of an 8-bit RGBA image; no bytes (and a
// warning in the log) when it cannot be encoded.
std::vector<std::uint8_t> encode_png(const raster::Image<raster::Rgba8>& image);

// make_services fills every callback this platform has: dialogs through
// the desktop portal, else zenity (the asynchronous one repaints through
// `repaint`), links and
// files through xdg-open, the screen's profile, editors, whole-file writes
// (folders made, temporary file renamed into place) and PNG encoding;
// backup, restore and the system theme stay empty.
ui::Services make_services(std::function<void()> repaint, const std::optional<std::filesystem::path>& log_path,
                           platform::Runner run = platform::run_program,
                           platform::Portal portal = platform::desktop_portal);

}  // namespace ombrevalis
