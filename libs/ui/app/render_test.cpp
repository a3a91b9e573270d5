/*
 * Drives the scheduler through a fake worker pool, so that a test decides when each render runs,
 * how it ends and in which order the results come back. The usual path is a request on the
 * renderer, a finish on the pool's state, which queues a result, and a poll, which collects it;
 * the test then reads the renderer's public maps. Time, memory budget, stage sizes and idle
 * releases are injected through the hooks and shared with the test by pointer. Further tests
 * compare the flat maps with standard hash maps under random operations, render one demo photo on
 * real workers, and shut the application down with a pool that never stops.
 */
#include "ui/app/render.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <thread>

#include "engine/session/session.hpp"
#include "gui/context.hpp"
#include "preview/lru.hpp"
#include "ui/app/app.hpp"

namespace ui::render {
namespace {

using engine::media::QuickJob;
using engine::media::QuickOrigin;
using engine::media::RenderJob;
using engine::media::RenderResult;
using namespace std::chrono_literals;

// A pool whose jobs run only when the test says so, and whose results
// arrive in the order the test releases them.
struct FakePoolState {
  // A submission as the scheduler made it. The key lets a test tell apart several jobs of one
  // slot, and the priority is what drop_waiting hands to its predicate.
  struct Job {
    Slot slot;
    std::uint64_t key = 0;
    std::uint32_t priority = 0;
    Pool::Work work;
  };
  // Holds at most one job per slot, because FakePool::submit removes the slot's earlier one first.
  std::vector<Job> waiting;
  // May hold several jobs of one slot at once, which lets a test finish superseded renders in any
  // order.
  std::vector<Job> running;
  // Results ready for collection, delivered from the front: the order of the finish calls is the
  // order in which poll sees them.
  std::deque<Finished> done;
  // Counts each call of submit, replacements included, so an unchanged count proves that the
  // scheduler dropped a request by itself.
  std::size_t submissions = 0;
  bool stop_result = true;

  // start: the slot's waiting job begins running (it leaves the queue).
  void start(const Slot& slot) {
    auto it = std::find_if(waiting.begin(), waiting.end(), [&](const Job& j) { return j.slot == slot; });
    // A failed ASSERT returns from this helper only, not from the test that called it, so the test
    // goes on and may report further failures.
    ASSERT_NE(it, waiting.end()) << slot.text();
    running.push_back(std::move(*it));
    waiting.erase(it);
  }
  // finish: runs the slot's job (started or not), lets `edit` shape the
  // result and delivers it; the result is returned for later re-delivery.
  // With a key, only the job of that key.
  template <class Edit>
  void finish(const Slot& slot, Edit edit, double millis = 5, std::optional<std::uint64_t> key = std::nullopt) {
    // Takes the first matching job out of the given list. It is moved out before the erase, since
    // the erase destroys the element.
    auto pick = [&](std::vector<Job>& from) -> std::optional<Job> {
      auto it = std::find_if(from.begin(), from.end(),
                             [&](const Job& j) { return j.slot == slot && (!key || j.key == *key); });
      if (it == from.end()) return std::nullopt;
      Job j = std::move(*it);
      from.erase(it);
      return j;
    };
    // Running jobs come before waiting ones. With key 1 running and key 2 waiting in the same
    // slot, the first finish without a key delivers key 1 and the next one key 2.
    auto job = pick(running);
    if (!job) job = pick(waiting);
    ASSERT_TRUE(job.has_value()) << "no job for " << slot.text();
    // The scheduler's own work is run instead of making up a result here, because the ticket that
    // poll judges by has to come from it. The edit afterwards replaces just the parts a test cares
    // about, usually the picture or an error.
    RenderResult r = job->work();
    edit(r);
    done.push_back(Finished{slot, std::move(r), millis});
  }
  // The time given here is not measured: it travels in Finished::millis, and for the Main slot it
  // ends up in last_main_ms.
  void finish_ok(const Slot& slot, std::uint8_t shade = 100, double millis = 5) {
    finish(slot, [&](RenderResult& r) { r.rendered = picture(shade); }, millis);
  }
  // For slots with more than one job in flight, where the plain finish would take the one started
  // first.
  void finish_key(const Slot& slot, std::uint64_t key) {
    finish(slot, [&](RenderResult& r) { r.rendered = picture(1); }, 5, key);
  }
  // The smallest useful success: four opaque grey pixels and no histogram set. Tests that need an
  // HDR histogram add it to the result themselves.
  static pipeline::Rendered picture(std::uint8_t shade) {
    pipeline::Rendered out;
    out.image = raster::Image<raster::Rgba8>::filled(2, 2, raster::Rgba8{shade, shade, shade, 255});
    return out;
  }
};

// The renderer owns its pool through a unique_ptr, so the jobs live in a shared state that the
// test keeps a pointer to. The pool itself holds nothing else.
class FakePool final : public Pool {
 public:
  explicit FakePool(std::shared_ptr<FakePoolState> s) : s_(std::move(s)) {}
  void submit(const Slot& slot, std::uint64_t key, std::uint32_t priority, Work work) override {
    ++s_->submissions;
    // Keeps the pool's rule that a newer submission replaces the slot's waiting job. Jobs already
    // running are left alone and still deliver their results.
    std::erase_if(s_->waiting, [&](const auto& j) { return j.slot == slot; });
    s_->waiting.push_back({slot, key, priority, std::move(work)});
  }
  bool is_queued(const Slot& slot) const override {
    return std::any_of(s_->waiting.begin(), s_->waiting.end(), [&](const auto& j) { return j.slot == slot; });
  }
  std::vector<Slot> drop_waiting(const std::function<bool(const Slot&, std::uint32_t)>& drop) override {
    std::vector<Slot> out;
    // The slots are noted inside the predicate because erase_if reports just a number, while the
    // scheduler needs to know which slots lost their job.
    std::erase_if(s_->waiting, [&](const auto& j) {
      if (!drop(j.slot, j.priority)) return false;
      out.push_back(j.slot);
      return true;
    });
    return out;
  }
  std::optional<Finished> try_take() override {
    if (s_->done.empty()) return std::nullopt;
    Finished f = std::move(s_->done.front());
    s_->done.pop_front();
    return f;
  }
  // Never waits: an empty queue answers none at once, which the caller reads as a time-out. Tests
  // of waiting code therefore spend no real time here.
  std::optional<Finished> take_for(std::chrono::nanoseconds) override { return try_take(); }
  bool stop(std::chrono::nanoseconds) override { return s_->stop_result; }

 private:
  std::shared_ptr<FakePoolState> s_;
};

// Time stands still until a test adds to t, so idle periods can be checked to the millisecond.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
};

// A scheduler on the fake pool, with an injected clock, budget and stage
// sizes, and counted idle releases.
struct Rig {
  std::shared_ptr<FakePoolState> pool = std::make_shared<FakePoolState>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<int> releases = std::make_shared<int>(0);
  // Stage cache sizes by the address of the cache. A cache that is not entered counts as 0 bytes,
  // and an entered size stays even after the scheduler has emptied that cache.
  std::shared_ptr<std::unordered_map<const pipeline::StageCache*, std::uint64_t>> sizes =
      std::make_shared<std::unordered_map<const pipeline::StageCache*, std::uint64_t>>();
  std::shared_ptr<std::uint64_t> budget = std::make_shared<std::uint64_t>(1ull << 30);
  // make() reads the pointers declared above. Members are initialised in the order of their
  // declaration, so pool, clock, releases, sizes and budget must stay ahead of this line, or the
  // hooks would capture pointers that do not exist yet.
  Renderer r = make();
  gui::Context ctx;
  engine::Session session;

