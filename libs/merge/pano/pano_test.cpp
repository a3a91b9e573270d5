// The panorama stitcher: its measurements, pair rules, cameras, gains,
// blend and finishing on small worked cases, and whole stitches of views
// rendered from a painted sphere through known cameras.
#include "merge/pano/pano.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "base/parallel.hpp"
#include "base/testing.hpp"
#include "merge/output.hpp"
#include "merge/align.hpp"
#include "raw/dngwrite.hpp"
#include "tiff/tiff.hpp"
#include "merge/pano/blend.hpp"
#include "merge/pano/finish.hpp"
#include "merge/testing.hpp"
#include "codecs/codecs.hpp"
#include "raster/resample.hpp"

namespace {

using namespace merge::pano;
using camera::Camera;
using project::Projection;
using merge::frame::Frame;
constexpr double pi = std::numbers::pi;

Frame blank(std::uint64_t w, std::uint64_t h) {
  Frame f;
  f.clip_level = 100.0f;
  f.image = raster::Image<raster::Rgb>{raster::Pixels<raster::Rgb>(w * h, raster::Rgb{0.2f, 0.2f, 0.2f}), w, h};
  return f;
}

merge::linalg::M3 yaw(double deg) {
  const double a = -deg * pi / 180, c = std::cos(a), s = std::sin(a);
  return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
}
merge::linalg::M3 mul(const merge::linalg::M3& a, const merge::linalg::M3& b) {
  merge::linalg::M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}
merge::linalg::M3 roll(double deg) {
  const double a = deg * pi / 180, c = std::cos(a), s = std::sin(a);
  return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

TEST(PanoProject, MeasurementsOfOneFrame) {
  std::vector<Frame> frames;
  frames.push_back(blank(6000, 4000));
  const camera::Cameras cams{Camera{5000, yaw(0), {3000, 2000}}};
  const auto f = fov(frames, cams);
  EXPECT_NEAR(f[0], 61.9275, 1e-4);
  EXPECT_NEAR(f[1], 43.6028, 1e-4);
  struct Case {
    Projection p;
    std::array<double, 4> b;
  };
  for (const auto& c : {Case{Projection::Perspective, {-3000, -2000, 3000, 2000}},
                        Case{Projection::Spherical, {-2702.0975, -1902.5319, 2702.0975, 1902.5319}},
                        Case{Projection::Cylindrical, {-2702.0975, -2000, 2702.0975, 2000}}}) {
    const auto b = bounds(frames, cams, c.p, 5000);
    ASSERT_TRUE(b);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR((*b)[k], c.b[k], 1e-4) << project::to_json(c.p);
  }
  EXPECT_EQ(choose_projection(frames, cams), Projection::Perspective);
  // Behind the perspective plane there are no bounds.
  const camera::Cameras behind{Camera{5000, yaw(90), {3000, 2000}}};
  EXPECT_FALSE(bounds(frames, behind, Projection::Perspective, 5000));
}

TEST(PanoProject, WideRowIsCylindricalAndTextsRoundTrip) {
  std::vector<Frame> frames;
  camera::Cameras cams;
  // Frames of 40° × ~40° every 22° from 0 to 110°: about 150° × 40°.
  for (int k = 0; k < 6; ++k) {
    frames.push_back(blank(1000, 1000));
    cams.push_back(Camera{500 / std::tan(20 * pi / 180), yaw(-55 + 22 * k), {500, 500}});
  }
  const auto f = fov(frames, cams);
  EXPECT_NEAR(f[0], 150, 0.5);
  EXPECT_EQ(choose_projection(frames, cams), Projection::Cylindrical);
  for (const auto* t : {"auto", "spherical", "cylindrical", "perspective"}) {
    const auto p = project::from_json(t);
    ASSERT_TRUE(p);
    EXPECT_EQ(project::to_json(*p), t);
  }
  EXPECT_FALSE(project::from_json("Spherical"));
  // The grid of plane points gives plane_to_ray's rays to the bit.
  const std::vector<double> xs{-1234.5, -0.5, 0.5, 777.25, 3000.5}, ys{-600.5, 0.5, 412.75};
  for (const auto p : {Projection::Auto, Projection::Spherical, Projection::Cylindrical, Projection::Perspective}) {
    const project::PlaneGrid grid(p, xs, ys, 1234.5);
    for (std::size_t u = 0; u < xs.size(); ++u)
      for (std::size_t v = 0; v < ys.size(); ++v)
        EXPECT_EQ(grid.ray(u, v), project::plane_to_ray(p, {xs[u], ys[v]}, 1234.5)) << project::to_json(p);
  }
  for (const auto p : {Projection::Spherical, Projection::Cylindrical, Projection::Perspective}) {
    for (const geom::Point q : {geom::Point{0, 0}, {300, -200}, {-1200, 700}}) {
      const auto back = project::ray_to_plane(p, project::plane_to_ray(p, q, 1000), 1000);
      ASSERT_TRUE(back);
      EXPECT_NEAR(back->x, q.x, 1e-9);
      EXPECT_NEAR(back->y, q.y, 1e-9);
    }
  }
  EXPECT_EQ(median({3, 1, 2, 4}), 3);
  EXPECT_EQ(median({5}), 5);
  EXPECT_EQ(median({}), 1.0);
}

TEST(PanoCamera, PairRulesAndComponents) {
  // 11 matches are too few; 12 consistent ones make a pair.
  for (const std::size_t n : {11u, 12u}) {
    merge::features::Features a, b;
    std::uint64_t seed = 3;
    for (std::size_t k = 0; k < n; ++k) {
      const float x = 40.0f + 37.0f * static_cast<float>(k % 4), y = 30.0f + 41.0f * static_cast<float>(k / 4);
      a.keypoints.push_back({x, y, 0, 1, 0});
      b.keypoints.push_back({x + 5.5f, y - 2.0f, 0, 1, 0});
      std::array<float, 64> d{};
      for (float& v : d) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<float>(seed >> 40) / 16777216.0f - 0.5f;
      }
      a.descriptors.push_back(d);
      b.descriptors.push_back(d);
    }
    const auto p = camera::pair_test(a, b, 0.5, 0.5, 0, 1);
    EXPECT_EQ(p.has_value(), n == 12) << n;
    if (p) {
      EXPECT_EQ(p->inliers.size(), 12u);
      EXPECT_NEAR(p->inliers[0].second.x - p->inliers[0].first.x, 11.0, 1e-6);  // frame pixels: work ÷ 0.5
    }
  }
  EXPECT_FALSE(camera::accepted(20, 40));
  EXPECT_TRUE(camera::accepted(21, 40));
  EXPECT_TRUE(camera::accepted(39, 100));
  EXPECT_FALSE(camera::accepted(38, 100));
  std::vector<camera::PairMatch> pairs(2);
  pairs[0].i = 0, pairs[0].j = 1;
  pairs[1].i = 2, pairs[1].j = 3;
  EXPECT_EQ(camera::largest_component(4, pairs), (std::vector<std::size_t>{2, 3}));
  EXPECT_TRUE(camera::largest_component(0, {}).empty());
}

geom::homography::Homography rotation_homography(double fi, double fj, const merge::linalg::M3& r) {
  geom::homography::Homography h;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) h.m[a * 3 + b] = r[a][b] * (a < 2 ? fj : 1.0) / (b < 2 ? fi : 1.0);
  return h;
}

TEST(PanoCamera, FocalsFromHomographiesAndMetadata) {
  const auto shift = geom::homography::Homography{{1, 0, 100, 0, 1, 0, 0, 0, 1}};
  const auto none = camera::focals_from_homography(shift.m);
  EXPECT_FALSE(none.ok_i);
  EXPECT_FALSE(none.ok_j);
  const auto h = rotation_homography(3000, 3000, yaw(20));
  const auto f = camera::focals_from_homography(h.m);
  ASSERT_TRUE(f.ok_i && f.ok_j);
  EXPECT_NEAR(f.f_i, 3000, 1e-6);
  EXPECT_NEAR(f.f_j, 3000, 1e-6);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes{{6000, 4000}, {6000, 4000}};
  std::vector<camera::PairMatch> pairs(1);
  pairs[0].i = 0, pairs[0].j = 1;
  // The pair's own homography, so that its centred form is the pure shift.
  pairs[0].homography = geom::homography::Homography{{1, 0, 100, 0, 1, 0, 0, 0, 1}};
  EXPECT_NEAR(initial_focal({0, 1}, sizes, pairs, std::nullopt), 6420, 1e-9);
  EXPECT_NEAR(initial_focal({0, 1}, sizes, pairs, 24.0), 4000, 1e-9);
  EXPECT_NEAR(initial_focal({0, 1}, sizes, pairs, 0.5), 6420, 1e-9);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> small{{4000, 3000}, {4000, 3000}};
  EXPECT_NEAR(initial_focal({0, 1}, small, pairs, 1.5), 166.6666667, 1e-6);
  pairs[0].homography = camera::centred(h, 6000, 4000, 6000, 4000).inverse().value();
  // (centred the other way round: T(w/2) · Hc · T(−w/2))
  pairs[0].homography = geom::homography::Homography{{1, 0, 3000, 0, 1, 2000, 0, 0, 1}}
                            .mul(h)
                            .mul(geom::homography::Homography{{1, 0, -3000, 0, 1, -2000, 0, 0, 1}});
  EXPECT_NEAR(initial_focal({0, 1}, sizes, pairs, std::nullopt), 3000, 1e-6);
}

