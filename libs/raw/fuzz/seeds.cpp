/*
 * Builds small, valid-looking image files in memory, so that fuzzing starts from inputs that get
 * past the readers' first checks. Helpers make the parts: a JPEG, a JPEG XL stream, a synthetic
 * Bayer image and a single-strip IFD. seeds() combines them, through the DNG writer, the TIFF
 * writer or bytes laid out by hand, into a list of named files. Sample values come from fixed
 * formulas, not from random numbers. The names matter too, because the replay test selects seeds
 * by prefix and derives its random streams from them.
 */
#include "raw/fuzz/seeds.hpp"

#include <jpeglib.h>
#include <jxl/encode.h>
#include <zlib.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/fuzz_seeds.hpp"
#include "raw/dngwrite.hpp"
#include "raw/ljpeg.hpp"
#include "tiff/writer.hpp"
#include "raw/jxl_library.hpp"

namespace raw::fuzz {

namespace {

using tiff::Value;
using tiff::writer::IfdBuilder;
using Seed = std::pair<std::string, std::vector<std::uint8_t>>;

std::vector<std::uint8_t> write(const std::vector<IfdBuilder>& ifds, tiff::ByteOrder order = tiff::ByteOrder::Little,
                                bool bigtiff = false) {
  // Unwraps the writer's result without a fallback, so callers must pass IFDs the writer accepts.
  return *tiff::writer::TiffWriter{order, bigtiff}.write(ifds);
}

// Compresses a w by h test pattern at quality 50; components is 1 for grey, and other values are
// taken as RGB. The standard error manager ends the process on a fatal error, so there is no
// failure result to handle.
std::vector<std::uint8_t> jpeg(int w, int h, int components) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With buf null and size 0 the library allocates the output itself and enlarges it as needed.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 50, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w * components));
  while (c.next_scanline < c.image_height) {
    // Each row is shifted by 3 from the one above, and the cast wraps values at 256: byte 40 of
    // row 0 is 280, stored as 24.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i * 7 + c.next_scanline * 3);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // buf and size get their final values only here, so the copy must come after this call.
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> out(buf, buf + size);
  // The memory destination leaves its buffer to the caller; destroying the compressor does not
  // free it.
  std::free(buf);
  jpeg_destroy_compress(&c);
  return out;
}

// Encodes one grey frame losslessly. The order of calls matters: basic info comes before the
// colour encoding, and both before the frame.
std::vector<std::uint8_t> jxl_grey(std::uint32_t w, std::uint32_t h) {
  JxlEncoder* enc = raw::jxl_functions().JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  raw::jxl_functions().JxlEncoderInitBasicInfo(&info);
  info.xsize = w;
  info.ysize = h;
  info.bits_per_sample = 16;
  info.num_color_channels = 1;
  // Lossless coding needs the original profile kept; otherwise the encoder would convert the
  // samples to its own colour space.
  info.uses_original_profile = JXL_TRUE;
  raw::jxl_functions().JxlEncoderSetBasicInfo(enc, &info);
  JxlColorEncoding ce;
  raw::jxl_functions().JxlColorEncodingSetToLinearSRGB(&ce, JXL_TRUE);
  raw::jxl_functions().JxlEncoderSetColorEncoding(enc, &ce);
  JxlEncoderFrameSettings* fs = raw::jxl_functions().JxlEncoderFrameSettingsCreate(enc, nullptr);
  raw::jxl_functions().JxlEncoderSetFrameLossless(fs, JXL_TRUE);
  std::vector<float> px(w * h);
  // Repeats a ramp of 17 steps from 0 to 1.0, so the samples stay inside the nominal range.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(i % 17) / 16.0f;
  JxlPixelFormat fmt{1, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
  raw::jxl_functions().JxlEncoderAddImageFrame(fs, &fmt, px.data(), px.size() * sizeof(float));
  // Tells the encoder that no more frames follow, which lets it finish the stream in the output
  // call below.
  raw::jxl_functions().JxlEncoderCloseInput(enc);
  std::vector<std::uint8_t> out(1 << 16);
  std::uint8_t* next = out.data();
  std::size_t avail = out.size();
  raw::jxl_functions().JxlEncoderProcessOutput(enc, &next, &avail);
  // next has moved past the last byte written, so the difference is the real length of the stream.
  out.resize(static_cast<std::size_t>(next - out.data()));
  raw::jxl_functions().JxlEncoderDestroy(enc);
  return out;
}

// Makes a 12-bit mosaic image with levels, crop, colour data and one opcode, so the DNG writer has
// many fields to store. w must be above 6 and h above 4, or the unsigned subtractions for the crop
// wrap round.
RawImage bayer(std::size_t w, std::size_t h) {
  RawImage img;
  img.width = w;
  img.height = h;
  img.bits_per_sample = 12;
  std::vector<std::uint16_t> s(w * h);
  // The modulo keeps samples within 12 bits and at or below the white level: sample 110 is 4070,
  // and sample 111 is 4107 - 4096 = 11.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>((i * 37) % 4096);
  img.data = s;
  img.cfa = Cfa::bayer_static("GRBG");
  // Four values for the 2 by 2 repeat set on the next line; the two must agree.
  img.black_level.pattern = {64, 64, 65, 66};
  img.black_level.repeat_height = img.black_level.repeat_width = 2;
  img.white_level = {4095};
  img.active_area = {2, 2, w - 4, h - 2};
  img.default_crop = {1, 1, w - 6, h - 4};
  img.metadata.make = "Maker";
  img.metadata.model = "Model 1";
  img.color.color_matrix1 = color::RgbSpace::SRGB.from_xyz();
  img.color.calibration_illuminant1 = 21;
  img.color.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.7};
  img.opcodes.list1 = {opcodes::Unparsed{9, 0, std::vector<std::uint8_t>(40, 1)}};
  return img;
}

