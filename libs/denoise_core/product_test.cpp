/*
 * Checks the denoised-picture file from the half-float conversion up to whole reads, windows,
 * blending and writing in steps. Tests either build a picture, write it into a temporary folder
 * and read it back, or assemble file bytes by hand and feed them to the reader. Expected pixels
 * come from stored(), which applies the format's rounding, and from reference_reduce(), an
 * independent block mean in doubles. Expected failures are compared by their full message text in
 * most places. A change to the layout, the rounding or an error text therefore shows up here as a
 * failing comparison.
 */
#include "denoise_core/product.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include "base/parallel.hpp"
#include "base/testing.hpp"

namespace product_test {
namespace {

namespace product = denoise_core::product;
using product::Picture;
using product::ProductError;
using product::Window;
using Bytes = std::vector<std::uint8_t>;

// A picture whose values are exact half floats: (x, y, x + 10·y) / 4.
Picture grid(std::uint64_t w, std::uint64_t h) {
  // Quarter steps k / 4 are exact half floats up to k = 2048. A tall grid goes past that: grid(37,
  // 700) reaches 7026 / 4 = 1756.5, where half floats are 1 apart, so tests on tall pictures
  // compare against stored() instead of the grid itself.
  return Picture::from_fn(w, h, [](std::uint64_t x, std::uint64_t y) {
    return raster::Rgb{static_cast<float>(x) / 4, static_cast<float>(y) / 4, static_cast<float>(x + 10 * y) / 4};
  });
}

// What a file stores of a picture.
Picture stored(const Picture& p) {
  // Passing each channel through to_f16 and back gives the very floats a factor 1 read returns, so
  // tests can ask for exact equality instead of a tolerance, even for NaN, infinities and values
  // that get rounded.
  return p.map([](const raster::Rgb& px) {
    raster::Rgb out;
    for (std::size_t c = 0; c < 3; ++c) out[c] = product::from_f16(product::to_f16(px[c]));
    return out;
  });
}

Bytes file_bytes(const std::filesystem::path& p) {
  const std::string s = base::testing::read_file(p);
  return Bytes(s.begin(), s.end());
}

// Rebuilds the whole text message() gives for an Unusable error, so one string comparison checks
// the kind and the reason together.
std::string unusable(std::string_view why) { return "not a usable denoised picture: " + std::string(why); }

template <class T>
std::string message_of(const std::expected<T, ProductError>& r) {
  // error() may be called only when the result holds an error. The placeholder lets a comparison
  // with an expected message fail readably when the call succeeded.
  return r ? std::string("(no error)") : r.error().message();
}

// MemoryReader: read_start over bytes in memory.
class MemoryReader final : public product::ByteReader {
 public:
  explicit MemoryReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<void, ProductError> read_exact(std::span<std::uint8_t> out) override {
    // at_ never passes the size, so the subtraction cannot wrap below zero. A short source fails
    // before anything is copied, and at_ stays where it was.
    if (bytes_.size() - at_ < out.size()) return std::unexpected(ProductError::io("short"));
    std::memcpy(out.data(), bytes_.data() + at_, out.size());
    at_ += out.size();
    return {};
  }
  // After read_start succeeds this is the offset of the first strip's data, which the tests use to
  // find strips inside the file.
  std::size_t at() const { return at_; }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

void put32(Bytes& b, std::uint32_t v) {
  // Low byte first, whatever the byte order of the machine: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// handmade: a file start with the given version bytes, header text and
// strip table, followed by `data`.
Bytes handmade(std::string_view header, std::array<std::uint8_t, 4> version = {1, 0, 0, 0},
               std::vector<std::pair<std::uint32_t, std::uint32_t>> table = {{0, 0}}, const Bytes& data = {}) {
  // The magic and the four version bytes come first, then the length taken from the header text
  // itself, so a case can vary the text without making the length wrong. The default table has one
  // entry, which suits pictures of up to 128 rows; taller ones must pass their own.
  Bytes b{'Z', 'V', 'D', 'N', version[0], version[1], version[2], version[3]};
  put32(b, static_cast<std::uint32_t>(header.size()));
  b.insert(b.end(), header.begin(), header.end());
  // The comma keeps both calls in the loop body and in order: the length first, then the CRC.
  for (const auto& [len, crc] : table) put32(b, len), put32(b, crc);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes deflated(const Bytes& raw) {
  z_stream z{};
  // Negative window bits make zlib emit a raw DEFLATE stream without its own header and checksum,
  // which is the form strips have in the file.
  deflateInit2(&z, 3, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // With deflateBound bytes of room a single Z_FINISH call completes the stream, so no output loop
  // is needed. The buffer is then cut to the count of bytes really produced.
  Bytes out(deflateBound(&z, raw.size()));
  z.next_in = const_cast<std::uint8_t*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t crc_bytes(const Bytes& b) { return static_cast<std::uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size()))); }

// reference_reduce: the block means of the window of `p` (doubles).
Picture reference_reduce(const Picture& p, const std::optional<Window>& window, std::uint64_t f) {
  const Window w = window.value_or(Window{0, 0, p.width, p.height});
  // With a window the division rounds down, without one it rounds up. For factor 3, a window 7
  // wide gives 7 / 3 = 2 columns, while a whole picture 10 wide gives (10 + 2) / 3 = 4, the last
  // from a partial block. f must be at least 1.
  const std::uint64_t ow = window ? w.width / f : (w.width + f - 1) / f;
  const std::uint64_t oh = window ? w.height / f : (w.height + f - 1) / f;
  // The end of the source area: the last full block with a window, the picture's edge without one.
  // A window at x = 1, 7 wide, with factor 3 ends at 1 + 3 · 2 = 7, so column 7 is left out.
  const std::uint64_t xe = window ? w.x + f * ow : w.x + w.width, ye = window ? w.y + f * oh : w.y + w.height;
  return Picture::from_fn(ow, oh, [&](std::uint64_t j, std::uint64_t r) {
    double s[3] = {0, 0, 0};
    std::uint64_t n = 0;
    // The upper bounds clip blocks at the edge and n counts the pixels really added, so a partial
    // block is divided by its own size and not by f · f.
    for (std::uint64_t y = w.y + r * f; y < std::min(ye, w.y + (r + 1) * f); ++y)
      for (std::uint64_t x = w.x + j * f; x < std::min(xe, w.x + (j + 1) * f); ++x, ++n)
        for (int c = 0; c < 3; ++c) s[c] += p.get(x, y)[c];
    return raster::Rgb{static_cast<float>(s[0] / n), static_cast<float>(s[1] / n), static_cast<float>(s[2] / n)};
  });
}

void expect_near(const Picture& got, const Picture& want, const std::string& what) {
  // The sizes are checked first because the loop indexes both pixel lists together. A failing
  // ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(got.width, want.width) << what;
  ASSERT_EQ(got.height, want.height) << what;
  // The tolerance grows with the value, as float rounding does: 0.0001 near zero, about 0.01 for a
  // value of 100.
  for (std::size_t i = 0; i < got.pixels.size(); ++i)
    for (int c = 0; c < 3; ++c)
      ASSERT_NEAR(got.pixels[i][c], want.pixels[i][c], 1e-4 * (1 + std::abs(want.pixels[i][c])))
          << what << " pixel " << i << " channel " << c;
}

// Sends chosen floats to a half and back, then walks the 65536 codes. Half floats just above 1 are
// 2^-10 apart, so 1 + 2^-11 lies midway between codes 0x3C00 and 0x3C01 and goes down to the even
// one, while 1 + 3 · 2^-11 lies between 0x3C01 and 0x3C02 and goes up.
TEST(DenoisedPicture, HalfFloats) {
  const float tiny = std::ldexp(1.0f, -24);
  const struct {
    float value, back;
  } cases[] = {
      {std::nanf(""), 0.0f},
      {std::numeric_limits<float>::infinity(), 65504.0f},
      {-std::numeric_limits<float>::infinity(), -65504.0f},
      {1'000'000.0f, 65504.0f},
      {65519.0f, 65504.0f},  // would round to infinity: held
      {65535.0f, 65504.0f},
      {-70000.0f, -65504.0f},
      {1.0f, 1.0f},
      {0.5f, 0.5f},
      {-0.375f, -0.375f},
      {1.0f + std::ldexp(1.0f, -11), 1.0f},                             // a tie goes to the even neighbour
      {1.0f + 3 * std::ldexp(1.0f, -11), 1.0f + std::ldexp(1.0f, -9)},  // … upwards here
      {std::ldexp(1.0f, -14), std::ldexp(1.0f, -14)},                  // the smallest normal
      {tiny, tiny},                                                     // the smallest subnormal
      {3 * tiny, 3 * tiny},
      {1.5f * tiny, 2 * tiny},  // a tie between subnormals
      {0.5f * tiny, 0.0f},      // half the smallest subnormal rounds to zero
      {0.75f * tiny, tiny},
      {std::ldexp(1.0f, -26), 0.0f},
      {std::numeric_limits<float>::denorm_min(), 0.0f},
  };
  for (const auto& c : cases)
    EXPECT_EQ(product::from_f16(product::to_f16(c.value)), c.back) << c.value;
  // The code is compared and not the float, since -0.0f == 0.0f would hide a lost sign.
  EXPECT_EQ(product::to_f16(-0.0f), 0x8000);
  EXPECT_EQ(product::to_f16(std::nanf("")), 0);
  EXPECT_EQ(product::from_f16(0x7C00), 65504.0f);   // a half infinity
  EXPECT_EQ(product::from_f16(0xFE00), -65504.0f);  // a half NaN
  // Every finite code reads back to a value that stores as the same code,
  // and the shared table holds exactly those values.
  const auto table = product::f16_table();
  for (std::uint32_t code = 0; code < 65536; ++code) {
    const auto c = static_cast<std::uint16_t>(code);
    // Comparing bit patterns tells -0 from +0, which a float comparison would not.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(table[code]), std::bit_cast<std::uint32_t>(product::from_f16(c)));
    // Exponent 31 marks infinities and NaNs. They read as ±65504, which stores as 0x7BFF or
    // 0xFBFF, so these codes cannot come back unchanged and are left out of the round trip.
    if (((code >> 10) & 0x1F) == 31) continue;
    ASSERT_EQ(product::to_f16(product::from_f16(c)), c) << code;
  }
}

// Takes a written file apart by hand before trusting the library's own reader with it: the start,
// the exact header text, the first strip's CRC and its inflated planes. A mistake made alike by
// the writer and the reader would pass a plain round trip but not this. The heights 128 and 129
// stand on either side of the step from one strip to two.
TEST(DenoisedPicture, RoundTripsAndLayout) {
  base::testing::TempDir dir;
  const struct {
    std::uint64_t w, h, strips;
  } cases[] = {{1, 1, 1}, {3, 128, 1}, {5, 129, 2}, {17, 300, 3}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
    Picture p = grid(c.w, c.h);
    // The first pixel gets a NaN, an infinity and a value too large for a half, so the replacement
    // rules are tested in the file as well as in the conversion functions.
    p.pixels[0] = {std::nanf(""), -std::numeric_limits<float>::infinity(), 1e9f};
    const auto path = dir / (what + ".zvdn");
    ASSERT_TRUE(product::write(path, p, "key-" + what)) << what;
    EXPECT_FALSE(std::filesystem::exists(dir / (what + ".tmp"))) << what;

    const Bytes bytes = file_bytes(path);
    MemoryReader in(bytes);
    auto start = product::read_start(in);
    ASSERT_TRUE(start) << message_of(start);
    EXPECT_EQ(start->header, (product::Header{c.w, c.h, 128, "key-" + what}));
    EXPECT_EQ(start->strips.size(), c.strips) << what;
    EXPECT_EQ(start->total, bytes.size()) << what;
    const std::string header = R"({"width":)" + std::to_string(c.w) + R"(,"height":)" + std::to_string(c.h) +
                               R"(,"strip":128,"key":"key-)" + what + R"("})";
    // The header text starts at byte 12, after the magic, the version and the length, four bytes
    // each. The comparison is exact, so the order of the fields and the absence of spaces are part
    // of what is tested.
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 12 + static_cast<std::ptrdiff_t>(header.size())), header);
    // Each strip has 8 bytes in the table, four of length and four of CRC, and the strip data
    // follows at once.
    EXPECT_EQ(in.at(), 12 + header.size() + 8 * c.strips);
    // Each strip inflates to its six planes; the first plane byte is the
    // low byte of the first pixel's red.
    const auto& s0 = start->strips[0];
    const Bytes first(bytes.begin() + static_cast<std::ptrdiff_t>(in.at()),
                      bytes.begin() + static_cast<std::ptrdiff_t>(in.at() + s0.length));
    EXPECT_EQ(crc_bytes(first), s0.crc);
    // One byte more than the planes need: a stream that is too long would write into it and make
    // total_out differ from the expected size. For 5x129 the first strip has 6 · 128 · 5 = 3840
    // bytes.
    Bytes planes(6 * std::min<std::uint64_t>(c.h, 128) * c.w + 1);
    uLongf n = planes.size();
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = const_cast<std::uint8_t*>(first.data());
    z.avail_in = static_cast<uInt>(first.size());
    z.next_out = planes.data();
    z.avail_out = static_cast<uInt>(n);
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.total_out, planes.size() - 1) << what;
    inflateEnd(&z);
    // With a single pixel each plane is one byte. Red NaN is stored as 0x0000, green minus
    // infinity as 0xFBFF (-65504) and blue 1e9 as 0x7BFF (65504), which gives 00 00, FF FB, FF 7B
    // with the low byte first.
    if (c.w * c.h == 1) {
      EXPECT_EQ(Bytes(planes.begin(), planes.begin() + 6), (Bytes{0, 0, 0xFF, 0xFB, 0xFF, 0x7B}));
    }

