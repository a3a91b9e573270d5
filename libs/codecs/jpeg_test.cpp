/*
 * Builds JPEG files in memory, as hand-made marker segments for the header tests and through a
 * test encoder for the pixel tests, and checks what the marker walk, the header check and the
 * decoders make of them. Where a road through the decoder splits the work into bands or reduces
 * the picture, its result is compared with a plain one-thread decode of the same bytes. The two
 * corpus tests run over real files instead, one of them against djpeg and exiftool, and skip when
 * the files or tools are absent. Error texts are compared word for word, so rewording a message in
 * the codec breaks tests here.
 */
#include "codecs/jpeg.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/decode_bound.hpp"
#include "base/ledger.hpp"
#include "base/parallel.hpp"
#include "base/referee_outputs.hpp"
#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/jpeg_par.hpp"
#include "codecs/testing.hpp"
#include "raw/ljpeg.hpp"

namespace {

using codecs::jpeg::parse_markers;
using codecs::testing::bytes;
using codecs::testing::concat;
using codecs::testing::segment;
using Bytes = std::vector<std::uint8_t>;

const Bytes kSoi{0xFF, 0xD8};
const Bytes kEoi{0xFF, 0xD9};

// A frame header stores height before width, each with its high byte first: h = 997 becomes 0x03,
// 0xE5. The components are numbered from 1, each with 1x1 sampling (0x11) and quantisation table
// 0.
Bytes sof(std::uint8_t marker, std::uint8_t precision, std::uint16_t h, std::uint16_t w, std::uint8_t comps) {
  Bytes body{precision, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
             static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), comps};
  for (std::uint8_t c = 0; c < comps; ++c) body.insert(body.end(), {static_cast<std::uint8_t>(c + 1), 0x11, 0});
  return segment(marker, body);
}
// The component numbers match those sof writes. The closing 0, 63, 0 is the coefficient range and
// bit position of a sequential scan, which takes all 64 coefficients at once.
Bytes sos(std::uint8_t comps) {
  Bytes body{comps};
  for (std::uint8_t c = 0; c < comps; ++c) body.insert(body.end(), {static_cast<std::uint8_t>(c + 1), 0});
  body.insert(body.end(), {0, 63, 0});
  return segment(0xDA, body);
}
// The head is a string_view so that identifiers holding NUL bytes survive; callers with such a
// head must give its length, since a bare literal would be cut at the first NUL.
Bytes app(std::uint8_t marker, std::string_view head, const Bytes& payload) {
  return segment(marker, concat({bytes(head), payload}));
}
// The 12-byte identifier is followed by the chunk's number, counted from 1, and the number of
// chunks announced.
Bytes icc_chunk(std::uint8_t seq, std::uint8_t count, const Bytes& payload) {
  return app(0xE2, std::string_view("ICC_PROFILE\0", 12), concat({Bytes{seq, count}, payload}));
}
const std::string_view kXmp("http://ns.adobe.com/xap/1.0/\0", 29);

// Samples are interleaved, and their values wrap at 256: x = 10, y = 2, c = 1 gives 70 + 6 + 60 =
// 136.
Bytes gradient(unsigned w, unsigned h, int comps) {
  Bytes s(std::size_t{w} * h * comps);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      for (int c = 0; c < comps; ++c)
        s[(std::size_t{y} * w + x) * comps + c] = static_cast<std::uint8_t>((x * 7 + y * 3 + c * 60) & 0xFF);
  return s;
}

TEST(JpegMarkers, SoiAndSegmentLengths) {
  EXPECT_FALSE(parse_markers(Bytes{0xFF}));
  // Both markers are present, but the start marker has to be the first two bytes.
  EXPECT_FALSE(parse_markers(Bytes{0xFF, 0xD9, 0xFF, 0xD8}));
  // A segment's length counts its own two bytes, so 0 and 1 cannot occur in a sound file. A valid
  // frame header follows, which leaves the length as the only reason to refuse.
  for (std::uint8_t len : {0, 1}) {
    const Bytes b = concat({kSoi, Bytes{0xFF, 0xE1, 0x00, len, 0, 0}, sof(0xC0, 8, 1, 1, 1)});
    EXPECT_FALSE(parse_markers(b));
    auto h = codecs::jpeg::header(b);
    EXPECT_EQ(h.error().message(), "malformed Jpeg data: bad segment length");
  }
  EXPECT_EQ(codecs::jpeg::header(Bytes{1, 2, 3}).error().message(), "malformed Jpeg data: missing SOI");
  // The decoder entry point must give the same message as the header check for data that is no
  // JPEG at all.
  EXPECT_EQ(codecs::decode_jpeg_with_fallback(bytes("GIF89a......"), {}, std::nullopt).error().message(),
            "malformed Jpeg data: missing SOI");
}

