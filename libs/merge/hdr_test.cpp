#include "merge/hdr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "merge/testing.hpp"

namespace {

namespace mt = merge::testing;
using merge::MergeError;
using merge::frame::Frame;
using merge::hdr::Deghost;
using merge::hdr::HdrOptions;

Frame make_frame(raster::Image<raster::Rgb> img, std::optional<double> exposure = std::nullopt) {
  Frame f;
  f.clip_level = merge::frame::clip_estimate(img);
  f.image = std::move(img);
  f.exposure = exposure;
  return f;
}

// flat: a grey frame, unclipped (the clip estimate would take a frame of
// one value for a clipped one).
Frame flat(float v, std::uint64_t w = 8, std::uint64_t h = 8) {
  Frame f = make_frame(raster::Image<raster::Rgb>::filled(w, h, raster::Rgb{v, v, v}));
  f.clip_level = 1.0f;
  return f;
}

// bracket is the scene at ×¼, ×1 and ×4, clipped at 1. The painted
// rectangles pile up at their values as clipped highlights do, so the
// frames get the clip levels of the camera: 1 where nothing clipped.
std::vector<Frame> bracket(const raster::Image<raster::Rgb>& scene) {
  std::vector<Frame> out;
  out.push_back(make_frame(mt::scaled(scene, 0.25f, 1.0f), std::log2(1.0 / 400 * 100)));
  out.push_back(make_frame(mt::scaled(scene, 1.0f, 1.0f), std::log2(1.0 / 100 * 100)));
  out.push_back(make_frame(mt::scaled(scene, 4.0f, 1.0f), std::log2(1.0 / 25 * 100)));
  out[0].clip_level = 1.0f;
  out[1].clip_level = 1.0f;
  return out;
}

TEST(MergeHdr, ReferenceIsTheMiddleExposure) {
  std::vector<Frame> two;
  two.push_back(flat(0.4f));
  two.push_back(flat(0.1f));
  EXPECT_EQ(merge::hdr::analyse(two).reference, 0u);
  std::vector<Frame> three;
  for (float v : {0.4f, 0.1f, 0.2f}) three.push_back(flat(v));
  EXPECT_EQ(merge::hdr::analyse(three).reference, 2u);
  std::vector<Frame> four;
  for (float v : {0.4f, 0.1f, 0.2f, 0.3f}) four.push_back(flat(v));
  EXPECT_EQ(merge::hdr::analyse(four).reference, 3u);
  std::vector<Frame> same;
  for (int i = 0; i < 3; ++i) same.push_back(flat(0.2f));
  EXPECT_EQ(merge::hdr::analyse(same).reference, 1u);
}

TEST(MergeHdr, ExifKeysOnlyWhenTheyDifferFromTheFirst) {
  auto keys_of = [](std::array<double, 3> ev) {
    std::vector<Frame> f;
    for (double e : ev) {
      f.push_back(flat(0.2f));
      f.back().exposure = e;
    }
    return merge::hdr::analyse(f).exif_keys;
  };
  EXPECT_TRUE(keys_of({0, 0.08, 0.16}));
  EXPECT_FALSE(keys_of({0.08, 0, 0.16}));
}

// Frames without exposure times whose brightest frame is mostly clipped:
// the median of its few unclipped pixels is below the middle frame's, yet
// the order must stay ×¼, ×1, ×4 in whatever order they are handed over.
TEST(MergeHdr, ClippedFramesWithoutExposureTimesKeepTheirOrder) {
  // 36 % of the scene dark (0.005 … 0.1), 64 % bright (0.3 … 0.7): at ×4
  // the bright part clips.
  const std::uint64_t w = 200, h = 100;
  auto scene = raster::Image<raster::Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    const float t = static_cast<float>(y * w + x) / static_cast<float>(w * h);
    const float v = t < 0.36f ? 0.005f + 0.095f * t / 0.36f : 0.3f + 0.4f * (t - 0.36f) / 0.64f;
    return raster::Rgb{v, v, v};
  });
  const std::array<float, 3> gains{0.25f, 1.0f, 4.0f};
  for (const std::array<std::size_t, 3>& handed : {std::array<std::size_t, 3>{0, 1, 2}, {2, 1, 0}, {1, 2, 0}}) {
    std::vector<Frame> frames;
    for (std::size_t g : handed) {
      frames.push_back(make_frame(mt::scaled(scene, gains[g], 1.0f)));
      frames.back().clip_level = 1.0f;
    }
    const auto an = merge::hdr::analyse(frames);
    std::array<std::size_t, 3> order{};
    for (std::size_t k = 0; k < 3; ++k) order[k] = handed[an.order[k]];
    EXPECT_EQ(order, (std::array<std::size_t, 3>{0, 1, 2})) << handed[0] << handed[1] << handed[2];
    EXPECT_EQ(handed[an.reference], 1u);
    auto merged = merge::hdr::merge_hdr(std::move(frames), {}, [](float, std::string_view) { return true; });
    ASSERT_TRUE(merged) << merged.error().message();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(merged->ev[i], std::log2(gains[handed[i]]), 0.05) << i;
    }
  }
}