  Renderer make() {
    Hooks h;
    // The hooks capture copies of the shared pointers and not the rig itself, so they read
    // whatever the test has stored by the time of the call.
    h.now = [c = clock] { return c->t; };
    h.release_memory = [n = releases] { ++*n; };
    h.cpu_stage_bytes = [s = sizes](pipeline::StageCache& c) {
      auto it = s->find(&c);
      return it == s->end() ? std::uint64_t{0} : it->second;
    };
    // GPU stages and shared sources count as nothing, which leaves the entered sizes as the whole
    // sum that trim_stages weighs.
    h.gpu_stage_bytes = [](pipeline::StageCache&) { return std::uint64_t{0}; };
    h.shared_source_bytes = [] { return std::uint64_t{0}; };
    h.budget = [b = budget] { return *b; };
    return Renderer(std::make_unique<FakePool>(pool), std::move(h));
  }
  bool poll() { return r.poll(ctx, session); }
};

// Sets just the key and the photo. The job has no picture to render, so the outcome of a test
// depends on the edit given to finish.
RenderJob render_job(std::uint64_t key, std::uint64_t photo = 1) {
  RenderJob j;
  j.job_key = key;
  j.photo = PhotoId(photo);
  return j;
}

QuickJob quick_job(std::uint64_t key, std::uint64_t photo) {
  QuickJob j;
  j.job_key = key;
  j.photo = PhotoId(photo);
  return j;
}

TEST(RenderSlots, TextFormsAndKinds) {
  EXPECT_EQ(Slot::thumb(PhotoId(42)).text(), "Thumb(PhotoId(42))");
  EXPECT_EQ(Slot::thumb_quick(PhotoId(7)).text(), "ThumbQuick(PhotoId(7))");
  EXPECT_EQ(Slot::main().text(), "Main");
  EXPECT_EQ(Slot::compare(2).text(), "Compare(2)");
  EXPECT_EQ(Slot::variant(99).text(), "Variant(99)");
  EXPECT_EQ(Slot::hdr_histogram().text(), "HdrHistogram");
  // Equal payloads do not make equal slots: the kind takes part in the comparison, so a photo's
  // final and quick thumbnails never share an entry.
  EXPECT_NE(Slot::thumb(PhotoId(3)), Slot::thumb_quick(PhotoId(3)));
  EXPECT_TRUE(progressive(SlotKind::Hover));
  EXPECT_FALSE(progressive(SlotKind::Compare));
  EXPECT_TRUE(on_screen(SlotKind::Second));
  EXPECT_FALSE(on_screen(SlotKind::Thumb));
}

TEST(RenderPremultiply, ExactRoundingForEveryBytePair) {
  for (int c = 0; c < 256; ++c) {
    for (int a = 0; a < 256; ++a) {
      // The reference value in floating point. A product divided by the odd number 255 never falls
      // exactly halfway between two integers, so there is no tie whose direction could differ. For
      // c = 200 and a = 128 the quotient is 100.39 and both ways give 100; the integer form
      // computes 25728, adds 100 and shifts down to 100.
      const auto want = static_cast<int>(std::floor(c * a / 255.0 + 0.5));
      ASSERT_EQ(premultiply(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(a)), want) << c << " " << a;
    }
  }
  // One pixel for each kind of alpha: 0 clears the colour to black, 255 leaves it alone, and 128
  // roughly halves it.
  raster::Image<raster::Rgba8> img = raster::Image<raster::Rgba8>::filled(3, 1, {200, 100, 50, 0});
  img.pixels[1] = {200, 100, 50, 255};
  img.pixels[2] = {200, 100, 50, 128};
  const gui::ColorImage out = color_image(img);
  EXPECT_EQ(out.pixels[0], gui::Color32(0, 0, 0, 0));
  EXPECT_EQ(out.pixels[1], gui::Color32(200, 100, 50, 255));
  EXPECT_EQ(out.pixels[2], gui::Color32(100, 50, 25, 128));
}

// Takes one slot through its states (waiting, running, shown) and a second one through a failure,
// asking after each change which requests would still be worth submitting.
TEST(RenderRequests, RequestNeededTable) {
  Rig rig;
  const Slot main = Slot::main();
  rig.r.request(main, render_job(10), 100);
  // Pending, still queued.
  EXPECT_TRUE(rig.r.request_needed(main, 11, 100)) << "another key";
  EXPECT_FALSE(rig.r.request_needed(main, 10, 100)) << "same key and priority";
  EXPECT_TRUE(rig.r.request_needed(main, 10, 101)) << "same key, new priority, still queued";
  // Pending and running.
  rig.pool->start(main);
  EXPECT_FALSE(rig.r.request_needed(main, 10, 101)) << "a running job is not submitted again";
  EXPECT_TRUE(rig.r.request_needed(main, 11, 100));
  // Shown.
  rig.pool->finish_ok(main);
  // Collecting the result moves key 10 from the pending map to the texture, and from here on the
  // texture's key is what answers the question.
  rig.poll();
  EXPECT_TRUE(rig.r.pending.empty());
  EXPECT_FALSE(rig.r.request_needed(main, 10, 100)) << "already shown";
  EXPECT_TRUE(rig.r.request_needed(main, 12, 100));
  // Failed: blocked until the catalog changes.
  const Slot cmp = Slot::compare(0);
  rig.r.request(cmp, render_job(20), 60);
  rig.pool->finish(cmp, [](RenderResult& r) { r.rendered = std::unexpected(std::string("broken")); });
  rig.poll();
  ASSERT_TRUE(rig.r.failures.contains(cmp));
  EXPECT_EQ(rig.r.failures.at(cmp).text, "broken");
  EXPECT_FALSE(rig.r.request_needed(cmp, 20, 60));
  EXPECT_TRUE(rig.r.request_needed(cmp, 21, 60)) << "another key goes at once";
  // A failure is remembered together with the catalog generation it happened in. Raising the
  // generation makes it outdated, so the same key may be tried once more.
  rig.r.catalog_generation += 1;
  EXPECT_TRUE(rig.r.request_needed(cmp, 20, 60)) << "after the catalog changed";
}

TEST(RenderRequests, RepeatedRequestsSubmitOnce) {
  Rig rig;
  rig.r.request(Slot::main(), render_job(10), 100);
  rig.r.request(Slot::main(), render_job(10), 100);
  EXPECT_EQ(rig.pool->submissions, 1u);
  // The job still waits, so the lower priority replaces it in the queue: the same key, but a
  // second submission.
  rig.r.request(Slot::main(), render_job(10), 90);
  EXPECT_EQ(rig.pool->submissions, 2u) << "re-queued with the new priority";
  EXPECT_EQ(rig.r.pending.at(Slot::main()), (std::pair<std::uint64_t, std::uint32_t>{10, 90}));
  // Quick and prefetch requests are judged by their last key only.
  rig.r.request_quick(Slot::preview(), quick_job(5, 1), 110);
  rig.pool->finish(Slot::preview(), [](RenderResult&) {});  // "no quick preview"
  rig.poll();
  rig.r.request_quick(Slot::preview(), quick_job(5, 1), 110);
  EXPECT_EQ(rig.pool->submissions, 3u) << "the same quick job is never submitted twice";
  // The count goes from 3 to 4 for the two prefetch calls together, as the second one finds its
  // key already noted.
  rig.r.prefetch(Slot::prefetch(0), render_job(6), 4);
  rig.r.prefetch(Slot::prefetch(0), render_job(6), 4);
  EXPECT_EQ(rig.pool->submissions, 4u);
  rig.pool->finish(Slot::prefetch(0), [](RenderResult&) {});
  rig.poll();
  EXPECT_FALSE(rig.r.failures.contains(Slot::prefetch(0))) << "prefetch errors are dropped";
}

TEST(RenderCollect, SupersededMainShowsUntilNewerArrives) {
  Rig rig;
  const Slot main = Slot::main();
  rig.r.request(main, render_job(1), 100);
  // Each job has to start before the next request. Left waiting, it would be replaced by the newer
  // submission, and there would be just one result to judge instead of three.
  rig.pool->start(main);
  rig.r.request(main, render_job(2), 100);
  rig.pool->start(main);
  rig.r.request(main, render_job(3), 100);
  rig.pool->start(main);
  // The job of key 2 ends first: shown, and the slot stays pending for 3.
  rig.pool->finish_key(main, 2);
  EXPECT_TRUE(rig.poll());
  ASSERT_TRUE(rig.r.textures.contains(main));
  EXPECT_EQ(rig.r.textures.at(main).key, 2u);
  EXPECT_EQ(rig.r.pending.at(main).first, 3u);
  // Key 1 (an older ticket than the one shown) is dropped.
  rig.pool->finish_key(main, 1);
  EXPECT_FALSE(rig.poll());
  EXPECT_EQ(rig.r.textures.at(main).key, 2u);
  // The latest result is shown.
  rig.pool->finish_key(main, 3);
  EXPECT_TRUE(rig.poll());
  EXPECT_EQ(rig.r.textures.at(main).key, 3u);
  EXPECT_TRUE(rig.r.pending.empty());
  // The ticket goes together with the pending entry once the newest result has arrived, so
  // finished slots leave nothing behind in this map.
  EXPECT_TRUE(rig.r.tickets.empty());
}

TEST(RenderCollect, NonProgressiveOutdatedResultIsDropped) {
  Rig rig;
  const Slot cmp = Slot::compare(1);
  rig.r.request(cmp, render_job(1), 60);
  rig.pool->start(cmp);
  rig.r.request(cmp, render_job(2), 60);
  // Compare is not progressive: a result for a key that is no longer wanted is not shown even
  // though the slot has no picture at all, and key 2 stays pending.
  rig.pool->finish_ok(cmp);  // the running job of key 1
  EXPECT_FALSE(rig.poll());
  EXPECT_FALSE(rig.r.textures.contains(cmp));
  EXPECT_EQ(rig.r.pending.at(cmp).first, 2u);
}

TEST(RenderCollect, ResultsOlderThanForgetAllAreDropped) {
  Rig rig;
  const Slot main = Slot::main();
  rig.r.request(main, render_job(1), 100);
  rig.pool->start(main);
  // The running job cannot be called back, so its result still arrives. Main is progressive and
  // would normally show an outdated picture while a newer one renders; the forget in between must
  // rule that out.
  rig.r.forget_all();
  rig.r.request(main, render_job(2), 100);
  rig.pool->finish_ok(main);  // the job of key 1, started before
  EXPECT_FALSE(rig.poll());
  EXPECT_FALSE(rig.r.textures.contains(main));
  // The job of key 2 was never started, so finish now finds it in the waiting list.
  rig.pool->finish_ok(main);
  EXPECT_TRUE(rig.poll());
  EXPECT_EQ(rig.r.textures.at(main).key, 2u);
}

TEST(RenderCollect, ErrorKeepsTheOldTextureAndSuccessClearsIt) {
  Rig rig;
  const Slot main = Slot::main();
  rig.r.request(main, render_job(1), 100);
  rig.pool->finish_ok(main, 50, 40);
  rig.poll();
  EXPECT_DOUBLE_EQ(rig.r.last_main_ms, 40);
  rig.r.request(main, render_job(2), 100);
  rig.pool->finish(main, [](RenderResult& r) { r.rendered = std::unexpected(std::string("no pixels")); });
  // No texture changed, so poll reports false, although the failure was recorded and the pending
  // entry removed.
  EXPECT_FALSE(rig.poll());
  EXPECT_EQ(rig.r.textures.at(main).key, 1u);
  EXPECT_TRUE(rig.r.failures.contains(main));
  EXPECT_TRUE(rig.r.pending.empty());
  rig.r.request(main, render_job(3), 100);
  rig.pool->finish_ok(main);
  rig.poll();
  EXPECT_FALSE(rig.r.failures.contains(main));
  // Failed renders count too: two successes and one error make three.
  EXPECT_EQ(rig.r.renders_done, 3u);
}

TEST(RenderCollect, QuickThumbnails) {
  Rig rig;
  const PhotoId a(5), b(6), c(7);
  // From the preview cache: it is the finished thumbnail.
  rig.r.request_quick(Slot::thumb_quick(a), quick_job(50, 5), 11);
  rig.pool->finish(Slot::thumb_quick(a), [](RenderResult& r) {
    r.rendered = FakePoolState::picture(9);
    r.quick_origin = QuickOrigin::Cache;
  });
  rig.poll();
  EXPECT_TRUE(rig.r.textures.contains(Slot::thumb(a)));
  EXPECT_FALSE(rig.r.textures.contains(Slot::thumb_quick(a)));
  EXPECT_EQ(rig.r.textures.at(Slot::thumb(a)).quick_source, 0);
  // From the embedded preview: provisional until the Thumb replaces it.
  rig.r.request_quick(Slot::thumb_quick(b), quick_job(60, 6), 11);
  rig.r.request(Slot::thumb(b), render_job(60, 6), 3);
  rig.pool->finish(Slot::thumb_quick(b), [](RenderResult& r) {
    r.rendered = FakePoolState::picture(9);
    r.quick_origin = QuickOrigin::Embedded;
  });
  rig.poll();
  EXPECT_TRUE(rig.r.textures.contains(Slot::thumb_quick(b)));
  EXPECT_EQ(rig.r.textures.at(Slot::thumb_quick(b)).quick_source, 1);
  // The arrival of the real thumbnail also removes the provisional texture, so a photo does not
  // hold both.
  rig.pool->finish_ok(Slot::thumb(b));
  rig.poll();
  EXPECT_TRUE(rig.r.textures.contains(Slot::thumb(b)));
  EXPECT_FALSE(rig.r.textures.contains(Slot::thumb_quick(b)));
  // A quick result after the Thumb exists is dropped.
  rig.r.request(Slot::thumb(c), render_job(70, 7), 10);
  rig.r.request_quick(Slot::thumb_quick(c), quick_job(70, 7), 11);
  // Both results are queued before a single poll, the Thumb first. The quick one is judged when a
  // better picture is already in place; quick_source 255 below shows that it replaced nothing.
  rig.pool->finish_ok(Slot::thumb(c));
  rig.pool->finish(Slot::thumb_quick(c), [](RenderResult& r) {
    r.rendered = FakePoolState::picture(9);
    r.quick_origin = QuickOrigin::Embedded;
  });
  rig.poll();
  EXPECT_FALSE(rig.r.textures.contains(Slot::thumb_quick(c)));
  EXPECT_EQ(rig.r.textures.at(Slot::thumb(c)).quick_source, 255);
}

TEST(RenderCollect, WaitForDraft) {
  Rig rig;
  rig.r.request(Slot::main(), render_job(1), 100);
  rig.pool->finish_ok(Slot::main(), 7, 10);
  rig.r.request(Slot::compare(0), render_job(2), 60);
  rig.pool->finish_ok(Slot::compare(0));
  // The fake pool answers at once, so a long allowance costs nothing; a short one could pass
  // unused while the test's thread waits for a busy core.
  rig.r.wait_for_draft(rig.ctx, rig.session, 10s);
  EXPECT_TRUE(rig.r.textures.contains(Slot::main()));
  EXPECT_TRUE(rig.r.textures.contains(Slot::compare(0))) << "collected on the way";
  EXPECT_TRUE(rig.r.pending.empty());
  // A render slower than the time allowed is not waited for.
  rig.r.last_main_ms = 7000;
  rig.r.request(Slot::main(), render_job(3), 100);
  rig.pool->finish_ok(Slot::main());
  rig.r.wait_for_draft(rig.ctx, rig.session, 10s);
  EXPECT_EQ(rig.r.textures.at(Slot::main()).key, 1u);
  EXPECT_FALSE(rig.r.held_result);
  rig.poll();
  EXPECT_EQ(rig.r.textures.at(Slot::main()).key, 3u);
}

TEST(RenderCollect, HdrHistogramMakesNoTexture) {
  Rig rig;
  rig.r.request(Slot::hdr_histogram(), render_job(8, 3), 95);
  rig.pool->finish(Slot::hdr_histogram(), [](RenderResult& r) {
    r.rendered = FakePoolState::picture(1);  // an SDR histogram: ignored
  });
  EXPECT_FALSE(rig.poll());
  EXPECT_FALSE(rig.r.hdr_histogram);
  rig.r.request(Slot::hdr_histogram(), render_job(9, 3), 95);
  rig.pool->finish(Slot::hdr_histogram(), [](RenderResult& r) {
    r.rendered = FakePoolState::picture(1);
    // The kind of bins decides whether the result is taken. poll then reports a change although no
    // texture was made, because views also redraw for a new histogram.
    r.rendered->histogram = raster::histogram::Histogram::empty(raster::histogram::HdrBins{});
  });
  EXPECT_TRUE(rig.poll());
  ASSERT_TRUE(rig.r.hdr_histogram);
  EXPECT_EQ(rig.r.hdr_histogram->key, 9u);
  EXPECT_EQ(rig.r.hdr_histogram->photo, PhotoId(3));
  EXPECT_TRUE(rig.r.textures.empty());
}

TEST(RenderMemory, StageBudgetOfOneGibibyte) {
  Rig rig;
  // A slot gets its stage cache through a request, so each of the three needs one before its size
  // can be entered below. The shared key 1 does no harm, since keys are compared within a slot.
  for (auto s : {Slot::hover(), Slot::main(), Slot::region()}) {
    rig.r.request(s, render_job(1), 100);
    rig.pool->finish_ok(s);
  }
  rig.poll();
  const auto cache_of = [&](const Slot& s) { return rig.r.stage_caches.at(s).get(); };
  (*rig.sizes)[cache_of(Slot::hover())] = 300ull << 20;
  (*rig.sizes)[cache_of(Slot::main())] = 200ull << 20;
  // The stages' share is a quarter of the budget, 256 MiB. Hover and Main hold 300 + 200 = 500
  // MiB, so Hover is emptied, and the remaining 200 fit.
  rig.r.trim_stages();
  EXPECT_EQ(rig.r.stages_trimmed, 1u) << "Hover emptied, Main kept";
  // (The fake sizes stay, as if Hover filled again.) With a big Region the
  // total stays above the budget: Region goes too, Main never.
  (*rig.sizes)[cache_of(Slot::region())] = 900ull << 20;
  // 300 + 200 + 900 = 1400 MiB. Without Hover 1100 remain, still above the whole budget of 1024,
  // so Region is emptied as well and the count rises by two.
  rig.r.trim_stages();
  EXPECT_EQ(rig.r.stages_trimmed, 3u);
  (*rig.sizes)[cache_of(Slot::region())] = 500ull << 20;
  // 300 + 200 + 500 = 1000 MiB is over the quarter, so Hover goes again. The 700 left are above
  // the quarter but below 1024, which is the limit that matters for Region.
  rig.r.trim_stages();
  EXPECT_EQ(rig.r.stages_trimmed, 4u) << "Region stays when the total fits the whole budget";
  const json::Value report = rig.r.memory();
  const auto number = [&](const char* group, const char* key) {
    // The substitute 12345 equals none of the values expected below, so an entry that is not an
    // unsigned number fails its check instead of passing by chance.
    return report.find(group)->find(key)->unsigned_integer().value_or(12345);
  };
  EXPECT_EQ(number("stageCaches", "budgetBytes"), (1ull << 30) / 4);
  EXPECT_EQ(number("stageCaches", "count"), 3u);
  EXPECT_EQ(number("stageCaches", "cpuBytes"), (300ull + 200 + 500) << 20);
  EXPECT_EQ(number("stageCaches", "trimmed"), 4u);
  EXPECT_EQ(number("textures", "count"), 3u);
  // Three textures of 2 × 2 pixels at 4 bytes each. There are no CPU copies, because
  // keep_cpu_copies is off by default.
  EXPECT_EQ(number("textures", "bytes"), 48u);
  EXPECT_EQ(number("textures", "cpuCopyBytes"), 0u);
}

TEST(RenderMemory, VariantCaps) {
  EXPECT_EQ(Renderer::variant_cap(0), 96u);
  // 1000 + 250 = 1250 is cut to the upper bound, and a demand of 0 is raised to the lower one.
  // Only 200 + 50 = 250 passes through unchanged.
  EXPECT_EQ(Renderer::variant_cap(1000), 800u);
  EXPECT_EQ(Renderer::variant_cap(200), 250u);
}

TEST(RenderMemory, VariantsAskedAndEvicted) {
  Rig rig;
  EXPECT_EQ(rig.r.variant(render_job(500)), nullptr);
  EXPECT_EQ(rig.r.variant(render_job(500)), nullptr);
  EXPECT_EQ(rig.pool->submissions, 1u) << "a variant on its way is not asked for again";
  rig.pool->finish_ok(Slot::variant(500));
  rig.poll();
  EXPECT_NE(rig.r.variant(render_job(500)), nullptr) << "collected in a later frame";
  // A waiting variant no view asked for in the last two frames is dropped.
  EXPECT_EQ(rig.r.variant(render_job(501)), nullptr);
  // Two polls without a new ask leave the job waiting; the third one drops it from the queue and
  // from the pending map.
  rig.poll();
  rig.poll();
  EXPECT_TRUE(rig.pool->waiting.size() == 1);
  rig.poll();
  EXPECT_TRUE(rig.pool->waiting.empty());
  EXPECT_FALSE(rig.r.pending.contains(Slot::variant(501)));
  // Over the cap the least recently asked go first.
  for (std::uint64_t k = 1000; k < 1100; ++k) {
    rig.r.variant(render_job(k));
    rig.pool->finish_ok(Slot::variant(k));
    rig.poll();
  }
  // With no demand raised the cap is 96. Key 500 and the keys 1000 to 1099 make 101 textures, so
  // the five asked for longest ago go: 500 and 1000 to 1003.
  EXPECT_EQ(rig.r.textures.size(), 96u);
  EXPECT_FALSE(rig.r.textures.contains(Slot::variant(500)));
  EXPECT_FALSE(rig.r.textures.contains(Slot::variant(1003)));
  EXPECT_TRUE(rig.r.textures.contains(Slot::variant(1004)));
  rig.r.variant_demand = 200;
  rig.poll();
  EXPECT_EQ(rig.r.variant_demand, 0u);
}

TEST(RenderMemory, EvictThumbs) {
  // The cap is a threshold and not a target. 600 textures are all left in place, while 601 cause
  // everything outside the keep set to go, down to the 10 kept.
  for (const std::size_t n : {600u, 601u}) {
    Rig rig;
    std::unordered_set<PhotoId> keep;
    for (std::uint64_t i = 1; i <= n; ++i) {
      rig.r.request(Slot::thumb(PhotoId(i)), render_job(i, i), 10);
      rig.pool->finish_ok(Slot::thumb(PhotoId(i)));
      if (i <= 10) keep.insert(PhotoId(i));
    }
    rig.poll();
    // Waiting jobs of photos outside the keep set: 12 and above survive.
    rig.r.request(Slot::thumb(PhotoId(5000)), render_job(5000, 5000), 12);
    rig.r.request(Slot::thumb(PhotoId(5001)), render_job(5001, 5001), 11);
    // Waiting jobs are judged apart from the textures and whatever their number: for photos
    // outside the set, priority 11 is dropped and 12 stays, in both rounds of the loop.
    rig.r.evict_thumbs(keep, 600);
    EXPECT_TRUE(rig.r.pending.contains(Slot::thumb(PhotoId(5000))));
    EXPECT_FALSE(rig.r.pending.contains(Slot::thumb(PhotoId(5001))));
    EXPECT_EQ(rig.pool->waiting.size(), 1u);
    EXPECT_EQ(rig.r.textures.size(), n == 600 ? 600u : 10u) << n;
  }
}

TEST(RenderMemory, OneIdleReleaseAfterThreeSeconds) {
  Rig rig;
  // The first poll with nothing to do starts the idle period. The release is due when exactly 3000
  // ms have passed, not before.
  rig.poll();
  rig.clock->t += 2999ms;
  rig.poll();
  EXPECT_EQ(*rig.releases, 0);
  rig.clock->t += 1ms;
  rig.poll();
  EXPECT_EQ(*rig.releases, 1);
  rig.clock->t += 10s;
  rig.poll();
  EXPECT_EQ(*rig.releases, 1) << "once per idle period";
  // A render starts a new period; a region on screen holds it off.
  rig.r.request(Slot::region(), render_job(1), 99);
  // A poll with a render in flight ends the old idle period and makes another release possible.
  rig.poll();
  rig.pool->finish_ok(Slot::region());
  rig.poll();
  rig.clock->t += 10s;
  rig.poll();
  EXPECT_EQ(*rig.releases, 1);
  rig.r.release(Slot::region());
  // This poll starts the new period. Without it the count would begin at the poll after the clock
  // has moved, and the second release would not come yet.
  rig.poll();
  rig.clock->t += 3s;
  rig.poll();
  EXPECT_EQ(*rig.releases, 2);
}

TEST(RenderMemory, ForgetImportsAndAll) {
  Rig rig;
  rig.r.request_quick(Slot::import(1), quick_job(1, 1), 4);
  rig.r.request_quick(Slot::import(2), quick_job(2, 2), 4);
  // Import 1 becomes a texture while import 2 still waits, so forgetting is checked for finished
  // and unfinished slots alike.
  rig.pool->finish_ok(Slot::import(1));
  rig.poll();
  rig.r.forget_imports();
  EXPECT_TRUE(rig.r.textures.empty());
  EXPECT_TRUE(rig.r.pending.empty());
  EXPECT_TRUE(rig.r.quick_keys.empty());
  EXPECT_TRUE(rig.pool->waiting.empty());

  rig.r.request(Slot::main(), render_job(3), 100);
  rig.pool->finish_ok(Slot::main());
  // Entered by hand, without any texture or request behind it, to show that forget_all leaves the
  // frames of the variants alone.
  rig.r.variant_frames[77] = 1;
  rig.poll();
  rig.r.forget_all();
  EXPECT_TRUE(rig.r.textures.empty());
  EXPECT_TRUE(rig.r.stage_caches.empty());
  EXPECT_EQ(rig.r.variant_frames.size(), 1u) << "survives";
  EXPECT_FALSE(rig.r.preview_cache);
}

// photo_nine: the record of a 10 × 10 JPEG, photo 9.
std::shared_ptr<const catalog::model::Photo> photo_nine() {
  // Each call makes a new record. The thumbnail memory recognises a record by the object itself,
  // so a test that needs the same record must hold on to the pointer.
  return std::make_shared<const catalog::model::Photo>(catalog::model::Photo::create(
      PhotoId(9), catalog::model::FileSource{"/p/a.jpg"}, "a.jpg", "JPG", 10, 10, "2026-01-01T00:00:00"));
}

TEST(RenderThumbs, Bookkeeping) {
  Rig rig;
  auto photo = photo_nine();
  EXPECT_FALSE(rig.r.thumb_current(photo, 256, 10));
  rig.r.remember_thumb(photo, 256, 90, true);
  // The thumbnail was remembered with a quick picture to come, so this pending request alone makes
  // it current, without any texture.
  rig.r.request_quick(Slot::thumb_quick(PhotoId(9)), quick_job(90, 9), 11);
  EXPECT_TRUE(rig.r.thumb_current(photo, 256, 10)) << "the quick thumbnail is on its way";
  EXPECT_TRUE(rig.r.thumb_quick_pending(photo, 256));
  EXPECT_FALSE(rig.r.thumb_current(photo, 128, 10)) << "another bucket";
  // The record replaced by an edit: not current any more.
  auto edited = std::make_shared<const catalog::model::Photo>(*photo);
  EXPECT_FALSE(rig.r.thumb_current(edited, 256, 10));
  // The record changed in place, its settings replaced: not current either.
  auto in_place = std::make_shared<catalog::model::Photo>(*photo);
  rig.r.remember_thumb(in_place, 256, 90, true);
  EXPECT_TRUE(rig.r.thumb_current(in_place, 256, 10));
  // The photo object stays the same and only its settings pointer changes. The memory therefore
  // has to compare the settings as well as the record.
  in_place->develop = catalog::model::make_settings(develop::settings::DevelopSettings{});
  EXPECT_FALSE(rig.r.thumb_current(in_place, 256, 10));
  // Embedded previews that are final.
  EXPECT_FALSE(rig.r.thumb_quick_is_final(photo, 256, 11));
  // The ThumbQuick request made near the top, key 90 at priority 11, is still in flight and
  // matches what is remembered here.
  rig.r.remember_embedded_thumb(photo, 256, 90);
  EXPECT_TRUE(rig.r.thumb_quick_is_final(photo, 256, 11)) << "pending with the same key and priority";
}

TEST(RenderThumbs, CurrentTextureIsTheShownThumbnailOfACurrentRecord) {
  Rig rig;
  auto photo = photo_nine();
  const Slot thumb = Slot::thumb(PhotoId(9));
  EXPECT_EQ(rig.r.current_thumb_texture(photo, 256), nullptr) << "nothing remembered";
  rig.r.remember_thumb(photo, 256, 90, true);
  EXPECT_EQ(rig.r.current_thumb_texture(photo, 256), nullptr) << "no texture yet";
  Tex tex;
  // The key has to equal the one remembered for the photo, 90. A texture under any other key is an
  // older picture of it.
  tex.key = 90;
  tex.photo = PhotoId(9);
  rig.r.textures[thumb] = tex;
  struct Case {
    const char* what;
    std::function<void(Renderer&)> change;
    std::uint64_t bucket;
    bool record_replaced, shown;
  };
  const Case cases[] = {
      {"current", [](Renderer&) {}, 256, false, true},
      {"another bucket", [](Renderer&) {}, 384, false, false},
      {"an edited record", [](Renderer&) {}, 256, true, false},
      {"an older texture", [&](Renderer& r) { r.textures[thumb].key = 89; }, 256, false, false},
      {"a render in flight", [&](Renderer& r) { r.pending[thumb] = {91, 10}; }, 256, false, false},
      {"another slot in flight", [&](Renderer& r) { r.pending[Slot::thumb(PhotoId(8))] = {91, 10}; }, 256, false,
       true},
  };
  for (const Case& c : cases) {
    // A new rig for each case, because a change such as a pending render or another key would
    // otherwise carry over into the next one.
    Rig each;
    each.r.remember_thumb(photo, 256, 90, true);
    each.r.textures[thumb] = tex;
    c.change(each.r);
    const auto record = c.record_replaced ? std::make_shared<const catalog::model::Photo>(*photo) : photo;
    const Tex* shown = each.r.current_thumb_texture(record, c.bucket);
    EXPECT_EQ(shown, c.shown ? &each.r.textures.at(thumb) : nullptr) << c.what;
    // Whenever it gives a texture, the request is not needed either.
    if (shown) {
      EXPECT_TRUE(each.r.thumb_current(record, c.bucket, 10)) << c.what;
    }
  }
}

// A cell asks for its thumbnail's texture every frame, and the renderer
// keeps where it found it: through every change of the held textures the
// answer is the one a fresh look-up gives.
TEST(RenderThumbs, TheTextureFoundBeforeFollowsEveryChangeOfTheTextures) {
  Rig rig;
  auto photo = photo_nine();
  const Slot thumb = Slot::thumb(PhotoId(9));
  Renderer& r = rig.r;
  r.remember_thumb(photo, 256, 90, true);
  const auto add = [&](Slot slot, std::uint64_t key) {
    Tex t;
    t.key = key;
    r.textures[slot] = std::move(t);
  };
  const auto others = [&](std::uint64_t from, std::uint64_t to) {
    // Ids from 100 up keep these entries apart from photo 9, whose texture is being followed.
    for (std::uint64_t i = from; i < to; ++i) add(Slot::thumb(PhotoId(100 + i)), i);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps run in order on the same renderer, each building on the one before. Key 90 is
  // divisible by 3, so the erase by test has to spare the followed slot by name. Photo 101 has key
  // 1 and survives that erase, so there is still something to remove later.
  const Step steps[] = {
      {"no texture", [] {}},
      {"the texture comes", [&] { add(thumb, 90); }},
      {"many more come (the table grows)", [&] { others(0, 200); }},
      {"others go (entries move)", [&] { r.textures.erase_if([&](const auto& e) { return !(e.first == thumb) && e.second.key % 3 == 0; }); }},
      {"its key changes in place", [&] { r.textures.at(thumb).key = 91; }},
      {"its key comes back", [&] { r.textures.at(thumb).key = 90; }},
      {"it goes", [&] { r.textures.erase(thumb); }},
      {"it comes again", [&] { add(thumb, 90); }},
      {"another goes", [&] { r.textures.erase(Slot::thumb(PhotoId(101))); }},
      {"all go", [&] { r.textures.clear(); }},
      {"it comes again after the clear", [&] { add(thumb, 90); }},
      {"the textures are replaced whole", [&] {
         TextureMap fresh;
         Tex t;
         t.key = 90;
         fresh[thumb] = std::move(t);
         r.textures = std::move(fresh);
       }},
      {"they are replaced by none", [&] { r.textures = TextureMap{}; }},
  };
  for (const Step& step : steps) {
    step.change();
    const auto t = r.textures.find(thumb);
    const Tex* fresh = t != r.textures.end() && t->second.key == 90 ? &t->second : nullptr;
    // Asked twice, since the first call may search the map and note where it found the texture,
    // while the second may answer from that note. Both must agree with the fresh look-up.
    for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(r.current_thumb_texture(photo, 256), fresh) << step.what << ", ask " << ask;
  }
}

TEST(RenderThumbs, EvictionByListsKeepsOnlyTheListedMemory) {
  Rig rig;
  // The thumbnail memory holds its records weakly, so they are kept alive here. What disappears in
  // this test then disappears by eviction.
  std::vector<std::shared_ptr<const catalog::model::Photo>> records;
  const auto remember = [&](std::uint64_t id) {
    records.push_back(std::make_shared<const catalog::model::Photo>(catalog::model::Photo::create(
        PhotoId(id), catalog::model::FileSource{"/p/" + std::to_string(id)}, "x", "JPG", 1, 1, "2026-01-01T00:00:00")));
    rig.r.remember_thumb(records.back(), 256, id, false);
  };
  const auto ids = [&](std::initializer_list<std::uint64_t> list) {
    std::vector<PhotoId> out;
    for (std::uint64_t i : list) out.push_back(PhotoId(i));
    return out;
  };
  const auto memory = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& [id, e] : rig.r.thumb_memory) out.push_back(id.value);
    // The map makes no promise to yield ids in ascending order, so they are sorted before the
    // comparison.
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::uint64_t>;
  for (std::uint64_t i = 1; i <= 10; ++i) remember(i);
  // No earlier list is known at this point, so the whole memory has to be looked through.
  rig.r.evict_thumbs(ids({1, 2, 3, 4, 5}), 600);
  EXPECT_EQ(memory(), (V{1, 2, 3, 4, 5}));
  // Photos remembered since and photos of the last list, kept or not.
  remember(20);
  remember(3);
  remember(21);
  // Photo 9 is listed but was evicted before, and a list brings nothing back. Photo 3 was
  // remembered twice and stays once, and 20 goes although it was on no list.
  rig.r.evict_thumbs(ids({3, 4, 9, 21}), 600);
  EXPECT_EQ(memory(), (V{3, 4, 21}));
  // Another kind of eviction in between, then a list again.
  remember(30);
  rig.r.evict_thumbs(std::unordered_set<PhotoId>{PhotoId(4), PhotoId(30)}, 600);
  remember(31);
  remember(32);
  // The set in between kept 4 and 30, which no list has named together. The photos of the last
  // list therefore no longer describe the memory, and 30 must still be found and dropped.
  rig.r.evict_thumbs(ids({4, 32}), 600);
  EXPECT_EQ(memory(), (V{4, 32}));
  // More remembering between two lists than the memory holds.
  remember(40);
  // The last record is that of photo 40, so this adds no entries to the map; it makes the number
  // of calls since the last list larger than the memory can hold.
  for (std::size_t i = 0; i < Renderer::kThumbMemoryCap + 10; ++i) rig.r.remember_thumb(records.back(), 256, 40, false);
  rig.r.evict_thumbs(ids({32, 41}), 600);
  EXPECT_EQ(memory(), (V{32}));
  rig.r.evict_thumbs(ids({}), 600);
  EXPECT_TRUE(rig.r.thumb_memory.empty());
}

// The thumbnail memory's map answers as a hash map would through runs of
// inserts and erases (by id, by position and by test) that grow its table
// and wrap its probe runs.
TEST(RenderThumbs, PhotoMapAnswersAsAHashMap) {
  // A small range of ids makes repeated hits and erasures frequent, a large one makes the table
  // grow. With stride 1024 all ids share their low ten bits, a hard case for a table that places
  // entries by their bits.
  struct Case {
    std::uint64_t ids;  // ids drawn from 1 … ids
    std::uint64_t stride;
    int steps;
  };
  for (const Case c : {Case{8, 1, 200}, Case{40, 7, 2000}, Case{3000, 1024, 20000}}) {
    PhotoMap<std::uint64_t> map;
    std::unordered_map<PhotoId, std::uint64_t> expected;
    // A fixed seed, so a failure comes back with the same steps in each run.
    std::uint64_t seed = 12345;
    const auto next = [&] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The upper 31 bits are used, because the low bits of such a generator repeat after short
      // periods and would make the modulo choices below regular.
      return seed >> 33;
    };
    for (int step = 0; step < c.steps; ++step) {
      const PhotoId id(1 + (next() % c.ids) * c.stride);
      // Four of the seven values insert or overwrite, so the map grows on the whole. The erase by
      // test acts only at each fiftieth step, as it removes about half of the entries.
      switch (next() % 7) {
        case 0: EXPECT_EQ(map.erase(id), expected.erase(id)); break;
        case 1:
          if (!map.empty()) {
            const auto at = map.begin() + static_cast<std::ptrdiff_t>(next() % map.size());
            // The key has to be read before the erase below, after which the position no longer
            // stands for this entry.
            expected.erase(at->first);
            map.erase(at);
          }
          break;
        case 2:
          if (step % 50 == 0) {
            const auto odd = [](const auto& e) { return e.second % 2 == 1; };
            EXPECT_EQ(map.erase_if(odd), std::erase_if(expected, odd));
          }
          break;
        default: map[id] = expected[id] = next();
      }
      ASSERT_EQ(map.size(), expected.size());
      EXPECT_EQ(map.contains(id), expected.contains(id));
      if (auto e = expected.find(id); e != expected.end()) {
        EXPECT_EQ(map.at(id), e->second);
      }
    }
    std::size_t seen = 0;
    for (const auto& [id, v] : map) {
      ASSERT_TRUE(expected.contains(id));
      EXPECT_EQ(expected.at(id), v);
      EXPECT_EQ(map.find(id)->second, v);
      ++seen;
    }
    // Each entry visited was found in the reference map, so an equal count also rules out entries
    // that are missing or visited twice.
    EXPECT_EQ(seen, expected.size());
    // Drawn ids start at 1, so id 0 was never inserted and at must throw.
    EXPECT_THROW((void)map.at(PhotoId(0)), std::out_of_range);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(PhotoId(1)), map.end());
  }
}