TEST(PanoCamera, ReferenceIsTheFrameWithMostInliers) {
  auto pair = [](std::size_t i, std::size_t j, std::size_t k) {
    camera::PairMatch p;
    p.i = i, p.j = j;
    p.inliers.resize(k);
    p.levels.resize(k);
    return p;
  };
  EXPECT_EQ(camera::reference_frame({0, 1, 2}, {pair(0, 1, 50), pair(1, 2, 40)}), 1u);
  EXPECT_EQ(camera::reference_frame({0, 1, 2}, {pair(0, 1, 50), pair(1, 2, 50), pair(0, 2, 10)}), 1u);
  EXPECT_EQ(camera::reference_frame({0, 1, 2}, {pair(0, 1, 20), pair(1, 2, 20)}), 1u);
  EXPECT_EQ(camera::reference_frame({0, 1, 2, 3}, {pair(0, 1, 30), pair(2, 3, 30)}), 0u);
}

TEST(PanoCamera, InitialCamerasChainThroughThePairs) {
  // Frame 1 has the most inliers and is the reference; the pair (0, 1) is
  // used backwards through its inverse, (1, 2) forwards.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes(3, {800, 600});
  const auto to_pixels = [](const geom::homography::Homography& hc) {
    return geom::homography::Homography{{1, 0, 400, 0, 1, 300, 0, 0, 1}}.mul(hc).mul(
        geom::homography::Homography{{1, 0, -400, 0, 1, -300, 0, 0, 1}});
  };
  auto pair = [&](std::size_t i, std::size_t j, double from, double to, std::size_t k) {
    camera::PairMatch p;
    p.i = i, p.j = j;
    p.inliers.resize(k);
    p.levels.resize(k);
    // Camera j's rotation times camera i's transposed, for pure yaws.
    p.homography = to_pixels(rotation_homography(700, 700, yaw(to - from)));
    return p;
  };
  const std::vector<camera::PairMatch> pairs{pair(0, 1, -20, 0, 60), pair(1, 2, 0, 15, 50)};
  const auto cams = camera::initial_cameras({0, 1, 2}, sizes, 3, pairs, 700);
  ASSERT_TRUE(cams[0] && cams[1] && cams[2]);
  EXPECT_EQ(cams[1]->rotation, yaw(0));
  for (const auto& [k, deg] : {std::pair{0, -20.0}, std::pair{2, 15.0}})
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) EXPECT_NEAR(cams[k]->rotation[a][b], yaw(deg)[a][b], 1e-9) << k;
  EXPECT_EQ(cams[2]->center, (std::array<double, 2>{400, 300}));
  EXPECT_TRUE(camera::initial_cameras({}, sizes, 3, pairs, 700)[1] == std::nullopt);
}

TEST(PanoTiles, RectangleAlignedToTheGridAndTentWeights) {
  Frame f = blank(400, 300);
  const Camera cam{350, yaw(10), {200, 150}};
  Geometry g;
  g.focal = 350;
  g.ox = -300;
  g.oy = -200;
  g.unit = 8;
  g.canvas_width = 640;
  g.canvas_height = 400;
  const auto t = render_tile(f, cam, Projection::Spherical, g);
  ASSERT_TRUE(t);
  for (const auto v : {t->x0, t->y0, t->x0 + t->width, t->y0 + t->height}) EXPECT_EQ(v % 8, 0u);
  EXPECT_LE(t->x0 + t->width, 640u);
  EXPECT_LE(t->y0 + t->height, 400u);
  float most = 0;
  for (const float w : t->weight) {
    most = std::max(most, w);
    EXPECT_TRUE(w == 0 || w >= 0.000001f);
  }
  EXPECT_GT(most, 0.99f);
  EXPECT_FALSE(render_tile(f, std::nullopt, Projection::Spherical, g));
  EXPECT_FALSE(render_tile(f, Camera{350, yaw(100), {200, 150}}, Projection::Perspective, g));
  g.ox = 5000;  // the footprint lies wholly left of the canvas
  EXPECT_FALSE(render_tile(f, cam, Projection::Spherical, g));
}

TEST(PanoCamera, BundleAdjustmentRules) {
  // Zero residuals: nothing improves, the cameras come back as they were.
  camera::Cameras same{Camera{1000, yaw(0), {500, 400}}, Camera{1000, yaw(0), {500, 400}}};
  camera::PairMatch p;
  p.i = 0, p.j = 1;
  for (int k = 0; k < 30; ++k) {
    const geom::Point q{100.0 + 20 * k, 50.0 + 11 * k};
    p.inliers.push_back({q, q});
    p.levels.push_back(0);
  }
  const auto a = camera::bundle_adjust(same, {p}, 0, 60);
  EXPECT_EQ(a.cameras, same);
  EXPECT_EQ(a.iterations, 1u);
  EXPECT_EQ(a.rms_before, 0.0);
  EXPECT_EQ(a.rms_after, 0.0);
  // Behind the other camera: 1000 per component.
  const Camera front{1000, yaw(0), {500, 400}};
  const Camera back{1000, yaw(180), {500, 400}};
  const auto r = camera::residual(front, back, {500, 400}, {500, 400});
  for (const double v : r) EXPECT_EQ(v, 1000);
  EXPECT_EQ(camera::huber(1000), 1998);
  // Observation budget: 15 fine inliers of 200 → all 200, step 3 → 67.
  camera::PairMatch big;
  big.i = 0, big.j = 1;
  big.inliers.resize(200);
  big.levels.assign(200, 2);
  for (int k = 0; k < 15; ++k) big.levels[k * 10] = 0;
  EXPECT_EQ(camera::observations(same, {big}, 60).size(), 67u);
  big.levels[5] = 1;
  EXPECT_EQ(camera::observations(same, {big}, 60).size(), 16u);
  // A rotated second camera is recovered; the reference keeps its rotation.
  const Camera c0{800, yaw(3), {400, 300}};
  const Camera c1{800, yaw(25), {400, 300}};
  camera::PairMatch m;
  m.i = 0, m.j = 1;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const geom::Point b{300.0 + 30 * x, 80.0 + 60 * y};
      const auto ray = project::pixel_to_ray(c1, b);
      const auto a0 = project::ray_to_pixel(c0, ray);
      m.inliers.push_back({*a0, b});
      m.levels.push_back(0);
    }
  const camera::Cameras start{Camera{700, yaw(3), {400, 300}}, Camera{700, yaw(21), {400, 300}}};
  const auto fit = camera::bundle_adjust(start, {m}, 0, 60);
  EXPECT_EQ(fit.cameras[0]->rotation, start[0]->rotation);
  EXPECT_NEAR(fit.cameras[0]->focal, 800, 1);
  EXPECT_NEAR(fit.cameras[1]->focal, 800, 1);
  EXPECT_LT(fit.rms_after, 0.01);
  EXPECT_GT(fit.rms_before, 1);
  // Views of focal 0.5 started at 1.5: a step below 1.0 stops at 1.0.
  const Camera t0{0.5, yaw(0), {0, 0}}, t1{0.5, yaw(20), {0, 0}};
  camera::PairMatch tiny;
  tiny.i = 0, tiny.j = 1;
  for (int y = -3; y <= 3; ++y)
    for (int x = -3; x <= 3; ++x) {
      const geom::Point b{0.05 * x, 0.05 * y};
      tiny.inliers.push_back({*project::ray_to_pixel(t0, project::pixel_to_ray(t1, b)), b});
      tiny.levels.push_back(0);
    }
  const camera::Cameras wide{Camera{1.5, yaw(0), {0, 0}}, Camera{1.5, yaw(20), {0, 0}}};
  const auto floor = camera::bundle_adjust(wide, {tiny}, 0, 60);
  EXPECT_GE(floor.cameras[0]->focal, 1.0);
  EXPECT_EQ(floor.cameras[1]->focal, 1.0);
}