TEST(JpegMarkers, WhatTheWalkCollects) {
  const Bytes exif1 = codecs::testing::exif_block(6);
  const Bytes exif2 = codecs::testing::exif_block(3);
  // Repeated segments follow different rules: the first Exif block, XMP packet and frame header
  // win, the last Adobe segment wins, and ICC chunks are all gathered. The repeats below carry
  // different contents so that a changed rule shows.
  const Bytes b = concat({
      kSoi,
      Bytes{0x00, 0x12, 0xFF, 0xFF},  // junk and fill bytes before a marker
      app(0xE1, std::string_view("Exif\0\0", 6), exif1),
      app(0xE1, std::string_view("Exif\0\0", 6), exif2),
      app(0xE1, kXmp, concat({bytes("<x:xmpmeta/>"), Bytes(5, 0)})),
      app(0xE1, kXmp, bytes("<second/>")),
      icc_chunk(2, 9, bytes("world")),
      icc_chunk(1, 9, bytes("hello ")),
      icc_chunk(1, 9, bytes("again ")),
      icc_chunk(3, 9, {}),
      segment(0xE2, bytes(std::string_view("ICC_PROFILE\0\x04", 13))),  // 13 bytes: not a chunk
      app(0xE2, std::string_view("MPF\0", 4), bytes("MM\0*")),
      app(0xE2, std::string_view("urn:iso:std:iso:ts:21496:-1\0", 28), Bytes{0, 1}),
      app(0xEE, "Adobe", Bytes{0, 100, 0, 0, 0, 0, 1}),
      app(0xEE, "Adobe", Bytes{0, 100, 0, 0, 0, 0, 2}),
      sof(0xC2, 8, 30, 40, 3),
      sof(0xC0, 8, 1, 1, 1),  // a second frame header is not taken
      sos(3),
      app(0xE1, kXmp, bytes("<after-scan/>")),
      kEoi,
  });
  auto m = parse_markers(b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->exif, exif1);
  // SOI (2) and the junk (4) put the marker at byte 6; the marker (2), the length (2) and the Exif
  // identifier (6) put the block 10 bytes further, at 16.
  EXPECT_EQ(m->exif_offset, 6u + 10u);
  // The five zero bytes that padded the packet are gone.
  EXPECT_EQ(m->xmp, "<x:xmpmeta/>");
  // Chunks are joined by number, and those with the same number keep their file order: 1 "hello ",
  // 1 "again ", 2 "world", 3 empty. The announced count of 9 is not held against a file with fewer
  // chunks.
  EXPECT_EQ(m->icc, bytes("hello again world"));
  EXPECT_EQ(m->mpf, bytes("MM\0*"));
  EXPECT_EQ(m->iso_gain_map, (Bytes{0, 1}));
  EXPECT_EQ(m->adobe_transform, 2);
  // Width and height differ so that swapping them would be caught; sof takes the height first.
  EXPECT_EQ(m->width, 40u);
  EXPECT_EQ(m->height, 30u);
  EXPECT_EQ(m->components, 3);
  EXPECT_EQ(m->sof_marker, 0xC2);
  EXPECT_EQ(m->scan_components, 3);
  // The MPF header sits 8 bytes after its marker.
  const std::size_t mpf_marker = m->mpf_offset - 8;
  EXPECT_EQ(b[mpf_marker], 0xFF);
  EXPECT_EQ(b[mpf_marker + 1], 0xE2);
  EXPECT_EQ(b[m->mpf_offset], 'M');
}