// The texture map answers as a hash map would, slots of different kinds
// with the same payload apart, and a value stays where it is while other
// entries come and go.
TEST(RenderThumbs, TextureMapKeepsItsValuesInPlace) {
  TextureMap map;
  std::unordered_map<Slot, std::uint64_t, SlotHash> expected;
  const Slot kept = Slot::thumb(PhotoId(1));
  map[kept].key = 77;
  // The address is taken once, before the map grows, and compared after each step. This is the
  // promise that lets a view keep a texture's address through the frame.
  const Tex* at = &map.at(kept);
  std::uint64_t seed = 99;
  const auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  for (int step = 0; step < 5000; ++step) {
    const std::uint64_t payload = 1 + next() % 300;
    // The kinds drawn never include Thumb, so no step touches the kept slot, although payload 1
    // comes up under both of the others.
    const Slot slot = next() % 2 ? Slot::thumb_quick(PhotoId(payload)) : Slot::variant(payload);
    switch (next() % 5) {
      case 0: EXPECT_EQ(map.erase(slot), expected.erase(slot)); break;
      case 1:
        if (step % 100 == 0) {
          // The kept texture has the odd key 77 and would be removed by the plain test, hence the
          // exception for its kind. The reference map does not hold it and needs none, which is
          // also why the sizes differ by one.
          const auto odd = [](const auto& e) { return e.second.key % 2 == 1 && e.first.kind != SlotKind::Thumb; };
          std::erase_if(expected, [](const auto& e) { return e.second % 2 == 1; });
          map.erase_if(odd);
        }
        break;
      default: map[slot].key = expected[slot] = next();
    }
    ASSERT_EQ(map.size(), expected.size() + 1);
    EXPECT_EQ(map.contains(slot), expected.contains(slot));
    if (auto e = expected.find(slot); e != expected.end()) {
      EXPECT_EQ(map.find(slot)->second.key, e->second);
    }
    ASSERT_EQ(&map.at(kept), at);
  }
  EXPECT_EQ(at->key, 77u);
  EXPECT_FALSE(map.contains(Slot::thumb(PhotoId(2))));
  std::size_t seen = 0;
  // The kept slot is tested first, because the reference map has no entry for it and at would
  // throw.
  for (const auto& [slot, tex] : map) seen += slot == kept || expected.at(slot) == tex.key ? 1 : 0;
  EXPECT_EQ(seen, map.size());
}