    auto back = product::read(path, "key-" + what, 1);
    ASSERT_TRUE(back) << message_of(back);
    EXPECT_EQ(*back, stored(p)) << what;
    EXPECT_EQ(back->pixels[0], (raster::Rgb{0.0f, -65504.0f, 65504.0f}));
    EXPECT_TRUE(product::is_current(path, "key-" + what));
    auto h = product::read_header_at(path);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->key, "key-" + what);
  }
}

// Each refused picture breaks one rule: an empty side, a side one above 131072, 100,010,000 pixels
// against a limit of 100,000,000, and 15 pixels for a 4x4 size. A refusal must leave neither the
// file nor its temporary sibling. The last picture sits exactly on the side limit and must be
// accepted.
TEST(DenoisedPicture, WritingRefusesUnusableSizes) {
  base::testing::TempDir dir;
  const auto path = dir / "x.zvdn";
  std::vector<Picture> refused;
  refused.push_back(Picture{{}, 0, 5});
  refused.push_back(Picture::filled(131073, 1, {0, 0, 0}));
  refused.push_back(Picture{{}, 10000, 10001});  // refused before the pixels are looked at
  Picture odd = Picture::filled(4, 4, {0, 0, 0});
  odd.pixels.pop_back();
  refused.push_back(std::move(odd));
  for (const auto& p : refused) {
    auto r = product::write(path, p, "k");
    EXPECT_EQ(message_of(r), unusable("the picture has no usable size")) << p.width << "x" << p.height;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.tmp"));
  }
  const Picture wide = Picture::filled(131072, 1, {0.25f, 0.5f, 1.0f});
  ASSERT_TRUE(product::write(path, wide, "k"));
  auto back = product::read(path, "k", 1);
  ASSERT_TRUE(back);
  // The three values are exact half floats, so the picture can be compared without stored().
  EXPECT_EQ(*back, wide);
}