TEST(MergeHdr, LogRatioNeedsFiveHundredSamples) {
  auto pair_with = [](std::size_t usable, std::size_t pixels, std::size_t first, std::size_t step) {
    auto a = raster::Image<raster::Rgb>::filled(pixels, 1, raster::Rgb{0, 0, 0});
    auto b = a;
    for (std::size_t k = 0, i = first; k < usable; ++k, i += step) {
      a.pixels[i] = {0.1f, 0.1f, 0.1f};
      b.pixels[i] = {0.4f, 0.4f, 0.4f};
    }
    Frame fa = make_frame(std::move(a));
    Frame fb = make_frame(std::move(b));
    fa.clip_level = fb.clip_level = 1.0f;
    return merge::hdr::log_ratio(fa, fb, std::nullopt, std::nullopt);
  };
  const auto r = pair_with(500, 2000, 0, 1);
  ASSERT_TRUE(r);
  EXPECT_NEAR(*r, std::log(4.0), 1e-6);
  EXPECT_FALSE(pair_with(499, 2000, 0, 1));
  // From 800,000 pixels on, only every second pixel is a candidate.
  EXPECT_TRUE(pair_with(600, 799999, 1, 2));
  EXPECT_FALSE(pair_with(600, 800000, 1, 2));
}

TEST(MergeHdr, PlaneSamplerAndRamp) {
  EXPECT_EQ(merge::hdr::sample_plane(raster::Image<float>{}, 3, 3), 0.0f);
  EXPECT_EQ(merge::hdr::sample_plane(raster::Image<float>::filled(1, 1, 0.25f), 7.3f, -2.0f), 0.25f);
  auto p = raster::Image<float>::from_fn(4, 3, [](std::uint64_t x, std::uint64_t y) { return float(x + 10 * y); });
  EXPECT_EQ(merge::hdr::sample_plane(p, 2.5f, 1.5f), 12.0f);
  EXPECT_EQ(merge::hdr::sample_plane(p, 2.0f, 1.5f), 11.5f);
  EXPECT_EQ(merge::hdr::ghost_value(0.42f, 0.6f), 0.0f);
  EXPECT_NEAR(merge::hdr::ghost_value(0.85f * 0.6f, 0.6f), 0.5f, 1e-5);
  EXPECT_EQ(merge::hdr::ghost_value(0.7f, 0.6f), 1.0f);
}

TEST(MergeHdr, AnalysisFactorFollowsTheLongSide) {
  for (auto [w, f] : {std::pair<std::uint64_t, std::uint32_t>{1024, 1}, {1025, 2}}) {
    std::vector<Frame> frames;
    frames.push_back(flat(0.1f, w, 4));
    frames.push_back(flat(0.4f, w, 4));
    const auto maps = merge::hdr::deghost_maps(frames, {std::nullopt, std::nullopt}, {0.25f, 1.0f}, {0, 1}, 1, 3, 0.6f);
    EXPECT_EQ(maps.factor, f);
    EXPECT_EQ(maps.maps[0].width, (w + f - 1) / f);
    for (float v : maps.maps[0].pixels) EXPECT_NEAR(v, 0.0f, 1e-6);
  }
}

