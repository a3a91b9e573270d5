#include <gtest/gtest.h>

#include "base/testing.hpp"

#include <random>

#include "raw/ljpeg.hpp"

namespace {

using raw::ljpeg::decode;
using raw::ljpeg::decode_subsampled;
using raw::ljpeg::encode;
using raw::ljpeg::frame_info;

std::vector<std::uint8_t> hex(const std::string& s) { return base::testing::hex_bytes(s); }

// A token of hand-made entropy data: a difference, a raw category with
// extra bits, or a restart marker.
struct Token {
  enum Kind { Diff, Category, Restart } kind;
  std::int32_t value;
  std::uint32_t extra = 0;
  std::uint32_t extra_bits = 0;
};
Token diff(std::int32_t d) { return {Token::Diff, d}; }
Token cat(std::int32_t s, std::uint32_t extra, std::uint32_t bits) { return {Token::Category, s, extra, bits}; }
Token rst(std::int32_t m) { return {Token::Restart, m}; }

// Hand-made streams use one table in which categories 0-17 all have 5-bit
// codes equal to the category.
struct Stream {
  std::uint8_t precision = 16;
  std::size_t width = 2, height = 2;
  std::vector<std::uint8_t> sampling = {0x11};
  std::uint8_t predictor = 1, point_transform = 0;
  std::size_t restart = 0;
  std::vector<Token> data;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xC3};
    std::size_t nc = sampling.size();
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(8 + 3 * nc));
    out.push_back(precision);
    out.push_back(static_cast<std::uint8_t>(height >> 8));
    out.push_back(static_cast<std::uint8_t>(height));
    out.push_back(static_cast<std::uint8_t>(width >> 8));
    out.push_back(static_cast<std::uint8_t>(width));
    out.push_back(static_cast<std::uint8_t>(nc));
    for (std::size_t c = 0; c < nc; ++c) out.insert(out.end(), {static_cast<std::uint8_t>(c + 1), sampling[c], 0});
    out.insert(out.end(), {0xFF, 0xC4, 0x00, 19 + 18, 0x00, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    for (std::uint8_t s = 0; s < 18; ++s) out.push_back(s);
    if (restart) out.insert(out.end(), {0xFF, 0xDD, 0, 4, static_cast<std::uint8_t>(restart >> 8), static_cast<std::uint8_t>(restart)});
    out.insert(out.end(), {0xFF, 0xDA, 0, static_cast<std::uint8_t>(6 + 2 * nc), static_cast<std::uint8_t>(nc)});
    for (std::size_t c = 0; c < nc; ++c) out.insert(out.end(), {static_cast<std::uint8_t>(c + 1), 0x00});
    out.insert(out.end(), {predictor, 0, point_transform});
    std::uint64_t acc = 0;
    int pending = 0;
    auto emit = [&](std::uint8_t b) {
      out.push_back(b);
      if (b == 0xFF) out.push_back(0);
    };
    auto put = [&](std::uint32_t v, int n) {
      for (int i = n - 1; i >= 0; --i) {
        acc = (acc << 1) | ((v >> i) & 1);
        if (++pending == 8) {
          emit(static_cast<std::uint8_t>(acc));
          pending = 0;
        }
      }
    };
    auto flush = [&]() {
      while (pending != 0) put(1, 1);
    };
    for (const Token& t : data) {
      if (t.kind == Token::Restart) {
        flush();
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(0xD0 + t.value));
      } else if (t.kind == Token::Category) {
        put(static_cast<std::uint32_t>(t.value), 5);
        put(t.extra, static_cast<int>(t.extra_bits));
      } else {
        std::int32_t d = t.value;
        int s = 0;
        if (d == 32768) {
          s = 16;
        } else {
          for (std::uint32_t a = static_cast<std::uint32_t>(d < 0 ? -d : d); a; a >>= 1) ++s;
        }
        put(static_cast<std::uint32_t>(s), 5);
        if (s >= 1 && s <= 15) put(static_cast<std::uint32_t>(d > 0 ? d : d - 1) & ((1u << s) - 1), s);
      }
    }
    flush();
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  }
};

