/*
 * Builds small raw files in memory and checks which kind `probe` names and with what text `decode`
 * refuses them. The helpers stack up: one makes a plain image directory, another turns it into a
 * colour filter mosaic, a third serialises directories to bytes, and two more reduce the results
 * of probing and decoding to strings. The Kodak case goes furthest, from a synthetic file through
 * probing to decoded samples. Refusal texts are compared whole, so rewording a message in the
 * library breaks these tests.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "raw/ljpeg.hpp"
#include "raw/probe.hpp"
#include "raw/testing.hpp"
#include "tiff/writer.hpp"

namespace {

using raw::RawFormat;
using tiff::Value;
using tiff::writer::IfdBuilder;

std::vector<std::uint8_t> bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Takes the file straight out of the writer's result, so the directories passed in must be ones
// the writer can write.
std::vector<std::uint8_t> write_tiff(const std::vector<IfdBuilder>& ifds) { return *tiff::writer::TiffWriter{}.write(ifds); }

std::string kind(const std::vector<std::uint8_t>& b) {
  auto k = raw::probe(b);
  return k ? raw::format_name(*k) : "none";
}

// Success gives "ok", so a single string comparison covers both outcomes.
std::string decode_error(const std::vector<std::uint8_t>& b) {
  auto r = raw::decode(b);
  return r ? "ok" : r.error().message();
}

TEST(RawProbe, MagicNumbers) {
  using std::string;
  struct Case {
    std::vector<std::uint8_t> b;
    const char* kind;
  };
  // Signatures with a NUL byte need the explicit length, since a string made from the bare literal
  // would end at the NUL. Some signatures do not start at byte 0: "ftypcrx " sits at offset 4 and
  // "HEAPCCDR" at offset 6. The last two rows differ by one byte and show that "CR" at offset 8
  // must be complete.
  const Case cases[] = {
      {bytes("IIR"), "none"},
      {bytes("IIRO"), "Orf"},
      {bytes("MMOR"), "Orf"},
      {bytes("IIRS"), "Orf"},
      {bytes(string("IIU\0", 4)), "Rw2"},
      {bytes(string("\0MRM", 4)), "Mrw"},
      {bytes("FOVb"), "X3f"},
      {bytes("....ftypcrx "), "Cr3"},
      {bytes("FUJIFILMCCD-RAW"), "Raf"},
      {bytes("II....HEAPCCDR"), "Crw"},
      {bytes(string("II*\0abcdCR", 10)), "Cr2"},
      {bytes(string("II*\0abcdC", 9)), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(kind(c.b), c.kind) << std::string(c.b.begin(), c.b.end());
  // An unknown buffer and a known kind without a decoder are refused with different texts, so a
  // caller can tell "no raw" from "raw, but not decoded".
  EXPECT_EQ(decode_error(bytes("IIR")), "not a recognised raw file");
  EXPECT_EQ(decode_error(bytes("II....HEAPCCDR")), "unsupported raw variant: Crw files are not decoded yet");
  EXPECT_EQ(decode_error(bytes("FOVb")), "unsupported raw variant: X3f files are not decoded yet");
  EXPECT_EQ(decode_error(bytes(string("\0MRM", 4))), "unsupported raw variant: Mrw files are not decoded yet");
}

// An IFD with a make, a model and some structure.
IfdBuilder tiff_ifd(const std::string& make, std::uint16_t bits = 8, std::uint16_t compression = 1) {
  IfdBuilder b;
  // A 4 x 4 image of 8-bit samples takes 16 bytes, which is the strip byte count set in tag 279
  // below.
  b.set(256, Value::longs({4})).set(257, Value::longs({4})).set(258, Value::shorts({bits}));
  b.set(259, Value::shorts({compression})).set(262, Value::shorts({2})).set(273, Value::longs({8}));
  b.set(279, Value::longs({16}));
  if (!make.empty()) b.set(271, Value::ascii(make));
  return b;
}

IfdBuilder cfa_ifd() {
  IfdBuilder b = tiff_ifd("", 16);
  // Photometric value 32803 is the colour filter array, and the 2 x 2 pattern 0, 1, 1, 2 reads
  // red, green, green, blue. The strip below holds 4 x 4 samples of 2 bytes each, hence 32 bytes.
  b.set(262, Value::shorts({32803})).set(33421, Value::shorts({2, 2})).set(33422, Value::byte({0, 1, 1, 2}));
  b.set_image(tiff::writer::StripData{4, {std::vector<std::uint8_t>(32, 0)}});
  return b;
}

TEST(RawProbe, TiffRules) {
  IfdBuilder dng = tiff_ifd("Canon");
  // The DNG version tag outranks the make: the same directory says Canon and is still a Dng.
  dng.set(50706, Value::byte({1, 4, 0, 0}));
  EXPECT_EQ(kind(write_tiff({dng})), "Dng");

  // Canon: IFD3 with compression 6.
  EXPECT_EQ(kind(write_tiff({tiff_ifd("Canon"), tiff_ifd("Canon"), tiff_ifd("Canon"), tiff_ifd("Canon", 8, 6)})), "Cr2");
  IfdBuilder canon_cfa = cfa_ifd();
  // Compression 6 also occurs here, but in the third directory rather than the fourth, so the
  // Canon rule does not apply and the mosaic in the first directory makes it OtherTiff.
  canon_cfa.set(271, Value::ascii("Canon"));
  EXPECT_EQ(kind(write_tiff({canon_cfa, tiff_ifd("Canon"), tiff_ifd("Canon", 8, 6)})), "OtherTiff");

  IfdBuilder nikon = cfa_ifd();
  nikon.set(271, Value::ascii("NIKON CORPORATION"));
  // The same Nikon mosaic is Nrw when it is the sole directory and Nef once a second one follows.
  EXPECT_EQ(kind(write_tiff({nikon})), "Nrw");
  EXPECT_EQ(kind(write_tiff({nikon, tiff_ifd("")})), "Nef");

  // For this make the bit depth decides: an 8-bit image could be an ordinary photo, a 12-bit one
  // is taken as raw.
  EXPECT_EQ(kind(write_tiff({tiff_ifd("SONY", 8)})), "none");
  EXPECT_EQ(kind(write_tiff({tiff_ifd("SONY", 12)})), "Arw");
  EXPECT_EQ(kind(write_tiff({tiff_ifd("Hasselblad", 8, 32767)})), "Arw");

  IfdBuilder samsung = cfa_ifd();
  samsung.set(271, Value::ascii("SAMSUNG"));
  IfdBuilder exif;
  // The maker note starts with "PENTAX " and a NUL, which turns a file with the make SAMSUNG into
  // a Pef. The explicit length of 12 keeps the NUL bytes inside the literal.
  exif.set(37500, Value::undefined(bytes(std::string("PENTAX \0II\0\0", 12))));
  samsung.set_child(34665, exif);
  EXPECT_EQ(kind(write_tiff({samsung})), "Pef");
  EXPECT_EQ(kind(write_tiff({tiff_ifd("SAMSUNG", 8, 32770)})), "Srw");
  IfdBuilder pentax = tiff_ifd("PENTAX Corporation");
  IfdBuilder pexif;
  // A CFA pattern in the Exif directory is enough for Pef here, although the main image is no
  // mosaic.
  pexif.set(41730, Value::undefined({0, 2, 0, 2, 0, 1, 1, 2}));
  pentax.set_child(34665, pexif);
  EXPECT_EQ(kind(write_tiff({pentax})), "Pef");
  EXPECT_EQ(kind(write_tiff({tiff_ifd("RICOH")})), "none");

  // A CFA TIFF with AsShotNeutral is a CfaTiff; without, another raw.
  IfdBuilder cfa = cfa_ifd();
  EXPECT_EQ(kind(write_tiff({cfa})), "OtherTiff");
  // AsShotNeutral, the white balance as three rationals, is the one difference between the
  // OtherTiff above and the CfaTiff below, and with it the file also decodes.
  cfa.set(50728, Value::rationals({{1, 2}, {1, 1}, {1, 2}}));
  EXPECT_EQ(kind(write_tiff({cfa})), "CfaTiff");
  EXPECT_TRUE(raw::decode(write_tiff({cfa})));

  // A photo is no raw; decoding it says so.
  EXPECT_EQ(kind(write_tiff({tiff_ifd("Kodak")})), "none");
  EXPECT_EQ(decode_error(write_tiff({tiff_ifd("Kodak")})), "not a recognised raw file");
  // Preview containers and Leaf mosaics.
  IfdBuilder container;
  container.set(513, Value::longs({8})).set(514, Value::longs({4}));
  EXPECT_EQ(kind(write_tiff({container})), "OtherTiff");
  IfdBuilder leaf = tiff_ifd("");
  leaf.set(34310, Value::undefined({1, 2, 3}));
  EXPECT_EQ(kind(write_tiff({leaf})), "OtherTiff");
}

TEST(RawProbe, ThumbnailShellAndRefusals) {
  // Makes a file whose 160 x 120 first image stands beside Exif dimensions of 4000 x 3000. The
  // appended zeros belong to no tag, so they play the private block that could hold the full
  // image.
  auto shell = [](std::size_t unexplained) {
    IfdBuilder ifd0 = tiff_ifd("Maker");
    ifd0.set(256, Value::longs({160})).set(257, Value::longs({120}));
    ifd0.set_image(tiff::writer::StripData{120, {std::vector<std::uint8_t>(1000, 1)}});
    IfdBuilder exif;
    exif.set(40962, Value::longs({4000})).set(40963, Value::longs({3000}));
    ifd0.set_child(34665, exif);
    auto b = write_tiff({ifd0});
    b.resize(b.size() + unexplained, 0);
    return b;
  };
  // Three million unexplained bytes are a quarter byte for each of the 12 million full-size
  // pixels, enough to be taken for a raw image. One million, tried below, is not enough, and the
  // file counts as an ordinary picture.
  auto big = shell(3000000);
  EXPECT_EQ(kind(big), "OtherTiff");
  EXPECT_EQ(decode_error(big),
            "unsupported raw variant: 4000x3000 raw image in a private block, not decoded yet (the file's first "
            "image is a 160x120 reduced copy)");
  auto small = shell(1000000);
  EXPECT_EQ(kind(small), "none");
  EXPECT_EQ(decode_error(small), "not a recognised raw file");

  // A raw IFD in lossless JPEG that the decoder refuses.
  IfdBuilder ljpeg = cfa_ifd();
  // Compression 7 with a stream whose frame header is SOF1 reaches the JPEG decoder and fails
  // there. The outer message must carry the inner reason in brackets.
  ljpeg.set(259, Value::shorts({7}));
  ljpeg.set_image(tiff::writer::StripData{4, {{0xFF, 0xD8, 0xFF, 0xC1, 0, 2, 0xFF, 0xD9}}});
  EXPECT_EQ(decode_error(write_tiff({ljpeg})),
            "unsupported raw variant: raw image coded as lossless JPEG that is not decoded yet (unsupported raw "
            "variant: JPEG process SOF1 (not lossless Huffman))");
  EXPECT_EQ(decode_error(write_tiff({cfa_ifd()})), "unsupported raw variant: OtherTiff files are not decoded yet");
}

// A synthetic Kodak DCS file: 2-component 12-bit lossless JPEG strip, CFA
// tags, a response curve and the private IFD with the white balance.
std::vector<std::uint8_t> kodak(std::size_t curve_size, bool decreasing, std::uint16_t first_sample) {
  const std::size_t w = 8, h = 4;
  std::vector<std::uint16_t> samples(w * h);
  // Even columns get 100 + i and odd ones 110 + i, so sample 1 is 111, the value the test looks
  // for after decoding.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(100 + (i % 2) * 10 + i);
  samples[0] = first_sample;
  IfdBuilder raw = cfa_ifd();
  raw.set(256, Value::longs({w})).set(257, Value::longs({h})).set(258, Value::shorts({12})).set(259, Value::shorts({7}));
  // Two components over w / 2 = 4 columns give the 8 samples of a row.
  raw.set_image(tiff::writer::StripData{static_cast<std::uint32_t>(h), {raw::ljpeg::encode(samples, w / 2, h, 2, 12, 1, 0)}});
  std::vector<std::uint16_t> curve(curve_size);
  for (std::size_t i = 0; i < curve_size; ++i) curve[i] = static_cast<std::uint16_t>(i);
  // Entry 10 drops to 0 after entry 9 holds 9, so the curve no longer rises.
  if (decreasing) curve[10] = 0;
  raw.set(291, Value::shorts(curve));
  IfdBuilder ifd0 = tiff_ifd("KODAK DCS Pro");
  ifd0.set(274, Value::shorts({6}));
  ifd0.sub_ifds.push_back(raw);
  // The private IFD (tag 33424) lies after everything else; its offset
  // does not change the size of IFD0.
  ifd0.set(33424, Value::longs({0}));
  // The first write serves to measure the file. The private directory then goes to the next even
  // offset, and the second write stores that offset in the tag.
  std::size_t at = write_tiff({ifd0}).size();
  at += at % 2;
  ifd0.set(33424, Value::longs({static_cast<std::uint32_t>(at)}));
  auto b = write_tiff({ifd0});
  b.resize(at, 0);
  const auto le = tiff::ByteOrder::Little;
  // One directory entry by hand: a count of 1, then tag, type 12 (double), 3 values and their
  // offset, then 0 for no next directory. That takes 2 + 12 + 4 = 18 bytes, so the doubles start
  // at `at + 18`.
  tiff::put_u16(le, b, 1);
  tiff::put_u16(le, b, 2120);
  tiff::put_u16(le, b, 12);
  tiff::put_u32(le, b, 3);
  tiff::put_u32(le, b, static_cast<std::uint32_t>(at + 18));
  tiff::put_u32(le, b, 0);
  for (double d : {2.0, 4.0, 8.0}) tiff::put_u64(le, b, std::bit_cast<std::uint64_t>(d));
  return b;
}

TEST(RawProbe, KodakDcs) {
  auto file = kodak(4096, false, 5000);
  EXPECT_EQ(kind(file), "KodakDcs");
  auto img = raw::decode(file);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->width, 8u);
  EXPECT_EQ(img->bits_per_sample, 12u);
  EXPECT_EQ(img->white_level, std::vector<float>{4095});
  EXPECT_EQ(img->orientation, 5);
  EXPECT_EQ(std::get<0>(img->data)[0], 4095);  // 5000 is past the curve
  // The curve maps each value below 4096 to itself, so this sample comes back as it was stored.
  EXPECT_EQ(std::get<0>(img->data)[1], 111);
  EXPECT_EQ(img->black_level.repeat_width, 2u);
  ASSERT_TRUE(img->as_shot_multipliers);
  // The stored 2, 4, 8 become multipliers relative to green: 4/2 = 2, 4/4 = 1 and 4/8 = 0.5.
  EXPECT_EQ(*img->as_shot_multipliers, (std::array<float, 3>{2.0f, 1.0f, 0.5f}));
  auto info = raw::probe_info(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->format, RawFormat::KodakDcs);
  // A curve of 4095 values does not make a Kodak raw IFD at all.
  EXPECT_NE(kind(kodak(4095, false, 1)), "KodakDcs");
  EXPECT_EQ(decode_error(kodak(4096, true, 1)), "unsupported raw variant: Kodak raw without a usable response curve");
}

}  // namespace
