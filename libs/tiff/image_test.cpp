/*
 * Checks how layout tags become an ImageInfo, how that becomes chunks, and how chunk bytes are cut
 * from a buffer. Directories are built in memory from a few entries, so no TIFF file is parsed
 * here. Each case leaves out or bends a tag and compares the error text, or the resulting
 * positions and sizes, with values worked out by hand.
 */
#include <gtest/gtest.h>

#include "tiff/image.hpp"
#include "tiff/tiff.hpp"

namespace {

using tiff::Entry;
using tiff::Ifd;
using tiff::Value;
using tiff::image::Chunk;
using tiff::image::ImageInfo;

// Sorts the entries by tag, the order TIFF prescribes for a directory, so the cases below may list
// them in any order.
Ifd make_ifd(std::vector<Entry> entries) {
  Ifd ifd;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  ifd.entries = std::move(entries);
  return ifd;
}

// The last field, the value's offset in the file, is 0 because these entries come from no file.
Entry longs(std::uint16_t tag, std::vector<std::uint32_t> v) { return Entry{tag, Value::longs(std::move(v)), 0}; }

// Gives "ok" on success, so a case that should fail but does not shows up as a plain text
// mismatch.
std::string error_of(const Ifd& ifd) {
  auto r = ImageInfo::from_ifd(ifd);
  return r ? "ok" : r.error().message();
}

TEST(TiffImage, RequiredTagsAndZeroSizes) {
  // The cases follow the order of the checks in from_ifd: width, height, zero size, then strips or
  // tiles. Only the first failure is reported, so each directory is complete up to the tag under
  // test.
  EXPECT_EQ(error_of(make_ifd({longs(257, {10}), longs(273, {8})})), "missing required tag 256");
  EXPECT_EQ(error_of(make_ifd({longs(256, {10}), longs(273, {8})})), "missing required tag 257");
  EXPECT_EQ(error_of(make_ifd({longs(256, {0}), longs(257, {10}), longs(273, {8})})),
            "invalid TIFF structure: zero image dimension");
  // With neither tile width nor strip offsets the image is taken as stripped, so the strip tag is
  // the one named.
  EXPECT_EQ(error_of(make_ifd({longs(256, {10}), longs(257, {10})})), "missing required tag 273");
  EXPECT_EQ(error_of(make_ifd({longs(256, {10}), longs(257, {10}), longs(322, {16})})), "missing required tag 323");
  EXPECT_EQ(error_of(make_ifd({longs(256, {10}), longs(257, {10}), longs(322, {16}), longs(323, {0})})),
            "invalid TIFF structure: zero tile size");
  // Neither 324 nor its stand-by 273 is present; the error names the tile tag.
  EXPECT_EQ(error_of(make_ifd({longs(256, {10}), longs(257, {10}), longs(322, {16}), longs(323, {16})})),
            "missing required tag 324");
  EXPECT_EQ(error_of(make_ifd({longs(256, {10}), longs(257, {10}), longs(322, {16}), longs(323, {16}),
                               longs(324, {8})})),
            "missing required tag 325");
  // A rational TileWidth is no integer: the IFD is stripped.
  auto info = ImageInfo::from_ifd(make_ifd(
      {longs(256, {10}), longs(257, {10}), {322, Value::rationals({{16, 1}}), 0}, longs(273, {8})}));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->tiled());
}

TEST(TiffImage, DefaultsAndClamps) {
  auto info = ImageInfo::from_ifd(make_ifd({longs(256, {10}), longs(257, {3000}), longs(273, {8}),
                                            {258, Value::shorts({16, 16, 16}), 0}}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bits_per_sample, (std::vector<std::uint16_t>{16, 16, 16}));
  // Three bit depths do not raise the sample count: tag 277 is absent, so its default of 1 holds.
  EXPECT_EQ(info->samples_per_pixel, 1);
  EXPECT_EQ(info->compression, 1);
  EXPECT_EQ(info->photometric, 1);
  EXPECT_EQ(info->predictor, 1);
  EXPECT_EQ(info->sample_format, 1);
  // Without tag 278 the whole image of 3000 rows is a single strip.
  EXPECT_EQ(std::get<tiff::image::Strips>(info->layout).rows_per_strip, 3000u);
  // Zero rows per strip becomes 1, a value above the image height is cut to 3000, and 300 passes
  // unchanged.
  for (auto [rows, want] : {std::pair<std::uint32_t, std::uint32_t>{0, 1}, {0xFFFFFFFFu, 3000}, {300, 300}}) {
    auto i = ImageInfo::from_ifd(make_ifd({longs(256, {10}), longs(257, {3000}), longs(273, {8}), longs(278, {rows})}));
    EXPECT_EQ(std::get<tiff::image::Strips>(i->layout).rows_per_strip, want);
  }
  auto none = ImageInfo::from_ifd(make_ifd({longs(256, {10}), longs(257, {10}), longs(273, {8}),
                                            {277, Value::shorts({0}), 0}}));
  // A stored sample count of 0 is read as 1, and a missing tag 258 gives a single depth of 1 bit.
  EXPECT_EQ(none->samples_per_pixel, 1);
  EXPECT_EQ(none->bits_per_sample, (std::vector<std::uint16_t>{1}));
}

TEST(TiffImage, StripChunks) {
  auto info = ImageInfo::from_ifd(make_ifd({longs(256, {10}), longs(257, {1000}), longs(278, {300}),
                                            longs(273, {100, 200, 300, 400}), longs(279, {10, 10, 10, 10})}));
  auto chunks = info->chunks(10000);
  ASSERT_EQ(chunks.size(), 4u);
  // 1000 rows in strips of 300 round up to 4 strips; the last starts at 900 and keeps 100 rows.
  std::uint32_t tops[] = {0, 300, 600, 900}, heights[] = {300, 300, 300, 100};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(chunks[i].top, tops[i]);
    EXPECT_EQ(chunks[i].height, heights[i]);
    EXPECT_EQ(chunks[i].width, 10u);
  }
  // Estimated byte counts: distance to the next larger offset, else the end.
  auto est = ImageInfo::from_ifd(make_ifd({longs(256, {10}), longs(257, {3}), longs(278, {1}), longs(273, {100, 50, 300})}));
  auto c = est->chunks(1000);
  ASSERT_EQ(c.size(), 3u);
  // Sorted, the offsets are 50, 100, 300. So 100 runs to 300, 50 runs to 100, and 300 runs to the
  // end at 1000.
  EXPECT_EQ(c[0].byte_count, 200u);
  EXPECT_EQ(c[1].byte_count, 50u);
  EXPECT_EQ(c[2].byte_count, 700u);
}

