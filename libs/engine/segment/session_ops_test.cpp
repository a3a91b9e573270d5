/*
 * Tests the session operations on the demo session: first detail_region and strip_detail alone,
 * then detail passes with a tiny local model, waited for and queued, and finally clicks and text
 * sent to a mock model server. Scene prepares the photo, the model folder and a mask with two AI
 * components. Tests start work through commands or direct calls, edit the stored settings in
 * between, and read the component back. Queued answers take effect only once Scene::polled has
 * run.
 */
#include "engine/segment/session_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "base/panic.hpp"
#include "base/testing.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "segment/remote/mock.hpp"
#include "segment/testing.hpp"

namespace segment_session_test {
namespace {

using catalog::model::PhotoId;
using develop::segmask::SegMask;
using engine::Session;
namespace sh = ::develop::settings::shape;
namespace seg = engine::segment;

// Goes through the command layer and turns the result into text, so failures can be compared as
// "error: ..." strings.
std::string run(Session& s, std::string_view id, std::string_view params) {
  return engine::testing::result_text(s.execute(id, engine::testing::j(params)));
}

// box: a side × side grid positive over columns c0..c1 and rows r0..r1.
SegMask box(std::uint32_t side, std::uint32_t c0, std::uint32_t c1, std::uint32_t r0, std::uint32_t r1) {
  // The logits are -4 outside and 4 inside, on either side of the 0 that divides selected from
  // unselected. Both ends of the ranges are included, so 9 to 10 both ways marks four cells.
  std::vector<float> logits(side * side, -4.0f);
  for (std::uint32_t r = r0; r <= r1; ++r)
    for (std::uint32_t c = c0; c <= c1; ++c) logits[r * side + c] = 4.0f;
  return SegMask::from_logits(side, logits);
}

TEST(SegmentSession, DetailRegionsFrameTheObject) {
  struct Case {
    SegMask seg;
    double aspect;
    std::optional<std::array<double, 4>> want;
  };
  // The grid covers only the top right quarter. Cells 9 to 10 of 20 then span 0.725 to 0.775
  // across; padded that is 0.075, below the minimum of 0.12, so the window becomes 0.69 to 0.81.
  auto shifted = box(20, 9, 10, 9, 10);
  shifted.rect = {{0.5, 0.0, 1.0, 0.5}};
  const Case cases[] = {
      {box(20, 9, 10, 9, 10), 1.0, {{0.425, 0.425, 0.575, 0.575}}},                         // 0.1 × 0.1: side 0.15
      {box(20, 0, 1, 0, 1), 1.0, {{0.0, 0.0, 0.15, 0.15}}},                                 // clamped into the picture
      {box(20, 9, 10, 9, 10), 2.0, {{0.425, 0.38, 0.575, 0.62}}},                           // a wide picture
      {box(20, 9, 10, 9, 10), std::nan(""), {{0.425, 0.425, 0.575, 0.575}}},                // NaN counts as square
      {shifted, 1.0, {{0.69, 0.19, 0.81, 0.31}}},                                          // within its rect
      {box(20, 0, 13, 0, 13), 1.0, std::nullopt},                                          // 0.49 of the picture
      {box(20, 0, 12, 0, 11), 1.0, std::nullopt},                                          // a window of 0.9
      {SegMask::from_logits(20, std::vector<float>(400, -1.0f)), 1.0, std::nullopt},       // nothing selected
      {SegMask{20, "not base64!", std::nullopt}, 1.0, std::nullopt},                        // unreadable
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = seg::detail_region(cases[i].seg, cases[i].aspect);
    // Ends the test on a mismatch, since the loop below reads both optionals.
    ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << i;
    if (!got) continue;
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR((*got)[k], (*cases[i].want)[k], 1e-12) << i << " " << k;
  }
}

TEST(SegmentSession, StrippingDetailKeepsWhatTheModelWasAsked) {
  sh::Object o;
  o.hint = {{0.5, 0.5}};
  o.seg = box(4, 1, 2, 1, 2);
  o.detail = {box(4, 0, 0, 0, 0)};
  o.edge = 30;
  auto stripped = seg::strip_detail(::develop::settings::MaskShape(o));
  const auto* s = stripped.get_if<sh::Object>();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->detail.empty());
  EXPECT_EQ(s->edge, 0);
  EXPECT_EQ(s->hint, o.hint);
  EXPECT_EQ(s->seg, o.seg);
  auto other = o;
  other.detail.clear();
  // This shape differs from the first in its edge and in having no patches, yet both must strip to
  // the same value.
  other.edge = -5;
  EXPECT_EQ(seg::strip_detail(::develop::settings::MaskShape(other)), stripped);
  // A brush has neither detail nor a model prompt and must come back unchanged.
  const ::develop::settings::MaskShape brush{sh::Brush{}};
  EXPECT_EQ(seg::strip_detail(brush), brush);
}

// A demo photo with an Object selection whose stored grid frames a small
// object around (0.5, 0.5), and the tiny model installed.
struct Scene {
  // The order of these members matters. The folder is destroyed after the session, whose model
  // lies in it, and `photo` is read from the finished session.
  base::testing::TempDir dir{"segment-session"};
  Session s = Session::with_demo();
  PhotoId photo = s.catalog.photos().begin()->first;

