/*
 * Checks name matching, model evaluation and polynomial fitting against values worked out by hand.
 * Most tests write a small XML fragment, load it through parse_db or profile, and query the
 * resulting database. Lookups are compared by address with entries of that database, so it has to
 * stay alive through the test. The last test runs the same path over a folder of real database
 * files and checks the fits in bulk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "base/testing.hpp"
#include "lensdb/lensdb.hpp"

namespace {

using lensdb::LensDb;
using lensdb::Profile;
using lensdb::Shot;
using Tokens = std::vector<std::string>;

// A failed parse records a failure but does not stop the test, which then goes on with an empty
// database.
LensDb parse_db(const std::string& body) {
  auto r = LensDb::parse("<lensdatabase>" + body + "</lensdatabase>");
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : LensDb{};
}

TEST(LensLookup, Tokens) {
  EXPECT_EQ(lensdb::tokens("Canon EF 24-70mm f/2.8L II USM"),
            (Tokens{"canon", "ef", "24", "70", "mm", "f", "2.8", "l", "ii", "usm"}));
  // Covers the trimming of numbers: trailing zeros and a bare trailing point go, and a leading
  // point is never part of the number.
  EXPECT_EQ(lensdb::tokens("F2.80 50.0mm 2. .5"), (Tokens{"f", "2.8", "50", "mm", "2", "5"}));
  // Lower-casing must work beyond ASCII, and the Roman numeral must survive as a token.
  EXPECT_EQ(lensdb::tokens("ÄRGER-Optik Ⅻ"), (Tokens{"ärger", "optik", "ⅻ"}));
  EXPECT_EQ(lensdb::tokens("EF24-70mm"), (Tokens{"ef", "24", "70", "mm"}));
  EXPECT_TRUE(lensdb::tokens(" -/. ").empty());
}

TEST(LensLookup, Cameras) {
  const LensDb d = parse_db(
      "<camera><maker>Nikon</maker><model>Nikon D850</model><mount>Nikon F</mount></camera>"
      "<camera><maker>Canon</maker><model>EOS 5D</model><mount>Canon EF</mount></camera>"
      "<camera><maker>Other</maker><model>EOS 5D</model></camera>");
  EXPECT_EQ(d.find_camera("NIKON CORPORATION", "NIKON D850"), &d.cameras[0]);
  // The maker in the database's model name is part of the comparison, so leaving it out finds
  // nothing.
  EXPECT_EQ(d.find_camera("NIKON CORPORATION", "D850"), nullptr);
  // With an empty maker both EOS 5D entries agree, and the first one is returned; the next line
  // reaches the second by naming its maker.
  EXPECT_EQ(d.find_camera("", "EOS 5D"), &d.cameras[1]);
  EXPECT_EQ(d.find_camera("other", "eos 5d"), &d.cameras[2]);
  EXPECT_EQ(d.find_camera("Nikon", ""), nullptr);
  // Dashes alone give no tokens, which must act like an empty model and not match anything.
  EXPECT_EQ(d.find_camera("Nikon", "--"), nullptr);
}

TEST(LensLookup, NameScores) {
  const Tokens canon{"canon"};
  // Without "canon" the name has nine tokens, and all five of the query are among them.
  EXPECT_NEAR(lensdb::name_score(lensdb::tokens("24-70mm F2.8"), lensdb::tokens("Canon EF 24-70mm f/2.8L II USM"), canon),
              5.0 / 9.0, 1e-15);
  EXPECT_EQ(lensdb::name_score(lensdb::tokens("50mm f/1.4"), lensdb::tokens("50mm f/1.8"), {}), 0.0);
  // Removing the maker leaves the query empty, and a bare maker name must not match a lens.
  EXPECT_EQ(lensdb::name_score(lensdb::tokens("Canon"), lensdb::tokens("Canon 50mm"), canon), 0.0);
}

TEST(LensLookup, Lenses) {
  const LensDb d = parse_db(R"(
    <lens><maker>Foo</maker><model>Foo 50 a b c d</model><mount>Canon EF</mount>
      <calibration><distortion model="poly3" focal="50" k1="0.01"/></calibration></lens>
    <lens><maker>Foo</maker><model>Foo 50 a b c e</model>
      <calibration><distortion model="poly3" focal="50" k1="0.02"/></calibration></lens>
    <lens><maker>Bar</maker><model>Bar 35mm f/2</model><mount>Nikon F</mount>
      <calibration><distortion model="poly3" focal="35" k1="0.02"/></calibration></lens>)");
  // A score of exactly 0.6 is accepted; on equal scores the earlier wins.
  auto hit = d.find_lens("Foo", "50 a b x y", nullptr);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, &d.profiles[0]);
  // Three of five tokens agree: 50, a and b.
  EXPECT_NEAR(hit->second, 0.6, 1e-15);
  // The mount is written in lower case here and as "Canon EF" in the database, so the next checks
  // also cover the comparison without regard to case.
  lensdb::Camera canon{"Canon", "EOS", "canon ef", 1};
  lensdb::Camera nikon{"Nikon", "D", "Nikon F", 1};
  EXPECT_EQ(d.find_lens("Foo", "50 a b c d", &canon)->second, 1.0);
  // The first profile drops from 1.0 to 0.8 for its mount. The second has no mount and scores 4 of
  // 5, which is also 0.8.
  EXPECT_NEAR(d.find_lens("Foo", "50 a b c d", &nikon)->second, 0.8, 1e-15);
  // Without mounts a profile is never penalised: the second one wins now.
  EXPECT_EQ(d.find_lens("Foo", "50 a b c", &nikon)->first, &d.profiles[1]);
  EXPECT_FALSE(d.find_lens("Foo", "35mm f/2", nullptr));  // makers disagree
  // With no maker given the maker check passes for each profile, so the Bar lens is found by its
  // name alone.
  EXPECT_EQ(d.find_lens(std::nullopt, "35mm f/2", nullptr)->first, &d.profiles[2]);
  EXPECT_FALSE(d.find_lens("Bar", "", nullptr));
}

// Returns a copy because the database it comes from is gone at the end of the function. at(0)
// throws if the fragment gave no profile.
Profile profile(const std::string& body, const std::string& type = "") {
  const LensDb d = parse_db("<lens><maker>M</maker><model>L</model>" + type + "<calibration>" + body +
                         "</calibration></lens>");
  return d.profiles.at(0);
}

TEST(LensLookup, DistortionAndCaByFocalLength) {
  const Profile p = profile(R"(<distortion model="poly3" focal="24" k1="0.02"/>
    <distortion model="poly5" focal="70" k1="-0.01" k2="0.003"/>
    <tca model="linear" focal="24" kr="1.001" kb="0.999"/>)");
  const double x = 0.7;
  const double r24 = 1 - 0.02 + 0.02 * x * x;
  const double r70 = 1 - 0.01 * x * x + 0.003 * x * x * x * x;
  // 35 lies 11 of the 46 mm from 24 to 70, and the two ends use different models, so this only
  // works if ratios are blended and not coefficients.
  EXPECT_NEAR(p.distortion_ratio(35, x), r24 + (11.0 / 46.0) * (r70 - r24), 1e-15);
  // Outside the measured range the end entry is used alone, so exact equality can be expected.
  EXPECT_EQ(p.distortion_ratio(18, x), r24);
  EXPECT_EQ(p.distortion_ratio(100, x), r70);
  EXPECT_EQ(p.tca_ratio(0, 50, x), 1.001);
  EXPECT_EQ(p.tca_ratio(1, 50, x), 1.0);
  EXPECT_EQ(p.tca_ratio(2, 50, x), 0.999);
  const Profile pt = profile(R"(<distortion model="ptlens" focal="24" a="0.01" b="-0.02" c="0.005"/>)");
  EXPECT_NEAR(pt.distortion_ratio(24, 0.5), 0.01 * 0.125 - 0.02 * 0.25 + 0.005 * 0.5 + 1 - 0.01 + 0.02 - 0.005, 1e-15);
}

TEST(LensLookup, VignettingByApertureAndDistance) {
  // The apertures are listed in descending order on purpose of the sort: interpolation would go
  // wrong if the points were used as they come.
  const Profile p = profile(R"(<vignetting model="pa" focal="24" aperture="5.6" k1="-0.1"/>
    <vignetting model="pa" focal="24" aperture="2.8" k1="-0.4"/>
    <vignetting model="pa" focal="24" aperture="2.8" distance="1" k1="-0.9"/>)");
  const double a28 = 1 - 0.4 * 0.25, a56 = 1 - 0.1 * 0.25;
  const double w = (std::log2(4.0) - std::log2(2.8)) / (std::log2(5.6) - std::log2(2.8));
  EXPECT_NEAR(w, 0.515, 1e-3);
  // Without a distance the point measured at 1 must be left out, although it shares focal length
  // and aperture with another.
  EXPECT_NEAR(*p.vignetting_attenuation(24, 4.0, std::nullopt, 0.5), a28 + w * (a56 - a28), 1e-15);
  // With no aperture the point at 2.8 is used, the smallest f-number present.
  EXPECT_NEAR(*p.vignetting_attenuation(24, std::nullopt, std::nullopt, 0.5), a28, 1e-15);
  EXPECT_NEAR(*p.vignetting_attenuation(24, 2.8, 1.0, 0.5), 1 - 0.9 * 0.25, 1e-15);
  EXPECT_FALSE(profile(R"(<distortion model="poly3" focal="24"/>)").vignetting_attenuation(24, 4.0, 1.0, 0.5));
}

TEST(LensLookup, Fits) {
  const auto even = lensdb::model::fit_even4([](double r) { return 1 + 0.1 * r * r; });
  ASSERT_TRUE(even);
  EXPECT_NEAR(even->k[0], 1, 1e-12);
  EXPECT_NEAR(even->k[1], 0.1, 1e-11);
  EXPECT_LT(even->error, 1e-12);
  // A mapping that folds back has no fit.
  EXPECT_FALSE(lensdb::model::fit_even4([](double r) { return 1 - 0.9 * r * r; }));
  // The attenuation is the reciprocal of 1 + 0.2 r², so the fitted gain must return 0.2 as its
  // first coefficient.
  const auto gain = lensdb::model::fit_gain5([](double r) { return std::optional<double>(1 / (1 + 0.2 * r * r)); });
  ASSERT_TRUE(gain);
  EXPECT_NEAR(gain->k[0], 0.2, 1e-10);
  EXPECT_LT(gain->error, 1e-10);
}

TEST(LensLookup, Corrections) {
  const Profile p = profile(R"(<distortion model="poly3" focal="24" k1="0.01"/>
    <tca model="linear" focal="24" kr="1.0005" kb="0.9995"/>
    <vignetting model="pa" focal="24" aperture="2.8" k1="-0.3" k2="0.05"/>)");
  Shot shot;
  shot.focal = 24;
  shot.width = 6000;
  shot.height = 4000;
  const auto c = p.correction(shot);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->warp);
  ASSERT_TRUE(c->vignette);
  EXPECT_NEAR(c->warp->radius, 0.6009, 5e-5);
  EXPECT_EQ(c->warp->center, (geom::Point{0.5, 0.5}));
  EXPECT_FALSE(c->has_stages());
  // The fitted plane reproduces the model: source radius r·δ·tca at r.
  const double d = std::sqrt(1.5 * 1.5 + 1);
  for (int c_ = 0; c_ < 3; ++c_) {
    const auto& k = c->warp->planes[static_cast<std::size_t>(c_)];
    for (double r = 0.05; r < 1; r += 0.1) {
      const double delta = p.distortion_ratio(24, d * r);
      const double want = delta * p.tca_ratio(c_, 24, d * r * delta);
      const double got = k[0] + k[1] * r * r + k[2] * r * r * r * r + k[3] * r * r * r * r * r * r;
      // The difference is multiplied by r because fit_even4 limits the error of the mapped radius,
      // not of the ratio.
      EXPECT_LE(std::abs(got - want) * r, 0.001);
    }
    EXPECT_EQ(k[4], 0);
    EXPECT_EQ(k[5], 0);
  }
  // A side below 2 is refused. The width is restored before the focal length is set to 0, so each
  // check fails for one reason only.
  shot.width = 1;
  EXPECT_FALSE(p.correction(shot));
  shot.width = 6000;
  shot.focal = 0;
  EXPECT_FALSE(p.correction(shot));

  // A fisheye gives no warp from its distortion, but one from its CA.
  const Profile fish = profile(R"(<distortion model="poly3" focal="8" k1="0.1"/>)", "<type>fisheye</type>");
  shot.focal = 8;
  EXPECT_FALSE(fish.correction(shot));
  const Profile fish_ca = profile(R"(<distortion model="poly3" focal="8" k1="0.1"/>
    <tca model="linear" focal="8" kr="1.001" kb="1"/>)", "<type>fisheye</type>");
  const auto fc = fish_ca.correction(shot);
  ASSERT_TRUE(fc && fc->warp);
  // The fisheye's distortion ratio is held at 1, so the red plane is just the constant 1.001.
  EXPECT_NEAR(fc->warp->planes[0][0], 1.001, 1e-9);
  EXPECT_NEAR(fc->warp->planes[1][0], 1.0, 1e-9);
  // Distortion so strong that the mapping folds back: no warp.
  const Profile folding = profile(R"(<distortion model="poly3" focal="8" k1="-0.5"/>)");
  // With k1 = -0.5 the mapping x (1.5 - 0.5 x²) peaks at x = 1, well before the corner at about
  // 1.80. There is no vignetting either, so the whole correction is absent.
  EXPECT_FALSE(folding.correction(shot));
}

TEST(LensLookup, CorrectionsOfThePublicDatabaseFitWithinTheirLimits) {
  const auto folder = base::testing::corpus_dir() / "lensfun" / "version_1";
  if (!std::filesystem::is_directory(folder)) {
    // Where the CI variable is set a missing corpus is a failure; elsewhere the test is only
    // skipped.
    if (std::getenv("CI")) FAIL() << "corpus missing: " << folder;
    GTEST_SKIP() << "no corpus at " << folder;
  }
  const auto loaded = LensDb::load_dir(folder);
  ASSERT_TRUE(loaded);
  const LensDb& d = loaded->first;
  // A real match: camera and lens as a raw file's metadata names them.
  const lensdb::Camera* cam = d.find_camera("NIKON CORPORATION", "NIKON D750");
  ASSERT_TRUE(cam);
  const auto lens = d.find_lens("Nikon", "Nikon AF-S Nikkor 24-70mm f/2.8G ED", cam);
  ASSERT_TRUE(lens);
  EXPECT_GE(lens->second, 0.6);
  int warps = 0, vignettes = 0;
  for (const Profile& p : d.profiles) {
    // Takes the first focal length the profile was measured at. The last branch relies on a
    // profile without distortion and colour data having at least one vignetting point.
    const double focal = !p.distortion.empty() ? p.distortion.front().first
                         : !p.tca.empty()      ? p.tca.front().first
                                               : p.vignetting.front().focal;
    Shot shot;
    shot.focal = focal;
    shot.width = 6000;
    shot.height = 4000;
    shot.aperture = 4.0;
    const auto c = p.correction(shot);
    if (!c) continue;
    if (c->warp) {
      ++warps;
      // The shot has no crop factor, so the scale s in correction is 1 and this equals its d.
      const double d2 = std::sqrt(p.aspect_ratio * p.aspect_ratio + 1);
      for (int i = 1; i < 64; ++i) {
        // These radii fall halfway between the 65 fitting samples, where the fit itself never
        // measured its error. That is why the limit below is 0.0015 and not 0.001.
        const double r = (i + 0.5) / 64;
        const double delta = p.distortion_ratio(focal, d2 * r);
        const double want = delta * p.tca_ratio(1, focal, d2 * r * delta);
        const auto& k = c->warp->planes[1];
        const double got = k[0] + k[1] * r * r + k[2] * std::pow(r, 4) + k[3] * std::pow(r, 6);
        ASSERT_LE(std::abs(got - want) * r, 0.0015) << p.models.front();
      }
    }
    if (c->vignette) ++vignettes;
  }
  // Rejected profiles are skipped silently above, so these totals are what catches a change that
  // makes many fits fail.
  EXPECT_GT(warps, 800);
  EXPECT_GT(vignettes, 200);
}

}  // namespace
