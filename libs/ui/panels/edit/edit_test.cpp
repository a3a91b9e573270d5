/*
 * Checks the develop panel at two levels. The EditPure tests call its helpers directly with worked
 * values; the EditFrame tests build a Panel, which draws into a headless harness over a demo
 * session and records the commands sent. A frame test looks up a widget's rectangle in the
 * registry of the last frame, puts input there, runs the harness and compares commands, settings
 * or state. The command observer and the interface language are shared by the whole process, so
 * Panel removes its observer when destroyed, and tests that switch the language end by setting
 * English again.
 */
#include "ui/panels/edit/edit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "develop/controls.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::edit {
namespace {

using develop::settings::Point;

// Sent: one recorded command. `active_control` is a copy of draggingControl taken before the
// command ran, which lets a test check the order of state changes and commands within a single
// frame.
struct Sent {
  std::string id;
  json::Value params;
  std::optional<std::string> active_control;  // when it was sent
};

// Panel: the develop panel of a demo library's active photo drawn alone in
// a headless window, every command it sends recorded.
struct Panel {
  OmbrevalisApp app;
  widgets::Registry registry;
  std::vector<Sent> sent;
  std::function<void(gui::Ui&)> body;
  // Declared last, so that it is built after the members its drawing closure uses through `this`,
  // and destroyed before them.
  gui::testing::Harness h;

  // Panel: without `draw` the whole panel is drawn for the active photo; with it, only what `draw`
  // adds. A test of a single row passes a closure and gets a registry holding nothing else.
  explicit Panel(std::function<void(gui::Ui&)> draw = {})
      : body(std::move(draw)),
        h(gui::testing::HarnessOptions{{320, 1600}, 1, std::nullopt, true, gui::Color32::from_rgb(12, 12, 12),
                                       base::testing::source_dir().string() + "/libs/ui/testdata"},
          [this](gui::Ui& root) {
            // Taking the registry here throws away what was registered before this frame. The
            // second call, after drawing, then holds this frame's widgets only, so a widget that
            // is no longer drawn is also no longer found.
            widgets::take_registry(root.ctx());
            root.style_mut().spacing.item_spacing.y = 0;
            // Tested in every frame, not just at construction, so a test may exchange `body`
            // later, when it needs the finished Panel inside its closure.
            if (body)
              body(root);
            else
              show(app, root, app.session.active().value_or(catalog::model::PhotoId{}));
            registry = widgets::take_registry(root.ctx());
          }) {
    // Session and observer are both in place before the run below, so a test can call rect() as
    // soon as the Panel exists.
    app.session = engine::Session::with_demo();
    observe_commands([this](std::string_view id, const json::Value& params) {
      // `params` has to be copied: it is a reference to a value that send moves into the command
      // right afterwards.
      sent.push_back({std::string(id), params, app.state.draggingControl});
    });
    h.run();
  }
  // The observer captures `this` and lives in a static, so it has to go before the Panel does.
  // Otherwise the next command sent would call into a destroyed object.
  ~Panel() { observe_commands({}); }
  // idle: half a second without input, so the next click starts afresh.
  void idle() {
    // Thirty steps of a sixtieth of a second. Without the pause, two clicks on one spot could
    // count as a double click, which means a reset on sliders and wheels.
    for (int i = 0; i < 30; ++i) h.step();
  }
  // rect: where a widget was in the last drawn frame, or nothing if it was not drawn. A rectangle
  // kept from earlier is only good while the layout above it stays the same.
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.id);
    return out;
  }
  // settings: needs an active photo, and gives default settings for one without an edit. Call it
  // again after a command instead of keeping the reference, as the command may put new settings in
  // place.
  const DevelopSettings& settings() {
    static const DevelopSettings none;
    auto s = app.session.develop_of(*app.session.active());
    return s ? *s : none;
  }
  // history: the labels of the undo steps. Tests compare the whole list, so a drag that left
  // several steps instead of one would fail.
  std::vector<std::string> history() {
    auto r = app.session.execute("history.list", json::Value::object());
    std::vector<std::string> out;
    for (const json::Value& v : r->find("history")->as_array()) out.push_back(v.as_string());
    return out;
  }
};

