// The export road: sharpening, metadata, encoding, placing, workers and
// whole batches of real files checked by other programs.
#include "engine/exporting/run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/ledger.hpp"
#include "base/panic.hpp"
#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/encode.hpp"
#include "codecs/testing.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/testing.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"

namespace engine::exports {
namespace {

using engine::testing::j;

// ---- helpers

// run_tool: what a command printed, its errors included.
std::string run_tool(const std::string& command) { return base::testing::run(command + " 2>&1"); }

std::string fs_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Asks the shell: `command -v` exits with 0 when it finds the name, and std::system hands that
// status back. Tests use it to skip, or leave out, the checks that need another program, so a
// machine without it does not report a failure.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A session holding one JPEG photo written into `dir`, 600 × 400, with
// a title, keywords, place and camera data; `hdr` turns on its HDR editing.
Session photo_session(const std::filesystem::path& dir, std::string name = "IMG_1.jpg", bool hdr = false) {
  // Red follows the column and green the row in whole-number steps: x = 300 gives 300 * 255 / 600
  // = 127, and the last column gives 254. Blue is 90 everywhere, so no pixel of the photo comes
  // near white; the watermark test relies on that when it counts white pixels.
  raster::Image<raster::Rgba8> img = raster::Image<raster::Rgba8>::from_fn(600, 400, [](std::uint64_t x, std::uint64_t y) {
    return raster::Rgba8{static_cast<std::uint8_t>(x * 255 / 600), static_cast<std::uint8_t>(y * 255 / 400), 90, 255};
  });
  auto bytes = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(img), 90, 0, {});
  const auto path = dir / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The file
  // is therefore complete before a test reads it or asks for its size.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  Session s;
  s.with_fs();
  // Photo 1 is the id the tests use to reach this JPEG. The catalogue does not measure the file
  // here, so the width, height and byte count set below have to agree with the picture just
  // written.
  auto p = catalog::testing::photo(1, path.string());
  p.width = 600;
  p.height = 400;
  p.file_size = bytes->size();
  p.rating = 4;
  p.meta.title = "Harbour";
  // City and GPS position are the two place fields the removeLocation checks look for; the title
  // and keywords must survive the same option.
  p.meta.city = "Lisbon";
  p.meta.gps = std::pair{38.7, -9.1};
  // The display name joins make and model, and the two are also stored apart. The metadata checks
  // expect "Google" and "Pixel" as separate tags, which tells a writer using the fields from one
  // using the display name.
  p.meta.camera = "Google Pixel";
  p.meta.make = "Google";
  p.meta.model = "Pixel";
  p.meta.copyright = " © Ana ";
  p.meta.keywords = {"Boats", "Places|Portugal"};
  if (hdr) {
    // The dereference copies the defaults, so turning HDR on changes this photo's settings and not
    // the shared default object.
    auto settings = *catalog::model::default_settings();
    settings.hdr.enabled = true;
    p.develop = catalog::model::make_settings(settings);
  }
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  return s;
}

// add_raw_photo: photo 2 of the session, the raw as the DNG IMG_2.dng in
// `dir`; with `camera_defaults` developed from the camera's defaults.
void add_raw_photo(Session& s, const std::filesystem::path& dir, const raw::RawImage& r, bool camera_defaults) {
  auto dng = raw::dngwrite::write_dng(r, {});
  // ASSERT_TRUE needs a function that returns void, which is why the helper hands nothing back. On
  // failure it leaves this helper alone: photo 2 is then missing from the catalogue while the
  // calling test carries on.
  ASSERT_TRUE(dng) << dng.error().message();
  const auto dng_path = dir / "IMG_2.dng";
  base::testing::write_file(dng_path, std::string_view(reinterpret_cast<const char*>(dng->data()), dng->size()));
  auto p = catalog::testing::photo(2, dng_path.string());
  p.file_size = dng->size();
  p.width = static_cast<std::uint32_t>(r.width), p.height = static_cast<std::uint32_t>(r.height);
  // The kind decides what may be exported: a DNG export of a photo that is not raw is refused, as
  // OriginalCopiesAndDng checks with the JPEG.
  p.kind = catalog::model::MediaKind::Raw;
  p.format = "DNG";
  // With `camera_defaults` false the photo keeps the develop settings that catalog::testing::photo
  // gave it.
  if (camera_defaults) p.develop = catalog::model::make_settings(p.camera_defaults());
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
}

// A finished export without any rendering: three bytes of content, a size of 3 × 1, and one
// single-byte sidecar for each extension named. Placing can then be tested by itself, since the
// paths depend on the names and not on the content.
Exported fake(const std::string& name, std::vector<std::string> sidecars = {}) {
  Exported e;
  e.file_name = name;
  e.bytes = {1, 2, 3};
  e.width = 3;
  e.height = 1;
  for (auto& s : sidecars) e.sidecars.emplace_back(s, std::vector<std::uint8_t>{9});
  return e;
}

// Puts a function where a real export holds its render work, so a test decides what a photo
// yields, how long it takes and whether it panics. Each such record claims to be photo 1.
// `estimate` is the memory the export says it needs, which the gate test uses to control what may
// run together.
PreparedExport hooked(std::string name, RunHook hook, std::uint64_t estimate = 0) {
  PreparedExport p;
  p.file_name = std::move(name);
  p.plan = std::move(hook);
  p.photo = PhotoId{1};
  p.estimate_bytes = estimate;
  return p;
}

// A file system in memory: what was written, what exists.
struct FakeFs {
  // Both the paths a test declares as existing and those written during the batch, so a later
  // photo sees the files of an earlier one as taken.
  std::set<std::string> files;
  // The paths in the order they were written, which a set would lose. The tests use it to show
  // that nothing was written, or just the files before a stop or a failure.
  std::vector<std::string> written;
  std::optional<std::string> fail_on;
  Writer writer() {
    // The function holds `this`, so the FakeFs has to stay in place and outlive the batch that
    // uses its writer. It drops the content and answers with the path it was given, which the
    // batch then reports as the result's path.
    return std::make_shared<WriteFn>([this](const std::string& p, const Content&) -> Written {
      if (fail_on && p.ends_with(*fail_on)) return std::unexpected(p + ": disk full");
      files.insert(p);
      written.push_back(p);
      return p;
    });
  }
  Exists exists() {
    // Reads the same set that the writer fills. Were the two separate, two photos of one name in a
    // batch would both seem free to take that name.
    return std::make_shared<std::function<bool(const std::string&)>>([this](const std::string& p) { return files.contains(p); });
  }
};

// Flattens the batch's JSON results to one text each, so a whole batch compares with a plain list:
// a path stands as it is, {"skipped": "/o/a.jpg"} becomes "skipped /o/a.jpg", and the rest must
// carry "error", which is read without a check.
std::vector<std::string> paths_of(const std::vector<json::Value>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (auto p = r.find("path")) out.push_back(p->as_string());
    else if (auto s = r.find("skipped")) out.push_back("skipped " + s->as_string());
    else out.push_back("error " + r.find("error")->as_string());
  }
  return out;
}

// ---- pixels

