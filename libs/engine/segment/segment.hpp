// engine::segment: the AI object-mask service of a session, as this version
// of the program has it: AI object and described masks are not built in,
// so every question that needs the model answers that they are not
// available, and nothing runs in the background.
//
// The service keeps the folder a model would live in and the mirror list,
// so that the settings and the status command can name them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace engine::segment {

// The answer of every model question in this version.
inline constexpr std::string_view kNotAvailable =
    "AI object masks are not available yet: this version of Kessimbra Veloro does not include them";

// Size of the model files, and their licence.
inline constexpr std::uint64_t kModelBytes = 3439938512;
inline constexpr std::string_view kLicense = "SAM License (Meta)";
inline constexpr std::string_view kLicenseUrl = "https://github.com/facebookresearch/sam3/blob/main/LICENSE";

// DownloadStatus: the model download's progress.
struct DownloadStatus {
  bool running = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> file;
  std::optional<std::string> error;
  bool cancelled = false;
  bool finished = false;
  // to_json: {running, done, total, file, error, cancelled, finished}.
  json::Value to_json() const;
};

struct Segmenter {
  std::optional<std::filesystem::path> model_dir;
  std::optional<std::filesystem::path> mirrors_file;
  // in_background: AI work would be queued instead of waited for (set by
  // the desktop program).
  bool in_background = false;

  // require_model: the model folder, or why AI masks cannot run.
  std::expected<std::string, std::string> require_model() const;
  bool installed() const { return false; }
  bool loaded() const { return false; }
  bool busy() const { return false; }
  bool analyzing() const { return false; }
  bool detail_busy() const { return false; }
  // remote_endpoint: no model server is configured in this version.
  std::optional<std::string> remote_endpoint() const { return std::nullopt; }
  std::vector<std::string> mirrors() const { return {}; }
  // start_download: refused (nothing to download in this version).
  std::expected<bool, std::string> start_download();
  DownloadStatus download_status() const { return {}; }
  // cancel_download: whether a download was running (never).
  bool cancel_download() { return false; }
};

}  // namespace engine::segment