// With every slider at 0 the curve is the identity. Shadows at 100 lifts 0.125 by 0.09625 to
// 0.22125, and 0.175 by about 0.114, while both ends and the middle stay where they are.
TEST(EditPure, ParametricCurvePreview) {
  develop::settings::ToneCurve c;
  for (double x : {0.0, 0.3, 0.5, 1.0}) EXPECT_DOUBLE_EQ(parametric_y(c, x), x);
  c.shadows = 100;
  EXPECT_NEAR(parametric_y(c, 0.125), 0.22125, 1e-12);
  EXPECT_NEAR(parametric_y(c, 0.5), 0.5, 1e-12);
  EXPECT_DOUBLE_EQ(parametric_y(c, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(parametric_y(c, 1.0), 1.0);
  EXPECT_NEAR(parametric_y(c, 0.175) - 0.175, 0.114, 0.001);
}

TEST(EditPure, PointListsAsDrawnAndEdited) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A single point makes no curve, so the identity takes its place. In the next case the NaN point
  // is dropped and the other three come back sorted by x.
  EXPECT_EQ(clean_points({Point{0.5, 0.5}}), (CurvePoints{{0, 0}, {1, 1}}));
  EXPECT_EQ(clean_points({Point{1, 1}, Point{nan, 0.2}, Point{0, 0.1}, Point{0.4, 0.6}}),
            (CurvePoints{{0, 0.1}, {0.4, 0.6}, {1, 1}}));
  const auto [list, at] = insert_point({{0, 0}, {1, 1}}, 0.5, 0.7);
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(list, (CurvePoints{{0, 0}, {0.5, 0.7}, {1, 1}}));
  EXPECT_EQ(readout({128.0 / 255, 64.0 / 255}), "128 / 64");
  EXPECT_EQ(readout({0.5, 0.5}), "128 / 128");  // 127.5 rounds away from zero

  struct Case {
    CurvePoints points;
    std::size_t index;
    double x, want;
  };
  // A point keeps 0.01 away from its neighbours: the first one, pulled to 0.9, stops at 0.5 − 0.01
  // = 0.49, and the middle one stops at 0.99. In the last case the neighbours 0.4 and 0.415 leave
  // no room for both gaps (0.41 would lie above 0.405), so the point goes halfway between them, to
  // 0.4075.
  for (const Case& c : {Case{{{0, 0}, {0.5, 0.5}, {1, 1}}, 0, 0.9, 0.49},
                        Case{{{0, 0}, {0.5, 0.5}, {1, 1}}, 2, 0.1, 0.51},
                        Case{{{0, 0}, {0.5, 0.5}, {1, 1}}, 1, 0.7, 0.7},
                        Case{{{0, 0}, {0.5, 0.5}, {1, 1}}, 1, 0.999, 0.99},
                        Case{{{0.4, 0}, {0.41, 0.5}, {0.415, 1}}, 1, 0.9, 0.4075}})
    EXPECT_NEAR(limit_x(c.points, c.index, c.x), c.want, 1e-12) << c.index << " " << c.x;
}

// On the 200-point canvas the curve's y runs upwards, so (0.5, 0.5) lies at (100, 100) and (0, 0)
// at (0, 200). A distance of 9 hits and exactly 10 misses: the limit itself is outside. The
// position (3, 197) is about 4.2 points from the first point.
TEST(EditPure, HitsWithinTenPoints) {
  const gui::Rect canvas = gui::Rect::from_min_size(gui::pos2(0, 0), gui::vec2(200, 200));
  const CurvePoints points{{0, 0}, {0.5, 0.5}, {1, 1}};
  EXPECT_EQ(hit_point(points, canvas, gui::pos2(100, 109)), 1u);
  EXPECT_EQ(hit_point(points, canvas, gui::pos2(100, 110)), std::nullopt);
  EXPECT_EQ(hit_point(points, canvas, gui::pos2(3, 197)), 0u);
}

TEST(EditPure, WhiteBalanceShownAndRelativeTemperature) {
  DevelopSettings s;
  s.wb.temp = 5000;
  s.wb.tint = 12;
  // The three sources give three different pairs, so each expectation shows which one was chosen:
  // the fixed 6500 / 0, the effective 4000 / 3 or the stored 5000 / 12.
  EXPECT_EQ(display_wb(s, true, false, {4000, 3}), (std::pair<double, double>{6500, 0}));
  EXPECT_EQ(display_wb(s, false, true, {4000, 3}), (std::pair<double, double>{4000, 3}));
  EXPECT_EQ(display_wb(s, false, false, {4000, 3}), (std::pair<double, double>{5000, 12}));
  // Outside as-shot mode even a relative photo shows its stored values.
  s.wb.mode = develop::settings::WbMode::Daylight;
  EXPECT_EQ(display_wb(s, true, false, {4000, 3}), (std::pair<double, double>{5000, 12}));

  // The numbers fit a scale in mireds (1,000,000 / kelvin) on which 100 slider units are 80
  // mireds. 6500 K is 153.8 and 10000 K is 100, so the difference of 53.8 gives 67. 2000 K and
  // 50000 K lie beyond the ends and are held at −100 and 100. Back again, 153.8 − 80 = 73.8 mireds
  // is 13541.7 K.
  EXPECT_DOUBLE_EQ(temp_to_rel(6500), 0);
  EXPECT_EQ(std::lround(temp_to_rel(10000)), 67);
  EXPECT_DOUBLE_EQ(temp_to_rel(2000), -100);
  EXPECT_DOUBLE_EQ(temp_to_rel(50000), 100);
  EXPECT_NEAR(rel_to_temp(100), 13541.7, 0.05);
  EXPECT_NEAR(rel_to_temp(-100), 4276.3, 0.05);
  EXPECT_NEAR(rel_to_temp(0), 6500, 1e-9);
}

TEST(EditPure, AutoSyncNoticeAndBlackAndWhite) {
  EXPECT_EQ(auto_sync_text(3), "Auto Sync: edits apply to 3 photos");
  i18n::set_language(i18n::Locale::Ja);
  EXPECT_EQ(auto_sync_text(3), "自動同期：3枚に編集を適用");
  i18n::set_language(i18n::Locale::En);
  struct Case {
    develop::settings::Treatment treatment;
    std::string profile;
    bool bw;
  };
  using T = develop::settings::Treatment;
  // Treatment or profile alone is enough. "zv.bw" is in the list because it lacks the final dot
  // and must not count as one of the "zv.bw." profiles.
  for (const Case& c : {Case{T::Bw, "zv.color", true}, Case{T::Color, "zv.mono", true},
                        Case{T::Color, "zv.bw.soft", true}, Case{T::Color, "zv.bw", false},
                        Case{T::Color, "zv.color", false}}) {
    DevelopSettings s;
    s.treatment = c.treatment;
    s.profile.id = c.profile;
    EXPECT_EQ(is_bw(s), c.bw) << c.profile;
  }
}

TEST(EditPure, HistogramScaleColourAndCaptureLine) {
  raster::histogram::Histogram h;
  // Bin 8 averages bins 6 to 10 and so takes in the 50: 50 / 5 = 10. Bin 13 averages 11 to 15 and
  // just misses it.
  h.g[10] = 50;
  EXPECT_DOUBLE_EQ(smoothed(h.g)[8], 10);
  EXPECT_DOUBLE_EQ(smoothed(h.g)[13], 0);
  h.r[0] = 5000;  // only bins 2 … 253 of the smoothed lists set the scale
  // Bin 2, the first one that counts, averages bins 0 to 4: 5000 / 5 = 1000. That is above the 10
  // from green, so red sets the scale.
  EXPECT_DOUBLE_EQ(plot_scale(h), 1000);
  raster::histogram::Histogram grey;
  for (std::size_t j = 0; j < 256; ++j) grey.r[j] = grey.g[j] = grey.b[j] = 100;
  EXPECT_TRUE(colourless(grey));
  // d / g of exactly 0.02 counts as coloured: d = 256 · |r − g| = 0.02 · 256 · 100.
  raster::histogram::Histogram tinted = grey;
  for (std::size_t j = 0; j < 256; ++j) tinted.r[j] = 102;
  EXPECT_FALSE(colourless(tinted));

  catalog::model::Meta meta;
  // With nothing known the line is empty, without stray separators. Further down, removing the ISO
  // takes its dot along too.
  EXPECT_EQ(capture_line(meta), "");
  meta.iso = 100;
  meta.focal_mm = 35.f;
  meta.aperture = 2.8f;
  meta.shutter = "1/250";
  EXPECT_EQ(capture_line(meta), "ISO 100 · 35mm · f/2.8 · 1/250 s");
  meta.iso.reset();
  meta.aperture = 8.f;
  EXPECT_EQ(capture_line(meta), "35mm · f/8.0 · 1/250 s");
  // In the language's decimal mark, the exposure time with its unit.
  struct Line {
    i18n::Locale locale;
    float aperture;
    const char* shutter;
    const char* text;
  };
  // The exposure time arrives in several spellings: bare, with an "s" or with a seconds mark. Each
  // comes out with a single " s". The decimal mark follows the language in both aperture and time
  // (f/5,6 and 0,5 s), while a fraction such as 1/250 stays as it is.
  for (const Line& c : {Line{i18n::Locale::De, 8.f, "8", "35mm · f/8,0 · 8 s"},
                        Line{i18n::Locale::De, 5.6f, "0.5", "35mm · f/5,6 · 0,5 s"},
                        Line{i18n::Locale::Fr, 2.8f, "1/250s", "35mm · f/2,8 · 1/250 s"},
                        Line{i18n::Locale::Ja, 2.8f, "1/250", "35mm · f/2.8 · 1/250 s"},
                        Line{i18n::Locale::Ru, 11.f, "30\"", "35mm · f/11,0 · 30 s"}}) {
    i18n::set_language(c.locale);
    meta.aperture = c.aperture;
    meta.shutter = c.shutter;
    EXPECT_EQ(capture_line(meta), c.text) << i18n::tag(c.locale);
  }
  i18n::set_language(i18n::Locale::En);

  // Behind the curve: an HDR histogram shows its SDR bins stretched; an
  // empty one lies flat.
  raster::histogram::Histogram hdr;
  // Of the 256 bins the first 128 are the SDR range, so bin 127 is stretched to the last column.
  // The much larger count in bin 200 lies above that range and must not enter the scale, or column
  // 255 would come out far below 1.
  hdr.hdr = raster::histogram::HdrBins{128, 3.0f};
  hdr.luma[127] = 60;
  hdr.luma[200] = 6000;
  const auto columns = curve_histogram(hdr, "master");
  EXPECT_FLOAT_EQ(columns[255], 1.0f);
  EXPECT_FLOAT_EQ(columns[0], 0.0f);
  for (float c : curve_histogram(raster::histogram::Histogram{}, "red")) EXPECT_EQ(c, 0.0f);
}

TEST(EditPure, GradingWheelMapping) {
  // The rim has 48 steps of 7.5°, so vertex 16 stands at 120°.
  EXPECT_EQ(wheel_rim_colour(0), gui::Color32::from_rgb(204, 51, 51));
  EXPECT_EQ(wheel_rim_colour(16), gui::Color32::from_rgb(51, 204, 51));  // 120°
  EXPECT_EQ(grading_label("Shadows"), "Shadows Grading");
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(grading_label("Shadows"), "Farbtonung: Tiefen");
  i18n::set_language(i18n::Locale::En);

  // Screen y grows downwards, so an offset of (0, −40) points straight up, which is 90° on the
  // wheel. The stored hue of 0 says nothing while the saturation is 0.
  const WheelGrab plain = start_grab(0, 0, gui::vec2(0, -40), {});
  EXPECT_FLOAT_EQ(plain.hue, 90);  // taken from the pointer for a colourless wheel
  struct Case {
    gui::Vec2 d;
    WheelGrab grab;
    std::pair<double, double> want;
  };
  const WheelGrab shift = start_grab(30, 50, gui::vec2(10, 0), {true, false, false});
  const WheelGrab cmd = start_grab(30, 50, gui::vec2(10, 0), {false, true, false});
  // A saturation of 0.5 is low enough to count as colourless, so the hue comes from the pointer
  // even in a drag that keeps the saturation. The kept 0.5 is then rounded to 1 in the result.
  const WheelGrab cmd_grey = start_grab(30, 0.5, gui::vec2(0, 10), {false, true, false});
  const WheelGrab fine = start_grab(0, 50, gui::vec2(20, 0), {false, false, true});
  // The wheel's radius is 40, so 20 points from the centre are a saturation of 50. In the fine
  // case the drag began at (20, 0) and travelled 100 points, which count as 10: that gives (30,
  // 0), and 30 / 40 is 75.
  for (const Case& c : {
           Case{gui::vec2(0, -40), plain, {90, 100}},
           Case{gui::vec2(0, -80), plain, {90, 100}},       // beyond the rim
           Case{gui::vec2(-20, 0), plain, {180, 50}},
           Case{gui::vec2(40, 0.2f), plain, {360, 100}},    // 359.7° goes out as 360
           Case{gui::vec2(-30, 15), shift, {30, 0}},        // opposite side: hue stays, saturation 0
           Case{gui::vec2(0, -40), cmd, {90, 50}},
           Case{gui::vec2(0, 10), cmd_grey, {270, 1}},      // hue from the pointer, saturation kept
           Case{gui::vec2(120, 0), fine, {0, 75}},          // 100 points count 10
       })
    EXPECT_EQ(wheel_values(c.d, c.grab, 40), c.want) << c.d.x << "," << c.d.y;
}

TEST(EditFrame, GradingWheelClickAndEye) {
  Panel p;
  p.app.state.openSections = {"color"};
  p.app.state.openFlyouts = {"grading"};
  p.h.run();
  const gui::Rect mid = *p.rect("wheel:midtones");
  // A click straight above the centre at half the radius.
  p.h.click_at(mid.center() - gui::vec2(0, mid.height() / 4));
  p.h.run();
  // Hue and saturation travel in a single develop.set under `values`, so no state with only one of
  // them changed comes in between. The click has an end but no begin.
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"develop.set", "develop.endInteraction"}));
  EXPECT_EQ(p.sent[0].params,
            json::Value(json::Object{{"values", json::Object{{"grading.midtones.hue", 90.0},
                                                              {"grading.midtones.sat", 50.0}}}}));
  EXPECT_EQ(p.settings().grading.midtones.hue, 90);
  // The eye hides the wheel for this photo only, without a command.
  p.sent.clear();
  p.h.move_to(mid.center());
  p.h.run();
  p.idle();
  p.h.click_at(p.rect("wheelEye:midtones")->center());
  p.h.run();
  EXPECT_TRUE(p.sent.empty());
  ASSERT_TRUE(p.app.state.gradingPeek);
  // The array runs in wheel order, with midtones at index 1. Showing the last hidden wheel again
  // removes gradingPeek altogether instead of leaving three false entries, as the check after the
  // second click shows.
  EXPECT_EQ(p.app.state.gradingPeek->hidden, (std::array<bool, 3>{false, true, false}));
  p.idle();
  p.h.click_at(p.rect("wheelEye:midtones")->center());
  p.h.run();
  EXPECT_FALSE(p.app.state.gradingPeek);
  // A double click resets to the integer 0.
  p.idle();
  p.h.click_at(mid.center() - gui::vec2(0, mid.height() / 4), gui::PointerButton::Primary, {}, 2);
  p.h.run();
  // The set is the last command here, unlike the double click on a slider, which is followed by
  // develop.endInteraction.
  EXPECT_EQ(p.sent.back().params,
            json::Value(json::Object{{"values", json::Object{{"grading.midtones.hue", 0}, {"grading.midtones.sat", 0}}}}));
  EXPECT_EQ(p.settings().grading.midtones.sat, 0);
}