TEST(ExportSharpen, MaskValues) {
  std::vector<Rgb> px(25, Rgb{100, 100, 100});
  // Index 12 is row 2, column 2 of the 5 × 5 picture, its centre: 2 * 5 + 2.
  px[12] = {200, 200, 200};
  auto out = unsharp(5, 5, px, SharpenFor::Screen, SharpenAmount::Standard);
  ASSERT_TRUE(out);
  raster::Image<raster::Rgba8> img = raster::Image<raster::Rgba8>::from_fn(5, 5, [&](std::uint64_t x, std::uint64_t y) {
    const auto v = static_cast<std::uint8_t>(px[y * 5 + x][0]);
    // Alpha is 0 on purpose. Sharpening must leave it alone, and a value pulled towards the colour
    // channels would show up in the check below.
    return raster::Rgba8{v, v, v, 0};
  });
  output_sharpen(img, SharpenFor::Screen, SharpenAmount::Standard);
  for (std::uint64_t y = 0; y < 5; ++y) {
    for (std::uint64_t x = 0; x < 5; ++x) {
      const bool centre = x == 2 && y == 2, near = x >= 1 && x <= 3 && y >= 1 && y <= 3;
      // The numbers fit a 3 × 3 mean and a gain of 0.35. The mean is (8 * 100 + 200) / 9 = 111.1
      // at the centre and at each of its eight neighbours. The centre becomes 200 + 0.35 * 88.9 =
      // 231.1 and a neighbour 100 - 0.35 * 11.1 = 96.1. Pixels further out have a mean of 100 and
      // do not change.
      EXPECT_EQ(img.get(x, y)[0], centre ? 231 : near ? 96 : 100) << x << "," << y;
      EXPECT_EQ(img.get(x, y)[3], 0);
    }
  }
  // Nothing to do: none, a side of two pixels, a uniform picture.
  EXPECT_FALSE(unsharp(5, 5, px, SharpenFor::None, SharpenAmount::High));
  // Two columns by five rows: one short side is enough to give no result, even though the other
  // side is long enough.
  EXPECT_FALSE(unsharp(2, 5, std::vector<Rgb>(10), SharpenFor::Matte, SharpenAmount::High));
  for (auto f : {SharpenFor::Screen, SharpenFor::Matte, SharpenFor::Glossy}) {
    // Unlike the two calls above, this one does return pixels. With equal neighbours the blurred
    // value equals the pixel, the difference is zero, and so even the high amount adds nothing for
    // any of the three papers.
    auto flat = unsharp(4, 4, std::vector<Rgb>(16, Rgb{7, 7, 7}), f, SharpenAmount::High);
    for (const auto& p : *flat) EXPECT_FLOAT_EQ(p[0], 7.0f);
  }
  // Matte reaches two columns from a line, screen one.
  std::vector<Rgb> line(49, Rgb{0, 0, 0});
  // Draws a vertical line in column 3 of a 7 × 7 picture, which leaves three black columns on
  // either side to see how far the mask spreads.
  for (int y = 0; y < 7; ++y) line[y * 7 + 3] = {10, 10, 10};
  auto matte = unsharp(7, 7, line, SharpenFor::Matte, SharpenAmount::Standard);
  auto screen = unsharp(7, 7, line, SharpenFor::Screen, SharpenAmount::Standard);
  // Row 3, column 1 lies two columns from the line. The matte mask is wide enough to mix the line
  // in there, so the black pixel moves away from zero; on the next line the screen mask leaves it
  // exactly at zero.
  EXPECT_NE((*matte)[3 * 7 + 1][0], 0.0f);
  EXPECT_EQ((*screen)[3 * 7 + 1][0], 0.0f);
  // Floats: negative results become 0, highlights above 1 stay.
  pipeline::output::DeepImage deep;
  deep.width = 3, deep.height = 3;
  // 3 × 3 pixels with three interleaved floats each make 27 values.
  std::vector<float> f(27, 4.0f);
  // Index 12 is the first channel of pixel 4, the centre. The other two channels keep 4.0, so just
  // one channel has any contrast.
  f[4 * 3] = 0.0f;
  deep.pixels = f;
  output_sharpen_deep(deep, SharpenFor::Glossy, SharpenAmount::High);
  const auto& g = std::get<std::vector<float>>(deep.pixels);
  // A zero surrounded by fours is pushed below zero by the mask, and the result is held at 0.
  EXPECT_EQ(g[4 * 3], 0.0f);
  // The corner pixel touches the dark centre, so its first channel is pushed up past 4.0. A limit
  // at 1, as an 8-bit picture would have, would flatten HDR highlights and fail here.
  EXPECT_GT(g[0], 4.0f);
}

// Two steps are checked: turning an 8-bit sRGB colour into the output space's own codes, and
// choosing the space a format really gets, which can differ from the one the options ask for.
TEST(ExportColour, SpacesAndColours) {
  using S = pipeline::output::OutputSpace;
  // White and black have the same codes in each of these spaces, whatever their primaries and
  // curves, so an error in the white point or the scaling shows here before any colour is
  // involved.
  for (S s : {S::Srgb, S::DisplayP3, S::AdobeRgb, S::ProPhoto, S::Rec2020}) {
    EXPECT_EQ(srgb8_in(s, {255, 255, 255}), (std::array<std::uint8_t, 3>{255, 255, 255}));
    EXPECT_EQ(srgb8_in(s, {0, 0, 0}), (std::array<std::uint8_t, 3>{0, 0, 0}));
  }
  // The same red needs smaller red and non-zero green and blue codes in the wider space. An
  // unconverted (255, 0, 0) would be a more saturated red there.
  EXPECT_EQ(srgb8_in(S::DisplayP3, {255, 0, 0}), (std::array<std::uint8_t, 3>{234, 51, 35}));
  EXPECT_EQ(srgb8_in(S::Srgb, {12, 200, 7}), (std::array<std::uint8_t, 3>{12, 200, 7}));
  auto opts = [](const char* t) { return ExportOptions::from_json(j(t)); };
  // The requested space gives way to the format: AVIF falls back to sRGB, and lossy JPEG XL turns
  // ProPhoto into Rec. 2020, while the lossless kind keeps ProPhoto. HDR picks Rec. 2020 without
  // any colorSpace in the options.
  EXPECT_EQ(effective_space(opts(R"({"format":"avif","colorSpace":"displayP3"})")), S::Srgb);
  EXPECT_EQ(effective_space(opts(R"({"format":"jxl","colorSpace":"proPhoto"})")), S::Rec2020);
  EXPECT_EQ(effective_space(opts(R"({"format":"jxl","colorSpace":"proPhoto","jxlLossless":true})")), S::ProPhoto);
  EXPECT_EQ(effective_space(opts(R"({"format":"png","hdr":true})")), S::Rec2020);
}

// Encoding reports what it cannot do as an error text instead of bytes. The exact words are
// compared, so a changed message has to be changed here too.
TEST(ExportEncode, SizeLimitAndRefusals) {
  // x * 4 reaches 252 at x = 63 and fits 8 bits, and the masked product gives green a busy
  // pattern, so the picture is not trivially small once compressed.
  const auto img = raster::Image<raster::Rgba8>::from_fn(64, 64, [](std::uint64_t x, std::uint64_t y) {
    return raster::Rgba8{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>((x * y) & 255), 3, 255};
  });
  auto opts = [](const char* t) { return ExportOptions::from_json(j(t)); };
  EXPECT_EQ(encode_with_metadata(img, opts(R"({"limitKb":0})"), std::nullopt).error(), "cannot fit within 0 KB");
  auto big = encode_with_metadata(img, opts(R"({"limitKb":1000})"), std::nullopt);
  ASSERT_TRUE(big);
  // The limit counts 1024 bytes to the KB, so 1000 KB is 1,024,000 bytes. The picture holds 64 *
  // 64 * 3 = 12,288 colour bytes, so this limit is easy to meet, while the limit of 0 above can't
  // be met at any quality.
  EXPECT_LE(big->size(), 1000u * 1024);
  EXPECT_EQ(encode_with_metadata(img, opts(R"({"format":"rendereddng"})"), std::nullopt).error(),
            "Render to DNG needs a float render");
  EXPECT_EQ(encode_with_metadata(img, opts(R"({"format":"original"})"), std::nullopt).error(),
            "Original export does not encode pixels");
  pipeline::output::DeepImage deep;
  deep.width = 2, deep.height = 2;
  // 2 × 2 pixels with three channels each: 12 values.
  deep.pixels = std::vector<float>(12, 0.5f);
  EXPECT_EQ(encode_deep(deep, opts(R"({"format":"webp"})"), std::nullopt).error(), "Webp export is 8-bit only");
  EXPECT_EQ(encode_deep(deep, opts(R"({"format":"jxl"})"), std::nullopt).error(), "Jxl export is 8-bit only");
  pipeline::output::DeepImage shorts = deep;
  // Changing the type of the pixel vector is what makes the picture 16-bit; width and height stay
  // as copied.
  shorts.pixels = std::vector<std::uint16_t>(12, 9);
  // This call breaks two rules at once: the HDR picture is not float, and it is 2 × 2 beside a
  // base picture of 64 × 64. The expected text shows that the sample type is checked before the
  // size; the next call has float samples and so reaches the size check.
  EXPECT_EQ(encode_gain_map_jpeg(img, shorts, opts("{}"), std::nullopt).error(), "HDR export needs a float HDR render");
  EXPECT_EQ(encode_gain_map_jpeg(img, deep, opts("{}"), std::nullopt).error(), "HDR and SDR renders differ in size");
}

