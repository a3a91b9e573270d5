/*
 * Checks what the frame makes of work going on behind it: dimming rectangles, toasts, dialogs,
 * background scans and the delay until the next repaint. services_pass runs a piece of the app on
 * a bare gui::Context at an input time the test chooses, so deadlines can be compared without
 * sleeping. A test first sets what the service reports, through ScriptedMasks or a record held by
 * the session, then takes a step and reads app.state. That state carries over from one step to the
 * next, so the order of steps within a test matters.
 */
#include "ui/app/frame_services.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "base/testing.hpp"
#include "engine/session/services.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"

namespace ui {
namespace {

using frame_services::lights_out_bands;
using gui::pos2;
using gui::Rect;

// One pass on a bare context at input time `t`, running `body`.
gui::FullOutput services_pass(gui::Context& ctx, double t, const std::function<void(gui::Context&)>& body) {
  // The time comes from the caller, not from a clock: a test can go from 3 to 3.5 in no time, and
  // a toast's end can be compared as an exact sum.
  gui::RawInput raw;
  raw.time = t;
  raw.screen_rect = Rect(pos2(0, 0), pos2(800, 600));
  return ctx.run(std::move(raw), body);
}

TEST(FrameServices, LightsOutBandsAroundTheImage) {
  // The area starts at y = 30, not 0, so that cutting an image at the area's top differs from
  // cutting it at the screen's.
  const Rect content(pos2(0, 30), pos2(800, 600));
  // Every ordered comparison with NaN is false, so a check such as "right <= left" does not catch
  // it; the last case expects the same result as for no image.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<Rect> image;
    std::vector<Rect> bands;
  };
  // The expected order is above, below, left, right. In the clipped case (-50, 0)-(300, 200)
  // becomes (0, 30)-(300, 200), so the band above has no height and the left one no width; both
  // stay in the list, which keeps the four positions fixed. An image with no usable overlap gives
  // one band, the whole area.
  const Case cases[] = {
      {"no image: all of it", std::nullopt, {content}},
      {"inside: four bands",
       Rect(pos2(100, 100), pos2(300, 200)),
       {Rect(pos2(0, 30), pos2(800, 100)), Rect(pos2(0, 200), pos2(800, 600)), Rect(pos2(0, 100), pos2(100, 200)),
        Rect(pos2(300, 100), pos2(800, 200))}},
      {"clipped to the area first",
       Rect(pos2(-50, 0), pos2(300, 200)),
       {Rect(pos2(0, 30), pos2(800, 30)), Rect(pos2(0, 200), pos2(800, 600)), Rect(pos2(0, 30), pos2(0, 200)),
        Rect(pos2(300, 30), pos2(800, 200))}},
      {"outside the area", Rect(pos2(900, 100), pos2(1000, 200)), {content}},
      {"no width", Rect(pos2(100, 100), pos2(100, 200)), {content}},
      {"not a number", Rect(pos2(nan, 100), pos2(300, 200)), {content}},
  };
  for (const Case& c : cases) EXPECT_EQ(lights_out_bands(content, c.image), c.bands) << c.name;
}

// Finds the dimming among all shapes by its look: a rectangle with no red and an alpha of at least
// 0xCC, the weaker of the two dimmings, so that both pass. The order of drawing is kept, which
// lets the tests pick a band by its index.
std::vector<gui::RectShape> lights_out_shapes(const gui::FullOutput& out) {
  std::vector<gui::RectShape> found;
  for (const auto& s : out.shapes) {
    if (const auto* r = std::get_if<gui::RectShape>(&s.shape.v); r && r->fill.r == 0 && r->fill.a >= 0xCC) found.push_back(*r);
  }
  return found;
}

TEST(FrameServices, LightsOutDimsTheContentAreaAroundThePhoto) {
  OmbrevalisApp app;
  gui::Context ctx;
  const Rect content(pos2(0, 30), pos2(800, 600));
  app.state.view = state::ViewMode::photoGrid;
  app.state.lights = state::LightsOut::on;
  // The setting names the state of the lights, not of the dimming: on draws no black, dim draws it
  // at alpha 0xCC and off at 0xFF.
  EXPECT_TRUE(lights_out_shapes(services_pass(ctx, 1, [&](gui::Context& c) { app.lights_out(c, content); })).empty());

  // Dim in the grid with no photo recorded: the whole area at 80 % black.
  app.state.lights = state::LightsOut::dim;
  auto dim = lights_out_shapes(services_pass(ctx, 2, [&](gui::Context& c) { app.lights_out(c, content); }));
  ASSERT_EQ(dim.size(), 1u);
  EXPECT_EQ(dim[0].rect, content);
  EXPECT_EQ(dim[0].fill, gui::Color32::from_black_alpha(0xCC));

  // Black in the detail view: the detail view's rectangle stays lit; the
  // grid's is used when the detail view recorded none.
  app.state.lights = state::LightsOut::off;
  app.state.view = state::ViewMode::detail;
  // The two rectangles differ so that the bands tell which was used: a left band ending at x = 100
  // comes from the detail view's, a right band starting at x = 20 from the grid's.
  app.image_rect = Rect(pos2(10, 40), pos2(20, 50));
  app.detail_image_rect = Rect(pos2(100, 100), pos2(300, 200));
  auto black = lights_out_shapes(services_pass(ctx, 3, [&](gui::Context& c) { app.lights_out(c, content); }));
  ASSERT_EQ(black.size(), 4u);
  EXPECT_EQ(black[0].fill, gui::Color32::from_black_alpha(0xFF));
  EXPECT_EQ(black[2].rect, Rect(pos2(0, 100), pos2(100, 200)));
  app.detail_image_rect.reset();
  auto grid = lights_out_shapes(services_pass(ctx, 4, [&](gui::Context& c) { app.lights_out(c, content); }));
  ASSERT_EQ(grid.size(), 4u);
  EXPECT_EQ(grid[3].rect, Rect(pos2(20, 40), pos2(800, 50)));
}

TEST(FrameServices, SamDownloadEndInEveryCase) {
  using frame_services::ModelDownload;
  using frame_services::sam_download_ended;
  // A status with no flag and no error is not an end, so there is nothing to say.
  EXPECT_FALSE(sam_download_ended(i18n::Locale::En, ModelDownload{}));
  auto installed = sam_download_ended(i18n::Locale::En, ModelDownload{false, true, false, std::nullopt});
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, std::pair(std::string("The SAM 3 model is installed: Object and Describe masks are ready."), false));
  // A stopped download carries an error text too. The stopped flag wins over it: the toast is not
  // marked as an error and promises to resume.
  auto stopped = sam_download_ended(i18n::Locale::En, ModelDownload{false, false, true, std::string("stopped")});
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->second);
  EXPECT_EQ(stopped->first, "SAM 3 download stopped: it resumes where it left off next time.");
  EXPECT_EQ(sam_download_ended(i18n::Locale::En, ModelDownload{false, false, false, std::string("disk full")}),
            std::pair(std::string("The SAM 3 download failed: disk full"), true));
  EXPECT_EQ(sam_download_ended(i18n::Locale::Fr, ModelDownload{false, false, false, std::string("x")})->first,
            "Échec du téléchargement de SAM 3 : x");
  // In each language the reason must reach the text, and a brace left over would mean a
  // placeholder that was not filled in.
  for (auto l : i18n::ALL_LOCALES) {
    auto t = sam_download_ended(l, ModelDownload{false, false, false, std::string("E!")});
    ASSERT_TRUE(t);
    EXPECT_NE(t->first.find("E!"), std::string::npos) << i18n::tag(l);
    EXPECT_EQ(t->first.find('{'), std::string::npos) << i18n::tag(l);
  }
}