TEST(JpegMarkers, InvalidUtf8InXmpBecomesReplacement) {
  auto m = parse_markers(concat({kSoi, app(0xE1, kXmp, Bytes{'a', 0xFF, 'b'}), kEoi}));
  // 0xFF can't occur in UTF-8 and becomes U+FFFD, which is EF BF BD. The literal is split because
  // the b would otherwise be read as a further digit of the last hex escape.
  EXPECT_EQ(m->xmp, "a\xEF\xBF\xBD" "b");
}

TEST(JpegHeader, ChecksInOrder) {
  // Each file is built to fail one check. The size limit is probed from just above, at 32768 x
  // 32769; the accepted file further down has 32768 x 32768, exactly 2^30 pixels. In the first
  // truncated case FF 00 is a stuffed data byte and not a marker, so the scan has no end; the
  // second has its end marker but no scan, and gets the same message.
  struct Case {
    Bytes file;
    std::string message;
  } cases[] = {
      {concat({kSoi, sos(1), kEoi}), "malformed Jpeg data: no frame header"},
      {concat({kSoi, sof(0xC0, 8, 0, 10, 1), sos(1), kEoi}), "malformed Jpeg data: zero dimension"},
      {concat({kSoi, sof(0xC0, 8, 32769, 32768, 3), sos(3), kEoi}), "image too large: 32768\u00d732769"},
      {concat({kSoi, sof(0xC9, 8, 10, 10, 3), sos(3), kEoi}),
       "Jpeg decoding is not supported: arithmetic-coded or hierarchical JPEG"},
      {concat({kSoi, sof(0xC0, 8, 10, 10, 2), sos(2), kEoi}), "malformed Jpeg data: 2 colour components"},
      {concat({kSoi, sof(0xC0, 8, 10, 10, 3), sos(3), Bytes{1, 2, 3, 0xFF, 0x00, 4}}),
       "malformed Jpeg data: truncated: the image data doesn't end with an end-of-image marker"},
      {concat({kSoi, sof(0xC0, 8, 10, 10, 3), kEoi}),
       "malformed Jpeg data: truncated: the image data doesn't end with an end-of-image marker"},
  };
  for (const auto& c : cases) {
    auto h = codecs::jpeg::header(c.file);
    // The assertion has to stop the test here, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(h) << c.message;
    EXPECT_EQ(h.error().message(), c.message);
  }
  // The header check accepts a lossless 12-bit frame, and the restart marker FF D0 inside the scan
  // isn't mistaken for its end. Without an Exif block the orientation is 1.
  auto ok = codecs::jpeg::header(concat({kSoi, sof(0xC3, 12, 32768, 32768, 1), sos(1), Bytes{0xFF, 0xD0}, kEoi}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->width, 32768u);
  EXPECT_EQ(ok->orientation, 1);
  auto oriented = codecs::jpeg::header(
      concat({kSoi, app(0xE1, std::string_view("Exif\0\0", 6), codecs::testing::exif_block(6)),
              sof(0xC0, 8, 2, 3, 1), sos(1), kEoi}));
  EXPECT_EQ(oriented->orientation, 6);
}

TEST(JpegDecode, LayoutsAndRouting) {
  const Bytes rgb = gradient(40, 24, 3);
  codecs::testing::JpegOptions progressive;
  progressive.progressive = true;
  for (const auto& options : {codecs::testing::JpegOptions{}, progressive}) {
    auto d = codecs::decode(codecs::testing::jpeg(rgb, 40, 24, 3, options), {});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->width, 40u);
    EXPECT_EQ(d->format, codecs::sniff::Format::Jpeg);
    EXPECT_FALSE(d->gray);
    // Quality 95 keeps every sample close to its original.
    const auto srgb = d->to_srgb8();
    // A step of 37 over rows of 40 pixels moves three columns to the left each time (0, 37, 34,
    // 31...), so the sample isn't confined to a few columns.
    for (std::size_t i = 0; i < srgb.pixels.size(); i += 37)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(srgb.pixels[i][c], rgb[3 * i + c], 12) << i;
  }
  auto gray = codecs::decode(codecs::testing::jpeg(gradient(16, 16, 1), 16, 16, 1), {});
  ASSERT_TRUE(gray);
  EXPECT_TRUE(gray->gray);
  EXPECT_EQ(gray->bit_depth, 8);
}