TEST(ExportMetadata, Policies) {
  catalog::Catalog cat;
  auto p = catalog::testing::photo(1);
  p.meta.copyright = "  © A  ";
  p.meta.title = "T";
  p.meta.city = "C";
  p.meta.gps = std::pair{1.0, 2.0};
  p.meta.camera = "Maker Cam";
  p.meta.make = "Maker";
  p.meta.model = "Cam";
  // Not a number, so no exposure time can be read from it. The export must leave the field out
  // rather than write a wrong time.
  p.meta.shutter = "fast";
  p.meta.keywords = {"K"};
  p.rating = 0;
  // Holds `p` by reference, so the changes made to the photo near the end of the test are seen by
  // the calls after them.
  auto md = [&](const char* t) { return export_metadata(p, cat, ExportOptions::from_json(j(t))); };
  EXPECT_FALSE(md(R"({"metadata":"none"})"));
  auto c = md(R"({"metadata":"copyright"})");
  EXPECT_EQ(c->copyright, "  © A  ");
  EXPECT_EQ(c->software, "Kessimbra Veloro");
  EXPECT_EQ(c->orientation, 0);
  EXPECT_FALSE(c->title || c->city || c->make || c->model || !c->keywords.empty());
  auto a = md(R"({"metadata":"allExceptCamera"})");
  EXPECT_TRUE(a->title && a->city && a->gps && a->captured);
  EXPECT_EQ(a->keywords, std::vector<std::string>{"K"});
  // The rating is missing because it is 0, meaning unrated, and not because of the policy. With 5
  // stars set below, the rating is exported.
  EXPECT_FALSE(a->make || a->model || a->rating);
  // The file's own Make and Model, never the joined display name.
  auto all = md(R"({"removeLocation":true})");
  EXPECT_FALSE(all->city || all->gps);
  EXPECT_EQ(all->make, "Maker");
  EXPECT_EQ(all->model, "Cam");
  EXPECT_FALSE(all->exposure_time);
  p.meta.copyright = "   ";
  p.rating = 5;
  EXPECT_FALSE(md("{}")->copyright);
  EXPECT_EQ(md("{}")->rating, 5);
}

// ---- files and placing

TEST(ExportPlacing, PathsAndConflicts) {
  // Trailing slashes are dropped before one is added, an empty folder adds no slash, and the root
  // keeps its single one. Without the middle case a bare name would turn into a path at the root.
  EXPECT_EQ(join_path("/tmp/out//", "a.jpg"), "/tmp/out/a.jpg");
  EXPECT_EQ(join_path("", "a.jpg"), "a.jpg");
  EXPECT_EQ(join_path("/", "a.jpg"), "/a.jpg");
  // The sidecar replaces the extension, so it sits beside its photo under the same stem. A name
  // without a dot gets the extension appended.
  EXPECT_EQ(sidecar_path("/x/IMG_1.CR3", "xmp"), "/x/IMG_1.xmp");
  EXPECT_EQ(sidecar_path("/x/README", "xmp"), "/x/README.xmp");

  // One batch per row: the options, the photos in order, the files already there, an exact target
  // if one is given, and the path or skip expected for each photo.
  struct Case {
    const char* options;
    std::vector<std::pair<std::string, std::vector<std::string>>> photos;  // name, sidecars
    std::set<std::string> existing;
    std::optional<std::string> exact;
    std::vector<std::string> want;
  };
  // Under the default rule a taken name gets -2, then -3, before its last dot: a.b.jpg becomes
  // a.b-2.jpg. Sidecars count too: with IMG_1.xmp present, IMG_1.CR3 moves to IMG_1-2.CR3 although
  // its own name is free, so that photo and sidecar keep a common stem.
  const Case cases[] = {
      {"{}", {{"IMG_1.jpg", {}}, {"IMG_1.jpg", {}}}, {}, {}, {"/o/IMG_1.jpg", "/o/IMG_1-2.jpg"}},
      {"{}", {{"name", {}}, {"name", {}}, {"name", {}}}, {}, {}, {"/o/name", "/o/name-2", "/o/name-3"}},
      {"{}", {{"a.b.jpg", {}}}, {"/o/a.b.jpg"}, {}, {"/o/a.b-2.jpg"}},
      {R"({"conflict":"skip"})", {{"a.jpg", {}}}, {"/o/a.jpg"}, {}, {"skipped /o/a.jpg"}},
      {R"({"conflict":"overwrite"})", {{"a.jpg", {}}}, {"/o/a.jpg"}, {}, {"/o/a.jpg"}},
      // A file of the same batch is never replaced.
      {R"({"conflict":"overwrite"})", {{"a.jpg", {}}, {"a.jpg", {}}}, {}, {}, {"/o/a.jpg", "/o/a-2.jpg"}},
      {"{}", {{"IMG_1.CR3", {"xmp"}}}, {"/o/IMG_1.xmp"}, {}, {"/o/IMG_1-2.CR3"}},
      {R"({"subfolder":"s/t"})", {{"a.jpg", {}}}, {}, {}, {"/o/s/t/a.jpg"}},
      // An exact path follows the conflict rule.
      {"{}", {{"a.jpg", {}}}, {"/e/x.jpg"}, "/e/x.jpg", {"/e/x-2.jpg"}},
      {R"({"conflict":"overwrite"})", {{"a.jpg", {}}}, {"/e/x.jpg"}, "/e/x.jpg", {"/e/x.jpg"}},
  };
  for (const auto& c : cases) {
    FakeFs fs;
    fs.files = c.existing;
    std::vector<PreparedExport> records;
    for (const auto& [name, sidecars] : c.photos) {
      records.push_back(hooked(name, [name, sidecars](const std::string&) { return std::expected<Exported, std::string>(fake(name, sidecars)); }));
    }
    const auto opts = ExportOptions::from_json(j(c.options));
    // One processor keeps the batch free of timing. The false asks for failures as entries in the
    // result list instead of an end to the batch, and the empty last argument means no callback is
    // asked between photos.
    auto r = run_batch_with(1, std::move(records), opts, {"/o", c.exact}, fs.writer(), fs.exists(), false, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(paths_of(*r), c.want) << c.options;
  }
}

// Two protections of the user's files are tested: an export must not replace the original of a
// photo in the catalogue, and a photo whose sidecar can't be written must not leave half of its
// files behind.
TEST(ExportPlacing, GuardsAndFailures) {
  base::testing::TempDir dir;
  // A target that is a photo's original is refused and nothing is written.
  Session s = photo_session(dir.path());
  const auto guard = target_guard(s);
  // Writes go to memory, while the batch below checks for existing files on the real disk. It
  // therefore sees the real IMG_1.jpg, and a write that got past the guard would show up in
  // `written` without damaging the photo.
  FakeFs fs;
  std::vector<PreparedExport> records;
  records.push_back(hooked("IMG_1.jpg", [](const std::string&) { return std::expected<Exported, std::string>(fake("IMG_1.jpg")); }));
  records[0].guard = guard;
  // Overwrite is needed to reach the guard. Under the default rule the taken name would become
  // IMG_1-2.jpg, which is no photo's original.
  auto opts = ExportOptions::from_json(j(R"({"conflict":"overwrite"})"));
  auto r = run_batch_with(1, std::move(records), opts, {dir.path().string(), std::nullopt}, fs.writer(),
                          file_exists(), false, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)[0].find("error")) << json::to_text((*r)[0]);
  EXPECT_NE((*r)[0].find("error")->as_string().find("never writes over an original"), std::string::npos);
  EXPECT_TRUE(fs.written.empty());

  // A failed sidecar removes the main file it wrote; with abort_on_error the
  // batch ends with the message.
  const std::string out = (dir.path() / "out").string();
  std::vector<PreparedExport> two;
  two.push_back(hooked("a.CR3", [](const std::string&) { return std::expected<Exported, std::string>(fake("a.CR3", {"xmp"})); }));
  // The main file goes through the real writer and its sidecar fails. The file has to exist on
  // disk for its removal to mean anything, so FakeFs would not do here.
  auto bad = std::make_shared<WriteFn>([](const std::string& p, const Content& b) -> Written {
    if (p.ends_with(".xmp")) return std::unexpected(p + ": disk full");
    return (*file_writer())(p, b);
  });
  // With false passed, the batch itself succeeds and the disk error is found in the photo's own
  // entry, naming the sidecar's path and not the photo's.
  r = run_batch_with(1, std::move(two), ExportOptions{}, {out, std::nullopt}, bad, file_exists(), false, {});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].find("error")->as_string(), out + "/a.xmp: disk full");
  EXPECT_FALSE(std::filesystem::exists(out + "/a.CR3"));
}

// ---- workers

