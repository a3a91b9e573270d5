// The session's AI-mask operations: jobs for the worker built from a photo
// (its mask-free render and picture key), waited for or queued, and the
// poll that applies queued answers on the GUI thread. An answer that
// arrives after its photo, mask or clicks changed is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "catalog/photo.hpp"
#include "develop/segmask.hpp"
#include "engine/segment/segment.hpp"

namespace engine {
class Session;
}

namespace engine::segment {

// Polled: what one poll reports to the frame loop.
struct Polled {
  std::vector<std::string> messages;
  std::optional<std::uint32_t> select;
  bool changed = false;
};

// segment_prepare: analyse the photo ahead of prompts (queued with
// `in_background`, else waited for).
std::expected<void, std::string> segment_prepare(Session& s, catalog::model::PhotoId photo);
// segment_clicks: the mask under the clicks, waiting for the worker.
std::expected<::develop::segmask::SegMask, std::string> segment_clicks(Session& s, catalog::model::PhotoId photo,
                                                                       const std::vector<Click>& clicks);
// segment_clicks_later: queues the click mask of a mask component and
// records it as the pending clicks.
std::expected<void, std::string> segment_clicks_later(Session& s, catalog::model::PhotoId photo, std::uint32_t mask,
                                                      std::uint64_t component, const std::vector<Point>& points,
                                                      const std::vector<Point>& exclude);
// segment_text: the mask of everything matching the prompt (none when
// nothing matches), waiting for the worker.
std::expected<std::optional<::develop::segmask::SegMask>, std::string> segment_text(Session& s,
                                                                                     catalog::model::PhotoId photo,
                                                                                     const std::string& text);
// segment_text_later: queues a text prompt; its answer becomes a new mask
// (`mask` none, with `name`) or a component of `mask` with operation `op`.
std::expected<void, std::string> segment_text_later(Session& s, catalog::model::PhotoId photo,
                                                    std::optional<std::uint32_t> mask, const std::string& op,
                                                    std::optional<std::string> name, const std::string& text);
// segment_detail: a pass over the region around a component's object at a
// higher resolution (queued with `in_background`, else run and applied);
// false when there is nothing to refine or, queued, while another pass runs.
std::expected<bool, std::string> segment_detail(Session& s, catalog::model::PhotoId photo, std::uint32_t mask,
                                                std::uint64_t component);
// segment_poll: takes in the worker's answers and applies them; never
// waits.
Polled segment_poll(Session& s);

// strip_detail: an Object or Describe shape without its detail patches and
// with edge 0; other shapes as they are.
::develop::settings::MaskShape strip_detail(const ::develop::settings::MaskShape& shape);
// detail_region: the window around the object of a whole-photo grid
// (x0, y0, x1, y1 in fractions of the picture, `aspect` its width over
// height); none when the grid is unreadable or empty, the object covers
// more than 40 % of the picture or the window would cover 80 %.
std::optional<std::array<double, 4>> detail_region(const ::develop::segmask::SegMask& seg, double aspect);

// clicks_of: the points as positive clicks, then the exclude points as
// negative ones.
std::vector<Click> clicks_of(const std::vector<Point>& points, const std::vector<Point>& exclude);

}  // namespace engine::segment