TEST(JpegDecode, CmykStoredPlainAndInverted) {
  // Pure cyan: C = 255, nothing else.
  Bytes cyan(8 * 8 * 4, 0);
  // Four interleaved bytes make a pixel, so the step of 4 touches C alone.
  for (std::size_t i = 0; i < cyan.size(); i += 4) cyan[i] = 255;
  // Both ways of storing the inks must end in the same colour.
  for (bool adobe : {false, true}) {
    codecs::testing::JpegOptions o;
    o.adobe = adobe;
    auto d = codecs::decode(codecs::testing::jpeg(cyan, 8, 8, 4, o), {});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(d->cmyk);
    // The picture is flat, so one pixel speaks for it. Cyan ink takes away red and leaves green
    // and blue near full.
    const auto px = d->to_srgb8().pixels[20];
    EXPECT_LE(px[0], 4) << adobe;
    EXPECT_GE(px[1], 250) << adobe;
    EXPECT_GE(px[2], 250) << adobe;
  }
}

TEST(JpegDecode, ReducedScale) {
  // scale is in eighths. The smallest of 1, 2, 4 and 8 is taken at which at least one side reaches
  // the box, as the picture is fitted inside it and the tighter side decides. At 1/8 the picture
  // is 500 x 375: a box of 501 x 376 is missed on both sides and needs 2, while 501 x 375 is met
  // by the height. For 2001 x 1501 a scale of 5 would do, but the answer is 8.
  struct Case {
    std::uint32_t w, h, box_w, box_h;
    unsigned scale;
  } cases[] = {
      {4000, 3000, 1000, 750, 2},   // 1/4
      {4000, 3000, 500, 375, 1},    // 1/8
      {4000, 3000, 501, 376, 2},
      {4000, 3000, 501, 375, 1},  // the height alone reaches the request
      {4000, 3000, 2000, 1500, 4},  // 1/2
      {4000, 3000, 2001, 1501, 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codecs::jpeg::dct_scale(c.w, c.h, {c.box_w, c.box_h}), c.scale) << c.box_w;

  const Bytes file = codecs::testing::jpeg(Bytes(1600 * 1200, 128), 1600, 1200, 1);
  codecs::DecodeOptions o;
  // 1600 x 1200 at 2/8 is 400 x 300, which meets the box exactly; source_width must still report
  // the size before the reduction.
  o.max_size = std::pair{400u, 400u};
  auto d = codecs::decode(file, o);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 400u);
  EXPECT_EQ(d->height, 300u);
  EXPECT_EQ(d->source_width, 1600u);
  // 1600 < 2 * 1000: no reduced decode, the finishing step resamples.
  o.max_size = std::pair{1000u, 1000u};
  d = codecs::decode(file, o);
  EXPECT_EQ(d->width, 1000u);
}

TEST(JpegDecode, HintOnlyWithoutColourInformation) {
  const Bytes plain = codecs::testing::jpeg(gradient(8, 8, 3), 8, 8, 3);
  // The third argument is a colour space to assume when the file says nothing about its own.
  auto d = codecs::decode_jpeg_with_fallback(plain, {}, codecs::space::NamedSpace::AdobeRgb);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->space.named, codecs::space::NamedSpace::AdobeRgb);
  EXPECT_EQ(d->space.origin, 1);
  codecs::testing::JpegOptions with_exif;
  // An Exif block is enough to set the hint aside: the picture is then taken as sRGB, and origin
  // changes from 1 to 0.
  with_exif.segments.push_back({0xE1, concat({bytes(std::string_view("Exif\0\0", 6)), codecs::testing::exif_block(1)})});
  d = codecs::decode_jpeg_with_fallback(codecs::testing::jpeg(gradient(8, 8, 3), 8, 8, 3, with_exif), {},
                                        codecs::space::NamedSpace::AdobeRgb);
  EXPECT_EQ(d->space.named, codecs::space::NamedSpace::Srgb);
  EXPECT_EQ(d->space.origin, 0);
}