TEST(EditPure, PointColourSwatches) {
  // Without chroma the hue must not tint the swatch, whatever its angle. For the colour outside
  // sRGB further down, red is held at 0 instead of wrapping round to a high value.
  const gui::Color32 grey = swatch_colour(0.6, 0, 123);
  EXPECT_EQ(grey.r, grey.g);
  EXPECT_EQ(grey.g, grey.b);
  EXPECT_EQ(swatch_colour(1, 0, 0), gui::Color32::from_rgb(255, 255, 255));
  const gui::Color32 loud = swatch_colour(0.6, 0.4, 150);  // far outside sRGB
  EXPECT_EQ(loud.r, 0);
}

TEST(EditFrame, PointColourSelectionClampsAndDeletes) {
  Panel p;
  p.app.state.openSections = {"color"};
  p.app.state.openFlyouts = {"pointColor"};
  p.h.run();
  // Without samples the picker is there but no swatch is.
  EXPECT_TRUE(p.rect("icon:pointColorPicker"));
  EXPECT_FALSE(p.rect("pointColor:0"));
  json::Array samples;
  for (double hue : {10.0, 120.0, 250.0})
    samples.push_back(json::Object{{"chroma", 0.1}, {"hue", hue}, {"lum", 0.5}});
  ASSERT_TRUE(p.app.session.execute("develop.merge",
                                    json::Value(json::Object{{"settings", json::Object{{"point_colors", samples}}}})));
  // A selection past the end, as can remain after samples are gone or another photo is chosen.
  // With three samples, drawing alone brings 5 back to the last valid index, 2, and the delete
  // button then acts on that index.
  p.app.state.pointColor = 5;
  p.h.run();
  EXPECT_EQ(p.app.state.pointColor, 2u);
  EXPECT_TRUE(p.rect("pointColor:2"));
  EXPECT_TRUE(p.rect("slider:pointColor.hueShift"));
  p.sent.clear();
  p.h.click_at(p.rect("button:pointColorDelete")->center());
  p.h.run();
  ASSERT_FALSE(p.sent.empty());
  EXPECT_EQ(p.sent[0].id, "pointColor.delete");
  EXPECT_EQ(p.sent[0].params, json::Value(json::Object{{"index", std::uint64_t{2}}}));
  EXPECT_EQ(p.settings().point_colors.size(), 2u);
}