TEST(MergeHdr, WeightsOfTwoFrames) {
  std::vector<Frame> frames;
  frames.push_back(flat(0.1f, 2, 1));  // darkest, factor 0.25
  frames.push_back(flat(0.4f, 2, 1));  // reference
  frames[1].image.pixels[1] = {2.0f, 2.0f, 2.0f};
  frames[0].image.pixels[1] = {0.3f, 0.3f, 0.3f};
  frames[0].clip_level = frames[1].clip_level = 1.0f;
  const std::vector<merge::hdr::Mask> masks(2);
  merge::hdr::MergeInputs in;
  in.width = 2;
  in.frames = &frames;
  in.masks = &masks;
  in.factors = {0.25f, 1.0f};
  in.clips = {1.0f, 1.0f};
  in.darkest = 0;
  in.reference = 1;
  std::vector<raster::Rgb> row(2);
  merge::hdr::merge_row(0, row, in);
  EXPECT_NEAR(row[0][0], 0.4f, 1e-6);
  // The reference is clipped: the darker frame's value brought to its scale.
  EXPECT_NEAR(row[1][0], 1.2f, 1e-5);
}

TEST(MergeHdr, MasksNansAndGhostsInTheRow) {
  std::vector<Frame> frames;
  frames.push_back(flat(0.1f, 3, 1));
  frames.push_back(flat(0.4f, 3, 1));
  frames[0].image.pixels[1] = {NAN, NAN, NAN};
  frames[0].clip_level = frames[1].clip_level = 1.0f;
  const std::vector<merge::hdr::Mask> masks{std::vector<bool>{false, true, true}, std::nullopt};
  merge::hdr::GhostMaps ghosts;
  ghosts.maps = {raster::Image<float>::from_fn(3, 1, [](std::uint64_t x, std::uint64_t) { return x == 2 ? 1.0f : 0.0f; }),
                 raster::Image<float>::filled(3, 1, 0.0f)};
  merge::hdr::MergeInputs in;
  in.width = 3;
  in.frames = &frames;
  in.masks = &masks;
  in.factors = {0.5f, 1.0f};  // the dark frame's values read as twice themselves
  in.clips = {1.0f, 1.0f};
  in.darkest = 0;
  in.reference = 1;
  in.ghosts = &ghosts;
  frames[1].image.pixels[2] = {0.3f, 0.3f, 0.3f};
  std::vector<raster::Rgb> row(3);
  merge::hdr::merge_row(0, row, in);
  EXPECT_EQ(row[0][0], 0.4f);  // masked out: the reference alone
  EXPECT_EQ(row[1][0], 0.4f);  // a weight that is not a number: the reference's pixel
  EXPECT_EQ(row[2][0], 0.3f);  // a full ghost: the reference alone
  std::vector<float> overlay(3);
  merge::hdr::overlay_row(0, overlay, 2, 1, ghosts);
  EXPECT_EQ(overlay, (std::vector<float>{0, 0, 1}));
}

TEST(MergeHdr, EvExifNeedsEveryFrame) {
  auto frames = bracket(mt::scene(64, 48));
  frames[2].exposure.reset();
  auto r = merge::hdr::merge_hdr(std::move(frames), {}, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ev_exif);
  EXPECT_NEAR(r->ev[0], -2.0, 0.02);
}

TEST(MergeHdr, ChecksAndProgress) {
  std::vector<std::pair<float, std::string>> calls;
  auto record = [&calls](float f, std::string_view t) {
    calls.emplace_back(f, std::string(t));
    return true;
  };
  std::vector<Frame> one;
  one.push_back(flat(0.2f));
  auto few = merge::hdr::merge_hdr(std::move(one), {}, record);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "1 photo(s) selected; at least 2 are needed");
  EXPECT_TRUE(calls.empty());

  std::vector<Frame> sizes;
  sizes.push_back(flat(0.2f, 8, 8));
  sizes.push_back(flat(0.2f, 8, 9));
  auto bad = merge::hdr::merge_hdr(std::move(sizes), {}, record);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "HDR merge needs photos of the same size");
  EXPECT_EQ(bad.error().kind(), MergeError::Kind::Incompatible);
  // A preview's frames fitted to one size: the photos' own sizes decide.
  std::vector<Frame> fitted;
  fitted.push_back(flat(0.2f, 8, 8));
  fitted.push_back(flat(0.2f, 8, 8));
  fitted[0].full_width = fitted[0].full_height = 1030;
  fitted[1].full_width = 1031;
  fitted[1].full_height = 1030;
  auto unequal = merge::hdr::merge_hdr(std::move(fitted), {}, record);
  ASSERT_FALSE(unequal);
  EXPECT_EQ(unequal.error().message(), "HDR merge needs photos of the same size");

  auto run = [&](bool align) {
    calls.clear();
    std::vector<Frame> f;
    f.push_back(flat(0.1f, 64, 64));
    f.push_back(flat(0.4f, 64, 64));
    HdrOptions o;
    o.align = align;
    auto r = merge::hdr::merge_hdr(std::move(f), o, record);
    EXPECT_TRUE(r);
    std::vector<std::pair<float, std::string>> out = calls;
    return out;
  };
  using Calls = std::vector<std::pair<float, std::string>>;
  EXPECT_EQ(run(false), (Calls{{0.02f, "Analysing exposures"},
                               {0.45f, "Normalising exposures"},
                               {0.55f, "Deghosting"},
                               {0.7f, "Merging"},
                               {0.92f, "Merging"}}));
  EXPECT_EQ(run(true), (Calls{{0.02f, "Analysing exposures"},
                              {0.05f, "Aligning"},
                              {0.25f, "Aligning"},
                              {0.35f, "Resampling"},
                              {0.45f, "Normalising exposures"},
                              {0.55f, "Deghosting"},
                              {0.7f, "Merging"},
                              {0.92f, "Merging"}}));

  std::vector<Frame> f;
  f.push_back(flat(0.1f));
  f.push_back(flat(0.4f));
  int n = 0;
  auto cancelled = merge::hdr::merge_hdr(std::move(f), {}, [&n](float, std::string_view) {
    ++n;
    return false;
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), MergeError::Kind::Cancelled);
  EXPECT_EQ(n, 1);
}