TEST(JpegDecode, TruncatedDataStillDecodesButHeaderRefuses) {
  Bytes file = codecs::testing::jpeg(gradient(64, 64, 3), 64, 64, 3);
  auto whole = codecs::decode(file, {});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->partial);
  // Cutting the last third takes the end-of-image marker with it, which is what the header check
  // looks for.
  file.resize(file.size() * 2 / 3);
  // The picture decodes, and says that only part of it was in the file.
  auto cut = codecs::decode(file, {});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->partial);
  EXPECT_EQ(codecs::read_header(file).error().message(),
            "malformed Jpeg data: truncated: the image data doesn't end with an end-of-image marker");
  // A reduced decode of the cut file knows it too.
  codecs::DecodeOptions small;
  // 64 x 64 into 16 x 16 goes through the 2/8 scale, so the partial flag is checked on the reduced
  // road too.
  small.max_size = std::make_pair(16u, 16u);
  auto reduced = codecs::decode(file, small);
  ASSERT_TRUE(reduced);
  EXPECT_TRUE(reduced->partial);
}

TEST(JpegDecode, LosslessAndTwelveBit) {
  std::vector<std::uint16_t> s(6 * 4);
  // The largest sample is 23 * 170 = 3910, which fits in 12 bits.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 170);
  const Bytes lossless = raw::ljpeg::encode(s, 6, 4, 1, 12, 1, 0);
  auto d = codecs::decode(lossless, {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->bit_depth, 16);
  EXPECT_TRUE(d->gray);
  // The last sample is widened from 12 to 16 bits with rounding to the nearest, 2047 being half
  // the divisor: (3910 * 65535 + 2047) / 4095 = 62574. That value then goes through the sRGB curve
  // to linear light. The comparison is exact, so a different rounding fails here.
  EXPECT_EQ(d->pixels.pixels[23][0], codecs::space::Trc::srgb().to_linear(
                                         static_cast<float>((23 * 170 * 65535u + 2047) / 4095) / 65535.0f));
  // The file has no image data at all, yet the message names the 12-bit precision.
  const Bytes twelve = concat({kSoi, sof(0xC1, 12, 8, 8, 1), sos(1), kEoi});
  EXPECT_EQ(codecs::decode(twelve, {}).error().message(), "Jpeg decoding is not supported: 12-bit JPEG");
}

using Samples = raster::Pixels<std::uint8_t>;

// Equality is exact, with no tolerance. Both buffers must hold 8-bit samples, or std::get throws;
// the sizes are compared before std::equal, which reads as many samples from the second buffer as
// the first one has.
bool same_samples(const codecs::convert::Buf& a, const codecs::convert::Buf& b) {
  const auto& x = std::get<Samples>(a.samples);
  const auto& y = std::get<Samples>(b.samples);
  return a.width == b.width && a.height == b.height && a.model == b.model && x.size() == y.size() &&
         std::equal(x.data(), x.data() + x.size(), y.data());
}

// whole_decode: the decode on one thread, at the scale n/8.
codecs::convert::Buf whole_decode(const Bytes& file, std::uint32_t w, std::uint32_t h, unsigned scale) {
  base::ThreadLimit one(1);
  std::optional<codecs::jpeg::Reduction> r;
  // Reduced sizes round up: 1107 x 997 at scale 4 is 554 x 499, and at scale 1 it is 139 x 125. At
  // scale 8 no reduction is passed.
  if (scale < 8) r = codecs::jpeg::Reduction{(w * scale + 7) / 8, (h * scale + 7) / 8};
  auto d = codecs::jpeg::decode_general(file, w, h, r);
  // An ASSERT macro can't be used in a function that returns a value; GoogleTest reports the
  // exception as a failure of the running test.
  if (!d) throw std::runtime_error(d.error().message());
  return std::move(*d);
}

// Noise over a gradient, with chroma that changes from row to row.
Bytes busy(unsigned w, unsigned h, int comps) {
  Bytes s(std::size_t{w} * h * comps);
  // A fixed seed gives the same picture on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The multiplication wraps at 32 bits by design. Only the top four bits are used below, which
    // gives noise from 0 to 15.
    seed = seed * 1664525u + 1013904223u;
    const std::size_t y = i / (std::size_t{w} * comps);
    // The channels grow at 5, 10 and 15 per row before the division by 4, so their differences
    // change downwards. With equal rows, a mistake in the chroma at a band's edge could go unseen.
    s[i] = static_cast<std::uint8_t>((y * (i % comps + 1) * 5 + i / comps % w) / 4 + (seed >> 28));
  }
  return s;
}