TEST(EditPure, QuickDevelopSteps) {
  // The sign is a true minus, not a hyphen, and a positive step gets a plus. A third is written
  // with all the digits a double needs to be read back unchanged.
  EXPECT_EQ(signed_step(-1.0 / 3.0), "−0.3333333333333333");
  EXPECT_EQ(signed_step(500), "+500");
  EXPECT_EQ(quick_tooltip("Contrast", -20), "Contrast −20 on every selected photo");
  EXPECT_EQ(proof_copy_name("Display P3"), "Proof Copy (Display P3)");
}

TEST(EditFrame, SeveralSelectedShowQuickDevelopInGridsAndTheAutoSyncNotice) {
  Panel p;
  ASSERT_TRUE(p.app.session.execute("library.selectAll", json::Value::object()));
  p.app.session.auto_sync = true;
  // Outside the grids only the notice appears although several photos are selected; in the photo
  // grid the step buttons join it.
  p.app.state.view = state::ViewMode::detail;
  p.h.run();
  EXPECT_FALSE(p.rect("button:quick-light.exposure-◀"));
  EXPECT_TRUE(p.rect("button:autoSyncOff"));
  p.app.state.view = state::ViewMode::photoGrid;
  p.h.run();
  ASSERT_TRUE(p.rect("button:quick-light.exposure-◀◀"));
  p.h.click_at(p.rect("button:quick-light.exposure-◀")->center());
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"develop.quickAdjust"}));
  // The single arrow is a third of a stop down, sent at full precision and not as rounded for
  // display. The double arrow of the temperature further down sends 500.
  EXPECT_EQ(p.sent[0].params,
            json::Value(json::Object{{"control", "light.exposure"}, {"delta", -0.3333333333333333}}));
  p.idle();
  p.h.click_at(p.rect("button:quick-wb.temp-▶▶")->center());
  p.h.run();
  EXPECT_EQ(*p.sent.back().params.find("delta"), json::Value(500.0));
  p.idle();
  p.h.click_at(p.rect("button:autoSyncOff")->center());
  p.h.run();
  EXPECT_EQ(p.sent.back().id, "develop.autoSync");
  EXPECT_FALSE(p.app.session.auto_sync);

  // One photo selected: neither shows.
  ASSERT_TRUE(p.app.session.execute("library.select", json::Value(json::Object{{"ids", json::Array{json::Value(p.app.session.active()->value)}}})));
  // Auto sync was turned off by the click above, so it is switched on again here. Now only the
  // selection of a single photo can be what hides the notice.
  p.app.session.auto_sync = true;
  p.h.run();
  EXPECT_FALSE(p.rect("button:quick-light.exposure-◀"));
  EXPECT_FALSE(p.rect("button:autoSyncOff"));
}

