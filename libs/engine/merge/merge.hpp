// Photo merges as the engine runs them: the options of a merge command,
// the job that turns a list of library photos into a linear DNG (and, for
// a preview, a small rendered picture of it), the names the result is
// written under, and the texts merge errors reach the user as.
//
// A job does not touch the catalog; plan_merge builds it from the session
// and finish_merge files its output.
//
//   auto options = engine::merge::parse("merge.hdr", params);
//   auto job = engine::merge::plan_merge(session, *options, ids, false);
//   auto out = engine::merge::MergeJob::run(*job, [](float, std::string_view) { return true; });
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/files/regular.hpp"
#include "catalog/ids.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"
#include "merge/frame.hpp"
#include "merge/hdr.hpp"
#include "merge/pano/pano.hpp"
#include "raster/image.hpp"

namespace engine {
class Session;
}

namespace engine::merge {

struct Hdr {
  bool operator==(const Hdr&) const = default;
};
struct Panorama {
  ::merge::pano::PanoOptions pano;
};
struct HdrPanorama {
  std::uint64_t bracket = 0;  // 0 = detect from the exposure values
  ::merge::pano::PanoOptions pano;
};
using MergeKind = std::variant<Hdr, Panorama, HdrPanorama>;

struct MergeOptions {
  MergeKind kind;
  ::merge::hdr::HdrOptions hdr{true, ::merge::hdr::Deghost::none};
  bool auto_settings = true;
  bool stack = false;
  bool show_overlay = false;
};

// parse reads the options of a merge command's parameters; the command id
// chooses the kind. A bad "deghost" or "projection" is the command's
// invalid-parameters error; every other key of the wrong type counts as
// absent.
[[nodiscard]] std::expected<MergeOptions, EngineError> parse(std::string_view command, const json::Value& params);

// suffix: "HDR", "Pano" or "HDR-Pano".
std::string_view suffix(const MergeKind& kind);

// ReadFile: a source photo's file read whole, its bytes reserved in the
// memory budget beside its decode (regular::PhotoBytes), or why not.
using ReadFile = std::function<std::expected<regular::PhotoBytes, std::string>(const std::string& path)>;

struct Source {
  catalog::model::PhotoId id;
  std::string path;
  // expected_bytes: the working memory its decode is expected to take
  // (width × height × 12, at the preview size for a preview); 0 unknown.
  std::uint64_t expected_bytes = 0;
  // width, height: the size it is read at (0 unknown).
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

using Progress = std::function<bool(float, std::string_view)>;

struct MergeOutput {
  std::optional<std::array<double, 4>> crop;  // x, y, width, height as fractions
  std::vector<std::uint8_t> dng;
  std::optional<raster::Image<raster::Rgba8>> preview;
  json::Value info;
};

struct MergeJob {
  bool preview = false;
  std::uint64_t preview_size = 1024;
  std::vector<Source> sources;
  MergeOptions options;
  std::shared_ptr<const ReadFile> read_file;
  bool auto_settings = true;
  bool stack = false;
  bool show_overlay = false;

  // run carries the job out from the files to the DNG (and the preview);
  // progress may be called from several threads at once. A full merge
  // first takes its room in the memory budget (cover_bytes): it waits for
  // it, or is refused as too large ("{first file}: image too large: W×H").
  [[nodiscard]] static std::expected<MergeOutput, std::string> run(const MergeJob& job, const Progress& progress);
  // cover_bytes: the most a full merge holds at once: its frames, their
  // reading and an HDR merge's result (a panorama's stitch reserves as it
  // goes).
  static std::uint64_t cover_bytes(const MergeJob& job);
  // load: the sources as frames in source order, over [lo, hi] of progress;
  // a report answered false skips the sources not yet read ("cancelled").
  [[nodiscard]] static std::expected<std::vector<::merge::frame::Frame>, std::string> load(const MergeJob& job,
                                                                                          bool orient, float lo,
                                                                                          float hi,
                                                                                          const Progress& progress);
  // load_at: the same with the images fitted in max_size × max_size.
  [[nodiscard]] static std::expected<std::vector<::merge::frame::Frame>, std::string> load_at(
      const MergeJob& job, std::optional<std::uint64_t> max_size, bool orient, float lo, float hi,
      const Progress& progress);
};

// plain_read: the whole file, read as every photo is
// (regular::read_photo_reserved), or "{path}: {reason}".
std::shared_ptr<const ReadFile> plain_read();

// detect_bracket: the smallest bracket size the frames' exposures repeat
// with, or none.
std::optional<std::uint64_t> detect_bracket(const std::vector<std::optional<double>>& exposures);
std::optional<std::uint64_t> detect_bracket(const std::vector<::merge::frame::Frame>& frames);

// pano_info: the panorama keys of a merge's info.
json::Object pano_info(const ::merge::pano::PanoResult& result, const std::vector<Source>& sources);

// render_preview: the display picture of a merged DNG, fitted in size ×
// size, with the ghost tint and the crop's outline.
[[nodiscard]] std::expected<raster::Image<raster::Rgba8>, std::string> render_preview(
    std::span<const std::uint8_t> dng, std::uint64_t size, bool auto_settings,
    const std::optional<std::array<double, 4>>& crop, const raster::Image<float>* overlay);

// tint_ghosts / frame_crop: the last two steps of render_preview.
void tint_ghosts(raster::Image<raster::Rgba8>& image, const raster::Image<float>& overlay);
void frame_crop(raster::Image<raster::Rgba8>& image, const std::array<double, 4>& crop);

// err: "cancelled" or the error's message.
std::string err(const ::merge::MergeError& error);

// OutputNames: "{stem}-{suffix}.dng", then "{stem}-{suffix}-2.dng" … in the
// first source's folder, formed as they are asked for.
class OutputNames {
 public:
  OutputNames(const std::string& first_source, std::string_view suffix);
  std::filesystem::path next();

 private:
  std::filesystem::path folder_;
  std::string stem_;
  std::string suffix_;
  std::uint64_t n_ = 1;
};
OutputNames output_names(const std::string& first_source, std::string_view suffix);

// ---- the session's side (they run on the thread that owns the session)
// plan_merge: the job of merging `ids` in this order (the same id twice
// counts twice); nothing is read or changed.
[[nodiscard]] std::expected<MergeJob, EngineError> plan_merge(const Session& session, const MergeOptions& options,
                                                              const std::vector<catalog::model::PhotoId>& ids,
                                                              bool preview);
// merge_now: plans, runs and files a merge in one call, without progress.
[[nodiscard]] std::expected<json::Value, EngineError> merge_now(Session& session, const MergeOptions& options,
                                                                const std::vector<catalog::model::PhotoId>& ids);
// finish_merge: the output written beside the first source it used (the
// first not named in its "leftOut") under a fresh name and imported; then,
// as their own undo steps, the stack, automatic tone and the crop. The
// result is the info with "id", "path", "bytes"; a step after the import
// that fails leaves the photo filed without it and is named with why
// ("stackError", "autoSettingsError", "cropError").
// When the file equals a photo of the library (the same merge run again),
// the new file is removed and that photo is the result, "existing": true,
// the filing options applied to it as one undo step "Photo Merge".
[[nodiscard]] std::expected<json::Value, EngineError> finish_merge(Session& session, const MergeJob& job,
                                                                   MergeOutput output);

// finite_or_null: a number, or null when it is not finite.
json::Value finite_or_null(double v);

}  // namespace engine::merge
