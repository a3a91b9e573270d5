/*
 * Builds small raw files in memory, one for each coding listed, and checks that the matching
 * decoder can be stopped part way. Each file is paired with its decode function in one list, which
 * a single test walks. The test decodes every file three times: freely, with a cancel already set,
 * and with a tiny processor-time allowance. The free decode comes first, so that a later refusal
 * can be put down to the bound and not to a malformed file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/decode_bound.hpp"
#include "base/ledger.hpp"
#include "base/parallel.hpp"
#include "raw/vendor/nef.hpp"
#include "raw/vendor/raf.hpp"
#include "raw/vendor/rw2.hpp"
#include "raw/vendor/testing/canon.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"
#include "raw/vendor/testing/samples.hpp"
#include "raw/vendor/vendor.hpp"

namespace bound_test {

namespace vendor = raw::vendor;
namespace files = raw::vendor::testing;

using Decode = std::function<std::expected<raw::RawImage, raw::RawError>(vendor::Bytes, bool)>;

// The name goes into each assertion message, as one loop covers all the decoders and the line
// number alone would not tell which one failed.
struct Coded {
  const char* name;
  Decode decode;
  std::vector<std::uint8_t> bytes;
};

// Returns the first sample with this maker's name, or no bytes if there is none; the test turns
// that into a failure by asserting that the bytes are not empty. All the samples are made anew on
// every call.
std::vector<std::uint8_t> sample_of(const std::string& maker) {
  for (auto& s : files::one_raw_per_decoder(64, 16))
    if (s.maker == maker) return s.bytes;
  return {};
}

// One file of each vendor decoder's coding that does its own work row by
// row (the compressed ones above all), and of those whose uncompressed
// strips the TIFF reader unpacks, made by the test-only writers.
std::vector<Coded> coded_files() {
  std::vector<Coded> out;
  {
    files::arw::Options o;
    o.width = 64;
    o.height = 6;
    o.compression = 32767;
    // The values, the strip and the options must state the same 64 by 6 size.
    o.chunks = {*files::arw::curve_strip(files::arw::curve_values(64, 6, 3), 64, 6)};
    out.push_back({"ARW, curve-coded", vendor::arw::decode, files::arw::file(o)});
  }
  {
    files::arw::Options o;
    o.width = 64;
    o.height = 40;
    o.compression = 32766;
    o.bits = 14;
    o.white = 16383;
    o.black = std::vector<std::uint16_t>{512, 512, 512, 512};
    // The single rectangle covers the whole 64 by 40 picture. The white level above is the top of
    // the 14-bit range, 2^14 - 1 = 16383.
    o.chunks = {*files::arw6::strip(files::arw6::mosaic(64, 40, 7), 64, 40, {{0, 0, 64, 40, 1}})};
    out.push_back({"ARW, tiled wavelet", vendor::arw::decode, files::arw::file(o)});
  }
  {
    files::orf::Options o;
    // A row of 30 samples is three whole blocks of ten.
    o.width = 30;
    o.height = 7;
    o.layout = files::orf::Layout::Ten;
    o.exif_cfa = "GRBG";
    out.push_back({"ORF, blocks of ten", vendor::orf::decode, files::orf::file(o, files::pattern(30, 7, 12, 3))});
  }
  out.push_back({"RAF, packed", vendor::raf::decode, sample_of("raf")});
  {
    // The size and the 14-bit depth are given to the pattern, the compressor and the file options
    // alike; change them together.
    auto z = files::raf::compress(files::pattern(40, 12, 14, 9), 40, 12, 14, false, {});
    files::raf::Options o;
    o.width = 40;
    o.height = 12;
    o.bits = 14;
    o.mode = 2;
    o.strip = z->block;
    out.push_back({"RAF, compressed", vendor::raf::decode, files::raf::file(o)});
  }
  {
    auto s = files::pattern(64, 16, 12, 5);
    files::rw2::Options o;
    o.width = 64;
    o.height = 16;
    o.raw_format = 2;
    o.bits = 12;
    o.data = files::rw2::packed_blocks(s, 12, false);
    out.push_back({"RW2, packed blocks", vendor::rw2::decode, files::rw2::file(o)});
  }
  {
    // An odd width, split into strips of 6 and 7 columns that must add up to it.
    const std::size_t w = 13, h = 7;
    auto s = files::pattern(w, h, 14, 11);
    files::rw2::Options o;
    o.width = w;
    o.height = h;
    o.raw_format = 8;
    o.bits = 14;
    // First of two passes: with offset 0 it yields the strip data and tags of the right number,
    // enough to measure the file.
    auto f8 = files::rw2::format8(s, w, h, {6, 7}, 0);
    o.data = f8.data;
    o.extra = f8.tags;
    // Added before measuring too, since one tag fewer would change the file size and so the
    // offsets worked out from it.
    o.extra.push_back({0x3B, {65535}});
    // The strips are at the end of the file; their offsets do not change its size.
    f8 = files::rw2::format8(s, w, h, {6, 7}, static_cast<std::uint32_t>(files::rw2::file(o).size() - o.data.size()));
    // The assignment replaces the whole list, so the extra tag has to be added again. The strip
    // data of the first pass is kept.
    o.extra = f8.tags;
    o.extra.push_back({0x3B, {65535}});
    out.push_back({"RW2, format 8", vendor::rw2::decode, files::rw2::file(o)});
  }
  out.push_back({"CR2, lossless JPEG", vendor::cr2::decode, sample_of("cr2")});
  {
    files::cr2::Sraw planes;
    // Luma is full size, 96 samples, and each chroma plane has half the columns, 48 samples.
    planes.y.resize(16 * 6);
    planes.cb.resize(8 * 6);
    planes.cr.resize(8 * 6);
    for (std::size_t i = 0; i < planes.y.size(); ++i) planes.y[i] = static_cast<std::uint16_t>(600 + (i * 37) % 1500);
    for (std::size_t i = 0; i < planes.cb.size(); ++i) {
      // Both chroma planes swing about 16384: cb runs from 16084 to at most 16683, cr from 16134
      // to at most 16633.
      planes.cb[i] = static_cast<std::uint16_t>(16384 - 300 + (i * 13) % 600);
      planes.cr[i] = static_cast<std::uint16_t>(16384 - 250 + (i * 29) % 500);
    }
    files::cr2::Options o;
    o.width = 16;
    o.height = 6;
    o.sraw = planes;
    o.slices = std::array<std::uint32_t, 3>{1, 16, 16};
    o.raw_type = 4;
    out.push_back({"CR2, sRAW", vendor::cr2::decode, files::cr2::file(o)});
  }
  out.push_back({"CR3", vendor::cr3::decode, sample_of("cr3")});
  {
    const std::size_t w = 32, h = 8;
    std::vector<std::int32_t> values(w * h);
    // A gentle ramp: sample 33 is column 1 of row 1, so 1000 + 7 + 3 = 1010. The last one is 1238,
    // well inside 12 bits.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(1000 + (i % w) * 7 + (i / w) * 3);
    const auto table = files::nef::linearization(0x46, 0x30, {100, 200, 300, 400}, {}, 0, tiff::ByteOrder::Big);
    // The decoder's own parser reads the table, so the strip is coded with the same starting
    // predictors and split row that the decoder will take from the note.
    auto t = vendor::nefc::parse_table(table, true, 12).value();
    auto coded = files::code_differences(values, w, h, vendor::nefc::tree(false, 12), t.vpred, t.split, 12);
    files::nef::Options o;
    o.width = w;
    o.height = h;
    o.bits = 12;
    o.compression = 34713;
    o.strip = coded->bytes;
    // Fills a short strip with zeros up to 32 × 8 / 4 + 1 = 65 bytes; a longer one keeps its
    // length.
    o.strip.resize(std::max(o.strip.size(), w * h / 4 + 1), 0);
    o.note = {{0x96, tiff::Value::undefined(table)}};
    out.push_back({"NEF, compressed", vendor::nef::decode, files::nef::file(o)});
  }
  {
    auto s = files::pattern(24, 6, 12, 4);
    files::pef::Options o;
    o.width = 24;
    o.height = 6;
    o.bits = 12;
    o.strip = files::code_differences(std::vector<std::int32_t>(s.begin(), s.end()), 24, 6, files::pef::default_codes())->bytes;
    // The note must carry the same codes the strip was written with, or the decoder would read the
    // differences wrongly.
    o.note = {{0x220, tiff::Value::undefined(files::pef::huffman_tag(files::pef::default_codes(), o.order))}};
    out.push_back({"PEF, Huffman-coded", vendor::pef::decode, files::pef::file(o)});
  }
  out.push_back({"SRW, 16-bit words", vendor::srw::decode, sample_of("srw")});
  {
    files::srw::Options o;
    o.width = 64;
    o.height = 16;
    o.compression = 32770;
    o.strip = files::srw::pack12(files::pattern(64, 16, 12, 6), false);
    out.push_back({"SRW, packed", vendor::srw::decode, files::srw::file(o)});
  }
  out.push_back({"Kodak", vendor::kodak::decode, sample_of("kodak")});
  // Uncompressed strips, unpacked by the TIFF reader between its rows.
  out.push_back({"ARW, uncompressed", vendor::arw::decode, sample_of("arw")});
  out.push_back({"ORF, 16-bit words", vendor::orf::decode, sample_of("orf")});
  out.push_back({"NEF, uncompressed", vendor::nef::decode, sample_of("nef")});
  out.push_back({"PEF, uncompressed", vendor::pef::decode, sample_of("pef")});
  return out;
}

// Every vendor decoder looks at its bound between its rows: its work
// cancelled, the decode ends saying so; past the processor time it is
// allowed (here none), it is refused saying why. The same file decodes
// when neither stops it.
TEST(VendorDecode, ACancelAndTheProcessorTimeStopEveryDecoder) {
  for (const Coded& c : coded_files()) {
    // A failed ASSERT leaves the whole test, so the files after it in the list are not tried; a
    // failed EXPECT lets the loop go on.
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    auto whole = c.decode(c.bytes, false);
    ASSERT_TRUE(whole) << c.name << ": " << whole.error().message();
    {
      // The flag is set before the decode starts. The inner block ends the scope, so the cancel is
      // gone before the time limit is tried.
      const base::ledger::CancelScope scope(std::make_shared<std::atomic<bool>>(true));
      auto r = c.decode(c.bytes, false);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), raw::RawError::Kind::Cancelled) << c.name;
      EXPECT_EQ(r.error().message(), "cancelled") << c.name;
    }
    // (A piece on the pool has the bound of its own thread: on the calling
    // thread alone, every piece has the allowance set here.)
    const base::ThreadLimit one(1);
    // Lives until the end of this turn of the loop, as does the thread limit, so the next file's
    // free decode is not held by either.
    const base::decode_bound::ScopedAllowance none(1);
    auto r = c.decode(c.bytes, false);
    ASSERT_FALSE(r) << c.name;
    // The full text is compared, so rewording the message or changing how it shows the allowance
    // means changing this line.
    EXPECT_EQ(r.error().message(), "limit exceeded: decoding it took more than 1 s of a processor") << c.name;
  }
}

}  // namespace bound_test
