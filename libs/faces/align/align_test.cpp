/*
 * Checks the alignment code against a plain double-precision warp kept here, against exact copies
 * of the input and against a stored picture of one real face. Synthetic photos come from
 * pattern(), and a result that went through resampling may differ from its reference by 1 per
 * byte, which leaves room for float arithmetic and rounding. The reference is given the transform,
 * so it judges the resampling, while the fit and the crop geometry are judged by hand-worked
 * numbers. The last test chains the JPEG and PNG helpers: decode, align, write, read back, then
 * compare with the golden file.
 */
#include "faces/align/align.hpp"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdio>

#include "base/testing.hpp"

namespace align_test {
namespace {

using namespace faces::align;

// Owns the bytes that picture() lends out as a span, so a Photo must outlive every Picture taken
// from it and its bytes must not be resized meanwhile.
struct Photo {
  std::size_t width, height;
  Bytes bytes;
  Picture picture() const { return {bytes, width, height}; }
};

// A picture with a different value in every pixel and channel.
Photo pattern(std::size_t w, std::size_t h) {
  Photo p{w, h, Bytes(w * h * 3)};
  // Neighbouring bytes differ by 37 modulo 256 and i / 3 / w is the row, so a shift by a pixel, a
  // channel or a row shows up. At width 150, byte 450 opens row 1: 450 * 37 + 11 = 16661, stored
  // as 21.
  for (std::size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = static_cast<std::uint8_t>((i * 37 + (i / 3 / w) * 11) % 256);
  return p;
}

// Stretching the source points shrinks the fitted transform: factors of 50 give a scale of 1 / 50
// = 0.02.
std::array<Point, 5> scaled_template(float sx, float sy) {
  std::array<Point, 5> t{};
  for (std::size_t i = 0; i < 5; ++i) t[i] = {kTemplate[i].x * sx, kTemplate[i].y * sy};
  return t;
}

// The warp in double precision, as the reference the program's must match.
Bytes reference_warp(const Photo& p, const Similarity& t, std::size_t w, std::size_t h) {
  // d is the square of the scale. Dividing by it below turns the transposed rotation-and-scale
  // matrix into the inverse.
  const double a = t.a, b = t.b, tx = t.tx, ty = t.ty, d = a * a + b * b;
  // One sample per source pixel covered along an axis, rounded up and kept within 1 to 4: scale
  // 0.4 gives 2.5 and so 3, scale 0.1 gives 10 and so 4.
  const int m = std::clamp(static_cast<int>(std::ceil(1.0 / std::sqrt(d))), 1, 4);
  Bytes out(w * h * 3);
  // Coordinates outside the photo are clamped to its edge, so the border pixels repeat outwards
  // instead of turning black.
  const auto px = [&](long x, long y, int c) {
    x = std::clamp(x, 0L, static_cast<long>(p.width) - 1);
    y = std::clamp(y, 0L, static_cast<long>(p.height) - 1);
    return static_cast<double>(p.bytes[3 * (static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(x)) + c]);
  };
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double s = 0;
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < m; ++j) {
            // Samples are spread evenly about the pixel centre, which has whole coordinates: m = 1
            // gives offset 0, m = 2 gives -0.25 and +0.25. The shift is taken off first, because
            // the transform adds it last.
            const double X = x + (j + 0.5) / m - 0.5 - tx, Y = y + (i + 0.5) / m - 0.5 - ty;
            const double u = (a * X + b * Y) / d, v = (a * Y - b * X) / d;
            // floor and not a plain cast, which would round towards zero: u = -0.25 must give x0 =
            // -1 and fx = 0.75 for the weights to stay between 0 and 1.
            const long x0 = static_cast<long>(std::floor(u)), y0 = static_cast<long>(std::floor(v));
            const double fx = u - x0, fy = v - y0;
            s += ((1 - fx) * px(x0, y0, c) + fx * px(x0 + 1, y0, c)) * (1 - fy) +
                 ((1 - fx) * px(x0, y0 + 1, c) + fx * px(x0 + 1, y0 + 1, c)) * fy;
          }
        out[3 * (y * w + x) + c] = static_cast<std::uint8_t>(std::clamp(std::round(s / (m * m)), 0.0, 255.0));
      }
  return out;
}

// A size mismatch is recorded as a test failure, and the comparison then covers the common length
// so that it stays in bounds.
int max_difference(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  int d = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
  return d;
}

TEST(FaceAlign, FitSimilarity) {
  const auto t = scaled_template(1, 1);
  const auto id = fit_similarity(t, t);
  ASSERT_TRUE(id);
  EXPECT_NEAR(id->a, 1, 1e-6);
  EXPECT_NEAR(id->b, 0, 1e-6);
  EXPECT_NEAR(id->tx, 0, 1e-4);
  EXPECT_NEAR(id->ty, 0, 1e-4);
  // Five equal points have no spread, so no scale can be derived from them.
  const std::array<Point, 5> same{{{3, 4}, {3, 4}, {3, 4}, {3, 4}, {3, 4}}};
  EXPECT_FALSE(fit_similarity(same, t));
  EXPECT_FALSE(fit_similarity(std::span(t).first(4), t));
  const std::array<Point, 6> six{};
  EXPECT_FALSE(fit_similarity(six, t));
  EXPECT_FALSE(fit_similarity(std::span(t).first(1), std::span(t).first(1)));
  // The template turned by 90° about its centre (56, 56).
  std::array<Point, 5> turned{};
  // The quarter turn sends (x, y) to (112 - y, x): the first point (38.2946, 51.6963) becomes
  // (60.3037, 38.2946).
  for (std::size_t i = 0; i < 5; ++i) turned[i] = {56 - (t[i].y - 56), 56 + (t[i].x - 56)};
  const auto r = fit_similarity(turned, t);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->a, 0, 1e-5);
  EXPECT_NEAR(std::fabs(r->b), 1, 1e-5);
}

