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
// recipes, file loaders, denoised twins, the settings-hash memo) is in
// engine/sources.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <deque>
#include <set>
#include <variant>
#include <string>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "develop/settings.hpp"
#include "engine/store/availability.hpp"
#include "preview/cache.hpp"
#include "preview/lru.hpp"
#include "catalog/photo.hpp"
#include "raster/image.hpp"

namespace scenes {
struct Scene;
}
namespace pipeline {
struct CameraColor;
namespace masks {
class Mattes;
}
namespace local_tone {
struct LocalTone;
}
namespace automatic {
struct ToneCells;
}
}  // namespace pipeline


namespace engine::media {

using catalog::model::PhotoId;
using SceneImage = std::shared_ptr<const raster::Image<raster::Rgb>>;

// WritableImage: the deleter of scene images made as writable objects
// behind the const pointer (writable_image), whose last holder may take
// their pixels (take_pixels).
struct WritableImage {
  void operator()(const raster::Image<raster::Rgb>* image) const { delete image; }
};
SceneImage writable_image(raster::Image<raster::Rgb> image);
// take_pixels: the pixels of a writable image held by `image` alone,
// moved out (`image` is then empty); none otherwise (`image` untouched).
std::optional<raster::Image<raster::Rgb>> take_pixels(SceneImage& image);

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
  // chroma: the chroma scale at output values 0, 1/7 … 1 (1: neutral).
  std::array<float, 8> chroma{1, 1, 1, 1, 1, 1, 1, 1};
  bool operator==(const CameraTone&) const = default;
};

// SourceInfo: the facts a render carries beside a decoded source's pixels.
// The render pipeline's record takes its place when the pipeline lands;
// until then it holds the white-balance reference, the flags, and the
// sizes the cache's cost accounting reads.
struct SourceInfo {
  // lens: the lens correction of the source (embedded in a raw file).
  std::optional<develop::settings::EmbeddedLens> lens;
  double wb_temperature = 6500.0;
  double wb_tint = 0.0;
  bool raw = false;
  bool relative_wb = false;
  bool fitted_look = false;
  // partial: the file gave only part of the picture (it ends, or its data
  // breaks off, early); the rest is the decoder's fill.
  bool partial = false;
  std::optional<std::uint64_t> matte_bytes;        // semantic mattes
  std::optional<std::uint64_t> local_tone_values;  // the local-tone grid
  std::shared_ptr<const pipeline::masks::Mattes> mattes;
  std::shared_ptr<const pipeline::local_tone::LocalTone> local_tone;
  std::optional<CameraTone> camera_tone;
  // camera_color: a raw's colour data with the white it was developed for.
  std::shared_ptr<const pipeline::CameraColor> camera_color;
  bool operator==(const SourceInfo&) const = default;
};

// Twin: the AI-denoised version of a source's image, with the memo of its
// last blend toward the source (amount in thousandths, blended image).
struct Twin {
  SceneImage image;
  mutable std::mutex blend_mutex;
  mutable std::optional<std::pair<std::uint32_t, SceneImage>> blend;
};

// DecodedSource: a decoded image with its facts. Copies share the pixels.
struct DecodedSource {
  SceneImage image;
  std::optional<SourceInfo> info;
  std::shared_ptr<const Twin> twin;
  std::optional<CameraTone> camera_tone;
  // tone: the image's automatic-tone cells, when they were measured beside
  // its decode (a merge measures them with its job, so that Auto Settings
  // on the merged photo does not).
  std::shared_ptr<const pipeline::automatic::ToneCells> tone;

  // info_or: the source's facts; without them `fallback`, with the
  // source's camera tone curve when it has one.
  SourceInfo info_or(const SourceInfo& fallback) const;
  // image_for: the pixels to render for a denoise amount: the image, the
  // twin (amount 1 or more), or a blend of the two (memoised per twin).
  SceneImage image_for(float amount) const;
};

// source_cost: the bytes charged for a source in every budget: 2,112 of
// overhead, the mattes' bytes, 4 per local-tone value, 12 per pixel of the
// image and 24 per pixel of a twin's image.
std::uint64_t source_cost(const DecodedSource& source);

// DenoiseSpec: where a photo's AI-denoised picture is and its product key;
// `check` (optional) makes sure the picture is ready: an error text, or
// whether to load it at all.
struct DenoiseSpec {
  std::string path;
  std::string key;
  std::shared_ptr<const std::function<std::expected<bool, std::string>()>> check;
};

// DenoiseIndex: the photos that have an AI-denoised twin.
class DenoiseIndex {
 public:
  std::vector<PhotoId> ids() const;
  void set(PhotoId photo, DenoiseSpec spec) { specs_[photo] = std::move(spec); }
  std::optional<DenoiseSpec> spec(PhotoId photo) const;
  bool contains(PhotoId photo) const { return specs_.contains(photo); }
  void erase(PhotoId photo) { specs_.erase(photo); }
  void clear() { specs_.clear(); }
  bool empty() const { return specs_.empty(); }

 private:
  std::map<PhotoId, DenoiseSpec> specs_;
};

// The file-access hooks through which the media layer reads photo files;
// each is a shared, thread-safe function object, installed with the
// session's file system. Without them no photo file is read.
//
// FileLoader: (path, requested long edge; the largest value = full size) →
// the decoded source's image and facts, or an error text.
struct LoadedFile {
  SceneImage image;
  SourceInfo info;
};
using FileLoader = std::function<std::expected<LoadedFile, std::string>(const std::string& path, std::uint64_t size)>;
// PairLoader: the file and its AI-denoised picture together.
struct LoadedPair {
  SceneImage image;
  SceneImage denoised;  // null when the picture could not be read
  SourceInfo info;
};
using PairLoader = std::function<std::expected<LoadedPair, std::string>(const std::string& path, std::uint64_t size,
                                                                         const DenoiseSpec& spec)>;
