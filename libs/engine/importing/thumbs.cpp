// Quick thumbnails of import candidates: files that are not in the catalog
// yet, shown by the import window from their embedded preview or a small
// render of the file itself.

#include <algorithm>

#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"

namespace engine {

// Builds a quick job with two routes to a thumbnail, an embedded preview and a fallback render,
// around a temporary Photo that is never added to the catalog here. A candidate that carries an
// error gets no job.
std::optional<media::QuickJob> Session::candidate_thumb_job(const import::ImportCandidate& candidate,
                                                            std::uint64_t size, std::uint64_t index) {
  if (candidate.error) return std::nullopt;
  // Complementing the index counts ids down from the top of the 64-bit range: index 0 gives the
  // largest value, index 1 the one below it.
  const PhotoId id{~index};
  // Width and height are raised to at least 1, so a candidate with unknown dimensions still makes
  // a photo.
  auto photo = catalog::model::Photo::create(id, catalog::model::FileSource{candidate.path}, candidate.name,
                                             candidate.format, std::max<std::uint32_t>(candidate.width, 1),
                                             std::max<std::uint32_t>(candidate.height, 1), now());
  photo.kind = candidate.kind;
  // Without a cached probe these three fields keep the defaults of the new photo.
  if (auto it = probe_cache.find(candidate.path); it != probe_cache.end()) {
    photo.as_shot_wb = it->second.as_shot_wb;
    photo.embedded_lens = it->second.embedded_lens;
    photo.preview_only = it->second.preview_only_reason;
  }
  const auto settings = catalog::model::make_settings(photo.import_defaults());
  photo.develop = settings;
  const std::uint64_t edge = std::clamp<std::uint64_t>(size, 64, 512);
  // The key is hashed from the clamped edge, so requests for 20 and 64 pixels of one file share a
  // key, as do 512 and 2000.
  preview::hash::Hasher128 h;
  h.str(candidate.path).u64(candidate.file_size).u64(edge);
  const std::uint64_t key = h.finish().lo;

  media::RenderJob job;
  job.settings = settings;
  job.source_ref = media.origin_ref(photo.source, 512);
  job.source_level = media::SourceLevel::Thumb;
  job.cache_generation = media.preview_cache()->generation();
  job.path = candidate.path;
  job.info = media::source_info(photo);
  job.max_width = edge;
  job.max_height = edge;
  job.photo = id;
  job.job_key = key;

  media::QuickJob q;
  if (candidate.kind == catalog::model::MediaKind::Raw && media.preview_loader) {
    q.embedded = std::make_pair(candidate.path, media.preview_loader);
  }
  q.max_edge = edge;
  q.photo = id;
  q.job_key = key;
  // The render job is moved away here, so everything in it must be set before this line.
  q.fallback = std::move(job);
  return q;
}

}  // namespace engine
