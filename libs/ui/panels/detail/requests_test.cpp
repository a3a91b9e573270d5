/*
 * Checks which renders the loupe asks for in a frame, with the session's job builders replaced by
 * small lambdas. A test sets the frame's input on a Rig, runs render_requests once or more and
 * reads the renderer's pending map, where an entry holds the job key first and the priority
 * second. The main and region builders put size or window into the key, so a key tells what was
 * asked for. Renderer and loupe memory live as long as their Rig, so a second run sees what the
 * first one left behind.
 */
#include "ui/panels/detail/requests.hpp"

#include <gtest/gtest.h>

#include "ui/app/idle_pool.hpp"
#include "ui/state/state.hpp"

namespace ui::panels::detail {
namespace {

using engine::media::RenderJob;
using render::Slot;

RenderJob job_of(PhotoId p, std::uint64_t key) {
  RenderJob j;
  j.photo = p;
  j.job_key = key;
  return j;
}

// The loupe on photo 2 of the visible list 1, 2, 3, drawn at fit in a
// 1000 × 700 area (or at 100 % of its 6000 × 4000 output with `zoomed`).
struct Rig {
  render::Renderer renderer{std::make_unique<render::IdlePool>(), render::Hooks::system()};
  LoupeMemory memory;
  state::UiState state = state::UiState::default_state();
  std::vector<PhotoId> visible{PhotoId(1), PhotoId(2), PhotoId(3)};
  std::vector<double> waits;
  bool region_fails = false;
  std::size_t region_jobs = 0;
  JobSource source;
  RequestInput in;