// PreviewLoader: a raw file's embedded preview fitted to a long edge.
using PreviewLoader = std::function<std::optional<raster::Image<raster::Rgba8>>(const std::string& path,
                                                                                std::uint64_t max_edge)>;
using SharedFileLoader = std::shared_ptr<const FileLoader>;
using SharedPairLoader = std::shared_ptr<const PairLoader>;
using SharedPreviewLoader = std::shared_ptr<const PreviewLoader>;

// SourceRef: the recipe of a render's source, chosen on the GUI thread by
// the media cache and produced on a worker by load_source.
namespace ref {
// Cached: an already decoded source (produced as a copy).
struct Cached {
  DecodedSource source;
};
// Scaled: a decoded source reduced to a maximum long edge.
struct Scaled {
  DecodedSource source;
  std::uint64_t max_edge = 0;
};
// Demo: a demo scene painted at a size.
struct Demo {
  std::shared_ptr<const scenes::Scene> scene;
  std::uint64_t size = 0;
};
// File: a photo file read through the file loader (size: the requested long
// edge, the largest value for full size), with its smart preview as a
// fall-back and its AI-denoised picture when asked.
struct File {
  std::string path;
  std::optional<std::string> smart;
  std::optional<std::pair<DenoiseSpec, SharedPairLoader>> denoise;
  std::uint64_t size = 0;
  SharedFileLoader file_loader;
};
// SmartPreview: a smart-preview file.
struct SmartPreview {
  std::string path;
};
}  // namespace ref

struct SourceRef {
  std::variant<ref::Cached, ref::Scaled, ref::Demo, ref::File, ref::SmartPreview> form;

  bool is_cached() const { return std::holds_alternative<ref::Cached>(form); }
  // load_source: the source, or an error text (any thread).
  std::expected<DecodedSource, std::string> load_source() const;
};

// SettingsHashes: the memo of develop-settings hashes of photo records,
// keyed by the record's identity (the catalog replaces a photo's record
// whenever it changes); at most 1,024 photos are remembered.
class SettingsHashes {
 public:
  static constexpr std::size_t kCapacity = 1024;
  std::uint64_t get(PhotoId photo, const std::shared_ptr<const catalog::model::Photo>& record);
  std::size_t size() const { return map_.size(); }
  bool remembers(PhotoId photo) const { return map_.contains(photo); }

 private:
  std::deque<PhotoId> queue_;
  // The record and its settings the hash was taken of: the catalog may
  // change a record it alone holds in place, replacing only its settings.
  struct Entry {
    std::weak_ptr<const catalog::model::Photo> record;
    std::weak_ptr<const develop::settings::DevelopSettings> settings;
    std::uint64_t hash = 0;
  };
  std::map<PhotoId, Entry> map_;
};

// source_info: the facts a render needs from the photo record alone.
SourceInfo source_info(const catalog::model::Photo& photo);
// thumb_bucket: the thumbnail size class of a requested edge: 128, 256,
// 384 or 512.
std::uint64_t thumb_bucket(std::uint64_t edge);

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
  // forget drops every cached source of the photo (its file changed or can
  // no longer be read) and counts a reread of it.
  void forget(PhotoId photo);
  // rereads: how many times the photo's sources were forgotten. A job
  // records it: what a job built before the last forget decoded is not
  // kept, and its key differs from the jobs built after.
  std::uint64_t rereads(PhotoId photo) const {
    const auto it = rereads_.find(photo);
    return it == rereads_.end() ? 0 : it->second;
  }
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
  // give_way: the sources and rendered previews least recently used go
  // (not the photo on screen's) until what work has reserved in the memory
  // budget and what the cache keeps fit it again (base::ledger::
  // standing_over); the frame loop asks every frame. The cache tells the
  // ledger what it keeps after every change.
  void give_way();
  // standing: the bytes of the sources and the rendered previews kept.
  std::uint64_t standing() const;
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
  const DenoiseIndex& denoise_index() const { return denoise_index_; }
  // The file-access hooks (none until installed).
  SharedFileLoader file_loader;
  SharedPairLoader pair_loader;
  SharedPreviewLoader preview_loader;
  // demo_scenes: the demo scene list, built on first need.
  const std::vector<scenes::Scene>& demo_scenes();

  // ---- render sources
  // source_ref_with: where a render of the photo at `level` takes its
  // source from (cached sources only when `use_cached`).
  SourceRef source_ref_with(const catalog::model::Photo& photo, SourceLevel level, bool use_cached);
  // origin_ref: the photo's own pixels at a requested long edge.
  SourceRef origin_ref(const catalog::model::Source& source, std::uint64_t size);
  // denoise_salt: non-zero when the photo has a denoised twin and the
  // settings ask for denoise; mixed into render keys.
  std::uint64_t denoise_salt(PhotoId photo, const develop::settings::DevelopSettings& settings) const;
  SettingsHashes& settings_hashes() { return settings_hashes_; }

 private:
  struct Held {
    PhotoId photo;
    DecodedSource source;
    std::uint64_t tick = 0;
  };
  // enforce_within: the least recently used go until the rest is within
  // `budget` (the photo on screen's full source and the newest preview
  // source stay).
  void enforce_within(std::uint64_t budget);
  void report_standing() const;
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
  SettingsHashes settings_hashes_;
  std::map<PhotoId, std::uint64_t> rereads_;
  std::size_t full_capacity_ = 1;
  std::uint64_t cache_budget_ = 0;
};

}  // namespace engine::media