TEST(PanoCamera, StraighteningLevelsThePanAxis) {
  // Two cameras panned by θ about a tilted axis, above and below the angle
  // (about 3.62°) where the mean axes take over from the eigenvector: both
  // come out turning about the world's y axis.
  for (const double theta : {5.0, 3.0, 40.0}) {
    const auto tilt = roll(4);
    camera::Cameras cams{Camera{1000, mul(yaw(0), tilt), {0, 0}}, Camera{1000, mul(yaw(theta), tilt), {0, 0}}};
    camera::straighten(cams);
    const auto& a = cams[0]->rotation;
    const auto& b = cams[1]->rotation;
    const double yy = a[0][1] * b[0][1] + a[1][1] * b[1][1] + a[2][1] * b[2][1];
    EXPECT_NEAR(yy, 1, 1e-12) << theta;
  }
  camera::Cameras one{Camera{1000, mul(roll(10), yaw(30)), {0, 0}}};
  camera::straighten(one);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(one[0]->rotation[a][b], a == b ? 1 : 0, 1e-12);
}

Tile flat_tile(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h, float v) {
  Tile t;
  t.x0 = x0, t.y0 = y0, t.width = w, t.height = h;
  t.pixels.assign(w * h, raster::Rgb{v, v, v});
  t.weight.assign(w * h, 1.0f);
  return t;
}

TEST(PanoGains, CouplingAndWorkedExample) {
  std::vector<Frame> frames;
  frames.push_back(blank(1, 1));
  frames.push_back(blank(1, 1));
  // 10 × 10 overlap → 25 lattice points; 20 × 10 → 50; 22 × 10 → 55.
  struct Case {
    std::uint64_t w;
    bool coupled;
  };
  for (const auto& c : {Case{20, false}, Case{22, true}}) {
    std::vector<std::optional<Tile>> tiles{flat_tile(0, 0, c.w, 10, 1.0f), flat_tile(0, 0, c.w, 10, 2.0f)};
    std::vector<double> gains{1, 1};
    compensate_gains(tiles, gains, frames);
    if (c.coupled) {
      EXPECT_NEAR(gains[0], 1.19910, 1e-5);
      EXPECT_NEAR(gains[1], 0.60179, 1e-5);
    } else {
      EXPECT_EQ(gains, (std::vector<double>{1, 1}));
    }
  }
  // A 5 × 3 overlap has a 3 × 2 lattice: one tile of 5 × 3 repeated
  // vertically 12 times gives 3 × 24 = 72 > 50 samples at the first of its
  // columns only when all three columns count.
  std::vector<std::optional<Tile>> narrow{flat_tile(0, 0, 5, 34, 1.0f), flat_tile(0, 0, 5, 34, 2.0f)};
  std::vector<double> g2{1, 1};
  compensate_gains(narrow, g2, frames);  // 3 × 17 = 51 samples
  EXPECT_NEAR(g2[0], 1.19910, 1e-5);
  std::vector<std::optional<Tile>> narrower{flat_tile(0, 0, 4, 34, 1.0f), flat_tile(0, 0, 4, 34, 2.0f)};
  std::vector<double> g3{1, 1};
  compensate_gains(narrower, g3, frames);  // 2 × 17 = 34 samples
  EXPECT_EQ(g3, (std::vector<double>{1, 1}));
  // A solution with a negative gain (a tile of negative values) is
  // refused as a whole: every frame keeps its initial gain.
  std::vector<std::optional<Tile>> negative{flat_tile(0, 0, 22, 10, 1.0f), flat_tile(0, 0, 22, 10, -0.5f)};
  std::vector<double> g5{1, 1};
  compensate_gains(negative, g5, frames);
  EXPECT_EQ(g5, (std::vector<double>{1, 1}));
  // Equal means in both directions keep gains of 1.
  std::vector<std::optional<Tile>> t4{flat_tile(0, 0, 40, 40, 1.0f), flat_tile(20, 0, 40, 40, 1.0f)};
  std::vector<double> g4{1, 1};
  compensate_gains(t4, g4, frames);
  EXPECT_NEAR(g4[0], 1, 1e-12);
  EXPECT_NEAR(g4[1], 1, 1e-12);
}

TEST(PanoBlend, FiltersAndPushPull) {
  auto row = blend::Buf::make(5, 1, 1);
  row.data = {0, 1, 2, 3, 4};
  const auto d = blend::down(row);
  EXPECT_EQ(d.width, 3u);
  EXPECT_FLOAT_EQ(d.data[2], 0.0625f * 2 + 0.25f * 3 + 0.375f * 4 + 0.25f * 4 + 0.0625f * 4);
  auto ab = blend::Buf::make(2, 1, 1);
  ab.data = {1, 5};
  const auto u = blend::up(ab, 4, 1);
  EXPECT_EQ(std::vector<float>(u.data.begin(), u.data.end()), (std::vector<float>{1, 2, 4, 5}));
  // One full tile comes back unchanged.
  blend::Blender b(32, 16, 2);
  auto img = blend::Buf::make(32, 16, 3);
  for (std::size_t k = 0; k < img.data.size(); ++k) img.data[k] = static_cast<float>((k * 7919) % 101) / 50.0f;
  auto w = blend::Buf::make(32, 16, 1);
  std::fill(w.data.begin(), w.data.end(), 1.0f);
  const auto copy = img.data;
  b.add(0, 0, std::move(img), std::move(w));
  const auto out = std::move(b).finish();
  for (std::size_t k = 0; k < copy.size(); ++k) ASSERT_NEAR(out.data[k], copy[k], 1e-5);
  // A single valid pixel fills every hole.
  auto holes = blend::Buf::make(9, 7, 2);
  std::vector<float> mask(63, 0.0f);
  mask[20] = 1.0f;
  holes.data[40] = 3.0f;
  holes.data[41] = -2.0f;
  blend::push_pull(holes, mask);
  for (std::size_t k = 0; k < 63; ++k) {
    ASSERT_NEAR(holes.data[2 * k], 3.0f, 1e-4);
    ASSERT_NEAR(holes.data[2 * k + 1], -2.0f, 1e-4);
  }
}

