// The merge on real photos: brackets made from two phone photos, decoded to
// linear RGB, scaled by ¼, 1 and 4, written as 16-bit TIFFs with their
// exposure times and loaded back as merge frames.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "merge/hdr.hpp"
#include "raster/resample.hpp"
#include "merge/testing.hpp"

namespace {

namespace mt = merge::testing;
using merge::frame::Frame;

using mt::corpus_photo;

// window cuts w × h pixels of the image seen through h (pixel p of the
// window shows the image at h(p + offset)).
raster::Image<raster::Rgb> window(const raster::Image<raster::Rgb>& img, const geom::homography::Homography& h,
                                  std::uint64_t w, std::uint64_t ht) {
  const auto all = mt::moved(img, h);
  return raster::Image<raster::Rgb>::from_fn(w, ht, [&](std::uint64_t x, std::uint64_t y) { return all.get(x, y); });
}

Frame load_bracket_frame(const raster::Image<raster::Rgb>& img, float k, double seconds) {
  meta::Metadata m;
  m.exposure_time = seconds;
  m.iso = 100;
  m.f_number = 1.0;
  const auto bytes = mt::tiff16(mt::scaled(img, k, 1.0f), m);
  auto f = merge::frame::load_frame_with(bytes, std::nullopt, false, {});
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

std::vector<Frame> corpus_bracket(const std::array<raster::Image<raster::Rgb>, 3>& imgs) {
  std::vector<Frame> out;
  out.push_back(load_bracket_frame(imgs[0], 0.25f, 1.0 / 400));
  out.push_back(load_bracket_frame(imgs[1], 1.0f, 1.0 / 100));
  out.push_back(load_bracket_frame(imgs[2], 4.0f, 1.0 / 25));
  return out;
}

// mean_error averages |merged − truth| ÷ truth of green over the pixels
// whose truth `keep` accepts.
template <class F>
double mean_error(const raster::Image<raster::Rgb>& merged, const raster::Image<raster::Rgb>& truth, F&& keep) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < truth.pixels.size(); ++i) {
    const float m = merge::align::channel_max(truth.pixels[i]);
    if (!keep(m, i) || truth.pixels[i][1] < 0.004f) continue;
    sum += std::fabs(merged.pixels[i][1] - truth.pixels[i][1]) / truth.pixels[i][1];
    ++n;
  }
  EXPECT_GT(n, 100u);
  return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

TEST(MergeCorpus, StaticBracketsMergeToTheScene) {
  for (const char* name : {"exifr/IMG_20180725_163423.jpg", "exif-samples/hdr_iphone_hdr_NO.jpg"}) {
    const auto photo = corpus_photo(name, 640);
    if (!photo) GTEST_SKIP() << "no corpus";
    auto r = merge::hdr::merge_hdr(corpus_bracket({*photo, *photo, *photo}), {}, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->reference, 1u);
    EXPECT_NEAR(r->ev[0], -2.0, 0.02) << name;
    EXPECT_NEAR(r->ev[2], 2.0, 0.02) << name;
    ASSERT_TRUE(r->ev_exif);
    EXPECT_NEAR((*r->ev_exif)[0], -2.0, 0.02);
    EXPECT_NEAR((*r->ev_exif)[2], 2.0, 0.02);
    EXPECT_LT(mean_error(r->image, *photo, [](float m, std::size_t) { return m * 4.0f < 0.99f; }), 0.005) << name;
    EXPECT_LT(mean_error(r->image, *photo, [](float m, std::size_t) { return m * 4.0f >= 1.0f && m < 0.99f; }),
              0.02)
        << name;
  }
}

TEST(MergeCorpus, MovedBracketsAlignAndGhostsAreKeptOut) {
  const auto photo = corpus_photo("exifr/IMG_20180725_163423.jpg", 800);
  if (!photo) GTEST_SKIP() << "no corpus";
  const std::uint64_t w = 640;
  const std::uint64_t h = 480;
  const double ox = 60;
  const double oy = 50;
  const auto ref = window(*photo, mt::shift(ox, oy), w, h);
  const auto dark = window(*photo, mt::shift(ox + 37.25, oy - 12.5), w, h);
  const auto turned = window(*photo, mt::shift(ox, oy).mul(mt::rotation(0.8, w / 2.0, h / 2.0)), w, h);
  merge::hdr::HdrOptions o;
  o.align = true;
  auto r = merge::hdr::merge_hdr(corpus_bracket({dark, ref, turned}), o, {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->reference, 1u);
  EXPECT_EQ(r->alignments[0].model, "translation");
  EXPECT_NEAR(r->alignments[0].homography.m[2], -37.25, 0.1);
  EXPECT_NEAR(r->alignments[0].homography.m[5], 12.5, 0.1);
  EXPECT_EQ(r->alignments[2].model, "similarity");
  const double degrees = std::atan2(r->alignments[2].homography.m[3], r->alignments[2].homography.m[0]) * 180.0 /
                         3.14159265358979323846;
  EXPECT_NEAR(degrees, -0.8, 0.02);

  // A ghost: a patch of the bright frame shows another part of the photo.
  const std::uint64_t px = 270;
  const std::uint64_t py = 190;
  const std::uint64_t side = 100;
  auto ghosted = mt::scaled(ref, 4.0f, 1.0f);
  const auto other = mt::scaled(window(*photo, mt::shift(ox + 90, oy + 200), w, h), 4.0f, 1.0f);
  for (std::uint64_t y = py; y < py + side; ++y) {
    for (std::uint64_t x = px; x < px + side; ++x) ghosted.pixels[y * w + x] = other.pixels[y * w + x];
  }
  std::vector<Frame> frames = corpus_bracket({ref, ref, ref});
  frames[2].image = ghosted;
  frames[2].clip_level = merge::frame::clip_estimate(ghosted);
  merge::hdr::HdrOptions dg;
  dg.deghost = merge::hdr::Deghost::medium;
  auto g = merge::hdr::merge_hdr(std::move(frames), dg, {});
  ASSERT_TRUE(g);
  const raster::Image<raster::Rgb> reference = corpus_bracket({ref, ref, ref})[1].image;
  auto inside = [&](std::size_t i) {
    const std::uint64_t x = i % w;
    const std::uint64_t y = i / w;
    return x >= px + 10 && x < px + side - 10 && y >= py + 10 && y < py + side - 10;
  };
  EXPECT_LT(mean_error(g->image, reference, [&](float m, std::size_t i) { return inside(i) && m < 0.76f; }), 0.01);
  double cover = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < g->overlay.pixels.size(); ++i) {
    if (!inside(i)) continue;
    cover += g->overlay.pixels[i];
    ++n;
  }
  EXPECT_GT(cover / static_cast<double>(n), 0.9);
  EXPECT_EQ(g->overlay.pixels[20 * w + 20], 0.0f);
}

}  // namespace

