/*
 * Checks the overlay keys, the row kernels and the size check of draw_mask on tiny hand-made
 * inputs. Expected bytes are mostly worked out from the kernels' formulas, and the input alphas
 * are unusual values such as 7, 9 and 10 so that a kept alpha can be told from one set to 255. The
 * point-colour test builds its selection from the same decode table and matrix that the kernel
 * uses.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/visualize.hpp"

namespace {

namespace vis = pipeline::visualize;
using raster::Rgba8;

TEST(Visualize, MaskViewNamesAndOverlayKeys) {
  EXPECT_EQ(vis::parse("colorOnBw"), vis::MaskView::ColorOnBw);
  // Names are matched with their case, so the capital letter makes this one unknown.
  EXPECT_FALSE(vis::parse("Color"));
  EXPECT_EQ(vis::next(vis::MaskView::WhiteOnBlack), vis::MaskView::Color);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vis::parse(vis::name(static_cast<vis::MaskView>(i))), static_cast<vis::MaskView>(i));
  EXPECT_EQ(vis::key(vis::Overlay{}), 0u);
  EXPECT_EQ(vis::key(vis::PointColorOverlay{3}), 0x1003u);
  // 50 is 0x32, added to the base 0x2000.
  EXPECT_EQ(vis::key(vis::SpotsOverlay{50}), 0x2032u);
  EXPECT_EQ(vis::key(vis::HdrOverlay{}), 0x4000u);
  const vis::MaskOverlay a{{255, 0, 16}, 100, vis::MaskView::ImageOnBlack, 7};
  vis::MaskOverlay b = a;
  b.opacity = 250;
  EXPECT_EQ(vis::key(a), vis::key(b));
  // Id 7 has no high half, so nothing is mixed in and the key is the bare field layout.
  EXPECT_EQ(vis::key(a), (3ull << 60) | (((100ull << 44) | (2ull << 16) | 7) + (0xFF0010ull << 20)));
  EXPECT_EQ(vis::key(vis::AllMasksOverlay{{0, 0, 1}, 5, vis::MaskView::Color}), (5ull << 60) | ((5ull << 44) + (1ull << 20)));
  // Ids beyond 16 bits stay distinct.
  vis::MaskOverlay big = a;
  // The low 16 bits are still 7, so only the mixed-in high half can tell this key from the first
  // one.
  big.id = 7 + 65536;
  EXPECT_NE(vis::key(big), vis::key(a));
  vis::MaskOverlay bigger = a;
  bigger.id = 7 + 2 * 65536;
  EXPECT_NE(vis::key(big), vis::key(bigger));
  // Mixing is confined to the low 60 bits, so the tag above them must survive.
  EXPECT_EQ(vis::key(big) >> 60, 3u);
}

TEST(Visualize, HdrRange) {
  // Powers of two sit on the band edges and must fall in the upper band; 1.0 itself must stay
  // unmarked.
  const float v[] = {1.0f, 1.5f, 2.0f, 4.0f, 8.0f, 1000.0f};
  std::vector<float> f;
  for (float x : v) f.insert(f.end(), {x, x, x});
  // One pixel more than there are values, to reach past the end of the float render.
  std::vector<Rgba8> row(7, Rgba8{100, 100, 100, 9});
  vis::hdr_range(row, f, 0, {0.2126f, 0.7152f, 0.0722f});
  // 55 is the dimmed grey, 0.55 * 100. A colour channel of 255 gives 191.25 + 13.75 = 205.
  const auto blend = [](float c) { return static_cast<std::uint8_t>(std::round(0.75f * c + 0.25f * 55.0f)); };
  EXPECT_EQ(row[0], (Rgba8{55, 55, 55, 9}));
  EXPECT_EQ(row[1], (Rgba8{blend(255), blend(214), blend(92), 9}));
  EXPECT_EQ(row[2], (Rgba8{blend(255), blend(150), blend(40), 9}));
  EXPECT_EQ(row[3], (Rgba8{blend(235), blend(64), blend(52), 9}));
  EXPECT_EQ(row[4], (Rgba8{blend(214), blend(60), blend(210), 9}));
  EXPECT_EQ(row[5], row[4]);
  EXPECT_EQ(row[6], (Rgba8{100, 100, 100, 9}));  // beyond the float render
}

TEST(Visualize, MaskViews) {
  // The last two values lie outside 0 … 1 and must act as 1 and 0.
  const std::vector<float> mask{0.5f, 0.0f, 2.0f, -1.0f};
  auto run = [&](vis::MaskView v) {
    std::vector<Rgba8> row(4, Rgba8{200, 100, 50, 7});
    vis::mask_view(row, mask, {0, 0, 255}, 1.0f, v);
    return row;
  };
  auto w = run(vis::MaskView::WhiteOnBlack);
  // 0.5 * 255 is 127.5, and halves round up to 128.
  EXPECT_EQ(w[0], (Rgba8{128, 128, 128, 255}));
  EXPECT_EQ(w[2], (Rgba8{255, 255, 255, 255}));
  EXPECT_EQ(w[3], (Rgba8{0, 0, 0, 255}));
  auto white = run(vis::MaskView::ImageOnWhite);
  EXPECT_EQ(white[1], (Rgba8{255, 255, 255, 255}));
  EXPECT_EQ(white[2], (Rgba8{200, 100, 50, 255}));
  auto black = run(vis::MaskView::ImageOnBlack);
  EXPECT_EQ(black[0], (Rgba8{100, 50, 25, 255}));
  auto colour = run(vis::MaskView::Color);
  EXPECT_EQ(colour[2], (Rgba8{0, 0, 255, 255}));
  EXPECT_EQ(colour[1], (Rgba8{200, 100, 50, 255}));
  auto bw = run(vis::MaskView::ColorOnBw);
  // About 117.65, so 118. Pixel 1 has mask 0 and therefore shows the grey base without tint.
  const auto y = static_cast<std::uint8_t>(std::round(0.2126f * 200 + 0.7152f * 100 + 0.0722f * 50));
  EXPECT_EQ(bw[1], (Rgba8{y, y, y, 255}));
  raster::Image<Rgba8> img = raster::Image<Rgba8>::filled(2, 2, Rgba8{1, 2, 3, 4});
  // The plane differs from the image in one dimension only, which must be enough to be refused.
  EXPECT_ANY_THROW(vis::draw_mask(img, raster::Image<float>::filled(1, 2, 1.0f), {0, 0, 0}, 1, vis::MaskView::Color));
}

TEST(Visualize, PointColorRange) {
  // A sample taken from a saturated orange; the same colour keeps its bytes,
  // a blue turns grey.
  const Rgba8 orange{230, 120, 30, 255};
  const auto& dec = vis::srgb_decode_table();
  const auto lin = vis::srgb_to_rec2020();
  // The kernel's matrix product written out by hand, so that the selection is centred on the Oklab
  // position the kernel finds for orange.
  const std::array<float, 3> c{lin[0][0] * dec[230] + lin[0][1] * dec[120] + lin[0][2] * dec[30],
                               lin[1][0] * dec[230] + lin[1][1] * dec[120] + lin[1][2] * dec[30],
                               lin[2][0] * dec[230] + lin[2][1] * dec[120] + lin[2][2] * dec[30]};
  const auto lab = pipeline::colorops::to_oklab(c);
  pipeline::colorops::PointK k;
  k.lum = lab[0];
  k.chroma = std::hypot(lab[1], lab[2]);
  k.hue = std::atan2(lab[2], lab[1]);
  k.hue_width = 0.3f;
  k.chroma_width = 0.05f;
  k.lum_width = 0.1f;
  std::vector<Rgba8> row{orange, Rgba8{30, 60, 230, 255}, Rgba8{128, 128, 129, 10}};
  vis::point_color_range(row, k);
  // At the centre of the selection the weight must be 1, which leaves the bytes exactly as they
  // were.
  EXPECT_EQ(row[0], orange);
  EXPECT_EQ(row[1][0], row[1][1]);
  EXPECT_EQ(row[1][1], row[1][2]);
  EXPECT_EQ(row[2][3], 10);  // alpha untouched
}

}  // namespace