std::string error_of(const std::vector<std::uint8_t>& b) {
  auto f = decode(b, 1 << 20);
  return f ? "ok" : f.error().message();
}

TEST(LosslessJpegEncode, GoldenStream) {
  std::vector<std::uint16_t> zeros(4, 0);
  auto s = encode(zeros, 2, 2, 1, 16, 1, 0);
  EXPECT_EQ(s, hex("FFD8 FFC3000B10000200020101 1100 FFC40015000101 0000000000000000000000000000 0010 "
                   "FFDA0008010100010000 87 FFD9"));
  auto f = decode(s, 4);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->samples, zeros);  // category 16 adds 32768 to the prediction 32768
}

// Encoder output decodes back exactly, for every predictor, component count,
// precision and restart layout.
TEST(LosslessJpegEncode, RoundTrips) {
  std::mt19937 rng(7);
  for (std::uint8_t precision : {2, 8, 12, 14, 16}) {
    for (std::size_t nc = 1; nc <= 4; ++nc) {
      for (std::uint8_t predictor = 1; predictor <= 7; ++predictor) {
        for (std::size_t restart : {0u, 3u, 5u}) {
          const std::size_t w = 5, h = 4;
          std::vector<std::uint16_t> samples(w * h * nc);
          std::uniform_int_distribution<int> dist(0, (1 << precision) - 1);
          for (auto& v : samples) v = static_cast<std::uint16_t>(dist(rng));
          samples[0] = static_cast<std::uint16_t>((1 << precision) - 1);
          auto stream = encode(samples, w, h, nc, precision, predictor, restart);
          std::size_t sos = 0;
          while (!(stream[sos] == 0xFF && stream[sos + 1] == 0xDA)) ++sos;
          for (std::size_t i = sos + 2 + ((stream[sos + 2] << 8) | stream[sos + 3]); i + 2 < stream.size(); ++i)
            if (stream[i] == 0xFF) {
              ASSERT_TRUE(stream[i + 1] == 0 || (stream[i + 1] & 0xF8) == 0xD0) << i;
            }
          ASSERT_EQ(stream[stream.size() - 2], 0xFF);
          ASSERT_EQ(stream.back(), 0xD9);
          auto f = decode(stream, samples.size());
          ASSERT_TRUE(f) << f.error().message();
          ASSERT_EQ(f->samples, samples) << int(precision) << " " << nc << " " << int(predictor) << " " << restart;
          EXPECT_EQ(f->predictor, predictor);
          EXPECT_EQ(f->components, nc);
          EXPECT_EQ(f->precision, precision);
        }
      }
    }
  }
  // A constant image: one real symbol gets a one-bit code; the first
  // difference alone adds a second.
  std::vector<std::uint16_t> flat(64, 500);
  auto fs = encode(flat, 8, 8, 1, 12, 1, 0);
  EXPECT_EQ(decode(fs, 64)->samples, flat);
  std::vector<std::uint16_t> mid(64, 2048);
  auto ms = encode(mid, 8, 8, 1, 12, 1, 0);
  EXPECT_EQ(ms[ms.size() - 3], 0x00) << "64 one-bit zero codes fill exactly 8 bytes";
  EXPECT_EQ(decode(ms, 64)->samples, mid);
  // Predictor 7 forms its sum in 32 bits.
  std::vector<std::uint16_t> top(4, 65535);
  EXPECT_EQ(decode(encode(top, 2, 2, 1, 16, 7, 0), 4)->samples, top);
  // An image larger than the buffers the coder keeps between calls, then a
  // small one again.
  std::vector<std::uint16_t> big(1100 * 1000);
  for (auto& v : big) v = static_cast<std::uint16_t>(rng() & 0x3FFF);
  EXPECT_EQ(decode(encode(big, 550, 1000, 2, 14, 1, 0), big.size())->samples, big);
  EXPECT_EQ(decode(encode(flat, 8, 8, 1, 12, 1, 0), 64)->samples, flat);
}

