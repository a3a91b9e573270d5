// Edit copies for another program through Session::execute: the refusals
// before anything is written, the format, colour-space and bit-depth
// choices as tiffinfo and exiftool read the copies, free names, and each
// copy stacked on top of its original and selected.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace edit_external_test {

namespace fs = std::filesystem;
using engine::testing::j;
using engine::testing::P;

// The expected strings in the tests start with `error: `, so a refusal comes back from here with
// that prefix, where error().message() gives the bare text.
std::string reply_of(const Result& r) { return engine::testing::result_text(r); }

// tool_output: what a command printed, its errors included.
std::string tool_output(const std::string& command) { return base::testing::run(command + " 2>&1"); }


// Two small JPEG photos, 1 (IMG_1.jpg) and 2 (IMG_2.jpg), in `dir`, and a
// demo photo 3; photo 1 active.
struct Originals {
  // Declared first because `dir` is initialised from it; members are destroyed in reverse order,
  // so the folder also outlives the session that works on its files.
  base::testing::TempDir t;
  std::string dir = t.path().string();
  Session s;
  Originals() {
    s.with_fs();
    for (std::uint64_t id : {1, 2}) {
      // The gradients stay within a byte: x * 4 ends at 63 * 4 = 252 and y * 5 at 47 * 5 = 235.
      // Blue is 60 for photo 1 and 120 for photo 2, so the two files differ in content.
      auto img = raster::Image<raster::Rgba8>::from_fn(64, 48, [id](std::uint64_t x, std::uint64_t y) {
        return raster::Rgba8{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5),
                             static_cast<std::uint8_t>(id * 60), 255};
      });
      auto bytes = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(img), 90, 0, {});
      const auto path = t / ("IMG_" + std::to_string(id) + ".jpg");
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      auto p = catalog::testing::photo(id, path.string());
      p.width = 64;
      p.height = 48;
      p.file_size = bytes->size();
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    }
    auto demo = catalog::testing::photo(3);
    // With this source the photo stands for no file, which is why a command on photo 3 has to be
    // given `dir`.
    demo.source = catalog::model::DemoSource{1};
    demo.width = 64;
    demo.height = 48;
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{demo});
    s.selection = view::Selection::single(P(1));
  }
  // Counts the entries directly inside the folder, whatever they are. The fixture starts at 2, so
  // a stray or partly written copy shows up as a higher number.
  std::size_t files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path())) ++n;
    return n;
  }
};

TEST(EditExternal, RefusalsComeBeforeAnyFileIsWritten) {
  Originals o;
  // Ids 100 to 149, which makes exactly 50. None of them is in the catalog, so the list passes the
  // count and then fails on its first id, without a single copy being made.
  std::string fifty = "100";
  for (int i = 101; i < 150; ++i) fifty += "," + std::to_string(i);
  const std::string fifty_one = fifty + ",150";
  const std::string e = "error: invalid parameters for `photo.editExternal`: ";
  struct Case {
    std::string params;
    std::string error;
  };
  // The cases share one session, which works because a refusal leaves nothing behind for the next
  // case to trip over. Without `ids` the command falls back on the selected photo 1.
  for (const Case& c : std::vector<Case>{
           {R"({"ids":[]})", e + "no active photo"},
           {R"({"ids":[)" + fifty_one + "]}", e + "51 photos selected: edit at most 50 at a time"},
           {R"({"ids":[)" + fifty + "]}", e + "no photo 100"},  // 50 pass the count
           {R"({"format":"bmp"})", e + R"(format "bmp": use tiff or psd)"},
           {R"({"format":"TIFF"})", e + R"(format "TIFF": use tiff or psd)"},
           {R"({"bitDepth":12})", e + "bitDepth 12: use 8 or 16"},
           {R"({"bitDepth":0,"format":"psd"})", e + "bitDepth 0: use 8 or 16"},
           {R"({"ids":[3]})", e + "a generated demo photo has no folder: give `dir`"},
           {R"({"ids":[3],"dir":7})", e + "`dir` must be text"},
           {R"({"bitDepth":"8"})", e + "`bitDepth` must be a number"},
           {R"({"ids":[3],"dir":"relative"})", e + "`dir` must be an existing folder"},
           {R"({"ids":[3],"dir":)" + json::to_text(json::Value(o.dir + "/none")) + "}",
            e + "`dir` must be an existing folder"},
       }) {
    EXPECT_EQ(reply_of(o.s.execute("photo.editExternal", j(c.params))), c.error) << c.params;
  }
  // Still the two originals and the three catalog records, after every refusal above.
  EXPECT_EQ(o.files(), 2u);
  EXPECT_EQ(o.s.catalog.photos().size(), 3u);
  // With nothing selected the command is refused as unavailable, a different answer from the
  // `invalid parameters` that an empty `ids` list gets while photo 1 is active.
  o.s.selection = view::Selection{};
  EXPECT_EQ(reply_of(o.s.execute("photo.editExternal", j("{}"))),
            "error: command `photo.editExternal` is not available right now: no photo selected");
}