  Rig() {
    // The key carries the size: photo 2 at 1024 × 682 gets 2000 + 1706 = 3706, so a smaller render
    // of the same photo has a smaller key.
    source.loupe = [](PhotoId p, std::uint64_t w, std::uint64_t h, bool) {
      return std::optional(job_of(p, 1000 * p.value + w + h));
    };
    source.quick = [](PhotoId p, std::uint64_t, bool) {
      engine::media::QuickJob q;
      q.photo = p;
      // A fixed key is enough here, as in the preview and before builders, because the tests read
      // just the priority of those slots.
      q.job_key = 7;
      return std::optional(q);
    };
    source.preview = [](PhotoId p, std::uint64_t, std::uint64_t, bool, const develop::settings::DevelopSettings&) {
      return std::optional(job_of(p, 55));
    };
    source.before = [](PhotoId p, std::uint64_t, std::uint64_t, bool) { return std::optional(job_of(p, 66)); };
    // This lambda and two of those below capture this, so a Rig must stay where it was built; a
    // copy would still refer to the first one's fields.
    source.region = [this](PhotoId p, std::uint64_t, std::uint64_t, const pipeline::PixelWindow& w, bool, bool before) {
      // Counted before the refusal, so that refused calls show up in region_jobs too.
      ++region_jobs;
      if (region_fails) return std::optional<RenderJob>();
      return std::optional(job_of(p, 9000 + w.left + w.top + (before ? 1 : 0)));
    };
    source.has_source = [](PhotoId, engine::media::SourceLevel) { return true; };
    source.visible = [this] { return visible; };
    source.output_size = [](PhotoId, bool) { return std::optional(std::pair<std::uint64_t, std::uint64_t>{6000, 4000}); };
    source.wait_for_draft = [this](double s) { waits.push_back(s); };
    in.photo = PhotoId(2);
    in.out_w = 6000;
    in.out_h = 4000;
    in.aspect = in.display_aspect = 1.5f;
    in.loupe_area = gui::Rect(gui::pos2(0, 0), gui::pos2(1000, 700));
    in.main_view = in.loupe_area.shrink(24);
    // The fitted image: 1000 less the margin of 24 on both sides is 952 wide, and 952 / 1.5 is
    // about 635 high, which fits into the 652 the view has.
    in.main_image = gui::Rect::from_center_size(in.main_view.center(), gui::vec2(952, 952 / 1.5f));
  }
  // With ppp at 1, an image rect of 6000 × 4000 points shows the output pixel for pixel, and the
  // view covers a small part of it.
  void zoomed() { in.main_image = gui::Rect::from_center_size(in.main_view.center(), gui::vec2(6000, 4000)); }
  RequestOutput run() { return render_requests(renderer, memory, state, source, in); }
  std::optional<std::uint32_t> priority(const Slot& s) const {
    auto it = renderer.pending.find(s);
    return it == renderer.pending.end() ? std::nullopt : std::optional(it->second.second);
  }
  std::optional<std::uint64_t> key(const Slot& s) const {
    auto it = renderer.pending.find(s);
    return it == renderer.pending.end() ? std::nullopt : std::optional(it->second.first);
  }
  // main_arrived: the main render of this frame's job is on screen.
  void main_arrived() {
    // A second Rig works out the key, so this one's renderer and memory see no request. The input
    // is copied at the time of the call: set the photo before it, and set afterwards what should
    // make the wanted job differ from the one on screen.
    Rig probe;
    probe.in = in;
    probe.run();
    render::Tex t;
    t.photo = in.photo;
    t.key = *probe.key(Slot::main());
    renderer.textures[Slot::main()] = t;
  }
};

TEST(LoupeRequests, OpeningAPhotoAsksForTheQuickViewAndTheMainRender) {
  Rig rig;
  rig.run();
  EXPECT_EQ(rig.priority(Slot::preview()), kQuickPriority);
  EXPECT_EQ(rig.priority(Slot::main()), kMainPriority);
  EXPECT_EQ(rig.priority(Slot::before()), std::nullopt);  // "off" without Backslash
  EXPECT_EQ(rig.priority(Slot::prefetch(0)), std::nullopt);
  EXPECT_EQ(rig.priority(Slot::hover()), std::nullopt);
}

TEST(LoupeRequests, TheNeighboursArePrefetchedOnceTheMainRenderIsThere) {
  Rig rig;
  rig.main_arrived();
  rig.renderer.pending.erase(Slot::preview());
  rig.run();
  EXPECT_EQ(rig.priority(Slot::main()), std::nullopt);  // the same job: nothing new
  EXPECT_EQ(rig.priority(Slot::preview()), std::nullopt);
  EXPECT_EQ(rig.priority(Slot::prefetch(0)), kPrefetchPriority);
  EXPECT_EQ(rig.priority(Slot::prefetch(1)), kPrefetchPriority);
  // The last photo of the list has only a predecessor, as Prefetch(1).
  Rig last;
  last.in.photo = PhotoId(3);
  last.main_arrived();
  last.run();
  EXPECT_EQ(last.priority(Slot::prefetch(0)), std::nullopt);
  EXPECT_EQ(last.priority(Slot::prefetch(1)), kPrefetchPriority);
}

// The hover preview and the before state are requested beside the main render, and the output
// tells the caller that a hover is under way.
TEST(LoupeRequests, HoverAndBeforeTakeTheirPriorities) {
  Rig rig;
  rig.in.hover = HoverPreview{{}, "Vivid"};
  rig.in.want_before = true;
  const RequestOutput out = rig.run();
  EXPECT_TRUE(out.hover);
  EXPECT_EQ(rig.priority(Slot::hover()), kHoverPriority);
  EXPECT_EQ(rig.priority(Slot::before()), kBeforePriority);
}

TEST(LoupeRequests, AnEditUnderWayTradesQualityForSpeed) {
  Rig settled;
  settled.main_arrived();
  settled.run();
  Rig rig;
  rig.main_arrived();
  rig.in.interactive = true;
  rig.in.hover = HoverPreview{{}, "Vivid"};
  // A frame time of a whole second would mean a wait of 0.4 s without the clamp.
  rig.in.frame_time = 1.0;  // clamped to 1/30
  rig.run();
  // 60 % of the size, the interactive key, no hover, no prefetch.
  const std::uint64_t settled_key = *settled.key(Slot::main());
  const std::uint64_t key = *rig.key(Slot::main());
  EXPECT_NE(key ^ kInteractiveKey, settled_key);
  EXPECT_LT((key ^ kInteractiveKey) - 2000, settled_key - 2000);
  EXPECT_EQ(rig.priority(Slot::hover()), std::nullopt);
  EXPECT_EQ(rig.priority(Slot::prefetch(0)), std::nullopt);
  ASSERT_EQ(rig.waits.size(), 1u);
  // The wait is 0.4 of the clamped frame time, about 13.3 ms.
  EXPECT_DOUBLE_EQ(rig.waits[0], 0.4 / 30);
}

// The clock is set by hand. The last movement is at 10; at 10.2 the old plan still stands and a
// repaint is asked for, and at 10.3 the hold has run out and the region plan takes over.
TEST(LoupeRequests, ThePlanIsHeldWhileTheViewMoves) {
  Rig rig;
  rig.in.now = 10;
  const auto fitted = rig.run().plan;
  rig.zoomed();
  rig.in.navigated = true;
  EXPECT_EQ(rig.run().plan, fitted);  // held through the gesture
  rig.in.navigated = false;
  rig.in.now = 10.2;
  const RequestOutput held = rig.run();
  EXPECT_EQ(held.plan, fitted);
  EXPECT_TRUE(held.repaint_soon);
  EXPECT_TRUE(held.windows.empty());
  rig.in.now = 10.3;
  const RequestOutput settled = rig.run();
  EXPECT_TRUE(settled.plan.region);
  ASSERT_EQ(settled.windows.size(), 1u);
  EXPECT_EQ(settled.windows[0].slot, Slot::region());
  EXPECT_EQ(rig.priority(Slot::region()), kRegionPriority);
  ASSERT_TRUE(rig.memory.after_region);
  EXPECT_EQ(rig.memory.after_region->full_w, 6000u);
  EXPECT_EQ(rig.memory.after_region->full_h, 4000u);
}

// The last two cases bracket the tolerance between the display aspect and the frame aspect: 1.9 %
// off still gives windows, 2.1 % off gives none.
TEST(LoupeRequests, RegionWindowsNeedNoProofAndTheFrameAspect) {
  struct Case {
    bool proof;
    float display_aspect;
    bool windows;
  };
  for (const Case c : {Case{false, 1.5f, true}, {true, 1.5f, false}, {false, 1.5f * 1.019f, true},
                       {false, 1.5f * 1.021f, false}}) {
    // A new Rig for each case, so that no plan or memory carries over from the case before.
    Rig rig;
    rig.zoomed();
    rig.in.soft_proof = c.proof;
    rig.in.display_aspect = c.display_aspect;
    EXPECT_EQ(!rig.run().windows.empty(), c.windows) << c.proof << " " << c.display_aspect;
  }
}

TEST(LoupeRequests, ARefusedRegionJobMakesWholePlans) {
  Rig rig;
  rig.zoomed();
  rig.region_fails = true;
  EXPECT_TRUE(rig.run().windows.empty());
  ASSERT_TRUE(rig.memory.region_refused);
  EXPECT_FALSE(rig.run().plan.region);
  // The second run must not ask again: the refusal is remembered, the plan stays whole and the
  // counter remains at one.
  EXPECT_EQ(rig.region_jobs, 1u);
}

TEST(LoupeRequests, WithoutAWindowTheRegionSlotIsReleased) {
  Rig rig;
  rig.zoomed();
  rig.run();
  ASSERT_TRUE(rig.memory.after_region);
  // Puts a texture into the slot, so that the last check can see it being removed.
  rig.renderer.textures[Slot::region()] = render::Tex{};
  rig.in.main_image = gui::Rect::from_center_size(rig.in.main_view.center(), gui::vec2(952, 952 / 1.5f));
  // Clears the hold left by the zoomed run, so that the next plan is worked out from the fitted
  // view.
  rig.memory.plan_hold.reset();
  rig.run();
  EXPECT_FALSE(rig.memory.after_region);
  EXPECT_TRUE(rig.memory.region_views.empty());
  EXPECT_FALSE(rig.renderer.textures.contains(Slot::region()));
}

TEST(LoupeRequests, RenderingCountsOnlyPendingJobsThatHaveNotFailed) {
  Rig rig;
  rig.run();
  EXPECT_TRUE(rendering(rig.renderer, rig.in, {}, "thumb"));
  EXPECT_FALSE(rendering(rig.renderer, rig.in, {}, "none"));
  EXPECT_FALSE(rendering(rig.renderer, rig.in, {}, "hover"));
  // The failure carries the key of the pending main job, which ties it to that very request; the
  // job is still pending, yet no longer counts as rendering.
  rig.renderer.failures[Slot::main()] = render::Failure{"bad", *rig.key(Slot::main()), 0, rig.in.photo};
  EXPECT_FALSE(rendering(rig.renderer, rig.in, {}, "thumb"));
}

TEST(LoupeRequests, WholeSizesFollowTheAspect) {
  // The long side keeps the plan's side and the other follows, cut to a whole number: 1024 / 1.5 =
  // 682.67 gives 682.
  EXPECT_EQ(whole_size(1024, 1.5f), (std::pair<std::uint64_t, std::uint64_t>{1024, 682}));
  EXPECT_EQ(whole_size(1024, 1.0f), (std::pair<std::uint64_t, std::uint64_t>{1024, 1024}));
  EXPECT_EQ(whole_size(1024, 0.5f), (std::pair<std::uint64_t, std::uint64_t>{512, 1024}));
  // An extreme aspect would leave 10 / 100, less than one pixel; the short side is held at 8.
  EXPECT_EQ(whole_size(10, 100.0f), (std::pair<std::uint64_t, std::uint64_t>{10, 8}));
}

}  // namespace
}  // namespace ui::panels::detail