// A mask service whose answers the test sets.
class ScriptedMasks final : public frame_services::MaskService {
 public:
  frame_services::MaskPoll next;
  // These answers stay as set until the test changes them, unlike next, which is used up by one
  // poll.
  bool computing = false, detail = false, prompts = false;
  frame_services::ModelDownload download;
  // Hands out the scripted answer and leaves an empty one, so an error or a refinement is reported
  // by one poll and not again by the following one.
  frame_services::MaskPoll poll() override { return std::exchange(next, {}); }
  bool busy() const override { return computing; }
  bool detail_busy() const override { return detail; }
  bool prompts_waiting() const override { return prompts; }
  frame_services::ModelDownload download_status() const override { return download; }
};

TEST(FrameServices, MaskPollToastsDefersAndWaits) {
  OmbrevalisApp app;
  gui::Context ctx;
  // The test keeps its own pointer to the object given to the app, and scripts through it what the
  // frame will read.
  auto masks = std::make_shared<ScriptedMasks>();
  app.masks = masks;
  // Only mask_service_step runs in the pass, so the repaint delay it returns tells what that step
  // asked for; infinity means nothing.
  const auto step = [&](double t) { return services_pass(ctx, t, [&](gui::Context& c) { app.mask_service_step(c); }); };

  // Nothing going on: no repaint asked for.
  EXPECT_TRUE(std::isinf(step(1).repaint_delay));

  // Two errors in one poll: only the last is shown, for 6 seconds.
  masks->next.errors = {"first", "second"};
  step(2);
  ASSERT_TRUE(app.state.toast);
  // The service's bare reason is made a sentence, with a capital and a full stop.
  EXPECT_EQ(app.state.toast->text, "Second.");
  EXPECT_DOUBLE_EQ(app.state.toast->until, 8.0);

  // A refinement asked for runs 0.3 s later, once the service is idle.
  masks->next.refine = 7;
  // The service is busy from the moment the refinement is asked for, so at 3.5 it is past its time
  // of 3 + 0.3 and still has to wait.
  masks->computing = true;
  EXPECT_NEAR(step(3).repaint_delay, 0.05, 0.03);
  ASSERT_TRUE(app.state.scheduledRefine);
  EXPECT_DOUBLE_EQ(app.state.scheduledRefine->at, 3.3);
  EXPECT_NEAR(step(3.5).repaint_delay, 0.05, 0.03) << "busy: it waits";
  EXPECT_TRUE(app.state.scheduledRefine);
  masks->computing = false;
  // Input time goes back to 3.1, before the due time of 3.3: with the service idle, the time alone
  // holds the refinement back.
  EXPECT_NEAR(step(3.1).repaint_delay, 0.15, 0.03) << "not due yet";
  // Past 3.3 and idle: the entry is cleared although the refinement fails, so it is not tried
  // again frame after frame.
  step(3.6);
  EXPECT_FALSE(app.state.scheduledRefine) << "run (its failure only logged)";
  masks->detail = true;
  EXPECT_NEAR(step(4).repaint_delay, 0.2, 0.03);
  masks->detail = false;

  // The model download: followed while it runs, its end toasted once
  // unless its own dialog shows it.
  app.state.toast.reset();
  // The flag says that a download's end is still to be told. The step that sees the end takes it
  // down, whether or not a toast is shown.
  app.state.objectMaskDownload = true;
  masks->download.downloading = true;
  EXPECT_NEAR(step(5).repaint_delay, 0.25, 0.03);
  masks->download = {false, true, false, std::nullopt};
  step(6);
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "The SAM 3 model is installed: Object and Describe masks are ready.");
  EXPECT_FALSE(app.state.objectMaskDownload);
  app.state.toast.reset();
  // The status still says installed; the flag cleared at 6 keeps the toast from coming back.
  step(7);
  EXPECT_FALSE(app.state.toast) << "reported once";
  app.state.objectMaskDownload = true;
  app.offer_sam_download(std::pair(std::string("object"), std::string()));
  step(8);
  EXPECT_FALSE(app.state.toast) << "the open dialog shows it";
  EXPECT_FALSE(app.state.objectMaskDownload);
}