TEST(MergeHdr, DifferingOrientationsAreTurned) {
  // Flat frames: turned, they still show the same thing.
  std::vector<Frame> square;
  square.push_back(flat(0.4f, 32, 32));
  square.push_back(flat(0.2f, 32, 32));
  square[0].orientation = 5;
  square[0].lens_ops.push_back(raw::opcodes::FixVignetteRadial{});
  auto r = merge::hdr::merge_hdr(std::move(square), {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->orientation, 0);
  EXPECT_TRUE(r->opcodes.empty());

  std::vector<Frame> same;
  same.push_back(make_frame(mt::scene(40, 30)));
  same.push_back(make_frame(mt::scaled(mt::scene(40, 30), 0.5f, 1.0f)));
  same[0].orientation = same[1].orientation = 5;
  same[0].lens_ops.push_back(raw::opcodes::FixVignetteRadial{});
  auto kept = merge::hdr::merge_hdr(std::move(same), {}, {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->orientation, 5);
  EXPECT_EQ(kept->reference, 0u);
  EXPECT_EQ(kept->opcodes.size(), 1u);

  std::vector<Frame> mixed;
  mixed.push_back(make_frame(mt::scene(40, 30)));
  mixed.push_back(make_frame(mt::scene(40, 30)));
  mixed[1].orientation = 5;
  auto refused = merge::hdr::merge_hdr(std::move(mixed), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HDR merge needs photos of the same size");
}

// error_where averages |merged − truth| ÷ truth over the pixels `keep` picks.
template <class F>
double error_where(const raster::Image<raster::Rgb>& merged, const raster::Image<raster::Rgb>& truth, F&& keep) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::uint64_t y = 0; y < truth.height; ++y) {
    for (std::uint64_t x = 0; x < truth.width; ++x) {
      if (!keep(x, y)) continue;
      const std::size_t i = y * truth.width + x;
      sum += std::fabs(merged.pixels[i][1] - truth.pixels[i][1]) / truth.pixels[i][1];
      ++n;
    }
  }
  return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

TEST(MergeHdr, MergedRadianceMatchesTheScene) {
  const auto scene = mt::scaled(mt::scene(300, 200), 1.0f, 1.0f);
  auto r = merge::hdr::merge_hdr(bracket(scene), {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reference, 1u);
  ASSERT_EQ(r->ev.size(), 3u);
  EXPECT_NEAR(r->ev[0], -2.0, 0.02);
  EXPECT_NEAR(r->ev[1], 0.0, 1e-12);
  EXPECT_NEAR(r->ev[2], 2.0, 0.02);
  ASSERT_TRUE(r->ev_exif);
  EXPECT_NEAR((*r->ev_exif)[0], -2.0, 1e-9);
  EXPECT_NEAR((*r->ev_exif)[2], 2.0, 1e-9);
  EXPECT_EQ(r->overlay.width, 0u);
  for (const auto& a : r->alignments) EXPECT_EQ(a.model, "identity");
  EXPECT_LT(error_where(r->image, scene,
                        [&](std::uint64_t x, std::uint64_t y) {
                          return merge::align::channel_max(scene.pixels[y * scene.width + x]) * 4.0f < 0.76f;
                        }),
            0.005);
  EXPECT_LT(error_where(r->image, scene,
                        [&](std::uint64_t x, std::uint64_t y) {
                          const float m = merge::align::channel_max(scene.pixels[y * scene.width + x]);
                          return m * 4.0f >= 1.0f && m < 0.76f;
                        }),
            0.02);
}

TEST(MergeHdr, AlignsMovedBrackets) {
  const auto scene = mt::scene(560, 420, 5);
  std::vector<Frame> frames = bracket(scene);
  frames[0].image = mt::moved(frames[0].image, mt::shift(6.25, -3.5));
  frames[2].image = mt::moved(frames[2].image, mt::shift(-4.5, 2.75));
  HdrOptions o;
  o.align = true;
  // The merge keeps one picture of each frame: it is written over the
  // reference frame's own pixels, not into an image beside them.
  std::vector<const raster::Rgb*> pictures;
  for (const Frame& f : frames) pictures.push_back(f.image.pixels.data());
  auto r = merge::hdr::merge_hdr(std::move(frames), o, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image.pixels.data(), pictures[r->reference]);
  EXPECT_EQ(r->alignments[1].model, "identity");
  EXPECT_EQ(r->alignments[0].model, "translation");
  EXPECT_EQ(r->alignments[2].model, "translation");
  EXPECT_NEAR(r->alignments[0].homography.m[2], -6.25, 0.1);
  EXPECT_NEAR(r->alignments[0].homography.m[5], 3.5, 0.1);
  EXPECT_NEAR(r->alignments[2].homography.m[2], 4.5, 0.1);
  EXPECT_NEAR(r->alignments[2].homography.m[5], -2.75, 0.1);
  EXPECT_NEAR(r->ev[0], -2.0, 0.02);
  EXPECT_NEAR(r->ev[2], 2.0, 0.02);
  // Inside the area every frame covers, the merge matches the scene.
  EXPECT_LT(error_where(r->image, scene,
                        [&](std::uint64_t x, std::uint64_t y) {
                          return x > 20 && y > 20 && x < scene.width - 20 && y < scene.height - 20 &&
                                 merge::align::channel_max(scene.pixels[y * scene.width + x]) < 0.76f;
                        }),
            0.02);
}

// leaves: a scene textured all over (two paintings multiplied), as a photo
// of foliage is, of a range of about eight stops (0.02 to 5, lamps among
// leaves): every pair of frames a stop apart shares well exposed pixels.
// Other seeds give a photo of something else.
raster::Image<raster::Rgb> leaves(std::uint64_t w, std::uint64_t h, std::uint64_t seed) {
  const auto a = mt::scene(w, h, seed);
  const auto b = mt::scene(w, h, seed + 1);
  return raster::Image<raster::Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    const raster::Rgb& p = a.get(x, y);
    const raster::Rgb& q = b.get(x, y);
    raster::Rgb out;
    for (std::size_t c = 0; c < 3; ++c) out[c] = 0.02f * std::exp2(8.0f * std::sqrt(2.0f * p[c] * q[c]));
    return out;
  });
}

// other_scene: other leaves, mirrored so that not even the soft ground of
// the paintings lies where the scene's does.
raster::Image<raster::Rgb> other_scene(std::uint64_t w, std::uint64_t h) {
  const auto other = leaves(w, h, 23);
  return raster::Image<raster::Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) { return other.get(w - 1 - x, y); });
}