TEST(PanoFinish, WarpFillAndCrop) {
  const auto scene = merge::testing::scene(60, 40);
  raster::Image<float> half{raster::Pixels<float>(60 * 40, 1.0f), 60, 40};
  for (std::uint64_t x = 0; x < 60; ++x) half.pixels[x] = 0.0f;
  for (const double amount : {0.0, -1.0}) {
    const auto [i, c] = finish::boundary_warp(scene, half, amount);
    EXPECT_EQ(i, scene);
    EXPECT_EQ(c, half);
  }
  EXPECT_EQ(finish::boundary_warp(scene, half, 5.0), finish::boundary_warp(scene, half, 1.0));
  // Amount 1: a column covered on rows 10 … 89 of 100 is stretched so that
  // output row 0 samples row 10.4 and row 99 samples row 89.6.
  {
    const auto rows = raster::Image<raster::Rgb>::from_fn(5, 100, [](std::uint64_t, std::uint64_t y) {
      const float v = static_cast<float>(y) + 0.5f;
      return raster::Rgb{v, v, v};
    });
    raster::Image<float> band{raster::Pixels<float>(5 * 100, 0.0f), 5, 100};
    for (std::uint64_t y = 10; y < 90; ++y)
      for (std::uint64_t x = 0; x < 5; ++x) band.pixels[y * 5 + x] = 1.0f;
    const auto [img, cov] = finish::stretch(rows, band, true, 1.0);
    EXPECT_NEAR(img.pixels[0][0], 10.4f, 1e-4);
    EXPECT_NEAR(img.pixels[99 * 5][0], 89.6f, 1e-4);
    EXPECT_NEAR(cov.pixels[0], 0.9f, 1e-5);  // between rows 9 and 10
  }
  // Radius 1 below 80 lines, ⌊n / 40⌋ beyond: a single shifted column shows
  // in its neighbours' smoothed extents.
  for (const auto& [n, r] : {std::pair{60ull, 1ull}, std::pair{200ull, 5ull}}) {
    raster::Image<float> cov{raster::Pixels<float>(n * 10, 1.0f), n, 10};
    cov.pixels[0 * n + n / 2] = 0.0f;  // the middle column starts one row down
    const auto e = finish::edges(cov, true);
    ASSERT_TRUE(e);
    EXPECT_GT(e->first[n / 2 + r], 0.0) << n;
    EXPECT_EQ(e->first[n / 2 + r + 1], 0.0) << n;
  }
  // Edge fill.
  const raster::Image<raster::Rgb> img{raster::Pixels<raster::Rgb>{{0.5f, 0.5f, 0.5f}, {0.2f, 0.2f, 0.2f},
                                                                  {0.3f, 0.3f, 0.3f}, {0.1f, 0.1f, 0.1f}},
                                       4, 1};
  const auto filled = finish::fill_edges(img, {0.999f, 0.0f, 0.5f, 1.0f});
  EXPECT_EQ(filled.pixels[0], img.pixels[0]);
  EXPECT_EQ(filled.pixels[3], img.pixels[3]);
  const float f1 = filled.pixels[1][0];
  EXPECT_GT(f1, 0.05f);
  EXPECT_LT(f1, 0.55f);
  // Auto crop: blocks of 2 at 3000 wide, 1 at 1500; equal areas → upper.
  for (const auto& [w, block] : {std::pair{3000ull, 2ull}, std::pair{1500ull, 1ull}}) {
    raster::Image<float> cov{raster::Pixels<float>(w * 4, 1.0f), w, 4};
    cov.pixels[w + 101] = 0.5f;  // row 1, column 101
    const auto r = finish::auto_crop(cov);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], block == 2 ? 102u : 102u);
    EXPECT_EQ((*r)[2], w - 102);
  }
  raster::Image<float> two{raster::Pixels<float>(10 * 9, 0.0f), 10, 9};
  for (std::uint64_t y : {1ull, 2ull, 6ull, 7ull})
    for (std::uint64_t x = 2; x < 8; ++x) two.pixels[y * 10 + x] = 1.0f;
  EXPECT_EQ(finish::auto_crop(two), (std::array<std::uint64_t, 4>{2, 1, 6, 2}));
  EXPECT_FALSE(finish::auto_crop(raster::Image<float>{raster::Pixels<float>(4, 0.5f), 2, 2}));
  // On ragged coverages the crop is as large as the largest covered
  // rectangle a brute-force search finds, and lies inside the coverage.
  std::uint64_t seed = 5;
  for (int round = 0; round < 5; ++round) {
    const std::uint64_t w = 23, h = 17;
    raster::Image<float> cov{raster::Pixels<float>(w * h, 1.0f), w, h};
    for (int k = 0; k < 12; ++k) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      cov.pixels[(seed >> 33) % (w * h)] = 0.0f;
    }
    std::uint64_t best = 0;
    for (std::uint64_t y0 = 0; y0 < h; ++y0)
      for (std::uint64_t x0 = 0; x0 < w; ++x0)
        for (std::uint64_t y1 = y0 + 1; y1 <= h; ++y1)
          for (std::uint64_t x1 = x0 + 1; x1 <= w; ++x1) {
            bool full = true;
            for (std::uint64_t y = y0; y < y1 && full; ++y)
              for (std::uint64_t x = x0; x < x1 && full; ++x) full = cov.pixels[y * w + x] >= 0.999f;
            if (full) best = std::max(best, (x1 - x0) * (y1 - y0));
          }
    const auto r = finish::auto_crop(cov);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[2] * (*r)[3], best);
    for (std::uint64_t y = (*r)[1]; y < (*r)[1] + (*r)[3]; ++y)
      for (std::uint64_t x = (*r)[0]; x < (*r)[0] + (*r)[2]; ++x) ASSERT_EQ(cov.pixels[y * w + x], 1.0f);
  }
}

TEST(PanoDriver, GeometryAndEarlyErrors) {
  const auto g = geometry({0, 0, 20000, 5000}, 1000, 40);
  EXPECT_EQ(g.width, 12651u);
  EXPECT_EQ(g.height, 3164u);
  EXPECT_EQ(g.levels, 7u);
  EXPECT_EQ(g.canvas_width, 12672u);
  EXPECT_EQ(g.canvas_height, 3200u);
  EXPECT_EQ(depth(4000, 1200), 7u);
  EXPECT_EQ(depth(100, 80), 3u);
  EXPECT_EQ(depth(20, 500), 1u);
  const auto g2 = geometry({0, 0, 3999, 1199}, 1000, 40);
  EXPECT_EQ(g2.canvas_width, 4096u);
  EXPECT_EQ(g2.canvas_height, 1280u);
  EXPECT_NEAR(geometry({0, 0, 1e5, 1e5}, 1, 0).scale, std::sqrt(0.1e6 / 1e10), 1e-12);
  EXPECT_NEAR(geometry({0, 0, 1e5, 1e5}, 1, 1000).scale, std::sqrt(4e8 / 1e10), 1e-12);
  EXPECT_EQ(geometry({0, 0, 100, 100}, 1, 40).scale, 1.0);
  int calls = 0;
  std::vector<Frame> one;
  one.push_back(blank(10, 10));
  const auto r = stitch(std::move(one), {}, [&](float, std::string_view) { return ++calls, true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "1 photo(s) selected; at least 2 are needed");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(too_wide(211.6).message(), "the field of view (212°) is too wide for a perspective projection");
  // Equal weights: the lower index owns the pixel.
  std::vector<std::optional<Tile>> tiles{std::nullopt, std::nullopt, flat_tile(0, 0, 4, 4, 1), std::nullopt,
                                         std::nullopt, flat_tile(2, 0, 4, 4, 1)};
  const auto labels = seam_labels(tiles, 8, 4);
  EXPECT_EQ(labels[3], 2);
  EXPECT_EQ(labels[5], 5);
  EXPECT_EQ(labels[7], 0xFFFF);
}

using merge::testing::Sphere;

constexpr std::uint64_t fw = 800, fh = 600;
constexpr double focal = 700;

// The camera the views are rendered through: 800 × 600 at f = 700 for most
// tests, the full 1600 × 1200 at f = 1400 where the registration's precision
// is measured.
struct Rig {
  std::uint64_t w = fw, h = fh;
  double f = focal;
};
constexpr Rig full{1600, 1200, 1400};

Frame view(const Sphere& s, const merge::linalg::M3& r, float k = 1.0f, Rig rig = {}) {
  Frame f;
  f.clip_level = 100.0f;
  f.image = merge::testing::sphere_view(s, r, rig.w, rig.h, rig.f, k);
  return f;
}

double angle(const merge::linalg::M3& a, const merge::linalg::M3& b) {
  double tr = 0;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) tr += a[i][k] * b[i][k];  // trace of a · bᵀ
  return std::acos(std::clamp((tr - 1) / 2, -1.0, 1.0)) * 180 / pi;
}

// tilt_of: the angle in degrees between the recovered world's vertical and
// the painted one, seen through one camera's estimated and true rotation.
double tilt_of(const merge::linalg::M3& est, const merge::linalg::M3& truth) {
  // The recovered y axis in camera terms is column 1 of est; in painted
  // world terms truthᵀ · that.
  const merge::linalg::V3 c{est[0][1], est[1][1], est[2][1]};
  double y = 0;
  for (int k = 0; k < 3; ++k) y += truth[k][1] * c[k];
  return std::acos(std::clamp(std::abs(y), 0.0, 1.0)) * 180 / pi;
}

// pan_axis_tilt: the angle in degrees between the world's y axis and the
// axis about which the second camera is turned from the first.
double pan_axis_tilt(const merge::linalg::M3& a, const merge::linalg::M3& b) {
  merge::linalg::M3 m{};  // aᵀ · b
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) m[i][j] += a[k][i] * b[k][j];
  const merge::linalg::V3 axis{m[2][1] - m[1][2], m[0][2] - m[2][0], m[1][0] - m[0][1]};
  const double len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  return std::acos(std::clamp(std::abs(axis[1]) / len, 0.0, 1.0)) * 180 / pi;
}

struct Stitched {
  PanoResult result;
  std::vector<std::string> stages;
  std::vector<float> fractions;
};