TEST(ExportWorkers, CountsOrderStopAndPanics) {
  // Takes processors, then photos. The result is a quarter of the processors, at least 1 and at
  // most one per photo: 16 and 10 give 4, 8 and 2 give 2, and 3 or 7 processors give 1.
  EXPECT_EQ(worker_count(16, 1), 1u);
  EXPECT_EQ(worker_count(16, 10), 4u);
  EXPECT_EQ(worker_count(8, 2), 2u);
  EXPECT_EQ(worker_count(3, 10), 1u);
  EXPECT_EQ(worker_count(7, 10), 1u);

  // Ten photos finishing in reverse order are placed in batch order, by
  // three workers and the placing thread.
  std::mutex m;
  // Filled by several workers at once, so the hooks touch it under the mutex. The check after the
  // batch reads it without the lock, when the batch has returned.
  std::set<std::string> threads;
  // With `meet`, each photo waits (a minute at most) until all three workers have one: on a busy
  // machine a worker that starts late would otherwise find the photos all taken.
  auto make = [&](std::size_t n, bool meet = false) {
    std::vector<PreparedExport> records;
    for (std::size_t i = 0; i < n; ++i) {
      // `i`, `n` and `meet` are copied because the hooks run after `make` has returned. The mutex
      // and the thread names are shared by reference and live in the test body.
      records.push_back(hooked("p" + std::to_string(i) + ".jpg", [&, i, n, meet](const std::string& name) {
        // Linux limits a thread's name to 16 bytes with its final zero, so this buffer holds any
        // of them.
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        {
          std::lock_guard lock(m);
          threads.insert(buf);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (meet && std::chrono::steady_clock::now() < until) {
          {
            // The lock ends with this inner block, before the sleep. Held through the sleep, it
            // would keep the other workers from adding the names this loop is waiting for.
            std::lock_guard lock(m);
            if (threads.contains("export-1") && threads.contains("export-2") && threads.contains("export-3")) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Earlier photos take longer: with ten photos, photo 0 sleeps 20 ms and photo 9 just 2 ms.
        // Results therefore arrive out of order and have to be held back until their turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (n - i)));
        return std::expected<Exported, std::string>(fake(name));
      }));
    }
    return records;
  };
  FakeFs fs;
  // 16 processors and ten photos give a count of 4, and the placing thread is one of them. That
  // leaves the three named workers that the hooks wait for.
  auto r = run_batch_with(16, make(10, true), ExportOptions{}, {"/o", std::nullopt}, fs.writer(), fs.exists(), true, {});
  ASSERT_TRUE(r);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("/o/p" + std::to_string(i) + ".jpg");
  EXPECT_EQ(paths_of(*r), want);
  EXPECT_TRUE(threads.contains("export-1") && threads.contains("export-2") && threads.contains("export-3"));

  // Stopping before photo 3 gives three results; before photo 0, none.
  for (std::size_t stop : {0u, 3u}) {
    FakeFs f2;
    // The callback gets a photo's index and says whether to go on. With `stop` at 3 it agrees to
    // 0, 1 and 2 and refuses 3. The batch then ends as a success with a shorter list, not as an
    // error.
    auto s = run_batch_with(16, make(10), ExportOptions{}, {"/o", std::nullopt}, f2.writer(), f2.exists(), true,
                            [stop](std::size_t i, const std::string&) { return i < stop; });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), stop);
    // Workers may have finished later photos by the time the batch stops. Their results must be
    // dropped without reaching the writer.
    EXPECT_EQ(f2.written.size(), stop);
  }

  // A panic is the photo's error; with abort_on_error the batch ends with it.
  for (std::size_t processors : {1u, 16u}) {
    std::vector<PreparedExport> records;
    records.push_back(hooked("IMG_0.jpg", [](const std::string& n) { return std::expected<Exported, std::string>(fake(n)); }));
    // The declared return type is needed: the body has no return from which it could be deduced.
    records.push_back(hooked("IMG_1.jpg", [](const std::string&) -> std::expected<Exported, std::string> { base::panic("boom"); }));
    FakeFs f3;
    // Two photos on one processor are exported by a single worker, and on 16 by two, so the panic
    // is caught both on the simple path and in the threaded one.
    auto e = run_batch_with(processors, std::move(records), ExportOptions{}, {"/o", std::nullopt}, f3.writer(),
                            f3.exists(), true, {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "exporting IMG_1.jpg failed unexpectedly: boom");
    // The photo before the failure stays written: ending a batch does not undo the files already
    // placed.
    EXPECT_EQ(f3.written, std::vector<std::string>{"/o/IMG_0.jpg"});
  }
}

// Small exports of ordinary pictures (decoded on one thread each) run a
// worker per processor, up to 8; anything else keeps a quarter of them.
TEST(ExportWorkers, SmallExportsOfPicturesRunMoreAtOnce) {
  base::testing::TempDir dir;
  Session s = photo_session(dir.path());
  // Photo 2 is a copy of the JPEG's record with another id and the raw kind. Nothing else differs,
  // so the different answer for it below comes from the kind alone.
  auto p = *s.catalog.photo(PhotoId{1});
  p.id = PhotoId{2};
  p.kind = catalog::model::MediaKind::Raw;
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  // Preparing is enough, since the flag is set before anything is rendered. A batch that fails to
  // prepare also gives false.
  auto small = [&](PhotoId id, const char* options) {
    auto r = prepare_batch(s, {id}, ExportOptions::from_json(j(options)));
    return r && (*r)[0].small;
  };
  EXPECT_TRUE(small(PhotoId{1}, R"({"longEdge":2048})"));
  EXPECT_TRUE(small(PhotoId{1}, "{}"));
  // With enlarging allowed, the 600 × 400 photo would grow to 4000 pixels on its long edge. What
  // counts is the size of the output, not of the source.
  EXPECT_FALSE(small(PhotoId{1}, R"({"longEdge":4000,"dontEnlarge":false})"));
  EXPECT_FALSE(small(PhotoId{2}, R"({"longEdge":2048})"));
  EXPECT_FALSE(small(PhotoId{1}, R"({"format":"original"})"));

  struct Case {
    std::size_t processors, photos;
    bool all_small;
    std::size_t workers;
  };
  // 15 processors stop at the cap of 8 and 6 give 6, while 3 photos need no more than 3 workers.
  // With 3 processors the count stays at the quarter rule's 1 even for small exports.
  for (const Case c : {Case{8, 30, true, 8}, Case{15, 30, true, 8}, Case{6, 30, true, 6}, Case{8, 3, true, 3},
                       Case{3, 30, true, 1}, Case{8, 1, true, 1}, Case{8, 30, false, 2}, Case{16, 30, false, 4}}) {
    std::vector<PreparedExport> records(c.photos);
    for (auto& r : records) r.small = true;
    // A single larger export, here the last, puts the whole batch back on the quarter rule: 8
    // processors give 2 and 16 give 4.
    if (!c.all_small) records.back().small = false;
    EXPECT_EQ(batch_workers(c.processors, records), c.workers)
        << c.processors << " processors, " << c.photos << " photos, all small " << c.all_small;
  }
}

// Exports reserve their estimated memory at a shared gate before they run. The hooks count how
// many run at once, which shows the gate at work without using that memory.
TEST(ExportWorkers, GateKeepsLargeExportsApart) {
  const std::uint64_t limit = memory::export_gate().usage().second;
  std::atomic<int> running{0}, peak{0};
  std::vector<PreparedExport> records;
  for (int i = 0; i < 4; ++i) {
    records.push_back(hooked("g" + std::to_string(i) + ".jpg",
                             [&](const std::string& n) {
                               const int now = ++running;
                               int p = peak.load();
                               // Raises the peak without a lock. A failed exchange loads the
                               // current peak into `p`, so the loop ends once this thread has
                               // stored its count or another has stored one at least as high.
                               while (now > p && !peak.compare_exchange_weak(p, now)) {
                               }
                               // Keeps the photo running long enough for another worker to overlap
                               // with it if the gate let one through.
                               std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               --running;
                               return std::expected<Exported, std::string>(fake(n));
                             },
                             limit / 2 + 1));
  }
  // Each estimate above is limit / 2 + 1, so two together exceed the limit whether it is odd or
  // even. For a limit of 100 that is 51 + 51 = 102. The peak must then be 1, although 16
  // processors allow more workers.
  FakeFs fs;
  auto r = run_batch_with(16, std::move(records), ExportOptions{}, {"/o", std::nullopt}, fs.writer(), fs.exists(), true, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 4u);
  EXPECT_EQ(peak.load(), 1);

  // A photo over the whole limit still runs, alone: small ones neither run
  // beside it nor start while it holds the gate.
  std::atomic<bool> big_running{false}, overlapped{false};
  std::vector<PreparedExport> mixed;
  for (int i = 0; i < 6; ++i) {
    // The big photo is third, so small ones can be running when it asks for the gate and others
    // are waiting behind it.
    const bool big = i == 2;
    mixed.push_back(hooked("m" + std::to_string(i) + ".jpg",
                           [&, big](const std::string& n) {
                             if (big) {
                               // Set before `running` is read, so a small photo that starts from
                               // here on sees the flag, and one still running is seen in the
                               // count.
                               big_running = true;
                               if (running.load() != 0) overlapped = true;
                             } else if (big_running) {
                               overlapped = true;
                             }
                             ++running;
                             std::this_thread::sleep_for(std::chrono::milliseconds(big ? 30 : 5));
                             --running;
                             // Cleared after the count goes down and while the hook still holds
                             // the gate, so a small photo let in afterwards is not mistaken for an
                             // overlap.
                             if (big) big_running = false;
                             return std::expected<Exported, std::string>(fake(n));
                           },
                           big ? limit * 2 : 1024));
  }
  auto m = run_batch_with(16, std::move(mixed), ExportOptions{}, {"/o", std::nullopt}, fs.writer(), fs.exists(), true, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 6u);
  EXPECT_FALSE(overlapped.load());
}

// ---- whole batches

TEST(ExportBatch, PreparationRefusals) {
  // Demo photos are generated and have no file behind them. They can be rendered, but there is
  // nothing to copy for an export of the original.
  Session s = Session::with_demo();
  std::vector<PhotoId> ids;
  for (const auto& [id, photo] : s.catalog.photos()) ids.push_back(id);
  // Sorted so that ids[0] and ids[1] are the same photos in every run, whatever order the
  // catalogue hands them out in.
  std::sort(ids.begin(), ids.end());
  ASSERT_FALSE(ids.empty());
  auto opts = ExportOptions::from_json(j(R"({"format":"original"})"));
  auto r = prepare_batch(s, {ids[0]}, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), s.catalog.photo(ids[0])->file_name +
                           " is a generated demo photo: it has no original file to export");
  EXPECT_EQ(prepare_batch(s, {PhotoId{999999}}, ExportOptions{}).error(), "no such photo");
  // An empty list is a success with nothing to do, unlike the unknown id above, which fails the
  // whole preparation.
  EXPECT_TRUE(prepare_batch(s, {}, ExportOptions{})->empty());
  // Sequence numbers count every photo of the list.
  auto two = prepare_batch(s, {ids[0], ids[1]}, ExportOptions::from_json(j(R"({"naming":"x{seq}"})")));
  ASSERT_TRUE(two);
  // The number starts at 1 and is padded to three digits, so the second photo gets 002.
  EXPECT_EQ((*two)[1].file_name, "x002.jpg");
}

// A plain JPEG export is encoded from the render's rows, a strip at a
// time, without the whole 8-bit picture: the file is byte for byte the one
// the whole picture gives, for a picture and for a raw, at full size and
// reduced.
TEST(ExportBatch, RowsGiveTheWholePictureFile) {
  base::testing::TempDir dir;
  Session s = photo_session(dir.path());
  auto r = raw::testing::noisy_dng_raw(300, 200, 5);
  r.color.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.7};
  // Developed from the camera's defaults, so the raw is compared with the settings it would
  // normally start from.
  add_raw_photo(s, dir.path(), r, true);

  for (const PhotoId id : {PhotoId{1}, PhotoId{2}})
    for (const char* o : {R"({"quality":90})", R"({"longEdge":150,"quality":75})"}) {
      auto prepared = prepare_batch(s, {id}, ExportOptions::from_json(j(o)));
      ASSERT_TRUE(prepared) << prepared.error();
      // A reference into the prepared export. Running that export at the end of the loop body
      // consumes it, so the uses of `work` have to come before.
      const auto& work = *std::get<std::shared_ptr<RenderWork>>((*prepared)[0].plan);
      ASSERT_TRUE(streams_jpeg(work.options));
      // The reference result: the render without a row receiver leaves a whole picture, which is
      // then encoded in one go.
      auto whole = media::RenderJob::run(work.main_job);
      ASSERT_TRUE(whole.rendered) << whole.rendered.error();
      const auto want = encode_rendered(*whole.rendered, work.options, work.metadata);
      ASSERT_TRUE(want) << want.error();

      auto rows = std::make_shared<JpegRows>(work.options.quality);
      media::RenderJob job = work.main_job;
      // The receiver is the one difference between the two jobs; its presence makes the render
      // hand over rows instead of collecting a picture.
      job.rows = rows;
      auto streamed = media::RenderJob::run(std::move(job));
      ASSERT_TRUE(streamed.rendered) << streamed.rendered.error();
      // Shows that rows really arrived. A render that ignored the receiver would leave it
      // unstarted, and there would be nothing to compare.
      ASSERT_TRUE(rows->started()) << id.value << " " << o;
      // No whole picture may be left behind, since avoiding its memory is the point of encoding by
      // rows. The size is then known from the receiver, as the next two checks use it.
      EXPECT_TRUE(streamed.rendered->image.pixels.empty());
      EXPECT_EQ(rows->width(), whole.rendered->image.width);
      EXPECT_EQ(rows->height(), whole.rendered->image.height);
      const auto got = encode_jpeg_rows(std::move(*rows), work.options, work.metadata);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(*got == *want) << id.value << " " << o;

      // The export itself writes those bytes.
      auto e = std::move((*prepared)[0]).run();
      ASSERT_TRUE(e) << e.error();
      EXPECT_TRUE(e->bytes == *want) << id.value << " " << o;
      EXPECT_EQ(e->width, whole.rendered->image.width);
    }
  // Sharpening, a watermark, a size limit or HDR change or search the
  // picture after the render: those keep the whole picture.
  for (const char* o : {R"({"sharpen":"screen"})", R"({"limitKb":50})", R"({"format":"png"})"})
    EXPECT_FALSE(streams_jpeg(ExportOptions::from_json(j(o)))) << o;
}