// stranger_bracket: n frames of the scene 1 EV apart (EXIF too), the
// middle one at ×1, clipped at 1; the frame at `stranger` (when below n)
// shows another scene at that frame's exposure.
std::vector<Frame> stranger_bracket(std::size_t n, std::size_t stranger) {
  constexpr std::uint64_t w = 360, h = 240;
  const auto scene = leaves(w, h, 5);
  const auto other = other_scene(w, h);
  std::vector<Frame> out;
  for (std::size_t k = 0; k < n; ++k) {
    const double stops = static_cast<double>(k) - static_cast<double>(n / 2);
    const auto gain = static_cast<float>(std::exp2(stops));
    out.push_back(make_frame(mt::scaled(k == stranger ? other : scene, gain, 1.0f), stops));
    out.back().clip_level = 1.0f;
  }
  return out;
}

TEST(MergeHdr, FramesMatchWhenTheyShowOneScene) {
  constexpr std::uint64_t w = 300, h = 200;
  const auto scene = leaves(w, h, 5);
  auto frame_of = [](raster::Image<raster::Rgb> img) {
    Frame f = make_frame(std::move(img));
    f.clip_level = 1.0f;
    return f;
  };
  const auto curved = scene.map([](const raster::Rgb& p) {
    // A camera's tone curve: twice as bright in the shadows, less above.
    raster::Rgb out;
    for (std::size_t c = 0; c < 3; ++c) out[c] = 2.0f * p[c] / (1.0f + 1.5f * p[c]);
    return out;
  });
  const geom::homography::Homography id = geom::homography::Homography::identity();
  const auto moved = mt::moved(mt::scaled(scene, 2.0f, 1.0f), mt::shift(25.0, -15.0));
  const auto nudged = mt::moved(mt::scaled(scene, 2.0f, 1.0f), mt::shift(1.0, 0.0));
  struct Case {
    const char* what;
    raster::Image<raster::Rgb> dark, bright;
    geom::homography::Homography seen_bright;
    std::optional<double> exif;
    merge::hdr::Match want;
    double least = merge::hdr::kMatchShare;
  };
  const std::vector<Case> cases{
      {"one scene, one stop", scene, mt::scaled(scene, 2.0f, 1.0f), id, 1.0, merge::hdr::Match::agree},
      {"through a tone curve", scene, curved, id, std::nullopt, merge::hdr::Match::agree},
      {"moved, seen through its alignment", scene, moved, mt::shift(-25.0, 15.0), 1.0, merge::hdr::Match::agree},
      {"moved far, unaligned", scene, moved, id, 1.0, merge::hdr::Match::disagree},
      {"a pixel off", scene, nudged, id, 1.0, merge::hdr::Match::agree},
      {"a pixel off, when nearly all must agree", scene, nudged, id, 1.0, merge::hdr::Match::disagree, 0.9},
      {"a tone curve, when nearly all must agree", scene, curved, id, std::nullopt, merge::hdr::Match::agree, 0.9},
      {"another scene", scene, mt::scaled(other_scene(w, h), 2.0f, 1.0f), id, 1.0, merge::hdr::Match::disagree},
      {"one scene, the EXIF three stops off", scene, mt::scaled(scene, 2.0f, 1.0f), id, 3.0,
       merge::hdr::Match::disagree},
      {"nothing both show", mt::scaled(scene, 0.01f, 1.0f), mt::scaled(scene, 100.0f, 1.0f), id, 13.3,
       merge::hdr::Match::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge::hdr::frames_match(frame_of(c.dark), id, frame_of(c.bright), c.seen_bright, c.exif, c.least),
              c.want)
        << c.what;
  }
}