TEST(TiffImage, TileChunksPlanesAndShortLists) {
  auto info = ImageInfo::from_ifd(make_ifd({longs(256, {1000}), longs(257, {500}), longs(322, {256}), longs(323, {256}),
                                            longs(324, {1, 2, 3, 4, 5, 6, 7, 8}), longs(325, {1, 1, 1, 1, 1, 1, 1, 1})}));
  auto chunks = info->chunks(100);
  // 1000 by 500 in tiles of 256 is 4 across and 2 down.
  ASSERT_EQ(chunks.size(), 8u);
  // Index 3 is the last tile of the first row, at 3 * 256 = 768. It keeps its width of 256
  // although only 232 columns of the image remain.
  EXPECT_EQ(chunks[3].left, 768u);
  EXPECT_EQ(chunks[3].width, 256u);
  // Index 4 wraps to the first column of the second row.
  EXPECT_EQ(chunks[4].top, 256u);
  EXPECT_EQ(chunks[4].height, 256u);

  // Tiles stored under the strip tags.
  auto strip_tags = ImageInfo::from_ifd(make_ifd({longs(256, {16}), longs(257, {16}), longs(322, {16}), longs(323, {16}),
                                                  longs(273, {8}), longs(279, {4})}));
  ASSERT_TRUE(strip_tags);
  EXPECT_EQ(strip_tags->offsets, (std::vector<std::uint64_t>{8}));

  // Only 3 offsets for 8 tiles: 3 chunks.
  auto few = ImageInfo::from_ifd(make_ifd({longs(256, {1000}), longs(257, {500}), longs(322, {256}), longs(323, {256}),
                                           longs(324, {1, 2, 3}), longs(325, {1, 1, 1})}));
  EXPECT_EQ(few->chunks(100).size(), 3u);

  auto planar = ImageInfo::from_ifd(make_ifd({longs(256, {4}), longs(257, {10}), longs(278, {5}), longs(277, {3}),
                                              longs(284, {2}), longs(273, {10, 20, 30, 40, 50, 60, 70})}));
  auto p = planar->chunks(1000);
  // 10 rows in strips of 5 make 2 chunks per plane, times 3 planes is 6, so the seventh offset is
  // ignored.
  ASSERT_EQ(p.size(), 6u);
  std::uint16_t planes[] = {0, 0, 1, 1, 2, 2};
  // The top position starts again at 0 with each plane.
  std::uint32_t tops[] = {0, 5, 0, 5, 0, 5};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p[i].plane, planes[i]);
    EXPECT_EQ(p[i].top, tops[i]);
  }
}

TEST(TiffImage, ChunkBytesAreCutAtTheEnd) {
  std::vector<std::uint8_t> file(100);
  // An offset equal to the file size is already past the last byte, so there is no span at all.
  EXPECT_FALSE(tiff::image::chunk_bytes(file, Chunk{0, 100, 5}));
  EXPECT_EQ(tiff::image::chunk_bytes(file, Chunk{0, 90, 50})->size(), 10u);
  // 10 plus the largest 64-bit count would overflow; the end saturates and is then cut to 100,
  // leaving 90 bytes.
  EXPECT_EQ(tiff::image::chunk_bytes(file, Chunk{0, 10, ~0ull})->size(), 90u);
  EXPECT_EQ(tiff::image::chunk_bytes(file, Chunk{0, 10, 5})->size(), 5u);
}

}  // namespace