TEST(JpegDecode, RestartBandsGiveTheWholeDecodesRows) {
  // Neither side is a multiple of 8 or 16 (1107 = 69 * 16 + 3, 997 = 62 * 16 + 5), so the last
  // column and row of blocks are partly outside the picture.
  constexpr unsigned W = 1107, H = 997;
  struct Case {
    int comps, luma_h, luma_v;
    unsigned restart_rows;
  } cases[] = {{1, 1, 1, 1}, {3, 1, 1, 2}, {3, 2, 1, 1}, {3, 2, 2, 1}, {3, 2, 2, 3}, {3, 1, 2, 2}};
  for (const Case& c : cases) {
    codecs::testing::JpegOptions o;
    o.quality = 90;
    o.luma_h = c.luma_h;
    o.luma_v = c.luma_v;
    o.restart_rows = c.restart_rows;
    const Bytes file = codecs::testing::jpeg(busy(W, H, c.comps), W, H, c.comps, o);
    for (unsigned scale : {8u, 4u, 2u, 1u}) {
      SCOPED_TRACE(std::to_string(c.comps) + " " + std::to_string(c.luma_h) + "x" + std::to_string(c.luma_v) +
                   " every " + std::to_string(c.restart_rows) + ", scale " + std::to_string(scale));
      const auto whole = whole_decode(file, W, H, scale);
      {
        // The limit is confined to this block, so the bands get four threads while the reference
        // above was made on one.
        base::ThreadLimit four(4);
        auto banded = codecs::jpeg::decode_banded(file, scale);
        ASSERT_TRUE(banded);
        EXPECT_TRUE(same_samples(*banded, whole));
      }
      if (scale == 8) {
        // decode_fast takes no scale, so it is compared at full size only.
        auto general = codecs::jpeg::decode_fast(file, static_cast<std::uint8_t>(c.comps));
        ASSERT_TRUE(general);
        EXPECT_TRUE(same_samples(*general, whole));
      }
    }
  }

  // The program's own encoder writes one restart interval a band.
  for (unsigned chroma : {0u, 2u}) {
    const Bytes file = codecs::jpeg_par::encode(busy(W, H, 3), W, H, 3, 90, chroma, {});
    auto banded = codecs::jpeg::decode_banded(file, 4);
    ASSERT_TRUE(banded) << chroma;
    EXPECT_TRUE(same_samples(*banded, whole_decode(file, W, H, 4))) << chroma;
  }

  // No restart markers, progressive scans: whole decodes only.
  codecs::testing::JpegOptions progressive;
  progressive.progressive = true;
  // Restart intervals are asked for here so that the refusal comes from the progressive scans and
  // not from missing markers.
  progressive.restart_rows = 1;
  for (const auto& o : {codecs::testing::JpegOptions{}, progressive})
    EXPECT_FALSE(codecs::jpeg::decode_banded(codecs::testing::jpeg(busy(64, 64, 3), 64, 64, 3, o), 8));

  // Damaged data decodes as the whole decode reads it, whatever the road.
  codecs::testing::JpegOptions o;
  o.subsample = true;
  o.restart_rows = 2;
  const Bytes good = codecs::testing::jpeg(busy(W, H, 3), W, H, 3, o);
  Bytes scribbled = good;
  // 37 is odd, so 300 values in a row pass through every byte value. 0xFF is among them and is
  // followed by 0x24, which makes a false marker inside the scan.
  for (std::size_t i = good.size() / 2; i < good.size() / 2 + 300; ++i) scribbled[i] = static_cast<std::uint8_t>(i * 37);
  Bytes no_marker = good;
  // Scan data writes a 0xFF byte as FF 00, so FF D0 to FF D7 is a true restart marker. One is
  // removed, and the loop must stop there: a second removal would make a different kind of damage.
  for (std::size_t i = good.size() / 2; i + 1 < good.size(); ++i)
    if (no_marker[i] == 0xFF && no_marker[i + 1] >= 0xD0 && no_marker[i + 1] <= 0xD7) {
      no_marker.erase(no_marker.begin() + static_cast<std::ptrdiff_t>(i), no_marker.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 2 / 3));
  for (const Bytes* file : {&scribbled, &no_marker, &truncated}) {
    const auto whole = whole_decode(*file, W, H, 8);
    base::ThreadLimit four(4);
    // decode_fast has to return a picture even when the bands can't be used, and the same one the
    // plain decode gives.
    auto d = codecs::jpeg::decode_fast(*file, 3);
    ASSERT_TRUE(d);
    EXPECT_TRUE(same_samples(*d, whole)) << (file - &scribbled);
  }
  // A lost marker or a missing end must make the banded decode give up instead of returning
  // misplaced rows. For the scribbled file nothing is asserted about the bands, only about the
  // final picture.
  EXPECT_FALSE(codecs::jpeg::decode_banded(no_marker, 8));
  EXPECT_FALSE(codecs::jpeg::decode_banded(truncated, 8));
}