TEST(EditExternal, CopiesStackedOnTopAndSelected) {
  Originals o;
  // Photo 1 is listed twice but gets one copy. Both photos have a folder of their own, so the
  // missing folder in `dir` is neither used nor refused.
  auto r = o.s.execute("photo.editExternal", j(R"({"ids":[1,1,2],"dir":"/nowhere"})"));
  ASSERT_TRUE(r) << r.error().message();
  const std::string first = o.dir + "/IMG_1-Edit.tif";
  const std::string second = o.dir + "/IMG_2-Edit.tif";
  // The expected text is parsed and printed again, so that its key order and spacing cannot cause
  // a difference. The new ids 4 and 5 follow the fixture's three photos, and the top-level keys
  // repeat the first copy.
  EXPECT_EQ(json::to_text(*r), json::to_text(j(R"({"copies":[{"id":4,"original":1,"path":)" +
                                                json::to_text(json::Value(first)) + R"(},{"id":5,"original":2,"path":)" +
                                                json::to_text(json::Value(second)) + R"(}],"id":4,"original":1,"path":)" +
                                                json::to_text(json::Value(first)) + "}")));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  for (auto [copy, original] : {std::pair{4u, 1u}, std::pair{5u, 2u}}) {
    const auto* stack = o.s.catalog.stack_of(P(copy));
    ASSERT_TRUE(stack) << copy;
    // The order matters here: the copy comes before its original, which puts it on top.
    EXPECT_EQ(stack->photos, (std::vector<catalog::model::PhotoId>{P(copy), P(original)}));
    EXPECT_FALSE(stack->collapsed);
    EXPECT_FALSE(o.s.catalog.photo(P(copy))->local);
  }
  // The first copy is the active photo, and both copies are selected.
  EXPECT_EQ(o.s.selection, (view::Selection{P(4), {P(4), P(5)}}));

  // A demo photo goes into `dir`.
  auto demo = o.s.execute("photo.editExternal", j(R"({"ids":[3],"dir":)" + json::to_text(json::Value(o.dir)) + "}"));
  ASSERT_TRUE(demo) << demo.error().message();
  // Only the folder is compared; the name given to a demo photo's copy is left open.
  EXPECT_EQ(fs::path(demo->find("path")->as_string()).parent_path(), o.t.path());
}

TEST(EditExternal, ASecondCopyOfAnUnchangedPhotoIsTheFirstOne) {
  Originals o;
  ASSERT_TRUE(o.s.execute("photo.editExternal", j(R"({"ids":[1]})")));
  // Counted after the first copy, so the second run must leave the folder exactly as it is now.
  const std::size_t files = o.files();
  // The same render again: the library's copy is reused, the new file goes.
  auto again = o.s.execute("photo.editExternal", j(R"({"ids":[1]})"));
  ASSERT_TRUE(again) << again.error().message();
  const std::string path = json::to_text(json::Value(o.dir + "/IMG_1-Edit.tif"));
  // `reused` appears both in the entry under `copies` and at the top level. The literal is not
  // parsed first, so the key order counts too.
  EXPECT_EQ(json::to_text(*again), R"({"copies":[{"id":4,"original":1,"path":)" + path +
                                       R"(,"reused":true}],"id":4,"original":1,"path":)" + path + R"(,"reused":true})");
  EXPECT_EQ(o.files(), files);
  // Three photos from the fixture and one copy: the second run added no record.
  EXPECT_EQ(o.s.catalog.photos().size(), 4u);
  EXPECT_EQ(o.s.selection, (view::Selection{P(4), {P(4)}}));
}

