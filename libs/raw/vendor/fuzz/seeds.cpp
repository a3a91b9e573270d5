/*
 * Builds small synthetic camera files, a named set per maker, as starting inputs for the fuzz
 * targets. Each builder fills in the options of a test file maker, encodes a generated picture in
 * one storage variant and collects the name with the bytes. One function picks the builder by
 * maker name, and another writes that set to a directory named by an environment variable and then
 * ends the process. The fuzzer's initialize hook calls the latter, so without the variable fuzzing
 * starts as usual.
 */
#include <cmath>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>

#include "raw/vendor/fuzz/target.hpp"
#include "raw/ljpeg.hpp"
#include "raw/vendor/nef.hpp"
#include "raw/vendor/testing/canon.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"

namespace raw::vendor::fuzz {

namespace {

namespace files = raw::vendor::testing;
using Seed = std::pair<std::string, std::vector<std::uint8_t>>;

// Makes one file per storage layout, with fresh options each time so that nothing carries over
// between layouts.
std::vector<Seed> orf_seeds() {
  using files::orf::Layout;
  std::vector<Seed> out;
  const std::pair<const char*, Layout> layouts[] = {{"words16", Layout::Words16},   {"words16-high", Layout::Words16High},
                                                    {"ten", Layout::Ten},           {"words32", Layout::Words32},
                                                    {"interlaced", Layout::Interlaced}};
  for (const auto& [name, layout] : layouts) {
    files::orf::Options o;
    o.layout = layout;
    o.width = layout == Layout::Words32 ? 24 : layout == Layout::Interlaced ? 8 : 20;
    o.height = 5;
    o.crop = std::array<std::uint32_t, 4>{2, 0, 6, 4};
    o.black2 = std::array<std::uint16_t, 4>{60, 62, 64, 70};
    o.wb_rb = std::array<std::uint16_t, 2>{512, 384};
    o.preview = std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};
    // The Words32 seed goes without the EXIF pattern, so the set holds files both with and without
    // one.
    if (layout != Layout::Words32) o.exif_cfa = "RGGB";
    out.emplace_back(name, files::orf::file(o, files::pattern(o.width, o.height, layout == Layout::Words16 ? 14 : 12, 1)));
  }
  return out;
}

std::vector<Seed> arw_seeds() {
  std::vector<Seed> out;
  using files::arw::Options;
  auto base = [](std::size_t w, std::size_t h) {
    Options o;
    o.width = w;
    o.height = h;
    return o;
  };
  {
    Options o = base(32, 4);
    // The samples are packed in the byte order held by the same options, so strip and file agree.
    o.chunks = {files::arw::words16(files::pattern(32, 4, 14, 1), o.order)};
    o.black = std::vector<std::uint16_t>{510, 511, 512, 513};
    o.crop_origin = std::vector<std::uint32_t>{2, 0};
    o.crop_size = std::vector<std::uint32_t>{24, 4};
    files::arw::Sr2 sr2;
    sr2.shorts = {{0x7310, {512, 513, 514, 576}}, {0x7303, {1024, 2048, 1536, 1024}}, {0x74C3, {2, 2, 30, 4}}};
    o.sr2 = sr2;
    o.full_size = std::array<std::uint16_t, 2>{4, 30};
    o.block2010 = std::vector<std::uint8_t>(600, 7);
    out.emplace_back("uncompressed-sr2", files::arw::file(o));
  }
  {
    Options o = base(32, 4);
    o.compression = 32767;
    o.chunks = {*files::arw::curve_strip(files::arw::curve_values(32, 4, 2), 32, 4)};
    o.curve_points = std::vector<std::uint16_t>{8000, 10400, 12900, 14100};
    out.emplace_back("curve", files::arw::file(o));
    // Carries on with the options of the curve seed: compression and curve points stay, and only
    // the bit depth and the data change.
    o.bits = 12;
    o.chunks = {files::arw::packed12_strip(files::pattern(32, 4, 12, 3))};
    out.emplace_back("packed12", files::arw::file(o));
  }
  {
    Options o = base(32, 16);
    o.compression = 7;
    o.tile_w = o.tile_h = 16;
    // A 32 x 16 picture in 16 x 16 tiles makes two chunks.
    o.chunks = files::arw::quad_tiles(files::pattern(32, 16, 14, 4), 32, 16, 16, 16, 14);
    out.emplace_back("quad-tiles", files::arw::file(o));
  }
  {
    // A 4 x 4 picture has 16 luma values but only 4 of each chroma, one per 2x2 block; the same
    // chroma plane serves for both.
    std::vector<std::uint16_t> y(16, 9000), c(4, 16000);
    Options o = base(4, 4);
    o.compression = 7;
    o.photometric = 6;
    o.samples_per_pixel = 3;
    o.curve_points = std::vector<std::uint16_t>{8000, 10400, 12900, 14100};
    o.tile_w = o.tile_h = 4;
    o.chunks = {files::arw::ycbcr_stream(y, c, c, 4, 4, 2, 16)};
    out.emplace_back("ycbcr", files::arw::file(o));
  }
  {
    auto m = files::arw6::mosaic(32, 16, 5);
    Options o = base(32, 16);
    o.compression = 32766;
    // The two 16 x 16 entries start at columns 0 and 16 and together cover the 32 x 16 mosaic,
    // differing in their last value.
    o.chunks = {*files::arw6::strip(m, 32, 16, {{0, 0, 16, 16, 0}, {16, 0, 16, 16, 3}})};
    out.emplace_back("arw6", files::arw::file(o));
    // The coded strip is also added bare, without the file around it, so mutations can reach the
    // coded data without first getting past the container.
    out.emplace_back("arw6-strip", o.chunks[0]);
  }
  {
    Options o = base(64, 2);
    o.model = "ILCE-7RM4A";
    o.crop_origin = std::vector<std::uint32_t>{2, 0};
    o.crop_size = std::vector<std::uint32_t>{3, 2};
    std::vector<std::int16_t> lens(17, -300);
    // The first entry equals the number of entries after it, 16 of 17; a change of length must
    // keep the two in step.
    lens[0] = 16;
    o.lens = lens;
    o.chunks = {files::arw::words16(files::pattern(64, 2, 14, 1), o.order)};
    out.emplace_back("lens", files::arw::file(o));
  }
  return out;
}

std::vector<Seed> raf_seeds() {
  std::vector<Seed> out;
  files::raf::Options o;
  o.width = 16;
  o.height = 6;
  o.bits = 12;
  auto s = files::pattern(16, 6, 12, 1);
  o.strip = files::raf::pack_lsb12(s, 16, 6);
  o.records = {{0x110, files::raf::be16_pair(0, 2)}, {0x111, files::raf::be16_pair(6, 12)}};
  o.black = std::vector<double>{256, 257, 258, 259};
  o.wb = std::vector<double>{302, 604, 453};
  // Half the diagonal of 12 x 6, the pair also stored in record 0x111: about 6.71. Both correction
  // lists open with a third of it, followed by three rising positions and three values.
  const double half = std::hypot(12, 6) / 2;
  o.distortion = std::vector<double>{half / 3, 0, 0.5, 1, 0, -1, -2};
  o.vignetting = std::vector<double>{half / 3, 0, 0.5, 1, 100, 95, 80};
  out.emplace_back("plain12", files::raf::file(o));
  // Same picture and records as the plain seed; only the packing and the strip differ.
  o.packing = 1;
  o.strip = files::raf::pack_reversed(s, 16, 6, 12);
  out.emplace_back("reversed12", files::raf::file(o));
  for (bool xtrans : {false, true}) {
    files::raf::Options c;
    c.width = 24;
    c.height = 12;
    c.bits = 14;
    auto m = files::pattern(24, 12, 14, 2);
    // The X-Trans turn passes {2, 0} and the Bayer turn an empty list, which is what sets the
    // lossy seed apart from the lossless one. Mode and record 0x131 below must follow the same
    // flag.
    auto z = files::raf::compress(m, 24, 12, 14, xtrans, xtrans ? std::vector<std::uint8_t>{2, 0} : std::vector<std::uint8_t>{});
    c.strip = z->block;
    c.mode = xtrans ? 3 : 2;
    if (xtrans) c.records = {{0x131, files::raf::xtrans_record()}};
    out.emplace_back(xtrans ? "xtrans-lossy" : "bayer-lossless", files::raf::file(c));
    out.emplace_back(xtrans ? "xtrans-block" : "bayer-block", z->block);
  }
  return out;
}

std::vector<Seed> rw2_seeds() {
  std::vector<Seed> out;
  // Builds a 28 x 5 file around already coded data. Without a raw format the compression tag is
  // set instead, so the seeds cover both ways of naming the storage.
  auto with = [](std::optional<std::uint16_t> format, std::uint32_t bits, std::vector<std::uint8_t> data) {
    files::rw2::Options o;
    o.width = 28;
    o.height = 5;
    o.raw_format = format;
    if (!format) o.compression = 34828;
    o.bits = bits;
    o.data = std::move(data);
    o.borders = std::array<std::uint32_t, 4>{0, 2, 5, 28};
    o.black = std::array<std::uint16_t, 3>{128, 128, 128};
    o.wb = std::array<std::uint16_t, 3>{400, 256, 600};
    o.distortion = files::rw2::distortion_record(500, 0, 0, 0, 20);
    return files::rw2::file(o);
  };
  const auto s = files::pattern(28, 5, 12, 1);
  const auto w = files::rw2::walk(28 * 5, 200, 2);
  out.emplace_back("format2", with(2, 12, files::rw2::packed_blocks(s, 12, false)));
  out.emplace_back("format4", with(4, 12, *files::rw2::delta14_blocks(w, true)));
  out.emplace_back("format6", with(6, 12, *files::rw2::delta_wide_blocks(w, 12)));
  out.emplace_back("words", with(std::nullopt, 12, files::rw2::words(s, 12)));
  files::rw2::Options o;
  o.width = 13;
  o.height = 7;
  o.raw_format = 8;
  o.bits = 14;
  auto m = files::pattern(13, 7, 14, 3);
  // The tags depend on where the data lies in the file, which is known only once the tags are in
  // place. So a first pass with offset 0 supplies tags of the right size, the file is measured,
  // and a second pass makes the tags for the real offset.
  auto f8 = files::rw2::format8(m, 13, 7, {6, 7}, 0);
  o.data = f8.data;
  o.extra = f8.tags;
  // File size less data size is the start of the data, as long as the data stands last in the
  // file. Only the tags are replaced, so the offset must change neither the coded bytes nor the
  // size of the tags.
  f8 = files::rw2::format8(m, 13, 7, {6, 7}, static_cast<std::uint32_t>(files::rw2::file(o).size() - o.data.size()));
  o.extra = f8.tags;
  out.emplace_back("format8", files::rw2::file(o));
  return out;
}


std::vector<Seed> cr3_seeds() {
  std::vector<Seed> out;
  namespace crx = files::crx;
  // The first two layouts put two tiles side by side, so they have an inner tile edge; the
  // adaptive one is a single tile, with another version and three levels.
  const struct {
    const char* name;
    crx::Options o;
  } layouts[] = {
      {"lossless", {.width = 16, .height = 8, .tile_width = 8, .tile_height = 8}},
      {"wavelet", {.width = 32, .height = 8, .tile_width = 16, .tile_height = 8, .levels = 3}},
      {"adaptive", {.width = 32, .height = 8, .tile_width = 32, .tile_height = 8, .version = 0x200, .levels = 3}},
  };
  for (const auto& l : layouts) {
    files::cr3::Options o;
    o.stream = crx::encode(files::pattern(l.o.width, l.o.height, 14, 1), l.o);
    // The last two values are the last column and row, not a size: a 16 x 8 picture gives 2, 0,
    // 15, 7.
    o.area_crop = files::cr3::Rect16{2, 0, static_cast<std::uint16_t>(l.o.width - 1), static_cast<std::uint16_t>(l.o.height - 1)};
    tiff::writer::IfdBuilder note;
    note.set(0x4001, tiff::Value::shorts(files::cr3::colour_data(64, {2000, 1024, 1030, 1600}, {512, 513, 514, 515}, 15000)));
    o.cmt3 = note;
    out.emplace_back(l.name, files::cr3::file(o));
  }
  return out;
}

std::vector<Seed> cr2_seeds() {
  std::vector<Seed> out;
  {
    files::cr2::Options o;
    o.width = 24;
    o.height = 6;
    o.samples = files::pattern(24, 6, 14, 1);
    // One slice of 8 columns and a last one of 16 add up to the width of 24.
    o.slices = std::array<std::uint32_t, 3>{1, 8, 16};
    o.maker_note = {{224, tiff::Value::shorts({0, 0, 0, 0, 0, 6, 0, 23, 5})},
                    {0x4001, tiff::Value::shorts(std::vector<std::uint16_t>(70, 1024))}};
    out.emplace_back("slices", files::cr2::file(o));
  }
  // Here v is the number of luma rows that share one chroma row, 1 or 2.
  for (std::size_t v : {1u, 2u}) {
    files::cr2::Options o;
    o.width = 8;
    o.height = 4;
    o.raw_type = 4;
    // Each pair of columns stores 2 * v luma and 2 chroma values, so 8 columns give 4 * 4 = 16 for
    // v = 1 and 4 * 6 = 24 for v = 2.
    o.slices = std::array<std::uint32_t, 3>{0, 4, static_cast<std::uint32_t>(8 / 2 * (2 * v + 2))};
    files::cr2::Sraw s;
    s.v = v;
    s.y = files::pattern(8, 4, 14, 2);
    // Chroma has half the columns and 1 / v of the rows: 4 x 4 = 16 values for v = 1, 4 x 2 = 8
    // for v = 2.
    s.cb.assign(4 * 4 / v, 16000);
    s.cr.assign(4 * 4 / v, 16700);
    s.preview = std::vector<std::uint16_t>(3 * 4 * 2, 900);
    s.preview_width = 4;
    s.preview_height = 2;
    o.sraw = s;
    out.emplace_back(v == 1 ? "sraw-2x1" : "sraw-2x2", files::cr2::file(o));
  }
  return out;
}

std::vector<Seed> nef_seeds() {
  std::vector<Seed> out;
  // The options below set no width or height, so their defaults must be the 24 x 6 used here.
  const auto s12 = files::rw2::walk(24 * 6, 300, 1);
  {
    files::nef::Options o;
    o.strip = files::nef::packed_msb(s12, 24, 6, 12);
    o.note = {{0x3D, tiff::Value::shorts({600, 600, 600, 600})}, {0x0C, tiff::Value::rationals({{2, 1}, {3, 2}})}};
    out.emplace_back("packed12", files::nef::file(o));
  }
  const auto be = tiff::ByteOrder::Big;
  const struct {
    const char* name;
    std::vector<std::uint8_t> table;
  } tables[] = {
      {"huffman-0x46", files::nef::linearization(0x46, 0x30, {0, 0, 0, 0}, {}, 0, be)},
      {"curve-0x44-0x10", files::nef::linearization(0x44, 0x10, {0, 0, 0, 0}, {0, 1000, 2000, 4095}, 0, be)},
      {"split-0x44-0x20", files::nef::linearization(0x44, 0x20, {0, 0, 0, 0}, {0, 4096}, 4, be)},
  };
  for (const auto& t : tables) {
    // The tag is read with the decoder's own parser, and the strip is then coded with the
    // predictors, split row and code tree that follow from it, so tag and stream cannot drift
    // apart.
    auto table = raw::vendor::nefc::parse_table(t.table, true, 12).value();
    std::vector<std::int32_t> v(s12.begin(), s12.end());
    // With a four-entry curve the samples are taken modulo 4, which keeps them valid indices into
    // it: 7 becomes 3.
    if (table.curve && table.curve->size() == 4)
      for (auto& x : v) x %= 4;
    auto coded = files::code_differences(v, 24, 6, raw::vendor::nefc::tree(table.curve.has_value(), 12), table.vpred,
                                         table.split, 12);
    // A table whose samples cannot be coded yields no seed, so the set may be smaller than the
    // list of tables.
    if (!coded) continue;
    files::nef::Options o;
    o.compression = 34713;
    o.strip = coded->bytes;
    // Pads a short stream with zeros to 40 bytes; a longer one keeps its length.
    o.strip.resize(std::max<std::size_t>(o.strip.size(), 40), 0);
    o.note = {{0x96, tiff::Value::undefined(t.table)}};
    out.emplace_back(t.name, files::nef::file(o));
  }
  return out;
}

std::vector<Seed> pef_seeds() {
  std::vector<Seed> out;
  const auto s = files::pattern(24, 6, 12, 3);
  for (bool aoc : {true, false}) {
    files::pef::Options o;
    o.aoc = aoc;
    // The strip is coded with the same codes that tag 0x220 describes below; changing one without
    // the other leaves a stream that its own tag cannot decode.
    o.strip = files::code_differences(std::vector<std::int32_t>(s.begin(), s.end()), 24, 6, files::pef::default_codes())->bytes;
    o.note = {{0x220, tiff::Value::undefined(files::pef::huffman_tag(files::pef::default_codes(), o.order))},
              {0x200, tiff::Value::shorts({100, 110, 120, 130})},
              {0x201, tiff::Value::shorts({400, 200, 200, 300})}};
    out.emplace_back(aoc ? "huffman-aoc" : "huffman-pentax", files::pef::file(o));
  }
  files::pef::Options o;
  o.compression = 1;
  // The 12-bit packing of the NEF maker is reused here, on the same samples as the two Huffman
  // seeds.
  o.strip = files::nef::packed_msb(s, 24, 6, 12);
  out.emplace_back("packed", files::pef::file(o));
  return out;
}

std::vector<Seed> srw_seeds() {
  std::vector<Seed> out;
  const auto s = files::pattern(24, 8, 12, 4);
  const std::vector<std::uint32_t> keys = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // k picks the storage: 0 for plain little-endian words, 1 and 2 for the two bit orders of packed
  // 12-bit data.
  for (int k = 0; k < 3; ++k) {
    files::srw::Options o;
    if (k == 0) {
      for (std::uint16_t v : s) tiff::put_u16(tiff::ByteOrder::Little, o.strip, v);
    } else {
      o.compression = 32770;
      o.strip = files::srw::pack12(s, k == 2);
    }
    // The level tags 41032 and 41000 are keyed with the list stored in 40992, one with sign 1 and
    // the other with -1, so all three must come from the same keys.
    o.note = {{40992, tiff::Value::longs(keys)},
              {41032, tiff::Value::longs(files::srw::keyed_values(std::vector<std::int64_t>(12, 4095), keys, 1))},
              {41000, tiff::Value::longs(files::srw::keyed_values({64, 64, 64, 64}, keys, -1))},
              {40976, tiff::Value::longs({0, 0, 0, 0, 2, 0, 22, 8})}};
    // Smaller than the 24 x 8 samples, so the stated size and the stored size differ.
    o.exif_size = std::array<std::uint32_t, 2>{20, 6};
    out.emplace_back(k == 0 ? "words" : k == 1 ? "packed-msb" : "packed-lsb", files::srw::file(o));
  }
  return out;
}

std::vector<Seed> kodak_seeds() {
  files::kodak::Options o;
  o.codes = files::pattern(16, 6, 12, 5);
  o.neutral = std::vector<double>{0.5, 1.0, 0.8};
  return {{"dcs", files::kodak::file(o)}};
}

}  // namespace

// An unknown maker gets an empty list, not an error, so a new builder has to be added here to be
// found.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds(const std::string& maker) {
  if (maker == "arw") return arw_seeds();
  if (maker == "orf") return orf_seeds();
  if (maker == "raf") return raf_seeds();
  if (maker == "rw2") return rw2_seeds();
  if (maker == "cr2") return cr2_seeds();
  if (maker == "cr3") return cr3_seeds();
  if (maker == "nef") return nef_seeds();
  if (maker == "pef") return pef_seeds();
  if (maker == "srw") return srw_seeds();
  if (maker == "kodak") return kodak_seeds();
  return {};
}

// Returns 0 when the variable is unset or empty, which lets the fuzzer go on. Otherwise it does
// not return: the seeds are written under names such as cr3-lossless, replacing files of the same
// name.
int write_seeds_from_env(const std::string& maker) {
  const char* dir = std::getenv("OV_FUZZ_WRITE_SEEDS");
  if (!dir || !*dir) return 0;
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds(maker)) {
    // The stream lives inside the loop body, so each file is flushed and closed before std::exit,
    // which does not destroy local objects.
    std::ofstream out(std::filesystem::path(dir) / (maker + "-" + name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::exit(0);
}

}  // namespace raw::vendor::fuzz