namespace {

// How a bracket's frames are written: as 16-bit PNGs or TIFFs exported
// from another developer, or as 8-bit JPEGs; without an exposure time, or
// all with the same one (the exposure set by an ND filter or flash power).
enum class Written : std::uint8_t { png16, tiff16, jpeg8 };
struct Files {
  Written as;
  bool same_exif;
  const char* name;
};
constexpr std::array<Files, 5> kWritten{{{Written::png16, false, "16-bit PNG"},
                                         {Written::tiff16, false, "16-bit TIFF"},
                                         {Written::tiff16, true, "16-bit TIFF, one exposure time"},
                                         {Written::jpeg8, false, "JPEG"},
                                         {Written::jpeg8, true, "JPEG, one exposure time"}}};

Frame written_frame(const raster::Image<raster::Rgb>& img, const Files& files) {
  meta::Metadata m;
  if (files.same_exif) {
    m.exposure_time = 1.0 / 100;
    m.iso = 100;
    m.f_number = 4.0;
  }
  const auto bytes = files.as == Written::png16    ? mt::png16(img)
                     : files.as == Written::tiff16 ? mt::tiff16(img, m)
                                                   : mt::jpeg8(img, m);
  auto f = merge::frame::load_frame_with(bytes, std::nullopt, false, {});
  EXPECT_TRUE(f) << f.error().message();
  return f ? std::move(*f) : Frame{};
}

// stops_off: the median of log2(merged ÷ truth) in green over the pixels
// whose truth lies in [lo, hi): how many stops too bright the merge shows
// them; none when fewer than 100 do.
std::optional<double> stops_off(const raster::Image<raster::Rgb>& merged, const raster::Image<raster::Rgb>& truth,
                                float lo, float hi) {
  std::vector<float> off;
  for (std::size_t i = 0; i < truth.pixels.size(); ++i) {
    const float m = merge::align::channel_max(truth.pixels[i]);
    if (m < lo || m >= hi || truth.pixels[i][1] < 0.004f) continue;
    off.push_back(std::log2(merged.pixels[i][1] / truth.pixels[i][1]));
  }
  if (off.size() < 100) return std::nullopt;
  std::nth_element(off.begin(), off.begin() + static_cast<std::ptrdiff_t>(off.size() / 2), off.end());
  return off[off.size() / 2];
}

// well_in_both: the pixels of the scene that frames at gains ga and gb
// both show well exposed (clip level 1: above `floor` and below 0.8 in
// green and every channel, as the merge asks of frames: a floor of 0.04
// for 8-bit ones, 0.01 for those of finer samples).
std::size_t well_in_both(const raster::Image<raster::Rgb>& scene, float ga, float gb, float floor) {
  std::size_t n = 0;
  for (const raster::Rgb& p : scene.pixels) {
    const float m = merge::align::channel_max(p);
    n += m * ga < 0.8f && m * gb < 0.8f && p[1] * ga > floor && p[1] * gb > floor ? 1 : 0;
  }
  return n;
}

double clipped_share(const raster::Image<raster::Rgb>& img) {
  std::size_t n = 0;
  for (const raster::Rgb& p : img.pixels) n += merge::align::channel_max(p) >= 1.0f ? 1 : 0;
  return static_cast<double>(n) / static_cast<double>(img.pixels.size());
}

// clipping_gain: the gain at which `share` of the scene's pixels clip.
float clipping_gain(const raster::Image<raster::Rgb>& scene, double share) {
  std::vector<float> m;
  m.reserve(scene.pixels.size());
  for (const raster::Rgb& p : scene.pixels) m.push_back(merge::align::channel_max(p));
  std::sort(m.begin(), m.end());
  return 1.0f / m[static_cast<std::size_t>((1.0 - share) * static_cast<double>(m.size()))];
}

// linked_sets: which frames of a bracket (gains `gains` on the scene) the
// pairs sharing `least` well exposed pixels link, as a set number per
// frame (the set's first frame).
std::vector<std::size_t> linked_sets(const raster::Image<raster::Rgb>& scene, const std::vector<float>& gains,
                                     std::size_t least, float floor) {
  const std::size_t n = gains.size();
  std::vector<std::size_t> set(n);
  std::iota(set.begin(), set.end(), std::size_t{0});
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      if (well_in_both(scene, gains[a], gains[b], floor) < least) continue;
      const std::size_t from = std::max(set[a], set[b]), to = std::min(set[a], set[b]);
      for (std::size_t& s : set) s = s == from ? to : s;
    }
  }
  return set;  // each set numbered by its first frame
}