IfdBuilder strip_ifd(std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint16_t compression,
                     std::uint16_t photometric, std::vector<std::uint8_t> strip) {
  IfdBuilder b;
  b.set(256, Value::longs({w})).set(257, Value::longs({h})).set(258, Value::shorts({bits}));
  b.set(259, Value::shorts({compression})).set(262, Value::shorts({photometric}));
  // Passing h as the rows per strip puts the whole image into this one strip.
  b.set_image(tiff::writer::StripData{h, {std::move(strip)}});
  return b;
}

}  // namespace

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  for (auto [name, c] : {std::pair{"dng-ljpeg", dngwrite::Compression::LosslessJpeg},
                         std::pair{"dng-deflate", dngwrite::Compression::Deflate},
                         std::pair{"dng-plain", dngwrite::Compression::Uncompressed}}) {
    dngwrite::DngOptions opt;
    opt.compression = c;
    // Does not divide 24 by 18 evenly, so the image takes two tiles each way and those at the
    // right and bottom edges are partly filled.
    opt.tile_size = 16;
    // Varies the byte order along with the compression, so both orders pass through the DNG
    // reader.
    opt.byte_order = c == dngwrite::Compression::Uncompressed ? tiff::ByteOrder::Big : tiff::ByteOrder::Little;
    opt.xmp = "<x/>";
    out.emplace_back(name, *dngwrite::write_dng(bayer(24, 18), opt));
  }
  // The writer codes integer samples as lossless JPEG; other programs'
  // 16-bit deflate tiles with the horizontal predictor are made by hand.
  {
    IfdBuilder b = strip_ifd(24, 18, 16, 8, 32803, {});
    b.set(277, Value::shorts({1})).set(317, Value::shorts({2})).set(50706, Value::byte({1, 4, 0, 0}));
    b.set(33421, Value::shorts({2, 2})).set(33422, Value::byte({0, 1, 1, 2})).set(50717, Value::longs({4095}));
    std::vector<std::vector<std::uint8_t>> tiles;
    // A 24 by 18 image in 16 by 16 tiles needs 2 x 2 = 4 of them.
    for (int t = 0; t < 4; ++t) {
      std::vector<std::uint8_t> plain(16 * 16 * 2);
      // Writes differences, not samples: each 32-byte row starts with 40 + t and goes on with
      // ones. Undoing the predictor in tile 0 gives 40, 41 and so on up to 55. Only low bytes are
      // set, which matches the little-endian default of write.
      for (std::size_t i = 0; i < plain.size(); i += 2) plain[i] = static_cast<std::uint8_t>(i % 32 == 0 ? 40 + t : 1);
      // n goes in as the buffer's capacity and comes back as the packed length, which the resize
      // then applies.
      uLongf n = compressBound(static_cast<uLong>(plain.size()));
      std::vector<std::uint8_t> packed(n);
      compress2(packed.data(), &n, plain.data(), static_cast<uLong>(plain.size()), 6);
      packed.resize(n);
      tiles.push_back(std::move(packed));
    }
    b.set_image(tiff::writer::TileData{16, 16, std::move(tiles)});
    out.emplace_back("dng-deflate16", write({b}));
  }
  RawImage rgb = bayer(12, 8);
  // Three samples per pixel leave no mosaic, so the pattern taken over from bayer has to go.
  rgb.cfa.reset();
  rgb.samples_per_pixel = 3;
  rgb.data = raw::Samples<std::uint16_t>(12 * 8 * 3, 300);
  rgb.black_level = BlackLevel::uniform(10);
  dngwrite::DngOptions lj;
  lj.tile_size = 8;
  lj.xmp = "";
  out.emplace_back("dng-linear", *dngwrite::write_dng(rgb, lj));
  std::vector<float> px(10 * 6 * 3);
  // The ramp ends at 179 / 64, about 2.8, so the rendered image also holds values above 1.0.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(i) / 64.0f;
  out.emplace_back("dng-rendered", *dngwrite::write_rendered_dng(10, 6, px, color::RgbSpace::SRGB, {}, std::string()));

  // A DNG with a JPEG preview in IFD0 and the raw in a SubIFD.
  IfdBuilder preview = strip_ifd(16, 12, 8, 7, 6, jpeg(16, 12, 3));
  preview.set(254, Value::longs({1})).set(50706, Value::byte({1, 4, 0, 0})).set(271, Value::ascii("Maker"));
  // 8 x 4 samples of 16 bits take 64 bytes. Equal bytes give 0x0303 in either byte order.
  IfdBuilder raw_ifd = strip_ifd(8, 4, 16, 1, 32803, std::vector<std::uint8_t>(64, 3));
  raw_ifd.set(33421, Value::shorts({2, 2})).set(33422, Value::byte({0, 1, 1, 2})).set(50829, Value::longs({0, 0, 4, 8}));
  preview.sub_ifds.push_back(raw_ifd);
  IfdBuilder exif;
  exif.set(40961, Value::shorts({1})).set(37500, Value::undefined({'A', 'O', 'C', 0, 'I', 'I', 1, 0, 0x1E, 0, 3, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
  preview.set_child(34665, exif);
  out.emplace_back("dng-preview", write({preview}));

  // Lossy JPEG and JPEG XL tiles.
  IfdBuilder lossy = strip_ifd(16, 16, 8, 34892, 34892, {});
  lossy.set(50706, Value::byte({1, 4, 0, 0})).set(277, Value::shorts({3})).set(258, Value::shorts({8, 8, 8}));
  lossy.set_image(tiff::writer::TileData{16, 16, {jpeg(16, 16, 3)}});
  out.emplace_back("dng-lossy", write({lossy}));
  IfdBuilder jxl = strip_ifd(16, 16, 16, 52546, 32803, {});
  jxl.set(50706, Value::byte({1, 4, 0, 0})).set(33421, Value::shorts({2, 2})).set(33422, Value::byte({0, 1, 1, 2}));
  jxl.set_image(tiff::writer::TileData{16, 16, {jxl_grey(16, 16)}});
  out.emplace_back("dng-jxl", write({jxl}));

  // A CFA TIFF, a Kodak DCS file, a BigTIFF.
  IfdBuilder cfa = strip_ifd(8, 4, 10, 1, 32803, std::vector<std::uint8_t>(40, 0x5A));
  cfa.set(50728, Value::rationals({{1, 2}, {1, 1}, {1, 2}})).set(33421, Value::shorts({2, 2}));
  out.emplace_back("cfa-tiff", write({cfa}));
  std::vector<std::uint16_t> kodak_samples(8 * 4);
  for (std::size_t i = 0; i < kodak_samples.size(); ++i) kodak_samples[i] = static_cast<std::uint16_t>(i * 100);
  // The stream is coded as 4 columns of 2 components, which together make the 8 samples of each
  // row.
  IfdBuilder kodak = strip_ifd(8, 4, 12, 7, 32803, ljpeg::encode(kodak_samples, 4, 4, 2, 12, 1, 0));
  kodak.set(33421, Value::shorts({2, 2})).set(33422, Value::byte({0, 1, 1, 2}));
  std::vector<std::uint16_t> curve(4096);
  // An identity curve with one entry for each 12-bit code, so it leaves the samples as they are.
  for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<std::uint16_t>(i);
  kodak.set(291, Value::shorts(curve)).set(271, Value::ascii("KODAK DCS"));
  out.emplace_back("kodak", write({kodak}));
  out.emplace_back("bigtiff", write({strip_ifd(4, 4, 8, 1, 1, std::vector<std::uint8_t>(16, 1))}, tiff::ByteOrder::Big, true));

  // A TIFF with a Nikon maker note holding a preview IFD.
  auto small = jpeg(8, 8, 3);
  std::vector<std::uint8_t> note = {'N', 'i', 'k', 'o', 'n', 0, 2, 0, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                                    0, 1, 0, 0x11, 0, 4, 0, 0, 0, 1, 0, 0, 0, 26, 0, 0, 0, 0,
                                    0, 2, 0x02, 0x01, 0, 4, 0, 0, 0, 1, 0, 0, 0, 64, 0x02, 0x02, 0, 4, 0, 0, 0, 1};
  note.push_back(static_cast<std::uint8_t>(small.size() >> 24));
  note.push_back(static_cast<std::uint8_t>(small.size() >> 16));
  note.push_back(static_cast<std::uint8_t>(small.size() >> 8));
  note.push_back(static_cast<std::uint8_t>(small.size()));
  // The table and the size make 62 bytes; padding to 74 fixes where the JPEG starts inside the
  // note.
  note.resize(74, 0);
  note.insert(note.end(), small.begin(), small.end());
  IfdBuilder nikon_exif;
  nikon_exif.set(37500, Value::undefined(note));
  IfdBuilder nikon;
  nikon.set(271, Value::ascii("NIKON CORPORATION")).set(256, Value::longs({8})).set_child(34665, nikon_exif);
  out.emplace_back("nikon-note", write({nikon}));

  // Fujifilm RAF and Canon CR3 layouts.
  std::vector<std::uint8_t> raf(160, 0);
  std::memcpy(raf.data(), "FUJIFILMCCD-RAW 0201FF383501", 28);
  // Stores the low 32 bits of v with the highest byte first: 160 becomes 0, 0, 0, 160.
  auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::size_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  IfdBuilder container;
  container.set(0xF000, Value::longs({0}));
  auto cbytes = write({container});
  // The header is 160 bytes long, the JPEG follows it and the TIFF container comes last. These
  // offsets hold only while the two inserts below keep that order.
  put32(raf, 84, 160);
  put32(raf, 88, small.size());
  put32(raf, 100, 160 + small.size());
  put32(raf, 104, cbytes.size());
  raf.insert(raf.end(), small.begin(), small.end());
  raf.insert(raf.end(), cbytes.begin(), cbytes.end());
  out.emplace_back("raf", raf);
  std::vector<std::uint8_t> cr3 = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'c', 'r', 'x', ' '};
  cr3.resize(24, 0);
  std::vector<std::uint8_t> box(24, 0);
  // The box size counts its own 24-byte header, while the field at 20 holds the JPEG's length
  // alone.
  put32(box, 0, 24 + small.size());
  std::memcpy(box.data() + 4, "PRVW", 4);
  put32(box, 20, small.size());
  cr3.insert(cr3.end(), box.begin(), box.end());
  cr3.insert(cr3.end(), small.begin(), small.end());
  out.emplace_back("cr3", cr3);

  // Bare lossless JPEG streams: plain with restarts, and subsampled.
  std::vector<std::uint16_t> s(6 * 5 * 2);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 300);
  out.emplace_back("ljpeg", ljpeg::encode(s, 6, 5, 2, 16, 4, 7));
  return out;
}

int write_seeds_from_env() {
  // The list is built before the call, even when nothing gets written.
  return base::fuzz::write_seeds_from_env(seeds());
}

}  // namespace raw::fuzz
