// engine::cmd::face_models: the face-model folder and its commands: the
// face settings (settings.json), the installed models (one folder per
// model id with model.onnx, face-model.json and installed.json), the
// listing with the downloadable catalogue, choosing, enabling, removing and
// testing models. Nothing is cached: every command reads the folder again.
//
//   auto settings = face_models::read_settings(folder);
//   for (const auto& m : face_models::installed_models(folder)) ...
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/faces_index/faces_index.hpp"
#include "engine/session/error.hpp"
#include "faces/manifest/manifest.hpp"
#include "faces/suggest/suggest.hpp"
#include "json/value.hpp"

namespace engine::regular {
class File;
}

namespace engine {
class Session;
}

namespace engine::cmd::face_models {

inline constexpr std::size_t kSettingsCap = 4096;
inline constexpr std::size_t kManifestCap = 65'536;
inline constexpr std::size_t kRecordCap = 4096;
inline constexpr std::size_t kCatalogCap = 262'144;
inline constexpr std::size_t kDetectorCap = 8'388'608;
inline constexpr std::string_view kNoFolder = "this build has nowhere to keep face models (the desktop app does)";

struct FaceSettings {
  FaceSettings(bool on = false, std::optional<std::string> chosen = std::nullopt,
               std::optional<std::string> finder = std::nullopt)
      : enabled(on), embedder(std::move(chosen)), detector(std::move(finder)) {}
  bool enabled = false;
  std::optional<std::string> embedder;
  // detector: the installed detector faces are found with; none means the
  // built-in YuNet's folder. Written only when set.
  std::optional<std::string> detector;
  bool operator==(const FaceSettings&) const = default;
};

struct Installed {
  faces::manifest::ModelManifest manifest;
  json::Value record;  // installed.json, null when missing or unreadable
};

std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t limit);
// write_atomic: through the "part" sibling, synced, renamed, folder synced.
std::expected<void, EngineError> write_atomic(const std::filesystem::path& target, std::string_view bytes);
// write_whole: the same, failing with the system's error number.
std::expected<void, int> write_whole(const std::filesystem::path& target, std::string_view bytes);
FaceSettings read_settings(const std::filesystem::path& folder);
std::string settings_text(const FaceSettings& s);
std::expected<void, EngineError> write_settings(const std::filesystem::path& folder, const FaceSettings& s);
std::vector<Installed> installed_models(const std::filesystem::path& folder);

inline constexpr std::string_view kBuiltinDetector = "yunet-2023mar";
using faces_index::FileStamp;
using faces_index::stamp_of;

// chosen_detector: the id of the detector faces are found with: the one the
// settings name while it is installed, else the built-in YuNet when its
// model.onnx and face-model.json are there, else none.
std::optional<std::string> chosen_detector(const std::filesystem::path& folder);

// problem_of: why the installed model in use cannot be used (its file
// changed since it was installed, say), as loading it found; null when
// nothing is known against it.
json::Value problem_of(Session& s, const std::filesystem::path& folder, const faces::manifest::ModelManifest& m);

void refresh_catalog(Session& s);
std::vector<faces::manifest::ModelManifest> catalog_manifests(const Session& s);
json::Value row(const Session& s, const faces::manifest::ModelManifest& m, bool installed, bool selected,
                const json::Value& record);

// self_test: the model run once on synthetic input: a JSON value, or why
// it failed.
std::expected<json::Value, std::string> self_test(const std::filesystem::path& model,
                                                  const faces::manifest::ModelManifest& manifest);

inline constexpr std::uint64_t kMaxModelBytes = 536'870'912;

struct Inspection {
  faces::suggest::Verdict verdict;
  std::string sha256;
  std::string file_name;
  std::uint64_t size = 0;
  // tested: the self-test's outcome for a model the runtime can run (a
  // known or draft verdict); a model that fails it is unsupported.
  std::optional<json::Value> tested;
  // file: the inspected file, held open: its copy is read through it.
  std::shared_ptr<const regular::File> file;
};

std::expected<Inspection, EngineError> inspect_file(const std::string& path, std::string_view id,
                                                    const std::optional<std::string>& sha256,
                                                    const std::vector<faces::manifest::ModelManifest>& catalogue);
// Placed: a model copied into its folder with its manifest and the record
// of the terms accepted, which the session is yet to take in.
struct Placed {
  faces::manifest::ModelManifest manifest;
  json::Value record;
};
// place_model: the inspected model installed in `folder` (its copy, taken
// through the inspected descriptor, checked against the inspected digest
// and tested), accepted at `now`; touches no session.
std::expected<Placed, EngineError> place_model(const std::filesystem::path& folder, std::string_view id,
                                               const std::string& path, const Inspection& inspection,
                                               bool acknowledged, bool staged, const std::string& now);
// finish_install: a placed model taken into the session (chosen when
// `activate`, a download's staged file let go): the install's answer.
std::expected<json::Value, EngineError> finish_install(Session& s, std::string_view id, const std::string& path,
                                                       const Placed& placed, bool activate);
// inspected: faces.models.inspect's answer for an inspection.
std::expected<json::Value, EngineError> inspected(Session& s, const std::string& path, const Inspection& inspection);
// install_file: place_model and finish_install in one.
std::expected<json::Value, EngineError> install_file(Session& s, std::string_view id, const std::string& path,
                                                     const Inspection& inspection, bool acknowledged, bool activate,
                                                     bool staged);
EngineError fail(const std::error_code& e);

// For tests: an error the next install's final rename of model.onnx
// gives instead of renaming.
void fail_next_rename_for_testing(std::error_code e);

using R = std::expected<json::Value, EngineError>;
R list(Session& s, const json::Value& params);
R select(Session& s, const json::Value& params);
R enable(Session& s, const json::Value& params);
R remove(Session& s, const json::Value& params);
R test(Session& s, const json::Value& params);
R download(Session& s, const json::Value& params);
R downloads(Session& s, const json::Value& params);
R download_cancel(Session& s, const json::Value& params);
// finish_downloads: installs (chosen, switched on) every arrived download,
// or marks it failed with the reason and deletes its file.
void finish_downloads(Session& s);

}  // namespace engine::cmd::face_models