TEST(RenderThumbs, MemoryCapDropsDeadEntriesFirst) {
  Rig rig;
  std::vector<std::shared_ptr<const catalog::model::Photo>> alive;
  for (std::uint64_t i = 1; i <= 1024; ++i) {
    auto p = std::make_shared<const catalog::model::Photo>(catalog::model::Photo::create(
        PhotoId(i), catalog::model::FileSource{"/p/" + std::to_string(i)}, "x", "JPG", 1, 1, "2026-01-01T00:00:00"));
    rig.r.remember_thumb(p, 128, i, false);
    // The record of photo 500 is held by nobody after this round, so its weak pointer expires,
    // while the memory, now filled up to its cap of 1024, still has the entry.
    if (i != 500) alive.push_back(p);
  }
  auto next = std::make_shared<const catalog::model::Photo>(catalog::model::Photo::create(
      PhotoId(2000), catalog::model::FileSource{"/p/n"}, "n", "JPG", 1, 1, "2026-01-01T00:00:00"));
  rig.r.remember_thumb(next, 128, 1, false);
  EXPECT_EQ(rig.r.thumb_memory.size(), 1024u);
  EXPECT_FALSE(rig.r.thumb_memory.contains(PhotoId(500))) << "the dead entry went";
  auto another = std::make_shared<const catalog::model::Photo>(catalog::model::Photo::create(
      PhotoId(2001), catalog::model::FileSource{"/p/m"}, "m", "JPG", 1, 1, "2026-01-01T00:00:00"));
  // Now all remembered records are alive, so one of them has to make room. Which one is left open;
  // the new entry must be there and the size must not grow.
  rig.r.remember_thumb(another, 128, 1, false);
  EXPECT_EQ(rig.r.thumb_memory.size(), 1024u) << "one living entry made room";
  EXPECT_TRUE(rig.r.thumb_memory.contains(PhotoId(2001)));
}