// Every corpus JPEG with whole-row restart intervals decodes in bands to
// the rows of the whole decode.
TEST(JpegCorpus, RestartBandsGiveTheWholeDecodesRows) {
  const auto files = codecs::testing::corpus_files("jpeg");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  std::size_t banded = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const Bytes data = codecs::testing::read(path);
    auto b = codecs::jpeg::decode_banded(data, 8);
    // No result means that the file doesn't suit bands, which is no failure.
    if (!b) continue;
    ++banded;
    auto m = parse_markers(data);
    ASSERT_TRUE(m);
    EXPECT_TRUE(same_samples(*b, whole_decode(data, m->width, m->height, 8)));
  }
  // A run that compared nothing is shown as skipped and not as passed.
  if (banded == 0) GTEST_SKIP() << "no corpus JPEG with whole-row restart intervals";
}

// Every corpus JPEG that djpeg decodes, we decode; sizes and orientation
// agree with exiftool.
TEST(JpegCorpus, DecodesWhatDjpegDecodes) {
  const auto files = codecs::testing::corpus_files("jpeg");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  if (!base::testing::has_tool("djpeg") || !base::testing::has_tool("exiftool")) GTEST_SKIP() << "no djpeg/exiftool";
  // Both referees' listings are kept in the build folder for the next run
  // while the files and the tools stay the same.
  base::testing::RefereeRun exiftool(
      "exiftool", base::testing::run("exiftool -ver"),
      "exiftool -q -q -m -T -n -r -Directory -FileName -File:ImageWidth -File:ImageHeight -IFD0:Orientation '" +
          (base::testing::corpus_dir() / "jpeg").string() + "'",
      files);
  // Keyed by directory and file name joined with a slash, which must spell the path as
  // corpus_files does. Each row has five columns: directory, name, width, height, orientation.
  std::map<std::string, std::vector<std::string>> facts;
  std::istringstream in(exiftool.output());
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream l(line);
    for (std::string x; std::getline(l, x, '\t');) f.push_back(x);
    if (f.size() >= 5) facts[f[0] + "/" + f[1]] = f;
  }
  // djpeg's exit status for every file, from one shell loop; it exits with
  // 2 after warnings, having still decoded the picture.
  std::map<std::string, int> djpeg;
  base::testing::RefereeRun statuses(
      "djpeg", base::testing::run("djpeg -version 2>&1"),
      "find '" + (base::testing::corpus_dir() / "jpeg").string() +
          "' -type f | while read -r f; do djpeg -scale 1/8 -outfile /dev/null \"$f\" >/dev/null 2>&1; echo \"$? $f\"; done",
      files);
  {
    std::istringstream in(statuses.output());
    // Each line is the status, a space and the path. It is cut at the first space, so a path with
    // spaces stays whole: "0 dir/a b.jpg" gives 0 and "dir/a b.jpg".
    for (std::string line; std::getline(in, line);)
      if (line.size() > 2) djpeg[line.substr(line.find(' ') + 1)] = std::stoi(line.substr(0, line.find(' ')));
  }
  std::size_t decoded = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const Bytes data = codecs::testing::read(path);
    // Checked first so that a file missing from the listing is reported under its path; at() would
    // throw.
    ASSERT_TRUE(djpeg.count(path.string()));
    const int status = djpeg.at(path.string());
    const bool djpeg_ok = status == 0 || status == 2;
    codecs::DecodeOptions o;
    // The small box sends large pictures through the reduced decode; the sizes compared below are
    // those of the source, which it leaves alone.
    o.max_size = std::pair{256u, 256u};
    auto d = codecs::decode(data, o);
    // When djpeg fails, our decode may succeed or fail; neither is held against it.
    if (djpeg_ok) {
      ASSERT_TRUE(d) << d.error().message();
      ++decoded;
    }
    // A file djpeg reads without a warning holds the scan its frame takes
    // (the import's probe refuses only those that cannot).
    if (status == 0) {
      const auto markers = codecs::jpeg::parse_markers(data);
      ASSERT_TRUE(markers);
      const auto held = codecs::jpeg::scan_holds(*markers, data.size());
      EXPECT_TRUE(held) << held.error().message();
    }
    // Damaged files (djpeg warns) may be read differently by exiftool; the
    // clean ones must agree with it.
    if (!d || status != 0) continue;
    // A file exiftool didn't list gets an empty row here, and the size check below then fails.
    const auto& f = facts[path.string()];
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(std::to_string(d->source_width), f[2]);
    EXPECT_EQ(std::to_string(d->source_height), f[3]);
    // exiftool prints "-" for a tag that is absent, and the decoder reports 1 in that case.
    const std::string orientation = f[4] == "-" ? "1" : f[4];
    EXPECT_EQ(std::to_string(d->orientation), orientation);
  }
  // A floor on the count: if djpeg failed on everything, the checks above would be passed over and
  // the test would look fine.
  EXPECT_GT(decoded, 260u);
  // Listings are kept only after a run without failures, so a bad one isn't reused. An ASSERT that
  // fails above leaves the test before this point.
  if (!HasFailure()) {
    exiftool.keep();
    statuses.keep();
  }
}