TEST(DenoisedPicture, StartChecks) {
  const std::string good = R"({"width":3,"height":2,"strip":128,"key":"k"})";
  // The cases come in pairs on both sides of a limit: a header padded with spaces to 4096 or 4097
  // bytes, and a strip length of 3 · 1536 + 4096 or one more for width 3. The picture of 10001
  // rows gets 79 table entries (10001 / 128 rounded up), so its start is complete and the refusal
  // comes from the size.
  const struct {
    Bytes bytes;
    std::string error;  // empty: read
  } cases[] = {
      {handmade(good), ""},
      {handmade(good, {1, 0xFF, 0xFF, 0xFF}), ""},
      {handmade(good, {2, 0, 0, 0}), unusable("not a denoised picture of this version")},
      {handmade(good, {0, 1, 0, 0}), unusable("not a denoised picture of this version")},
      {handmade(good + std::string(4096 - good.size(), ' ')), ""},
      {handmade(good + std::string(4097 - good.size(), ' ')), unusable("the header is too large")},
      {handmade(R"({"key":"k","strip":128,"height":2,"width":3,"made":{"by":[1,2]}})"), ""},
      {handmade(R"({"width":3,"height":2,"strip":64,"key":"k"})"), unusable("the size is not usable")},
      {handmade(R"({"width":0,"height":2,"strip":128,"key":"k"})"), unusable("the size is not usable")},
      {handmade(R"({"width":131073,"height":2,"strip":128,"key":"k"})"), unusable("the size is not usable")},
      {handmade(R"({"width":10000,"height":10001,"strip":128,"key":"k"})", {1, 0, 0, 0}, std::vector(79, std::pair<std::uint32_t, std::uint32_t>{0, 0})),
       unusable("the size is not usable")},
      {handmade(R"({"width":3,"height":2,"strip":128,"key":"k"})", {1, 0, 0, 0}, {{3 * 1536 + 4097, 0}}),
       unusable("a strip is larger than it can be")},
      {handmade(R"({"width":3,"height":2,"strip":128,"key":"k"})", {1, 0, 0, 0}, {{3 * 1536 + 4096, 0}}), ""},
      {handmade(good, {1, 0, 0, 0}, {}), "the denoised picture could not be read or written: short"},
      {Bytes{'Z', 'V', 'D', 'N', 1, 0}, "the denoised picture could not be read or written: short"},
  };
  for (const auto& c : cases) {
    MemoryReader in(c.bytes);
    auto start = product::read_start(in);
    if (c.error.empty()) {
      EXPECT_TRUE(start) << message_of(start);
    } else {
      EXPECT_EQ(message_of(start), c.error) << std::string(c.bytes.begin() + 12, c.bytes.end());
    }
  }
  // Header texts the JSON reader refuses: its own message.
  const std::pair<std::string, std::string> json_cases[] = {
      {R"({"width":3,"height":2,"strip":128})", "missing field `key`"},
      {R"({"width":3,"width":3,"height":2,"strip":128,"key":"k"})", "duplicate field `width`"},
      {R"([3,2,128,"k"])", ""},
      {R"({"width":3,"height":2,"strip":128,"key":"k"} x)", "trailing characters"},
      {R"({"width":-3,"height":2,"strip":128,"key":"k"})", ""},
  };
  for (const auto& [text, part] : json_cases) {
    // handmade writes the true length of the text and a table entry after it, so a refusal comes
    // from the header text and not from a short source.
    MemoryReader in(handmade(text));
    auto start = product::read_start(in);
    ASSERT_FALSE(start) << text;
    EXPECT_EQ(start.error().kind(), ProductError::Kind::Unusable) << text;
    EXPECT_NE(start.error().message().find(part), std::string::npos) << start.error().message();
  }
}