Stitched run(std::vector<Frame> frames, const PanoOptions& o = {}) {
  Stitched s;
  auto r = stitch(std::move(frames), o, [&](float f, std::string_view t) {
    s.stages.emplace_back(t);
    s.fractions.push_back(f);
    return true;
  });
  EXPECT_TRUE(r) << r.error().message();
  if (r) s.result = std::move(*r);
  return s;
}

TEST(PanoStitch, RenderedViewsRecoverTheirCameras) {
  const Sphere sphere;
  const std::array<double, 5> yaws{0, 22, 44, 66, 88};
  auto frames_of = [&](double tilt, int brighter) {
    std::vector<Frame> frames;
    for (int k = 0; k < 5; ++k) frames.push_back(view(sphere, mul(yaw(yaws[k]), roll(tilt)), k == brighter ? 1.3f : 1.0f));
    return frames;
  };
  PanoOptions o;
  o.auto_crop = true;
  auto s = run(frames_of(0, 2), o);
  const auto& r = s.result;
  ASSERT_EQ(r.used, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  for (const auto k : r.used) EXPECT_NEAR(r.cameras[k]->focal, focal, 0.01 * focal);
  for (int k = 0; k + 1 < 5; ++k) EXPECT_NEAR(angle(r.cameras[k + 1]->rotation, r.cameras[k]->rotation), 22, 0.05);
  EXPECT_LT(r.rms_px, 0.5);
  EXPECT_NEAR(r.gains[2] / r.gains[0], 1 / 1.3, 0.01 / 1.3);
  EXPECT_EQ(r.projection, Projection::Cylindrical);
  // The stages in order.
  const std::vector<std::string> stages{"Finding features", "Matching", "Aligning", "Aligning", "Projecting",
                                        "Exposure compensation", "Blending", "Blending", "Blending", "Blending",
                                        "Blending", "Blending", "Finishing"};
  EXPECT_EQ(s.stages, stages);
  EXPECT_FLOAT_EQ(s.fractions[7], 0.7f + 0.2f * 1 / 5);
  // The stitch equals the sphere seen through the output projection; the
  // recovered world differs from the painted one by one rotation q.
  const auto& est = r.cameras[0]->rotation;
  const auto truth = yaw(0);
  merge::linalg::M3 q{};  // painted world = q · recovered world: q = truthᵀ · est
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) q[i][j] += truth[k][i] * est[k][j];
  std::vector<double> errors;
  const auto g = r.gains[0];
  for (std::uint64_t y = 0; y < r.image.height; ++y)
    for (std::uint64_t x = 0; x < r.image.width; ++x) {
      if (r.coverage.pixels[y * r.image.width + x] < 1) continue;
      const auto ray = project::plane_to_ray(r.projection, {x + 0.5 + r.origin[0], y + 0.5 + r.origin[1]}, r.focal);
      const auto want = sphere.at(merge::linalg::apply3(q, ray));
      const auto got = r.image.pixels[y * r.image.width + x];
      const double wl = 0.25 * want[0] + 0.6 * want[1] + 0.15 * want[2];
      const double gl = (0.25 * got[0] + 0.6 * got[1] + 0.15 * got[2]) / g;
      errors.push_back(std::abs(gl - wl) / wl);
    }
  ASSERT_GT(errors.size(), 100000u);
  double mean = 0;
  for (const double e : errors) mean += e;
  mean /= static_cast<double>(errors.size());
  std::sort(errors.begin(), errors.end());
  EXPECT_LT(mean, 0.01);
  // No seam shows: the column means of log(stitched / painted) do not step
  // from one column to the next.
  std::vector<double> column_sum(r.image.width, 0.0), column_count(r.image.width, 0.0);
  for (std::uint64_t y = 0; y < r.image.height; ++y)
    for (std::uint64_t x = 0; x < r.image.width; ++x) {
      if (r.coverage.pixels[y * r.image.width + x] < 1) continue;
      const auto ray = project::plane_to_ray(r.projection, {x + 0.5 + r.origin[0], y + 0.5 + r.origin[1]}, r.focal);
      const auto want = sphere.at(merge::linalg::apply3(q, ray));
      const auto got = r.image.pixels[y * r.image.width + x];
      const double wl = 0.25 * want[0] + 0.6 * want[1] + 0.15 * want[2];
      const double gl = (0.25 * got[0] + 0.6 * got[1] + 0.15 * got[2]) / g;
      column_sum[x] += std::log(gl / wl);
      column_count[x] += 1;
    }
  double worst_step = 0;
  for (std::uint64_t x = 0; x + 1 < r.image.width; ++x) {
    if (column_count[x] < 100 || column_count[x + 1] < 100) continue;
    worst_step = std::max(worst_step, std::abs(column_sum[x + 1] / column_count[x + 1] - column_sum[x] / column_count[x]));
  }
  EXPECT_LT(worst_step, 0.01);
  EXPECT_LT(errors[errors.size() * 99 / 100], 0.03);
  // The crop lies inside the covered area.
  ASSERT_TRUE(r.crop);
  const auto W = static_cast<double>(r.image.width), H = static_cast<double>(r.image.height);
  const auto cx = static_cast<std::uint64_t>(std::lround((*r.crop)[0] * W));
  const auto cy = static_cast<std::uint64_t>(std::lround((*r.crop)[1] * H));
  const auto cw = static_cast<std::uint64_t>(std::lround((*r.crop)[2] * W));
  const auto ch = static_cast<std::uint64_t>(std::lround((*r.crop)[3] * H));
  for (std::uint64_t y = cy; y < cy + ch; ++y)
    for (std::uint64_t x = cx; x < cx + cw; ++x) ASSERT_EQ(r.coverage.pixels[y * r.image.width + x], 1.0f);
  EXPECT_GT(static_cast<double>(cw * ch), 0.5 * W * H);
  // ... and covers at least 90 % of the largest fully covered rectangle
  // (searched exhaustively, row by row over the heights of covered runs).
  std::uint64_t best = 0;
  std::vector<std::uint64_t> run_h(r.image.width, 0);
  for (std::uint64_t y = 0; y < r.image.height; ++y) {
    for (std::uint64_t x = 0; x < r.image.width; ++x)
      run_h[x] = r.coverage.pixels[y * r.image.width + x] >= 0.999f ? run_h[x] + 1 : 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;  // (start column, height)
    for (std::uint64_t x = 0; x <= r.image.width; ++x) {
      const std::uint64_t hgt = x < r.image.width ? run_h[x] : 0;
      std::uint64_t start = x;
      while (!stack.empty() && stack.back().second >= hgt) {
        best = std::max(best, stack.back().second * (x - stack.back().first));
        start = stack.back().first;
        stack.pop_back();
      }
      stack.push_back({start, hgt});
    }
  }
  EXPECT_GE(static_cast<double>(cw * ch), 0.9 * static_cast<double>(best));

  // A rolled set comes out level.
  const auto rolled = run(frames_of(1.5, -1)).result;
  ASSERT_EQ(rolled.used.size(), 5u);
  EXPECT_LT(tilt_of(r.cameras[0]->rotation, yaw(0)), 0.1);
  EXPECT_LT(pan_axis_tilt(rolled.cameras[0]->rotation, rolled.cameras[4]->rotation), 0.1);
  EXPECT_GT(pan_axis_tilt(mul(yaw(0), roll(1.5)), mul(yaw(88), roll(1.5))), 1.4);
}