// Real photos in brackets of 3 frames 1, 2 and 3 EV apart and of 5 frames
// 1 EV apart, the brightest frame 60 to 90 % clipped (as a bracket's
// bright frame of a contrasty scene is), handed over out of order, with
// no exposure time or one for all. Where the frames share enough pixels
// well exposed, every frame's exposure is within 0.1 EV of the truth, none
// is left out, the reference is the middle one, and the merge is the
// scene in its shadows, mid-tones and highlights; where some share too
// few with the others (fewer than 250 where 500 are asked for), they are
// left out of the merge of the others and named, and with fewer than two
// others the merge is refused naming them.
TEST(MergeCorpus, BracketsWithoutExposureTimesAreMeasuredOrRefused) {
  struct Case {
    const char* photo;
    double clipped;  // of the brightest frame
    int spacing, n;
  };
  const std::vector<Case> cases{
      {"exifr/IMG_20180725_163423.jpg", 0.75, 1, 3}, {"exifr/IMG_20180725_163423.jpg", 0.75, 2, 3},
      {"exifr/IMG_20180725_163423.jpg", 0.75, 3, 3}, {"exifr/IMG_20180725_163423.jpg", 0.75, 1, 5},
      {"exifr/IMG_20180725_163423.jpg", 0.9, 3, 3},  {"exifr/IMG_20180725_163423.jpg", 0.6, 3, 3},
      {"exif-samples/mobile_jolla.jpg", 0.75, 1, 3}, {"exif-samples/mobile_jolla.jpg", 0.75, 3, 3},
      {"exif-samples/mobile_jolla.jpg", 0.9, 2, 3},
  };
  for (const Case& c : cases) {
    const auto photo = corpus_photo(c.photo, 320);
    if (!photo) GTEST_SKIP() << "no corpus";
    const float top = clipping_gain(*photo, c.clipped);
    const int n = c.n;
    // Frame k of the handed order is exposure step handed[k] (0 the darkest).
    std::vector<int> handed;
    for (int k = 0; k < n; ++k) handed.push_back((2 * k) % n);
    auto stops_of = [&](int step) { return c.spacing * (step - (n - 1)); };  // below the brightest
    auto gain_of = [&](int step) { return top * static_cast<float>(std::exp2(stops_of(step))); };
    const std::string bracket = std::string(c.photo) + ", " + std::to_string(n) + " frames " +
                                std::to_string(c.spacing) + " EV apart, the brightest " +
                                std::to_string(static_cast<int>(c.clipped * 100)) + " % clipped";
    ASSERT_NEAR(clipped_share(mt::scaled(*photo, top, 1.0f)), c.clipped, 0.01) << bracket;
    std::vector<float> gains;
    for (int step : handed) gains.push_back(gain_of(step));
    for (const Files& files : kWritten) {
      const std::string what = bracket + ", " + files.name;
      // What the truth says can be measured: the frames of the largest set
      // the pairs sharing 500 well exposed pixels link (none are near it).
      const float floor = files.as == Written::jpeg8 ? 0.04f : 0.01f;
      const auto sure = linked_sets(*photo, gains, 1000, floor);
      ASSERT_EQ(sure, linked_sets(*photo, gains, 250, floor)) << what << ": a pair shares nearly 500 pixels";
      std::vector<std::size_t> size(static_cast<std::size_t>(n), 0);
      for (std::size_t s : sure) ++size[s];
      const std::size_t largest =
          static_cast<std::size_t>(std::max_element(size.begin(), size.end()) - size.begin());
      std::vector<std::size_t> unmeasured;
      for (std::size_t k = 0; k < sure.size(); ++k) {
        if (size[largest] < 2 || sure[k] != largest) unmeasured.push_back(k);
      }
      std::vector<Frame> frames;
      for (int step : handed) frames.push_back(written_frame(mt::scaled(*photo, gain_of(step), 1.0f), files));
      merge::hdr::HdrOptions o;
      o.align = true;
      auto r = merge::hdr::merge_hdr(std::move(frames), o, {});
      if (unmeasured.size() + 1 >= static_cast<std::size_t>(n)) {
        ASSERT_FALSE(r) << what << ": merged";
        EXPECT_EQ(r.error().frames(), unmeasured) << what;
        std::string names;
        for (std::size_t k : unmeasured) names += (names.empty() ? "photo " : ", photo ") + std::to_string(k + 1);
        EXPECT_EQ(r.error().message(), "the exposures of these photos could not be measured: " + names) << what;
        continue;
      }
      if (!unmeasured.empty()) {
        ASSERT_TRUE(r) << what << ": " << r.error().message();
        EXPECT_EQ(r->unmeasured, unmeasured) << what;
        EXPECT_EQ(r->left_out, unmeasured) << what;
        for (int k = 0; k < n; ++k) {
          if (std::ranges::find(unmeasured, static_cast<std::size_t>(k)) != unmeasured.end()) continue;
          EXPECT_NEAR(r->ev[k], stops_of(handed[k]) - stops_of(handed[r->reference]), 0.1) << what << ", frame " << k;
        }
        continue;
      }
      ASSERT_TRUE(r) << what << ": " << r.error().message();
      EXPECT_TRUE(r->left_out.empty()) << what;
      const int ref_step = handed[r->reference];
      EXPECT_EQ(ref_step, n / 2) << what;
      for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(r->ev[k], stops_of(handed[k]) - stops_of(ref_step), 0.1) << what << ", frame " << k;
      }
      EXPECT_EQ(r->ev_exif.has_value(), files.same_exif) << what;
      // The merge against the scene at the reference's exposure: where the
      // reference is in its shadows, where it clips, and between.
      const auto truth = mt::scaled(*photo, gain_of(ref_step), 1e9f);
      const float darkest = static_cast<float>(std::exp2(stops_of(0) - stops_of(ref_step)));
      const float lightest = static_cast<float>(std::exp2(stops_of(n - 1) - stops_of(ref_step)));
      struct Range {
        const char* name;
        float lo, hi;
      };
      for (const Range& range : {Range{"shadows", 0.06f / lightest, 0.04f}, Range{"mid-tones", 0.06f, 0.76f},
                                 Range{"highlights", 1.0f, 0.76f / darkest}}) {
        const auto off = stops_off(r->image, truth, range.lo, range.hi);
        if (off) {
          EXPECT_NEAR(*off, 0.0, 0.1) << what << ": " << range.name;
        }
      }
    }
  }
}