TEST(EditFrame, TheAutoSyncNoticeLeavesTurnOffWholeInANarrowPanel) {
  // Where the notice and Turn Off do not fit on one row, the notice wraps
  // over the width and the button goes under it: neither covers the other
  // nor runs past the panel, in any language.
  for (const float width : {130.0f, 320.0f})
    for (i18n::Locale l : i18n::ALL_LOCALES) {
      i18n::set_language(l);
      // The Panel's constructor already draws, at a time when `p` cannot be used yet. The closure
      // therefore draws nothing while this pointer is null, and the real check starts with the run
      // after it is set.
      OmbrevalisApp* app = nullptr;
      Panel p([&](gui::Ui& root) {
        if (app)
          root.allocate_ui_at_rect(gui::Rect(gui::pos2(0, 0), gui::pos2(width, 300)),
                                   [&](gui::Ui& u) { auto_sync_notice(*app, u, 3); });
      });
      app = &p.app;
      p.h.run();
      const auto text = p.h.node(auto_sync_text(3));
      const auto off = p.rect("button:autoSyncOff");
      const std::string at = std::string(i18n::tag(l)) + " at " + std::to_string(width);
      ASSERT_TRUE(text && off) << at;
      const gui::Rect both = text->rect.intersect(*off);
      // Two rectangles cover each other only when the intersection has both a width and a height.
      // Half a point is allowed, so edges that merely touch do not fail through rounding.
      EXPECT_FALSE(both.width() > 0.5f && both.height() > 0.5f) << at << ": the notice covers Turn Off";
      EXPECT_LE(text->rect.max.x, width + 0.5f) << at;
      EXPECT_LE(off->max.x, width + 0.5f) << at;
      // Staying inside the panel is not enough: a button squeezed below the width of its
      // translated text would satisfy the checks above.
      EXPECT_GE(off->width() + 0.5f, widgets::text_button_width(p.h.ctx(), "Turn Off")) << at;
    }
  i18n::set_language(i18n::Locale::En);
}

TEST(EditFrame, SoftProofWarningsAndProofCopy) {
  Panel p;
  p.app.state.softProof = true;
  p.app.state.proof.space = pipeline::output::OutputSpace::DisplayP3;
  p.h.run();
  ASSERT_TRUE(p.rect("button:proofDestWarning"));
  p.h.click_at(p.rect("button:proofDestWarning")->center());
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"view.softProof"}));
  // One click sends both warnings, the changed one and the other at its present value.
  EXPECT_EQ(p.sent[0].params, json::Value(json::Object{{"destWarning", true}, {"displayWarning", false}}));
  EXPECT_TRUE(p.app.state.proof.dest_warning);
  const std::size_t photos = p.app.session.catalog.photos().size();
  p.idle();
  p.h.click_at(p.rect("button:createProofCopy")->center());
  p.h.run();
  // The proof copy is a new entry in the catalog, so exactly one photo more is expected.
  EXPECT_EQ(p.app.session.catalog.photos().size(), photos + 1);
}

TEST(EditPure, ProfileMenuTexts) {
  EXPECT_EQ(favorite_text("Vivid", true), "Remove “Vivid” from Favorites");
  EXPECT_EQ(favorite_text("Vivid", false), "Add “Vivid” to Favorites");
  EXPECT_EQ(profile_hover_label("Vivid"), "Profile: Vivid");
  i18n::set_language(i18n::Locale::Fr);
  // French puts a space before the colon, so the whole label has to be a translated pattern, not a
  // word with ": " joined on.
  EXPECT_EQ(profile_hover_label("Vivid"), "Profil : Vivid");
  i18n::set_language(i18n::Locale::En);
  using Lut = engine::cmd::lut_profiles::LutProfile;
  EXPECT_TRUE(lut_groups({}).empty());
  // Groups are compared by their bytes: capitals sort before small letters, so "alpha" comes after
  // "Zeta" and stays apart from "Alpha", which appears once although two profiles carry it.
  EXPECT_EQ(lut_groups({Lut{"a", "A", "Zeta", ""}, Lut{"b", "B", "Alpha", ""}, Lut{"c", "C", "Alpha", ""},
                        Lut{"d", "D", "alpha", ""}}),
            (std::vector<std::string>{"Alpha", "Zeta", "alpha"}));
}

TEST(EditFrame, CurveFooterAndResetMenu) {
  EXPECT_EQ(reset_channel_text("green"), "Reset Green Channel");
  EXPECT_EQ(reset_channel_text("odd"), "Reset RGB Channel");
  EXPECT_EQ(reset_channel_text("parametric"), "Reset Parametric Curve");
  Panel p;
  p.app.state.openFlyouts = {"curve"};
  p.app.state.curveChannel = "green";
  p.h.run();
  ASSERT_TRUE(p.rect("dropdown:curvePreset"));
  // The menu's rows are registered only while it is open, so the dropdown is clicked and a frame
  // is run before a preset is looked up.
  p.h.click_at(p.rect("dropdown:curvePreset")->center());
  p.h.run();
  ASSERT_TRUE(p.rect("curvePreset:Linear"));
  EXPECT_TRUE(p.rect("curvePresetMenu:save"));
  p.h.click_at(p.rect("curvePreset:Linear")->center());
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"curve.applyPreset"}));
  p.sent.clear();
  p.idle();
  // The right click opens the canvas' own menu, whose first entry takes the channel being edited,
  // here green, into its command.
  p.h.click_at(p.rect("curve")->center(), gui::PointerButton::Secondary);
  p.h.run();
  ASSERT_TRUE(p.rect("curveMenu:resetChannel"));
  p.h.click_at(p.rect("curveMenu:resetChannel")->center());
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"curve.reset"}));
  EXPECT_EQ(p.sent[0].params, json::Value(json::Object{{"channel", "green"}}));
}

TEST(EditFrame, TargetedAdjustmentToggleAndTheMixer) {
  Panel p;
  p.app.state.openSections = {"light", "color"};
  p.app.state.openFlyouts = {"curve", "mixer"};
  p.app.state.mixerMode = "hue";  // names no band: red
  p.h.run();
  EXPECT_TRUE(p.rect("slider:mixer.red.hue"));
  ASSERT_TRUE(p.rect("icon:tat-curve"));
  p.h.click_at(p.rect("icon:tat-curve")->center());
  p.h.run();
  EXPECT_EQ(p.app.state.tool, "tat:curve");
  ASSERT_TRUE(p.app.state.toast);
  EXPECT_EQ(p.app.state.toast->text, "Targeted adjustment on: drag up or down on the photo · Esc to stop");
  // The first toast is removed by hand, so that finding none after the second click proves that
  // switching off shows no toast.
  p.app.state.toast.reset();
  p.idle();
  p.h.click_at(p.rect("icon:tat-curve")->center());
  p.h.run();
  EXPECT_EQ(p.app.state.tool, "");
  EXPECT_FALSE(p.app.state.toast);
  // A mixer button replaces the tool; the picker then issues its command.
  p.idle();
  p.h.click_at(p.rect("button:tatMixer-sat")->center());
  p.h.run();
  // Choosing another targeted adjustment overwrites the tool directly; the earlier one need not be
  // switched off first.
  EXPECT_EQ(p.app.state.tool, "tat:sat");
  p.idle();
  p.h.click_at(p.rect("mixerBand:blue")->center());
  p.h.run();
  EXPECT_EQ(p.app.state.mixerMode, "blue");
  EXPECT_TRUE(p.rect("slider:mixer.blue.lum"));
}