TEST(FaceAlign, AlignToTemplate) {
  const Photo photo = pattern(150, 130);
  const auto t = scaled_template(1, 1);
  // Landmarks already on the template fit the identity, so the result must equal the photo's top
  // left 112 × 112 pixels byte for byte. Rows are 336 bytes in the output and 450 in the photo.
  const auto copy = align_to_template(photo.picture(), t, 112, 112);
  ASSERT_TRUE(copy);
  for (std::size_t y = 0; y < 112; ++y)
    for (std::size_t x = 0; x < 112 * 3; ++x) ASSERT_EQ((*copy)[y * 336 + x], photo.bytes[y * 450 + x]) << y << " " << x;
  // Turned by 90°: the aligned face is the upright picture.
  std::array<Point, 5> turned{};
  for (std::size_t i = 0; i < 5; ++i) turned[i] = {56 - (t[i].y - 56), 56 + (t[i].x - 56)};
  const Photo square = pattern(112, 112);
  const auto upright = align_to_template(square.picture(), turned, 112, 112);
  ASSERT_TRUE(upright);
  const auto fit = fit_similarity(turned, t);
  EXPECT_LE(max_difference(*upright, reference_warp(square, *fit, 112, 112)), 1);
  // Scale 0.02 passes, 0.005 does not.
  const Photo big = pattern(64, 64);
  // The stretched landmarks lie far outside the 64 × 64 photo (38.29 * 50 is about 1915), and that
  // alone is no ground for refusal.
  EXPECT_TRUE(align_to_template(big.picture(), scaled_template(50, 50), 112, 112));
  EXPECT_FALSE(align_to_template(big.picture(), scaled_template(200, 200), 112, 112));
  EXPECT_FALSE(align_to_template(big.picture(), std::span(t).first(4), 112, 112));
}