TEST(DenoisedPicture, ErrorTexts) {
  const std::pair<ProductError, const char*> cases[] = {
      {ProductError::io("No such file or directory"),
       "the denoised picture could not be read or written: No such file or directory"},
      {ProductError::unusable("strip 3 is damaged"), "not a usable denoised picture: strip 3 is damaged"},
      {ProductError::out_of_date(), "the denoised picture is out of date"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(DenoisedPicture, LengthKeyAndMissingFiles) {
  base::testing::TempDir dir;
  const auto path = dir / "p.zvdn";
  // 130 rows make two strips, the second of two rows, so the length check has to add up more than
  // one table entry.
  ASSERT_TRUE(product::write(path, grid(6, 130), "key"));
  const Bytes good = file_bytes(path);

  // A wrong key; a missing file.
  EXPECT_EQ(message_of(product::read(path, "other", 1)), "the denoised picture is out of date");
  // This key has the right length and differs in its last letter, and the "ke" below is a mere
  // beginning of the right one. A comparison of lengths or of prefixes alone would let one of them
  // through.
  EXPECT_EQ(message_of(product::read_window(path, "kez", Window{0, 0, 2, 2}, 1)), "the denoised picture is out of date");
  EXPECT_FALSE(product::is_current(path, "other"));
  EXPECT_FALSE(product::is_current(path, "ke"));
  const auto gone = dir / "gone.zvdn";
  auto missing = product::read(gone, "key", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ProductError::Kind::Io);
  EXPECT_FALSE(product::is_current(gone, "key"));
  EXPECT_FALSE(product::read_header_at(gone));

  // One byte more or less: the reads and the check refuse, the header
  // still reads.
  for (int delta : {+1, -1}) {
    Bytes b = good;
    if (delta > 0) b.push_back(0);
    else b.pop_back();
    base::testing::write_file(path, b);
    EXPECT_EQ(message_of(product::read(path, "key", 1)), unusable("the file is not the length its header says"));
    EXPECT_FALSE(product::is_current(path, "key"));
    EXPECT_TRUE(product::read_header_at(path)) << delta;
  }
  // Cut inside the header.
  base::testing::write_file(path, Bytes(good.begin(), good.begin() + 20));
  // The 20 bytes hold the 12 fixed ones and 8 of the header text, so the reader runs out inside
  // the header. That counts as a failed read (Io) and not as an unusable file.
  auto cut = product::read_header_at(path);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ProductError::Kind::Io);
}

TEST(DenoisedPicture, DamagedStrips) {
  base::testing::TempDir dir;
  const auto path = dir / "p.zvdn";
  const Picture p = grid(5, 600);  // strips 0 to 4
  ASSERT_TRUE(product::write(path, p, "k"));
  Bytes b = file_bytes(path);
  MemoryReader in(b);
  auto start = product::read_start(in);
  ASSERT_TRUE(start);
  // Strips lie back to back without any index of offsets, so strip 3 is found by adding the
  // lengths of strips 0 to 2 to the end of the table.
  std::size_t at = in.at();
  for (int s = 0; s < 3; ++s) at += start->strips[static_cast<std::size_t>(s)].length;
  // XOR with a non-zero value surely changes the byte, and a CRC-32 detects any change confined to
  // one byte, so strip 3 must be refused.
  b[at + start->strips[3].length / 2] ^= 0x5A;
  base::testing::write_file(path, b);

  // Strip 3 holds rows 384 to 511. Windows that end at row 384 (300 + 84) or start at row 512
  // avoid it and must read; one that takes in row 384 or row 511 must fail. This pins down that a
  // window read depends on the strips it touches and no others.
  const struct {
    std::optional<Window> window;
    bool damaged;
  } cases[] = {
      {std::nullopt, true},
      {Window{0, 0, 5, 384}, false},
      {Window{1, 300, 3, 84}, false},
      {Window{0, 383, 5, 2}, true},
      {Window{0, 511, 1, 1}, true},
      {Window{0, 512, 5, 88}, false},
  };
  for (const auto& c : cases) {
    auto r = product::read_window(path, "k", c.window, 1);
    const std::string what = c.window ? std::to_string(c.window->y) + "+" + std::to_string(c.window->height) : "all";
    if (c.damaged) {
      EXPECT_EQ(message_of(r), unusable("strip 3 is damaged")) << what;
    } else {
      ASSERT_TRUE(r) << what << ": " << message_of(r);
      // The window may be dereferenced here because the one case without a window is among the
      // damaged ones. A new undamaged case needs a window too.
      EXPECT_EQ(*r, stored(p).crop(c.window->x, c.window->y, c.window->width, c.window->height)) << what;
    }
  }

  // Streams with a matching CRC that inflate wrongly (a 1 × 1 picture
  // needs exactly 6 bytes).
  const std::string one = R"({"width":1,"height":1,"strip":128,"key":"k"})";
  // The low three bits of the first byte announce a final block of type 3, which DEFLATE reserves,
  // so inflating fails at once.
  const Bytes junk{0xFF, 0xFF, 0xFF, 0xFF};
  // Without its last byte the stream never reaches its end mark, although its table length and CRC
  // will match the shortened data.
  const Bytes cut_stream = [] {
    Bytes d = deflated(Bytes(6, 1));
    d.pop_back();
    return d;
  }();
  // The right size is one byte for each of the six planes. Sizes 5 and 7 test one byte too few and
  // too many, and 4000 zeros test a tiny stream that expands far beyond the strip.
  const struct {
    Bytes stream;
    std::string error;
  } streams[] = {
      {deflated(Bytes(6, 0)), ""},
      {deflated(Bytes(5, 0)), unusable("strip 0 has the wrong size")},
      {deflated(Bytes(7, 0)), unusable("strip 0: the data is larger than the strip")},
      {deflated(Bytes(4000, 0)), unusable("strip 0: the data is larger than the strip")},
      {junk, unusable("strip 0: ")},
      {cut_stream, unusable("strip 0: ")},
  };
  for (const auto& s : streams) {
    base::testing::write_file(path, handmade(one, {1, 0, 0, 0}, {{static_cast<std::uint32_t>(s.stream.size()), crc_bytes(s.stream)}}, s.stream));
    auto r = product::read(path, "k", 1);
    if (s.error.empty()) {
      EXPECT_TRUE(r) << message_of(r);
    } else {
      EXPECT_TRUE(message_of(r).starts_with(s.error)) << message_of(r);
      // For the streams where only the start of the text is fixed, this makes sure that a reason
      // follows it.
      EXPECT_GT(message_of(r).size(), unusable("strip 0: ").size());
    }
  }
}

TEST(DenoisedPicture, ReducedReadsAndWindows) {
  base::testing::TempDir dir;
  const auto path = dir / "ten.zvdn";
  const Picture ten = grid(10, 10);
  ASSERT_TRUE(product::write(path, ten, "k"));

  auto three = product::read(path, "k", 3);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->width, 4u);
  ASSERT_EQ(three->height, 4u);
  expect_near(*three, reference_reduce(ten, std::nullopt, 3), "factor 3");
  // The bottom right block covers 1 × 1 pixels, so its mean must be that pixel exactly. Dividing
  // by 9 would give a ninth of it.
  EXPECT_EQ(three->get(3, 3), ten.get(9, 9));  // the single picture pixel
  EXPECT_FLOAT_EQ(three->get(3, 0)[0], 9.0f / 4);  // 3 rows × 1 column of x = 9

  auto win = product::read_window(path, "k", Window{1, 1, 7, 7}, 3);
  ASSERT_TRUE(win);
  EXPECT_EQ(win->width, 2u);
  expect_near(*win, reference_reduce(ten, Window{1, 1, 7, 7}, 3), "window 1,1,7,7");
  EXPECT_FLOAT_EQ(win->get(1, 1)[0], 5.0f / 4);  // columns 4..6

  // Windows are judged against the 10x10 picture: 5 + 6 and 9 + 2 reach past 10, and 2 / 3 leaves
  // no block. In the last case x + width wraps round to 1 in 64 bits, so a check that just adds
  // the two would accept it.
  const struct {
    Window w;
    std::uint32_t f;
    const char* error;
  } refusals[] = {
      {{0, 0, 2, 8}, 3, "the window is smaller than one block"},
      {{0, 0, 8, 2}, 3, "the window is smaller than one block"},
      {{5, 0, 6, 4}, 1, "the window does not lie inside the picture"},
      {{0, 0, 0, 4}, 1, "the window does not lie inside the picture"},
      {{0, 0, 4, 0}, 1, "the window does not lie inside the picture"},
      {{0, 9, 4, 2}, 1, "the window does not lie inside the picture"},
      {{std::numeric_limits<std::uint64_t>::max(), 0, 2, 2}, 1, "the window does not lie inside the picture"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(message_of(product::read_window(path, "k", r.w, r.f)), unusable(r.error)) << r.w.x << "," << r.w.y;

  // Factor 0 is 1; above 4096 is 4096.
  EXPECT_EQ(*product::read(path, "k", 0), *product::read(path, "k", 1));
  auto huge = product::read(path, "k", 5000);
  ASSERT_TRUE(huge);
  EXPECT_EQ(*huge, *product::read(path, "k", 4096));
  // Any factor of 10 or more covers this picture with a single partial block, so the reference may
  // use 10 in place of 4096.
  expect_near(*huge, reference_reduce(ten, std::nullopt, 10), "one block");

  // Windows and factors across strip boundaries, against the reference.
  const auto tall_path = dir / "tall.zvdn";
  const Picture tall = stored(grid(37, 700));
  ASSERT_TRUE(product::write(tall_path, tall, "t"));
  // The windows are placed so that blocks cross strip boundaries: from y = 120 with factor 3, one
  // block takes rows 126 to 128, half in strip 0 and half in strip 1, and the 9x9 window is a
  // single block over rows 250 to 258, across row 256.
  const struct {
    std::optional<Window> w;
    std::uint32_t f;
  } reads[] = {
      {std::nullopt, 1},           {std::nullopt, 2},          {std::nullopt, 7},          {std::nullopt, 700},
      {Window{0, 127, 37, 2}, 1},  {Window{36, 699, 1, 1}, 1}, {Window{3, 120, 20, 300}, 3},
      {Window{0, 0, 37, 700}, 5},  {Window{5, 250, 9, 9}, 9},  {Window{1, 1, 35, 698}, 4},
  };
  for (const auto& r : reads) {
    const std::string what = "factor " + std::to_string(r.f) + (r.w ? " window y " + std::to_string(r.w->y) : "");
    auto got = product::read_window(tall_path, "t", r.w, r.f);
    ASSERT_TRUE(got) << what << ": " << message_of(got);
    expect_near(*got, reference_reduce(tall, r.w, r.f), what);
    // At factor 1 nothing is averaged, and the picture already went through stored(), so the
    // window must match exactly and not just nearly.
    if (r.f == 1 && r.w) {
      EXPECT_EQ(*got, tall.crop(r.w->x, r.w->y, r.w->width, r.w->height)) << what;
    }
  }

  // Reads of more strips than one batch decodes at once: blocks that
  // straddle the batch boundary at row 1024.
  const auto taller_path = dir / "taller.zvdn";
  const Picture taller = stored(grid(5, 1100));
  ASSERT_TRUE(product::write(taller_path, taller, "t"));
  // With factor 3 one block takes rows 1023 to 1025. With factor 5 from row 1000 one takes 1020 to
  // 1024, and with factor 2 from row 5 one takes 1023 and 1024. Each needs its sum carried from
  // one batch to the next.
  const struct {
    std::optional<Window> w;
    std::uint32_t f;
  } long_reads[] = {
      {std::nullopt, 1}, {std::nullopt, 3}, {Window{0, 1000, 5, 100}, 5}, {Window{1, 1020, 3, 8}, 1},
      {Window{0, 5, 5, 1095}, 2},
  };
  for (const auto& r : long_reads) {
    const std::string what = "tall factor " + std::to_string(r.f) + (r.w ? " window y " + std::to_string(r.w->y) : "");
    auto got = product::read_window(taller_path, "t", r.w, r.f);
    ASSERT_TRUE(got) << what << ": " << message_of(got);
    expect_near(*got, reference_reduce(taller, r.w, r.f), what);
  }

  // The same floats whatever the number of threads.
  const auto many_path = dir / "many.zvdn";
  const Picture many = Picture::from_fn(900, 1100, [](std::uint64_t x, std::uint64_t y) {
    return raster::Rgb{std::sin(0.37f * static_cast<float>(x)) * 3, std::cos(0.11f * static_cast<float>(x * y)),
                       0.001f * static_cast<float>(y)};
  });
  ASSERT_TRUE(product::write(many_path, many, "m"));
  const Bytes written = file_bytes(many_path);
  auto wide = product::read_window(many_path, "m", Window{7, 3, 890, 1090}, 3);
  ASSERT_TRUE(wide);
  {
    // The limit object lives to the end of this block, so it covers the second write and the
    // second read, which are compared with the results made before it. Equality is exact: adding
    // floats in an order that depends on the threads could fail here.
    base::ThreadLimit one(1);
    ASSERT_TRUE(product::write(many_path, many, "m"));
    EXPECT_EQ(file_bytes(many_path), written);
    auto single = product::read_window(many_path, "m", Window{7, 3, 890, 1090}, 3);
    ASSERT_TRUE(single);
    EXPECT_EQ(*single, *wide);
  }
}

// Damaged files of every kind end in an error or in a picture of the size
// asked for, never in a crash (a few hundred random edits of a small file).
TEST(DenoisedPicture, RandomDamageIsRefusedCleanly) {
  base::testing::TempDir dir;
  const auto path = dir / "p.zvdn";
  ASSERT_TRUE(product::write(path, grid(9, 140), "key"));
  const Bytes good = file_bytes(path);
  // The seed is fixed and the standard defines this generator's sequence, so each run makes the
  // same edits and a failure can be repeated.
  std::mt19937_64 rng(7);
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    Bytes b = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 2: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: b.resize(at); break;
      }
      // The cut may leave nothing, and the next edit computes rng() % b.size(), which would then
      // divide by zero.
      if (b.empty()) b.push_back(0);
    }
    base::testing::write_file(path, b);
    (void)product::is_current(path, "key");
    (void)product::read_header_at(path);
    auto whole = product::read(path, "key", 1);
    auto part = product::read_window(path, "key", Window{1, 100, 7, 39}, 2);
    if (whole) {
      EXPECT_EQ(whole->pixels.size(), whole->width * whole->height);
    } else {
      ++refused;
    }
    if (part) {
      // The window is 7 × 39 with factor 2: 7 / 2 = 3 columns and 39 / 2 = 19 rows, whatever else
      // the damaged file holds.
      EXPECT_EQ(part->width * part->height, 3u * 19u);
    }
  }
  // Not every round has to be refused, since an edit can hit a version byte that readers ignore or
  // write back the value already there. The floor catches a reader that lets damage pass.
  EXPECT_GT(refused, 300);
}