TEST(EditExternal, FormatsDepthsAndSpacesAsOtherProgramsReadThem) {
  Originals o;
  // Takes the first name a copy would get, so the numbering below starts at -2.
  std::ofstream(o.t / "IMG_1-Edit.tif") << "taken";
  struct Case {
    const char* params;
    const char* name;
    int bits;
    const char* profile;  // part of the ICC profile's description
  };
  // The order of the cases matters: all copies land in one folder and each takes the next free
  // number, while the PSD starts afresh because its extension differs. `sRGB` and `rec2020` read
  // back as Adobe RGB, the same as no colour space at all; `srgb` in small letters is honoured.
  const Case cases[] = {
      {"{}", "IMG_1-Edit-2.tif", 16, "Adobe RGB"},
      {R"({"format":"tif","bitDepth":8,"colorSpace":"sRGB"})", "IMG_1-Edit-3.tif", 8, "Adobe RGB"},
      {R"({"format":"tiff","bitDepth":16,"colorSpace":"prophoto"})", "IMG_1-Edit-4.tif", 16, "ProPhoto"},
      {R"({"colorSpace":"srgb","bitDepth":8})", "IMG_1-Edit-5.tif", 8, "sRGB"},
      {R"({"colorSpace":"displayP3"})", "IMG_1-Edit-6.tif", 16, "P3"},
      {R"({"format":"psd","colorSpace":"rec2020"})", "IMG_1-Edit.psd", 16, "Adobe RGB"},
  };
  for (const auto& c : cases) {
    // Drops the opening brace so that the rest can follow `ids`: `{"bitDepth":8}` becomes
    // `{"ids":[1],"bitDepth":8}`. For `{}` only the closing brace is left, and then no comma may
    // be added.
    const std::string rest = std::string(c.params).substr(1);
    auto r = o.s.execute("photo.editExternal", j(std::string(R"({"ids":[1])") + (rest == "}" ? "" : ",") + rest));
    ASSERT_TRUE(r) << c.params << ": " << r.error().message();
    const std::string path = r->find("path")->as_string();
    EXPECT_EQ(path, o.dir + "/" + c.name) << c.params;
    // Without exiftool the loop still checks the name of each copy.
    if (!base::testing::has_tool("exiftool")) continue;
    const std::string tags = tool_output("exiftool -s -BitsPerSample -ProfileDescription -XResolution -Compression '" +
                                         path + "'");
    EXPECT_NE(tags.find(c.profile), std::string::npos) << c.params << "\n" << tags;
    // A PSD is checked for its profile only.
    if (std::string_view(c.name).ends_with(".tif")) {
      // The run of spaces is exiftool's column padding and part of the match.
      EXPECT_NE(tags.find("XResolution                     : 240"), std::string::npos) << c.params << "\n" << tags;
      EXPECT_NE(tags.find("Adobe Deflate"), std::string::npos) << c.params << "\n" << tags;
      // One number per channel, so a 16-bit RGB copy reads `: 16 16 16`.
      EXPECT_NE(tags.find(": " + std::to_string(c.bits) + " " + std::to_string(c.bits) + " " + std::to_string(c.bits)),
                std::string::npos)
          << c.params << "\n" << tags;
    }
  }
  EXPECT_EQ(base::testing::read_file(o.t / "IMG_1-Edit.tif"), "taken");
  // GTEST_SKIP leaves the test at once, so it stands after the checks that do not need tiffinfo.
  if (!base::testing::has_tool("tiffinfo")) GTEST_SKIP() << "tiffinfo not installed";
  const std::string info = tool_output("tiffinfo '" + o.dir + "/IMG_1-Edit-2.tif'");
  EXPECT_NE(info.find("Image Width: 64 Image Length: 48"), std::string::npos) << info;
  EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
  EXPECT_NE(info.find("Compression Scheme: AdobeDeflate"), std::string::npos) << info;
  EXPECT_NE(info.find("ICC Profile"), std::string::npos) << info;
}

// FileSizeLimit: files this process writes hold at most `bytes` while it
// lives (a full disk, as a writer meets it: the write fails, with EFBIG).
struct FileSizeLimit {
  rlimit before{};
  void (*signal_before)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write return an error that the code under test can report.
    signal_before = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit keeps its old value, because a process
    // without privileges could not raise it again in the destructor.
    rlimit limit = before;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back first, so the signal is still ignored for as long as the low limit holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, signal_before);
  }
};

// An edit copy the disk cannot take is the disk's failure in the writer's
// words, not invalid parameters; nothing is added and no file is left.
TEST(EditExternal, AFullDiskIsNotAFaultOfTheParameters) {
  Originals o;
  std::expected<json::Value, EngineError> r = std::unexpected(EngineError::message_text(""));
  {
    // The limit covers the whole process, so the block confines it to this one command and lifts
    // it before the checks run.
    const FileSizeLimit full(1024);
    r = o.s.execute("photo.editExternal", j(R"({"ids":[1]})"));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Message) << r.error().message();
  EXPECT_EQ(r.error().message().find("invalid parameters"), std::string::npos) << r.error().message();
  EXPECT_EQ(o.s.catalog.photos().size(), 3u);
  EXPECT_EQ(o.files(), 2u);
}

}  // namespace edit_external_test
}  // namespace engine
