/*
 * Checks the profile recipes through effective, and fade and wheel directly. The first tests cover
 * when settings are borrowed or copied and how the amount scales and clamps; a sweep over the
 * recipe ids follows, with spot checks of curves and wheels. The last two feed the helpers limits,
 * empty curves and cancelling colours.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/profiles.hpp"

namespace {

using develop::settings::DevelopSettings;
using develop::settings::Treatment;
namespace prof = pipeline::profiles;

DevelopSettings with_profile(const char* id, double amount) {
  DevelopSettings d;
  d.profile.id = id;
  d.profile.amount = amount;
  return d;
}

TEST(Profiles, NoRecipeBorrows) {
  // Covers an empty id, the id without a recipe, zero strength, a table profile, wrong case and a
  // trailing space.
  for (const auto& [id, amount] : std::vector<std::pair<const char*, double>>{
           {"", 100}, {"zv.color", 100}, {"zv.vivid", 0}, {"lut:abc", 100}, {"ZV.VIVID", 100}, {"zv.vivid ", 100}}) {
    const DevelopSettings d = with_profile(id, amount);
    const auto view = prof::effective(d);
    EXPECT_FALSE(view.is_copy()) << id;
    // Comparing addresses proves that the view refers to the caller's object and not to an equal
    // copy.
    EXPECT_EQ(&view.get(), &d) << id;
  }
}

TEST(Profiles, StrengthScalesAndClamps) {
  struct Case {
    double amount;
    double contrast, saturation, blacks, vibrance;
  };
  // Amount 250 expects the same values as 200 because the strength stops at 2.
  for (const Case& c : {Case{100, 16, 14, -6, 14}, Case{200, 32, 28, -12, 28}, Case{250, 32, 28, -12, 28},
                        Case{50, 8, 7, -3, 7}}) {
    const DevelopSettings d = with_profile("zv.vivid", c.amount);
    const auto v = prof::effective(d);
    ASSERT_TRUE(v.is_copy());
    EXPECT_DOUBLE_EQ(v->light.contrast, c.contrast) << c.amount;
    EXPECT_DOUBLE_EQ(v->color.saturation, c.saturation);
    EXPECT_DOUBLE_EQ(v->light.blacks, c.blacks);
    EXPECT_DOUBLE_EQ(v->color.vibrance, c.vibrance);
  }
  DevelopSettings red = with_profile("zv.bw.red-filter", 200);
  EXPECT_DOUBLE_EQ(prof::effective(red)->bw_mix.blue, -90);
  red.bw_mix.blue = -30;
  // -30 plus -90 is -120, which the slider range cuts to -100.
  EXPECT_DOUBLE_EQ(prof::effective(red)->bw_mix.blue, -100);
  EXPECT_EQ(prof::effective(red)->treatment, Treatment::Bw);
}

TEST(Profiles, MonoAlwaysBlackAndWhite) {
  const DevelopSettings d = with_profile("zv.mono", 1);
  const auto v = prof::effective(d);
  EXPECT_EQ(v->treatment, Treatment::Bw);
  // Amount 1 is strength 0.01, and 8 * 0.01 = 0.08.
  EXPECT_DOUBLE_EQ(v->light.contrast, 0.08);
}

// A new recipe must be added to this list by hand, since the table is not visible to the test.
TEST(Profiles, EveryRecipeChangesSomething) {
  for (const char* id :
       {"zv.vivid", "zv.mono", "zv.neutral", "zv.portrait", "zv.landscape", "zv.bw.soft", "zv.bw.sepia",
        "zv.bw.mono-rich", "zv.bw.red-filter", "zv.film.cool-fade", "zv.film.warm-print", "zv.film.golden-hour",
        "zv.film.faded-slide", "zv.cine.teal-amber", "zv.cine.night-blue", "zv.cine.neon-dusk",
        "zv.cine.desert-heat", "zv.muted.bleached", "zv.muted.matte-soft", "zv.muted.pastel-haze",
        "zv.muted.quiet-green"}) {
    const DevelopSettings d = with_profile(id, 100);
    const auto v = prof::effective(d);
    EXPECT_TRUE(v.is_copy()) << id;
    // A copy alone is not enough: a recipe that ran without changing a value would fail here.
    EXPECT_FALSE(v.get() == d) << id;
  }
  // Spot checks of curves and wheels.
  const auto sepia = prof::effective(with_profile("zv.bw.sepia", 100));
  // The master curve starts empty, so the two points come from the straight line that fade puts
  // in.
  ASSERT_EQ(sepia->curve.master.size(), 2u);
  EXPECT_DOUBLE_EQ(sepia->curve.master[0].y, 0.04);
  EXPECT_NEAR(sepia->grading.shadows.hue, 28, 1e-9);
  EXPECT_NEAR(sepia->grading.highlights.sat, 14, 1e-9);
  // The argument is a temporary that is gone after this statement. The view may be read later only
  // because a matching recipe gives it a copy of its own.
  const auto night = prof::effective(with_profile("zv.cine.night-blue", 100));
  EXPECT_DOUBLE_EQ(night->grading.shadows.lum, -4);
  const auto slide = prof::effective(with_profile("zv.film.faded-slide", 100));
  ASSERT_EQ(slide->curve.blue.size(), 2u);
  EXPECT_DOUBLE_EQ(slide->curve.blue[0].y, 0.06);
  EXPECT_DOUBLE_EQ(slide->curve.red[1].y, 0.97);
  // The recipe fades blue and red only, so the master curve must stay empty.
  EXPECT_TRUE(slide->curve.master.empty());
}

TEST(Profiles, Fade) {
  using P = decltype(DevelopSettings{}.curve.master);
  struct Case {
    P in;
    double black, white, s;
    P out;
  };
  // The cases cover in turn a single point that gets replaced, an empty curve at double strength,
  // the limits 0.45 and 0.55, outputs outside 0 to 1, and black and white values beyond their
  // range.
  const Case cases[] = {
      {P{{0.3, 0.3}}, 0.07, 0.95, 1, P{{0, 0.07}, {1, 0.95}}},
      {P{}, 0.07, 0.95, 2, P{{0, 0.14}, {1, 0.90}}},
      {P{{0, 0}, {1, 1}}, 0.4, 0.5, 2, P{{0, 0.45}, {1, 0.55}}},
      {P{{0, -1}, {0.5, 0.5}, {1, 2}}, 0.0, 1.0, 1, P{{0, 0}, {0.5, 0.5}, {1, 1}}},
      {P{{0, 0}, {1, 1}}, -1, 1.5, 1, P{{0, 0}, {1, 1}}},
  };
  for (const Case& c : cases) {
    P pts = c.in;
    prof::fade(pts, c.black, c.white, c.s);
    ASSERT_EQ(pts.size(), c.out.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
      EXPECT_DOUBLE_EQ(pts[i].x, c.out[i].x);
      EXPECT_NEAR(pts[i].y, c.out[i].y, 1e-12);
    }
  }
}

TEST(Profiles, Wheel) {
  develop::settings::Wheel w;
  prof::wheel(w, 210, 16, 0, 1);
  EXPECT_NEAR(w.hue, 210, 1e-9);
  EXPECT_NEAR(w.sat, 16, 1e-9);
  // Hue 30 lies opposite 210, so equal saturations cancel and the old hue stays.
  prof::wheel(w, 30, 16, 0, 1);
  EXPECT_NEAR(w.sat, 0, 1e-9);
  EXPECT_NEAR(w.hue, 210, 1e-9);
  develop::settings::Wheel big{350, 90, 95};
  // Saturation would reach 130 and luminance 115; both stop at 100.
  prof::wheel(big, 350, 40, 20, 1);
  EXPECT_DOUBLE_EQ(big.sat, 100);
  EXPECT_NEAR(big.hue, 350, 1e-9);
  EXPECT_DOUBLE_EQ(big.lum, 100);
  develop::settings::Wheel zero{123, 0, 0};
  // Nothing has saturation here, so the wheel takes the new hue 45, while luminance still moves by
  // -5 * 2.
  prof::wheel(zero, 45, 0, -5, 2);
  EXPECT_DOUBLE_EQ(zero.hue, 45);
  EXPECT_DOUBLE_EQ(zero.lum, -10);
}

}  // namespace