TEST(EditFrame, FineCurveDragAndTheHeaderButtons) {
  Panel p;
  p.app.state.openFlyouts = {"curve"};
  p.app.state.curveChannel = "master";
  p.h.run();
  const gui::Rect canvas = *p.rect("curve");
  // Alt: 100 points of travel on the canvas move the point by a tenth.
  const gui::Modifiers alt{true, false, false, false, false};
  const gui::Pos2 from(canvas.min.x + 0.5f * canvas.width(), canvas.max.y - 0.5f * canvas.height());
  // The drag covers half the canvas in ten steps, which Alt reduces to 0.05. The first step places
  // the point and is not counted, so nine tenths of that remain: 0.5 + 0.045 = 0.545.
  p.h.drag(from, from + gui::vec2(canvas.width() * 0.5f, 0), 10, alt);
  p.h.run();
  const auto& master = p.settings().curve.master;
  // The two ends and the point the drag put between them.
  ASSERT_EQ(master.size(), 3u);
  // (the frame that starts the drag places the point, so its step of the
  // travel does not count)
  EXPECT_NEAR(master[1].x, 0.545, 0.006);
  EXPECT_NEAR(master[1].y, 0.5, 0.005);

  // B&W is drawn for a mono profile; its click toggles the treatment.
  p.sent.clear();
  p.idle();
  p.h.click_at(p.rect("button:hdr")->center());
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"develop.hdr"}));
  EXPECT_EQ(p.sent[0].params, json::Value(json::Object{{"enabled", true}}));
  EXPECT_TRUE(p.settings().hdr.enabled);
  EXPECT_TRUE(p.rect("check:hdrVisualize"));
  EXPECT_TRUE(p.rect("slider:hdr.maxEv"));
  p.idle();
  p.h.click_at(p.rect("button:bw")->center());
  p.h.run();
  EXPECT_EQ(p.settings().treatment, develop::settings::Treatment::Bw);
}

TEST(EditFrame, LensBlockAndDisabledRows) {
  Panel p;
  p.app.state.openSections = {"optics", "effects"};
  p.h.run();
  EXPECT_TRUE(p.rect("slider:vignette.midpoint"));
  EXPECT_FALSE(p.rect("slider:optics.profileDistortion"));
  ASSERT_TRUE(p.rect("button:vignetteStyle-colorPriority"));
  p.h.click_at(p.rect("button:vignetteStyle-colorPriority")->center());
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"develop.merge"}));
  // The merge names only the one field that changes, so the vignette's other values are left as
  // they are.
  EXPECT_EQ(p.sent[0].params,
            json::Value(json::Object{{"settings", json::Object{{"vignette", json::Object{{"style", "colorPriority"}}}}}}));
  // Disabled Midpoint: a click sends nothing.
  p.sent.clear();
  p.idle();
  // The disabled slider is still drawn and has a rectangle, so the click really lands on it; what
  // is checked is that it has no effect.
  p.h.click_at(p.rect("slider:vignette.midpoint")->center());
  p.h.run();
  EXPECT_TRUE(p.sent.empty());
  EXPECT_TRUE(p.rect("flyout:defringe"));
  EXPECT_FALSE(p.rect("slider:optics.caRed"));
}

TEST(EditHistogram, MainThenThumbAndTheSteadyHdrOne) {
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  gui::Context ctx;
  const PhotoId photo = *app.session.active();
  // With neither a main render nor a thumbnail there is no histogram to show.
  EXPECT_FALSE(preview_histogram(app, photo));
  raster::histogram::Histogram sdr, hdr;
  sdr.luma[3] = 1;
  hdr.luma[4] = 1;
  hdr.hdr = raster::histogram::HdrBins{128, 3.0f};
  render::Tex thumb;
  thumb.histogram = sdr;
  thumb.photo = photo;
  app.renderer.textures[render::Slot::thumb(photo)] = thumb;
  EXPECT_EQ(preview_histogram(app, photo), sdr);
  render::Tex main = thumb;
  main.histogram = hdr;
  // The main slot may still hold the photo shown before, so its photo id has to match. Otherwise
  // the thumbnail's histogram is used.
  main.photo = PhotoId(photo.value + 1000);  // another photo's render is not taken
  app.renderer.textures[render::Slot::main()] = main;
  EXPECT_EQ(preview_histogram(app, photo), sdr);
  main.photo = photo;
  app.renderer.textures[render::Slot::main()] = main;
  // This call has to come before the texture is erased: it is the one that sees the HDR histogram,
  // which the last check expects back. In between, with HDR still off in the edit, the thumbnail's
  // SDR histogram is chosen.
  EXPECT_EQ(chosen_histogram(app, ctx, photo), hdr);
  // An HDR edit keeps its last HDR histogram while only an SDR one is there.
  app.renderer.textures.erase(render::Slot::main());
  EXPECT_EQ(chosen_histogram(app, ctx, photo), sdr);
  ASSERT_TRUE(app.session.execute("develop.hdr", json::Value(json::Object{{"enabled", true}})));
  EXPECT_EQ(chosen_histogram(app, ctx, photo), hdr);
}