// squared: a photo made a scene of twice its range in stops (every value
// squared), as a backlit scene is: a 9-frame bracket 1 EV apart still
// shows some of it well exposed in every frame.
raster::Image<raster::Rgb> squared(const raster::Image<raster::Rgb>& img) {
  return img.map([](const raster::Rgb& p) { return raster::Rgb{p[0] * p[0], p[1] * p[1], p[2] * p[2]}; });
}

// A bracket shot from a tripod whose brightest frame, 3 EV above the
// reference, is 91 % clipped: the edges of its clipped areas make corners
// that follow the exposure, not the scene, and fitted to them it was moved
// 0.8 px and shrunk 0.3 %; it aligns by what it shows well exposed, every
// frame within 0.25 px of where it is.
TEST(MergeCorpus, AFrameMostlyClippedAlignsByWhatItShows) {
  const auto photo = corpus_photo("exifr/IMG_20180725_163423.jpg", 400);
  if (!photo) GTEST_SKIP() << "no corpus";
  const auto scene = squared(*photo);
  const float top = clipping_gain(scene, 0.91);
  for (const Files& files : {kWritten[1], kWritten[3]}) {
    std::vector<Frame> frames;
    for (int stops : {-4, -3, 0}) {
      const float gain = top * static_cast<float>(std::exp2(stops));
      frames.push_back(written_frame(mt::scaled(scene, gain, 1.0f), files));
      frames.back().exposure = std::log2(gain);
    }
    merge::hdr::HdrOptions o;
    o.align = true;
    auto r = merge::hdr::merge_hdr(std::move(frames), o, {});
    ASSERT_TRUE(r) << r.error().message();
    for (std::size_t k = 0; k < r->alignments.size(); ++k) {
      const auto& h = r->alignments[k].homography;
      for (const auto& [x, y] : {std::pair{0.0, 0.0}, {400.0, 0.0}, {0.0, 300.0}, {400.0, 300.0}}) {
        const geom::Point p = h.apply(x, y);
        EXPECT_LT(std::hypot(p.x - x, p.y - y), 0.25) << files.name << ", frame " << k << " at " << x << ", " << y;
      }
    }
  }
}

