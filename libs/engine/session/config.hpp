// Configuration folders: where the program keeps its per-user settings and
// downloaded models.
//
// The settings folder is OMBREVALIS_CONFIG_DIR when set to an absolute
// path (set but empty: no settings folder; a relative one is ignored, as
// a relative XDG_CONFIG_HOME is: it would put the settings, the logs and
// the control token under whatever folder the program started in); else "Kessimbra Veloro Data" beside the program when
// a portable marker ("portable.txt" or "Kessimbra Veloro.portable") lies
// there and that folder can be written; else $XDG_CONFIG_HOME/Kessimbra
// Veloro, or ~/.config/Kessimbra Veloro. Nothing here creates the settings
// folder; only the portable decision (made once per process) creates its
// data folder. Environment variables are read at every call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine::config {

// config_dir: the settings folder, or none.
std::optional<std::filesystem::path> config_dir();

// portable_dir: the portable settings folder, decided on the first call
// and remembered for the life of the process. A marker whose data folder
// cannot be written is logged once as a warning (target "engine::config").
std::optional<std::filesystem::path> portable_dir();

// portable_dir_in: the portable decision for a program folder: none
// without a marker, the data folder when it can be created and written, or
// the error text.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> portable_dir_in(
    const std::filesystem::path& folder);

// usual_dir: the per-user settings folder of this system (XDG), or none.
std::optional<std::filesystem::path> usual_dir();

// relative_folders_ignored: the folder variables (OMBREVALIS_CONFIG_DIR,
// XDG_CONFIG_HOME, XDG_RUNTIME_DIR) set to a relative path, and so
// ignored, each with its value.
std::vector<std::pair<std::string, std::string>> relative_folders_ignored();

// runtime_dir: the per-user runtime folder ($XDG_RUNTIME_DIR), or none when
// it is unset, empty or relative (a relative one is ignored, as the XDG
// rules ask and as a relative XDG_CONFIG_HOME is).
std::optional<std::filesystem::path> runtime_dir();

// The model folders: their own variable when set and not empty, else a
// folder in the settings folder ("models", "models/sam3",
// "denoise-models"), else none.
std::optional<std::filesystem::path> default_face_models_dir();
std::optional<std::filesystem::path> default_sam3_dir();
std::optional<std::filesystem::path> default_denoise_models_dir();

// sam3_mirrors_file: "models/sam3-mirrors.txt" in the settings folder
// (also when OMBREVALIS_SAM3_DIR points elsewhere), or none.
std::optional<std::filesystem::path> sam3_mirrors_file();

}  // namespace engine::config
