// Render sources: choosing where a render's pixels come from (GUI thread)
// and producing them (render workers).
#include <algorithm>
#include <cmath>
#include <limits>

#include "denoise_core/product.hpp"
#include "engine/media/media.hpp"
#include "engine/media/reduced.hpp"
#include "engine/previews/smart.hpp"
#include "preview/hash.hpp"
#include "raster/resample.hpp"
#include "scenes/demo_cache.hpp"
#include "scenes/scene.hpp"

namespace engine::media {
namespace {

// Stands for no limit, since no picture has a longer edge than this.
constexpr std::uint64_t kFullSize = std::numeric_limits<std::uint64_t>::max();

// At least 1, so a very thin picture does not lose a side: 0.3 becomes 1 and 2.5 becomes 3.
std::uint64_t round_half_away(double v) {
  const double r = std::round(v);
  return r < 1.0 ? 1 : static_cast<std::uint64_t>(r);
}

}  // namespace

// Shrinks a source so that its longer side is max_edge and keeps its shape: 2000 × 1000 at 512 is
// scaled by 0.256 to 512 × 256. A source without an image, or one already small enough, is
// returned as it is. A shrunken copy has no denoised twin, and source_ref_with takes this way for
// photos without a denoise entry.
DecodedSource reduced(const DecodedSource& source, std::uint64_t max_edge) {
  const std::uint64_t w = source.image ? source.image->width : 0, h = source.image ? source.image->height : 0;
  if (!source.image || max_edge >= std::max(w, h)) return source;
  const double s = std::min({static_cast<double>(max_edge) / static_cast<double>(w),
                             static_cast<double>(max_edge) / static_cast<double>(h), 1.0});
  const std::uint64_t nw = round_half_away(static_cast<double>(w) * s);
  const std::uint64_t nh = round_half_away(static_cast<double>(h) * s);
  DecodedSource out;
  out.info = source.info;
  out.camera_tone = source.camera_tone;
  auto resized = raster::resample::resize(*source.image, nw, nh, raster::resample::Kernel::Box);
  // A failed resize hands on the large picture rather than an error.
  if (!resized) return source;
  out.image = std::make_shared<const raster::Image<raster::Rgb>>(std::move(*resized));
  return out;
}

namespace {

// Tries the denoised pair first, then the plain loader, then the smart preview. An error from the
// first two is held back in result, so the smart preview can still replace it; the early returns
// are the cases where no replacement is wanted.
std::expected<DecodedSource, std::string> load_file(const ref::File& f) {
  std::expected<DecodedSource, std::string> result = std::unexpected(std::string());
  bool checked = false;
  bool use_pair = f.denoise.has_value();
  // The check says whether the denoised picture is to be used. Its own error ends the load at
  // once, and once it has run the smart preview is ruled out too.
  if (f.denoise && f.denoise->first.check) {
    checked = true;
    auto ready = (*f.denoise->first.check)();
    if (!ready) return std::unexpected(ready.error());
    use_pair = *ready;
  }
  if (use_pair && f.denoise->second) {
    auto pair = (*f.denoise->second)(f.path, f.size, f.denoise->first);
    if (!pair) {
      result = std::unexpected(pair.error());
    } else if (!pair->denoised && checked) {
      return std::unexpected(std::string(
          "the cached AI Denoise picture could not be read; clear the denoise cache and retry"));
    } else {
      DecodedSource s;
      s.image = pair->image;
      s.info = pair->info;
      // Without a check, a pair that lacks its denoised half still counts as loaded: it is handed
      // on as a plain source with no twin.
      if (pair->denoised) {
        auto twin = std::make_shared<Twin>();
        twin->image = pair->denoised;
        s.twin = std::move(twin);
      }
      return s;
    }
  } else if (f.file_loader) {
    auto loaded = (*f.file_loader)(f.path, f.size);
    if (loaded) {
      DecodedSource s;
      s.image = loaded->image;
      s.info = loaded->info;
      return s;
    }
    result = std::unexpected(loaded.error());
  } else {
    result = std::unexpected("no decoder available for " + f.path);
  }
  // The smart preview stands in for a file that could not be read (never
  // for a checked denoise picture).
  if (f.smart && !checked && smart::is_valid(*f.smart)) {
    auto s = smart::load(*f.smart);
    if (s) return s;
    // Both reasons are given, the file's first, since the second alone would hide why the smart
    // preview was needed.
    return std::unexpected(result.error() + "; smart preview: " + s.error());
  }
  return result;
}

}  // namespace

// The deleter's type is the mark that take_pixels looks for. The object is created non-const,
// which is what makes casting the const away and moving from it allowed there.
SceneImage writable_image(raster::Image<raster::Rgb> image) {
  return SceneImage(new raster::Image<raster::Rgb>(std::move(image)), WritableImage{});
}

// Moves the pixels out instead of copying them. It needs a pointer that is the single owner and
// came from writable_image; otherwise it returns nothing and leaves the image as it was.
std::optional<raster::Image<raster::Rgb>> take_pixels(SceneImage& image) {
  if (!image || image.use_count() != 1 || !std::get_deleter<WritableImage>(image)) return std::nullopt;
  // The object itself was made writable (writable_image): only the
  // pointer is const.
  raster::Image<raster::Rgb> out = std::move(*std::const_pointer_cast<raster::Image<raster::Rgb>>(image));
  // The picture behind the pointer has been moved from, so the caller's pointer is cleared as
  // well.
  image.reset();
  return out;
}

// Mixes the plain image with its denoised twin. Without a twin of the same size, or with an amount
// that is zero, negative or not a number, the plain image is returned; from 1 up it is the twin
// itself. Neither end makes a copy.
SceneImage DecodedSource::image_for(float amount) const {
  if (!twin || !twin->image || !image || !(amount > 0.0f) || twin->image->width != image->width ||
      twin->image->height != image->height)
    return image;
  if (amount >= 1.0f) return twin->image;
  // Amounts are told apart in thousandths, so 0.4567 is blended as 457. The limits 1 and 999 keep
  // a value such as 0.0001 from rounding to one of the ends.
  const auto p = static_cast<std::uint32_t>(std::clamp(std::round(static_cast<double>(amount) * 1000.0), 1.0, 999.0));
  // Held during the blending too, so a second thread that wants the same amount waits and then
  // takes the finished picture.
  std::lock_guard lock(twin->blend_mutex);
  if (twin->blend && twin->blend->first == p) return twin->blend->second;
  // Blends into a copy, because the plain image is shared with other holders.
  auto blended = std::make_shared<raster::Image<raster::Rgb>>(*image);
  if (!denoise_core::product::blend(*blended, *twin->image, static_cast<float>(p) / 1000.0f)) return image;
  SceneImage out = std::move(blended);
  // One blend is remembered, the latest. A picture handed out earlier lives on through its own
  // shared pointer.
  twin->blend = std::make_pair(p, out);
  return out;
}

std::expected<DecodedSource, std::string> SourceRef::load_source() const {
  return std::visit(
      [](const auto& f) -> std::expected<DecodedSource, std::string> {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, ref::Cached>) {
          return f.source;
        } else if constexpr (std::is_same_v<T, ref::Scaled>) {
          return reduced(f.source, f.max_edge);
        } else if constexpr (std::is_same_v<T, ref::Demo>) {
          auto px = scenes::demo::scene_pixels(*f.scene, f.size);
          if (!px) return std::unexpected(px.error().message());
          DecodedSource s;
          s.image = *px;
          return s;
        } else if constexpr (std::is_same_v<T, ref::File>) {
          return load_file(f);
        } else {
          // The last branch takes whatever form is not named above, so a new form needs its own
          // branch before this one.
          return smart::load(f.path);
        }
      },
      form);
}