std::string run_tool(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

void save(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// rgb16_strips: the samples of a 16-bit RGB TIFF in uncompressed strips,
// row by row; empty when the file is not one.
std::vector<std::uint16_t> rgb16_strips(const std::vector<std::uint8_t>& file) {
  const auto t = tiff::Tiff::parse(file);
  if (!t || t->ifds.empty()) return {};
  const auto& ifd = t->ifds[0];
  const auto w = ifd.u32(256), h = ifd.u32(257);
  const auto offsets = ifd.u64s(273);
  if (!w || !h || !offsets || ifd.u16(259).value_or(1) != 1 || ifd.u16(277) != 3 || offsets->empty()) return {};
  const std::uint64_t rows = ifd.u32(278).value_or(*h);
  const bool little = file[0] == 'I';
  std::vector<std::uint16_t> out;
  out.reserve(std::uint64_t{*w} * *h * 3);
  for (std::uint64_t y = 0; y < *h; ++y) {
    const std::uint64_t strip = y / rows;
    if (strip >= offsets->size()) return {};
    const std::uint64_t at = (*offsets)[strip] + (y % rows) * *w * 6;
    if (at + std::uint64_t{*w} * 6 > file.size()) return {};
    for (std::uint64_t k = 0; k < std::uint64_t{*w} * 3; ++k) {
      const std::uint8_t* b = file.data() + at + 2 * k;
      out.push_back(little ? static_cast<std::uint16_t>(b[0] | b[1] << 8) : static_cast<std::uint16_t>(b[0] << 8 | b[1]));
    }
  }
  return out;
}

// written_dng_is_valid writes a stitch as a 16-bit linear DNG, checks it
// with exiftool and decodes its uncompressed twin with LibRaw.
void written_dng_is_valid(const PanoResult& r) {
  const auto bytes = merge::output::write_linear_dng(r.image, r.color, 0, r.meta, merge::output::SampleFormat::UInt16,
                                                     r.baseline_exposure, {});
  ASSERT_TRUE(bytes) << bytes.error().message();
  if (!have("exiftool")) return;
  base::testing::TempDir dir("ov-pano-dng");
  const auto path = dir.path() / "pano.dng";
  save(path, *bytes);
  const std::string validate = run_tool("exiftool -validate -warning -a '" + path.string() + "' 2>&1");
  EXPECT_EQ(validate.find("Error"), std::string::npos) << validate;
  if (!have("dcraw_emu")) return;
  raw::dngwrite::DngOptions opt;
  opt.compression = raw::dngwrite::Compression::Uncompressed;
  const auto rec = merge::output::linear_record(r.image, r.color, 0, r.meta, merge::output::SampleFormat::UInt16,
                                                r.baseline_exposure, {});
  auto plain = raw::dngwrite::write_dng(rec, opt);
  ASSERT_TRUE(plain) << plain.error().message();
  const auto plain_path = dir.path() / "plain.dng";
  save(plain_path, *plain);
  // In the raw colour (-o 0), linear and unscaled (-4), with unit white
  // balance (-r 1 1 1 1), LibRaw's picture is the stitch's samples, each
  // within rounding of the headroom-scaled value.
  const std::string out = run_tool("dcraw_emu -4 -o 0 -r 1 1 1 1 -T '" + plain_path.string() + "' 2>&1");
  std::ifstream in(plain_path.string() + ".tiff", std::ios::binary);
  const std::vector<std::uint8_t> tif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto decoded = rgb16_strips(tif);
  ASSERT_EQ(decoded.size(), r.image.width * r.image.height * 3) << out;
  const float scale = merge::output::headroom_scale(r.image);
  double worst = 0;
  for (std::size_t k = 0; k < r.image.pixels.size(); ++k)
    for (std::size_t c = 0; c < 3; ++c) {
      const double want = std::max(r.image.pixels[k][c] * scale, 0.0f) * 65535.0;
      worst = std::max(worst, std::abs(decoded[k * 3 + c] - want));
    }
  EXPECT_LE(worst, 1.0);
}

TEST(PanoStitch, UnrelatedPhotoIsLeftOutAndThreadsAgree) {
  const Sphere sphere;
  std::vector<raster::Image<raster::Rgb>> images;
  auto frames = [&] {
    std::vector<Frame> out;
    for (int k = 0; k < 3; ++k) out.push_back(view(sphere, yaw(22.0 * k)));
    Frame other;
    other.clip_level = 100.0f;
    other.image = merge::testing::scene(fw, fh, 99);
    out.insert(out.begin() + 1, std::move(other));
    return out;
  };
  // One thread against up to eight (as many as the machine gives): a result
  // that hangs on how the work is split differs there, so a third stitch at
  // two threads is not run as well.
  PanoResult one, many;
  {
    base::ThreadLimit limit(1);
    one = run(frames()).result;
  }
  {
    base::ThreadLimit limit(8);
    many = run(frames()).result;
  }
  EXPECT_EQ(one.used, (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_FALSE(one.cameras[1]);
  EXPECT_EQ(one.gains.size(), 4u);
  EXPECT_EQ(one.image, many.image);
  EXPECT_EQ(one.cameras, many.cameras);
  written_dng_is_valid(one);
  // A cancel at the first "Blending" ends the stitch.
  auto r = stitch(frames(), {}, [](float, std::string_view t) { return t != "Blending"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
  // Far apart views share nothing.
  std::vector<Frame> apart;
  apart.push_back(view(sphere, yaw(0)));
  apart.push_back(view(sphere, yaw(100)));
  auto none = stitch(std::move(apart), {}, [](float, std::string_view) { return true; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the photos don't overlap enough to be stitched");
}

TEST(PanoCamera, RefinedMatchesMeetTheTrueCorrespondence) {
  // Two views 22° apart; frame-j points put 0.8 px off the true
  // correspondence of their frame-i points come back to it.
  const Sphere sphere;
  const Camera ci{focal, yaw(0), {fw / 2.0, fh / 2.0}}, cj{focal, yaw(22), {fw / 2.0, fh / 2.0}};
  const auto to_j = [&](geom::Point a) { return *project::ray_to_pixel(cj, project::pixel_to_ray(ci, a)); };
  std::array<geom::Point, 4> src{geom::Point{500, 100}, {780, 120}, {770, 560}, {520, 500}}, dst;
  for (int k = 0; k < 4; ++k) dst[static_cast<std::size_t>(k)] = to_j(src[static_cast<std::size_t>(k)]);
  camera::PairMatch p;
  p.i = 0;
  p.j = 1;
  p.homography = *geom::homography::Homography::from_quads(src, dst);
  std::vector<geom::Point> truth;
  for (int y = 60; y < 560; y += 40)
    for (int x = 420; x < 780; x += 40) {
      const geom::Point a{x + 0.25, y + 0.75}, b = to_j(a);
      truth.push_back(b);
      const double dx = (x / 40) % 2 ? 0.8 : -0.8, dy = (y / 40) % 2 ? 0.8 : -0.8;
      p.inliers.push_back({a, {b.x + dx, b.y + dy}});
      p.levels.push_back(0);
    }
  std::vector<raster::Image<float>> work;
  for (const auto& c : {ci, cj}) {
    Frame f = view(sphere, c.rotation);
    work.push_back(merge::align::work_image(f.image, 1000, 1.0f).image);
  }
  std::vector<camera::PairMatch> pairs{p};
  camera::refine_matches(pairs, work, {1.0, 1.0});
  // The fitted correspondences stay, in their order, the others go.
  const auto& got = pairs[0];
  ASSERT_EQ(got.inliers.size(), got.levels.size());
  EXPECT_GT(got.inliers.size(), truth.size() * 2 / 3);
  EXPECT_LT(got.inliers.size(), truth.size());
  std::size_t k = 0, close = 0;
  for (const auto& [a, b] : got.inliers) {
    while (k < truth.size() && !(p.inliers[k].first == a)) ++k;  // frame-i points stay
    ASSERT_LT(k, truth.size());
    const double e = std::hypot(b.x - truth[k].x, b.y - truth[k].y);
    EXPECT_LT(e, 0.2) << k;
    if (e < 0.05) ++close;
  }
  EXPECT_GT(close, got.inliers.size() * 9 / 10);
  // A flat picture gives nothing to fit: every point keeps its place.
  std::vector<raster::Image<float>> flat{raster::Image<float>::from_fn(fw, fh, [](auto, auto) { return 0.5f; }),
                                         raster::Image<float>::from_fn(fw, fh, [](auto, auto) { return 0.5f; })};
  std::vector<camera::PairMatch> same{p};
  camera::refine_matches(same, flat, {1.0, 1.0});
  EXPECT_EQ(same[0].inliers, p.inliers);
}

std::optional<raster::Image<raster::Rgb>> corpus_photo(const char* name, std::uint32_t size) {
  return merge::testing::corpus_photo(std::string("exifr/") + name, size);
}

// Features of photos whose overlaps are given: each pair of `links` shares
// `count` keypoints (the same descriptor on both sides, its frame-j place
// the frame-i one moved by (dx, dy)); `good` of them are true
// correspondences within `noise` pixels, the others fall anywhere. No two
// links share a descriptor.
struct Link {
  std::size_t i, j, count, good;
  double dx, dy, noise;
  std::uint64_t seed;
};
std::vector<merge::features::Features> linked(std::size_t frames, const std::vector<Link>& links) {
  std::vector<merge::features::Features> out(frames);
  for (const auto& l : links) {
    std::uint64_t s = l.seed * 2654435761u + 17;
    auto uni = [&s](double lo, double hi) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      return lo + (hi - lo) * static_cast<double>(s % 1000000) / 1e6;
    };
    for (std::size_t k = 0; k < l.count; ++k) {
      const double x = uni(500, 990), y = uni(10, 740);
      double bx = uni(10, 510), by = uni(10, 740);
      if (k < l.good) {
        const double a = uni(0, 2 * pi), r = l.noise * std::sqrt(uni(0, 1));
        bx = x + l.dx + r * std::cos(a);
        by = y + l.dy + r * std::sin(a);
      }
      merge::features::Descriptor d{};
      for (float& v : d) v = static_cast<float>(uni(-1, 1));
      out[l.i].keypoints.push_back({static_cast<float>(x), static_cast<float>(y), 0, 1, 0});
      out[l.i].descriptors.push_back(d);
      out[l.j].keypoints.push_back({static_cast<float>(bx), static_cast<float>(by), 0, 1, 0});
      out[l.j].descriptors.push_back(d);
    }
  }
  return out;
}

TEST(PanoCamera, APairJoinsWhereverItStandsInTheSelection) {
  // Frames 0–1–2 overlap plainly; 2–3 is a pair whose one fit finds enough
  // inliers from some seeds and not from others (100 matches, 46 of them
  // true within 2.9 px: 39 inliers are needed). Taken as frames (1, 2) of a
  // selection its seed finds enough; as frames (2, 3) it does not.
  const Link borderline{2, 3, 100, 46, -480, 3, 2.9, 6};
  const auto four = linked(4, {{0, 1, 150, 150, -480, 2, 0, 1}, {1, 2, 150, 150, -480, -1, 0, 2}, borderline});
  EXPECT_FALSE(camera::pair_test(four[2], four[3], 1, 1, 2, 3));
  EXPECT_TRUE(camera::pair_test(four[2], four[3], 1, 1, 1, 2));
  const std::vector<double> ones(5, 1.0);
  struct Case {
    std::vector<std::size_t> frames;  // of `four`, then a stranger (4)
    std::vector<std::size_t> joined;
  };
  auto stranger = linked(1, {})[0];
  {
    std::uint64_t s = 5;
    for (int k = 0; k < 300; ++k) {
      merge::features::Descriptor d{};
      for (float& v : d) v = static_cast<float>((s = s * 6364136223846793005ull + 1442695040888963407ull) >> 40) / 16777216.0f - 0.5f;
      stranger.keypoints.push_back({static_cast<float>(k % 30) * 30 + 20, static_cast<float>(k / 30) * 60 + 20, 0, 1, 0});
      stranger.descriptors.push_back(d);
    }
  }
  for (const auto& c : std::vector<Case>{{{0, 1, 2, 3}, {0, 1, 2, 3}},
                                         {{1, 2, 3}, {0, 1, 2}},
                                         {{3, 2, 1, 0}, {0, 1, 2, 3}},
                                         {{0, 1, 2, 3, 4}, {0, 1, 2, 3}},
                                         {{4, 0, 1, 2, 3}, {1, 2, 3, 4}}}) {
    std::vector<merge::features::Features> set;
    for (const auto k : c.frames) set.push_back(k == 4 ? stranger : four[k]);
    const auto pairs = camera::match_pairs(set, std::vector<double>(ones.begin(), ones.begin() + set.size()));
    std::string order;
    for (const auto k : c.frames) order += std::to_string(k);
    EXPECT_EQ(camera::largest_component(set.size(), pairs), c.joined) << order;
  }
}

// views: four views of the painted sphere 22° apart, pitched and rolled
// within ±1° and exposed ×0.8 to ×1.25 from `seed`, at 480 × 320 with
// f = 440 (the field of view of 1200 × 800 at f = 1100: neighbours share
// about 60 %).
// (`rig` another size of the same field of view; `yaws` gets the views'.)
std::vector<Frame> four_views(const Sphere& sphere, std::uint64_t seed, Rig rig = {480, 320, 440},
                              std::vector<double>* yaws = nullptr) {
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 12345;
  auto uni = [&s](double lo, double hi) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return lo + (hi - lo) * static_cast<double>((s * 0x2545F4914F6CDD1DULL) >> 11) / 9007199254740992.0;
  };
  const double start = uni(-10, 30);
  std::vector<Frame> out;
  for (int k = 0; k < 4; ++k) {
    const double pitch = uni(-1, 1), tilt = uni(-1, 1);
    const auto gain = static_cast<float>(uni(0.8, 1.25));
    out.push_back(view(sphere, merge::testing::turned(start + 22.0 * k, pitch, tilt), gain, rig));
    if (yaws) yaws->push_back(start + 22.0 * k);
  }
  return out;
}

TEST(PanoStitch, FourViewLayoutsPlaceEveryView) {
  const Sphere sphere;
  auto go = [](float, std::string_view) { return true; };
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    auto frames = four_views(sphere, seed);
    const auto r = register_frames(frames, go);
    ASSERT_TRUE(r) << seed;
    for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(r->cameras[k]) << "layout " << seed << ", view " << k;
    if (seed == 1) {
      // The whole stitch uses all four, and a photo of another scene put
      // first is the one left out.
      Frame other;
      other.clip_level = 100.0f;
      other.image = merge::testing::scene(480, 320, 99);
      frames.insert(frames.begin(), std::move(other));
      const auto st = run(std::move(frames)).result;
      EXPECT_EQ(st.used, (std::vector<std::size_t>{1, 2, 3, 4}));
      EXPECT_FALSE(st.cameras[0]);
    }
  }
}

TEST(PanoStitch, RealPhotoOnTheSphere) {
  // Five full-size views (1600 × 1200, f = 1400) of a phone photo and an
  // unrelated sixth.
  auto photo = corpus_photo("IMG_20180725_163423.jpg", 2880);
  auto other = corpus_photo("cookiezen.jpg", 800);
  if (!photo || !other) GTEST_SKIP() << "no corpus";
  const Sphere sphere(std::move(*photo));
  std::vector<Frame> frames;
  for (int k = 0; k < 5; ++k) frames.push_back(view(sphere, yaw(22.0 * k), 1.0f, full));
  Frame unrelated;
  unrelated.clip_level = 100.0f;
  unrelated.image = raster::Image<raster::Rgb>::from_fn(full.w, full.h, [&](std::uint64_t x, std::uint64_t y) {
    return other->get(x % other->width, y % other->height);
  });
  frames.push_back(std::move(unrelated));
  const auto r = run(std::move(frames)).result;
  ASSERT_EQ(r.used, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  for (const auto k : r.used) EXPECT_NEAR(r.cameras[k]->focal, full.f, 0.01 * full.f);
  for (int k = 0; k + 1 < 5; ++k) EXPECT_NEAR(angle(r.cameras[k + 1]->rotation, r.cameras[k]->rotation), 22, 0.05);
  EXPECT_LT(r.rms_px, 0.5);
  EXPECT_GT(r.rms_before, r.rms_px);
  EXPECT_EQ(r.gains.size(), 6u);
}

}  // namespace

namespace {

// The four views of the layouts above at their full size (1200 × 800 at
// f = 1100) over a real photo, written as JPEGs and read at the size the
// merge places them at (1024 pixels).
struct RealViews {
  std::vector<Frame> frames;
  std::vector<double> yaws;
};
RealViews real_views(const Sphere& sphere, std::uint64_t seed) {
  RealViews out;
  for (const Frame& v : four_views(sphere, seed, Rig{1200, 800, 1100}, &out.yaws)) {
    auto f = merge::frame::load_frame_with(merge::testing::jpeg8(v.image, {}), 1024, false, {});
    EXPECT_TRUE(f) << f.error().message();
    out.frames.push_back(std::move(*f));
  }
  return out;
}

Frame copy_of(const Frame& f) {
  Frame c;
  c.image = f.image;
  c.clip_level = f.clip_level;
  c.exposure = f.exposure;
  c.metadata = f.metadata;
  return c;
}

// yaw_of: the yaw of a camera's view in degrees (to the right).
double yaw_of(const Camera& c) { return std::atan2(c.rotation[2][0], c.rotation[2][2]) * 180 / pi; }

// In each of three layouts, whatever the order of the selection (all 24),
// all four views are placed, each within 0.3° of its yaw, with the same
// cameras to the bit; and two neighbours alone (22° apart, overlapping by
// about 60 %) join in either order.
TEST(PanoStitch, FourViewsOfARealPhotoInEveryOrder) {
  const auto photo = corpus_photo("IMG_20180725_163423.jpg", 2880);
  if (!photo) GTEST_SKIP() << "no corpus";
  const Sphere sphere(*raster::resample::resize(*photo, 2880, 1120, raster::resample::Kernel::Lanczos3));
  auto go = [](float, std::string_view) { return true; };
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const RealViews views = real_views(sphere, seed);
    const Found found = find_features(views.frames);
    auto registered = [&](const std::vector<std::size_t>& chosen) {
      std::vector<Frame> frames;
      Found f;
      for (const auto k : chosen) {
        frames.push_back(copy_of(views.frames[k]));
        f.features.push_back(found.features[k]);
        f.scales.push_back(found.scales[k]);
        f.work.push_back(found.work[k]);
      }
      return register_found(frames, std::move(f), go);
    };
    std::optional<camera::Cameras> first;
    std::vector<std::size_t> chosen{0, 1, 2, 3};
    do {
      std::string order;
      for (const auto k : chosen) order += std::to_string(k);
      const std::string what = "layout " + std::to_string(seed) + ", order " + order;
      const auto r = registered(chosen);
      ASSERT_TRUE(r) << what << ": " << r.error().message();
      camera::Cameras cams(4);
      for (std::size_t k = 0; k < 4; ++k) cams[chosen[k]] = r->cameras[k];
      for (std::size_t k = 0; k < 4; ++k) ASSERT_TRUE(cams[k]) << what << ": view " << k << " not placed";
      for (std::size_t k = 1; k < 4; ++k) {
        EXPECT_NEAR(yaw_of(*cams[k]) - yaw_of(*cams[0]), views.yaws[k] - views.yaws[0], 0.3) << what << ", view " << k;
      }
      if (!first) first = cams;
      EXPECT_TRUE(cams == *first) << what << ": placed otherwise than in the order 0123";
    } while (std::next_permutation(chosen.begin(), chosen.end()));
    // Two neighbours alone.
    for (const auto& pair : {std::vector<std::size_t>{1, 2}, std::vector<std::size_t>{2, 1}}) {
      const auto r = registered(pair);
      ASSERT_TRUE(r) << "layout " << seed << ": " << r.error().message();
      ASSERT_TRUE(r->cameras[0] && r->cameras[1]) << "layout " << seed;
      EXPECT_NEAR(std::abs(yaw_of(*r->cameras[0]) - yaw_of(*r->cameras[1])), 22.0, 0.3) << "layout " << seed;
    }
  }
}

}  // namespace
namespace {

// A smooth scene of low contrast (a painting blurred by 16 of its pixels,
// its contrast cut to 0.3) in the layouts' four views 1200 × 800 at
// f = 1100, 22° apart (neighbours overlap by about 60 %), read at the
// merge's 1024 pixels: its faint detail matches only on smaller work
// images, where each view is looked for again, and every view is placed,
// each within a degree of its yaw (an end view was left out, said not to
// overlap enough). A view of an even grey holds too few features to be
// placed and is named for that; a view of a textured photo of another
// scene is not.
TEST(PanoStitch, ASmoothSceneIsPlacedByItsFaintDetail) {
  const Sphere sphere(raster::blur::gaussian(merge::testing::scene(2880, 1120, 11), 16.0f).map([](const raster::Rgb& p) {
    return raster::Rgb{0.3f + 0.3f * (p[0] - 0.3f), 0.3f + 0.3f * (p[1] - 0.3f), 0.3f + 0.3f * (p[2] - 0.3f)};
  }));
  auto go = [](float, std::string_view) { return true; };
  for (std::uint64_t seed : {1, 2}) {
    const RealViews views = real_views(sphere, seed);
    std::vector<Frame> frames;
    for (const auto& f : views.frames) frames.push_back(copy_of(f));
    const auto r = register_frames(frames, go);
    ASSERT_TRUE(r) << "layout " << seed << ": " << r.error().message();
    for (std::size_t k = 0; k < 4; ++k) ASSERT_TRUE(r->cameras[k]) << "layout " << seed << ", view " << k;
    for (std::size_t k = 1; k < 4; ++k) {
      EXPECT_NEAR(yaw_of(*r->cameras[k]) - yaw_of(*r->cameras[0]), views.yaws[k] - views.yaws[0], 1.0)
          << "layout " << seed << ", view " << k;
    }
    EXPECT_TRUE(r->featureless.empty());
    if (seed != 1) continue;
    Frame grey;
    grey.clip_level = 1.0f;
    grey.image = raster::Image<raster::Rgb>::filled(frames[0].image.width, frames[0].image.height, {0.3f, 0.3f, 0.3f});
    Frame other;
    other.clip_level = 100.0f;
    other.image = merge::testing::scene(frames[0].image.width, frames[0].image.height, 99);
    frames.insert(frames.begin() + 2, std::move(grey));
    frames.push_back(std::move(other));
    const auto st = run(std::move(frames)).result;
    EXPECT_EQ(st.used, (std::vector<std::size_t>{0, 1, 3, 4}));
    EXPECT_EQ(st.featureless, (std::vector<std::size_t>{2}));
  }
}

}  // namespace
namespace {

// Four views 22° apart (480 × 320 at f = 440) of a painting whose
// longitudes 36° to 74° (the part the last two views share) lie in a haze:
// at 3 % or 1 % of the contrast the last view is placed by the faint
// detail, its local contrast brought up, 22° beside the third (it was left
// out, said not to overlap enough); in a haze of no detail at all it is
// left out, named for holding too few features in the part it shares.
TEST(PanoStitch, AViewSharingOnlyAHazyPartIsPlacedOrNamedForIt) {
  for (const float haze : {0.03f, 0.01f, 0.0f}) {
    auto paint = merge::testing::scene(2880, 1120, 11);
    for (std::uint64_t y = 0; y < paint.height; ++y) {
      for (std::uint64_t x = 0; x < paint.width; ++x) {
        const double lon = static_cast<double>(x) / 16.0 - 45.0;
        if (lon < 36 || lon > 74) continue;
        for (float& v : paint.pixels[y * paint.width + x]) v = 0.4f + haze * (v - 0.4f);
      }
    }
    const Sphere sphere(std::move(paint));
    std::vector<Frame> frames;
    for (int k = 0; k < 4; ++k) frames.push_back(view(sphere, yaw(22.0 * k), 1.0f, Rig{480, 320, 440}));
    const auto r = run(std::move(frames)).result;
    if (haze > 0.0f) {
      ASSERT_EQ(r.used, (std::vector<std::size_t>{0, 1, 2, 3})) << haze;
      EXPECT_NEAR(angle(r.cameras[3]->rotation, r.cameras[2]->rotation), 22, 0.1) << haze;
      continue;
    }
    EXPECT_EQ(r.used, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(r.plain_shared, (std::vector<std::size_t>{3}));
    EXPECT_TRUE(r.featureless.empty());
  }
}

}  // namespace
namespace {

// A wall of one repeated picture, its period near the views' spacing (20
// to 24° for views 22° apart), folds the views onto one another: the
// stitch names every view it placed within a tenth of a view's width of
// another (where it was filed as a panorama of 61° for 123°, saying
// nothing); views of a scene that does not repeat fold nowhere.
TEST(PanoStitch, ViewsFoldedOntoOneAnotherAreNamed) {
  for (const double period : {20.0, 23.0}) {
    const auto tile_w = static_cast<std::uint64_t>(period * 16);
    const auto tile = merge::testing::scene(tile_w, 1120, 13);
    const Sphere sphere(raster::blur::gaussian(
        raster::Image<raster::Rgb>::from_fn(2880, 1120, [&](std::uint64_t x, std::uint64_t y) { return tile.get(x % tile_w, y); }),
        1.0f));
    std::vector<Frame> frames;
    for (int k = 0; k < 4; ++k) frames.push_back(view(sphere, yaw(22.0 * k), 1.0f, Rig{480, 320, 440}));
    const auto r = run(std::move(frames)).result;
    EXPECT_LT(r.fov[0], 100.0) << period;
    EXPECT_EQ(r.folded, (std::vector<std::size_t>{1, 2, 3})) << period;
  }
  std::vector<Frame> frames;
  const Sphere sphere;
  for (int k = 0; k < 4; ++k) frames.push_back(view(sphere, yaw(22.0 * k), 1.0f, Rig{480, 320, 440}));
  EXPECT_TRUE(run(std::move(frames)).result.folded.empty());
}

}  // namespace
