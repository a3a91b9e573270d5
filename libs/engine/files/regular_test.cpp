// Reading photo files: what is not a regular file is refused by its kind,
// and a file larger than its format allows by its size, before anything is
// read. Each read runs in a child with a memory limit and an alarm, so that
// a reader that would block on a pipe or read a device without end fails
// there instead of holding the suite.

#include "engine/files/regular.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/counting_new.hpp"
#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "codecs/jxl_encode.hpp"
#include "engine/media/files.hpp"
#include "preview/hash.hpp"
#include "preview/jpeg.hpp"
#include "raster/image.hpp"

namespace {

namespace fs = std::filesystem;

// sparse: a file of `size` bytes without data blocks, `head` at its start.
void sparse(const fs::path& path, std::uint64_t size, std::string_view head = {}) {
  base::testing::write_file(path, std::string(head));
  fs::resize_file(path, size);
}

// in_child runs `read` in a child with 2 GiB more address space than it
// holds and 20 seconds; the child exits 0 when the text it returns holds
// `want`.
void expect_in_child(const std::function<std::string()>& read, const std::string& want, const std::string& what) {
  auto child = [&] {
    base::testing::limit_address_space(std::uint64_t{2} << 30);
    ::alarm(20);
    const std::string got = read();
    std::_Exit(got.find(want) != std::string::npos ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << what << ": expected " << want;
}

TEST(PhotoFiles, SpecialAndOversizedFilesAreRefusedUnread) {
  // The child is forked from this test: the parent alone removes the files.
  GTEST_FLAG_SET(death_test_style, "fast");
  base::testing::TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", t / "zero.jpg");
  sparse(t / "huge.jpg", std::uint64_t{30} << 30);
  sparse(t / "huge.tif", (std::uint64_t{4} << 30) + 1, std::string_view("II\x2a\x00", 4));
  base::testing::write_file(t / "ok.jpg", "a small file");
  const std::string huge = std::to_string(std::uint64_t{30} << 30);
  struct Case {
    fs::path path;
    std::string error;  // empty: read whole
  };
  const Case cases[] = {
      {t / "pipe.jpg", "pipe.jpg: not a regular file: a named pipe"},
      {t / "zero.jpg", "zero.jpg: not a regular file: a device"},
      {"/dev/zero", "/dev/zero: not a regular file: a device"},
      {t / "huge.jpg", "huge.jpg: too large for a photo file: " + huge + " bytes (at most 4294967296)"},
      {t / "huge.tif", "huge.tif: too large for a photo file: 4294967297 bytes (at most 4294967296)"},
      {t / "ok.jpg", ""},
  };
  const auto prober = engine::files::fs_prober();
  for (const auto& c : cases) {
    const std::string path = c.path.string();
    auto reading = [&] {
      auto r = engine::regular::read_photo(path);
      return r ? (c.error.empty() ? std::string("read") : std::string("read ") + std::to_string(r->size()))
               : r.error();
    };
    expect_in_child(reading, c.error.empty() ? "read" : c.error, "read_photo " + path);
    // The import's prober refuses them the same way.
    if (!c.error.empty()) {
      auto probing = [&] {
        auto r = (*prober)(path);
        return r ? std::string("probed") : r.error();
      };
      expect_in_child(probing, c.error, "probe " + path);
    }
  }
  // A BigTIFF may be larger.
  sparse(t / "big.tif", (std::uint64_t{4} << 30) + 1, std::string_view("II\x2b\x00", 4));
  auto big = engine::regular::open_photo((t / "big.tif").string());
  EXPECT_TRUE(big) << big.error();
}

// The prober reads a bounded head of the file to learn its type and hashes
// the file as a stream: a large file holds no more than a block or two of
// memory at once, refused by its head when it is no photo and probed from
// its headers when it is a JPEG.
TEST(PhotoFiles, LargeFilesAreProbedFromTheirHead) {
  base::testing::TempDir t;
  const std::uint64_t large = std::uint64_t{256} << 20;
  const std::size_t most = std::size_t{4} << 20;
  sparse(t / "zeros.jpg", large);
  auto jpeg = preview::jpeg::encode(raster::Image<raster::Rgba8>::filled(6, 5, {1, 2, 3, 255}));
  ASSERT_TRUE(jpeg);
  const std::string small(jpeg->begin(), jpeg->end());
  base::testing::write_file(t / "small.jpg", small);
  sparse(t / "large.jpg", large, small);
  const auto prober = engine::files::fs_prober();
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"zeros.jpg", "unrecognized file format"},
      {"large.jpg", "probed 6x5 of " + std::to_string(large) + " bytes"},
  };
  for (const auto& c : cases) {
    std::string answer;
    const std::size_t held = base::testing::peak_bytes_during([&] {
      auto r = (*prober)((t / c.name).string());
      answer = r ? "probed " + std::to_string(r->width) + "x" + std::to_string(r->height) + " of " +
                       std::to_string(r->file_size) + " bytes"
                 : r.error();
    });
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_LT(held, most) << c.name;
  }
  // The streamed hash is the hash of the whole file.
  auto probed = (*prober)((t / "small.jpg").string());
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(probed->content_hash, preview::hash::hash_bytes(small).to_string());
  EXPECT_EQ(probed->width, 6u);
}

// Small files that claim large pictures, of the kinds whose headers alone
// pass (LZW and PackBits strips of a few hundred bytes, a JPEG XL file cut
// short inside its frame), are named unreadable by the import's prober,
// which holds little while it finds out.
TEST(PhotoFiles, SmallFilesThatClaimLargePicturesAreNamedUnreadableAtImport) {
  base::testing::TempDir t;
  const fs::path canvas = base::testing::source_dir() / "testdata/fuzz/canvas";
  std::vector<std::uint8_t> noise(std::size_t{640} * 480 * 3);
  std::uint32_t x = 11;
  for (auto& v : noise) v = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  codecs::encode::EncodeImage image{std::span<const std::uint8_t>(noise), 640, 480, 3};
  auto jxl = codecs::jxl_encode::encode_jxl(image, {}, {});
  ASSERT_TRUE(jxl) << jxl.error().message();
  base::testing::write_file(t / "half.jxl", std::string(jxl->begin(), jxl->begin() + static_cast<std::ptrdiff_t>(jxl->size() / 2)));
  base::testing::write_file(t / "whole.jxl", std::string(jxl->begin(), jxl->end()));
  const struct {
    fs::path path;
    std::string error;  // empty: probed
  } cases[] = {
      {canvas / "claims-tiff-lzw-float-8000.tif", "malformed Tiff data: 105 bytes of image data cannot hold 8000\u00d78000 pixels"},
      {canvas / "claims-tiff-lzw-planar-8000.tif", "malformed Tiff data: 315 bytes of image data cannot hold 8000\u00d78000 pixels"},
      {t / "half.jxl", "malformed Jxl data: file ends inside the image data"},
      {t / "whole.jxl", ""},
  };
  const auto prober = engine::files::fs_prober();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::string answer;
    const std::size_t held = base::testing::peak_bytes_during([&] {
      auto r = (*prober)(c.path.string());
      answer = r ? std::string() : r.error();
    });
    EXPECT_EQ(answer, c.error);
    EXPECT_LT(held, std::size_t{32} << 20);
  }
}

}  // namespace
