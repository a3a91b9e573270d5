// The platform's services for the user interface: one record of callbacks
// that the application shell fills and hands to the application object.
// Paths cross it as UTF-8 text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raster/image.hpp"
#include "ui/app/channel.hpp"
#include "ui/app/pick.hpp"

namespace engine {
class Session;
}

namespace ui {

using Paths = std::vector<std::string>;
using Outcome = std::expected<void, std::string>;
// Written: where a written file really went (its folder's links resolved;
// empty: where it was asked), or why it was not written.
using Written = std::expected<std::string, std::string>;
using WriteFile = std::function<Written(const std::string& path, std::span<const std::uint8_t> bytes)>;

enum class SystemTheme : std::uint8_t { light, dark };

struct Services {
  // no_file_dialog: why no file dialog can be shown (the text the command
  // fails with); none when one can. Empty: not checked.
  std::function<std::optional<std::string>()> no_file_dialog;
  // pick: the asynchronous dialog; the chosen paths arrive on the receiver.
  std::function<std::expected<Receiver<Paths>, std::string>(const pick::PickRequest&)> pick;
  std::function<Paths()> pick_photos;
  std::function<Paths()> pick_onnx_model;
  std::function<Paths()> pick_face_model;
  std::function<Paths()> pick_presets;
  std::function<Paths()> pick_tracklog;
  std::function<Paths()> pick_monitor_profile;
  std::function<std::optional<std::vector<std::uint8_t>>()> display_profile;
  std::function<std::optional<std::string>(const std::string& suggested)> save_presets;
  std::function<Paths()> pick_keyword_list;
  std::function<std::optional<std::string>(const std::string& suggested)> save_keyword_list;
  std::function<Paths()> pick_curve_presets;
  std::function<std::optional<std::string>(const std::string& suggested)> save_curve_presets;
  WriteFile write_file;
  std::shared_ptr<const WriteFile> write_file_shared;
  // encode_png: the PNG file of an image; no bytes when it cannot be made.
  std::function<std::vector<std::uint8_t>(const raster::Image<raster::Rgba8>&)> encode_png;
  std::function<Outcome(const std::string& path)> reveal;
  std::optional<std::string> log_path;
  std::function<std::optional<std::string>()> pick_library_folder;
  std::function<std::optional<std::string>()> pick_lightroom_catalog;
  std::function<Outcome(const std::string& url)> open_url;
  // user_guide: the page of the user guide that comes with the program (a
  // local file), or why there is none; open_local_page: a local page in
  // the system's browser.
  std::function<std::expected<std::string, std::string>()> user_guide;
  std::function<Outcome(const std::string& path)> open_local_page;
  std::function<Outcome(const std::string& file, const std::string& application)> open_with;
  std::function<Outcome(const std::vector<std::string>& files, const std::string& application)> open_all_with;
  std::function<Outcome(const std::string& application)> check_editor;
  // Optional: empty when the platform has none.
  std::function<Outcome(engine::Session&)> backup_library;
  std::function<Outcome(engine::Session&)> restore_library;
  std::function<std::optional<SystemTheme>()> system_theme;
};

}  // namespace ui