// A bracket with a photo of another scene among its frames: that frame is
// left out and named, is never the reference, the others' exposures are
// their EXIF values, and the merge is the one of the others alone.
TEST(MergeHdr, AFrameOfAnotherSceneIsLeftOut) {
  constexpr std::size_t kClean = 99;
  struct Case {
    std::size_t n, stranger;
  };
  std::vector<Case> cases;
  for (std::size_t n : {5u, 7u, 9u}) {
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1, kClean}) cases.push_back({n, at});
  }
  for (bool align : {true, false}) {
    for (const Case& c : cases) {
      const std::string what = std::to_string(c.n) + " frames, another scene at " + std::to_string(c.stranger) +
                               (align ? ", aligned" : ", unaligned");
      HdrOptions o;
      o.align = align;
      std::vector<float> fractions;
      auto r = merge::hdr::merge_hdr(stranger_bracket(c.n, c.stranger), o, [&](float f, std::string_view) {
        fractions.push_back(f);
        return true;
      });
      ASSERT_TRUE(r) << what << ": " << r.error().message();
      // The merge of the others reports its stages again; the bar never
      // goes back.
      EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end())) << what;
      const std::vector<std::size_t> want = c.stranger == kClean ? std::vector<std::size_t>{}
                                                                  : std::vector<std::size_t>{c.stranger};
      EXPECT_EQ(r->left_out, want) << what;
      EXPECT_NE(r->reference, c.stranger) << what;
      ASSERT_EQ(r->ev.size(), c.n) << what;
      ASSERT_TRUE(r->ev_exif) << what;
      for (std::size_t i = 0; i < c.n; ++i) {
        if (i == c.stranger) {
          EXPECT_TRUE(std::isnan(r->ev[i])) << what;
        } else {
          EXPECT_NEAR(r->ev[i], (*r->ev_exif)[i], 0.05) << what << ", frame " << i;
        }
      }
      if (c.stranger == kClean) continue;
      std::vector<Frame> others = stranger_bracket(c.n, c.stranger);
      others.erase(others.begin() + static_cast<std::ptrdiff_t>(c.stranger));
      auto alone = merge::hdr::merge_hdr(std::move(others), o, {});
      ASSERT_TRUE(alone) << what;
      EXPECT_TRUE(alone->left_out.empty()) << what;
      EXPECT_EQ(r->image, alone->image) << what;
      EXPECT_EQ(r->reference, alone->reference + (alone->reference >= c.stranger ? 1 : 0)) << what;
    }
  }
}

