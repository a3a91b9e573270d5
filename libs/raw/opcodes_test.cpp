/*
 * Checks opcode lists as bytes and as operations on samples. The first tests build records by
 * hand, read them with parse_list and compare what write_list gives back; further ones cover which
 * warps apply and how lens opcodes are cropped and merged. The OpcodeApply tests run apply_list on
 * buffers small enough to work out by hand and end with the gain table decoders. One test sends
 * randomly damaged bytes through both reading and applying.
 */
#include "raw/opcodes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "raw/raw.hpp"
#include "raw/warp.hpp"

namespace raw::opcodes {
namespace {

// Big-endian byte builder for hand-made opcode records.
struct Be {
  // The methods append here and return *this, so a record is one chained expression that ends in
  // .b.
  std::vector<std::uint8_t> b;
  Be& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  Be& u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Be& f64(double v) {
    // The bit pattern goes in high word first, so infinity and NaN can be written like other
    // numbers.
    const auto bits = std::bit_cast<std::uint64_t>(v);
    u32(static_cast<std::uint32_t>(bits >> 32));
    return u32(static_cast<std::uint32_t>(bits));
  }
  Be& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  // Writes the eight words that open the parameters of an opcode with an area; rp and cp are the
  // row and column pitch.
  Be& area(std::uint32_t top, std::uint32_t left, std::uint32_t bottom, std::uint32_t right, std::uint32_t plane = 0,
           std::uint32_t planes = 1, std::uint32_t rp = 1, std::uint32_t cp = 1) {
    return u32(top).u32(left).u32(bottom).u32(right).u32(plane).u32(planes).u32(rp).u32(cp);
  }
  Be& bytes(const std::vector<std::uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

// One record: id, version (1.6 for id 14, else 1.3), flags, parameters.
std::vector<std::uint8_t> record(std::uint32_t id, const std::vector<std::uint8_t>& params, std::uint32_t flags = 0) {
  // The version is written as one word: 0x01060000 gives the bytes 1, 6, 0, 0.
  return Be{}.u32(id).u32(id == 14 ? 0x01060000 : 0x01030000).u32(flags).u32(static_cast<std::uint32_t>(params.size())).bytes(params).b;
}

// count is separate from the records so that a test can announce more or fewer opcodes than
// follow.
std::vector<std::uint8_t> list_of(const std::vector<std::vector<std::uint8_t>>& records, std::uint32_t count) {
  Be out;
  out.u32(count);
  for (const auto& r : records) out.bytes(r);
  return out.b;
}

// The size check doesn't stop the test, so an empty list yields a default Unparsed instead of an
// index out of range.
Opcode parse_single(std::uint32_t id, const std::vector<std::uint8_t>& params, std::uint32_t flags = 0) {
  auto list = parse_list(list_of({record(id, params, flags)}, 1));
  EXPECT_EQ(list.size(), 1u);
  return list.empty() ? Opcode{Unparsed{}} : list[0];
}

// Parameters for id 14: the plane count, 19 doubles a plane, the centre and a last word of 1. A
// plane is one leading coefficient, 16 zeros and the limits rmin and rmax. n = 1 gives 4 + 152 +
// 20 = 176 bytes.
std::vector<std::uint8_t> wr2_params(std::uint32_t n, double rmin, double rmax, double cx, double extra_coeff = 0) {
  Be p;
  p.u32(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    p.f64(1.0 + extra_coeff);
    for (int k = 1; k < 17; ++k) p.f64(0.0);
    p.f64(rmin).f64(rmax);
  }
  return p.f64(cx).f64(0.5).u32(1).b;
}

// Every kind with values that survive a round trip.
std::vector<Opcode> one_of_each() {
  // Top, left, bottom and right differ, so a swap made only in reading or only in writing would
  // show.
  Area area{1, 2, 30, 40, 0, 2, 2, 3};
  return {
      WarpRectilinear{{{1.0, 0.1, -0.02, 0.003, 0.0001, -0.0002}, {1.01, 0.0, 0.0, 0.0, 0.0, 0.0}}, 0.5, 0.48},
      WarpFisheye{{{1.0, 0.2, 0.0, 0.0}}, 0.5, 0.5},
      WarpRectilinear2{{[] {
                          // Places 17 and 18 are where wr2_params puts rmin and rmax, here 0 and
                          // 1.
                          std::array<double, 19> p{};
                          p[0] = 1.0;
                          p[2] = 0.05;
                          p[18] = 1.0;
                          return p;
                        }()},
                       0.5,
                       0.5,
                       true,
                       true},
      FixVignetteRadial{{0.5, 0.1, 0.0, 0.0, 0.01}, 0.5, 0.5},
      FixBadPixelsConstant{0, 1},
      FixBadPixelsList{0, {{3, 4}, {5, 6}}, {{1, 1, 3, 3}}},
      TrimBounds{1, 2, 3, 4},
      MapTable{area, {0, 100, 65535}},
      MapPolynomial{area, {0.0, 1.0, -0.5}},
      GainMap{area, 2, 3, 0.5, 0.25, 0.0, 0.125, 2, std::vector<float>(12, 1.25f)},
      DeltaPerRow{area, {0.1f, 0.2f}},
      DeltaPerColumn{area, {}},
      ScalePerRow{area, {1.5f}},
      ScalePerColumn{area, {0.5f, 2.0f, 3.0f}},
      Unparsed{20, 7, {1, 2, 3, 4, 5}},
  };
}

TEST(OpcodeLists, EveryKindRoundTripsThroughBytes) {
  const auto list = one_of_each();
  const auto bytes = write_list(list);
  const auto back = parse_list(bytes);
  ASSERT_EQ(back.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(back[i], list[i]) << "opcode " << i;
  // Comparing the bytes as well would reveal a difference that operator== doesn't see.
  EXPECT_EQ(write_list(back), bytes);
  // Version bytes 1.6 and the optional flag for WarpRectilinear2.
  const auto w2 = write_list({list[2]});
  // Bytes 0 to 3 are the count and 4 to 7 the id, so 8 to 15 hold the version and the flags.
  EXPECT_EQ(std::vector<std::uint8_t>(w2.begin() + 8, w2.begin() + 16), (std::vector<std::uint8_t>{1, 6, 0, 0, 0, 0, 0, 1}));
}

TEST(OpcodeLists, UnknownOpcodeWritesBackUnchanged) {
  // The flags use high bits too, so a loss or a sign extension in any of the four bytes would
  // show.
  const auto bytes = list_of({record(20, {9, 8, 7}, 0xDEADBEEF)}, 1);
  const auto list = parse_list(bytes);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], Opcode(Unparsed{20, 0xDEADBEEF, {9, 8, 7}}));
  const auto out = write_list(list);
  // The version isn't stored in Unparsed; write_list derives 1.3 from the id, which matches what
  // record() put in.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 8, out.begin() + 12), (std::vector<std::uint8_t>{1, 3, 0, 0}));
  EXPECT_EQ(out, bytes);
}

TEST(OpcodeLists, ShortCountedAndTruncatedLists) {
  // Two bytes can't hold the count. In the next check a count of 0 wins over the complete record
  // that follows it.
  EXPECT_TRUE(parse_list(std::vector<std::uint8_t>{0, 0}).empty());
  EXPECT_TRUE(parse_list(list_of({record(6, Be{}.u32(0).u32(0).u32(0).u32(0).b)}, 0)).empty());
  const auto trim = record(6, Be{}.u32(1).u32(2).u32(3).u32(4).b);
  // Ten are announced but three are present: reading stops where the bytes end and keeps what it
  // has.
  EXPECT_EQ(parse_list(list_of({trim, trim, trim}, 10)).size(), 3u);
  // A record whose parameters run past the end ends the list.
  auto cut = list_of({trim, trim}, 2);
  // The second record now has 15 of its 16 parameter bytes, so only the first is kept.
  cut.pop_back();
  EXPECT_EQ(parse_list(cut).size(), 1u);
  EXPECT_EQ(write_list({}), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(OpcodeLists, AtMost4096Opcodes) {
  // The records are complete and the count is true, so only the limit can end the list at 4096.
  const auto trim = record(6, Be{}.u32(1).u32(2).u32(3).u32(4).b);
  std::vector<std::vector<std::uint8_t>> records(5000, trim);
  EXPECT_EQ(parse_list(list_of(records, 5000)).size(), 4096u);
}

TEST(OpcodeLists, ParametersFailingTheirChecksStayUnparsed) {
  const double inf = std::numeric_limits<double>::infinity();
  // A plane count, six doubles a plane and a centre: n = 1 gives 4 + 48 + 16 = 68 bytes. k0 is the
  // one coefficient that varies, which lets a case slip in an infinity.
  auto warp1 = [](std::uint32_t n, double k0) {
    Be p;
    p.u32(n);
    for (std::uint32_t i = 0; i < n; ++i) p.f64(k0).f64(0).f64(0).f64(0).f64(0).f64(0);
    return p.f64(0.5).f64(0.5).b;
  };
  // The record stores the degree, and degree + 1 coefficients follow it.
  auto poly = [](std::uint32_t degree) {
    Be p;
    p.area(0, 0, 10, 10).u32(degree);
    for (std::uint32_t i = 0; i <= degree; ++i) p.f64(0.5);
    return p.b;
  };
  // n is the announced number of entries and present the number written. They differ only in the
  // case "table short".
  auto table = [](std::uint32_t n, std::uint32_t present) {
    Be p;
    p.area(0, 0, 10, 10).u32(n);
    for (std::uint32_t i = 0; i < present; ++i) p.u16(static_cast<std::uint16_t>(i));
    return p.b;
  };
  // For id 14 a single byte too many must be refused, whereas DetailsOfReading expects extra bytes
  // after the parameters of id 6 to be ignored.
  auto extra = wr2_params(1, 0.0, 1.0, 0.5);
  extra.push_back(0);
  struct Case {
    const char* name;
    std::uint32_t id;
    std::vector<std::uint8_t> params;
    bool parsed;
  };
  // Several cases sit on either side of a limit, such as table sizes 65536 and 65537 or polynomial
  // degrees 8 and 9, so a bound that is off by one shows.
  const Case cases[] = {
      {"warp N=1", 1, warp1(1, 1.0), true},
      {"warp N=0", 1, warp1(0, 1.0), false},
      {"warp N=5", 1, warp1(5, 1.0), false},
      {"warp infinite", 1, warp1(1, inf), false},
      {"warp2 valid", 14, wr2_params(2, 0.0, 1.0, 0.5), true},
      {"warp2 extra byte", 14, extra, false},
      {"warp2 min = max", 14, wr2_params(1, 0.5, 0.5, 0.5), false},
      {"warp2 max 1.5", 14, wr2_params(1, 0.0, 1.5, 0.5), false},
      {"warp2 cx 4.5", 14, wr2_params(1, 0.0, 1.0, 4.5), false},
      {"warp2 coefficient 2e9", 14, wr2_params(1, 0.0, 1.0, 0.5, 2e9), false},
      {"table 0", 7, table(0, 0), false},
      {"table 65537", 7, table(65537, 65537), false},
      {"table 65536", 7, table(65536, 65536), true},
      {"table short", 7, table(4, 3), false},
      {"polynomial degree 9", 8, poly(9), false},
      {"polynomial degree 8", 8, poly(8), true},
      {"gain map V = 0", 9,
       Be{}.area(0, 0, 4, 4).u32(0).u32(1).f64(1).f64(1).f64(0).f64(0).u32(1).b, false},
      {"gain map missing gains", 9,
       Be{}.area(0, 0, 4, 4).u32(2).u32(2).f64(1).f64(1).f64(0).f64(0).u32(1).f32(1).b, false},
      {"delta count 0", 10, Be{}.area(0, 0, 4, 4).u32(0).b, true},
      {"delta count past end", 10, Be{}.area(0, 0, 4, 4).u32(2).f32(1).b, false},
      {"bad pixels list too short", 5, Be{}.u32(0).u32(1).u32(0).b, false},
      {"bad pixel constant 4 bytes", 4, Be{}.u32(0).b, false},
      {"trim 12 bytes", 6, Be{}.u32(0).u32(0).u32(0).b, false},
      {"vignette NaN", 3,
       Be{}.f64(std::nan("")).f64(0).f64(0).f64(0).f64(0).f64(0.5).f64(0.5).b, false},
  };
  for (const Case& c : cases) {
    const Opcode op = parse_single(c.id, c.params);
    EXPECT_EQ(!std::holds_alternative<Unparsed>(op), c.parsed) << c.name;
    if (const auto* u = std::get_if<Unparsed>(&op)) {
      EXPECT_EQ(u->bytes, c.params) << c.name;
      EXPECT_EQ(u->id, c.id) << c.name;
      // A refused record must still be written back byte for byte, which works because its flags
      // are 0 and its version follows from the id.
      EXPECT_EQ(write_list({op}), list_of({record(c.id, c.params)}, 1)) << c.name;
    }
  }
}

TEST(OpcodeLists, DetailsOfReading) {
  // Pitches of 0 read as 1.
  const Opcode d = parse_single(10, Be{}.area(0, 0, 4, 4, 0, 1, 0, 0).u32(1).f32(2.0f).b);
  // This has to stop the test on failure, since std::get throws when the variant holds another
  // kind.
  ASSERT_TRUE(std::holds_alternative<DeltaPerRow>(d));
  EXPECT_EQ(std::get<DeltaPerRow>(d).area.row_pitch, 1u);
  EXPECT_EQ(std::get<DeltaPerRow>(d).area.col_pitch, 1u);
  // Degree 0: one coefficient, written back with degree 0.
  const Opcode p = parse_single(8, Be{}.area(0, 0, 4, 4).u32(0).f64(0.25).b);
  ASSERT_TRUE(std::holds_alternative<MapPolynomial>(p));
  EXPECT_EQ(std::get<MapPolynomial>(p).coefficients, std::vector<double>{0.25});
  EXPECT_EQ(write_list({p}), list_of({record(8, Be{}.area(0, 0, 4, 4).u32(0).f64(0.25).b)}, 1));
  // The optional bit of WarpRectilinear2 comes from the flags.
  const Opcode w = parse_single(14, wr2_params(1, 0, 1, 0.5), 3);
  // Flags 3 sets bit 1 besides the optional bit. reciprocal can't come from that bit, as the
  // round-trip test expects flags of 1 for a warp with both set.
  ASSERT_TRUE(std::holds_alternative<WarpRectilinear2>(w));
  EXPECT_TRUE(std::get<WarpRectilinear2>(w).optional);
  EXPECT_TRUE(std::get<WarpRectilinear2>(w).reciprocal);
  // Bytes after the parameters of other kinds are ignored.
  const Opcode t = parse_single(6, Be{}.u32(1).u32(2).u32(3).u32(4).u32(99).b);
  EXPECT_EQ(t, Opcode(TrimBounds{1, 2, 3, 4}));
}

TEST(OpcodeLists, AppliedOpsSkipsAWarpAfterAnOptionalWarp2) {
  WarpRectilinear2 w2;
  w2.planes = {std::array<double, 19>{}};
  w2.optional = true;
  const WarpRectilinear w1{{{1, 0, 0, 0, 0, 0}}, 0.5, 0.5};
  const FixVignetteRadial v{};
  std::vector<Opcode> list{w2, w1};
  // The plain warp directly follows an optional WarpRectilinear2 and is left out.
  EXPECT_EQ(applied_ops(list).size(), 1u);
  // The result holds pointers into the list, so the list must outlive it. The insertion below may
  // move the elements, which is why applied_ops is called anew after each change.
  EXPECT_EQ(applied_ops(list)[0], &list[0]);
  std::get<WarpRectilinear2>(list[0]).optional = false;
  // Without the optional mark the first warp displaces nothing and both apply.
  EXPECT_EQ(applied_ops(list).size(), 2u);
  std::get<WarpRectilinear2>(list[0]).optional = true;
  list.insert(list.begin() + 1, v);
  // The vignette now stands between the two warps, so the second no longer directly follows the
  // optional one and stays.
  EXPECT_EQ(applied_ops(list).size(), 3u);
  // A fisheye directly after an optional warp is dropped too.
  std::vector<Opcode> fish{w2, WarpFisheye{{{1, 0, 0, 0}}, 0.5, 0.5}, w1};
  // Only the opcode right after the optional warp is dropped. w1 comes after the fisheye and
  // stays, so two of three remain.
  EXPECT_EQ(applied_ops(fish).size(), 2u);
}

TEST(OpcodeLists, CroppedLensOpcodes) {
  // The cut-out leaves 25 pixels on each side, so the centre stays at 0.5. The expected factors
  // come from a size ratio of (51 - 1) / (101 - 1) = 0.5, measured between the outer pixel
  // centres.
  const FixVignetteRadial v{{1.0, 1.0, 1.0, 1.0, 1.0}, 0.5, 0.5};
  const auto c = cropped(v, 101, 101, Rect{25, 25, 51, 51});
  ASSERT_TRUE(c);
  const auto& cv = std::get<FixVignetteRadial>(*c);
  EXPECT_DOUBLE_EQ(cv.cx, 0.5);
  EXPECT_DOUBLE_EQ(cv.cy, 0.5);
  // k[i] goes with the power 2 (i + 1) of the radius, so half the radius scales it by 0.5 to that
  // power: 0.25 for k[0], 0.0625 for k[1] and 0.5^10 for k[4].
  EXPECT_DOUBLE_EQ(cv.k[0], 0.25);
  EXPECT_DOUBLE_EQ(cv.k[1], 0.0625);
  EXPECT_NEAR(cv.k[4], std::pow(0.5, 10), 1e-15);

  const WarpRectilinear w{{{1.0, 1.0, 1.0, 1.0, 1.0, 1.0}}, 0.5, 0.5};
  const auto cw = std::get<WarpRectilinear>(*cropped(w, 101, 101, Rect{25, 25, 51, 51}));
  // The first four go with even powers of the radius, giving 1, 0.5^2, 0.5^4 and 0.5^6. The last
  // two scale with the ratio itself.
  EXPECT_EQ(cw.planes[0], (std::array<double, 6>{1.0, 0.25, 0.0625, 0.015625, 0.5, 0.5}));

  WarpRectilinear2 w2;
  w2.planes = {std::array<double, 19>{}};
  w2.planes[0].fill(1.0);
  w2.planes[0][17] = 0.1;
  w2.planes[0][18] = 0.4;
  w2.optional = true;
  const auto c2 = std::get<WarpRectilinear2>(*cropped(w2, 101, 101, Rect{25, 25, 51, 51}));
  EXPECT_DOUBLE_EQ(c2.planes[0][0], 1.0);
  // Here the index is the power of the radius, so index 3 gives 0.5^3. Index 15 takes a single
  // factor of 0.5, and the radius limits at 17 and 18 grow by the inverse, 0.1 to 0.2 and 0.4 to
  // 0.8.
  EXPECT_DOUBLE_EQ(c2.planes[0][3], 0.125);
  EXPECT_DOUBLE_EQ(c2.planes[0][15], 0.5);
  EXPECT_DOUBLE_EQ(c2.planes[0][17], 0.2);
  EXPECT_DOUBLE_EQ(c2.planes[0][18], 0.8);
  EXPECT_TRUE(c2.optional);

  // An off-centre cut-out moves the centre.
  const auto off = std::get<FixVignetteRadial>(*cropped(v, 101, 51, Rect{0, 0, 51, 51}));
  // The centre lies at 0.5 * (101 - 1) = 50 pixels, which is 50 / (51 - 1) = 1.0 of the cut-out.
  // The height is not cut, so cy stays.
  EXPECT_DOUBLE_EQ(off.cx, 1.0);
  EXPECT_DOUBLE_EQ(off.cy, 0.5);

  // No result is expected for a cut-out one pixel wide, one that ends at 60 + 51 = 111 of 101
  // columns, an image one pixel wide, or an opcode that is not a lens correction.
  EXPECT_FALSE(cropped(v, 101, 101, Rect{25, 25, 1, 51}));
  EXPECT_FALSE(cropped(v, 101, 101, Rect{60, 25, 51, 51}));
  EXPECT_FALSE(cropped(v, 1, 101, Rect{0, 0, 1, 51}));
  EXPECT_FALSE(cropped(MapTable{{}, {1}}, 101, 101, Rect{25, 25, 51, 51}));
  // x + 51 would wrap round to 50 and seem to fit, so the bounds check must not rely on that sum.
  EXPECT_FALSE(cropped(v, 101, 101, Rect{std::numeric_limits<std::size_t>::max(), 0, 51, 51}));
}

TEST(OpcodeLists, MergedLensOpcodes) {
  WarpRectilinear2 w2;
  w2.planes = {std::array<double, 19>{}};
  w2.planes[0][0] = 1.0;
  w2.planes[0][18] = 1.0;
  w2.optional = true;
  const std::vector<Opcode> list{w2, WarpRectilinear{{{1, 0, 0, 0, 0, 0}}, 0.5, 0.5},
                                 FixVignetteRadial{{0.5, 0, 0, 0, 0}, 0.5, 0.5}, MapTable{{}, {1}},
                                 TrimBounds{0, 0, 1, 1}};
  const auto merged = merged_lens_opcodes(list, 101, 101, Rect{25, 25, 51, 51});
  // The optional warp and the vignette remain. The plain warp is dropped because it follows the
  // optional one, and the table and the trim are not lens opcodes.
  ASSERT_EQ(merged.size(), 2u);
  // cropped() alone keeps the optional mark, as tested above, but the merged list has it cleared.
  EXPECT_FALSE(std::get<WarpRectilinear2>(merged[0]).optional);
  // The cut-out halves the radius as before, so 0.5 * 0.5^2 = 0.125.
  EXPECT_DOUBLE_EQ(std::get<FixVignetteRadial>(merged[1]).k[0], 0.125);
  EXPECT_TRUE(merged_lens_opcodes(list, 101, 101, Rect{25, 25, 1, 51}).empty());
}

TEST(OpcodeLists, DamagedListsNeverBreakReadingOrApplying) {
  const auto good = write_list(one_of_each());
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(77);
  for (int round = 0; round < 3000; ++round) {
    auto bytes = good;
    const int edits = 1 + static_cast<int>(rng() % 8);
    // An edit can hit a count, an id, a length or a parameter, since the whole list is open to it.
    for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    // About one round in four is also cut short, possibly to nothing.
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    const auto list = parse_list(bytes);
    // Only the number of opcodes is compared: version bytes are not kept, so damaged ones don't
    // come back.
    EXPECT_EQ(parse_list(write_list(list)).size(), list.size());
    std::vector<float> one(7 * 5, 0.25f), three(7 * 5 * 3, 0.5f);
    const Cfa bayer = Cfa::bayer_static("RGGB");
    // One sample with a CFA and three without take different paths, among them the early return of
    // the constant bad-pixel opcode for spp other than 1.
    apply_list(list, one, 7, 5, 65535.0f, 1, &bayer);
    apply_list(list, three, 7, 5, 1.0f, 3, nullptr);
    auto img = raster::Image<raster::Rgb>::filled(7, 5, raster::Rgb{0.5f, 0.25f, 0.125f});
    apply_list3(list, img);
    EXPECT_EQ(img.pixels.size(), 35u);
  }
}

// ---- application

std::vector<float> ramp(std::size_t n, float start, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

TEST(OpcodeApply, MapTable) {
  std::vector<std::uint16_t> inverse(65536);
  // Entry i holds 65535 - i, so the result shows directly which index was used.
  for (std::size_t i = 0; i < inverse.size(); ++i) inverse[i] = static_cast<std::uint16_t>(65535 - i);
  const MapTable t{{0, 0, 1, 6, 0, 1, 1, 1}, inverse};
  std::vector<float> s{0.0f, 100.0f, 65535.0f, 70000.0f, -3.0f, 2.5f};
  apply_list({t}, s, 6, 1, 65535.0f, 1, nullptr);
  // 70000 is held at the last entry, which is 0, and -3 at entry 0. 2.5 is expected to round to 3,
  // hence 65532.
  EXPECT_EQ(s, (std::vector<float>{65535.0f, 65435.0f, 0.0f, 0.0f, 65535.0f, 65532.0f}));

  // On normalised values the table is scaled by the full-scale value.
  const MapTable half{{0, 0, 1, 1, 0, 1, 1, 1}, {0, 32768, 65535}};
  // 0.6 * 65535 = 39321 is far beyond index 2, so the last entry applies and gives 65535 / 65535 =
  // 1.
  std::vector<float> n{0.6f};
  apply_list({half}, n, 1, 1, 1.0f, 1, nullptr);
  EXPECT_FLOAT_EQ(n[0], 1.0f);
}

TEST(OpcodeApply, PolynomialDeltasAndScales) {
  const Area all{0, 0, 100, 100, 0, 1, 1, 1};
  std::vector<float> s = ramp(12, 0.0f, 0.1f);
  const auto orig = s;
  // The coefficients 0 and 1 give y = x, and at full scale 1 no rounding comes in, so the
  // comparison can be exact.
  apply_list({MapPolynomial{all, {0.0, 1.0}}}, s, 4, 3, 1.0f, 1, nullptr);
  EXPECT_EQ(s, orig);
  apply_list({MapPolynomial{all, {0.1}}}, s, 4, 3, 65535.0f, 1, nullptr);
  for (float v : s) EXPECT_FLOAT_EQ(v, 0.1f * 65535.0f);

  // DeltaPerRow with row pitch 2 and three values.
  std::vector<float> r(10, 0.0f);
  apply_list({DeltaPerRow{{1, 0, 10, 1, 0, 1, 2, 1}, {1.0f, 2.0f, 3.0f}}}, r, 1, 10, 0.5f, 1, nullptr);
  // Rows 1, 3 and 5 get 1, 2 and 3 times the full scale of 0.5. Rows 7 and 9 belong to the area
  // too but have no value left, so they stay 0.
  EXPECT_EQ(r, (std::vector<float>{0, 0.5f, 0, 1.0f, 0, 1.5f, 0, 0, 0, 0}));

  // ScalePerColumn with planes 0 still changes one plane.
  std::vector<float> c(2 * 3, 1.0f);  // 2 pixels x 3 samples
  apply_list({ScalePerColumn{{0, 0, 1, 2, 1, 0, 1, 1}, {2.0f, 3.0f}}}, c, 2, 1, 1.0f, 3, nullptr);
  // Plane 1 is the middle sample of each pixel: the first pixel's is doubled and the second's
  // tripled.
  EXPECT_EQ(c, (std::vector<float>{1, 2, 1, 1, 3, 1}));

  // Areas outside the buffer change nothing.
  std::vector<float> z(6, 1.0f);
  // In turn the areas start at sample 3 of 3, at row 4 of a single row and at column 3 of two
  // columns, so each walk is empty.
  apply_list({ScalePerRow{{0, 0, 5, 5, 3, 1, 1, 1}, {9.0f}}, ScalePerRow{{4, 0, 9, 5, 0, 1, 1, 1}, {9.0f}},
              DeltaPerColumn{{0, 3, 9, 9, 0, 1, 1, 1}, {9.0f}}},
             z, 2, 1, 1.0f, 3, nullptr);
  EXPECT_EQ(z, std::vector<float>(6, 1.0f));
}

TEST(OpcodeApply, GainMap) {
  const Area all{0, 0, 100, 100, 0, 1, 1, 1};
  std::vector<float> s(12, 2.0f);
  // With one grid point every position is clamped to it, and the whole image gets 1.5.
  apply_list({GainMap{all, 1, 1, 1.0, 1.0, 0.0, 0.0, 1, {1.5f}}}, s, 4, 3, 1.0f, 1, nullptr);
  EXPECT_EQ(s, std::vector<float>(12, 3.0f));

  // A 2 x 2 grid over the image; columns 0..3 lie at u = c / 4 / 0.5.
  std::vector<float> g(4 * 2, 1.0f);
  const GainMap map{all, 2, 2, 0.5, 0.5, 0.0, 0.0, 1, {1.0f, 2.0f, 3.0f, 4.0f}};
  apply_list({map}, g, 4, 2, 1.0f, 1, nullptr);
  // Row 0: v = 0 -> top row gains 1..2; row 1: v = 0.5/0.5 = 1 -> bottom row 3..4.
  EXPECT_EQ(g, (std::vector<float>{1.0f, 1.5f, 2.0f, 2.0f, 3.0f, 3.5f, 4.0f, 4.0f}));

  // Spacing 0 puts every row on grid row 0.
  std::vector<float> h(4 * 2, 1.0f);
  GainMap flat = map;
  flat.spacing_v = 0.0;
  apply_list({flat}, h, 4, 2, 1.0f, 1, nullptr);
  EXPECT_EQ(h, (std::vector<float>{1.0f, 1.5f, 2.0f, 2.0f, 1.0f, 1.5f, 2.0f, 2.0f}));
}

TEST(OpcodeApply, BadPixels) {
  // RGGB mosaic 6 x 6; a zero at (2, 2) is replaced by the mean of the red
  // samples two pixels away.
  const Cfa bayer = Cfa::bayer_static("RGGB");
  std::vector<float> m = ramp(36, 1.0f, 1.0f);
  // The ramp starts at 1, so this is the only sample that equals the constant 0.
  m[2 * 6 + 2] = 0.0f;
  apply_list({FixBadPixelsConstant{0, 0}}, m, 6, 6, 65535.0f, 1, &bayer);
  // Neighbours at distance 2: (0,2)=13, (4,2)=17, (2,0)=3, (2,4)=27, (0,0)=1,
  // (4,4)=29, (0,4)=25, (4,0)=5.
  EXPECT_FLOAT_EQ(m[14], (13.0f + 17 + 3 + 27 + 1 + 29 + 25 + 5) / 8);

  // On three samples per pixel the constant opcode does nothing.
  std::vector<float> rgb(12, 0.0f);
  // Each sample equals the constant here, so it is the sample count that must stop the opcode.
  apply_list({FixBadPixelsConstant{0, 0}}, rgb, 2, 2, 1.0f, 3, nullptr);
  EXPECT_EQ(rgb, std::vector<float>(12, 0.0f));

  // A corner point averages its three neighbours inside the image.
  std::vector<float> g = ramp(9, 1.0f, 1.0f);  // 3 x 3
  apply_list({FixBadPixelsList{0, {{0, 0}}, {}}}, g, 3, 3, 1.0f, 1, nullptr);
  // Without a CFA the neighbours are one pixel away: 2 to the right, 4 below and 5 on the
  // diagonal.
  EXPECT_FLOAT_EQ(g[0], (2.0f + 4.0f + 5.0f) / 3.0f);

  // A bad pixel whose neighbours are all bad keeps its value; points outside
  // are ignored.
  std::vector<float> b = ramp(9, 1.0f, 1.0f);
  // The rectangle covers rows and columns 0 to 2, which is the whole image, so no good neighbour
  // is left.
  apply_list({FixBadPixelsList{0, {{9, 9}}, {{0, 0, 3, 3}}}}, b, 3, 3, 1.0f, 1, nullptr);
  EXPECT_EQ(b, ramp(9, 1.0f, 1.0f));
}

TEST(OpcodeApply, Vignette) {
  std::vector<float> s(11 * 11, 1.0f);
  apply_list({FixVignetteRadial{{0, 0, 0, 0, 0}, 0.5, 0.5}}, s, 11, 11, 1.0f, 1, nullptr);
  EXPECT_EQ(s, std::vector<float>(121, 1.0f));
  apply_list({FixVignetteRadial{{1, 0, 0, 0, 0}, 0.5, 0.5}}, s, 11, 11, 1.0f, 1, nullptr);
  // The corner pixel is 5 from the centre both ways and the image corner 5.5, so E is (25 + 25) /
  // (30.25 + 30.25) and the gain about 1.826.
  EXPECT_GT(s[0], 1.8f);  // E = 50 / 60.5 at the corner pixel centre
  EXPECT_LT(s[0], 2.0f);
  // The middle of this pixel is the centre itself, so E is 0 and the gain 1.
  EXPECT_FLOAT_EQ(s[5 * 11 + 5], 1.0f);
  EXPECT_NEAR(s[120], s[0], 1e-6);
}

TEST(OpcodeApply, WarpsTrimAndUnparsedLeaveTheBufferAlone) {
  std::vector<float> s = ramp(12, 0.0f, 1.0f);
  // The Unparsed opcode carries id 7, the number used for tables above. apply_one goes by the type
  // held and not by the id, so it does nothing.
  apply_list({WarpRectilinear{{{2, 0, 0, 0, 0, 0}}, 0.5, 0.5}, TrimBounds{1, 1, 2, 2}, Unparsed{7, 0, {}},
              WarpFisheye{{{1, 0, 0, 0}}, 0.5, 0.5}},
             s, 4, 3, 1.0f, 1, nullptr);
  EXPECT_EQ(s, ramp(12, 0.0f, 1.0f));
}

TEST(OpcodeApply, GainTableEntryDecoders) {
  // The largest code gives hi, here 2.0.
  EXPECT_EQ(decode_gain_u16(std::vector<std::uint8_t>{0xFF, 0xFF}, true, 0.5f, 2.0f), std::vector<float>{2.0f});
  EXPECT_EQ(decode_gain_u8(std::vector<std::uint8_t>{0, 255}, 0.5f, 2.0f), (std::vector<float>{0.5f, 2.0f}));
  EXPECT_EQ(decode_gain_f16(std::vector<std::uint8_t>{0x3C, 0x00}, true), std::vector<float>{1.0f});
  // The third byte has no partner and is dropped.
  EXPECT_EQ(decode_gain_f16(std::vector<std::uint8_t>{0x00, 0x3C, 0x01}, false), std::vector<float>{1.0f});
  EXPECT_EQ(decode_gain_f32(std::vector<std::uint8_t>{0, 0, 0x80, 0x3F}, false), std::vector<float>{1.0f});
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  // Exponent field 1 is the smallest normal one: 1 - 15 = -14, with the sign bit set.
  EXPECT_EQ(half_to_float(0x8400), -std::ldexp(1.0f, -14));
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  // The largest finite half is (2 - 2^-10) * 2^15 = 65504.
  EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
}

}  // namespace
}  // namespace raw::opcodes