TEST(DenoisedPicture, Blending) {
  const Picture denoised = Picture::filled(3, 2, {1.0f, 2.0f, 4.0f});
  const Picture developed = Picture::filled(3, 2, {0.0f, 1.0f, 2.0f});
  const float inf = std::numeric_limits<float>::infinity();
  // Amounts outside 0..1 are clamped, so 1.5 acts as 1, but an infinite amount counts as 0 and not
  // as 1. The finite test must therefore come before the clamp.
  const struct {
    float amount;
    raster::Rgb want;
  } cases[] = {
      {0.5f, {0.5f, 1.5f, 3.0f}}, {0.0f, {0.0f, 1.0f, 2.0f}},  {1.0f, {1.0f, 2.0f, 4.0f}},
      {1.5f, {1.0f, 2.0f, 4.0f}}, {-0.2f, {0.0f, 1.0f, 2.0f}}, {std::nanf(""), {0.0f, 1.0f, 2.0f}},
      {inf, {0.0f, 1.0f, 2.0f}},  {-inf, {0.0f, 1.0f, 2.0f}},
  };
  for (const auto& c : cases) {
    Picture d = developed;
    EXPECT_TRUE(product::blend(d, denoised, c.amount));
    for (const auto& px : d.pixels) EXPECT_EQ(px, c.want) << c.amount;
  }
  Picture d = developed;
  // 2x3 has the same six pixels as 3x2, so comparing pixel counts alone would wrongly accept it.
  EXPECT_FALSE(product::blend(d, Picture::filled(2, 3, {1, 1, 1}), 0.5f));
  EXPECT_FALSE(product::blend(d, Picture::filled(3, 3, {1, 1, 1}), 0.5f));
  EXPECT_EQ(d, developed);
}