TEST(FrameServices, OfferSamDownloadOnlyOverNoOtherDialog) {
  OmbrevalisApp app;
  app.offer_sam_download(std::pair(std::string("prompt"), std::string("red car")));
  ASSERT_TRUE(app.state.dialog);
  auto* sam = app.state.dialog->get<state::dialogs::SamModel>();
  ASSERT_TRUE(sam && sam->pending);
  EXPECT_EQ(sam->pending->second, "red car");
  // An offer over an earlier offer replaces it whole, so "red car" does not stay pending.
  app.offer_sam_download(std::nullopt);
  EXPECT_FALSE(app.state.dialog->get<state::dialogs::SamModel>()->pending) << "replaced";
  // Any other dialog, here About, is left open and the offer is dropped.
  app.state.dialog = state::Dialog{state::dialogs::About{}};
  app.offer_sam_download(std::pair(std::string("object"), std::string()));
  EXPECT_TRUE(app.state.dialog->get<state::dialogs::About>());
}

TEST(FrameServices, PlaceNameDownloadOutcomes) {
  using Outcome = engine::cmd::geocode::DownloadOutcome;
  OmbrevalisApp app;
  gui::Context ctx;
  // The test plays the download's part by writing to the record that the frame reads.
  auto& shared = *app.session.place_names.download;
  const auto step = [&](double t) { return services_pass(ctx, t, [&](gui::Context& c) { app.place_names_step(c); }); };
  shared.downloading = true;
  EXPECT_NEAR(step(1).repaint_delay, 0.5, 0.03);
  EXPECT_FALSE(app.state.toast);
  struct Case {
    Outcome outcome;
    std::string text;
    double seconds;
  };
  // Success and cancelling show for 1.4 s, a failure for 6 s with its reason made a sentence.
  const Case cases[] = {
      {{Outcome::Kind::Places, 120, ""}, "Place names downloaded", 1.4},
      {{Outcome::Kind::Failed, 0, "the server answered 503"}, "The server answered 503.", 6.0},
      {{Outcome::Kind::Cancelled, 0, ""}, "Place names download cancelled", 1.4},
  };
  double t = 2;
  for (const Case& c : cases) {
    shared.downloading = false;
    shared.pending = c.outcome;
    step(t);
    ASSERT_TRUE(app.state.toast) << c.text;
    EXPECT_EQ(app.state.toast->text, c.text);
    EXPECT_DOUBLE_EQ(app.state.toast->until, t + c.seconds);
    app.state.toast.reset();
    // The outcome was taken by the step before, so half a second later no toast returns and, with
    // nothing running, no repaint is asked for.
    EXPECT_TRUE(std::isinf(step(t + 0.5).repaint_delay));
    EXPECT_FALSE(app.state.toast) << "taken once";
    t += 1;
  }
}