// Long entropy data, read several bytes at a time between stuffed FF bytes,
// restart markers and the end of the data.
TEST(LosslessJpegDecode, LongStreamsRoundTrip) {
  std::mt19937 rng(11);
  for (std::uint8_t precision : {10, 16}) {
    for (std::size_t restart : {0u, 37u}) {
      const std::size_t w = 97, h = 61, nc = 2;
      std::vector<std::uint16_t> samples(w * h * nc);
      std::uniform_int_distribution<int> dist(0, (1 << precision) - 1);
      for (auto& v : samples) v = static_cast<std::uint16_t>(dist(rng));
      // Smooth runs too: short codes pack many samples into each byte.
      for (std::size_t i = samples.size() / 2; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i % 7);
      auto stream = encode(samples, w, h, nc, precision, 1, restart);
      auto f = decode(stream, samples.size());
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->samples, samples) << int(precision) << " " << restart;
    }
  }
}

TEST(LosslessJpegDecode, HeaderErrors) {
  Stream base;
  base.data = {diff(0), diff(0), diff(0), diff(0)};
  auto good = base.bytes();
  ASSERT_EQ(error_of(good), "ok");
  auto with = [&](std::size_t at, std::vector<std::uint8_t> replacement) {
    auto b = good;
    std::copy(replacement.begin(), replacement.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  const std::size_t sof = 2;
  std::size_t sos = 0;
  while (!(good[sos] == 0xFF && good[sos + 1] == 0xDA)) ++sos;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<std::uint8_t> dht_only(good.begin(), good.begin() + 15 + 39);
  const Case cases[] = {
      {{0xFF, 0xD8}, "corrupt raw data: lossless JPEG: missing SOI"},
      {{0xFF, 0xD8, 0xFF, 0xD9}, "corrupt raw data: lossless JPEG: EOI before scan"},
      {dht_only, "corrupt raw data: lossless JPEG: no scan"},
      {with(sof, {0xFF, 0xC1}), "unsupported raw variant: JPEG process SOF1 (not lossless Huffman)"},
      {with(sof, {0xFF, 0xCA}), "unsupported raw variant: JPEG process SOFA (not lossless Huffman)"},
      {with(sof + 2, {0x00, 0x01}), "corrupt raw data: lossless JPEG: truncated segment"},
      {with(sof + 2, {0x7F, 0x00}), "corrupt raw data: lossless JPEG: truncated segment"},
      {with(sof + 4, {1}), "corrupt raw data: lossless JPEG: bad precision"},
      {with(sof + 9, {5}), "corrupt raw data: lossless JPEG: bad component count"},
      {with(sof + 11, {0x51}), "corrupt raw data: lossless JPEG: invalid sampling factors"},
      {with(sos + 5, {2}), "corrupt raw data: lossless JPEG: unknown scan component"},
      {with(sos + 6, {0x20}), "corrupt raw data: lossless JPEG: missing Huffman table"},
      {with(sos + 7, {9}), "unsupported raw variant: lossless JPEG scan with predictor selection value 9 (T.81 "
                           "defines 0 to 7, Hasselblad uses 8)"},
      {with(sos + 4, {2}), "unsupported raw variant: lossless JPEG with multiple scans"},
      {with(sof + 11, {0x21}), "unsupported raw variant: lossless JPEG with subsampled components"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.error);
  Stream pt = base;
  pt.precision = 8;
  pt.point_transform = 8;
  EXPECT_EQ(error_of(pt.bytes()), "corrupt raw data: lossless JPEG: bad point transform");

  // SOS before a frame; junk, APPn, COM and AC tables are passed over; a
  // short DHT payload is ignored; a second DHT for table 0 replaces the first.
  EXPECT_EQ(error_of(hex("FFD8 FFDA 0008 01010001 0000 FFD9")), "corrupt raw data: lossless JPEG: SOS before SOF3");
  std::vector<std::uint8_t> noisy = {0xFF, 0xD8, 0x12, 0x34, 0xFF, 0xE1, 0x00, 0x04, 0xAA, 0xBB,
                                     0xFF, 0xFE, 0x00, 0x03, 0x00, 0xFF, 0xC4, 0x00, 0x05, 0x10, 0, 0,
                                     0xFF, 0xC4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                                     0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  noisy.insert(noisy.end(), good.begin() + 2, good.end());
  EXPECT_EQ(error_of(noisy), "ok");
}

TEST(LosslessJpegDecode, HuffmanTables) {
  std::array<std::uint8_t, 16> three{3};
  std::vector<std::uint8_t> syms = {0, 1, 2};
  EXPECT_EQ(raw::ljpeg::Huffman::make(three, syms).error().message(),
            "corrupt raw data: lossless JPEG: over-subscribed Huffman table");
  std::array<std::uint8_t, 16> two{2};
  EXPECT_TRUE(raw::ljpeg::Huffman::make(two, syms));
  std::array<std::uint8_t, 16> none{};
  EXPECT_EQ(raw::ljpeg::Huffman::make(none, syms).error().message(),
            "corrupt raw data: lossless JPEG: bad Huffman table");
  // Codes longer than ten bits: one symbol per length 1 to 16.
  std::array<std::uint8_t, 16> deep;
  deep.fill(1);
  std::vector<std::uint8_t> dsyms(16);
  for (int i = 0; i < 16; ++i) dsyms[i] = static_cast<std::uint8_t>(i);
  auto codes = raw::ljpeg::canonical_codes(deep, dsyms);
  EXPECT_EQ(codes[15].second, 16);
  EXPECT_EQ(codes[15].first, 0xFFFEu);
}

TEST(LosslessJpegDecode, PredictionRules) {
  // Selection value 0: D first, the first row from the left, then 0.
  Stream s0;
  s0.precision = 8;
  s0.predictor = 0;
  s0.width = 2;
  s0.data = {diff(1), diff(2), diff(5), diff(6)};
  auto f0 = decode(s0.bytes(), 4);
  ASSERT_TRUE(f0);
  EXPECT_EQ(f0->samples, (std::vector<std::uint16_t>{129, 131, 5, 6}));

  // Point transform 2 with precision 14: D = 2^11, outputs shifted by 2.
  Stream pt;
  pt.precision = 14;
  pt.point_transform = 2;
  pt.data = {diff(1), diff(0), diff(0), diff(0)};
  EXPECT_EQ(decode(pt.bytes(), 4)->samples, (std::vector<std::uint16_t>(4, 2049 << 2)));

  // A category of 17 reads 16 bits in the plain decoder.
  Stream c17;
  c17.data = {cat(17, 0xFFFF, 16), diff(0), diff(0), diff(0)};
  EXPECT_EQ(decode(c17.bytes(), 4)->samples[0], static_cast<std::uint16_t>(32768 + 0xFFFF));

  // Restarts inside rows (interval 3 on a width of 4), markers out of order.
  Stream rs;
  rs.precision = 8;
  rs.width = 4;
  rs.height = 2;
  rs.restart = 3;
  rs.data = {diff(1), diff(1), diff(1), rst(5), diff(2), diff(3), diff(4), rst(0), diff(5), diff(6)};
  auto fr = decode(rs.bytes(), 8);
  ASSERT_TRUE(fr) << fr.error().message();
  // Row 0: D+1, then from the left; the restart at x3 starts from D again.
  // Row 1: x0 from above, x1 from the left (predictor 1), the restart at x2
  // starts from D and x3 takes the left neighbour.
  EXPECT_EQ(fr->samples, (std::vector<std::uint16_t>{129, 130, 131, 130, 132, 136, 133, 139}));

  Stream missing = rs;
  missing.data = {diff(1), diff(1), diff(1), diff(2), diff(3), diff(4), diff(5), diff(6)};
  EXPECT_EQ(error_of(missing.bytes()), "corrupt raw data: lossless JPEG: missing restart marker");
}

TEST(LosslessJpegDecode, SizesLimitsAndShortData) {
  Stream s;
  s.width = 64;
  s.height = 64;
  for (int i = 0; i < 64 * 64; ++i) s.data.push_back(diff(0));
  auto b = s.bytes();
  EXPECT_EQ(decode(b, 64 * 64 - 1).error().message(), "limit exceeded: lossless JPEG frame larger than expected");
  // 4096 samples of 5 bits: cutting 40 bytes supplies 320 zero bits (fine),
  // cutting 100 supplies 800 (exhausted).
  std::vector<std::uint8_t> short40(b.begin(), b.end() - 42), short100(b.begin(), b.end() - 102);
  EXPECT_TRUE(decode(short40, 4096));
  EXPECT_EQ(decode(short100, 4096).error().message(), "corrupt raw data: lossless JPEG: entropy data exhausted");
  std::vector<std::uint8_t> tiny(b.begin(), b.begin() + 100);
  EXPECT_EQ(decode(tiny, 4096).error().message(), "corrupt raw data: lossless JPEG: entropy data too short for frame");
  // An FF as the very last byte of the data is read as itself.
  Stream four;
  four.data = {diff(0), diff(0), diff(0), diff(0)};
  std::vector<std::uint8_t> ff = four.bytes();
  ff.resize(ff.size() - 2);
  ff.push_back(0xFF);
  EXPECT_TRUE(decode(ff, 4));
  Stream zero;
  zero.width = 0;
  EXPECT_EQ(error_of(zero.bytes()), "corrupt raw data: lossless JPEG: zero frame size");
}

TEST(LosslessJpegDecode, Hasselblad) {
  Stream h;
  h.predictor = 8;
  h.width = 7;
  h.height = 1;
  EXPECT_EQ(error_of(h.bytes()), "unsupported raw variant: lossless JPEG with selection value 8 and 1 components, "
                                 "16 bits, point transform 0, restart interval 0, width 7");
  EXPECT_EQ(frame_info(h.bytes()).error(), decode(h.bytes(), 100).error());
  // Width 8: four pairs per row; each row restarts both chains at 32768.
  // The words are little-endian: write the bit stream, then swap each word.
  Stream w8;
  w8.predictor = 8;
  w8.width = 8;
  w8.height = 2;
  // Build the entropy bits by hand: per pair "00010 00001 11 1" (s1=2 d=3,
  // s2=1 d=1).
  std::vector<int> bits;
  auto push = [&](std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  };
  for (int k = 0; k < 8; ++k) {
    push(2, 5);
    push(1, 5);
    push(3, 2);
    push(1, 1);
  }
  while (bits.size() % 32) bits.push_back(0);
  std::vector<std::uint8_t> entropy;
  for (std::size_t wd = 0; wd < bits.size(); wd += 32) {
    std::uint32_t v = 0;
    for (int i = 0; i < 32; ++i) v = (v << 1) | static_cast<std::uint32_t>(bits[wd + i]);
    for (int i = 0; i < 4; ++i) entropy.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  auto stream = w8.bytes();
  stream.resize(stream.size() - 2);  // drop EOI (no data was written)
  stream.insert(stream.end(), entropy.begin(), entropy.end());
  stream.insert(stream.end(), 4, 0);
  auto f = decode(stream, 16);
  ASSERT_TRUE(f) << f.error().message();
  std::vector<std::uint16_t> row = {32771, 32769, 32774, 32770, 32777, 32771, 32780, 32772};
  std::vector<std::uint16_t> want = row;
  want.insert(want.end(), row.begin(), row.end());
  EXPECT_EQ(f->samples, want);
  EXPECT_EQ(f->predictor, 8);
}

TEST(LosslessJpegDecode, Subsampled) {
  Stream bad;
  bad.sampling = {0x22, 0x11, 0x11};
  bad.width = 4;
  bad.height = 3;
  EXPECT_EQ(decode_subsampled(bad.bytes(), 100, true).error().message(),
            "corrupt raw data: lossless JPEG: subsampled frame dimensions do not match MCU size");
  Stream layout = bad;
  layout.sampling = {0x22, 0x12, 0x11};
  EXPECT_EQ(decode_subsampled(layout.bytes(), 100, true).error().message(),
            "unsupported raw variant: lossless JPEG subsampling layout");
  Stream pred = bad;
  pred.height = 2;
  pred.predictor = 2;
  EXPECT_EQ(decode_subsampled(pred.bytes(), 100, true).error().message(),
            "unsupported raw variant: lossless JPEG subsampled predictor / restarts");

  // A 2x1 frame 4 x 1: Y of 4 samples, Cb and Cr of 2.
  Stream s;
  s.precision = 8;
  s.sampling = {0x21, 0x11, 0x11};
  s.width = 4;
  s.height = 1;
  s.data = {diff(1), diff(2), diff(3), diff(4), diff(5), diff(6), diff(7), diff(8)};
  auto small = decode_subsampled(s.bytes(), 100, false);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->planes[0], (std::vector<std::uint16_t>{129, 131, 136, 142}));
  EXPECT_EQ(small->planes[1], (std::vector<std::uint16_t>{131, 138}));
  EXPECT_EQ(small->planes[2], (std::vector<std::uint16_t>{132, 140}));

  // A 2x2 frame 4 x 2: MCUs of four Y, then Cb and Cr. The two prediction
  // rules differ at the second luma line and across MCUs.
  Stream q;
  q.precision = 8;
  q.sampling = {0x22, 0x11, 0x11};
  q.width = 4;
  q.height = 2;
  q.data = {diff(1), diff(2), diff(3), diff(4), diff(5), diff(6), diff(1), diff(1), diff(1), diff(1), diff(1), diff(1)};
  auto run = decode_subsampled(q.bytes(), 100, true);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->planes[0], (std::vector<std::uint16_t>{129, 131, 139, 140, 134, 138, 141, 142}));
  EXPECT_EQ(run->planes[1], (std::vector<std::uint16_t>{133, 134}));
  EXPECT_EQ(run->planes[2], (std::vector<std::uint16_t>{134, 135}));
  auto plane = decode_subsampled(q.bytes(), 100, false);
  ASSERT_TRUE(plane);
  EXPECT_EQ(plane->planes[0], (std::vector<std::uint16_t>{129, 131, 132, 133, 132, 136, 137, 138}));
  EXPECT_EQ(plane->planes[1], (std::vector<std::uint16_t>{133, 134}));
  EXPECT_EQ(plane->planes[2], (std::vector<std::uint16_t>{134, 135}));
  EXPECT_EQ(decode_subsampled(q.bytes(), 11, true).error().message(),
            "limit exceeded: lossless JPEG frame larger than expected");
  EXPECT_EQ(raw::ljpeg::frame_info_subsampled(q.bytes())->v_factor, 2u);
  auto info = raw::ljpeg::frame_info_subsampled(s.bytes());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->v_factor, 1u);
  // A category of 17 is refused here.
  Stream c17 = s;
  c17.data[0] = cat(17, 0, 16);
  EXPECT_EQ(decode_subsampled(c17.bytes(), 100, true).error().message(),
            "corrupt raw data: lossless JPEG: invalid difference category");
}

}  // namespace
