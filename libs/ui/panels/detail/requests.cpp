/*
 * Turns one frame's view of the loupe into render jobs and draws the detail windows that come
 * back. render_requests first settles a plan, then asks the renderer for the main picture and the
 * optional ones, and last for region windows of a virtual full-size image. The windows it returns
 * are the input of draw_regions and rendering in the same frame. LoupeMemory carries the held
 * plan, the refused combination and the record of each requested region between frames; a finished
 * texture is matched to its record by job key.
 */
#include "ui/panels/detail/requests.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "gui/context.hpp"
#include "ui/panels/detail/canvas.hpp"
#include "ui/state/state.hpp"

namespace ui::panels::detail {
namespace {

using engine::media::RenderJob;
using render::Slot;

// The negated comparison also catches NaN, which ends up at the minimum of 8. The upper bound is
// tested before the cast, as converting a double too large for the integer type is undefined.
std::uint64_t side_of(double v) {
  if (!(v >= 8)) return 8;
  if (v > 1e12) return 1000000000000ull;
  return static_cast<std::uint64_t>(v);
}

float long_px(gui::Rect r, float ppp) { return std::max(r.width(), r.height()) * ppp; }

bool is_two_half(state::BeforeAfter m) {
  return m == state::BeforeAfter::sideBySide || m == state::BeforeAfter::topBottom;
}
bool is_split(state::BeforeAfter m) {
  return m == state::BeforeAfter::split || m == state::BeforeAfter::splitTopBottom;
}

bool overlay_allows_region(const pipeline::visualize::Overlay& o) {
  return std::holds_alternative<std::monostate>(o) || std::holds_alternative<pipeline::visualize::MaskOverlay>(o);
}

// dressed: the interactive key, the overlay, the proof and the hidden
// grading of an after image's job.
RenderJob dressed(RenderJob job, const RequestInput& in, bool after) {
  // The key is mixed in before the early return, so before images get it too. A draft and the
  // final render of the same settings thus have different keys and are not taken for each other.
  if (in.interactive) job.job_key ^= kInteractiveKey;
  if (!after) return job;
  job = std::move(job).with_overlay(in.overlay);
  // Without soft proofing the proof is cleared explicitly.
  job = std::move(job).with_proof(in.soft_proof ? in.proof : std::nullopt);
  if (in.hidden_grading) {
    const auto& h = *in.hidden_grading;
    if (h[0] || h[1] || h[2]) job = std::move(job).with_hidden_grading(h[0], h[1], h[2]);
  }
  return job;
}

gui::Rect fit_rect_of(gui::Rect view, const state::UiState& state, float out_w, float a, float ppp) {
  return fit_rect(view, state.zoom, out_w, a, ppp, state.pan);
}

// A slot can still hold the previous photo's texture after a change of photo, so finding the slot
// is not enough.
const render::Tex* texture_of(const render::Renderer& r, const Slot& slot, PhotoId photo) {
  auto it = r.textures.find(slot);
  return it != r.textures.end() && it->second.photo == photo ? &it->second : nullptr;
}

}  // namespace

// `s` is the long side and `a` is width over height: 3000 at 1.5 gives 3000 by 2000, at 0.5 it
// gives 1500 by 3000. An aspect one rounding step below 1 still counts as landscape. side_of keeps
// both sides at 8 or more.
std::pair<std::uint64_t, std::uint64_t> whole_size(std::uint64_t s, float a) {
  const double d = static_cast<double>(s);
  if (a >= 0.99999997f) return {side_of(d), side_of(d / a)};
  return {side_of(d * a), side_of(d)};
}

// The returned plan may be an older one. While the view moves, and for a quarter of a second
// after, the plan stays fixed so that the render size does not change with every step.
region::RenderPlan plan_for(LoupeMemory& memory, const state::UiState& state, const RequestInput& in) {
  const bool allow = overlay_allows_region(in.overlay) && !in.soft_proof;
  region::PlanInput p{std::max(in.out_w, in.out_h), in.max_texture, long_px(in.main_image, in.ppp),
                      long_px(in.loupe_area, in.ppp), in.interactive ? 0.6f : 1.0f, allow};
  region::RenderPlan plan = region::plan(state, p);
  // A combination that gave no region job before is planned again without regions. Otherwise it
  // would be asked for and refused on each frame, and no whole picture of the right size would be
  // planned.
  if (plan.region && memory.region_refused && memory.region_refused->photo == in.photo &&
      memory.region_refused->settings == in.settings_hash && memory.region_refused->full == plan.full_side) {
    p.allow_region = false;
    plan = region::plan(state, p);
  }
  auto& hold = memory.plan_hold;
  if (hold && hold->photo == in.photo) {
    if (in.navigated) {
      // Each moving frame pushes the end further out: after a last movement at 10.0 the plan is
      // kept while the time is below 10.25.
      hold->until = in.now + 0.25;
      if (hold->plan) return *hold->plan;
    } else if (hold->plan && in.now < hold->until) {
      return *hold->plan;
    }
    hold->plan = plan;
    return plan;
  }
  // For a new photo the hold starts already expired, so the other photo's plan cannot carry over
  // and this one is replaced freely until the view moves.
  hold = PlanHold{in.photo, plan, -std::numeric_limits<double>::infinity()};
  return plan;
}

RequestOutput render_requests(render::Renderer& renderer, LoupeMemory& memory, const state::UiState& state,
                              const JobSource& source, const RequestInput& in) {
  RequestOutput out;
  out.plan = plan_for(memory, state, in);
  // The hold ends by time alone, without any input, so another frame is needed to pick up the new
  // plan.
  out.repaint_soon = memory.plan_hold && memory.plan_hold->until > in.now;
  const std::uint64_t s = out.plan.preview_side;
  // The hover and before pictures use this smaller size: a side of 6000 with textures up to 8192
  // still gives 2560.
  const std::uint64_t c = std::min<std::uint64_t>({s, std::max<std::uint64_t>(512, in.max_texture), 2560});
  const auto [ww, wh] = whole_size(s, in.aspect);
  const auto [cw, ch] = whole_size(c, in.aspect);

  // Main, and while an edit is under way the short wait for its draft.
  if (auto job = source.loupe(in.photo, ww, wh, in.lens)) {
    renderer.request(Slot::main(), dressed(std::move(*job), in, true), kMainPriority);
    // The wait is 40 % of the frame time, which is first clamped: about 6.7 ms at 60 frames a
    // second, and at most 13.3 ms. Region plans skip it.
    if (in.interactive && !out.plan.region && source.wait_for_draft)
      source.wait_for_draft(0.4 * std::clamp(in.frame_time, 1.0 / 240, 1.0 / 30));
  }
  // Hover preview.
  if (in.hover && !in.interactive) {
    if (auto job = source.preview(in.photo, cw, ch, in.lens, in.hover->settings)) {
      // This job is not passed through dressed, so the preview carries neither the overlay nor the
      // proof.
      renderer.request(Slot::hover(), std::move(*job), kHoverPriority);
      out.hover = true;
    }
  }
  // The neighbours, once the photo's own render is done.
  const bool main_done = texture_of(renderer, Slot::main(), in.photo) != nullptr;
  // Neighbours wait until the main slot has this photo's texture and nothing pending, so they do
  // not compete with the picture on screen.
  if (!in.interactive && !renderer.pending.contains(Slot::main()) && main_done && source.visible) {
    const std::vector<PhotoId> visible = source.visible();
    const auto at = std::find(visible.begin(), visible.end(), in.photo);
    if (at != visible.end()) {
      // The next photo takes prefetch slot 0 and the previous one slot 1; at either end of the
      // list only one remains.
      std::vector<std::pair<std::uint8_t, PhotoId>> near;
      if (at + 1 != visible.end()) near.push_back({0, *(at + 1)});
      if (at != visible.begin()) near.push_back({1, *(at - 1)});
      const std::uint64_t limit =
          state.settings.previewLimit == 0 ? 8192 : std::clamp<std::uint64_t>(state.settings.previewLimit, 512, 8192);
      const std::uint64_t m = std::min(limit, std::max<std::uint64_t>(512, in.max_texture));
      for (const auto& [i, id] : near) {
        const auto size = source.output_size(id, in.lens);
        if (!size) continue;
        // Both sides count as at least 1, which avoids a division by zero.
        const float a = static_cast<float>(std::max<std::uint64_t>(size->first, 1)) /
                        static_cast<float>(std::max<std::uint64_t>(size->second, 1));
        const gui::Rect r = fit_rect_of(in.main_view, state, static_cast<float>(size->first), a, in.ppp);
        const std::uint64_t L = std::max<std::uint64_t>(std::max(size->first, size->second), 8);
        const double d = std::clamp(static_cast<double>(long_px(r, in.ppp)), 8.0, static_cast<double>(m));
        // Rounds up to a multiple of 64, so 1500 and 1530 both become 1536 and a slightly resized
        // view asks for the same picture. The next line caps this at the photo's own long side and
        // the texture limits.
        const std::uint64_t up = (side_of(std::ceil(d)) + 63) / 64 * 64;
        const std::uint64_t side = std::min<std::uint64_t>({L, up, m, 2560});
        const auto [pw, ph] = whole_size(side, a);
        if (auto job = source.loupe(id, pw, ph, in.lens)) renderer.prefetch(Slot::prefetch(i), std::move(*job), kPrefetchPriority);
      }
    }
  }
  // The quick view until the main render arrives.
  if (!main_done) {
    if (auto job = source.quick(in.photo, std::max<std::uint64_t>(s, 8), in.lens))
      renderer.request_quick(Slot::preview(), std::move(*job), kQuickPriority);
  }
  // Before.
  if (in.want_before) {
    if (auto job = source.before(in.photo, cw, ch, in.lens))
      renderer.request(Slot::before(), dressed(std::move(*job), in, false), kBeforePriority);
  }

  // Region windows.
  const float ratio = in.display_aspect / in.aspect;
  // The region is located through the picture on screen, so its shape must match the planned one
  // within 2 %: 1.52 against 1.5 passes. A zero aspect gives an infinite or NaN ratio, or fails
  // the tests above 0.
  const bool aspect_ok = std::isfinite(ratio) && in.display_aspect > 0 && in.aspect > 0 && std::abs(ratio - 1) <= 0.02f;
  struct Want {
    Slot slot;
    gui::Rect image, view;
    bool before;
  };
  std::vector<Want> wants;
  if (out.plan.region && !in.soft_proof && overlay_allows_region(in.overlay) && aspect_ok) {
    if (is_two_half(in.mode) && in.before_image && in.before_view) {
      wants.push_back({Slot::region_before(), *in.before_image, *in.before_view, true});
      wants.push_back({Slot::region(), in.main_image, in.main_view, false});
    } else if (in.before_in_place) {
      wants.push_back({Slot::region_before(), in.main_image, in.loupe_area, true});
    } else if (is_split(in.mode)) {
      // Both sides ask for the whole loupe area, not just their part; draw_regions cuts them at
      // the split. Moving the split therefore needs no new region.
      wants.push_back({Slot::region_before(), in.main_image, in.loupe_area, true});
      wants.push_back({Slot::region(), in.main_image, in.loupe_area, false});
    } else {
      wants.push_back({Slot::region(), in.main_image, in.loupe_area, false});
    }
  }
  const bool held = memory.plan_hold && memory.plan_hold->until > in.now;
  for (const Want& w : wants) {
    const std::optional<RegionView>& shown = w.before ? memory.before_region : memory.after_region;
    // Lists the region already shown again, which also stops the last loop from releasing its
    // slot. With nothing shown for this photo no window is added, and the slot is released.
    const auto keep_shown = [&] {
      if (shown && shown->photo == in.photo)
        out.windows.push_back({w.slot, w.image, w.image, w.view, w.before, *shown});
    };
    // No new region is requested while the view moves; the old one moves and scales with the image
    // until the hold ends.
    if (in.navigated || held) {
      keep_shown();
      continue;
    }
    const std::uint64_t F = out.plan.full_side;
    std::uint64_t fw = F, fh = F;
    if (in.aspect >= 1)
      fh = static_cast<std::uint64_t>(std::llround(static_cast<double>(F) / in.aspect));
    else
      fw = static_cast<std::uint64_t>(std::llround(static_cast<double>(F) * in.aspect));
    fw = std::max<std::uint64_t>(fw, 1);
    fh = std::max<std::uint64_t>(fh, 1);
    // Virtual pixels per screen point. With F = 8000 and an image 1000 points long this is 8, so a
    // view starting 250 points into the image starts at pixel 2000.
    const float k = static_cast<float>(F) * in.ppp / std::max(long_px(in.main_image, in.ppp), 1.0f);
    const gui::Vec2 v0 = (w.view.min - w.image.min) * k;
    const gui::Vec2 v1 = (w.view.max - w.image.min) * k;
    // The window limit is a multiple of 256 and at most 6144: a texture limit of 5000 gives 4864.
    // Anything below 512 becomes 256.
    std::uint64_t limit = std::min<std::uint64_t>(in.max_texture / 256 * 256, 6144);
    if (limit < 512) limit = 256;
    const auto window = region::window_for(fw, fh, v0.x, v0.y, v1.x, v1.y, limit);
    if (!window) continue;
    const std::uint64_t larger = std::max(fw, fh);
    const auto level = larger <= 520    ? engine::media::SourceLevel{0}
                       : larger <= 2560 ? engine::media::SourceLevel{1}
                                        : engine::media::SourceLevel{2};
    // Without a has_source callback the source counts as cached, and the check below does nothing.
    const bool cached = !source.has_source || source.has_source(in.photo, level);
    // When the source still has to be loaded and a region is already pending, no second request is
    // added; the shown window stays meanwhile.
    if (!cached && (renderer.pending.contains(Slot::region()) || renderer.pending.contains(Slot::region_before()))) {
      keep_shown();
      continue;
    }
    auto job = source.region(in.photo, fw, fh, *window, in.lens, w.before);
    if (!job) {
      // plan_for compares against this record and turns to a whole plan for exactly this photo,
      // these settings and this size. Changed settings get a new try.
      memory.region_refused = RegionRefused{in.photo, in.settings_hash, F};
      continue;
    }
    RenderJob dressed_job = dressed(std::move(*job), in, !w.before);
    // The before side takes the key of an empty overlay, so switching the overlay does not
    // invalidate its region.
    const pipeline::visualize::Overlay none;
    // Leaves out the window's position and the interactive key, so a region of the same settings
    // still matches after a pan or when a draft turns final. The rotation spreads the overlay key
    // to other bits before the two are combined.
    const std::uint64_t settings_key =
        (dressed_job.settings ? dressed_job.settings->hash64() : 0) ^
        std::rotl(pipeline::visualize::key(w.before ? none : in.overlay), 17);
    // This has to come before the view is recorded: the view stores the job's key, and
    // draw_regions finds the record by the key on the finished texture.
    dressed_job = renderer.job_for(w.slot, std::move(dressed_job));
    RegionView view{in.photo, dressed_job.job_key, fw, fh, window->left, window->top, window->width, window->height,
                    settings_key, w.before};
    // Removes records that draw_regions would reject anyway. During an edit, older settings are
    // kept, so the last finished region can stay on screen until the next one arrives.
    std::erase_if(memory.region_views, [&](const auto& e) {
      const RegionView& r = e.second;
      return r.before == w.before &&
             (r.photo != in.photo || r.full_w != fw || r.full_h != fh || (!in.interactive && r.settings_key != settings_key));
    });
    memory.region_views[{w.before, view.key}] = view;
    renderer.request(w.slot, std::move(dressed_job), kRegionPriority);
    out.windows.push_back({w.slot, w.image, w.image, w.view, w.before, view});
  }
  // Whatever side got no window above is cleared completely: its current view, its records and its
  // renderer slot. This covers a switched mode as well as a refused job.
  for (const bool before : {false, true}) {
    std::optional<RegionView>& current = before ? memory.before_region : memory.after_region;
    const auto kept = std::find_if(out.windows.begin(), out.windows.end(),
                                   [&](const WindowView& w) { return w.before == before; });
    if (kept != out.windows.end()) {
      current = kept->region;
      continue;
    }
    current.reset();
    std::erase_if(memory.region_views, [&](const auto& e) { return e.second.before == before; });
    renderer.release(before ? Slot::region_before() : Slot::region());
  }
  return out;
}

// Draws what has arrived, which may come from an earlier request than the one now listed. Its own
// record says where it belongs, so an older window lands in the right place and merely covers less
// of the view.
void draw_regions(const gui::Painter& painter, const render::Renderer& renderer, const LoupeMemory& memory,
                  const RequestInput& in, const std::vector<WindowView>& windows, gui::Pos2 split) {
  const gui::Rect area = in.loupe_area;
  for (const WindowView& w : windows) {
    gui::Rect clip = area;
    // A before picture shown in place fills the whole area, so no split applies to it.
    if (!in.before_in_place) {
      if (is_two_half(in.mode)) {
        clip = w.view;
      } else if (in.mode == state::BeforeAfter::split) {
        clip = w.before ? gui::Rect(area.min, gui::pos2(split.x, area.max.y))
                        : gui::Rect(gui::pos2(split.x, area.min.y), area.max);
      } else if (in.mode == state::BeforeAfter::splitTopBottom) {
        clip = w.before ? gui::Rect(area.min, gui::pos2(area.max.x, split.y))
                        : gui::Rect(gui::pos2(area.min.x, split.y), area.max);
      }
    }
    const render::Tex* tex = texture_of(renderer, w.slot, in.photo);
    if (!tex) continue;
    const auto it = memory.region_views.find({w.before, tex->key});
    if (it == memory.region_views.end()) continue;
    const RegionView& r = it->second;
    // A region of another full size would show a different zoom step, and one of other settings an
    // outdated look; the latter is tolerated only during an edit.
    if (r.photo != w.region.photo || r.full_w != w.region.full_w || r.full_h != w.region.full_h) continue;
    if (!in.interactive && r.settings_key != w.region.settings_key) continue;
    const float fw = static_cast<float>(r.full_w), fh = static_cast<float>(r.full_h);
    const gui::Vec2 size = w.image.size();
    // The offset is the region's share of the full image: x = 2000 of 8000 in an image 1000 points
    // wide starts 250 points in.
    const gui::Pos2 min = w.image.min + gui::vec2(static_cast<float>(r.x) / fw * size.x, static_cast<float>(r.y) / fh * size.y);
    const gui::Rect target = gui::Rect::from_min_size(
        min, gui::vec2(static_cast<float>(r.w) / fw * size.x, static_cast<float>(r.h) / fh * size.y));
    painter.with_clip_rect(clip).image(tex->handle.id(), target, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)),
                                       gui::Color32::from_rgb(255, 255, 255));
  }
}

// Tells whether something on screen is still being rendered. Only the slots the current mode shows
// are asked, plus those of the listed windows.
bool rendering(const render::Renderer& renderer, const RequestInput& in, const std::vector<WindowView>& windows,
               std::string_view source_label) {
  if (source_label == "none" || source_label == "hover") return false;
  const auto busy = [&](const Slot& slot) {
    auto p = renderer.pending.find(slot);
    if (p == renderer.pending.end()) return false;
    auto f = renderer.failures.find(slot);
    // A pending job whose key has already failed does not count, or the indicator would stay on. A
    // failure under another key is from an older job, so the new one is still busy.
    return f == renderer.failures.end() || f->second.key != p->second.first;
  };
  bool any = false;
  if (in.before_in_place && !is_two_half(in.mode))
    any = busy(Slot::before());
  else if (is_two_half(in.mode) || is_split(in.mode))
    any = busy(Slot::main()) || busy(Slot::before());
  else
    any = busy(Slot::main());
  for (const WindowView& w : windows) any = any || busy(w.slot);
  return any;
}

}  // namespace ui::panels::detail