TEST(EditFrame, APhotoWhoseFileIsGoneIsStillEdited) {
  Panel p;
  auto gone = catalog::testing::photo(500, "/nonexistent/folder/gone.jpg");
  auto settings = gone.camera_defaults();
  settings.light.contrast = 30;
  // The contrast is stored before the photo enters the catalog, so the end of the test can tell an
  // edit added to the existing settings from one that started again from the defaults.
  gone.develop = catalog::model::make_settings(settings);
  catalog::testing::must(p.app.session.catalog, catalog::ops::AddPhoto{gone});
  ASSERT_TRUE(p.app.session.execute("library.select", json::Value(json::Object{{"ids", json::Array{json::Value(500)}}})));
  p.h.run();
  const gui::Rect track = *p.rect("slider:light.exposure");
  EXPECT_TRUE(p.rect("sliderValue:light.contrast"));
  // Three quarters along the track is to the right of zero, so the exposure has to come out
  // positive.
  p.h.click_at(gui::pos2(track.min.x + track.width() * 0.75f, track.center().y));
  p.h.run();
  const auto edited = p.app.session.develop_of(catalog::model::PhotoId(500));
  ASSERT_TRUE(edited);
  EXPECT_GT(edited->light.exposure, 0);
  EXPECT_EQ(edited->light.contrast, 30);
}

TEST(EditFrame, SectionsAndSliderIdsInOrder) {
  Panel p;
  ASSERT_TRUE(p.app.session.active());
  for (std::string_view id : {"button:auto", "button:bw", "button:hdr", "button:reset", "dropdown:profile",
                              "icon:profileBrowser", "slider:light.exposure", "sliderValue:light.exposure",
                              "flyout:curve"})
    EXPECT_TRUE(p.rect(id)) << id;
  // Starts above the panel; each section then has to begin lower than the one before, which checks
  // the order without fixing any heights.
  float last = -1;
  for (std::string_view id : {"light", "color", "effects", "detail", "optics", "calibration"}) {
    auto r = p.rect("section:" + std::string(id));
    ASSERT_TRUE(r) << id;
    EXPECT_GT(r->min.y, last) << id;
    last = r->min.y;
  }
  EXPECT_FALSE(p.rect("slider:color.vibrance"));  // Color is closed
  EXPECT_FALSE(p.rect("slider:profile.amount"));  // the profile is zv.color
  // Drawing alone must not send anything, or merely showing a photo would edit it.
  EXPECT_TRUE(p.sent.empty());
}

TEST(EditFrame, SliderRoad) {
  Panel p;
  const gui::Rect track = *p.rect("slider:light.exposure");

  // A click on the track: begin, set, end in one frame.
  p.h.click_at(gui::pos2(track.min.x + track.width() * 0.75f, track.center().y));
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"develop.beginInteraction", "develop.set", "develop.endInteraction"}));
  EXPECT_EQ(*p.sent[0].params.find("label"), json::Value("Exposure"));
  EXPECT_EQ(*p.sent[1].params.find("control"), json::Value("light.exposure"));
  // At the time of the set the control is already marked as dragged, and after the end the mark is
  // gone, although all of it happened in one frame.
  EXPECT_EQ(p.sent[1].active_control, "light.exposure");
  EXPECT_FALSE(p.app.state.draggingControl);
  const double clicked = p.settings().light.exposure;
  EXPECT_GT(clicked, 0);
  EXPECT_EQ(p.history(), (std::vector<std::string>{"Exposure"}));

  // A drag: begin, a set per change, end; one undo step.
  p.sent.clear();
  p.idle();
  p.h.drag(gui::pos2(track.min.x + track.width() * 0.75f, track.center().y), gui::pos2(track.min.x + 10, track.center().y));
  p.h.run();
  ASSERT_GE(p.sent.size(), 3u);
  EXPECT_EQ(p.sent.front().id, "develop.beginInteraction");
  EXPECT_EQ(p.sent.back().id, "develop.endInteraction");
  // Everything between the first and the last command must be a set: a second begin or an early
  // end would split the drag into several undo steps.
  for (std::size_t i = 1; i + 1 < p.sent.size(); ++i) EXPECT_EQ(p.sent[i].id, "develop.set");
  EXPECT_LT(p.settings().light.exposure, clicked);
  EXPECT_EQ(p.history(), (std::vector<std::string>{"Exposure", "Exposure"}));

  // A double-click: set to the default, then end; no begin.
  p.sent.clear();
  p.idle();
  // The position is above the track, on the slider's label row, so the click itself does not
  // choose a value.
  p.h.click_at(gui::pos2(track.min.x + 5, track.min.y - 8), gui::PointerButton::Primary, {}, 2);
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"develop.set", "develop.endInteraction"}));
  EXPECT_EQ(*p.sent[0].params.find("value"), json::Value(0.0));
  EXPECT_EQ(p.settings().light.exposure, 0);
}

TEST(EditFrame, TypedValues) {
  Panel p;
  const gui::Rect field = *p.rect("sliderValue:light.exposure");
  struct Case {
    std::string text;
    double want;
  };
  // The rejected texts follow a good one, so the field has to keep 1.5 and not fall back to 0.
  // "1e400" looks like a number but is too large for a double.
  for (const Case& c : {Case{"1.5", 1.5}, Case{"abc", 1.5}, Case{"1e400", 1.5}}) {
    p.idle();
    p.h.click_at(field.center());
    p.h.run();
    p.h.text(c.text);
    p.h.key(gui::Key::Enter);
    p.h.run();
    EXPECT_EQ(p.settings().light.exposure, c.want) << c.text;
  }
  // Only the accepted entry made an undo step.
  EXPECT_EQ(p.history(), (std::vector<std::string>{"Exposure"}));
}

TEST(EditFrame, UnknownAndIndexedPaths) {
  DevelopSettings with_red_eye;
  with_red_eye.red_eye.resize(1);
  std::string path = "nope.value";
  // An empty closure, since passing none would draw the whole panel. The real body is set
  // afterwards because it needs `p.app`.
  Panel p([](gui::Ui&) {});
  p.body = [&](gui::Ui& ui) { control(p.app, ui, with_red_eye, path, true); };
  p.h.run();
  EXPECT_TRUE(p.registry.empty());
  path = "redEye.0.darken";
  p.h.run();
  ASSERT_TRUE(p.rect("slider:redEye.darken"));
  p.h.click_at(p.rect("slider:redEye.darken")->center());
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"develop.beginInteraction", "develop.set", "develop.endInteraction"}));
  // The slider is registered under its table id, without an index, while the command has to name
  // the item it edits. The dragged control is again the id from the table.
  EXPECT_EQ(*p.sent[1].params.find("control"), json::Value("redEye.0.darken"));
  EXPECT_EQ(p.sent[1].active_control, "redEye.darken");
}

