#include "ui/panels/grid/thumbs.hpp"

#include "engine/media/media.hpp"
#include "ui/app/app.hpp"

namespace ui::panels::grid {

void request_thumb(render::Renderer& renderer, const ThumbSource& source, catalog::model::PhotoId id,
                   std::uint64_t size, std::uint32_t priority) {
  using render::Slot;
  const Slot thumb = Slot::thumb(id);
  const Slot quick_slot = Slot::thumb_quick(id);
  // While the photo is developed interactively the cell keeps what it shows.
  if (source.interacting == id && (renderer.textures.contains(thumb) || renderer.textures.contains(quick_slot)))
    return;
  const std::uint64_t bucket = engine::media::thumb_bucket(size);
  const auto photo = source.photo(id);
  if (photo) {
    if (renderer.thumb_current(photo, bucket, priority)) return;
    if (renderer.thumb_quick_is_final(photo, bucket, priority)) return;
    if (renderer.thumb_quick_pending(photo, bucket)) return;
  }
  auto job = source.job(id, size);
  if (!job) return;
  std::optional<engine::media::QuickJob> quick;
  bool final = false;
  if (!renderer.textures.contains(thumb)) {
    quick = source.quick(*job);
    if (quick && photo) final = source.embedded_final(*photo);
  }
  if (photo) {
    if (final)
      renderer.remember_embedded_thumb(photo, bucket, job->job_key);
    else
      renderer.remember_thumb(photo, bucket, job->job_key, quick.has_value());
  }
  if (!quick) {
    // A thumbnail slot takes no display transform, so the job's key is the
    // one the slot is judged by: a photo back in the band whose texture is
    // still held moves no job.
    if (renderer.request_needed(thumb, job->job_key, priority)) renderer.request(thumb, std::move(*job), priority);
    return;
  }
  renderer.request_quick(quick_slot, std::move(*quick), priority + 1);
  if (final || renderer.pending.contains(quick_slot)) return;
  renderer.request(thumb, std::move(*job), kAfterQuickPriority);
}

void request_thumb(OmbrevalisApp& app, catalog::model::PhotoId id, std::uint64_t size, std::uint32_t priority) {
  request_thumb(app, id, app.session.catalog.shared_photo(id), size, priority);
}

void request_thumb(OmbrevalisApp& app, catalog::model::PhotoId id,
                   const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t size,
                   std::uint32_t priority) {
  engine::Session& s = app.session;
  // A current thumbnail (the common case, every cell every frame) is one
  // lookup, without building the sources below.
  const bool interacting = s.interaction && s.interaction->photo == id;
  render::Renderer& r = app.renderer;
  if (photo && !interacting) {
    const std::uint64_t bucket = engine::media::thumb_bucket(size);
    if (r.thumb_current(photo, bucket, priority)) return;
    // A photo back near the view whose thumbnail is still held (the
    // thumbnail memory forgot it when it left): its job's key alone tells
    // whether that thumbnail is current, without building the job.
    const render::Slot thumb = render::Slot::thumb(id);
    if (r.textures.contains(thumb) && !r.thumb_quick_is_final(photo, bucket, priority) &&
        !r.thumb_quick_pending(photo, bucket)) {
      const auto key = s.thumb_job_key(photo, size);
      if (!key) return;
      r.remember_thumb(photo, bucket, *key, false);
      if (!r.request_needed(thumb, *key, priority)) return;
      if (auto job = s.thumb_job(photo, size)) r.request(thumb, std::move(*job), priority);
      return;
    }
  }
  ThumbSource source{
      [&](catalog::model::PhotoId p) { return p == id ? photo : s.catalog.shared_photo(p); },
      [&](catalog::model::PhotoId p, std::uint64_t edge) {
        return p == id && photo ? s.thumb_job(photo, edge) : s.thumb_job(p, edge);
      },
      [&](const engine::media::RenderJob& job) { return s.quick_thumb_job(job); },
      [&](const catalog::model::Photo& p) { return s.embedded_thumb_is_final(p); },
      s.interaction ? std::optional(s.interaction->photo) : std::nullopt,
  };
  request_thumb(r, source, id, size, priority);
}

}  // namespace ui::panels::grid