// A crop under one pixel wide or high (set by a preset, a sidecar or an
// older library: the crop command refuses one) leaves nothing to export:
// the export fails with that reason instead of writing a 1 × 1 file.
TEST(ExportBatch, AnEmptyCropIsRefused) {
  // Both rectangles are given as left, top, right and bottom in fractions of the picture. The
  // first has no area. The second is 0.0005 * 600 = 0.3 pixels wide but 320 high, so one side
  // under a pixel is enough for the refusal.
  base::testing::TempDir dir;
  Session s = photo_session(dir.path());
  const std::string out = (dir.path() / "out").string();
  for (geom::Rect rect : {geom::Rect{0.5, 0.5, 0.5, 0.5}, geom::Rect{0.2, 0.1, 0.2005, 0.9}}) {
    auto settings = *s.catalog.photo(PhotoId{1})->develop;
    settings.crop.geometry.rect = rect;
    // Goes straight to the catalogue operation, which accepts the crop, so the export has to find
    // it by itself.
    catalog::testing::must(s.catalog, catalog::ops::SetDevelop{PhotoId{1}, catalog::model::make_settings(settings), {}, {}});
    for (const char* o : {R"({"longEdge":300})", R"({"format":"rendereddng"})", "{}"}) {
      auto r = export_batch(s, {PhotoId{1}}, ExportOptions::from_json(j(o)), {out, std::nullopt}, file_writer(),
                            file_exists());
      ASSERT_FALSE(r) << o;
      EXPECT_EQ(r.error(), "IMG_1.jpg: the crop leaves no picture to export (less than one pixel wide or high)") << o;
    }
  }
  // Not even the output folder exists: the refusal comes before anything is created on disk, in
  // all six runs.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The first part checks what the batch reports against the files it wrote. The later parts let
// exiftool and tiffinfo read the same files, so a mistake shared by this program's writer and
// reader would still be found.
TEST(ExportBatch, FormatsReadByOtherPrograms) {
  base::testing::TempDir dir;
  Session s = photo_session(dir.path());
  const std::string out = (dir.path() / "out").string();
  struct Case {
    const char* options;
    const char* ext;
    std::uint64_t width, height;
  };
  const Case cases[] = {
      {R"({"longEdge":300})", "jpg", 300, 200},
      {R"({"format":"png","longEdge":300})", "png", 300, 200},
      {R"({"format":"tiff","longEdge":300})", "tif", 300, 200},
      {R"({"format":"tiff","bitDepth":32,"longEdge":300})", "tif", 300, 200},
      {R"({"format":"webp","longEdge":300})", "webp", 300, 200},
      {R"({"format":"avif","longEdge":300})", "avif", 300, 200},
      {R"({"format":"jxl","longEdge":300})", "jxl", 300, 200},
      {R"({"format":"psd","longEdge":300})", "psd", 300, 200},
      {R"({"format":"rendereddng","longEdge":300})", "dng", 300, 200},
      {R"({"format":"original"})", "jpg", 600, 400},
  };
  for (const auto& c : cases) {
    auto opts = ExportOptions::from_json(j(c.options));
    // Several rows end at the same path, such as the two TIFFs. With the default rule the second
    // would become IMG_1-2.tif and miss the expected name.
    opts.conflict = Conflict::Overwrite;
    auto r = export_batch(s, {PhotoId{1}}, opts, {out, std::nullopt}, file_writer(), file_exists());
    ASSERT_TRUE(r) << c.options << ": " << r.error();
    ASSERT_EQ(r->size(), 1u);
    const auto& res = (*r)[0];
    ASSERT_TRUE(res.find("path")) << json::to_text(res);
    const std::string path = res.find("path")->as_string();
    EXPECT_EQ(path, out + "/IMG_1." + c.ext);
    EXPECT_EQ(*res.find("width"), json::Value(c.width)) << c.options;
    EXPECT_EQ(*res.find("height"), json::Value(c.height)) << c.options;
    // The reported byte count is compared with the file on disk, which catches a count taken
    // before the metadata was added.
    EXPECT_EQ(res.find("bytes")->unsigned_integer(), std::filesystem::file_size(path));
    if (std::string_view(c.options).find("original") != std::string_view::npos) {
      // A copied original keeps its own bytes, so the catalogue's edits travel in an XMP file
      // beside it, and the result lists that file.
      EXPECT_EQ(*res.find("sidecars"), j(("[\"" + out + "/IMG_1.xmp\"]").c_str()));
    }
  }
  if (!have("exiftool")) GTEST_SKIP() << "exiftool not installed";
  // Metadata as other programs read it.
  auto opts = ExportOptions::from_json(j(R"({"longEdge":300,"conflict":"overwrite"})"));
  ASSERT_TRUE(export_batch(s, {PhotoId{1}}, opts, {out, std::nullopt}, file_writer(), file_exists()));
  // -s prints tag names instead of descriptions, and the # asks for the orientation as a number.
  // The checks below include the padding exiftool puts between name and value, so they depend on
  // this layout.
  const std::string tags = run_tool("exiftool -s -CreatorTool -Orientation# -XResolution -Subject -GPSLatitude -City '" +
                                    out + "/IMG_1.jpg'");
  EXPECT_NE(tags.find("Kessimbra Veloro"), std::string::npos) << tags;
  EXPECT_NE(tags.find("Orientation                     : 1"), std::string::npos) << tags;
  EXPECT_NE(tags.find("XResolution                     : 240"), std::string::npos) << tags;
  EXPECT_NE(tags.find("Boats"), std::string::npos) << tags;
  EXPECT_NE(tags.find("Lisbon"), std::string::npos) << tags;
  // Make and Model as the photo's file has them, in every format that
  // carries camera data.
  for (const char* o : {R"({"longEdge":300})", R"({"format":"tiff","longEdge":300})", R"({"format":"png","longEdge":300})",
                        R"({"format":"rendereddng","longEdge":300})"}) {
    auto with = ExportOptions::from_json(j(o));
    with.conflict = Conflict::Overwrite;
    auto r = export_batch(s, {PhotoId{1}}, with, {out, std::nullopt}, file_writer(), file_exists());
    ASSERT_TRUE(r && (*r)[0].find("path")) << o;
    // Three -s flags leave the bare values, one to a line, so the whole output can be compared: a
    // joined "Google Pixel" as the model would not match.
    const std::string camera = run_tool("exiftool -s -s -s -Make -Model '" + (*r)[0].find("path")->as_string() + "'");
    EXPECT_EQ(camera, "Google\nPixel\n") << o;
  }
  opts = ExportOptions::from_json(j(R"({"longEdge":300,"conflict":"overwrite","removeLocation":true})"));
  ASSERT_TRUE(export_batch(s, {PhotoId{1}}, opts, {out, std::nullopt}, file_writer(), file_exists()));
  const std::string no_gps = run_tool("exiftool -s -GPSLatitude -City -Subject '" + out + "/IMG_1.jpg'");
  EXPECT_EQ(no_gps.find("GPSLatitude"), std::string::npos) << no_gps;
  EXPECT_EQ(no_gps.find("Lisbon"), std::string::npos) << no_gps;
  // The keyword must still be there: removing the place must not take the rest of the metadata
  // with it.
  EXPECT_NE(no_gps.find("Boats"), std::string::npos) << no_gps;
  opts = ExportOptions::from_json(j(R"({"longEdge":300,"conflict":"overwrite","metadata":"none"})"));
  ASSERT_TRUE(export_batch(s, {PhotoId{1}}, opts, {out, std::nullopt}, file_writer(), file_exists()));
  const std::string none = run_tool("exiftool -s -EXIF:all -XMP:all -ICC_Profile:ProfileDescription '" + out + "/IMG_1.jpg'");
  EXPECT_EQ(none.find("CreatorTool"), std::string::npos) << none;
  EXPECT_EQ(none.find("Orientation"), std::string::npos) << none;
  // The colour profile stays even with metadata turned off, because without it another program
  // could not tell how to show the colours.
  EXPECT_NE(none.find("ProfileDescription"), std::string::npos) << none;
  if (have("tiffinfo")) {
    opts = ExportOptions::from_json(j(R"({"format":"tiff","bitDepth":32,"longEdge":300,"conflict":"overwrite"})"));
    ASSERT_TRUE(export_batch(s, {PhotoId{1}}, opts, {out, std::nullopt}, file_writer(), file_exists()));
    const std::string info = run_tool("tiffinfo '" + out + "/IMG_1.tif'");
    EXPECT_NE(info.find("Bits/Sample: 32"), std::string::npos) << info;
    EXPECT_NE(info.find("ICC Profile"), std::string::npos) << info;
    const std::string trc = run_tool("exiftool -s -RedTRC -ICC_Profile:all '" + out + "/IMG_1.tif'");
    EXPECT_NE(trc.find("RedTRC"), std::string::npos) << trc;
  }
}

// A memory budget smaller than the photo's file: every export that decodes
// the picture reports that the photo's file is too large to read within the
// budget (not that its picture is too large) and writes nothing (none says
// it exported), and a copy of the original, which decodes nothing, is made.
TEST(ExportBatch, AFileLargerThanTheBudgetIsReportedNotExported) {
  base::testing::TempDir dir;
  Session s = photo_session(dir.path());
  const std::string out = (dir.path() / "out").string();
  const std::uint64_t file = std::filesystem::file_size(dir.path() / "IMG_1.jpg");
  // Sets the process-wide budget and puts it back to 0 when the test ends, also when an ASSERT
  // returns early. Otherwise the tests after this one would run under the tiny budget.
  struct BudgetScope {
    explicit BudgetScope(std::uint64_t bytes) { base::ledger::set_budget(bytes); }
    ~BudgetScope() { base::ledger::set_budget(0); }
  } scope(file - 1);
  const struct {
    const char* options;
    bool decodes;
  } cases[] = {
      {R"({"longEdge":300})", true},
      {R"({"format":"png"})", true},
      {R"({"format":"tiff","bitDepth":16})", true},
      {R"({"format":"dng"})", true},
      {R"({"format":"original"})", false},
  };
  const std::string beyond = (dir.path() / "IMG_1.jpg").string() + ": too large to read within the memory budget";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // Starts each case with no output folder, so the count at the end belongs to this case alone.
    std::filesystem::remove_all(out);
    auto r = export_batch(s, {PhotoId{1}}, ExportOptions::from_json(j(c.options)), {out, std::nullopt}, file_writer(),
                          file_exists());
    // A refusal may end the batch or stand in the photo's own entry. Both are accepted with the
    // same text, but a failed batch fails the test for the case that decodes nothing.
    if (!r) {
      EXPECT_TRUE(c.decodes) << r.error();
      EXPECT_EQ(r.error(), beyond);
    } else {
      ASSERT_EQ(r->size(), 1u);
      const auto& res = (*r)[0];
      if (c.decodes) {
        ASSERT_TRUE(res.find("error")) << json::to_text(res);
        EXPECT_EQ(res.find("error")->as_string(), beyond) << json::to_text(res);
        EXPECT_FALSE(res.find("path")) << json::to_text(res);
      } else {
        EXPECT_TRUE(res.find("path")) << json::to_text(res);
      }
    }
    if (c.decodes) {
      std::size_t written = 0;
      // The folder may not have been created, and a directory iterator throws on a missing one.
      // Each regular file adds 1 to the count.
      if (std::filesystem::exists(out))
        for (const auto& e : std::filesystem::directory_iterator(out)) written += e.is_regular_file();
      EXPECT_EQ(written, 0u) << "a file was written for a picture that was never read";
    }
  }
}

