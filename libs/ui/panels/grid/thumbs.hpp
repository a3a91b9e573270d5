// Asking for a photo's thumbnail each frame: the size bucket, a quick
// thumbnail from the file's embedded preview first, then the full render
// at a low priority, and nothing at all while the thumbnail is current or
// the photo is being developed interactively.
//
//   request_thumb(app, id, 300, 10);  // then look in Thumb(id), ThumbQuick(id)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "catalog/photo.hpp"
#include "engine/media/render_job.hpp"
#include "ui/app/render.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::grid {

// Priorities of the thumbnail requests: cells on screen, cells in the band
// around them, and the full render that follows a quick thumbnail.
inline constexpr std::uint32_t kOnScreenPriority = 10;
inline constexpr std::uint32_t kNearbyPriority = 5;
inline constexpr std::uint32_t kAfterQuickPriority = 3;

// ThumbSource: what the session offers for thumbnails (replaceable in
// tests): the photo record, the render job, its quick job, whether the
// embedded preview is final, and the photo of an open develop interaction.
struct ThumbSource {
  std::function<std::shared_ptr<const catalog::model::Photo>(catalog::model::PhotoId)> photo;
  std::function<std::optional<engine::media::RenderJob>(catalog::model::PhotoId, std::uint64_t)> job;
  std::function<std::optional<engine::media::QuickJob>(const engine::media::RenderJob&)> quick;
  std::function<bool(const catalog::model::Photo&)> embedded_final;
  std::optional<catalog::model::PhotoId> interacting;
};

// request_thumb: the requests for the thumbnail of `id` at `size` pixels.
void request_thumb(OmbrevalisApp& app, catalog::model::PhotoId id, std::uint64_t size, std::uint32_t priority);
// The same with the photo's record already looked up (none: not held).
void request_thumb(OmbrevalisApp& app, catalog::model::PhotoId id,
                   const std::shared_ptr<const catalog::model::Photo>& photo, std::uint64_t size,
                   std::uint32_t priority);
void request_thumb(render::Renderer& renderer, const ThumbSource& source, catalog::model::PhotoId id,
                   std::uint64_t size, std::uint32_t priority);

}  // namespace ui::panels::grid