TEST(FaceAlign, WarpMatchesTheReferenceAndRefusesBadSizes) {
  const Photo photo = pattern(97, 83);
  struct Case {
    Similarity t;
    int samples;
  };
  // The sample counts follow from the length of (a, b): {0.5, 0.5} has scale 0.707, whose inverse
  // 1.41 rounds up to 2, and {0.3, 0.2} has 0.361, whose inverse 2.77 rounds up to 3.
  const Case cases[] = {
      {{1, 0, 0, 0}, 1},      {{0.4f, 0, 3, 2}, 3},      {{0.1f, 0, 1, 1}, 4},
      {{0.5f, 0.5f, -5, 7}, 2}, {{2.5f, -1, -60, 40}, 1}, {{0.3f, 0.2f, 50, -10}, 3},
      // Every sample inside the picture, with and without supersampling.
      {{1, 0, -20, -20}, 1},  {{0.5f, 0, -5, -5}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(supersampling(c.t), c.samples) << c.t.a;
    const auto out = warp(photo.picture(), c.t, 40, 30);
    ASSERT_TRUE(out);
    EXPECT_LE(max_difference(*out, reference_warp(photo, c.t, 40, 30)), 1) << c.t.a << " " << c.t.b;
  }
  // A side of 0 or 5000 is refused and 4096 still passes. A NaN or zero scale has no inverse to
  // sample through, and the pixel span must hold width * height * 3 bytes, so one byte short is
  // refused.
  EXPECT_FALSE(warp(photo.picture(), {1, 0, 0, 0}, 0, 112));
  EXPECT_FALSE(warp(photo.picture(), {1, 0, 0, 0}, 5000, 112));
  EXPECT_TRUE(warp(photo.picture(), {1, 0, 0, 0}, 4096, 1));
  EXPECT_FALSE(warp(photo.picture(), {NAN, 0, 0, 0}, 10, 10));
  EXPECT_FALSE(warp(photo.picture(), {0, 0, 0, 0}, 10, 10));
  EXPECT_FALSE(warp(Picture{std::span(photo.bytes).first(photo.bytes.size() - 1), 97, 83}, {1, 0, 0, 0}, 10, 10));
  EXPECT_FALSE(warp(Picture{{}, 0, 0}, {1, 0, 0, 0}, 10, 10));
}

// The fast road (every sample inside) and the general one give the same
// bytes: samples reaching the last column but one take the general road on
// a picture and the fast one on the same picture two columns wider.
TEST(FaceAlign, BothRoadsGiveTheSameBytes) {
  const Photo narrow = pattern(97, 83);
  Photo wide = pattern(99, 83);
  for (std::size_t y = 0; y < 83; ++y)
    std::copy_n(&narrow.bytes[3 * 97 * y], 3 * 97, &wide.bytes[3 * 99 * y]);
  for (const float a : {1.0f, 0.5f, 0.34f, 0.2f}) {
    const Similarity probe{a, 0, 0, 0};
    const int m = supersampling(probe);
    // The x of the rightmost sample in a 16-pixel row: 15 for one sample per axis, 15.25 for two.
    const float last = 15.0f + (static_cast<float>(m) - 0.5f) / static_cast<float>(m) - 0.5f;
    // Chosen so that the rightmost sample lands on source x = 95.3, between columns 95 and 96.
    // Column 96 is the last of the narrow photo, but has two more after it in the wide one.
    const Similarity t{a, 0, last - 95.3f * a, -4.0f};
    const auto general = warp(narrow.picture(), t, 16, 12), fast = warp(wide.picture(), t, 16, 12);
    ASSERT_TRUE(general && fast);
    EXPECT_EQ(*general, *fast) << a;
    EXPECT_LE(max_difference(*general, reference_warp(narrow, t, 16, 12)), 1) << a;
  }
}

TEST(FaceAlign, CropBox) {
  const Photo photo = pattern(200, 100);
  EXPECT_FALSE(crop_box(photo.picture(), 112, 112, 100, 100, 101, 101, 1.5f));
  EXPECT_FALSE(crop_box(photo.picture(), 112, 112, 0, 0, NAN, 60, 1.5f));
  const auto crop = crop_box(photo.picture(), 112, 112, 0, 0, 100, 60, 1.5f);
  ASSERT_TRUE(crop);
  // A 150-pixel square centred on (50, 30): scale 112 / 150.
  const float r = 112.0f / 150.0f;
  // The longer side, 100, times 1.5 gives the 150-pixel square, and its centre goes to the
  // output's centre (56, 56). Here ty = 56 - 22.4 = 33.6, so output rows well above 33 sample
  // above the photo.
  const Similarity t{r, 0, 56 - r * 50, 56 - r * 30};
  EXPECT_LE(max_difference(*crop, reference_warp(photo, t, 112, 112)), 1);
  // Its top rows lie above the picture: each repeats the first row.
  for (std::size_t y = 1; y < 20; ++y)
    for (std::size_t i = 0; i < 112 * 3; ++i) ASSERT_EQ((*crop)[y * 336 + i], (*crop)[i]) << y << " " << i;
}

// ---- a real photo

std::optional<Photo> read_jpeg(const std::filesystem::path& path) {
  const std::string bytes = base::testing::read_file(path);
  if (bytes.empty()) return std::nullopt;
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  // The decoder reads from this buffer without copying it, so bytes must live until decompression
  // has finished.
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  // The output colour space has to be set after the header is read, which fills in a default, and
  // before decompression starts, which fixes the output size used below.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  Photo p{info.output_width, info.output_height, Bytes(std::size_t(info.output_width) * info.output_height * 3)};
  // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and gives the
  // next row's place.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = p.bytes.data() + std::size_t(info.output_scanline) * p.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return p;
}

bool write_png(const std::filesystem::path& path, const Photo& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.width);
  image.height = static_cast<png_uint_32>(p.height);
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 means rows without padding, which is how Photo stores them.
  return png_image_write_to_file(&image, path.c_str(), 0, p.bytes.data(), 0, nullptr) != 0;
}

