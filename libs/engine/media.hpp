// engine::media: the session's memory of decoded photo sources.
//
// A decoded source is the scene-linear image a render starts from, with
// its facts. Producing one is expensive (a raw decode, a demo painting), so
// MediaCache keeps them at three sizes: Thumb (long edge 512) in a recency
// store with its own budget, Preview (2560) in a list of at most four, and
// Full in a list of `full_capacity`. It also holds the shared handle of the
// rendered-preview cache, the file-availability cache and the smart-preview
// folder. One budget covers every decoded source together with the
// rendered previews in memory; enforce_budget evicts the least recently
// used item across all of them, except the full-size source of the photo on
// screen and the newest preview-size source.
//
// The cache belongs to the GUI thread. Render workers get copies of
// sources (sharing the pixel buffers) and the preview cache's handle, never
// the cache itself. Choosing and producing a render's source (source
// recipes, file loaders, denoised twins, the settings-hash memo) slot in
// beside this with the render sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "engine/availability.hpp"
#include "preview/cache.hpp"
#include "preview/lru.hpp"
#include "raster/image.hpp"

namespace scenes {
struct Scene;
}

namespace engine::media {

using catalog::model::PhotoId;
using SceneImage = std::shared_ptr<const raster::Image<raster::Rgb>>;

enum class SourceLevel : std::uint8_t { Thumb, Preview, Full };

// The long edge requested at each level (Full: unbounded).
inline constexpr std::uint64_t kThumbEdge = 512;
inline constexpr std::uint64_t kPreviewEdge = 2560;

inline constexpr std::uint64_t kThumbStoreCap = 402'653'184;    // 384 MiB
inline constexpr std::uint64_t kPreviewMemoryCap = 134'217'728;  // 128 MiB
inline constexpr std::uint64_t kDefaultDiskCache = 2'147'483'648;  // 2 GiB
inline constexpr std::size_t kPreviewSources = 4;

// CameraTone: a camera tone curve's knots (x, y).
struct CameraTone {
  std::vector<std::pair<float, float>> knots;
  bool operator==(const CameraTone&) const = default;
};

// SourceInfo: the facts a render carries beside a decoded source's pixels.
// The render pipeline's record takes its place when the pipeline lands;
// until then it holds the white-balance reference, the flags, and the
// sizes the cache's cost accounting reads.
struct SourceInfo {
  double wb_temperature = 6500.0;
  double wb_tint = 0.0;
  bool raw = false;
  bool relative_wb = false;
  bool fitted_look = false;
  std::optional<std::uint64_t> matte_bytes;        // semantic mattes
  std::optional<std::uint64_t> local_tone_values;  // the local-tone grid
  std::optional<CameraTone> camera_tone;
  bool operator==(const SourceInfo&) const = default;
};

// Twin: the AI-denoised version of a source's image.
struct Twin {
  SceneImage image;
};

// DecodedSource: a decoded image with its facts. Copies share the pixels.
struct DecodedSource {
  SceneImage image;
  std::optional<SourceInfo> info;
  std::shared_ptr<const Twin> twin;
  std::optional<CameraTone> camera_tone;

  // info_or: the source's facts; without them `fallback`, with the
  // source's camera tone curve when it has one.
  SourceInfo info_or(const SourceInfo& fallback) const;
};

// source_cost: the bytes charged for a source in every budget: 2,112 of
// overhead, the mattes' bytes, 4 per local-tone value, 12 per pixel of the
// image and 24 per pixel of a twin's image.
std::uint64_t source_cost(const DecodedSource& source);

// DenoiseIndex: the photos that have an AI-denoised twin.
using DenoiseIndex = std::set<PhotoId>;

struct Usage {
  std::uint64_t thumb_count = 0, thumb_bytes = 0;
  std::uint64_t preview_count = 0, preview_bytes = 0;
  std::uint64_t full_count = 0, full_bytes = 0;
  bool operator==(const Usage&) const = default;
};

class MediaCache {
 public:
  // MediaCache: empty, sized from the memory budget (computed on first use).
  MediaCache();
  MediaCache(MediaCache&&) noexcept = default;
  MediaCache& operator=(MediaCache&&) noexcept = default;

  // ---- decoded sources
  std::optional<DecodedSource> get_source(PhotoId photo, SourceLevel level);
  bool has_source(PhotoId photo, SourceLevel level) const;
  void insert_source(PhotoId photo, SourceLevel level, DecodedSource source);
  // forget drops every cached source of the photo.
  void forget(PhotoId photo);
  // clear_sources drops every decoded source.
  void clear_sources();
  // source_facts: the facts of the best cached source, or `fallback`.
  SourceInfo source_facts(PhotoId photo, const SourceInfo& fallback) const;

  // ---- budget
  void set_on_screen(std::optional<PhotoId> photo);
  std::optional<PhotoId> on_screen() const { return on_screen_; }
  void set_full_capacity(std::size_t n);
  std::size_t full_capacity() const { return full_capacity_; }
  void enforce_budget();
  // set_budget: a new memory budget B: B/2 for everything, min(B/2, 384 MiB)
  // for thumbnails, min(B/8, 128 MiB) for rendered previews; then enforced.
  void set_budget(std::uint64_t budget);
  std::uint64_t cache_budget() const { return cache_budget_; }
  Usage usage() const;

  // ---- rendered previews
  const std::shared_ptr<preview::PreviewCache>& preview_cache() const { return preview_cache_; }
  // attach_disk_cache retires the current preview cache and starts one with
  // a disk part in `folder`.
  void attach_disk_cache(const std::filesystem::path& folder, std::uint64_t disk_bytes);
  // set_disk_cache_bytes: only the budget when `folder` is already attached.
  void set_disk_cache_bytes(const std::filesystem::path& folder, std::uint64_t disk_bytes);

  // ---- the rest of what renders need
  availability::Availability& availability() { return availability_; }
  const std::optional<std::filesystem::path>& smart_dir() const { return smart_dir_; }
  void set_smart_dir(std::optional<std::filesystem::path> dir) { smart_dir_ = std::move(dir); }
  DenoiseIndex& denoise_index() { return denoise_index_; }
  // demo_scenes: the demo scene list, built on first need.
  const std::vector<scenes::Scene>& demo_scenes();

 private:
  struct Held {
    PhotoId photo;
    DecodedSource source;
    std::uint64_t tick = 0;
  };
  std::vector<Held>& list(SourceLevel level) { return level == SourceLevel::Preview ? preview_ : full_; }
  const std::vector<Held>& list(SourceLevel level) const {
    return level == SourceLevel::Preview ? preview_ : full_;
  }

  std::optional<PhotoId> on_screen_;
  std::vector<Held> preview_;
  std::vector<Held> full_;
  std::shared_ptr<std::vector<scenes::Scene>> demo_scenes_;
  std::optional<std::filesystem::path> smart_dir_;
  preview::lru::Lru<PhotoId, DecodedSource> thumbs_;
  availability::Availability availability_;
  std::shared_ptr<preview::PreviewCache> preview_cache_;
  DenoiseIndex denoise_index_;
  std::size_t full_capacity_ = 1;
  std::uint64_t cache_budget_ = 0;
};

}  // namespace engine::media
