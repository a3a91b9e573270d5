#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/local_tone.hpp"

namespace {

using pipeline::Rgb;
namespace lt = pipeline::local_tone;

struct Fixture {
  lt::LocalTone tone;
  geom::Orientation orient = geom::Orientation::Normal;
  geom::Affine affine;
  lt::RowInputs inputs() const {
    lt::RowInputs in;
    in.tone = &tone;
    in.grid = lt::Grid::of(tone.map);
    in.prophoto = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    in.ow = 4;
    in.oh = 4;
    in.orient = orient;
    in.affine = affine;
    return in;
  }
};

// A map over a 4 × 4 source with the given grid and gains; weights take the
// green channel only.
Fixture setup(std::uint32_t v, std::uint32_t h, std::uint32_t n, std::vector<float> gains) {
  Fixture s;
  s.tone.map.points_v = v;
  s.tone.map.points_h = h;
  s.tone.map.points_n = n;
  s.tone.map.spacing_v = v > 1 ? 1.0 / (v - 1) : 0;
  s.tone.map.spacing_h = h > 1 ? 1.0 / (h - 1) : 0;
  s.tone.map.input_weights = {0, 1, 0, 0, 0};
  s.tone.map.gains = std::move(gains);
  return s;
}

TEST(LocalTone, GainsOfOneChangeNothing) {
  Fixture s = setup(2, 2, 3, std::vector<float>(12, 1.0f));
  std::vector<Rgb> row(4, Rgb{0.3f, 0.5f, 0.2f});
  lt::row(1, row, s.inputs());
  for (const Rgb& c : row) EXPECT_EQ(c, (Rgb{0.3f, 0.5f, 0.2f}));
}

TEST(LocalTone, TablePositionAndGamma) {
  // One cell, four table points with gains 1, 2, 3, 4.
  Fixture s = setup(1, 1, 4, {1, 2, 3, 4});
  EXPECT_EQ(lt::gain_at(s.inputs(), 0.5, 0.5, {0, 0.8f, 0}), 4.0f);  // q = min(3.2, 3): the last point
  EXPECT_EQ(lt::gain_at(s.inputs(), 0.5, 0.5, {0, 0.9f, 0}), 4.0f);
  EXPECT_EQ(lt::gain_at(s.inputs(), 0.5, 0.5, {0, 0.125f, 0}), 1.5f);
  EXPECT_EQ(lt::gain_at(s.inputs(), 0.5, 0.5, {0, -5, 0}), 1.0f);  // t below 0 reads the first point
  EXPECT_EQ(lt::gain_at(s.inputs(), 0.5, 0.5, {0, NAN, 0}), 1.0f);
  s.tone.map.gamma = 0.5f;
  EXPECT_EQ(lt::gain_at(s.inputs(), 0.5, 0.5, {0, 0.25f, 0}), 3.0f);  // 0.25^0.5 = 0.5 → q = 2
}

TEST(LocalTone, GridPositions) {
  // 2 × 2 grid, one table point: gains 1 (top left), 2, 3, 4.
  Fixture s = setup(2, 2, 1, {1, 2, 3, 4});
  EXPECT_EQ(lt::gain_at(s.inputs(), -0.5, -0.5, {0, 0.5f, 0}), 1.0f);  // before the origin: the first cell
  EXPECT_EQ(lt::gain_at(s.inputs(), 2.0, 2.0, {0, 0.5f, 0}), 4.0f);    // beyond: the last
  EXPECT_EQ(lt::gain_at(s.inputs(), 0.5, 0.5, {0, 0.5f, 0}), 2.5f);
  EXPECT_EQ(lt::gain_at(s.inputs(), NAN, 1.0, {0, 0.5f, 0}), 3.0f);
  s.tone.map.spacing_h = 0;  // no spacing: column 0 always
  EXPECT_EQ(lt::gain_at(s.inputs(), 1.0, 0.0, {0, 0.5f, 0}), 1.0f);
  // Missing entries count as 1.
  Fixture short_list = setup(2, 2, 1, {5, 5});
  EXPECT_EQ(lt::gain_at(short_list.inputs(), 1.0, 1.0, {0, 0.5f, 0}), 1.0f);
}

TEST(LocalTone, GuardsAndOrientation) {
  Fixture zero = setup(1, 1, 1, {0});
  std::vector<Rgb> row(1, Rgb{0.3f, 0.5f, 0.2f});
  lt::row(0, row, zero.inputs());
  EXPECT_EQ(row[0], (Rgb{0, 0, 0}));
  Fixture inf = setup(1, 1, 1, {INFINITY});
  row[0] = {0.3f, 0.5f, 0.2f};
  lt::row(0, row, inf.inputs());
  EXPECT_EQ(row[0], (Rgb{0.3f, 0.5f, 0.2f}));
  // Rotate90: the oriented position (0.25, 0.1) is (0.1, 0.75) stored. With
  // gains rising along the horizontal axis of a 1 × 11 grid, the gain shows
  // the stored u.
  std::vector<float> g;
  for (int i = 0; i <= 10; ++i) g.push_back(1.0f + i);
  Fixture rot = setup(1, 11, 1, g);
  rot.orient = geom::Orientation::Rotate90;
  rot.affine = geom::Affine{{0, 0, 0, 0, 1.0, 0.4}};  // every output pixel reads (1.0, 0.4) of 4 × 4
  std::vector<Rgb> one(1, Rgb{0, 0.5f, 0});
  lt::row(0, one, rot.inputs());
  EXPECT_NEAR(one[0][1], 0.5f * (1.0f + 10 * 0.1f), 1e-5f);
}

}  // namespace