std::vector<PhotoId> DenoiseIndex::ids() const {
  std::vector<PhotoId> out;
  for (const auto& [id, spec] : specs_) out.push_back(id);
  return out;
}

// Returns a copy, so the caller's spec does not change with the index.
std::optional<DenoiseSpec> DenoiseIndex::spec(PhotoId photo) const {
  auto it = specs_.find(photo);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

// Keeps the settings' hash per photo and reuses it while both the record and its settings are the
// same objects as before. Pointers are compared, not contents, so a replaced record is hashed
// again even if its settings are equal.
std::uint64_t SettingsHashes::get(PhotoId photo, const std::shared_ptr<const catalog::model::Photo>& record) {
  auto it = map_.find(photo);
  const auto settings = record ? record->develop : nullptr;
  if (it != map_.end() && it->second.record.lock() == record && it->second.settings.lock() == settings)
    return it->second.hash;
  const std::uint64_t hash = record && record->develop ? record->develop->hash64() : 0;
  if (it == map_.end()) {
    // When full, the photo added first makes room; being used does not move a photo back. An id
    // joins the queue just when it is new to the map, so the two hold the same photos.
    if (map_.size() >= kCapacity && !queue_.empty()) {
      map_.erase(queue_.front());
      queue_.pop_front();
    }
    queue_.push_back(photo);
  }
  // The members are weak pointers, so the table does not keep old records alive.
  map_[photo] = {record, settings, hash};
  return hash;
}

// Gives what the catalog knows about a source before it is decoded. An ordinary picture, and a raw
// of which just the preview is used, keep the default values.
SourceInfo source_info(const catalog::model::Photo& photo) {
  SourceInfo info;
  if (std::holds_alternative<catalog::model::DemoSource>(photo.source)) {
    info.raw = true;
    return info;
  }
  if (photo.kind == catalog::model::MediaKind::Raw && !photo.preview_only) {
    info.lens = photo.embedded_lens;
    info.raw = true;
    info.relative_wb = photo.relative_wb();
    if (info.relative_wb) {
      info.wb_temperature = 6500.0, info.wb_tint = 0.0;
    } else if (photo.as_shot_wb) {
      // The file's own white balance, once the catalog has it; until then the fixed 5500 below
      // stands in.
      info.wb_temperature = photo.as_shot_wb->first, info.wb_tint = photo.as_shot_wb->second;
    } else {
      info.wb_temperature = 5500.0, info.wb_tint = 0.0;
    }
    info.fitted_look = !info.relative_wb && photo.fitted_look();
  }
  return info;
}

// Rounds an edge up to one of four sizes, so that nearby sizes share a stored thumbnail: 200
// becomes 256. Above 512 the answer stays 512, smaller than what was asked.
std::uint64_t thumb_bucket(std::uint64_t edge) {
  if (edge <= 128) return 128;
  if (edge <= 256) return 256;
  if (edge <= 384) return 384;
  return 512;
}

SourceRef MediaCache::origin_ref(const catalog::model::Source& source, std::uint64_t size) {
  if (const auto* demo = std::get_if<catalog::model::DemoSource>(&source)) {
    for (const auto& scene : demo_scenes()) {
      if (scene.number == demo->scene) return {ref::Demo{std::make_shared<const scenes::Scene>(scene), size}};
    }
    // An unknown scene number still gives a reference, but one with no loader: loading it fails
    // with "no decoder available for demo:7" for scene 7, and choosing a source needs no error
    // path.
    return {ref::File{"demo:" + std::to_string(demo->scene), std::nullopt, std::nullopt, size, nullptr}};
  }
  return {ref::File{std::get<catalog::model::FileSource>(source).path, std::nullopt, std::nullopt, size, file_loader}};
}

// Takes the cheapest source first: the level itself from memory, then for a thumbnail the preview
// in memory, to be shrunk by the worker. After that it names the origin or a smart preview, and
// decodes nothing here; load_source does that later.
SourceRef MediaCache::source_ref_with(const catalog::model::Photo& photo, SourceLevel level, bool use_cached) {
  if (use_cached) {
    if (auto s = get_source(photo.id, level)) return {ref::Cached{std::move(*s)}};
  }
  // A photo in the denoise index is not served this way, because the shrunken copy would have no
  // twin to blend with.
  if (level == SourceLevel::Thumb && !denoise_index_.contains(photo.id)) {
    if (auto s = get_source(photo.id, SourceLevel::Preview)) return {ref::Scaled{std::move(*s), kThumbEdge}};
  }
  const bool demo = std::holds_alternative<catalog::model::DemoSource>(photo.source);
  std::uint64_t size = kFullSize;
  if (level == SourceLevel::Thumb) size = kThumbEdge;
  else if (level == SourceLevel::Preview) size = kPreviewEdge;
  else if (demo) size = std::max<std::uint64_t>({photo.width, photo.height, 1});

  SourceRef out;
  if (demo || !smart_dir_) {
    out = origin_ref(photo.source, size);
  } else {
    const std::string sharded = smart::sharded_file_path(*smart_dir_, photo).string();
    // Takes the path in the sharded folders if a file is known to be there, otherwise the one
    // directly under the smart preview folder.
    const std::string chosen = availability_.exists(sharded) == availability::Answer::Yes
                                   ? sharded
                                   : (*smart_dir_ / smart::file_name(photo)).string();
    const std::string& own = std::get<catalog::model::FileSource>(photo.source).path;
    if (availability_.exists(own) == availability::Answer::No &&
        availability_.exists(chosen) == availability::Answer::Yes)
      return {ref::SmartPreview{chosen}};
    out = origin_ref(photo.source, size);
    if (auto* f = std::get_if<ref::File>(&out.form)) f->smart = chosen;
  }
  if (auto* f = std::get_if<ref::File>(&out.form); f && pair_loader) {
    // Spec and loader are both put into the reference, so the worker need not come back to the
    // index.
    if (auto spec = denoise_index_.spec(photo.id)) f->denoise = std::make_pair(*spec, pair_loader);
  }
  return out;
}

// Gives 0 when the photo has no denoise entry or its amount is not above 0. Otherwise the lowest
// bit is set, so a hash that happens to be 0 becomes 1 and is still told apart from no denoising.
std::uint64_t MediaCache::denoise_salt(PhotoId photo, const develop::settings::DevelopSettings& settings) const {
  auto spec = denoise_index_.spec(photo);
  if (!spec || !(settings.denoise_amount() > 0.0f)) return 0;
  preview::hash::Hasher128 h;
  h.str(spec->key);
  return h.finish().lo | 1;
}

}  // namespace engine::media
