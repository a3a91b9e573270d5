#include "codecs/jpeg_par.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/jpeg.hpp"

namespace {

using namespace codecs::jpeg_par;
using Bytes = std::vector<std::uint8_t>;

// segments_of lists (marker, offset, length) of the segments before the scan.
struct Seg {
  std::uint8_t marker;
  std::size_t at;
  std::size_t length;
};
std::vector<Seg> segments_of(const Bytes& f) {
  std::vector<Seg> out;
  std::size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF) {
    const std::size_t len = std::size_t{f[i + 2]} << 8 | f[i + 3];
    out.push_back({f[i + 1], i, len});
    if (f[i + 1] == 0xDA) break;
    i += 2 + len;
  }
  return out;
}
std::size_t count(const std::vector<Seg>& s, std::uint8_t m) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [m](const Seg& x) { return x.marker == m; }));
}
// restart_markers lists the RSTn bytes in the entropy-coded data.
std::vector<std::uint8_t> restart_markers(const Bytes& f) {
  const auto segs = segments_of(f);
  std::vector<std::uint8_t> out;
  for (std::size_t i = segs.back().at + 2 + segs.back().length; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7) out.push_back(f[i + 1]);
  return out;
}

Bytes pixels(std::size_t w, std::size_t h, std::size_t c) {
  Bytes p(w * h * c);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 7 + (i / (w * c)) * 3) & 0xFF);
  return p;
}

TEST(JpegParTables, QualityScaling) {
  EXPECT_EQ(quant_table(kLumaBase, 50), kLumaBase);
  const auto q100 = quant_table(kChromaBase, 100);
  EXPECT_TRUE(std::all_of(q100.begin(), q100.end(), [](std::uint16_t v) { return v == 1; }));
  EXPECT_EQ(quant_table(kLumaBase, 75)[0], 8);
  EXPECT_EQ(quant_table(kLumaBase, 0), quant_table(kLumaBase, 1));
  EXPECT_EQ(quant_table(kLumaBase, 255), quant_table(kLumaBase, 100));
  EXPECT_EQ(quant_table(kLumaBase, 1)[63], 255);
}

TEST(JpegParTables, BandLayout) {
  struct Case {
    std::size_t w, h;
    bool sub;
    std::size_t cols, rows, per_band, bands, interval;
  } cases[] = {
      {1, 1, false, 1, 1, 1, 1, 1},
      {100, 50, true, 7, 4, 1, 4, 7},
      {4000, 3000, false, 500, 375, 5, 75, 2500},
      {6000, 4000, true, 375, 250, 3, 84, 1125},
      {64, 512, false, 8, 64, 1, 64, 8},
      {64, 504, false, 8, 63, 1, 63, 8},
      {1024, 1024, false, 128, 128, 2, 64, 256},
      {65535, 8 * 128 * 16, true, 4096, 1024, 15, 69, 61440},
  };
  for (const auto& c : cases) {
    const Layout l = layout(c.w, c.h, c.sub);
    EXPECT_EQ(l.mcu_cols, c.cols) << c.w;
    EXPECT_EQ(l.mcu_rows, c.rows) << c.w;
    EXPECT_EQ(l.rows_per_band, c.per_band) << c.w;
    EXPECT_EQ(l.bands, c.bands) << c.w;
    EXPECT_EQ(l.restart_interval, c.interval) << c.w;
  }
}

TEST(JpegParBlocks, FlatBlockAndQuantisation) {
  std::array<float, 64> flat;
  flat.fill(20.0f);
  std::array<std::uint16_t, 64> q;
  q.fill(1);
  q[0] = 16;
  const auto c = fdct_quant(flat, divisors(q));
  EXPECT_EQ(c[0], static_cast<std::int16_t>(std::round(8 * 20.0f / 16)));
  for (std::size_t k = 1; k < 64; ++k) EXPECT_EQ(c[k], 0) << k;
  // Products of exactly one half round away from zero: 8 v / 16 = +-0.5.
  for (float v : {1.0f, -1.0f}) {
    flat.fill(v);
    EXPECT_EQ(fdct_quant(flat, divisors(q))[0], v > 0 ? 1 : -1);
  }
}