// Brackets of 5, 7 and 9 frames 1 EV apart without exposure times, two
// neighbouring frames showing another scene: those two are left out and
// never the reference, and every other frame (those beyond the two too)
// is kept at its true exposure.
TEST(MergeCorpus, TwoNeighbouringStrangersLeaveTheOthersInPlace) {
  const auto photo = corpus_photo("exifr/IMG_20180725_163423.jpg", 320);
  const auto other_photo = corpus_photo("exif-samples/mobile_jolla.jpg", 320);
  if (!photo || !other_photo) GTEST_SKIP() << "no corpus";
  const auto scene = squared(*photo);
  const auto other =
      squared(*raster::resample::resize(*other_photo, scene.width, scene.height, raster::resample::Kernel::Box));
  // The brightest frame 91 % clipped: it aligns by what little of it is
  // well exposed.
  const float top = clipping_gain(scene, 0.91);
  ASSERT_NEAR(clipped_share(mt::scaled(scene, top, 1.0f)), 0.91, 0.01);
  struct Case {
    int n, first;  // strangers at `first` and `first` + 1 (0 the darkest)
  };
  for (const Case& c : std::vector<Case>{{5, 2}, {7, 2}, {7, 3}, {9, 2}, {9, 3}}) {
    for (const Files& files : {kWritten[0], kWritten[3]}) {
      const std::string what = std::to_string(c.n) + " frames, strangers at " + std::to_string(c.first) + " and " +
                               std::to_string(c.first + 1) + ", " + files.name;
      std::vector<Frame> frames;
      for (int k = 0; k < c.n; ++k) {
        const bool stranger = k == c.first || k == c.first + 1;
        frames.push_back(written_frame(
            mt::scaled(stranger ? other : scene, top * static_cast<float>(std::exp2(k - (c.n - 1))), 1.0f), files));
      }
      merge::hdr::HdrOptions o;
      o.align = true;
      auto r = merge::hdr::merge_hdr(std::move(frames), o, {});
      ASSERT_TRUE(r) << what << ": " << r.error().message();
      EXPECT_EQ(r->left_out, (std::vector<std::size_t>{static_cast<std::size_t>(c.first), static_cast<std::size_t>(c.first) + 1}))
          << what;
      const auto ref = static_cast<int>(r->reference);
      EXPECT_TRUE(ref != c.first && ref != c.first + 1) << what;
      for (int k = 0; k < c.n; ++k) {
        if (k == c.first || k == c.first + 1) continue;
        EXPECT_NEAR(r->ev[k], k - ref, 0.1) << what << ", frame " << k;
      }
    }
  }
}

}  // namespace

