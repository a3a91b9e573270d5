// Parts of the session that belong to other subsystems (AI services, face
// models, place names, presets of other kinds, the media cache, folder
// scans …). The session owns them and resets them with the library; their
// fields and behaviour are their own subsystems'. Until those land, each is
// the small record below with the fields the session itself touches.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/ids.hpp"
#include "engine/denoise/state.hpp"
#include "engine/downloads/face_download.hpp"
#include "engine/downloads/model_download.hpp"
#include "engine/exporting/apple_photos.hpp"
#include "engine/faces_index/faces_index.hpp"
#include "faces/catalog/catalog.hpp"
#include "develop/presets.hpp"
#include "engine/media/media.hpp"
#include "engine/media/probe.hpp"
#include "engine/segment/segment.hpp"
#include "engine/sidecars/move.hpp"
#include "json/value.hpp"
#include "meta/preset.hpp"

namespace geocode {
class GeoNames;
}

namespace engine {


namespace face_models {
// ModelCatalog: the downloadable face models of catalog.json, as last read.
using ModelCatalog = faces::catalog::Catalog;
}  // namespace face_models


namespace exports {
// ExportPreset: a saved export preset.
struct ExportPreset {
  std::string name;
  json::Value params;
};
}  // namespace exports


namespace cmd::metadata {
// MetadataPreset: a saved set of metadata fields (the metadata library's
// record and JSON form).
using MetadataPreset = meta::preset::MetadataPreset;
}  // namespace cmd::metadata

namespace cmd::curves {
// CurvePoint: (input, output) of a point curve, both 0..1.
using CurvePoint = std::array<double, 2>;
// CurvePreset: the four point curves (master, red, green, blue) under a
// name; an empty list is the identity curve.
struct CurvePreset {
  std::string name;
  std::vector<CurvePoint> master;
  std::vector<CurvePoint> red;
  std::vector<CurvePoint> green;
  std::vector<CurvePoint> blue;
  bool builtin = false;
  bool operator==(const CurvePreset&) const = default;
};
}  // namespace cmd::curves

namespace cmd::manage {
// LabelSet: a named set of colour-label names.
struct LabelSet {
  std::string name;
  std::vector<std::string> names;
};
}  // namespace cmd::manage

namespace cmd::lut_profiles {
// LutProfile: an imported 3D LUT used as a creative profile.
struct LutProfile {
  std::string id;
  std::string name;
  std::string group;
  std::string file;
};
}  // namespace cmd::lut_profiles

namespace cmd::keywords {
// KeywordSet: a named set of keywords.
struct KeywordSet {
  std::string name;
  std::vector<std::string> keywords;
};
}  // namespace cmd::keywords

namespace cmd::geocode {
// DownloadOutcome: how a place-name download ended.
struct DownloadOutcome {
  enum class Kind : std::uint8_t { Places, Failed, Cancelled };
  Kind kind = Kind::Cancelled;
  std::uint64_t places = 0;  // Places: the cities in the new list
  std::string message;       // Failed: the text for the user
  bool operator==(const DownloadOutcome&) const = default;
};
// DownloadShared: the state a download thread shares with the session,
// always read and written under `mutex`.
struct DownloadShared {
  std::mutex mutex;
  bool downloading = false;
  std::optional<DownloadOutcome> last;
  std::optional<DownloadOutcome> pending;
};
class DownloadClient;   // engine/cmd/metadata/geocode.hpp
struct DownloadThread;  // the running download; cancelled and joined when dropped
// PlaceNames: the offline place-name data of a session: the dataset last
// loaded (with the facts of the cities file it came from) and the download.
struct PlaceNames {
  struct Cache {
    std::filesystem::path path;
    std::optional<std::filesystem::file_time_type> modified;
    std::uint64_t size = 0;
    std::shared_ptr<const ::geocode::GeoNames> names;
  };
  std::optional<Cache> cache;
  std::shared_ptr<DownloadShared> download = std::make_shared<DownloadShared>();
  // client: the HTTPS download client; none in a build without one.
  std::shared_ptr<DownloadClient> client;
  std::shared_ptr<DownloadThread> thread;

  // downloading / take_outcome: polled by the frame loop every frame.
  bool downloading() const;
  std::optional<DownloadOutcome> take_outcome();
};
}  // namespace cmd::geocode

namespace cmd::previews {
// PreviewBuild: the progress of the one current preview or smart-preview
// build, shared by the session, the build thread, its workers and the
// commands (engine/cmd/preview/previews.hpp).
struct PreviewBuild {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // what: empty for a preview build, "smart previews" or "discarding smart
  // previews" for smart-preview builds.
  std::string what;
  std::uint64_t total = 0;
  // activity: the build's entry in the activity list.
  std::uint64_t activity = 0;
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> repaired{0};
  std::atomic<bool> finished{false};

  // error: the text that ended the build, if any (a copy).
  std::optional<std::string> error() const;
  void set_error(std::string text);
  // json: {total, done, failed, running, cancelled, what, repaired, error}.
  json::Value json() const;

 private:
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;
};
}  // namespace cmd::previews

namespace media {
// ProbeInfo: what probing a photo file found (engine/media/probe.hpp).
// MediaCache: decoded sources and render results (engine/media/media.hpp).
}  // namespace media

namespace availability {
// Checker: whether photo files exist, answered without blocking (the
// file-availability cache). `changes` grows whenever a path gets its first
// answer or a different one.
class Checker {
 public:
  virtual ~Checker() = default;
  // exists: true or false once known; none while not checked yet.
  virtual std::optional<bool> exists(const std::string& path) = 0;
  virtual std::uint64_t changes() const = 0;
};
}  // namespace availability

namespace presets {
using PresetList = std::vector<develop::presets::Preset>;
// PRESET_GENERATION: drawn (value, then +1) whenever the preset list changes.
extern std::atomic<std::uint64_t> PRESET_GENERATION;
// builtin_presets: the program's built-in develop presets.
PresetList builtin_presets();
}  // namespace presets

}  // namespace engine