// A progressive JPEG of thousands of repeated scans: its export is refused,
// with no file written, and so is an export with it for a watermark graphic; an
// export whose work is cancelled ends its decode and says so.
TEST(ExportBatch, APictureOfRepeatedScansIsRefusedAndACancelEndsItsDecode) {
  base::testing::TempDir dir;
  Session s = photo_session(dir.path());
  // A flat picture: its repeated scan (of the finest coefficients, all
  // zero) takes a few bytes, its reading the whole picture's blocks.
  const std::vector<std::uint8_t> px(std::size_t{2000} * 2000 * 3, 128);
  codecs::testing::JpegOptions progressive;
  progressive.progressive = true;
  progressive.subsample = true;
  // 3010 repeats are far above the 500 scans named in the refusal, so small changes to the
  // picture's own scans don't matter.
  const auto scans = codecs::testing::repeated_scans(codecs::testing::jpeg(px, 2000, 2000, 3, progressive), 3010);
  const auto path = dir.path() / "scans.jpg";
  base::testing::write_file(path, std::string_view(reinterpret_cast<const char*>(scans.data()), scans.size()));
  auto p = catalog::testing::photo(2, path.string());
  p.width = p.height = 2000;
  p.file_size = scans.size();
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  const std::string out = (dir.path() / "out").string();
  const auto written = [&] {
    std::size_t n = 0;
    if (std::filesystem::exists(out))
      for (const auto& e : std::filesystem::directory_iterator(out)) n += e.is_regular_file();
    return n;
  };
  // Past the most scans a picture needs (a decode of scans that each take
  // long runs out of its processor time first).
  const std::string refused = "Jpeg file refused: more than 500 scans";
  auto r = export_batch(s, {PhotoId{2}}, ExportOptions{}, {out, std::nullopt}, file_writer(), file_exists());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(refused), std::string::npos) << r.error();
  // As the watermark graphic of another photo's export.
  auto marked = ExportOptions::from_json(j(R"({"watermark":{"image":)" + json::to_text(json::Value(path.string())) + "}}"));
  r = export_batch(s, {PhotoId{1}}, marked, {out, std::nullopt}, file_writer(), file_exists());
  ASSERT_FALSE(r);
  // Compared in full: the message names the exported photo first and then the graphic's path, so
  // the user can tell which of the two files is at fault.
  EXPECT_EQ(r.error(), "IMG_1.jpg: can't read the watermark graphic: " + path.string() + ": " + refused);
  EXPECT_EQ(written(), 0u);
  // Cancelled: the decode under way ends, as cancelled.
  auto prepared = prepare_batch(s, {PhotoId{2}}, ExportOptions{});
  ASSERT_TRUE(prepared) << prepared.error();
  // The flag is already true before the export starts, so the test doesn't depend on cancelling at
  // the right moment.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // Opened after the preparation, which therefore runs uncancelled. The export then runs on this
  // same thread, inside the scope.
  const base::ledger::CancelScope scope(cancel);
  auto one = std::move(prepared->front()).run();
  ASSERT_FALSE(one);
  // The same file was refused for its scans above; now the text has to speak of the cancel, so a
  // caller can tell a stopped export from a bad picture.
  EXPECT_NE(one.error().find("cancelled"), std::string::npos) << one.error();
}