// A progressive JPEG whose last scan is repeated thousands of times (each
// scan is read over the whole picture) is refused, not read: past the most
// scans a picture needs, and, before it gets there, once its decode has
// taken the processor time its pixels allow; a decode whose work is
// cancelled stops and says so.
TEST(JpegDecode, AFileOfRepeatedScansIsRefusedAndACancelEndsItsDecode) {
  // A flat picture: its repeated scan (of the finest coefficients, all
  // zero) takes a few bytes, its reading the whole picture's blocks.
  const auto grey = [](unsigned w, unsigned h) { return std::vector<std::uint8_t>(std::size_t{w} * h * 3, 128); };
  codecs::testing::JpegOptions progressive;
  progressive.progressive = true;
  progressive.subsample = true;
  // A small picture reaches the scan limit at once.
  const auto small = codecs::testing::repeated_scans(codecs::testing::jpeg(grey(64, 64), 64, 64, 3, progressive), 3010);
  // 3010 repeats are far past the limit of 500, and scans of 64 x 64 pixels are cheap, so the
  // count stops the decode before the time does.
  auto r = codecs::decode(small, codecs::DecodeOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), codecs::Error::Kind::Refused);
  EXPECT_EQ(r.error().message(), "Jpeg file refused: more than 500 scans");
  // One of fewer scans than that stops once it has spent its processor
  // time (here an allowance of a tenth of a second).
  const auto large =
      codecs::testing::repeated_scans(codecs::testing::jpeg(grey(2000, 2000), 2000, 2000, 3, progressive), 490);
  {
    // The allowance is in nanoseconds and ends with this block, so it can't interfere with the
    // cancel test. The 490 repeats stay below the scan limit, which leaves time as the reason to
    // stop. The message speaks of 1 s although a tenth was allowed.
    const base::decode_bound::ScopedAllowance tenth(100'000'000);
    r = codecs::decode(large, codecs::DecodeOptions{});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Jpeg file refused: decoding it took more than 1 s of a processor");
  // Cancelled: the decode ends at its next step.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  {
    // The flag is already set when the decode starts, so the outcome doesn't depend on timing or
    // on a second thread.
    const base::ledger::CancelScope scope(cancel);
    r = codecs::decode(large, codecs::DecodeOptions{});
  }
  ASSERT_FALSE(r);
  // A cancel has its own kind, so callers can tell it from a refused file.
  EXPECT_EQ(r.error().kind(), codecs::Error::Kind::Cancelled);
  // The picture itself, with its scans once, reads.
  EXPECT_TRUE(codecs::decode(codecs::testing::jpeg(grey(2000, 2000), 2000, 2000, 3, progressive), codecs::DecodeOptions{}));
}

}  // namespace