TEST(RenderMemory, ChangedPreviewGenerationForgetsTextures) {
  Rig rig;
  // The demo session is put in place before the first poll, so that poll learns of the session's
  // preview cache and has something to compare with later.
  rig.session = engine::Session::with_demo();
  rig.r.request(Slot::main(), render_job(1), 100);
  rig.pool->finish_ok(Slot::main());
  rig.poll();
  ASSERT_TRUE(rig.r.textures.contains(Slot::main()));
  // A second poll with the cache untouched must keep the texture, so its loss further down can be
  // put down to the clearing alone.
  rig.poll();
  EXPECT_TRUE(rig.r.textures.contains(Slot::main()));
  auto cache = rig.session.media.preview_cache();
  ASSERT_TRUE(cache);
  cache->clear();
  rig.poll();
  EXPECT_TRUE(rig.r.textures.empty());
}

TEST(RenderReal, MainTextureIsTheRenderPremultiplied) {
  engine::Session session = engine::Session::with_demo();
  const auto visible = session.visible_cloned();
  ASSERT_FALSE(visible.empty());
  const PhotoId photo = visible.front();
  auto job = session.loupe_job(photo, 96, 64, true);
  ASSERT_TRUE(job);
  Renderer r = Renderer::with_worker_threads(2);
  // Without this the renderer keeps no pixels beside the texture, and there would be nothing to
  // compare.
  r.keep_cpu_copies = true;
  gui::Context ctx;
  r.request(Slot::main(), std::move(*job), 100);
  // Polls for at least 30 seconds before giving up. A failed render also empties the pending map
  // and ends the loop early; the assertion below then prints its error text.
  for (int i = 0; i < 6000 && !r.pending.empty(); ++i) {
    r.poll(ctx, session);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(r.textures.contains(Slot::main())) << (r.failures.empty() ? "" : r.failures.begin()->second.text);
  const Tex& tex = r.textures.at(Slot::main());
  // The same photo at the same size, rendered directly on this thread. After premultiplying, it
  // must equal the worker's picture in each pixel.
  auto now = session.render_now(photo, 96, 64);
  ASSERT_TRUE(now) << now.error();
  ASSERT_TRUE(tex.cpu_image);
  EXPECT_EQ(*tex.cpu_image, color_image(now->image));
  EXPECT_EQ(r.cpu_textures().size(), 1u);
  EXPECT_TRUE(r.stop(30s));
}

}  // namespace
}  // namespace ui::render