// darktable's raw loader opens the rendered DNG (it needs the camera's Make;
// without it darktable falls back to another loader, saying so).
TEST(ExportBatch, DarktableOpensTheRenderedDng) {
  if (!have("darktable-cli")) GTEST_SKIP() << "darktable-cli not installed (bash scripts/peers.sh installs it)";
  base::testing::TempDir dir;
  Session s = photo_session(dir.path());
  const std::string out = (dir.path() / "out").string();
  auto r = export_batch(s, {PhotoId{1}}, ExportOptions::from_json(j(R"({"format":"rendereddng","longEdge":300})")),
                        {out, std::nullopt}, file_writer(), file_exists());
  ASSERT_TRUE(r && (*r)[0].find("path")) << (r ? json::to_text((*r)[0]) : r.error());
  const auto developed = dir.path() / "developed.jpg";
  // Configuration, cache and temporary files go into the test's own folder, and the library stays
  // in memory, so the run neither reads nor changes the darktable setup of whoever runs the test.
  const std::string dt = (dir.path() / "darktable").string();
  const std::string log = run_tool("darktable-cli '" + (*r)[0].find("path")->as_string() + "' '" + developed.string() +
                                   "' --core --configdir '" + dt + "' --cachedir '" + dt + "' --tmpdir '" + dt +
                                   "' --library :memory: --disable-opencl");
  // Success is judged by the picture on disk and not by an exit status, which run_tool does not
  // return; the log is printed when the file is missing.
  ASSERT_TRUE(std::filesystem::exists(developed)) << log;
  EXPECT_EQ(log.find("[rawspeed]"), std::string::npos) << log;
  const std::string jpeg = base::testing::read_file(developed);
  auto header = codecs::read_header(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
  ASSERT_TRUE(header) << log;
  EXPECT_EQ(header->width, 300u) << log;
  EXPECT_EQ(header->height, 200u) << log;
}

// The DNG choices as the other raw developers develop them: darktable gives
// every choice of a raw's DNG the same picture (lossless JPEG, Deflate,
// which the DNG specification allows for floating-point data only and so
// holds the samples as floats, and uncompressed), and a rendered DNG in
// ProPhoto the picture of the one in sRGB; RawTherapee the same picture for
// lossless JPEG and uncompressed, and opens the Deflate one too.
TEST(ExportBatch, TheDngChoicesOtherRawDevelopersOpen) {
  const bool dt = have("darktable-cli"), rt = have("rawtherapee-cli");
  if (!dt && !rt) GTEST_SKIP() << "neither darktable-cli nor rawtherapee-cli is installed (bash scripts/peers.sh installs them)";
  base::testing::TempDir dir;
  Session s = photo_session(dir.path());
  // A gradient with a camera's noise on it (RawTherapee refuses Deflate
  // tiles that compress far more than that, as a smooth gradient does).
  auto r = raw::testing::noisy_dng_raw(600, 400, 5);
  // A fixed seed, and a generator whose sequence the C++ standard prescribes, give the same noise
  // in every run.
  std::mt19937 rng(3);
  for (std::size_t y = 0; y < 400; ++y)
    for (std::size_t x = 0; x < 600; ++x)
      std::get<0>(r.data)[y * 600 + x] = static_cast<std::uint16_t>(std::min<std::size_t>(16383, 600 + 20 * x + 10 * y + rng() % 50));
  r.color.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.7};
  r.metadata.make = "Canon";
  r.metadata.model = "Canon EOS R5";
  add_raw_photo(s, dir.path(), r, false);
  const std::string out = (dir.path() / "out").string();
  // Uses EXPECT because the lambda returns a value, which ASSERT does not allow. A failed export
  // gives an empty path.
  auto exported = [&](PhotoId id, const std::string& options) {
    auto e = export_batch(s, {id}, ExportOptions::from_json(j(options.c_str())), {out, std::nullopt}, file_writer(),
                          file_exists());
    EXPECT_TRUE(e && (*e)[0].find("path")) << options << ": " << (e ? json::to_text((*e)[0]) : e.error());
    return e && (*e)[0].find("path") ? (*e)[0].find("path")->as_string() : std::string();
  };
  const std::string lossless = exported(PhotoId{2}, R"({"format":"dng","naming":"lossless"})");
  const std::string deflate = exported(PhotoId{2}, R"({"format":"dng","dngCompression":"deflate","naming":"deflate"})");
  const std::string plain = exported(PhotoId{2}, R"({"format":"dng","dngCompression":"uncompressed","naming":"plain"})");
  const std::string srgb = exported(PhotoId{1}, R"({"format":"rendereddng","longEdge":240,"naming":"srgb"})");
  const std::string pro =
      exported(PhotoId{1}, R"({"format":"rendereddng","longEdge":240,"colorSpace":"proPhoto","naming":"prophoto"})");
  // Stops here if an export failed, before a peer is started with an empty path. The names given
  // by `naming` keep the five DNGs apart in one folder.
  ASSERT_FALSE(HasFailure());
  // developed: the peer's picture of a DNG (none when it writes none).
  auto developed = [&](const std::string& peer, const std::string& file) -> std::optional<raster::Image<raster::Rgba8>> {
    const auto png = dir.path() / (fs_name(file) + "." + peer + ".png");
    const std::string cfg = (dir.path() / peer).string();
    const std::string log =
        peer == "darktable"
            ? run_tool("darktable-cli '" + file + "' '" + png.string() + "' --core --configdir '" + cfg + "' --cachedir '" +
                       cfg + "' --tmpdir '" + cfg + "' --library :memory: --disable-opencl")
            : run_tool("rawtherapee-cli -o '" + png.string() + "' -n -Y -c '" + file + "'");
    if (!std::filesystem::exists(png)) {
      ADD_FAILURE() << peer << " wrote nothing for " << file << ":\n" << log;
      return std::nullopt;
    }
    const std::string bytes = base::testing::read_file(png);
    auto d = codecs::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), {});
    if (!d) return std::nullopt;
    return d->to_srgb8();
  };
  // mean_gap: the mean difference of two pictures' codes, all channels.
  auto mean_gap = [](const raster::Image<raster::Rgba8>& a, const raster::Image<raster::Rgba8>& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // 255 is the largest gap possible, so pictures of different sizes fail each limit below, and
    // the loop never indexes past the smaller one.
    if (a.width != b.width || a.height != b.height) return 255.0;
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
      for (std::size_t c = 0; c < 3; ++c) sum += std::abs(int{a.pixels[i][c]} - int{b.pixels[i][c]});
    // An average over pixels and channels. For a 600 × 400 picture, a limit of 0.01 allows a total
    // of less than 7200 code steps over 720,000 samples: stray rounding passes, a shift of the
    // whole picture does not.
    return sum / (3.0 * static_cast<double>(a.pixels.size()));
  };
  for (const std::string peer : {"darktable", "rawtherapee"}) {
    // A peer that isn't installed is passed over, and the other one is still tested.
    if (peer == "darktable" ? !dt : !rt) continue;
    SCOPED_TRACE(peer);
    const auto reference = developed(peer, lossless);
    ASSERT_TRUE(reference) << "the lossless DNG was not developed";
    const auto uncompressed = developed(peer, plain);
    ASSERT_TRUE(uncompressed);
    EXPECT_LT(mean_gap(*reference, *uncompressed), 0.01);
    const auto zipped = developed(peer, deflate);
    ASSERT_TRUE(zipped) << "the Deflate DNG was not developed";
    if (peer == "darktable") {
      EXPECT_LT(mean_gap(*reference, *zipped), 0.01);
      const auto a = developed(peer, srgb), b = developed(peer, pro);
      ASSERT_TRUE(a && b);
      // The limit is wider than for the compressions: the two files hold different numbers for the
      // same colours, so rounding on the way back may differ, but by less than one code on
      // average.
      EXPECT_LT(mean_gap(*a, *b), 1.0);
    } else {
      // Not black: a picture of the raw's gradient.
      double sum = 0;
      // Sums the green channel; a mean over 20 of 255 rules out a black picture without asking for
      // equality with the lossless one.
      for (const auto& px : zipped->pixels) sum += px[1];
      EXPECT_GT(sum / static_cast<double>(zipped->pixels.size()), 20.0);
    }
  }
}