TEST(JpegParBlocks, EntropyCoding) {
  const HuffCodes dc = derive_codes(std::array<std::uint8_t, 16>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                    std::array<std::uint8_t, 12>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  EXPECT_EQ(dc[0].length, 2);
  EXPECT_EQ(dc[0].code, 0b00);
  EXPECT_EQ(dc[1].code, 0b010);
  EXPECT_EQ(dc[1].length, 3);
  EXPECT_EQ(dc[11].length, 9);
  EXPECT_EQ(dc[11].code, 0b111111110);
  // A code table with one-bit codes for everything the tests use.
  HuffCodes ac{};
  for (int s = 0; s < 256; ++s) ac[s] = {static_cast<std::uint16_t>(s & 0xF), 4};
  struct Case {
    std::int32_t diff;
    std::uint32_t size, bits;
  } cases[] = {{1, 1, 1}, {-1, 1, 0}, {-3, 2, 0b00}, {3, 2, 0b11}, {0, 0, 0}};
  for (const auto& c : cases) {
    BitWriter w;
    std::array<std::int16_t, 64> coeff{};
    coeff[0] = static_cast<std::int16_t>(c.diff);
    std::int32_t pred = 0;
    // Identity-like DC table: symbol s coded as 4 bits s.
    encode_block(w, coeff, pred, ac, ac);
    EXPECT_EQ(pred, c.diff);
    // 4 bits size, size bits, then the EOB (symbol 0: 4 bits 0000).
    const std::uint32_t total = 4 + c.size + 4;
    std::uint64_t expect = (std::uint64_t{c.size} << (c.size + 4)) | (std::uint64_t{c.bits} << 4);
    w.flush();
    std::uint64_t got = 0;
    for (std::uint8_t b : w.out) got = got << 8 | b;
    got >>= w.out.size() * 8 - total;
    EXPECT_EQ(got, expect) << c.diff;
  }
  // Sixteen zeros then a value: one ZRL (0xF0) then run 0; seventeen: ZRL then run 1.
  for (std::size_t zeros : {16u, 17u}) {
    BitWriter w;
    std::array<std::int16_t, 64> coeff{};
    coeff[kZigzag[zeros + 1]] = 1;
    std::int32_t pred = 0;
    HuffCodes rec{};
    for (int s = 0; s < 256; ++s) rec[s] = {static_cast<std::uint16_t>(s), 8};
    encode_block(w, coeff, pred, rec, rec);
    // DC symbol 0, ZRL 0xF0, symbol (run * 16 + 1) with its bit 1, then EOB.
    ASSERT_GE(w.out.size(), 3u);
    EXPECT_EQ(w.out[0], 0x00);
    EXPECT_EQ(w.out[1], 0xF0);
    EXPECT_EQ(w.out[2], zeros == 16 ? 0x01 : 0x11);
  }
  // A non-zero last coefficient gets no EOB.
  {
    BitWriter w;
    std::array<std::int16_t, 64> coeff{};
    coeff[63] = 1;
    std::int32_t pred = 0;
    HuffCodes rec{};
    for (int s = 0; s < 256; ++s) rec[s] = {static_cast<std::uint16_t>(s), 8};
    encode_block(w, coeff, pred, rec, rec);
    w.flush();
    // DC 00, three ZRLs (48 zeros), then run 14 size 1 (0xE1) with bit 1 and padding.
    EXPECT_EQ(w.out, (Bytes{0x00, 0xF0, 0xF0, 0xF0, 0xE1, 0xFF, 0x00}));
  }
}

TEST(JpegParBlocks, BitWriterStuffsAndPads) {
  BitWriter w;
  w.write(0xFF, 8);
  EXPECT_EQ(w.out, (Bytes{0xFF, 0x00}));
  BitWriter p;
  p.write(0b101, 3);
  p.flush();
  EXPECT_EQ(p.out, (Bytes{0xBF}));
  BitWriter ones;
  ones.write(0b1111, 4);
  ones.flush();
  EXPECT_EQ(ones.out, (Bytes{0xFF, 0x00}));
}

TEST(JpegParBlocks, EdgeBlocksRepeatTheLastColumn) {
  Plane p{std::vector<float>(13 * 3), 13, 3};
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<float>(i);
  const auto b = p.block(1, 0);
  EXPECT_EQ(b[4], 12.0f);
  EXPECT_EQ(b[5], 12.0f);
  EXPECT_EQ(b[7], 12.0f);
  EXPECT_EQ(b[8 * 7 + 3], 2 * 13 + 11.0f);  // rows past the bottom repeat row 2
}

TEST(JpegParFile, TinyGreyLayout) {
  const Bytes f = encode(Bytes{77}, 1, 1, 1, 90, 2, {});
  const auto segs = segments_of(f);
  EXPECT_EQ(count(segs, 0xDB), 1u);
  EXPECT_EQ(count(segs, 0xC4), 2u);
  EXPECT_EQ(count(segs, 0xDD), 0u);
  EXPECT_EQ(count(segs, 0xE0), 1u);
  const auto sof = std::find_if(segs.begin(), segs.end(), [](const Seg& s) { return s.marker == 0xC0; });
  EXPECT_EQ(sof->length, 11u);
  EXPECT_EQ(f[sof->at + 11], 0x11);  // sampling 1x1 although chroma 2 was asked
  EXPECT_EQ(segs.back().length, 8u);
  auto d = codecs::decode(f, {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_NEAR(d->to_srgb8().pixels[0][0], 77, 1);
}

TEST(JpegParFile, BandsAndRestartMarkers) {
  const Bytes f = encode(pixels(100, 50, 3), 100, 50, 3, 90, 2, {});
  const auto segs = segments_of(f);
  const auto dri = std::find_if(segs.begin(), segs.end(), [](const Seg& s) { return s.marker == 0xDD; });
  ASSERT_NE(dri, segs.end());
  EXPECT_EQ(f[dri->at + 5], 7);
  EXPECT_EQ(restart_markers(f), (std::vector<std::uint8_t>{0xD0, 0xD1, 0xD2}));
  EXPECT_EQ(count(segs, 0xDB), 2u);
  EXPECT_EQ(count(segs, 0xC4), 4u);
  // Ten bands: the ninth marker starts again at RST0.
  const Bytes tall = encode(pixels(8, 80, 1), 8, 80, 1, 90, 0, {});
  EXPECT_EQ(restart_markers(tall),
            (std::vector<std::uint8_t>{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0}));
}

TEST(JpegParFile, SegmentsAndAlpha) {
  const std::vector<Segment> app1{{0xE1, Bytes{'a', 'b'}}};
  auto segs = segments_of(encode(Bytes{1, 2, 3}, 1, 1, 3, 90, 0, app1));
  EXPECT_EQ(segs[0].marker, 0xE0);
  EXPECT_EQ(segs[1].marker, 0xE1);
  const std::vector<Segment> own_app0{{0xE1, Bytes{1}}, {0xE0, Bytes{'x'}}};
  segs = segments_of(encode(Bytes{1, 2, 3}, 1, 1, 3, 90, 0, own_app0));
  EXPECT_EQ(segs[0].marker, 0xE1);
  EXPECT_EQ(segs[1].marker, 0xE0);
  EXPECT_EQ(count(segs, 0xE0), 1u);
  // RGBA encodes exactly like RGB.
  const Bytes rgb = pixels(20, 10, 3);
  Bytes rgba;
  for (std::size_t i = 0; i < 200; ++i) rgba.insert(rgba.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 17});
  EXPECT_EQ(encode(rgb, 20, 10, 3, 80, 2, {}), encode(rgba, 20, 10, 4, 80, 2, {}));
  EXPECT_EQ(encode(rgb, 20, 10, 3, 0, 0, {}), encode(rgb, 20, 10, 3, 1, 0, {}));
  EXPECT_EQ(encode(rgb, 20, 10, 3, 255, 0, {}), encode(rgb, 20, 10, 3, 100, 0, {}));
}

// Other programs read the files: djpeg decodes them, ImageMagick reports
// the quality and the sampling.
TEST(JpegParFile, OtherProgramsReadTheFiles) {
  if (!base::testing::has_tool("djpeg") || !base::testing::has_tool("identify")) GTEST_SKIP() << "no djpeg/identify";
  base::testing::TempDir dir;
  struct Case {
    unsigned chroma, quality;
    std::string sampling;
  } cases[] = {{0, 90, "1x1,1x1,1x1"}, {2, 75, "2x2,1x1,1x1"}};
  for (const auto& c : cases) {
    // A smooth picture: the error stays small.
    Bytes rgb(333 * 222 * 3);
    for (std::size_t y = 0; y < 222; ++y)
      for (std::size_t x = 0; x < 333; ++x) {
        std::uint8_t* p = rgb.data() + (y * 333 + x) * 3;
        p[0] = static_cast<std::uint8_t>(x * 255 / 333);
        p[1] = static_cast<std::uint8_t>(y * 255 / 222);
        p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(static_cast<double>(x + y) / 40.0));
      }
    const Bytes f = encode(rgb, 333, 222, 3, c.quality, c.chroma, {});
    base::testing::write_file(dir / "a.jpg", f);
    EXPECT_EQ(std::system(("djpeg -outfile /dev/null '" + (dir / "a.jpg").string() + "'").c_str()), 0);
    const std::string info = base::testing::run("identify -format '%Q %[jpeg:sampling-factor]' '" +
                                                (dir / "a.jpg").string() + "' 2>/dev/null");
    EXPECT_EQ(info, std::to_string(c.quality) + " " + c.sampling);
    auto d = codecs::decode(f, {});
    ASSERT_TRUE(d);
    const auto px = d->to_srgb8();
    double err = 0;
    for (std::size_t i = 0; i < px.pixels.size(); ++i)
      for (int k = 0; k < 3; ++k) err += std::abs(px.pixels[i][k] - rgb[3 * i + k]);
    EXPECT_LT(err / (px.pixels.size() * 3), c.quality >= 90 ? 1.0 : 2.0);
  }
}

}  // namespace