TEST(EditFrame, EyeAndHeaderClicks) {
  Panel p;
  p.app.state.openSections = {"light"};
  // The eye of an enabled section appears while the pointer is over its header, so the pointer
  // goes there before the eye is looked up.
  p.h.move_to(p.rect("section:light")->center());
  p.h.run();
  ASSERT_TRUE(p.rect("sectionEye:light"));
  p.h.click_at(p.rect("sectionEye:light")->center());
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"develop.sectionEnabled"}));
  EXPECT_EQ(p.sent[0].params, json::Value(json::Object{{"enabled", false}, {"section", "light"}}));
  // The click on the eye disabled the section but must not have folded it.
  EXPECT_EQ(p.app.state.openSections, (std::vector<std::string>{"light"}));
  EXPECT_FALSE(p.settings().section_enabled("light"));
  // Off now: the crossed-out eye shows without hovering.
  p.h.move_to(gui::pos2(5, 5));
  p.h.run();
  EXPECT_TRUE(p.rect("sectionEye:light"));

  p.idle();
  p.h.click_at(p.rect("section:color")->center());
  p.h.run();
  // An opened section is added at the end of the list and leaves the others open.
  EXPECT_EQ(p.app.state.openSections, (std::vector<std::string>{"light", "color"}));
  EXPECT_TRUE(p.rect("slider:color.vibrance"));
  EXPECT_TRUE(p.rect("slider:wb.tempRel"));
}

TEST(EditFrame, TheHeaderButtonsStayApartInEveryLanguage) {
  // The dock's default width: Auto, B&W and HDR keep out of Reset's room
  // at the right end, however long their texts.
  Panel p;
  p.h.set_size(gui::vec2(270, 1600));
  for (const i18n::Locale locale : i18n::ALL_LOCALES) {
    i18n::set_language(locale);
    p.h.run();
    const std::vector<std::string> names = {"button:auto", "button:bw", "button:hdr", "button:reset"};
    std::vector<gui::Rect> rects;
    for (const std::string& n : names) {
      ASSERT_TRUE(p.rect(n)) << n;
      rects.push_back(*p.rect(n));
      EXPECT_GE(rects.back().min.x, 0) << n << " in " << i18n::tag(locale);
      EXPECT_LE(rects.back().max.x, 270) << n << " in " << i18n::tag(locale);
    }
    // Each pair is compared once, so any two of the four buttons that overlap are reported with
    // their names and the language.
    for (std::size_t i = 0; i < rects.size(); ++i)
      for (std::size_t j = i + 1; j < rects.size(); ++j)
        EXPECT_FALSE(rects[i].intersects(rects[j])) << names[i] << " and " << names[j] << " in " << i18n::tag(locale);
    // Reset ends the first line.
    EXPECT_NEAR(rects[3].min.y, rects[0].min.y, 0.5f) << i18n::tag(locale);
    EXPECT_GT(rects[3].min.x, rects[0].max.x) << i18n::tag(locale);
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(EditFrame, ResetRunsAfterThePanelAndRelativeTemperatureSendsKelvin) {
  Panel p;
  p.app.state.openSections = {"light", "color"};
  p.h.run();
  const gui::Rect temp = *p.rect("slider:wb.tempRel");
  // One point inside the right end, so the value is close to 100 on the relative scale. The
  // command must carry kelvin for wb.temp, which is why the result lies between 6500 and 13541.7
  // and not near 100.
  p.h.click_at(gui::pos2(temp.max.x - 1, temp.center().y));
  p.h.run();
  ASSERT_EQ(p.ids(), (std::vector<std::string>{"develop.beginInteraction", "develop.set", "develop.endInteraction"}));
  EXPECT_EQ(*p.sent[0].params.find("label"), json::Value("Temp"));
  EXPECT_EQ(*p.sent[1].params.find("control"), json::Value("wb.temp"));
  const double kelvin = *p.sent[1].params.find("value")->number();
  EXPECT_GT(kelvin, 6500);
  EXPECT_LE(kelvin, 13541.7);

  p.sent.clear();
  p.idle();
  p.h.click_at(p.rect("button:reset")->center());
  p.h.run();
  ASSERT_FALSE(p.sent.empty());
  // Whatever else the click sends, the reset comes last, because show sends it after every section
  // has been drawn.
  EXPECT_EQ(p.sent.back().id, "develop.reset");
}

TEST(EditFrame, CurveDragIsOneToneCurveStep) {
  Panel p;
  p.app.state.openFlyouts = {"curve"};
  p.app.state.curveChannel = "master";
  p.h.run();
  const gui::Rect canvas = *p.rect("curve");
  p.h.drag(canvas.center(), canvas.center() - gui::vec2(0, canvas.height() * 0.2f));
  p.h.run();
  EXPECT_EQ(p.sent.front().id, "develop.beginInteraction");
  EXPECT_EQ(*p.sent.front().params.find("label"), json::Value("Tone Curve"));
  EXPECT_EQ(p.sent.back().id, "develop.endInteraction");
  const auto& master = p.settings().curve.master;
  // Pressing on the empty middle of the canvas adds a point, and the same drag moves it up by 0.2,
  // from 0.5 to 0.7. Adding and moving together are one step in the history.
  ASSERT_EQ(master.size(), 3u);
  EXPECT_NEAR(master[1].x, 0.5, 0.01);
  EXPECT_NEAR(master[1].y, 0.7, 0.01);
  EXPECT_EQ(p.history(), (std::vector<std::string>{"Tone Curve"}));

  // The ends cannot be removed; an interior point can.
  p.sent.clear();
  p.idle();
  // One point inside the corner, which is well within reach of the first point, so the double
  // click does find the end and has to leave it alone.
  p.h.click_at(canvas.left_bottom() + gui::vec2(1, -1), gui::PointerButton::Primary, {}, 2);
  p.h.run();
  EXPECT_EQ(p.settings().curve.master.size(), 3u);
  p.idle();
  // Curve y runs upwards from the canvas' lower edge, so the point left at (0.5, 0.7) is found at
  // 0.7 of the height above it.
  const gui::Pos2 mid(canvas.min.x + 0.5f * canvas.width(), canvas.max.y - 0.7f * canvas.height());
  p.h.click_at(mid, gui::PointerButton::Primary, {}, 2);
  p.h.run();
  EXPECT_EQ(p.settings().curve.master.size(), 2u);
}

}  // namespace
}  // namespace ui::panels::edit