TEST(ExportBatch, WatermarksDepthsAndGainMaps) {
  base::testing::TempDir dir;
  // HDR editing is on, so the same photo serves both the ordinary exports and the gain map at the
  // end.
  Session s = photo_session(dir.path(), "IMG_1.jpg", true);
  const std::string out = (dir.path() / "out").string();
  // Returns the path written, or a text starting with "error". The comparisons with an expected
  // path then print the reason when an export fails.
  auto run = [&](const char* options) -> std::string {
    auto opts = ExportOptions::from_json(j(options));
    opts.conflict = Conflict::Overwrite;
    auto r = export_batch(s, {PhotoId{1}}, opts, {out, std::nullopt}, file_writer(), file_exists());
    if (!r) return "error " + r.error();
    if (!(*r)[0].find("path")) return "error " + json::to_text((*r)[0]);
    return (*r)[0].find("path")->as_string();
  };
  // A watermark is drawn in every format, 8-bit and deep.
  for (const char* o : {R"({"longEdge":300,"watermark":{"text":"© Ana","size":0.2,"shadow":false,"opacity":1}})",
                        R"({"format":"tiff","longEdge":300,"watermark":"© Ana"})",
                        R"({"format":"tiff","bitDepth":32,"longEdge":300,"watermark":{"text":"縦書き","vertical":true}})",
                        R"({"format":"png","hdr":true,"longEdge":300,"watermark":"HDR"})"}) {
    const std::string path = run(o);
    EXPECT_FALSE(path.starts_with("error")) << o << ": " << path;
  }
  // The watermark is in the pixels: white text in the bottom-right corner.
  ASSERT_EQ(run(R"({"format":"png","longEdge":300,"watermark":{"text":"MM","size":0.3,"shadow":false,"opacity":1}})"),
            out + "/IMG_1.png");
  std::ifstream in(out + "/IMG_1.png", std::ios::binary);
  const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = codecs::decode(png, codecs::DecodeOptions{});
  ASSERT_TRUE(decoded);
  const auto img = decoded->to_srgb8();
  std::uint64_t white = 0;
  for (std::uint64_t y = 100; y < 200; ++y) {
    // Looks at the bottom-right quarter, 150 × 100 pixels. The photo's blue is near 90 throughout,
    // so an exactly white pixel there has to come from the text, drawn without shadow at full
    // opacity.
    for (std::uint64_t x = 150; x < 300; ++x) white += img.get(x, y) == raster::Rgba8{255, 255, 255, 255};
  }
  EXPECT_GT(white, 200u);

  if (have("identify")) {
    ASSERT_EQ(run(R"({"format":"tiff","longEdge":300})"), out + "/IMG_1.tif");
    // Prints the bits per sample and then the embedded profiles, so a single search for "16 icc"
    // checks both the depth and the profile.
    const std::string deep = run_tool("identify -format '%z %[profiles]\n' '" + out + "/IMG_1.tif'");
    EXPECT_NE(deep.find("16 icc"), std::string::npos) << deep;
    ASSERT_EQ(run(R"({"format":"png","bitDepth":16,"longEdge":300})"), out + "/IMG_1.png");
    const std::string png16 = run_tool("identify -format '%z %[profiles]\n' '" + out + "/IMG_1.png'");
    EXPECT_NE(png16.find("16 icc"), std::string::npos) << png16;
    ASSERT_EQ(run(R"({"longEdge":300})"), out + "/IMG_1.jpg");
    const std::string eight = run_tool("identify -format '%z %[profiles]\n' '" + out + "/IMG_1.jpg'");
    EXPECT_NE(eight.find("8 "), std::string::npos) << eight;
    EXPECT_NE(eight.find("icc"), std::string::npos) << eight;
  }
  if (!have("exiftool")) GTEST_SKIP() << "exiftool not installed";
  // The float TIFF's profile has a linear curve: a single gamma of 1.
  ASSERT_EQ(run(R"({"format":"tiff","bitDepth":32,"longEdge":300})"), out + "/IMG_1.tif");
  // -b writes the tag's raw value and od turns it into hex text, which lets the test search for
  // the bytes as a string.
  const std::string curve = run_tool("exiftool -s -b -RedTRC '" + out + "/IMG_1.tif' | od -An -tx1");
  EXPECT_NE(curve.find("70 61 72 61 00 00 00 00 00 00 00 00 00 01 00 00"), std::string::npos) << curve;
  // An HDR JPEG carries its gain map as a second picture of an MPF index,
  // watermarked like the base picture.
  ASSERT_EQ(run(R"({"hdr":true,"longEdge":300,"watermark":"HDR"})"), out + "/IMG_1.jpg");
  // -a keeps tags that occur more than once and -G1 prints the group each belongs to, which is how
  // the second picture shows up by name.
  const std::string mpf = run_tool("exiftool -a -G1 -s '" + out + "/IMG_1.jpg'");
  EXPECT_NE(mpf.find("NumberOfImages                  : 2"), std::string::npos) << mpf;
  EXPECT_NE(mpf.find("MPImage2"), std::string::npos);
}

TEST(ExportBatch, OriginalCopiesAndDng) {
  base::testing::TempDir dir;
  Session s = photo_session(dir.path());
  const std::string out = (dir.path() / "out").string();
  auto dng = export_batch(s, {PhotoId{1}}, ExportOptions::from_json(j(R"({"format":"dng"})")), {out, std::nullopt},
                          file_writer(), file_exists());
  // The refusal ends the batch and lists the formats that do exist, so the text changes whenever a
  // format is added.
  ASSERT_FALSE(dng);
  EXPECT_EQ(dng.error(),
            "IMG_1.jpg: DNG export needs a raw photo (the formats: jpeg|png|tiff|psd|webp|avif|jxl|original|dng|rendereddng)");
  // The test JPEG has no GPS of its own: the copy succeeds under
  // removeLocation, and its sidecar leaves the place out.
  auto copy = export_batch(s, {PhotoId{1}}, ExportOptions::from_json(j(R"({"format":"original","removeLocation":true})")),
                           {out, std::nullopt}, file_writer(), file_exists());
  ASSERT_TRUE(copy) << copy.error();
  std::ifstream in(out + "/IMG_1.xmp");
  const std::string xmp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(xmp.find("Lisbon"), std::string::npos);
  // The title is still in the sidecar, which shows that the file was written and filled. An empty
  // or missing file would also pass the check for the absent city.
  EXPECT_NE(xmp.find("Harbour"), std::string::npos);
}

}  // namespace
}  // namespace engine::exports
