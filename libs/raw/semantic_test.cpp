/*
 * Checks mask reading on small TIFF files built in memory, and sampling on masks filled in by
 * hand. For reading, a test sets the fields of a MaskIfd, file_of writes the IFDs behind an
 * ordinary first one, and semantic_masks reads the bytes back. The expected numbers follow from
 * the scaling to 65535 and from pixel centres at +0.5.
 */
#include "raw/semantic.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "tiff/writer.hpp"

namespace raw::semantic {
namespace {

using tiff::Value;
using tiff::writer::IfdBuilder;

// A mask IFD of one strip, little-endian samples.
struct MaskIfd {
  // The sizes and depth do not fill data: each test must supply bytes to match, 8 of them for
  // these defaults.
  std::uint32_t w = 4, h = 2;
  // Format 1 is unsigned integer and 3 is floating point, as in TIFF's SampleFormat.
  std::uint16_t spp = 1, bits = 8, format = 1;
  bool by_subfile_type = false;
  std::string name = "sky";
  std::string instance;
  std::vector<std::uint32_t> area;
  std::vector<std::uint8_t> data;

  IfdBuilder builder() const {
    IfdBuilder b;
    b.set(256, Value::longs({w}))
        .set(257, Value::longs({h}))
        .set(258, Value::shorts(std::vector<std::uint16_t>(spp, bits)))
        .set(259, Value::shorts({1}))
        .set(262, Value::shorts({static_cast<std::uint16_t>(by_subfile_type ? 1 : 52527)}))
        .set(277, Value::shorts({spp}))
        .set(339, Value::shorts(std::vector<std::uint16_t>(spp, format)));
    // The second way to mark a mask; photometric is then 1, so this tag alone must be enough to
    // find it.
    if (by_subfile_type) b.set(254, Value::longs({65540}));
    if (!name.empty()) b.set(52526, Value::ascii(name));
    if (!instance.empty()) b.set(52528, Value::ascii(instance));
    if (!area.empty()) b.set(52536, Value::longs(area));
    b.set_image(tiff::writer::StripData{h, {data}});
    return b;
  }
};

// The first IFD carries neither mask mark, so a result holding it would show up as a wrong count.
std::vector<std::uint8_t> file_of(const std::vector<MaskIfd>& masks) {
  IfdBuilder main;  // a small ordinary first IFD
  main.set(256, Value::longs({2})).set(257, Value::longs({1})).set(258, Value::shorts({8}));
  main.set(259, Value::shorts({1})).set(262, Value::shorts({1})).set(277, Value::shorts({1}));
  main.set_image(tiff::writer::StripData{1, {{1, 2}}});
  std::vector<IfdBuilder> ifds{main};
  for (const auto& m : masks) ifds.push_back(m.builder());
  return *tiff::writer::TiffWriter{tiff::ByteOrder::Little, false}.write(ifds);
}

std::vector<std::uint8_t> u16le(std::initializer_list<std::uint16_t> v) {
  std::vector<std::uint8_t> out;
  for (auto x : v) {
    out.push_back(static_cast<std::uint8_t>(x));
    out.push_back(static_cast<std::uint8_t>(x >> 8));
  }
  return out;
}

std::vector<std::uint8_t> f32le(std::initializer_list<float> v) {
  std::vector<std::uint8_t> out;
  for (float x : v)
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(std::bit_cast<std::uint32_t>(x) >> s));
  // Bytes go out low first to match the little-endian writer, and bit_cast keeps the NaN and
  // infinity patterns intact.
  return out;
}

TEST(SemanticMasks, ReadingMasksOfAFile) {
  MaskIfd a;
  a.data = {0, 255, 128, 1, 2, 3, 4, 5};
  a.instance = "person 1";
  MaskIfd rgb = a;
  rgb.spp = 3;
  rgb.data = std::vector<std::uint8_t>(24, 9);
  MaskIfd b;
  b.by_subfile_type = true;
  b.name = "skin";
  b.bits = 16;
  b.w = 2;
  b.h = 1;
  b.data = u16le({32768, 65535});
  MaskIfd unnamed = a;
  unnamed.name.clear();
  // Two of the four are refused: one has three samples per pixel, the other has no name.
  const auto masks = semantic_masks(file_of({a, rgb, b, unnamed}));
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks[0].name, "sky");
  EXPECT_EQ(masks[0].instance_id, std::optional<std::string>("person 1"));
  // Eight bits scale by 65535 / 255 = 257, so 128 becomes 32896.
  EXPECT_EQ(masks[0].values, (std::vector<std::uint16_t>{0, 65535, 32896, 257, 514, 771, 1028, 1285}));
  EXPECT_EQ(masks[1].name, "skin");
  EXPECT_FALSE(masks[1].instance_id);
  // (0.5, 0.5) is the centre of the first pixel, so no neighbour is blended in: 32768 / 65535.
  EXPECT_FLOAT_EQ(masks[1].value_at(0.5, 0.5), 0.50000763f);
  EXPECT_TRUE(semantic_masks(std::vector<std::uint8_t>{1, 2, 3}).empty());
}