namespace {

// stretched: the photo made a scene of `stops` stops (each value v in
// 0 … 1 becomes 2^(stops × (v − 1))), so that the frames of a wide bracket
// share pixels, each with its neighbours.
raster::Image<raster::Rgb> stretched(const raster::Image<raster::Rgb>& photo, double stops) {
  return photo.map([stops](const raster::Rgb& p) {
    raster::Rgb out;
    for (std::size_t c = 0; c < 3; ++c) out[c] = static_cast<float>(std::exp2(stops * (p[c] - 1.0)));
    return out;
  });
}

// bracket_view: the photo seen through the camera of frame k of a bracket
// (the identity from a tripod; held in the hand, each frame a few pixels
// off and turned a little), cut to w × h.
raster::Image<raster::Rgb> bracket_view(const raster::Image<raster::Rgb>& photo, int k, bool hand_held,
                                        std::uint64_t w, std::uint64_t h) {
  const double dx = hand_held ? 3.0 * std::sin(1.7 * k) : 0.0;
  const double dy = hand_held ? 2.5 * std::cos(2.3 * k) : 0.0;
  const double turn = hand_held ? 0.25 * std::sin(0.9 * k + 0.4) : 0.0;
  return window(photo, mt::shift(20 + dx, 16 + dy).mul(mt::rotation(turn, w / 2.0, h / 2.0)), w, h);
}

// Brackets whose EXIF contradicts their pixels, as frames exported by
// another program with another frame's exposure time (the two darkest
// swapped) or with 1.5 stops baked in (the brightest's time 1.5 stops
// short): 3 and 5 frames 1 and 2 EV apart, from a tripod and held in the
// hand, 16-bit and 8-bit. The pixels are followed: every frame within 0.1
// EV of its true exposure, the true middle one the reference, none left
// out, and the frames whose EXIF was set aside named.
TEST(MergeCorpus, ExifThePixelsContradictIsSetAside) {
  const auto landscape = corpus_photo("exifr/IMG_20180725_163423.jpg", 560);
  if (!landscape) GTEST_SKIP() << "no corpus";
  const auto photo = stretched(*landscape, 12.0);
  enum class Fault { swapped, baked };
  struct Case {
    int n, spacing;
    bool hand_held;
    Fault fault;
  };
  const std::vector<Case> cases{{3, 1, false, Fault::swapped}, {3, 2, false, Fault::baked},
                                {3, 1, true, Fault::baked},     {5, 1, true, Fault::swapped},
                                {5, 2, true, Fault::baked},     {5, 2, false, Fault::swapped}};
  for (const Case& c : cases) {
    const int mid = c.n / 2;
    // The brightest frame half clipped.
    const float top = clipping_gain(photo, 0.5);
    for (const Files& files : {kWritten[1], kWritten[3]}) {
      const std::string what = std::to_string(c.n) + " frames " + std::to_string(c.spacing) + " EV apart, " +
                               (c.hand_held ? "hand-held, " : "tripod, ") +
                               (c.fault == Fault::swapped ? "the two darkest times swapped, " : "one time 1.5 stops off, ") +
                               files.name;
      std::vector<double> seconds;
      for (int k = 0; k < c.n; ++k) seconds.push_back(0.01 * std::exp2(c.spacing * (k - mid)));
      std::vector<std::size_t> faulty;
      if (c.fault == Fault::swapped) {
        std::swap(seconds[0], seconds[1]);
        faulty = {0, 1};
      } else {
        seconds[c.n - 1] *= std::exp2(-1.5);
        faulty = {static_cast<std::size_t>(c.n - 1)};
      }
      std::vector<Frame> frames;
      for (int k = 0; k < c.n; ++k) {
        const auto view = bracket_view(photo, k, c.hand_held, 480, 360);
        const float gain = top * static_cast<float>(std::exp2(c.spacing * (k - (c.n - 1))));
        frames.push_back(written_frame(mt::scaled(view, gain, 1.0f), files));
        meta::Metadata m;
        m.exposure_time = seconds[static_cast<std::size_t>(k)];
        m.iso = 100;
        m.f_number = 4.0;
        frames.back().exposure = merge::frame::exposure_of(m);
      }
      merge::hdr::HdrOptions o;
      o.align = true;
      auto r = merge::hdr::merge_hdr(std::move(frames), o, {});
      ASSERT_TRUE(r) << what << ": " << r.error().message();
      EXPECT_TRUE(r->left_out.empty()) << what;
      EXPECT_EQ(r->reference, static_cast<std::size_t>(mid)) << what;
      for (int k = 0; k < c.n; ++k) EXPECT_NEAR(r->ev[k], c.spacing * (k - mid), 0.1) << what << ", frame " << k;
      EXPECT_EQ(r->exif_set_aside, faulty) << what;
    }
  }
}

// A night scene, nearly all of it in the shadows (too dark for any pair of
// frames to share the well exposed pixels that measure their ratio in the
// mid-tones), its bracket's EXIF times wrong: two swapped, the darkest two
// or the brightest two; one a stop long or short, in the order still; or
// right. Where the shadows' pixels a few code values above black measure
// the frames, they are followed: every frame merged where they put it
// (within 0.1 EV), the frames whose EXIF they contradict named as set
// aside. Where they cannot (a JPEG's darkest frame, black but for a few
// code values) and contradict the EXIF, the frame stands nowhere: left out
// as unmeasured and named, or the whole refused naming it; never merged
// as the EXIF says, nor said not to show the scene. With the EXIF right
// every frame is merged where it is, a JPEG's darkest frame too.
TEST(MergeCorpus, ANightSceneIsNeverMergedAtExifItsPixelsContradict) {
  const auto night = corpus_photo("exifr/canon-dslr.jpg", 480);
  if (!night) GTEST_SKIP() << "no corpus";
  enum class Fault { none, swapped, long_time, short_time };
  struct Case {
    int n, spacing;
    Fault fault;
    std::size_t at;  // swapped: this frame's time and the next's; else the frame whose time is wrong
    bool tiff, jpeg;
    bool whole;  // the shadows measure every frame: all are merged, none left out
  };
  const std::vector<Case> cases{
      {5, 1, Fault::swapped, 0, true, true, true},     {5, 1, Fault::swapped, 3, true, true, true},
      {5, 2, Fault::swapped, 0, true, true, false},    {3, 3, Fault::swapped, 0, true, true, true},
      {3, 2, Fault::swapped, 1, true, true, false},    {3, 1, Fault::long_time, 0, true, true, true},
      {5, 1, Fault::short_time, 4, true, true, true},  {5, 3, Fault::long_time, 4, true, false, false},
      {5, 2, Fault::none, 0, true, true, true},        {3, 2, Fault::none, 0, false, true, true},
  };
  for (const Case& c : cases) {
    for (const Files& files : {kWritten[1], kWritten[3]}) {
      if (!(files.as == Written::jpeg8 ? c.jpeg : c.tiff)) continue;
      const std::string fault = c.fault == Fault::none      ? "EXIF right"
                                : c.fault == Fault::swapped ? "times " + std::to_string(c.at + 1) + " and " +
                                                                  std::to_string(c.at + 2) + " swapped"
                                                            : "time " + std::to_string(c.at + 1) +
                                                                  (c.fault == Fault::long_time ? " a stop long" : " a stop short");
      const std::string what =
          std::to_string(c.n) + " frames " + std::to_string(c.spacing) + " EV apart, " + fault + ", " + files.name;
      const int mid = c.n / 2;
      std::vector<double> seconds;
      for (int k = 0; k < c.n; ++k) seconds.push_back(0.01 * std::exp2(c.spacing * (k - mid)));
      std::vector<std::size_t> faulty;
      if (c.fault == Fault::swapped) {
        std::swap(seconds[c.at], seconds[c.at + 1]);
        faulty = {c.at, c.at + 1};
      } else if (c.fault != Fault::none) {
        seconds[c.at] *= c.fault == Fault::long_time ? 2.0 : 0.5;
        faulty = {c.at};
      }
      std::vector<Frame> frames;
      for (int k = 0; k < c.n; ++k) {
        const float gain = 4.0f * static_cast<float>(std::exp2(c.spacing * (k - mid)));
        frames.push_back(written_frame(mt::scaled(*night, gain, 1.0f), files));
        meta::Metadata m;
        m.exposure_time = seconds[static_cast<std::size_t>(k)];
        m.iso = 100;
        m.f_number = 4.0;
        frames.back().exposure = merge::frame::exposure_of(m);
      }
      auto r = merge::hdr::merge_hdr(std::move(frames), {}, {});
      if (!r) {
        EXPECT_FALSE(c.whole) << what << ": " << r.error().message();
        const auto& named = r.error().frames();
        for (std::size_t k : faulty) EXPECT_NE(std::ranges::find(named, k), named.end()) << what << ": " << r.error().message();
        continue;
      }
      const double ref = c.spacing * (static_cast<int>(r->reference) - mid);
      for (int k = 0; k < c.n; ++k) {
        const auto u = static_cast<std::size_t>(k);
        if (std::isnan(r->ev[u])) continue;
        EXPECT_NEAR(r->ev[u], c.spacing * (k - mid) - ref, 0.1) << what << ", frame " << k;
      }
      // A frame left out shows the scene: it is named as one that could
      // not be measured, or as black (a JPEG's darkest, ten stops under),
      // never as one that does not match the others.
      for (const std::size_t k : r->left_out) {
        const bool unusable = std::ranges::find(r->unusable, std::pair{k, merge::FrameFault::black}) != r->unusable.end();
        EXPECT_TRUE(unusable || std::ranges::find(r->unmeasured, k) != r->unmeasured.end()) << what << ", frame " << k;
      }
      if (c.whole) {
        EXPECT_TRUE(r->left_out.empty()) << what;
        EXPECT_EQ(r->reference, static_cast<std::size_t>(mid)) << what;
      }
      if (c.fault == Fault::none) {
        EXPECT_TRUE(r->exif_set_aside.empty()) << what;
      }
      for (std::size_t k : faulty) {
        if (std::ranges::find(r->unmeasured, k) == r->unmeasured.end()) {
          EXPECT_NE(std::ranges::find(r->exif_set_aside, k), r->exif_set_aside.end()) << what << ", frame " << k;
        }
      }
    }
  }
}

}  // namespace

