/*
 * Checks the TIFF sample reader by running it against encoders written here. Most tests describe
 * an image in a Layout, fill its chunks with bytes made by the helpers below, let build turn that
 * into a file and its ImageInfo, and compare what read_image returns with the samples they started
 * from. The helpers undo the reader's steps in reverse: samples are differenced first, then
 * packed, then deflated. Refusals are mostly compared by their whole message, so a changed wording
 * fails here. Two tests raise the limit of the kept pixel buffers and set it to 0 at their end,
 * while thread limits, cancel flags and time allowances last as long as their scope objects.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/buffers.hpp"
#include "base/decode_bound.hpp"
#include "base/ledger.hpp"
#include "base/parallel.hpp"
#include "raw/ljpeg.hpp"
#include "raw/tiffraw.hpp"
#include "raw/unpack.hpp"
#include "raw/testing.hpp"
#include "tiff/tiff.hpp"
#include "tiff/writer.hpp"

namespace {

using raw::tiffraw::Packing;
using raw::testing::Layout;
using raw::testing::build;
using tiff::ByteOrder;

// Gives the message of a failed read or the word ok, so that a refusal and a success are checked
// by the same comparison. The samples of a good read are dropped.
std::string error_of(const Layout& l, bool big_endian = false, Packing packing = Packing::MsbFirst) {
  auto [file, info] = build(l);
  auto r = raw::tiffraw::read_image(file, info, big_endian, packing);
  return r ? "ok" : r.error().message();
}

// pack writes `values` as rows of `rs` samples of `bits` bits.
std::vector<std::uint8_t> pack(const std::vector<std::uint16_t>& values, std::size_t rs, std::uint32_t bits,
                               Packing packing, bool big_endian) {
  std::vector<std::uint8_t> out;
  // The number of values must be a multiple of rs, because each row started here reads rs of them.
  for (std::size_t r = 0; r * rs < values.size(); ++r) {
    // Each row is built on its own and so begins on a byte boundary: 7 samples of 12 bits are 84
    // bits and take 11 bytes, the last 4 bits being padding.
    std::vector<std::uint8_t> row;
    // This case comes before the Word16 one, so 8-bit samples take one byte each under every
    // packing: 7 samples give 7 bytes, not 14.
    if (bits == 8) {
      for (std::size_t i = 0; i < rs; ++i) row.push_back(static_cast<std::uint8_t>(values[r * rs + i]));
    } else if (bits == 16 || packing == Packing::Word16) {
      for (std::size_t i = 0; i < rs; ++i) {
        std::uint16_t v = values[r * rs + i];
        if (big_endian) row.insert(row.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        else row.insert(row.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
      }
    } else if (packing == Packing::LsbFirst) {
      // New samples enter above the bits still held and bytes leave from the bottom. With 12-bit
      // samples 0xABC and 0xDEF the bytes are BC, then FA (low digit of the second over the rest
      // of the first), then DE.
      std::uint64_t acc = 0;
      std::uint32_t held = 0;
      for (std::size_t i = 0; i < rs; ++i) {
        acc |= std::uint64_t{values[r * rs + i]} << held;
        held += bits;
        while (held >= 8) {
          row.push_back(static_cast<std::uint8_t>(acc));
          acc >>= 8;
          held -= 8;
        }
      }
      // The last bits of a row sit at the bottom of their byte, with zeros above them.
      if (held) row.push_back(static_cast<std::uint8_t>(acc));
    } else {
      // New samples enter at the bottom and bytes leave from the top of the held bits: 0xABC and
      // 0xDEF give AB, CD, EF. Bits already written stay in acc above the held ones; the cast to a
      // byte drops them, so acc needs no masking.
      std::uint64_t acc = 0;
      std::uint32_t held = 0;
      for (std::size_t i = 0; i < rs; ++i) {
        acc = (acc << bits) | values[r * rs + i];
        held += bits;
        while (held >= 8) {
          row.push_back(static_cast<std::uint8_t>(acc >> (held - 8)));
          held -= 8;
        }
      }
      // The last bits of a row move to the top of their byte, the reverse of the LSB-first case: 4
      // held bits are shifted up by 4.
      if (held) row.push_back(static_cast<std::uint8_t>(acc << (8 - held)));
      if (packing == Packing::Word32Msb) {
        while (row.size() % 4) row.push_back(0);
        // The row was padded to whole 32-bit words first, so every group of four exists. A
        // little-endian file stores each word with its bytes turned round: AB CD EF 00 becomes 00
        // EF CD AB.
        if (!big_endian)
          for (std::size_t i = 0; i < row.size(); i += 4) std::reverse(row.begin() + i, row.begin() + i + 4);
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<std::uint8_t> zlib(const std::vector<std::uint8_t>& in) {
  // compressBound gives the worst-case size, so the output fits. compress2 then overwrites n with
  // the length really written, and out is cut to it; the unused tail would otherwise become part
  // of the chunk.
  uLongf n = compressBound(in.size());
  std::vector<std::uint8_t> out(n);
  compress2(out.data(), &n, in.data(), in.size(), 6);
  out.resize(n);
  return out;
}

// The same seed gives the same values on each run, so a failure can be repeated. bits may be at
// most 16, the width of the returned samples.
std::vector<std::uint16_t> random_values(std::size_t n, std::uint32_t bits, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint16_t> v(n);
  for (auto& x : v) x = static_cast<std::uint16_t>(rng() & ((1u << bits) - 1));
  return v;
}

TEST(TiffRaw, CheckImageRefusals) {
  Layout base;
  base.w = 4;
  base.h = 4;
  // 4 x 4 samples in 32 bytes are a layout that reads without error. The cases below copy it and
  // change what they need, so each refusal comes from that change.
  base.chunks = {std::vector<std::uint8_t>(32)};
  EXPECT_EQ(error_of(base), "ok");
  Layout big = base;
  // One row more than 2^30 samples. The chunk still has 32 bytes, far too few for it, so this also
  // fixes which of the two complaints is reported.
  big.w = 32768;
  big.h = 32769;
  EXPECT_EQ(error_of(big), "limit exceeded: image too large");
  Layout f64 = base;
  f64.fmt = 3;
  f64.bits = 64;
  EXPECT_EQ(error_of(f64), "unsupported raw variant: 64-bit floating point samples");
  Layout i17 = base;
  i17.bits = 17;
  EXPECT_EQ(error_of(i17), "unsupported raw variant: 17-bit integer samples");
  Layout tiles = base;
  tiles.w = 1000;
  tiles.h = 500;
  tiles.tiles = true;
  // 1000 x 500 in tiles of 256 needs 4 across and 2 down, so 8 chunks. The first chunk is large so
  // that the missing chunks are reported and not a lack of bytes.
  tiles.tw = tiles.th = 256;
  tiles.chunks = {std::vector<std::uint8_t>(100000), {1}, {1}};
  EXPECT_EQ(error_of(tiles), "corrupt raw data: 3 image data chunks, expected 8");
  Layout thin = base;
  thin.w = 4096;
  thin.h = 4096;
  thin.chunks = {std::vector<std::uint8_t>(8191)};
  EXPECT_EQ(error_of(thin), "corrupt raw data: 8191 bytes of image data cannot hold 16777216 samples");
  Layout comp = base;
  comp.compression = 5;
  EXPECT_EQ(error_of(comp), "unsupported raw variant: TIFF compression 5");
  Layout pred = base;
  pred.compression = 8;
  pred.predictor = 7;
  // The chunk is sound deflate data of the right size, 4 x 4 x 2 bytes, which leaves the predictor
  // as the thing to refuse.
  pred.chunks = {zlib(std::vector<std::uint8_t>(32))};
  EXPECT_EQ(error_of(pred), "unsupported raw variant: predictor 7");
  pred.predictor = 3;
  EXPECT_EQ(error_of(pred), "unsupported raw variant: floating-point predictor on integer data");
  Layout fpred = pred;
  fpred.fmt = 3;
  fpred.bits = 32;
  fpred.predictor = 2;
  // A 32-bit float image needs 4 x 4 x 4 = 64 bytes, so the chunk grows with the sample width.
  fpred.chunks = {zlib(std::vector<std::uint8_t>(64))};
  EXPECT_EQ(error_of(fpred), "unsupported raw variant: integer predictor on float data");
  // The chunk is 32 zero bytes and no JPEG stream at all, yet the sample format is what gets
  // reported.
  Layout ljpeg_float = base;
  ljpeg_float.fmt = 3;
  ljpeg_float.compression = 7;
  EXPECT_EQ(error_of(ljpeg_float), "unsupported raw variant: lossless JPEG tiles in a floating-point image");
}

// Every packing at every width, odd row lengths included, both byte orders.
TEST(TiffRaw, PackingsRoundTrip) {
  for (Packing packing : {Packing::MsbFirst, Packing::LsbFirst, Packing::Word16, Packing::Word32Msb}) {
    for (std::uint32_t bits = 1; bits <= 16; ++bits) {
      for (bool be : {false, true}) {
        Layout l;
        // With 7 samples a row, rows end inside a byte at every width but 8 and 16, and three rows
        // show that the reader starts each one on a new byte.
        l.w = 7;
        l.h = 3;
        l.bits = static_cast<std::uint16_t>(bits);
        l.order = be ? ByteOrder::Big : ByteOrder::Little;
        auto values = random_values(21, bits, bits);
        l.chunks = {pack(values, 7, bits, packing, be)};
        auto [file, info] = build(l);
        auto r = raw::tiffraw::read_image(file, info, be, packing);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(std::get<0>(*r), values) << int(packing) << " " << bits << " " << be;
      }
    }
  }
  // Word16 keeps stray high bits of 12-bit data.
  Layout l;
  // The value 0xF234 needs 16 bits although the layout says 12. It must come through whole, so a
  // reader that masked to the declared width would fail here.
  l.w = 2;
  l.h = 1;
  l.bits = 12;
  l.chunks = {{0x34, 0xF2, 0xFF, 0xFF}};
  auto [file, info] = build(l);
  EXPECT_EQ(std::get<0>(*raw::tiffraw::read_image(file, info, false, Packing::Word16)),
            (std::vector<std::uint16_t>{0xF234, 0xFFFF}));
}

// Replaces each sample by its distance from the one k places before it in the row; the first k
// stay as they are. It runs from the end of the row because the earlier sample must still be the
// original: {10, 30, 60} with k = 1 becomes {10, 20, 30}, while a forward walk would give 40 at
// the end.
std::vector<std::uint16_t> difference(std::vector<std::uint16_t> v, std::size_t rs, std::size_t k, bool eight) {
  for (std::size_t r = 0; r * rs < v.size(); ++r)
    for (std::size_t i = rs; i-- > k;) {
      std::uint16_t& x = v[r * rs + i];
      // A negative difference wraps modulo 65536, which the reader's 16-bit sum takes back: 5 - 7
      // is stored as 65534, and 7 + 65534 wraps to 5.
      x = static_cast<std::uint16_t>(x - v[r * rs + i - k]);
      // With 8-bit samples the difference wraps at 256 instead, since one byte is all that gets
      // stored.
      if (eight) x &= 0xFF;
    }
  return v;
}

TEST(TiffRaw, DeflateWithHorizontalPredictors) {
  // The second number is how many pixels back the predictor looks. It is multiplied by the 3
  // samples of a pixel below, so a sample is compared with one of the same channel.
  for (auto [predictor, factor] : {std::pair<std::uint16_t, std::size_t>{2, 1}, {34892, 2}, {34893, 4}}) {
    for (std::uint32_t bits : {8u, 12u, 16u}) {
      Layout l;
      l.w = 9;
      l.h = 4;
      l.spp = 3;
      l.bits = static_cast<std::uint16_t>(bits);
      l.compression = 8;
      l.predictor = predictor;
      auto values = random_values(9 * 4 * 3, bits, bits + predictor);
      // Sums wrap at 16 bits, not at the bit width: 12-bit rows that never
      // fall round-trip.
      if (bits == 12)
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>((i % 27) * 150 + i / 27);
      // The 12-bit rows rise by 150 a sample, so their differences are 450, 900 or 1800 and fit
      // the width; the largest value is 26 * 150 + 3 = 3903. A negative difference would have 16
      // significant bits, and pack would write the upper ones over the neighbouring sample.
      l.chunks = {zlib(pack(difference(values, 27, factor * 3, bits == 8), 27, bits, Packing::MsbFirst, false))};
      auto [file, info] = build(l);
      auto r = raw::tiffraw::read_image(file, info, false, Packing::MsbFirst);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(std::get<0>(*r), values) << predictor << " " << bits;
    }
  }
  // 8-bit sums wrap at 256; 12-bit sums at 65536 (no masking to 12 bits).
  auto c8 = raw::tiffraw::unpack_chunk(std::vector<std::uint8_t>{200, 100}, false, Packing::MsbFirst, 2, 1, 1, 8,
                                       false, 2);
  // 200 + 100 is 300, less 256 is 44.
  EXPECT_EQ(std::get<0>(*c8), (std::vector<std::uint16_t>{200, 44}));
  // The stored differences 4000 and 4000 add up to 8000, which is more than 12 bits can hold and
  // must still be returned as it is.
  auto c12 = raw::tiffraw::unpack_chunk(pack({4000, 4000}, 2, 12, Packing::MsbFirst, false), false,
                                        Packing::MsbFirst, 2, 1, 1, 12, false, 2);
  EXPECT_EQ(std::get<0>(*c12), (std::vector<std::uint16_t>{4000, 8000}));
}

std::uint16_t to_half(float f) {
  // Exact for the values used here (normal halves).
  std::uint32_t b = std::bit_cast<std::uint32_t>(f);
  std::uint32_t sign = b >> 31, exp = (b >> 23) & 0xFF, frac = b & 0x7FFFFF;
  // Zero has an exponent field of 0, from which the 112 below cannot be taken. The sign is kept,
  // so -0 stays -0.
  if (f == 0) return static_cast<std::uint16_t>(sign << 15);
  // The exponent moves from a bias of 127 to one of 15, hence 112, and the fraction from 23 bits
  // to 10, hence 13. For -0.625 the exponent field goes from 126 to 14 and the result is 0xB900.
  return static_cast<std::uint16_t>((sign << 15) | ((exp - 112) << 10) | (frac >> 13));
}

// float_bytes stores values big-endian in `width` bytes each.
std::vector<std::uint8_t> float_bytes(const std::vector<float>& v, int width) {
  std::vector<std::uint8_t> out;
  for (float f : v) {
    std::uint32_t b = std::bit_cast<std::uint32_t>(f);
    if (width == 4) {
      out.insert(out.end(), {static_cast<std::uint8_t>(b >> 24), static_cast<std::uint8_t>(b >> 16),
                             static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)});
    } else if (width == 2) {
      std::uint16_t h = to_half(f);
      out.insert(out.end(), {static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)});
    } else {
      // The 24-bit format has a sign, 7 exponent bits with a bias of 63 and 16 fraction bits, so
      // the exponent drops by 64 and the fraction loses 7 bits. 1.25 becomes 3F 40 00. Zero needs
      // its own case for the same reason as in to_half.
      std::uint32_t sign = b >> 31, exp = (b >> 23) & 0xFF, frac = (b & 0x7FFFFF) >> 7;
      std::uint8_t se = static_cast<std::uint8_t>((sign << 7) | (f == 0 ? 0 : exp - 64));
      out.insert(out.end(), {se, static_cast<std::uint8_t>(frac >> 8), static_cast<std::uint8_t>(frac)});
    }
  }
  return out;
}

// fp_predict applies the floating-point predictor to rows of rs samples.
std::vector<std::uint8_t> fp_predict(const std::vector<std::uint8_t>& be, std::size_t rs, int bps, std::size_t stride) {
  std::vector<std::uint8_t> out(be.size());
  const std::size_t len = rs * bps;
  for (std::size_t r = 0; r * len < be.size(); ++r) {
    std::uint8_t* row = out.data() + r * len;
    // The bytes of a row are regrouped by significance: first the top byte of every sample, then
    // the next one. Two 2-byte samples AA BB and CC DD become AA CC BB DD. The input must be
    // big-endian for the top bytes to come first.
    for (std::size_t s = 0; s < rs; ++s)
      for (int j = 0; j < bps; ++j) row[j * rs + s] = be[r * len + s * bps + j];
    // The differences run over the whole row of bytes, across the borders between the groups, and
    // from the end as in difference. With a stride of 1, AA CC BB DD becomes AA 22 EF 22.
    for (std::size_t i = len; i-- > stride;) row[i] = static_cast<std::uint8_t>(row[i] - row[i - stride]);
  }
  return out;
}

TEST(TiffRaw, FloatFormatsAndPredictors) {
  std::vector<float> values;
  // The values are multiples of 0.125 between -1 and 1.25, none of them zero. Each is exact in 16,
  // 24 and 32 bits, which is why the test can ask for equality at every width.
  for (int i = 0; i < 6 * 2 * 2; ++i) values.push_back(static_cast<float>(i % 7) * 0.375f - 1.0f);
  for (int width : {2, 3, 4}) {
    for (auto [predictor, factor] : {std::pair<std::uint16_t, std::size_t>{1, 0}, {3, 1}, {34894, 2}, {34895, 4}}) {
      for (bool be : {false, true}) {
        Layout l;
        l.w = 6;
        l.h = 2;
        l.spp = 2;
        l.fmt = 3;
        l.bits = static_cast<std::uint16_t>(8 * width);
        l.order = be ? ByteOrder::Big : ByteOrder::Little;
        auto bytes = float_bytes(values, width);
        if (predictor == 1) {
          // float_bytes writes big-endian. Without a predictor samples lie in the file's byte
          // order, so a little-endian file needs each one reversed.
          if (!be)
            for (std::size_t i = 0; i < bytes.size(); i += width) std::reverse(bytes.begin() + i, bytes.begin() + i + width);
          l.chunks = {bytes};
        } else {
          l.compression = 8;
          l.predictor = predictor;
          // Predicted rows are stored by byte significance whatever the file's order, so nothing
          // is reversed here, and both orders must give the same values. A row has 6 x 2 = 12
          // samples, and the stride is factor pixels of 2 samples.
          l.chunks = {zlib(fp_predict(bytes, 12, width, factor * 2))};
        }
        auto [file, info] = build(l);
        auto r = raw::tiffraw::read_image(file, info, be, Packing::MsbFirst);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(std::get<1>(*r), values) << width << " " << predictor << " " << be;
      }
    }
  }
  // 24-bit: exponent byte 0 with fraction 1 is 2^-78, signed too; exponent
  // 127 is infinity or NaN.
  auto f24 = raw::tiffraw::unpack_chunk(std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x80, 0x00, 0x01, 0x7F, 0, 0, 0x7F, 0, 1},
                                        true, Packing::MsbFirst, 4, 1, 1, 24, true, 1);
  const auto& v = std::get<1>(*f24);
  EXPECT_EQ(v[0], std::ldexp(1.0f, -78));
  EXPECT_EQ(v[1], -std::ldexp(1.0f, -78));
  EXPECT_TRUE(std::isinf(v[2]));
  EXPECT_TRUE(std::isnan(v[3]));
  // to_half makes normal values only, so the special ones are given as bytes: infinity, and the
  // smallest half, 2^-14 * 2^-10 = 2^-24.
  auto half = raw::tiffraw::unpack_chunk(std::vector<std::uint8_t>{0x7C, 0x00, 0x00, 0x01}, true, Packing::MsbFirst, 2,
                                         1, 1, 16, true, 1);
  EXPECT_TRUE(std::isinf(std::get<1>(*half)[0]));
  EXPECT_EQ(std::get<1>(*half)[1], std::ldexp(1.0f, -24));
}

TEST(TiffRaw, PlacementPlanarTilesAndErrors) {
  // Tiles of 4 x 4 over a 6 x 5 image: overhangs are cut.
  Layout t;
  t.w = 6;
  t.h = 5;
  t.tiles = true;
  t.tw = t.th = 4;
  t.bits = 8;
  // Each tile is filled with its own number, so a sample of the image tells which tile it came
  // from.
  for (int k = 0; k < 4; ++k) t.chunks.push_back(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(k + 1)));
  auto [file, info] = build(t);
  auto r = raw::tiffraw::read_image(file, info, false, Packing::MsbFirst);
  ASSERT_TRUE(r);
  const auto& s = std::get<0>(*r);
  // Columns 4 and 5 belong to the right-hand tiles and row 4 to the lower ones, so these four
  // corners see all four tiles.
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[5], 2);
  EXPECT_EQ(s[4 * 6 + 0], 3);
  EXPECT_EQ(s[4 * 6 + 5], 4);

  // Planar configuration 2 with 3 samples and 2 strips per plane.
  Layout p;
  p.w = 2;
  p.h = 2;
  p.spp = 3;
  p.planar = 2;
  p.bits = 8;
  p.rps = 1;
  // The strips of one plane follow each other before the next plane starts. A sample is 10 * plane
  // + 2 * row + column, which makes its origin readable.
  for (int plane = 0; plane < 3; ++plane)
    for (int row = 0; row < 2; ++row)
      p.chunks.push_back({static_cast<std::uint8_t>(10 * plane + 2 * row), static_cast<std::uint8_t>(10 * plane + 2 * row + 1)});
  auto [pf, pi] = build(p);
  auto pr = raw::tiffraw::read_image(pf, pi, false, Packing::MsbFirst);
  ASSERT_TRUE(pr);
  // The planes come out interleaved by pixel: the first pixel takes 0, 10 and 20 from the first
  // strip of each plane.
  EXPECT_EQ(std::get<0>(*pr), (std::vector<std::uint16_t>{0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23}));

  // A strip past the end fails the read even when the others decode; of two
  // failing chunks the earlier one is reported.
  Layout strips;
  strips.w = 2;
  strips.h = 3;
  strips.bits = 8;
  strips.rps = 1;
  strips.chunks = {{1, 2}, {3, 4}, {5, 6}};
  auto [sf, si] = build(strips);
  // The offset is changed after build has written the file, so the strip's bytes exist but the
  // layout points beyond them.
  si.offsets[2] = sf.size() + 10;
  si.byte_counts = {2, 2, 2};
  EXPECT_EQ(raw::tiffraw::read_image(sf, si, false, Packing::MsbFirst).error().message(),
            "corrupt raw data: chunk offset past end of file");
  Layout two = strips;
  two.compression = 7;
  // The first chunk does not begin with the SOI marker, and its message is the one expected, in
  // whatever order the chunks are decoded.
  two.chunks = {{1, 2}, {0xFF, 0xD8, 0xFF, 0xD9}, {0xFF}};
  EXPECT_EQ(error_of(two), "corrupt raw data: lossless JPEG: missing SOI");

  // More chunks than needed are read.
  Layout more = strips;
  more.chunks.push_back({9, 9});
  EXPECT_EQ(error_of(more), "ok");
}

TEST(TiffRaw, LosslessJpegTiles) {
  // A 10 x 6 image in 8 x 4 tiles: the bottom tiles hold only 2 rows inside
  // the image and may stop there.
  std::vector<std::uint16_t> image(60);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint16_t>(i * 37 % 4096);
  Layout l;
  l.w = 10;
  l.h = 6;
  l.bits = 12;
  l.compression = 7;
  l.tiles = true;
  l.tw = 8;
  l.th = 4;
  for (std::size_t ty = 0; ty < 2; ++ty)
    for (std::size_t tx = 0; tx < 2; ++tx) {
      // The second row of tiles starts at image row 4 and has 2 of its 4 rows inside the image.
      // The streams are encoded with just those rows, and columns past 10 stay zero.
      std::size_t rows = ty == 0 ? 4 : 2;
      std::vector<std::uint16_t> tile(8 * rows, 0);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < 8; ++c)
          if (tx * 8 + c < 10) tile[r * 8 + c] = image[(ty * 4 + r) * 10 + tx * 8 + c];
      // A frame of 4 columns with 2 components holds the 8 samples of a tile row.
      l.chunks.push_back(raw::ljpeg::encode(tile, 4, rows, 2, 12, 1, 0));
    }
  auto [file, info] = build(l);
  auto r = raw::tiffraw::read_image(file, info, false, Packing::MsbFirst);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<0>(*r), image);
  // A tile short of the rows inside the image is refused.
  Layout bad = l;
  // The top tile has all 4 rows inside the image and needs 4 x 8 = 32 samples; 3 rows give 24. A
  // bottom tile may stop after 16.
  bad.chunks[0] = raw::ljpeg::encode(std::vector<std::uint16_t>(8 * 3), 4, 3, 2, 12, 1, 0);
  EXPECT_EQ(error_of(bad), "corrupt raw data: lossless JPEG tile has 24 samples, expected 32");
}

std::vector<std::uint8_t> jpeg_tile(int w, int h, int components, int value) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error handler has to be in place before the compressor is created, since creating it can
  // already report an error.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the output itself and may replace it while it grows, so
  // buf and size are read only after jpeg_finish_compress. The memory belongs to the caller, hence
  // the free.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space, so that is set before. The quality comes after,
  // because the defaults would overwrite it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w * components), static_cast<unsigned char>(value));
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> out(buf, buf + size);
  free(buf);
  jpeg_destroy_compress(&c);
  return out;
}

TEST(TiffRaw, LossyJpegTiles) {
  for (std::uint16_t spp : {1, 3}) {
    Layout l;
    l.w = 24;
    l.h = 16;
    l.spp = spp;
    l.bits = 8;
    l.compression = 34892;
    l.tiles = true;
    l.tw = l.th = 16;
    // Flat tiles survive the lossy coding almost unchanged, so a tolerance of 1 is enough. The
    // second tile reaches 8 columns past the image's right edge.
    l.chunks = {jpeg_tile(16, 16, spp, 200), jpeg_tile(16, 16, spp, 40)};
    auto [file, info] = build(l);
    auto r = raw::tiffraw::read_image(file, info, false, Packing::MsbFirst);
    ASSERT_TRUE(r) << r.error().message();
    const auto& s = std::get<0>(*r);
    EXPECT_NEAR(s[0], 200, 1);
    // The last channel of the last pixel: row 15, column 23, inside the second tile.
    EXPECT_NEAR(s[(15 * 24 + 23) * spp + spp - 1], 40, 1);
  }
  Layout bad;
  bad.w = 16;
  bad.h = 16;
  bad.bits = 8;
  bad.compression = 34892;
  bad.chunks = {{0xFF, 0xD8, 0xFF, 0xD9}};
  EXPECT_EQ(error_of(bad), "corrupt raw data: lossy JPEG tile without a header");
  bad.chunks = {{0x00, 0x01, 0x02, 0x03}};
  // The rest of this message is not fixed here, so only its beginning is compared.
  EXPECT_EQ(error_of(bad).rfind("corrupt raw data: lossy JPEG tile: ", 0), 0u) << error_of(bad);
  auto cut = jpeg_tile(16, 16, 1, 9);
  cut.resize(cut.size() / 2);
  bad.chunks = {cut};
  // A stream that ends early may be decoded with the lost part filled in or be refused. Either is
  // accepted, but a refusal must be the lossy JPEG one.
  EXPECT_TRUE(error_of(bad) == "ok" || error_of(bad).rfind("corrupt raw data: lossy JPEG tile", 0) == 0) << error_of(bad);
  Layout in_float = bad;
  in_float.fmt = 3;
  in_float.bits = 16;
  EXPECT_EQ(error_of(in_float), "unsupported raw variant: lossy JPEG tiles in a floating-point image");
}

TEST(TiffRaw, InfoOnlyDecodesNothing) {
  Layout l;
  l.w = 4;
  l.h = 2;
  l.compression = 7;
  l.chunks = {{0xFF, 0xD8, 0xFF, 0xC1, 0, 2}};
  auto [file, info] = build(l);
  // The error comes from the chunk's header, which shows that the check without decoding still
  // looks into the stream.
  EXPECT_EQ(raw::tiffraw::read_image_in(true, file, info, false, Packing::MsbFirst).error().message(),
            "unsupported raw variant: JPEG process SOF1 (not lossless Huffman)");
  l.compression = 1;
  l.chunks = {std::vector<std::uint8_t>(16)};
  auto [f2, i2] = build(l);
  // Success here means an empty sample buffer, so a caller that asks for information only must not
  // index it.
  auto r = raw::tiffraw::read_image_in(true, f2, i2, false, Packing::MsbFirst);
  ASSERT_TRUE(r);
  EXPECT_EQ(raw::sample_count(*r), 0u);
}

TEST(TiffRaw, ResultsDoNotDependOnThreads) {
  Layout l;
  l.w = 64;
  l.h = 64;
  l.tiles = true;
  l.tw = l.th = 16;
  l.compression = 8;
  l.predictor = 2;
  auto values = random_values(64 * 64, 16, 3);
  for (int ty = 0; ty < 4; ++ty)
    for (int tx = 0; tx < 4; ++tx) {
      std::vector<std::uint16_t> tile(256);
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) tile[r * 16 + c] = values[(ty * 16 + r) * 64 + tx * 16 + c];
      // Random values work here because 16-bit differences wrap exactly as the reader's sums do.
      // Rows are differenced within the tile, never from one tile to the next.
      l.chunks.push_back(zlib(pack(difference(tile, 16, 1, false), 16, 16, Packing::MsbFirst, false)));
    }
  auto [file, info] = build(l);
  for (std::size_t threads : {1u, 4u}) {
    base::ThreadLimit limit(threads);
    auto r = raw::tiffraw::read_image(file, info, false, Packing::MsbFirst);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<0>(*r), values);
  }
}

// A sample buffer taken again from the kept pixel buffers still holds an
// earlier image: a new image writes every sample, those its chunks lack as 0.
TEST(TiffRaw, ReusedBuffersKeepNothingOfAnEarlierImage) {
  struct Case {
    const char* name;
    std::uint16_t bits, spp, planar;
    Packing packing;
    bool tiles;
    // Stands for a strip that covers the whole image, chosen below with rps = 0.
    bool one_strip = false;
  };
  const Case cases[] = {
      {"16-bit strips", 16, 1, 1, Packing::MsbFirst, false},
      {"12-bit strips", 12, 1, 1, Packing::MsbFirst, false},
      {"10-bit LSB-first strips", 10, 1, 1, Packing::LsbFirst, false},
      {"8-bit strips", 8, 1, 1, Packing::MsbFirst, false},
      {"8-bit planar strips", 8, 3, 2, Packing::MsbFirst, false},
      {"16-bit tiles past the edges", 16, 1, 1, Packing::MsbFirst, true},
      {"16-bit in one strip", 16, 1, 1, Packing::MsbFirst, false, true},
      {"14-bit in one strip", 14, 1, 1, Packing::MsbFirst, false, true},
  };
  base::buffers::set_limit(std::uint64_t{256} << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    // 700 x 800 samples of 2 bytes are 1,120,000 bytes even with one sample a pixel.
    l.w = 700;
    l.h = 800;  // over a megabyte of samples: the kept buffers serve it
    l.bits = c.bits;
    l.spp = c.spp;
    l.planar = c.planar;
    l.tiles = c.tiles;
    l.tw = l.th = 256;
    l.rps = c.one_strip ? 0 : 64;
    // In planar data a chunk carries one sample of each pixel and there is a set of chunks for
    // each plane; otherwise a chunk carries all samples of its pixels.
    const std::size_t spc = c.planar == 2 ? 1 : c.spp;
    const std::size_t cw = c.tiles ? 256 : l.w, ch = c.tiles ? 256 : c.one_strip ? l.h : 64;
    // Rounded up, so that chunks over the edges count: tiles of 256 give 3 across and 4 down,
    // strips of 64 rows give 13.
    const std::size_t across = (l.w + cw - 1) / cw, down = (l.h + ch - 1) / ch;
    const std::size_t planes = c.planar == 2 ? c.spp : 1;
    std::vector<std::uint16_t> expected(std::size_t{l.w} * l.h * c.spp, 0);
    std::uint32_t seed = 7;
    for (std::size_t plane = 0; plane < planes; ++plane)
      for (std::size_t ty = 0; ty < down; ++ty)
        for (std::size_t tx = 0; tx < across; ++tx) {
          // Every chunk gets a seed of its own, so a chunk put in the wrong place cannot go
          // unseen.
          auto values = random_values(cw * ch * spc, c.bits, ++seed);
          auto bytes = pack(values, cw * spc, c.bits, c.packing, false);
          // Every third chunk ends in the middle of its rows.
          const std::size_t index = (plane * down + ty) * across + tx;
          if (index % 3 == 1 || c.one_strip) bytes.resize(bytes.size() / 2 + 1);
          // The expected image is put together from unpack_chunk's output, so this compares
          // read_image's ways of placing samples with the plain unpacking of a chunk. The loops
          // below index the full chunk and rely on unpack_chunk returning all of it, even when the
          // bytes stop early.
          auto unpacked = raw::tiffraw::unpack_chunk(bytes, false, c.packing, cw, ch, spc, c.bits, false, 1);
          ASSERT_TRUE(unpacked);
          const auto& got = std::get<0>(*unpacked);
          for (std::size_t r = 0; r < ch && ty * ch + r < l.h; ++r)
            for (std::size_t col = 0; col < cw && tx * cw + col < l.w; ++col)
              for (std::size_t k = 0; k < spc; ++k) {
                const std::size_t pixel = (ty * ch + r) * l.w + tx * cw + col;
                expected[pixel * c.spp + (planes > 1 ? plane : k)] = got[(r * cw + col) * spc + k];
              }
          l.chunks.push_back(std::move(bytes));
        }
    auto [file, info] = build(l);
    {
      // A buffer of the same size is filled with a pattern and released at once, so that the
      // decode below can be handed memory that is not zero.
      raw::Samples<std::uint16_t> earlier(expected.size(), 0xA5A5);
    }
    // Read after the buffer above is gone, so the two decodes are what must raise the count by 2.
    // Without that check the test could pass on fresh memory and prove nothing.
    const auto before = base::buffers::stats();
    for (std::size_t threads : {1u, 4u}) {
      base::ThreadLimit limit(threads);
      auto r = raw::tiffraw::read_image(file, info, false, c.packing);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(std::get<0>(*r) == expected);
      // The next decode reuses this buffer, now holding this image.
      std::fill(std::get<0>(*r).begin(), std::get<0>(*r).end(), std::uint16_t{0x5A5A});
    }
    EXPECT_GE(base::buffers::stats().reused, before.reused + 2);
  }
  base::buffers::set_limit(0);
}

// Lossless JPEG tiles wholly inside the image are decoded in place when
// their frame rows are the tile's rows; other shapes and the tiles over the
// edges take the general road. Both give the same image, at any thread
// count, over a reused buffer that still holds an earlier image.
TEST(TiffRaw, LosslessJpegTilesOfEveryShape) {
  const std::size_t w = 700, h = 800, t = 128;
  const auto image = random_values(w * h, 12, 21);
  Layout l;
  l.w = static_cast<std::uint32_t>(w);
  l.h = static_cast<std::uint32_t>(h);
  l.bits = 12;
  l.compression = 7;
  l.tiles = true;
  l.tw = l.th = static_cast<std::uint32_t>(t);
  std::size_t index = 0;
  for (std::size_t ty = 0; ty * t < h; ++ty)
    for (std::size_t tx = 0; tx * t < w; ++tx, ++index) {
      std::vector<std::uint16_t> tile(t * t, 0);
      for (std::size_t r = 0; r < t && ty * t + r < h; ++r)
        for (std::size_t c = 0; c < t && tx * t + c < w; ++c) tile[r * t + c] = image[(ty * t + r) * w + tx * t + c];
      // The three shapes hold the same 128 x 128 samples: one component of full width, two
      // components of half width, and frame rows of 256 samples that each cover two tile rows.
      // With 6 tiles across, a column of tiles has one shape, and the bottom row over the edge
      // meets all three.
      switch (index % 3) {
        case 0: l.chunks.push_back(raw::ljpeg::encode(tile, t, t, 1, 12, 1, 0)); break;
        case 1: l.chunks.push_back(raw::ljpeg::encode(tile, t / 2, t, 2, 12, 6, 0)); break;
        default: l.chunks.push_back(raw::ljpeg::encode(tile, 2 * t, t / 2, 1, 12, 1, 16)); break;  // two rows a frame row
      }
    }
  auto [file, info] = build(l);
  base::buffers::set_limit(std::uint64_t{64} << 20);
  for (std::size_t threads : {1u, 4u}) {
    { raw::Samples<std::uint16_t> earlier(w * h, 0xA5A5); }
    base::ThreadLimit limit(threads);
    auto r = raw::tiffraw::read_image(file, info, false, Packing::MsbFirst);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(std::get<0>(*r) == image) << threads;
  }
  base::buffers::set_limit(0);
}

TEST(Unpack, InflateErrors) {
  std::vector<std::uint8_t> data(1000, 7);
  auto z = zlib(data);
  EXPECT_EQ(*raw::unpack::inflate(z, 1000), data);
  // The limit is the largest output allowed. Exactly 1000 bytes pass, and one less is an error,
  // not a shortened result.
  EXPECT_EQ(raw::unpack::inflate(z, 999).error().message(), "corrupt raw data: deflate: output larger than 999 bytes");
  // A zlib stream ends with a 4-byte checksum, so taking 6 bytes also cuts into the compressed
  // data.
  std::vector<std::uint8_t> cut(z.begin(), z.end() - 6);
  EXPECT_EQ(raw::unpack::inflate(cut, 1000).error().message(), "corrupt raw data: deflate: stream ends early");
  std::vector<std::uint8_t> junk = {0x78, 0x9C, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(raw::unpack::inflate(junk, 1000).error().kind(), raw::RawError::Kind::Corrupt);
}

}  // namespace

namespace {

// A raw's chunks are decoded on the pool under the bound of the work that
// asked for them, each looked at between its rows: lossless JPEG tiles,
// uncompressed samples unpacked in place (one strip, in bands of rows) and
// uncompressed planes placed after. Cancelled, the decode stops and says
// so; past the processor time it is allowed (here none), it is refused
// saying why.
TEST(TiffRaw, ACancelAndTheProcessorTimeStopEveryChunkDecode) {
  std::vector<std::pair<const char*, Layout>> layouts;
  {
    Layout l;
    l.w = l.h = 256;
    l.bits = 12;
    l.compression = 7;
    l.tiles = true;
    l.tw = l.th = 128;
    std::vector<std::uint16_t> tile(128 * 128);
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint16_t>(i * 37 % 4096);
    // 64 columns of 2 components make the 128 samples of a tile row. The four tiles can be alike
    // because only the way the decode stops is looked at.
    for (int k = 0; k < 4; ++k) l.chunks.push_back(raw::ljpeg::encode(tile, 64, 128, 2, 12, 1, 0));
    layouts.emplace_back("lossless JPEG tiles", std::move(l));
  }
  {
    Layout l;
    l.w = l.h = 256;
    l.bits = 16;
    l.rps = 0;
    l.chunks.push_back(pack(random_values(256 * 256, 16, 3), 256, 16, Packing::MsbFirst, false));
    layouts.emplace_back("16-bit samples in one strip", std::move(l));
  }
  {
    Layout l;
    l.w = l.h = 64;
    l.bits = 8;
    l.spp = 3;
    l.planar = 2;
    l.rps = 64;
    for (int plane = 0; plane < 3; ++plane)
      l.chunks.push_back(pack(random_values(64 * 64, 8, 5 + plane), 64, 8, Packing::MsbFirst, false));
    layouts.emplace_back("8-bit planar strips", std::move(l));
  }
  for (const auto& [name, layout] : layouts) {
    SCOPED_TRACE(name);
    auto [file, info] = build(layout);
    // Each layout must first decode without any bound, so that the failures below can come only
    // from the bounds.
    ASSERT_TRUE(raw::tiffraw::read_image(file, info, false, Packing::MsbFirst));
    {
      // The flag is already set when the decode starts. The scope has to end before the time
      // check, or the decode there could be reported as cancelled.
      const base::ledger::CancelScope scope(std::make_shared<std::atomic<bool>>(true));
      auto r = raw::tiffraw::read_image(file, info, false, Packing::MsbFirst);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), raw::RawError::Kind::Cancelled);
      EXPECT_EQ(r.error().message(), "cancelled");
    }
    // (The chunks' bounds are made on the pool's threads, the allowance set
    // here is the calling thread's: the chunks are decoded on it alone.)
    const base::ThreadLimit one(1);
    const base::decode_bound::ScopedAllowance none(1);
    auto r = raw::tiffraw::read_image(file, info, false, Packing::MsbFirst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "limit exceeded: decoding it took more than 1 s of a processor");
  }
}

}  // namespace