TEST(SemanticMasks, SampleDepthsAndFloats) {
  MaskIfd f;
  f.bits = 32;
  f.format = 3;
  f.data = f32le({1.7f, -0.2f, std::nanf(""), 0.5f, std::numeric_limits<float>::infinity(), 0.25f, 1.0f, 0.0f});
  MaskIfd four;
  four.bits = 4;
  four.w = 2;
  four.h = 1;
  four.data = {0xF7};  // 15, 7
  const auto masks = semantic_masks(file_of({f, four}));
  ASSERT_EQ(masks.size(), 2u);
  // 1.7 and -0.2 clamp to the ends, NaN and infinity become 0, and 0.25 gives 16383.75, rounded to
  // 16384.
  EXPECT_EQ(masks[0].values, (std::vector<std::uint16_t>{65535, 0, 0, 32768, 0, 16384, 65535, 0}));
  EXPECT_EQ(masks[1].values, (std::vector<std::uint16_t>{65535, 30583}));
  EXPECT_EQ(float_to_mask(0.5f), 32768);
}

TEST(SemanticMasks, AtMostSixteenMasks) {
  MaskIfd m;
  m.data = std::vector<std::uint8_t>(8, 100);
  EXPECT_EQ(semantic_masks(file_of(std::vector<MaskIfd>(20, m))).size(), 16u);
  // A rejected IFD still counts towards the sixteen.
  MaskIfd bad = m;
  bad.name.clear();
  // Sixteen nameless IFDs use up the limit, so the good one after them is not reached.
  std::vector<MaskIfd> list(16, bad);
  list.push_back(m);
  EXPECT_TRUE(semantic_masks(file_of(list)).empty());
}

// Neighbouring samples differ by 1000 until the value wraps: index 65 holds 65000 and index 66
// holds 464.
SemanticMask ramp_mask(std::size_t w, std::size_t h) {
  SemanticMask m;
  m.name = "sky";
  m.width = w;
  m.height = h;
  for (std::size_t i = 0; i < w * h; ++i) m.values.push_back(static_cast<std::uint16_t>(i * 1000 % 65536));
  return m;
}