namespace {

// walked_by: the scene with a person standing at `at` (0 the left edge, 1
// the right): a figure an eighth of the width and three fifths of the
// height, its pixels from another photo.
raster::Image<raster::Rgb> walked_by(const raster::Image<raster::Rgb>& scene, const raster::Image<raster::Rgb>& person,
                                     double at) {
  auto out = scene;
  const std::uint64_t pw = scene.width / 8, ph = scene.height * 3 / 5;
  const auto x0 = static_cast<std::uint64_t>(at * static_cast<double>(scene.width - pw));
  const std::uint64_t y0 = scene.height - ph - scene.height / 20;
  for (std::uint64_t y = 0; y < ph; ++y) {
    for (std::uint64_t x = 0; x < pw; ++x) out.pixels[(y0 + y) * scene.width + x0 + x] = person.get(x + 40, y + 20);
  }
  return out;
}

// 5 frames 2 EV apart from a tripod, a person at another place in every
// frame, without exposure times or with one for all, 16-bit and 8-bit:
// the pairs far apart share well exposed pixels mostly where the person
// stands, yet every exposure is within 0.1 EV of the truth at Deghost None
// (none left out), as it is without the person.
TEST(MergeCorpus, APersonWalkingThroughDoesNotMoveTheExposures) {
  const auto landscape = corpus_photo("exifr/IMG_20180725_163423.jpg", 560);
  const auto leaf = corpus_photo("exif-samples/mobile_jolla.jpg", 560);
  if (!landscape || !leaf) GTEST_SKIP() << "no corpus";
  const auto scene = window(stretched(*landscape, 12.0), mt::shift(20, 16), 480, 360);
  const float top = clipping_gain(scene, 0.5);
  // The person's clothes in the mid-tones: well exposed in the bright
  // frames, where little of the scene is.
  const auto person = mt::scaled(*leaf, 4.0f / top, 1e9f);
  for (const Files& files : kWritten) {
    for (bool walking : {true, false}) {
      const std::string what = std::string(files.name) + (walking ? ", a person walking through" : ", nobody");
      std::vector<Frame> frames;
      for (int k = 0; k < 5; ++k) {
        const auto seen = walking ? walked_by(scene, person, 0.05 + 0.225 * k) : scene;
        frames.push_back(written_frame(mt::scaled(seen, top * static_cast<float>(std::exp2(2 * (k - 4))), 1.0f), files));
      }
      merge::hdr::HdrOptions o;
      o.align = true;
      auto r = merge::hdr::merge_hdr(std::move(frames), o, {});
      ASSERT_TRUE(r) << what << ": " << r.error().message();
      EXPECT_TRUE(r->left_out.empty()) << what;
      ASSERT_EQ(r->reference, 2u) << what;
      for (int k = 0; k < 5; ++k) EXPECT_NEAR(r->ev[k], 2 * (k - 2), 0.1) << what << ", frame " << k;
    }
  }
}

}  // namespace


