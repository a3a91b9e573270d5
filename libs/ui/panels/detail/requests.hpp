// The loupe's render policy: each frame it asks the display render
// scheduler for the whole image (Main), a quick view until that arrives
// (Preview), a hover preview (Hover), the before state (Before), the
// neighbours (Prefetch), and, zoomed in past what a whole render shows
// sharply, renders of the visible window of a virtual full-size image
// (Region, RegionBefore). It then draws those region textures and tells
// whether the loupe is still rendering or failed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/media/render_job.hpp"
#include "gui/types.hpp"
#include "pipeline/visualize.hpp"
#include "ui/app/render.hpp"
#include "ui/panels/detail/memory.hpp"
#include "ui/state/enums.hpp"

namespace ui::state {
struct UiState;
}

namespace ui::panels::detail {

// Priorities of the loupe's slots.
inline constexpr std::uint32_t kQuickPriority = 110;
inline constexpr std::uint32_t kHoverPriority = 105;
inline constexpr std::uint32_t kMainPriority = 100;
inline constexpr std::uint32_t kRegionPriority = 99;
inline constexpr std::uint32_t kBeforePriority = 90;
inline constexpr std::uint32_t kPrefetchPriority = 4;
// kInteractiveKey: mixed into the key of a render made while an edit is
// under way, so that it never shares a key with a settled render.
inline constexpr std::uint64_t kInteractiveKey = 0x9e3779b97f4a7c15ull;

// JobSource: the session's job builders and facts (replaceable in tests).
struct JobSource {
  std::function<std::optional<engine::media::RenderJob>(PhotoId, std::uint64_t, std::uint64_t, bool)> loupe;
  std::function<std::optional<engine::media::QuickJob>(PhotoId, std::uint64_t, bool)> quick;
  std::function<std::optional<engine::media::RenderJob>(PhotoId, std::uint64_t, std::uint64_t, bool,
                                                        const develop::settings::DevelopSettings&)>
      preview;
  // before: the unedited state (render_job with before = true).
  std::function<std::optional<engine::media::RenderJob>(PhotoId, std::uint64_t, std::uint64_t, bool)> before;
  std::function<std::optional<engine::media::RenderJob>(PhotoId, std::uint64_t, std::uint64_t,
                                                        const pipeline::PixelWindow&, bool, bool)>
      region;
  std::function<bool(PhotoId, engine::media::SourceLevel)> has_source;
  std::function<std::vector<PhotoId>()> visible;
  // output_size: the output width and height of a photo's frame; none for
  // a photo the catalog lacks.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(PhotoId, bool)> output_size;
  // wait_for_draft: blocks up to the time-out (seconds) for the render.
  std::function<void(double)> wait_for_draft;
  std::shared_ptr<const engine::display::Display> display;
};

// WindowView: a region window the loupe shows over one of its images.
struct WindowView {
  render::Slot slot;
  gui::Rect image;
  gui::Rect clip;
  gui::Rect view;
  bool before = false;
  RegionView region;
};

// RequestInput: what the loupe worked out for this frame.
struct RequestInput {
  PhotoId photo;
  std::uint64_t out_w = 1, out_h = 1;  // the frame's output size
  float aspect = 1;                    // the frame aspect
  float display_aspect = 1;
  gui::Rect loupe_area;
  gui::Rect main_image, main_view;
  std::optional<gui::Rect> before_image, before_view;  // the two-half modes
  float ppp = 1;
  std::uint64_t max_texture = 2048;
  double now = 0;
  double frame_time = 1.0 / 60;
  bool navigated = false;  // a wheel or pinch moved the view this frame
  bool interactive = false;
  bool lens = true;  // the frame applies the crop
  bool before_in_place = false;
  bool want_before = false;  // a Before render is wanted
  bool soft_proof = false;
  std::optional<pipeline::output::Proof> proof;
  pipeline::visualize::Overlay overlay;
  std::optional<std::array<bool, 3>> hidden_grading;
  std::uint64_t settings_hash = 0;
  std::optional<HoverPreview> hover;
  state::BeforeAfter mode = state::BeforeAfter::off;
};

struct RequestOutput {
  region::RenderPlan plan;
  std::vector<WindowView> windows;
  bool hover = false;
  bool repaint_soon = false;  // the plan is held: look again in 250 ms
};

// plan_for: the plan after the hold of a moving view (updates the hold).
region::RenderPlan plan_for(LoupeMemory& memory, const state::UiState& state, const RequestInput& in);

// whole_sizes: the whole-image size of plan side `s` (and the capped one)
// for aspect `a`.
std::pair<std::uint64_t, std::uint64_t> whole_size(std::uint64_t s, float a);

// render_requests: the frame's requests (see the header's comment).
RequestOutput render_requests(render::Renderer& renderer, LoupeMemory& memory, const state::UiState& state,
                              const JobSource& source, const RequestInput& in);

// draw_regions: the region textures over the whole images; `split` is
// the split point of the wipe modes.
void draw_regions(const gui::Painter& painter, const render::Renderer& renderer, const LoupeMemory& memory,
                  const RequestInput& in, const std::vector<WindowView>& windows, gui::Pos2 split);

// rendering_slots: the slots whose renders the loupe waits for.
bool rendering(const render::Renderer& renderer, const RequestInput& in, const std::vector<WindowView>& windows,
               std::string_view source_label);

}  // namespace ui::panels::detail