// sweep: a picture whose components run over the whole float range (every
// exponent, both signs, subnormals, infinities and NaNs) in a scattered
// order, with runs of equal values the compressor can find.
Picture sweep(std::uint64_t w, std::uint64_t h) {
  Picture p = Picture::filled(w, h, {0, 0, 0});
  std::uint32_t k = 0;
  for (auto& px : p.pixels) {
    for (float& c : px) {
      // Four components in five take k times an odd constant modulo 2^32, which never repeats for
      // different k and scatters over the bit patterns. Every fifth lies at most 1023 float steps
      // above 0.5. Half floats there are 8192 float steps apart, so these all store as 0.5 and
      // give the compressor something to match.
      const std::uint32_t bits = k % 5 == 4 ? 0x3F000000u + (k / 16) % 1024 : k * 0x9E3779B1u;
      c = std::bit_cast<float>(bits);
      ++k;
    }
  }
  return p;
}

std::uint64_t fnv(const Bytes& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  // FNV-1a: the byte is mixed in before the multiplication, which wraps in 64 bits. The order
  // matters, as swapping the two steps gives other hashes than those in the table.
  for (const std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// The files keep their bytes: pictures of one to four strips, over every
// kind of float.
TEST(DenoisedPicture, FilesKeepTheirBytes) {
  base::testing::TempDir dir;
  // The hash covers the whole file, so it depends on the header text, the rounding, the order of
  // the planes and the exact output of the compressor. A compressor that packs the same data
  // differently changes it even though the file still reads back correctly. 385 rows are three
  // full strips and one row more.
  const struct {
    std::uint64_t w, h, want;
  } cases[] = {{1, 1, 0xca36233aa6ad33a8},
               {37, 128, 0x9091913a6a199af4},
               {129, 300, 0x641f896149b3912a},
               {600, 385, 0xbb2100021dac98df}};
  for (const auto& c : cases) {
    const auto path = dir / "p.zvdn";
    ASSERT_TRUE(product::write(path, sweep(c.w, c.h), "k"));
    const std::uint64_t got = fnv(file_bytes(path));
    EXPECT_EQ(got, c.want) << std::hex << got << std::dec << " for " << c.w << "x" << c.h;
  }
}

// A picture written while it is made: rows copied in and handed on in
// steps of any size, with any number of threads, give the file write()
// makes; a writer dropped before it finishes leaves the path as it was and
// no temporary file.
TEST(DenoisedPicture, WritingWhileThePictureIsMade) {
  base::testing::TempDir dir;
  const std::uint64_t w = 300, h = 1000;
  const Picture p = sweep(w, h);
  ASSERT_TRUE(product::write(dir / "whole.zvdn", p, "k"));
  const Bytes want = file_bytes(dir / "whole.zvdn");
  const auto path = dir / "made.zvdn";
  for (const unsigned threads : {0u, 1u, 3u}) {
    // Steps of 1 and 77 end inside strips, 128 ends on their boundaries and 1000 hands over the
    // whole picture at once.
    for (const std::uint64_t step : {1u, 77u, 128u, 1000u}) {
      // The picture starts as zeros, so a strip read before its rows were declared final would
      // differ from the expected file. It is declared before the writer and so destroyed after it,
      // as the writer reads from it while it lives.
      Picture made = Picture::filled(w, h, {0, 0, 0});
      auto writer = product::StripWriter::start(path, made, "k", threads);
      ASSERT_TRUE(writer) << message_of(writer);
      for (std::uint64_t y = 0; y < h; y += step) {
        const std::uint64_t end = std::min(h, y + step);
        // The rows must be in place before rows_ready announces them, because the writer's threads
        // may read them from that moment on.
        std::copy(p.pixels.begin() + static_cast<std::ptrdiff_t>(y * w),
                  p.pixels.begin() + static_cast<std::ptrdiff_t>(end * w),
                  made.pixels.begin() + static_cast<std::ptrdiff_t>(y * w));
        (*writer)->rows_ready(end);
        (*writer)->rows_ready(y);  // fewer rows than before: nothing changes
      }
      ASSERT_TRUE((*writer)->finish()) << threads << " threads, steps of " << step;
      EXPECT_EQ(file_bytes(path), want) << threads << " threads, steps of " << step;
      EXPECT_FALSE(std::filesystem::exists(dir / "made.tmp"));
    }
  }
  {
    // The key differs from the one in the finished file, so the byte comparison after the block
    // would notice if the dropped writer had replaced it.
    auto dropped = product::StripWriter::start(path, p, "other", 2);
    ASSERT_TRUE(dropped);
    (*dropped)->rows_ready(500);
    EXPECT_TRUE(std::filesystem::exists(dir / "made.tmp"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "made.tmp"));
  EXPECT_EQ(file_bytes(path), want);
  EXPECT_EQ(message_of(product::StripWriter::start(path, Picture{{}, 0, 5}, "k", 1)),
            unusable("the picture has no usable size"));
}

TEST(DenoisedPicture, WritingThroughATemporarySibling) {
  base::testing::TempDir dir;
  // Missing folders are made.
  const auto deep = dir / "a" / "b" / "p.zvdn";
  ASSERT_TRUE(product::write(deep, grid(2, 2), "one"));
  EXPECT_TRUE(product::is_current(deep, "one"));
  // Replacing a picture.
  ASSERT_TRUE(product::write(deep, grid(3, 3), "two"));
  EXPECT_TRUE(product::is_current(deep, "two"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "p.tmp"));
  // A name without an extension gets the temporary one added.
  ASSERT_TRUE(product::write(dir / "plain", grid(2, 2), "k"));
  EXPECT_TRUE(product::is_current(dir / "plain", "k"));

  // The rename fails (a non-empty folder stands at the path): an Io
  // error, no temporary file, the folder untouched.
  const auto blocked = dir / "blocked.zvdn";
  // A rename cannot replace a folder that has something in it, so the failure comes at the very
  // last step, after the temporary file has been written in full.
  std::filesystem::create_directories(blocked / "inside");
  auto r = product::write(blocked, grid(2, 2), "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProductError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
  // The folder cannot be made (a file is in the way).
  base::testing::write_file(dir / "file", std::string_view("x"));
  auto f = product::write(dir / "file" / "p.zvdn", grid(2, 2), "k");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), ProductError::Kind::Io);
  // What follows this prefix is the operating system's own text, which differs between platforms,
  // so it is not compared.
  EXPECT_TRUE(f.error().message().starts_with("the denoised picture could not be read or written: "));
}

}  // namespace
}  // namespace product_test