// A frame of the scene that aligns, but whose pixels are a stop and a half
// from what its EXIF exposure says (another frame's EXIF exported with it,
// the light changed): it is merged at the exposure its pixels measure,
// which makes it the middle one, and named; its EXIF offset is the file's.
TEST(MergeHdr, AFrameWhosePixelsContradictItsExifIsPlacedByThem) {
  std::vector<Frame> frames = stranger_bracket(3, 99);
  frames[2].image = mt::moved(mt::scaled(leaves(360, 240, 5), std::exp2(-0.5f), 1.0f), mt::shift(3.0, -2.0));
  HdrOptions o;
  o.align = true;
  auto r = merge::hdr::merge_hdr(std::move(frames), o, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->left_out.empty());
  EXPECT_EQ(r->exif_set_aside, (std::vector<std::size_t>{2}));
  EXPECT_EQ(r->reference, 2u);
  EXPECT_NE(r->alignments[0].model, "identity");
  EXPECT_NEAR(r->ev[0], -0.5, 0.05);
  EXPECT_NEAR(r->ev[1], 0.5, 0.05);
  ASSERT_TRUE(r->ev_exif);
  EXPECT_NEAR((*r->ev_exif)[0], -2.0, 1e-9);
  EXPECT_NEAR((*r->ev_exif)[1], -1.0, 1e-9);
}

TEST(MergeHdr, PhotosOfTwoScenesDoNotMerge) {
  for (bool align : {true, false}) {
    std::vector<Frame> two = stranger_bracket(2, 0);
    HdrOptions o;
    o.align = align;
    auto r = merge::hdr::merge_hdr(std::move(two), o, {});
    ASSERT_FALSE(r) << align;
    EXPECT_EQ(r.error().message(), "HDR merge needs photos of one scene");
  }
}

