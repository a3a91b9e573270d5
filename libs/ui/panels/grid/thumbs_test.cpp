#include "ui/panels/grid/thumbs.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/media/media.hpp"
#include "ui/app/app.hpp"

namespace ui::panels::grid {
namespace {

using catalog::model::PhotoId;
using render::Slot;

// A pool that only counts submissions; nothing ever runs.
class CountingPool final : public render::Pool {
 public:
  explicit CountingPool(std::size_t* n) : n_(n) {}
  void submit(const Slot&, std::uint64_t, std::uint32_t, Work) override { ++*n_; }
  bool is_queued(const Slot&) const override { return false; }
  std::vector<Slot> drop_waiting(const std::function<bool(const Slot&, std::uint32_t)>&) override { return {}; }
  std::optional<render::Finished> try_take() override { return std::nullopt; }
  std::optional<render::Finished> take_for(std::chrono::nanoseconds) override { return std::nullopt; }
  bool stop(std::chrono::nanoseconds) override { return true; }

 private:
  std::size_t* n_;
};

// A session stand-in: one photo, jobs keyed by the requested edge, a quick
// job when `embedded` is set, final when `final` is.
struct Rig {
  std::size_t submissions = 0;
  render::Renderer renderer{std::make_unique<CountingPool>(&submissions), render::Hooks::system()};
  std::shared_ptr<const catalog::model::Photo> photo = std::make_shared<const catalog::model::Photo>(
      catalog::model::Photo::create(PhotoId(7), {}, "a.nef", "NEF", 6000, 4000, ""));
  bool embedded = false, final = false;
  std::size_t jobs = 0;
  std::vector<std::uint64_t> edges;
  ThumbSource source{
      [this](PhotoId id) { return id == photo->id ? photo : nullptr; },
      [this](PhotoId id, std::uint64_t edge) {
        ++jobs;
        edges.push_back(edge);
        engine::media::RenderJob j;
        j.photo = id;
        j.job_key = 100 + engine::media::thumb_bucket(edge);
        return std::optional(j);
      },
      [this](const engine::media::RenderJob& job) -> std::optional<engine::media::QuickJob> {
        if (!embedded) return std::nullopt;
        engine::media::QuickJob q;
        q.photo = job.photo;
        q.job_key = job.job_key;
        return q;
      },
      [this](const catalog::model::Photo&) { return final; },
      std::nullopt,
  };
  void ask(std::uint64_t size = 300, std::uint32_t priority = kOnScreenPriority) {
    request_thumb(renderer, source, photo->id, size, priority);
  }
  std::optional<std::uint32_t> pending(const Slot& s) const {
    auto it = renderer.pending.find(s);
    return it == renderer.pending.end() ? std::nullopt : std::optional(it->second.second);
  }
};

TEST(GridThumbs, SizesFallIntoBuckets) {
  for (auto [size, bucket] : {std::pair<std::uint64_t, std::uint64_t>{200, 256}, {250, 256}, {257, 384}, {1000, 512}}) {
    Rig rig;
    rig.ask(size);
    EXPECT_EQ(rig.renderer.thumb_memory.at(PhotoId(7)).bucket, bucket) << size;
    EXPECT_EQ(rig.pending(Slot::thumb(PhotoId(7))), kOnScreenPriority);
  }
}

TEST(GridThumbs, ACurrentThumbnailBuildsNoJob) {
  Rig rig;
  rig.ask(200);
  rig.ask(250);  // the same bucket, still queued at this priority
  EXPECT_EQ(rig.jobs, 1u);
  EXPECT_EQ(rig.submissions, 1u);
  rig.ask(1000);  // another bucket
  EXPECT_EQ(rig.jobs, 2u);
}

TEST(GridThumbs, AFinalEmbeddedPreviewGetsOnlyTheQuickRequest) {
  Rig rig;
  rig.embedded = rig.final = true;
  rig.ask();
  rig.renderer.pending.erase(Slot::thumb_quick(PhotoId(7)));  // the quick one arrived
  rig.ask();
  EXPECT_EQ(rig.pending(Slot::thumb(PhotoId(7))), std::nullopt);
  EXPECT_EQ(rig.submissions, 1u);
}

TEST(GridThumbs, TheFullRenderFollowsTheQuickOneAtLowPriority) {
  Rig rig;
  rig.embedded = true;
  rig.ask(300, kNearbyPriority);
  EXPECT_EQ(rig.pending(Slot::thumb_quick(PhotoId(7))), kNearbyPriority + 1);
  EXPECT_EQ(rig.pending(Slot::thumb(PhotoId(7))), std::nullopt);
  rig.ask(300, kNearbyPriority);  // still in flight: nothing more
  EXPECT_EQ(rig.pending(Slot::thumb(PhotoId(7))), std::nullopt);
  rig.renderer.pending.erase(Slot::thumb_quick(PhotoId(7)));
  rig.ask(300, kNearbyPriority);
  EXPECT_EQ(rig.pending(Slot::thumb(PhotoId(7))), kAfterQuickPriority);
}

TEST(GridThumbs, NoJobWhileThePhotoIsDevelopedInteractively) {
  Rig rig;
  rig.source.interacting = PhotoId(7);
  rig.ask();  // nothing shown yet: asked as usual
  EXPECT_EQ(rig.jobs, 1u);
  rig.renderer.textures[Slot::thumb_quick(PhotoId(7))] = render::Tex{};
  rig.ask(1000);
  EXPECT_EQ(rig.jobs, 1u);
}

TEST(GridThumbs, APhotoTheCatalogLacksIsStillRequested) {
  Rig rig;
  rig.embedded = rig.final = true;
  request_thumb(rig.renderer, rig.source, PhotoId(8), 300, kOnScreenPriority);
  EXPECT_TRUE(rig.renderer.thumb_memory.empty());
  EXPECT_EQ(rig.pending(Slot::thumb_quick(PhotoId(8))), kOnScreenPriority + 1);
}

TEST(GridThumbs, APhotoBackNearTheViewKeepsItsHeldThumbnail) {
  std::size_t submissions = 0;
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  app.renderer = render::Renderer(std::make_unique<CountingPool>(&submissions), render::Hooks::system());
  const PhotoId id = app.session.visible_shared().second->at(0);
  const auto record = app.session.catalog.shared_photo(id);
  const std::uint64_t bucket = engine::media::thumb_bucket(300);
  request_thumb(app, id, record, 300, kOnScreenPriority);
  ASSERT_EQ(submissions, 1u);
  const std::uint64_t key = app.renderer.pending.at(Slot::thumb(id)).first;
  // The render arrives, then the photo leaves the band and comes back.
  app.renderer.pending.clear();
  render::Tex tex;
  tex.key = key;
  tex.photo = id;
  app.renderer.textures[Slot::thumb(id)] = tex;
  for (const std::uint64_t held : {key, key + 1}) {
    app.renderer.textures[Slot::thumb(id)].key = held;
    app.renderer.evict_thumbs(std::vector<PhotoId>{}, 600);
    ASSERT_FALSE(app.renderer.thumb_memory.contains(id));
    request_thumb(app, id, record, 300, kOnScreenPriority);
    EXPECT_EQ(app.renderer.thumb_memory.at(id).key, key) << held;
    // The held thumbnail is current; an older one is rendered again.
    EXPECT_EQ(submissions, held == key ? 1u : 2u) << held;
    EXPECT_EQ(app.renderer.current_thumb_texture(record, bucket) != nullptr, held == key) << held;
    EXPECT_EQ(app.renderer.pending.contains(Slot::thumb(id)), held != key) << held;
  }
}

}  // namespace
}  // namespace ui::panels::grid