TEST(FrameServices, WatchedFolderListedEveryThreeSeconds) {
  base::testing::TempDir dir("ov-auto-import");
  const std::string file = (dir.path() / "IMG_1.JPG").string();
  // The unnamed stream is closed at the end of this statement, so the text is on disk before a
  // scan reads the size.
  std::ofstream(file) << "not yet a whole photo";
  OmbrevalisApp app;
  gui::Context ctx;
  const auto step = [&](double t) { return services_pass(ctx, t, [&](gui::Context& c) { app.logic(c); }); };

  // No folder named: nothing listed.
  step(3.1);
  // At 3.1 the interval since 0 is over, so the missing folder name is what holds the listing
  // back.
  EXPECT_FALSE(app.tasks.is_running("Auto Import"));
  EXPECT_EQ(app.state.autoImportCheckedAt, 0.0);

  // Named: a repaint every 3 s (the delay counts down on the wall clock
  // from the moment it was asked for, so a slow step sees less than 3 s)
  // and a listing once 3 s passed since the last check.
  const auto three_seconds_at_most = [](double delay) { return delay > 1.0 && delay <= 3.0; };
  app.session.import_defaults.auto_folder = dir.path().string();
  // With the last check at 1.0, 2.5 s have passed at 3.5 and 3.2 s at 4.2.
  app.state.autoImportCheckedAt = 1.0;
  EXPECT_PRED1(three_seconds_at_most, step(3.5).repaint_delay);
  EXPECT_FALSE(app.tasks.is_running("Auto Import")) << "less than 3 s since the last check";
  step(4.2);
  // The check time is set when the scan starts, before its job has ended.
  EXPECT_DOUBLE_EQ(app.state.autoImportCheckedAt, 4.2);
  ASSERT_TRUE(tasks::wait_for(app, ctx, "Auto Import", std::chrono::seconds(60)));
  // The listing reached the engine's scan, which remembers the file's size.
  auto seen = app.session.import_stamps.find(file);
  ASSERT_NE(seen, app.session.import_stamps.end());
  EXPECT_EQ(seen->second, std::string("not yet a whole photo").size());

  // While an import dialog is open no scan starts, but the repaints go on.
  app.state.dialog = state::Dialog{state::dialogs::ImportPhotos{}};
  EXPECT_PRED1(three_seconds_at_most, step(7).repaint_delay);
  EXPECT_FALSE(app.tasks.is_running("Auto Import"));
  EXPECT_DOUBLE_EQ(app.state.autoImportCheckedAt, 4.2);
  app.state.dialog.reset();
  step(7.5);
  EXPECT_DOUBLE_EQ(app.state.autoImportCheckedAt, 7.5);
  ASSERT_TRUE(tasks::wait_for(app, ctx, "Auto Import", std::chrono::seconds(60)));
}

}  // namespace
}  // namespace ui