namespace {

// reference_scan: the entropy-coded data of an image built the plain way
// from whole-image planes and the block primitives (Plane::block,
// fdct_quant, encode_block, BitWriter), joined with restart markers.
Bytes reference_scan(const Bytes& px, std::size_t w, std::size_t h, std::size_t ch, unsigned quality, bool sub) {
  const bool grey = ch == 1;
  sub = sub && !grey;
  const std::size_t f = sub ? 2 : 1;
  Plane y{std::vector<float>(w * h), w, h}, cb, cr;
  const std::size_t cw = sub ? (w + 1) / 2 : w, chh = sub ? (h + 1) / 2 : h;
  cb = cr = Plane{std::vector<float>(cw * chh), cw, chh};
  auto conv = [](float r, float g, float b, float& yy, float& u, float& v) {
    yy = 0.114f * b + (0.587f * g + 0.299f * r) - 128.0f;
    u = (-0.331264f * g + -0.168736f * r) + 0.5f * b;
    v = (-0.418688f * g + 0.5f * r) + -0.081312f * b;
  };
  for (std::size_t i = 0; i < w * h; ++i) {
    const std::uint8_t* p = px.data() + i * ch;
    float u, v;
    if (grey) {
      y.data[i] = static_cast<float>(p[0]) - 128.0f;
    } else {
      conv(p[0], p[1], p[2], y.data[i], u, v);
      if (!sub) {
        cb.data[i] = u;
        cr.data[i] = v;
      }
    }
  }
  if (sub)
    for (std::size_t j = 0; j < chh; ++j)
      for (std::size_t i = 0; i < cw; ++i) {
        const std::size_t r0 = 2 * j, r1 = std::min(h - 1, 2 * j + 1), c0 = 2 * i, c1 = std::min(w - 1, 2 * i + 1);
        float m[3];
        for (int k = 0; k < 3; ++k)
          m[k] = (((static_cast<float>(px[(r0 * w + c0) * ch + k]) + px[(r0 * w + c1) * ch + k]) +
                   px[(r1 * w + c0) * ch + k]) +
                  px[(r1 * w + c1) * ch + k]) *
                 0.25f;
        float yy;
        conv(m[0], m[1], m[2], yy, cb.data[j * cw + i], cr.data[j * cw + i]);
      }
  const auto d0 = divisors(quant_table(kLumaBase, quality)), d1 = divisors(quant_table(kChromaBase, quality));
  const HuffCodes dc0 = derive_codes(std::array<std::uint8_t, 16>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                     std::array<std::uint8_t, 12>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  const HuffCodes dc1 = derive_codes(std::array<std::uint8_t, 16>{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                     std::array<std::uint8_t, 12>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // The AC tables come from the file the encoder writes (its DHT segments).
  const Bytes probe = encode(px, w, h, ch, quality, sub ? 2 : 0, {});
  std::vector<HuffCodes> ac;
  for (std::size_t i = 0; i + 4 < probe.size(); ++i)
    if (probe[i] == 0xFF && probe[i + 1] == 0xC4 && (probe[i + 4] >> 4) == 1) {
      std::array<std::uint8_t, 16> counts;
      std::copy(probe.begin() + i + 5, probe.begin() + i + 21, counts.begin());
      const std::size_t n = (std::size_t{probe[i + 2]} << 8 | probe[i + 3]) - 19;
      ac.push_back(derive_codes(counts, std::span(probe).subspan(i + 21, n)));
    }
  const Layout l = layout(w, h, sub);
  Bytes out;
  for (std::size_t k = 0; k < l.bands; ++k) {
    if (k > 0) out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + (k - 1) % 8)});
    BitWriter bw;
    std::int32_t p0 = 0, p1 = 0, p2 = 0;
    for (std::size_t my = k * l.rows_per_band; my < std::min((k + 1) * l.rows_per_band, l.mcu_rows); ++my)
      for (std::size_t mx = 0; mx < l.mcu_cols; ++mx) {
        for (std::size_t v = 0; v < f; ++v)
          for (std::size_t hh = 0; hh < f; ++hh)
            encode_block(bw, fdct_quant(y.block(hh + f * mx, v + f * my), d0), p0, dc0, ac[0]);
        if (!grey) {
          encode_block(bw, fdct_quant(cb.block(mx, my), d1), p1, dc1, ac[1]);
          encode_block(bw, fdct_quant(cr.block(mx, my), d1), p2, dc1, ac[1]);
        }
      }
    bw.flush();
    out.insert(out.end(), bw.out.begin(), bw.out.end());
  }
  return out;
}

// The encoder's fast paths give exactly the bits of the plain construction.
TEST(JpegParFile, ScanEqualsThePlainConstruction) {
  struct Case {
    std::size_t w, h, ch;
    unsigned quality;
    bool sub;
  } cases[] = {{37, 29, 3, 90, false}, {37, 29, 3, 75, true}, {130, 67, 4, 97, true}, {21, 9, 1, 50, false},
               {64, 520, 3, 30, true}};
  for (const auto& c : cases) {
    Bytes px(c.w * c.h * c.ch);
    std::uint32_t n = 7;
    for (std::size_t i = 0; i < px.size(); ++i) {
      n = n * 1664525u + 1013904223u;
      px[i] = static_cast<std::uint8_t>(((i / c.ch) % c.w) * 3 + (n >> 28) * (i % 5 == 0 ? 9 : 1));
    }
    const Bytes f = encode(px, c.w, c.h, c.ch, c.quality, c.sub ? 2 : 0, {});
    const auto segs = segments_of(f);
    const Bytes scan(f.begin() + static_cast<std::ptrdiff_t>(segs.back().at + 2 + segs.back().length), f.end() - 2);
    EXPECT_EQ(scan, reference_scan(px, c.w, c.h, c.ch, c.quality, c.sub)) << c.w << "x" << c.h;
  }
}

// The vector conversion at the image's edges: odd and even sizes around the
// MCU and vector widths and past several runs of MCUs converted at a time
// (531), single rows and columns, both samplings, RGB and RGBA, with the
// eight-lane code and without, against the plain construction.
TEST(JpegParFile, EdgeSizesEqualThePlainConstruction) {
  const std::size_t sizes[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 18, 31, 33, 34, 531};
  for (const std::size_t w : sizes)
    for (const std::size_t h : {std::size_t{1}, std::size_t{2}, std::size_t{15}, std::size_t{16}, std::size_t{18},
                                std::size_t{33}})
      for (const std::size_t ch : {std::size_t{3}, std::size_t{4}})
        for (const bool sub : {false, true}) {
          Bytes px(w * h * ch);
          std::uint32_t n = static_cast<std::uint32_t>(w * 131 + h);
          for (auto& b : px) {
            n = n * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(n >> 24);
          }
          const Bytes reference = reference_scan(px, w, h, ch, 90, sub);
          for (const bool wide : {true, false}) {
            use_wide_vectors(wide);
            const Bytes f = encode(px, w, h, ch, 90, sub ? 2 : 0, {});
            use_wide_vectors(true);
            const auto segs = segments_of(f);
            const Bytes scan(f.begin() + static_cast<std::ptrdiff_t>(segs.back().at + 2 + segs.back().length),
                             f.end() - 2);
            ASSERT_EQ(scan, reference) << w << "x" << h << " ch " << ch << " sub " << sub << " wide " << wide;
          }
        }
}

// A scan dense in 0xFF bytes (a checkerboard of black and white with a
// little noise codes long runs of 1s), several of them within sixteen
// bytes, is stuffed as the plain construction stuffs it, with the
// eight-lane code and without.
TEST(JpegParFile, DenseStuffingEqualsThePlainConstruction) {
  const std::size_t w = 75, h = 61;
  Bytes px(w * h * 3);
  std::uint32_t n = 5;
  for (std::size_t i = 0; i < px.size(); ++i) {
    n = n * 1664525u + 1013904223u;
    const std::size_t x = (i / 3) % w, y = i / 3 / w;
    px[i] = static_cast<std::uint8_t>(((x + y) % 2 == 1 ? 255 : 0) ^ (n >> 30));
  }
  for (const bool sub : {false, true}) {
    const Bytes reference = reference_scan(px, w, h, 3, 90, sub);
    std::size_t close = 0;  // stuffed 0xFFs within sixteen bytes of the one before
    for (std::size_t i = 0, previous = 0; i + 1 < reference.size(); ++i)
      if (reference[i] == 0xFF && reference[i + 1] == 0) {
        if (previous > 0 && i - previous < 16) ++close;
        previous = i;
      }
    ASSERT_GT(close, 20u) << "sub " << sub;
    for (const bool wide : {true, false}) {
      use_wide_vectors(wide);
      const Bytes f = encode(px, w, h, 3, 90, sub ? 2 : 0, {});
      use_wide_vectors(true);
      const auto segs = segments_of(f);
      const Bytes scan(f.begin() + static_cast<std::ptrdiff_t>(segs.back().at + 2 + segs.back().length), f.end() - 2);
      EXPECT_EQ(scan, reference) << "sub " << sub << " wide " << wide;
    }
  }
}

}  // namespace