std::optional<Photo> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // Set between the two read calls: it makes libpng convert to RGB whatever the file holds, and
  // PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_RGB;
  Photo p{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.bytes.data(), 0, nullptr)) return std::nullopt;
  return p;
}

// A man in a field, facing the camera; his landmarks as read off the photo.
TEST(FaceAlign, AlignsAFaceOfARealPhotoLikeTheGolden) {
  const auto path = base::testing::corpus_dir() / "jpeg" / "libvips" / "sample.jpg";
  OV_SKIP_WITHOUT_CORPUS(path);
  const auto photo = read_jpeg(path);
  ASSERT_TRUE(photo);
  ASSERT_EQ(photo->width, 290u);
  const std::array<Point, 5> landmarks{{{154, 54}, {172, 53}, {163, 63}, {156, 73}, {170, 72}}};
  const auto face = align_to_template(photo->picture(), landmarks, 112, 112);
  ASSERT_TRUE(face);
  const Photo aligned{112, 112, *face};
  base::testing::TempDir dir("faces-align");
  ASSERT_TRUE(write_png(dir / "face.png", aligned));
  const auto written = read_png(dir / "face.png");
  ASSERT_TRUE(written);
  // PNG is lossless, so the round trip must be exact. A later difference from the golden then
  // comes from the alignment, not from these helpers.
  EXPECT_EQ(written->bytes, aligned.bytes);
  const auto golden_path = base::testing::source_dir() / "testdata" / "faces" / "aligned_sample.png";
  // With this variable set the golden is rewritten from the present result first, so the
  // comparison below then holds by construction and the new picture has to be judged by eye.
  if (std::getenv("OV_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(golden_path.parent_path());
    ASSERT_TRUE(write_png(golden_path, aligned));
  }
  const auto golden = read_png(golden_path);
  ASSERT_TRUE(golden) << golden_path;
  EXPECT_LE(max_difference(aligned.bytes, golden->bytes), 1);
}

}  // namespace
}  // namespace align_test