TEST(MergeHdr, DeghostingKeepsTheReferenceInsideAGhost) {
  const auto scene = mt::scene(300, 200, 9);
  std::vector<Frame> frames = bracket(scene);
  // A patch of the bright frame shows a darker thing that moved in: another
  // part of the scene at a quarter of the frame's exposure.
  auto& bright = frames[2].image;
  for (std::uint64_t y = 60; y < 120; ++y) {
    for (std::uint64_t x = 100; x < 160; ++x) bright.pixels[y * 300 + x] = frames[1].image.pixels[(y + 70) * 300 + x + 120];
  }
  HdrOptions o;
  o.deghost = Deghost::medium;
  auto clone = [&frames] {
    std::vector<Frame> out;
    for (const Frame& f : frames) {
      Frame c;
      c.image = f.image;
      c.clip_level = f.clip_level;
      c.exposure = f.exposure;
      out.push_back(std::move(c));
    }
    return out;
  };
  auto r = merge::hdr::merge_hdr(clone(), o, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->overlay.width, 300u);
  auto inside = [](std::uint64_t x, std::uint64_t y) { return x >= 108 && x < 152 && y >= 68 && y < 112; };
  double err = 0.0;
  std::size_t n = 0;
  double cover = 0.0;
  for (std::uint64_t y = 0; y < 200; ++y) {
    for (std::uint64_t x = 0; x < 300; ++x) {
      const std::size_t i = y * 300 + x;
      if (inside(x, y)) {
        err += std::fabs(r->image.pixels[i][1] - frames[1].image.pixels[i][1]) / frames[1].image.pixels[i][1];
        ++n;
        cover += r->overlay.pixels[i];
      }
    }
  }
  EXPECT_LT(err / static_cast<double>(n), 0.01);
  EXPECT_GT(cover / static_cast<double>(n), 0.9);  // where the two differ by chance little, less
  EXPECT_EQ(r->overlay.pixels[10 * 300 + 10], 0.0f);
  EXPECT_EQ(r->overlay.pixels[190 * 300 + 20], 0.0f);

  // A still scene: the maps stay 0 and the image is the one without them.
  auto still = merge::hdr::merge_hdr(bracket(scene), o, {});
  auto plain = merge::hdr::merge_hdr(bracket(scene), {}, {});
  ASSERT_TRUE(still && plain);
  EXPECT_EQ(still->image, plain->image);
}

}  // namespace
namespace {

// Frames whose exposures the pixels cannot tie together: a bright frame
// clipped all over, or two frames 10 EV apart. The frame clipped all over
// shows nothing to measure: it is left out and named white, whatever its
// EXIF says; the others, without exposure times or with one for all (an
// ND filter), are left out of the merge of the others and named rather
// than guessed at, and with fewer than two others left the merge is
// refused naming them; with exposure times that differ, theirs stand in.
TEST(MergeHdr, ExposuresThePixelsCannotTieAreLeftOutOrRefused) {
  const auto scene = mt::scene(300, 200, 3);
  auto frames_of = [&](std::vector<float> gains, std::optional<std::vector<double>> exif) {
    std::vector<Frame> out;
    for (std::size_t k = 0; k < gains.size(); ++k) {
      out.push_back(make_frame(mt::scaled(scene, gains[k], 1.0f)));
      out.back().clip_level = 1.0f;
      if (exif) out.back().exposure = (*exif)[k];
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<float> gains;
    std::optional<std::vector<double>> exif;
    std::vector<std::size_t> left_out;
    std::vector<std::size_t> unmeasured;
    std::string refusal;  // empty: the others merged
  };
  const std::vector<Case> cases{
      {"a bright frame clipped all over", {0.5f, 1.0f, 40.0f}, std::nullopt, {2}, {}, ""},
      {"the same, one exposure time for all", {0.5f, 1.0f, 40.0f}, std::vector<double>{6.6, 6.6, 6.6}, {2}, {}, ""},
      {"the same, exposure times that differ", {0.5f, 1.0f, 40.0f}, std::vector<double>{5.6, 6.6, 11.9}, {2}, {}, ""},
      {"the same handed over first", {40.0f, 0.5f, 1.0f}, std::nullopt, {0}, {}, ""},
      {"two frames 10 EV apart", {0.02f, 20.0f}, std::nullopt, {0, 1}, {0, 1},
       "the exposures of these photos could not be measured: photo 1, photo 2"},
  };
  for (bool align : {false, true}) {
    HdrOptions o;
    o.align = align;
    for (const Case& c : cases) {
      auto r = merge::hdr::merge_hdr(frames_of(c.gains, c.exif), o, {});
      if (!c.refusal.empty()) {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), MergeError::Kind::Incompatible) << c.what;
        EXPECT_EQ(r.error().frames(), c.unmeasured) << c.what;
        EXPECT_EQ(r.error().message(), c.refusal) << c.what;
        continue;
      }
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->unmeasured, c.unmeasured) << c.what;
      EXPECT_EQ(r->left_out, c.left_out) << c.what;
      using Named = std::vector<std::pair<std::size_t, merge::FrameFault>>;
      EXPECT_EQ(r->unusable, (Named{{c.left_out[0], merge::FrameFault::white}})) << c.what;
      for (std::size_t k : c.left_out) EXPECT_TRUE(std::isnan(r->ev[k])) << c.what;
      // The two others, a stop apart, the brighter the reference.
      const std::size_t dark = c.gains[0] == 0.5f ? 0 : 1;
      EXPECT_EQ(r->reference, dark + 1) << c.what;
      EXPECT_NEAR(r->ev[dark], -1.0, 0.05) << c.what;
    }
    // Exposure times that differ tie the frames as they say: a bright
    // frame with a few hundred pixels left unclipped is merged.
    const double twenty = 6.6 + std::log2(20.0);
    auto r = merge::hdr::merge_hdr(frames_of({0.5f, 1.0f, 20.0f}, std::vector<double>{5.6, 6.6, twenty}), o, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->left_out.empty());
    EXPECT_NEAR(r->ev[0], -1.0, 0.05);
    EXPECT_NEAR(r->ev[2], std::log2(20.0), 0.05);
  }
}

}  // namespace