namespace {

// The files the encoder writes are pinned byte for byte, with the
// eight-lane code and without: a faster path must give the same bytes
// (FNV-1a of the whole file).
TEST(JpegParFile, BytesArePinned) {
  struct Case {
    std::size_t w, h, ch;
    unsigned quality, chroma;
    std::uint64_t hash;
  } cases[] = {{333, 517, 3, 90, 0, 14039551879654387630ull},
                 {333, 517, 3, 90, 2, 15283633071476377319ull},
                 {200, 131, 4, 75, 2, 6754398574956842419ull},
                 {97, 61, 1, 95, 0, 1931220614375426542ull}};
  for (const auto& c : cases) {
    Bytes px(c.w * c.h * c.ch);
    std::uint32_t n = 99;
    for (std::size_t i = 0; i < px.size(); ++i) {
      n = n * 1664525u + 1013904223u;
      const std::size_t x = (i / c.ch) % c.w, y = i / (c.ch * c.w);
      px[i] = static_cast<std::uint8_t>(x * (1 + i % c.ch) + y * 2 + (n >> 27));
    }
    for (const bool wide : {true, false}) {
      use_wide_vectors(wide);
      const Bytes f = encode(px, c.w, c.h, c.ch, c.quality, c.chroma, {});
      std::uint64_t h = 14695981039346656037ull;
      for (const auto b : f) h = (h ^ b) * 1099511628211ull;
      EXPECT_EQ(h, c.hash) << c.w << "x" << c.h << " ch " << c.ch << " chroma " << c.chroma << " wide " << wide;
    }
  }
  use_wide_vectors(true);
}

// The picture handed over in strips of whole bands (any number of them,
// the last strip shorter) or band by band in any order gives the bytes of
// the whole-picture encode; a strip that is not whole bands, or runs past
// the picture, and a band coded twice, past the last or short of pixels
// are refused.
TEST(JpegParFile, StripsGiveTheWholePictureBytes) {
  struct Case {
    std::size_t w, h, ch;
    unsigned chroma;
  } cases[] = {{333, 517, 3, 0}, {333, 517, 3, 2}, {200, 131, 4, 2}, {97, 61, 1, 0}, {5, 3, 3, 2}};
  for (const auto& c : cases) {
    Bytes px(c.w * c.h * c.ch);
    std::uint32_t n = 7;
    for (auto& b : px) {
      n = n * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(n >> 24);
    }
    const std::vector<Segment> segments{{0xE1, Bytes{1, 2, 3}}};
    const Bytes whole = encode(px, c.w, c.h, c.ch, 90, c.chroma, segments);
    const std::size_t stride = c.w * c.ch;
    for (const std::size_t bands : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      StripEncoder e(c.w, c.h, c.ch, 90, c.chroma);
      const std::size_t rows = bands * e.band_rows();
      while (e.next_row() < c.h) {
        const std::size_t y = e.next_row(), take = std::min(rows, c.h - y);
        ASSERT_TRUE(e.add(std::span(px).subspan(y * stride, take * stride), take)) << c.w << "x" << c.h << " at " << y;
      }
      EXPECT_EQ(std::move(e).finish(segments), whole)
          << c.w << "x" << c.h << " ch " << c.ch << " chroma " << c.chroma << ", " << bands << " bands a strip";
    }
    {
      // Band by band, last first: the same file.
      StripEncoder e(c.w, c.h, c.ch, 90, c.chroma);
      for (std::size_t k = e.bands(); k-- > 0;) {
        const std::size_t y = k * e.band_rows(), take = std::min(e.band_rows(), c.h - y);
        EXPECT_FALSE(e.complete());
        ASSERT_TRUE(e.add_band(k, std::span(px).subspan(y * stride, take * stride))) << k;
      }
      EXPECT_TRUE(e.complete());
      EXPECT_FALSE(e.add_band(0, px)) << "a band coded twice";
      EXPECT_FALSE(e.add_band(e.bands(), px)) << "a band past the last";
      EXPECT_EQ(std::move(e).finish(segments), whole) << c.w << "x" << c.h << " band by band";
      StripEncoder short_of(c.w, c.h, c.ch, 90, c.chroma);
      EXPECT_FALSE(short_of.add_band(0, std::span(px).first(stride - 1)));
    }
    StripEncoder e(c.w, c.h, c.ch, 90, c.chroma);
    if (c.h > e.band_rows()) {
      EXPECT_FALSE(e.add(px, e.band_rows() - 1));
    }
    EXPECT_FALSE(e.add(px, c.h + 1));
    EXPECT_FALSE(e.add(std::span(px).first(stride), c.h));
    EXPECT_EQ(e.next_row(), 0u);
  }
}

}  // namespace