TEST(SemanticMasks, ValueAt) {
  SemanticMask m = ramp_mask(100, 50);
  // Top is 10 and left is 20, so the 100 x 50 mask covers x 20..120 and y 10..60 of the frame.
  m.mask_area = MaskArea{10, 20, 200, 100};
  EXPECT_EQ(m.value_at(5, 5), 0.0f);
  EXPECT_EQ(m.value_at(20.5, 10.5), m.values[0] / 65535.0f);
  EXPECT_EQ(m.value_at(120.0, 10.5), m.values[99] / 65535.0f);  // x = width: the last column
  EXPECT_EQ(m.value_at(120.001, 10.5), 0.0f);
  EXPECT_EQ(m.value_at(std::nan(""), 10.5), 0.0f);
  // Between pixel centres: the bilinear blend.
  const SemanticMask two{"a", {}, 2, 1, {0, 65535}, {}};
  // x = 1.0 lies halfway between the centres 0.5 and 1.5; 0.25 lies before the first centre and
  // takes its value.
  EXPECT_FLOAT_EQ(two.value_at(1.0, 0.5), 0.5f);
  EXPECT_FLOAT_EQ(two.value_at(0.25, 0.5), 0.0f);
}

TEST(SemanticMasks, MaskSubAreaChecks) {
  MaskIfd m;
  m.data = std::vector<std::uint8_t>(8, 255);
  // The mask just fits: left 2 + width 4 = 6 and top 1 + height 2 = 3.
  m.area = {1, 2, 6, 3};
  MaskIfd wide = m;
  wide.area = {1, 3, 6, 3};  // left 3 + width 4 > 6
  MaskIfd zero = m;
  zero.area = {0, 0, 0, 3};
  MaskIfd three = m;
  three.area = {1, 2, 6};
  const auto masks = semantic_masks(file_of({m, wide, zero, three}));
  // A bad area costs a mask only its area, so all four are still listed.
  ASSERT_EQ(masks.size(), 4u);
  EXPECT_EQ(masks[0].mask_area, (MaskArea{1, 2, 6, 3}));
  EXPECT_FALSE(masks[1].mask_area);
  EXPECT_FALSE(masks[2].mask_area);
  EXPECT_FALSE(masks[3].mask_area);
}

TEST(SemanticMasks, Developed) {
  SemanticMask m = ramp_mask(500, 375);
  auto d = m.developed(4000, 3000, Rect{0, 0, 2000, 1500});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 250u);
  // 1500 rows at 375 / 3000 give 187.5, rounded up.
  EXPECT_EQ(d->height, 188u);
  // Output pixel (0, 0) covers sensor (0..8, 0..7.98): mask position (0.5, 0.4987).
  const float v = m.value_at((0.5 * 2000.0 / 250.0) * 0.125, (0.5 * 1500.0 / 188.0) * 0.125) * 255.0f;
  EXPECT_EQ(d->get(0, 0), static_cast<std::uint8_t>(std::round(v)));
  const auto thin = m.developed(4000, 3000, Rect{100, 100, 3, 50});
  ASSERT_TRUE(thin);
  // 3 * 0.125 = 0.375 would round to no column at all; the width is held at 1.
  EXPECT_EQ(thin->width, 1u);
  EXPECT_FALSE(m.developed(4000, 3000, Rect{4000, 0, 10, 10}));
  // Full values reproduce 255; half values give 128.
  SemanticMask full{"a", {}, 4, 4, std::vector<std::uint16_t>(16, 65535), {}};
  const auto f = full.developed(8, 8, Rect{0, 0, 8, 8});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 4u);
  for (auto b : f->pixels) EXPECT_EQ(b, 255);
  SemanticMask half{"a", {}, 4, 4, std::vector<std::uint16_t>(16, 32768), {}};
  // 32768 / 65535 * 255 is just above 127.5 and so rounds up.
  EXPECT_EQ(half.developed(8, 8, Rect{0, 0, 8, 8})->get(1, 1), 128);
  // Outputs are capped at the frame size; too large an output is refused.
  const auto up = full.developed(2, 2, Rect{0, 0, 2, 2});
  EXPECT_EQ(up->width, 4u);
  // 8192 * 8192 is 2^26, twice the limit; the values can stay empty because the size is refused
  // before sampling.
  SemanticMask huge{"a", {}, 8192, 8192, {}, {}};
  EXPECT_FALSE(huge.developed(8192, 8192, Rect{0, 0, 8192, 8192}));
}

}  // namespace
}  // namespace raw::semantic
