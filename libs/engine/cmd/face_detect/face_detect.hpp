// engine::cmd::face_detect: the installed YuNet face detector, loaded once
// per process and shared, the conversion of a rendered preview into the
// packed RGB the face networks read, and the `faces.detect` command, which
// stores the faces it finds as unnamed face regions.
//
//   auto d = face_detect::detector(session);   // or a NoDetector
//   if (!d) return std::unexpected(d.error().into_error("spot.findBlemishes"));
//   auto rgb = face_detect::render_rgb(std::move(job));
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalog/ids.hpp"
#include "catalog/op.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/error.hpp"
#include "faces/yunet/detector.hpp"
#include "json/value.hpp"
#include "meta/region.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::face_detect {

inline constexpr std::string_view kDetectorId = "yunet-2023mar";
inline constexpr std::string_view kDetectorName = "YuNet 2023mar";
inline constexpr std::string_view kDetectedBy = "Detected by ";
inline constexpr std::uint64_t kMaxDetectorBytes = 8ull << 20;
inline constexpr std::string_view kMissing =
    "finding faces needs the YuNet face detector (232 KB, MIT): download it in Settings > Faces";

using Detector = std::shared_ptr<const faces::yunet::Detector>;

// NoDetector: why no detector can be used: not installed (no text),
// unusable (its text), or still being loaded.
struct NoDetector {
  std::optional<std::string> unusable;
  bool loading = false;
  EngineError into_error(std::string_view id) const;
};
inline constexpr std::string_view kStillLoading = "the face detector is still loading";

// detector: the detector in use (the one the face settings choose, else the
// built-in YuNet), loaded once per file: a file that is not the one its
// manifest's digest names is refused. `id`, when given, receives the
// chosen detector's id. A file is read, checked and built on a thread of
// its own; without `wait`, a detector still to be loaded answers `loading`
// until it is ready (the window's frames go on meanwhile).
std::expected<Detector, NoDetector> detector(const Session& session, std::string* id = nullptr, bool wait = true);
// Loads: how many detector files have been read, checked and built, and
// the thread the last one was loaded on (for the tests).
struct Loads {
  std::uint64_t count = 0;
  std::thread::id last_on;
};
Loads loads();
// detector_name: the name detections are described by: "YuNet 2023mar" for
// the built-in detector, else the chosen detector's own name.
std::string detector_name(const Session& session);
// detector_name: the name of the installed detector `id`.
std::string detector_name(const Session& session, std::string_view id);

// Rgb: a picture as packed 8-bit RGB, row after row.
struct Rgb {
  std::vector<std::uint8_t> pixels;
  std::size_t width = 0;
  std::size_t height = 0;
};
// rgb_of: the R, G, B bytes of every RGBA pixel, alpha dropped.
Rgb rgb_of(const raster::Image<raster::Rgba8>& image);
std::expected<Rgb, std::string> render_rgb(media::RenderJob job);

json::Value face_json(const faces::yunet::Face& face);

// detected: an unnamed region a detector made, which another detection
// replaces (a region named, or moved by hand, has lost that description).
bool detected(const meta::Region& r);
// overlapping: the two boxes overlap by IoU 0.3 or more.
bool overlapping(const geom::Rect& a, const geom::Rect& b);
// removed_face: `box` is the face the user removed at `removed`: they
// overlap by IoU 0.3 or more, or most of the smaller of the two (more than
// half of it) lies inside the other.
bool removed_face(const geom::Rect& removed, const geom::Rect& box);
// replace_detected: the regions after a detection: the unnamed ones an
// earlier detection made removed (those named or moved by hand kept), the
// faces found added where they overlap no kept region by IoU 0.3 or more
// and are none of the faces in `removed` (boxes the user removed).
std::vector<meta::Region> replace_detected(const std::vector<meta::Region>& regions,
                                           const std::vector<faces::yunet::Face>& faces,
                                           std::string_view by = kDetectorName,
                                           std::span<const geom::Rect> removed = {});
std::vector<meta::Region> replace_detected(const std::vector<meta::Region>& regions,
                                           const std::vector<geom::Rect>& found, std::string_view by,
                                           std::span<const geom::Rect> removed = {});

// Plan: what faces.detect takes from its parameters and the session
// before its first photo: the options, whether to store the faces, the
// detector and its name, and the photos.
struct Plan {
  faces::yunet::DetectOptions options;
  bool apply = true;
  Detector detector;
  std::string detector_id;
  std::string by;
  std::vector<catalog::model::PhotoId> targets;
};
std::expected<Plan, EngineError> plan(const Session& session, const json::Value& params);
// photo_job: the render a photo is searched in (none: no such photo).
std::optional<media::RenderJob> photo_job(Session& session, catalog::model::PhotoId photo);
// Searched: a photo's faces, or why it could not be searched.
using Searched = std::expected<std::vector<faces::yunet::Face>, std::string>;
// search: the photo rendered and searched; runs on any thread.
Searched search(const Plan& plan, std::optional<media::RenderJob> job);
// boxes_of: the boxes of the faces found.
std::vector<geom::Rect> boxes_of(const std::vector<faces::yunet::Face>& faces);
// kOtherDetector: why a photo's faces found are not stored: the detector
// in use changed while it was searched.
inline constexpr std::string_view kOtherDetector = "another face detector was chosen meanwhile";
// photo_entry: the photo's entry of the answer: {id, faces} or {id, error}.
json::Value photo_entry(catalog::model::PhotoId photo, const Searched& searched);
// answer: faces.detect's answer from its entries.
json::Value answer(const Plan& plan, bool applied, json::Array photos, double ms);

std::expected<json::Value, EngineError> detect(Session& session, const json::Value& params);

}  // namespace engine::cmd::face_detect