  explicit Scene(bool background) {
    // The photo is recorded at a small size of the same shape: a detail pass reads the
    // whole-size picture, which each test process paints anew, and painting the demo's
    // full size takes about a minute on a busy two-core machine.
    {
      const auto* rec = s.catalog.photo(photo);
      // Brings the longer side to 1024 and scales the other with it. The remaining fields are
      // passed on as recorded, so only the size changes.
      const double k = 1024.0 / std::max(rec->width, rec->height);
      catalog::ops::SetContent small{photo,
                                     static_cast<std::uint32_t>(std::lround(rec->width * k)),
                                     static_cast<std::uint32_t>(std::lround(rec->height * k)),
                                     rec->file_size,
                                     rec->content_hash,
                                     rec->preview_only,
                                     rec->raw_warning};
      // A fatal gtest assertion returns from its function and cannot be used in a constructor, so
      // a failure stops the run here.
      if (!s.catalog.apply(catalog::ops::SetContent(small))) base::panic("SetContent failed");
    }
    ::segment::testing::write_tiny_model(dir.path());
    s.selection.ids = {photo};
    s.selection.active = photo;
    s.segmenter.model_dir = dir.path();
    s.segmenter.sizes = ::segment::testing::tiny_sizes();
    s.segmenter.in_background = background;
    sh::Object o;
    o.hint = {{0.5, 0.5}};
    o.exclude = {{0.9, 0.9}};
    // Four cells in the middle of the grid: small enough that a detail pass has a window to work
    // on.
    o.seg = box(20, 9, 10, 9, 10);
    o.edge = 25;
    sh::Prompt unresolved;
    // Without a selection grid and placed last, so that a request which names no component meets
    // something it cannot refine.
    unresolved.text = "a dog";
    auto d = *s.catalog.photo(photo)->develop;
    ::develop::settings::Mask m;
    m.id = 1;
    m.components = {{std::nullopt, {}, false, ::develop::settings::MaskShape(o)},
                    {std::nullopt, {}, false, ::develop::settings::MaskShape(unresolved)}};
    d.masks = {m};
    EXPECT_TRUE(s.set_develop(photo, catalog::model::make_settings(d), "Edit"));
  }
  // Looked up at each call, because set_develop replaces the stored settings and a reference kept
  // from before would not show the new ones.
  const sh::Object& object() const {
    return *s.catalog.photo(photo)->develop->masks.at(0).components.at(0).shape.get_if<sh::Object>();
  }
  std::string last_undo() const { return s.undo.empty() ? "" : s.undo.back().label; }
  // polled: polls until the worker has answered everything.
  seg::Polled polled() {
    seg::Polled all;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // Read before the poll, so that once the worker is idle one more poll still collects the
      // last answers. After 60 seconds it returns what it has, and the test's expectations decide.
      const bool busy = s.segmenter.busy() || s.segmenter.detail_busy();
      auto p = seg::segment_poll(s);
      all.changed = all.changed || p.changed;
      for (auto& m : p.messages) all.messages.push_back(m);
      if (!busy || std::chrono::steady_clock::now() > until) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// In this mode the command returns after the patch has been stored, so no polling is needed.
TEST(SegmentSession, AWaitedDetailPassAddsOnePatch) {
  Scene sc(false);
  EXPECT_EQ(run(sc.s, "mask.refineDetail", R"({"id":1})"), R"({"started":false})")
      << "the last AI component, the Describe selection, is not found yet";
  EXPECT_EQ(run(sc.s, "mask.refineDetail", R"({"id":1,"component":0})"), R"({"started":true})");
  EXPECT_EQ(sc.last_undo(), "AI Mask Detail");
  ASSERT_EQ(sc.object().detail.size(), 1u);
  // The patch has the tiny model's grid of 16, not the 20 of the selection it refines.
  EXPECT_EQ(sc.object().detail[0].side, 16u);
  const auto* record = sc.s.catalog.photo(sc.photo);
  // The patch records the window it covers, worked out here again from the stored grid and the
  // photo's proportions.
  EXPECT_EQ(sc.object().detail[0].rect,
            seg::detail_region(*sc.object().seg, static_cast<double>(record->width) / record->height));
  // The tag holds the shape with edge 0, but applying the answer replaces only the patches, so the
  // user's 25 survives.
  EXPECT_EQ(sc.object().edge, 25) << "kept";
  // A second pass replaces the patch.
  EXPECT_EQ(run(sc.s, "mask.refineDetail", R"({"id":1,"component":0})"), R"({"started":true})");
  EXPECT_EQ(sc.object().detail.size(), 1u);
  EXPECT_EQ(run(sc.s, "mask.refineDetail", R"({"id":1,"component":2})"), "error: no such mask");
  EXPECT_EQ(seg::segment_detail(sc.s, PhotoId{999999}, 1, 0).error(), "no such photo");
  // Nothing to refine.
  auto d = *sc.s.catalog.photo(sc.photo)->develop;
  struct Case {
    const char* what;
    std::function<void(sh::Object&)> change;
  };
  // In the third case one positive click and 64 exclude clicks make 65, one more than a pass
  // takes. The last grid has a box of 0.49 of the picture, above the limit of 0.4.
  const Case cases[] = {
      {"no grid", [](sh::Object& x) { x.seg.reset(); }},
      {"no positive click", [](sh::Object& x) { x.hint.clear(); }},
      {"65 clicks", [](sh::Object& x) { x.exclude.resize(64, {0.1, 0.1}); }},
      {"a large object", [](sh::Object& x) { x.seg = box(20, 0, 13, 0, 13); }},
  };
  for (const Case& c : cases) {
    // Each case starts from the same unchanged copy, so the alterations do not add up.
    auto changed = d;
    c.change(*changed.masks[0].components[0].shape.get_if<sh::Object>());
    ASSERT_TRUE(sc.s.set_develop(sc.photo, catalog::model::make_settings(changed), "Edit"));
    auto started = seg::segment_detail(sc.s, sc.photo, 1, 0);
    // Nothing to refine is a plain false, not an error.
    EXPECT_TRUE(started && !*started) << c.what;
  }
}

TEST(SegmentSession, ABackgroundDetailPassIsAppliedWhileItsComponentIsUnchanged) {
  Scene sc(true);
  // Holds the worker before its job runs, so the second request and the edit below surely happen
  // while the first pass is under way. Once released, the future stays ready and later jobs are
  // not held.
  std::promise<void> release;
  auto released = release.get_future().share();
  sc.s.segmenter.worker.options.before_run = [released](const seg::worker::Job&) { released.wait(); };
  EXPECT_EQ(run(sc.s, "mask.refineDetail", R"({"id":1,"component":0})"), R"({"started":true})");
  EXPECT_EQ(run(sc.s, "mask.refineDetail", R"({"id":1,"component":0})"), R"({"started":false})")
      << "one pass at a time";
  // Only new detail patches and edge since: still applied.
  auto d = *sc.s.catalog.photo(sc.photo)->develop;
  auto& o = *d.masks[0].components[0].shape.get_if<sh::Object>();
  // Stripping removes both changes, so the component still counts as the one the pass was asked
  // about.
  o.detail = {box(4, 0, 0, 0, 0)};
  o.edge = -10;
  ASSERT_TRUE(sc.s.set_develop(sc.photo, catalog::model::make_settings(d), "Edit"));
  release.set_value();
  auto p = sc.polled();
  EXPECT_TRUE(p.changed);
  EXPECT_TRUE(p.messages.empty());
  EXPECT_EQ(sc.last_undo(), "AI Mask Detail");
  ASSERT_EQ(sc.object().detail.size(), 1u);
  // The patch put in by hand has no rect, so having one shows that the pass replaced it.
  EXPECT_TRUE(sc.object().detail[0].rect);
  EXPECT_EQ(sc.object().edge, -10);
  // Edited meanwhile (another click): dropped.
  EXPECT_EQ(run(sc.s, "mask.refineDetail", R"({"id":1,"component":0})"), R"({"started":true})");
  // No need to hold the worker this time: even a finished answer is applied only by a poll, and
  // the click moves before the next one.
  auto moved = *sc.s.catalog.photo(sc.photo)->develop;
  moved.masks[0].components[0].shape.get_if<sh::Object>()->hint = {{0.52, 0.5}};
  ASSERT_TRUE(sc.s.set_develop(sc.photo, catalog::model::make_settings(moved), "Edit"));
  // Taken after the edit, so the comparison shows only what the poll itself would add.
  const auto undo = sc.s.undo.size();
  p = sc.polled();
  EXPECT_FALSE(p.changed);
  EXPECT_EQ(sc.s.undo.size(), undo);
}

// With OMBREVALIS_SAM3_REMOTE at a model server no model folder is needed,
// and a click or text mask holds the server's logits.
TEST(SegmentSession, ClicksAndTextGoToAModelServer) {
  segment::remote::testing::Mock mock;
  // Port 0 means the mock server did not start; the test is then skipped, not failed.
  if (mock.port() == 0) GTEST_SKIP() << "python3 is not available";
  base::testing::ScopedEnv env("OMBREVALIS_SAM3_REMOTE", mock.address().c_str());
  Session s = Session::with_demo();
  const PhotoId photo = s.catalog.photos().begin()->first;
  s.selection.ids = {photo};
  s.selection.active = photo;
  const std::string status = run(s, "segment.model.status", "{}");
  EXPECT_NE(status.find(R"("installed":false)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("remote":")" + mock.address() + "\""), std::string::npos) << status;
  EXPECT_EQ(run(s, "segment.prepare", "{}"), R"({"busy":false})");
  ASSERT_EQ(run(s, "mask.add", R"({"kind":"object","points":[[0.25,0.75]]})"), R"({"activeMask":1})");
  const auto& object = *s.catalog.photo(photo)->develop->masks.at(0).components.at(0).shape.get_if<sh::Object>();
  ASSERT_TRUE(object.seg);
  EXPECT_EQ(object.seg->side, 288u);
  const auto logits = object.seg->logits().value();
  // The click at (0.25, 0.75) falls on column 72 and row 216 of the 288 grid, stored row by row.
  // The mirrored cell in the next check must be negative, so swapped axes would not go unnoticed.
  EXPECT_EQ(logits[216 * 288 + 72], 4.0f);
  EXPECT_EQ(logits[72 * 288 + 216], -4.0f);
  auto requests = mock.requests();
  // One request for the prepare and one for the click. The second carries no picture, which shows
  // that both jobs used the same picture key.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GT(requests[0].bytes, 0u) << "the picture with the first job";
  EXPECT_EQ(requests[1].bytes, 0u) << "the server holds it";
  EXPECT_TRUE(s.segmenter.loaded());
  ASSERT_EQ(run(s, "mask.add", R"({"kind":"prompt","text":"dog, cat"})"), R"({"activeMask":2})");
  const auto& prompt = *s.catalog.photo(photo)->develop->masks.at(1).components.at(0).shape.get_if<sh::Prompt>();
  ASSERT_TRUE(prompt.seg);
  EXPECT_EQ(prompt.seg->logits().value()[144 * 288 + 144], 4.0f) << "the server's grid";
  // The mock finds nothing for this prompt, and the command answers with an error instead of
  // adding an empty mask.
  EXPECT_EQ(run(s, "mask.add", R"({"kind":"prompt","text":"null"})"),
            "error: nothing matching “null” was found in this photo");
  requests = mock.requests();
  // The two text prompts add one request each, the one without a match included.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].bytes, 0u);
  EXPECT_EQ(requests[2].header.find("operation")->find("Text")->as_string(), "dog, cat");
}

}  // namespace
}  // namespace segment_session_test