namespace ui {
namespace {

// A pool whose workers never end: stop waits the whole deadline and fails.
class StuckRenderPool final : public render::Pool {
 public:
  // The work is thrown away, so no request made through this pool ever gets a result.
  void submit(const render::Slot&, std::uint64_t, std::uint32_t, Work) override {}
  bool is_queued(const render::Slot&) const override { return false; }
  std::vector<render::Slot> drop_waiting(const std::function<bool(const render::Slot&, std::uint32_t)>&) override {
    return {};
  }
  std::optional<render::Finished> try_take() override { return std::nullopt; }
  std::optional<render::Finished> take_for(std::chrono::nanoseconds) override { return std::nullopt; }
  bool stop(std::chrono::nanoseconds timeout) override {
    // Uses up the whole allowance, as waiting for a worker that does not end would, so nothing is
    // left for the steps after it.
    std::this_thread::sleep_for(timeout);
    return false;
  }
};

TEST(AppShutdown, StuckWorkersGiveFalseAndNoGpuAllowance) {
  using namespace std::chrono_literals;
  OmbrevalisApp app;
  app.renderer = render::Renderer(std::make_unique<StuckRenderPool>(), render::Hooks::system());
  // Records the order of the two callbacks: the GPU is closed first and waited for afterwards,
  // even when the workers did not stop.
  std::vector<std::string> steps;
  std::optional<std::chrono::milliseconds> allowance;
  const bool ok = app.shutdown_with(
      50ms, [&] { steps.push_back("gpu closed"); },
      [&](std::chrono::milliseconds left) {
        steps.push_back("gpu wait");
        allowance = left;
        return true;
      });
  // The GPU callback answered true, so the false comes from the render workers alone.
  EXPECT_FALSE(ok);
  EXPECT_EQ(steps, (std::vector<std::string>{"gpu closed", "gpu wait"}));
  // The workers' wait has spent the 50 ms, and the remainder is passed on as 0 and not as a
  // negative time.
  EXPECT_EQ(allowance, 0ms);

  OmbrevalisApp idle;
  EXPECT_TRUE(idle.shutdown_with(2s, [] {}, [](std::chrono::milliseconds left) { return left > 1s; }))
      << "an idle pool stops at once and leaves the GPU nearly all the time";
  // The opposite case: the render pool stops in time, but the failed GPU wait is enough to make
  // the whole shutdown report false.
  EXPECT_FALSE(idle.shutdown_with(2s, [] {}, [](std::chrono::milliseconds) { return false; }));
}

}  // namespace
}  // namespace ui
