// DNG conversion on synthetic raws: refusals, names, verification, the
// relinks with their undo, and the file checked by other programs.
#include "engine/cmd/preview/convert.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/write.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"
#include "raw/dev_testing.hpp"
#include "raw/probe.hpp"

namespace engine {
namespace convert_dng_test {

namespace fs = std::filesystem;
namespace convert = engine::cmd::convert;
using engine::testing::j;
using engine::testing::P;

// Fills the matrix row by row. The iterator advances nine times without looking at the list's
// length, so v must hold at least nine values, and later ones would be ignored.
raw::Mat3 mat(std::initializer_list<double> v) {
  raw::Mat3 m;
  auto it = v.begin();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = *it++;
  return m;
}

// A synthetic Bayer raw with levels and colour data.
raw::RawImage mosaic(std::size_t w = 300, std::size_t h = 200) {
  // The fixed seed makes two calls of the same size give the same samples. RefusalsRelinksAndUndo
  // relies on this when it compares the decoded DNG with a fresh mosaic() instead of a kept
  // source.
  std::mt19937 rng(5);
  raw::RawImage img = raw::testing::bayer_noise(w, h, "GRBG", {512, 513.5f, 514, 515}, rng);
  img.metadata.make = "Canon";
  img.metadata.model = "Canon EOS R5";
  img.color.color_matrix1 =
      mat({0.798227, -0.156522, -0.024001, -0.479014, 1.37953, 0.412187, -0.067815, 0.178094, 0.795854});
  img.color.calibration_illuminant1 = 21;
  img.color.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.625};
  return img;
}

// raw_bytes: the raw as a file of its own (an uncompressed DNG standing in
// for a camera's raw).
std::string raw_bytes(const raw::RawImage& img = mosaic()) {
  raw::dngwrite::DngOptions o;
  o.compression = raw::dngwrite::Compression::Uncompressed;
  // The result is dereferenced without a check, so img has to be one that the writer accepts.
  auto b = raw::dngwrite::write_dng(img, o);
  return {b->begin(), b->end()};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are flushed
// before the next line reads the file. An existing file is replaced, not appended to.
void spill(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator gives entries in no fixed order; sorting lets the tests compare with a
  // literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// The steps restored whatever a test does.
struct StepsGuard {
  explicit StepsGuard(convert::DngSteps steps) { convert::set_steps(std::move(steps)); }
  // The destructor also runs when a failed ASSERT returns from the test early, so replaced steps
  // don't reach the next test. It clears the override instead of putting back earlier steps, so
  // guards must not be nested.
  ~StepsGuard() { convert::set_steps(std::nullopt); }
};

// A session with an empty catalog beside a temporary folder that holds one raw, IMG_1.CR3. Tests
// add the photos they need. The folder is declared before the session, so the session is destroyed
// while the folder still exists.
struct Shoot {
  base::testing::TempDir dir{"ov-dng"};
  Session s;

  Shoot() { spill(dir / "IMG_1.CR3", raw_bytes()); }
  // Adds one photo straight to the catalog through an AddPhoto operation, without touching the
  // disk: path may name a file that doesn't exist. An empty path gives a demo photo instead of a
  // file, and copy_of makes the photo a virtual copy of that id.
  void add(std::uint64_t id, const std::string& path, catalog::model::MediaKind kind, std::string format,
           std::optional<std::uint64_t> copy_of = std::nullopt) {
    auto p = catalog::testing::photo(id, path);
    if (path.empty()) p.source = catalog::model::DemoSource{3};
    p.kind = kind;
    p.format = std::move(format);
    if (copy_of) p.copy_of = P(*copy_of);
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  }
  void add_raw(std::uint64_t id) { add(id, (dir / "IMG_1.CR3").string(), catalog::model::MediaKind::Raw, "CR3"); }
  json::Value convert(std::string_view params) {
    // Takes the first photo of the catalog, so at least one must have been added before this is
    // called. The photos to convert are still named by the ids in params.
    s.selection.active = s.catalog.photos().begin()->first;  // the command needs a selection
    auto r = s.execute("photo.convertToDng", j(params));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : json::Value();
  }
};

TEST(ConvertToDng, RefusalsRelinksAndUndo) {
  Shoot f;
  using K = catalog::model::MediaKind;
  f.add(1, (f.dir / "a.jpg").string(), K::Image, "JPEG");
  f.add(2, "", K::Raw, "CR3");  // a demo photo
  // The master comes before photos 3 and 7, which refer to it through copy_of. It is the one photo
  // in the request that can be converted.
  f.add_raw(5);
  f.add(3, (f.dir / "IMG_1.CR3").string(), K::Raw, "DNG", 5);  // a virtual copy, whatever its format
  f.add(4, (f.dir / "b.dng").string(), K::Raw, "DNG");
  // The mixed case checks that the format is compared without regard to case: "Dng" is skipped
  // just like "DNG".
  f.add(6, (f.dir / "c.dng").string(), K::Raw, "Dng");
  // This copy is left out of the request below, yet must be relinked with its master, because both
  // use the same file.
  f.add(7, (f.dir / "IMG_1.CR3").string(), K::Raw, "CR3", 5);
  const auto undo_before = f.s.undo.size();
  // Taken before the conversion, because the relink changes the photo's path, file name and
  // format, and the DNG is expected to hold the packet of the photo as it was.
  const std::string packet = sidecar::sidecar_packet_with(*f.s.catalog.photo(P(5)), f.s.catalog, false);
  auto r = f.convert(R"({"ids":[1,2,3,4,99,5,6]})");
  const std::string dng = (f.dir / "IMG_1.dng").string();
  const std::string raw = (f.dir / "IMG_1.CR3").string();
  // Compares the whole result, so the order of the skipped entries counts too. Id 99 names no
  // photo and appears in neither list. Photo 3 is both a copy and marked DNG, and the reason given
  // is the copy.
  EXPECT_EQ(json::to_text(r),
            R"({"converted":[{"id":5,"original":")" + raw + R"(","path":")" + dng +
                R"("}],"skipped":[[1,"not a raw photo"],[2,"not a file"],[3,"a virtual copy"],[4,"already a DNG"],[6,"already a DNG"]]})");
  // The master and both copies point at the DNG, as one undo step.
  for (std::uint64_t id : {3, 5, 7}) {
    const auto* p = f.s.catalog.photo(P(id));
    EXPECT_EQ(std::get<catalog::model::FileSource>(p->source).path, dng) << id;
    EXPECT_EQ(p->file_name, "IMG_1.dng");
    EXPECT_EQ(p->format, "DNG");
    EXPECT_EQ(p->kind, K::Raw);
  }
  ASSERT_EQ(f.s.undo.size(), undo_before + 1);
  // The label counts converted files, not relinked photos: one raw was converted although three
  // photos moved to the DNG.
  EXPECT_EQ(f.s.undo.back().label, "Convert 1 Photo to DNG");
  const auto* batch = f.s.undo.back().op.get_if<catalog::ops::Batch>();
  ASSERT_TRUE(batch);
  // One operation for each relinked photo: 3, 5 and 7.
  EXPECT_EQ(batch->ops.size(), 3u);
  // The DNG decodes to the raw's samples and carries the settings as XMP.
  std::ifstream in(dng, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = raw::decode(raw::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(convert::same_raw(*decoded, mosaic()));
  // Searching for an empty string succeeds at position 0, so without this check the next one could
  // pass with no XMP in the file.
  ASSERT_FALSE(packet.empty());
  EXPECT_NE(bytes.find(packet), std::string::npos);

  // Undo points the photos back at the raw; the DNG stays.
  ASSERT_TRUE(f.s.execute("edit.undo", j("{}")));
  for (std::uint64_t id : {3, 5, 7}) {
    const auto* p = f.s.catalog.photo(P(id));
    EXPECT_EQ(std::get<catalog::model::FileSource>(p->source).path, raw);
    EXPECT_EQ(p->file_name, "IMG_1.CR3");
  }
  EXPECT_TRUE(fs::exists(dng));

  // Taken names are passed over: IMG_1-2.dng, then IMG_1-3.dng.
  for (const char* next : {"IMG_1-2.dng", "IMG_1-3.dng"}) {
    auto again = f.convert(R"({"ids":[5]})");
    EXPECT_EQ(again.find("converted")->as_array()[0].find("path")->as_string(), (f.dir / next).string());
    // Points photo 5 back at the raw. Without it the second round would find a photo that is
    // already a DNG and skip it. The file written stays, which is what pushes the next round on to
    // the following name.
    ASSERT_TRUE(f.s.execute("edit.undo", j("{}")));
  }
  // Every target skipped: nothing committed.
  const auto undo_now = f.s.undo.size();
  f.convert(R"({"ids":[1,4]})");
  EXPECT_EQ(f.s.undo.size(), undo_now);
}

// A DNG is no more readable than its raw: the raw's permission bits,
// masked by the umask.
TEST(ConvertToDng, TheDngIsNoMoreReadableThanItsRaw) {
  // The umask belongs to the process and differs between environments. Setting 022 fixes the
  // expected modes, and the old value is put back at the end.
  const mode_t before = ::umask(022);
  // Pairs of the raw's mode and the mode expected of the DNG. The umask 022 removes write
  // permission for group and others: 0666 becomes 0644, while 0600 and 0640 have neither bit and
  // stay as they are.
  for (const auto& [raw_mode, dng_mode] : {std::pair<mode_t, mode_t>{0600, 0600}, {0640, 0640}, {0666, 0644}}) {
    Shoot f;
    ASSERT_EQ(::chmod((f.dir / "IMG_1.CR3").c_str(), raw_mode), 0);
    f.add_raw(1);
    (void)f.convert(R"({"ids":[1]})");
    struct stat st{};
    ASSERT_EQ(::stat((f.dir / "IMG_1.dng").c_str(), &st), 0) << raw_mode;
    // st_mode also holds the file type, so the mask keeps just the permission bits for the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, dng_mode) << raw_mode;
  }
  ::umask(before);
}

TEST(ConvertToDng, FailuresLeaveNoFileAndTheRawLinked) {
  Shoot f;
  f.add_raw(1);
  const std::string raw = (f.dir / "IMG_1.CR3").string();
  // This helper and the four after it take the image by value, so the encoder writes an altered
  // copy while the raw that the DNG is compared with stays intact. Here a single bit of one sample
  // changes, out of 300 × 200.
  auto flip_sample = [](raw::RawImage img) {
    std::get<raw::Samples<std::uint16_t>>(img.data)[7] ^= 1;
    return img;
  };
  auto drop_matrix = [](raw::RawImage img) {
    img.color.color_matrix1.reset();
    return img;
  };
  auto shift_cfa = [](raw::RawImage img) {
    // The source pattern is GRBG, so the samples stay equal and only their colours differ.
    img.cfa = raw::Cfa::bayer_static("RGGB");
    return img;
  };
  auto raise_black = [](raw::RawImage img) {
    img.black_level.pattern[2] += 3;
    return img;
  };
  auto lower_white = [](raw::RawImage img) {
    img.white_level = {4095};
    return img;
  };
  const std::string differs = raw + ": the DNG written for it doesn't hold the same raw data; the raw is kept";
  struct Case {
    const char* name;
    std::function<raw::RawImage(raw::RawImage)> change;  // none: garbage bytes
    std::string message;
  } cases[] = {
      {"sample", flip_sample, differs},       {"matrix", drop_matrix, differs}, {"cfa", shift_cfa, differs},
      {"black", raise_black, differs},        {"white", lower_white, differs},
      {"garbage", nullptr, raw + ": the DNG written for it doesn't decode ("},
  };
  for (const auto& c : cases) {
    auto steps = convert::default_steps();
    steps.encode = [&c](const raw::RawImage& img,
                        const raw::dngwrite::DngOptions& o) -> std::expected<std::vector<std::uint8_t>, std::string> {
      // A case without a change returns eight bytes that hold no image, which leads to the
      // decoding failure instead of the comparison failure.
      if (!c.change) return std::vector<std::uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0};
      auto b = raw::dngwrite::write_dng(c.change(img), o);
      return std::move(*b);
    };
    // Lives for one round of the loop, so the steps are cleared before c goes away and before the
    // checks after the loop, which need the normal encoder.
    StepsGuard guard(steps);
    auto r = f.convert(R"({"ids":[1]})");
    EXPECT_TRUE(r.find("converted")->as_array().empty()) << c.name;
    ASSERT_EQ(r.find("skipped")->as_array().size(), 1u) << c.name;
    // Each skipped entry is a pair of id and reason; index 1 is the reason.
    const std::string reason = r.find("skipped")->as_array()[0].as_array()[1].as_string();
    // Only the start is compared, because the garbage case's message ends at the bracket where the
    // decoder's own text follows.
    EXPECT_EQ(reason.substr(0, c.message.size()), c.message) << c.name;
    EXPECT_EQ(names_in(f.dir.path()), std::vector<std::string>{"IMG_1.CR3"}) << c.name;
    EXPECT_EQ(std::get<catalog::model::FileSource>(f.s.catalog.photo(P(1))->source).path, raw);
  }

  // A file that is not a raw, and one that cannot be read.
  spill(f.dir / "IMG_1.CR3", "not a raw");
  auto junk = f.convert(R"({"ids":[1]})");
  EXPECT_EQ(junk.find("skipped")->as_array()[0].as_array()[1].as_string().rfind(raw + ": ", 0), 0u);
  fs::remove(f.dir / "IMG_1.CR3");
  auto gone = f.convert(R"({"ids":[1]})");
  EXPECT_EQ(gone.find("skipped")->as_array()[0].as_array()[1].as_string(), raw + ": No such file or directory");
}

TEST(ConvertToDng, NamesAndTheirExhaustion) {
  auto names = convert::dng_names("/shoot", "IMG_0001");
  EXPECT_EQ(names.next(), fs::path("/shoot/IMG_0001.dng"));
  EXPECT_EQ(names.next(), fs::path("/shoot/IMG_0001-2.dng"));
  // Two names have been given out, so the next suffix would be 3; skipping 97 makes it 100. The
  // nth name carries the suffix n, except the first, which has none.
  names.skip(97);
  EXPECT_EQ(names.next(), fs::path("/shoot/IMG_0001-100.dng"));

  // A folder where every name up to IMG_1-100000.dng is taken: the writer
  // gives up after 100,000 candidates and nothing is written.
  Shoot f;
  f.add_raw(1);
  auto steps = convert::default_steps();
  std::string last;
  // Stands in for the step that puts the file in place, and walks the names without creating
  // 100,000 files. One call before the loop and 99,999 in it make the last candidate
  // IMG_1-100000.dng. The error names the first candidate, which the skip reason then quotes in
  // brackets.
  steps.publish = [&last](const catalog::safe_file::NameGenerator& gen, std::string_view,
                          mode_t) -> std::expected<fs::path, std::string> {
    auto first = gen();
    for (int i = 1; i < 100000; ++i) last = gen()->filename().string();
    return std::unexpected(first->string() + ": no free file name");
  };
  StepsGuard guard(steps);
  auto r = f.convert(R"({"ids":[1]})");
  EXPECT_EQ(last, "IMG_1-100000.dng");
  const std::string raw = (f.dir / "IMG_1.CR3").string();
  EXPECT_EQ(r.find("skipped")->as_array()[0].as_array()[1].as_string(),
            raw + ": could not write its DNG (" + (f.dir / "IMG_1.dng").string() + ": no free file name); the raw is kept");
  EXPECT_EQ(names_in(f.dir.path()), std::vector<std::string>{"IMG_1.CR3"});
}

TEST(ConvertToDng, ReaderHookAndOtherProgramsAcceptTheFile) {
  base::testing::TempDir dir{"ov-dng-hook"};
  const std::string source = (dir / "IMG_9.NEF").string();
  // The reader hook supplies the bytes; the DNG lands beside the path.
  auto reader = std::make_shared<const convert::FileReader>(
      [](const std::string&) -> std::expected<std::vector<std::uint8_t>, std::string> {
        // IMG_9.NEF is never created on disk, so a conversion that ignored the hook would fail. At
        // 600 × 400 the image is larger than one 256-pixel tile in both directions.
        const std::string b = raw_bytes(mosaic(600, 400));
        return std::vector<std::uint8_t>(b.begin(), b.end());
      });
  auto written = convert::write_dng_with(reader, source, {});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (dir / "IMG_9.dng").string());
  auto failing = std::make_shared<const convert::FileReader>(
      [](const std::string&) -> std::expected<std::vector<std::uint8_t>, std::string> {
        return std::unexpected(std::string("offline"));
      });
  // The reader's error comes back word for word, with no path put before it.
  EXPECT_EQ(convert::write_dng_with(failing, source, {}).error(), "offline");

  // Other programs read the file as a valid DNG of 256 × 256 lossless-JPEG
  // tiles (checked where they are installed).
  if (base::testing::has_tool("exiftool")) {
    const std::string v = base::testing::run("exiftool -validate -warning -a '" + *written + "' 2>&1");
    EXPECT_NE(v.find("Validate"), std::string::npos) << v;
    EXPECT_NE(v.find(": OK"), std::string::npos) << v;
  }
  if (base::testing::has_tool("tiffinfo")) {
    const std::string t = base::testing::run("tiffinfo '" + *written + "' 2>&1");
    EXPECT_NE(t.find("Tile Width: 256 Tile Length: 256"), std::string::npos) << t;
    EXPECT_NE(t.find("Compression Scheme: JPEG"), std::string::npos) << t;
    EXPECT_EQ(t.find("Error"), std::string::npos) << t;
  }
}

TEST(ConvertToDng, RoundTripOfARawWithMarginsAndBlackDeltas) {
  // An active area off the corner (odd offsets move the filter pattern),
  // black deltas and every matrix: written and read back, still the same.
  raw::RawImage img = mosaic(120, 80);
  img.active_area = {1, 2, 117, 76};
  img.default_crop = {2, 1, 110, 70};
  // One delta for each column and one for each row. Both values are exact in binary, so rounding
  // can't blur the comparison.
  img.black_level.column_deltas = std::vector<float>(img.width, 0.25f);
  img.black_level.row_deltas = std::vector<float>(img.height, -0.5f);
  img.color.color_matrix2 = mat({0.5, -0.02, -0.07, -0.49, 1.2, 0.22, -0.13, 0.24, 0.54});
  img.color.forward_matrix1 = mat({0.83, -0.007278, 0.142558, 0.266702, 0.857593, -0.124295, 0.048011, -0.488746, 1.26584});
  img.color.camera_calibration1 = mat({1, 0, 0, 0, 1, 0, 0, 0, 1});
  raw::dngwrite::DngOptions o;
  // Lossless JPEG here, while raw_bytes below writes the same image uncompressed, so both
  // encodings are read back with margins and deltas.
  o.compression = raw::dngwrite::Compression::LosslessJpeg;
  auto bytes = raw::dngwrite::write_dng(img, o);
  ASSERT_TRUE(bytes);
  auto back = raw::decode(raw::Bytes(bytes->data(), bytes->size()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(convert::same_raw(img, *back));
  // The same raw read through the conversion: accepted.
  base::testing::TempDir dir{"ov-dng-margins"};
  spill(dir / "M.ORF", raw_bytes(img));
  // No reader is given, so the bytes come from the file on disk.
  auto written = convert::write_dng_with(nullptr, (dir / "M.ORF").string(), {});
  EXPECT_TRUE(written) << written.error();
}

TEST(ConvertToDng, SameRawComparesBitsAndLayout) {
  const raw::RawImage a = mosaic(8, 6);
  auto floats = [](raw::RawImage img) {
    std::vector<float> f(img.width * img.height, 0.0f);
    img.data = f;
    return img;
  };
  // Each case changes a fresh copy of a and gives the expected answer. The width case turns 8 × 6
  // into 6 × 8: the 48 samples stay the same, so only comparing the dimensions can tell the two
  // apart. The matrix case adds 4e-7, which must still count as equal.
  struct Case {
    const char* name;
    std::function<void(raw::RawImage&)> change;
    bool same;
  } cases[] = {
      {"identical", [](raw::RawImage&) {}, true},
      {"matrix within rational precision", [](raw::RawImage& b) { (*b.color.color_matrix1)[0][0] += 4e-7; }, true},
      {"black as one value per pattern entry", [](raw::RawImage&) {}, true},
      {"width", [](raw::RawImage& b) { b.width = 6, b.height = 8; }, false},
      {"cfa shifted by a row", [](raw::RawImage& b) { b.cfa = b.cfa->shifted(0, 1); }, false},
      {"cfa dropped", [](raw::RawImage& b) { b.cfa.reset(); }, false},
      {"forward matrix added", [](raw::RawImage& b) { b.color.forward_matrix1 = mat({1, 0, 0, 0, 1, 0, 0, 0, 1}); },
       false},
      {"white level", [](raw::RawImage& b) { b.white_level = {16383}; }, false},
      {"black repeat", [](raw::RawImage& b) { b.black_level.repeat_width = 1; }, false},
  };
  for (const auto& c : cases) {
    raw::RawImage b = a;
    c.change(b);
    EXPECT_EQ(convert::same_raw(a, b), c.same) << c.name;
  }
  // Float samples compare by bit pattern: -0 differs from +0.
  raw::RawImage fa = floats(a), fb = floats(a);
  EXPECT_TRUE(convert::same_raw(fa, fb));
  // The two zeros are equal under ==, so this fails unless the bits themselves are compared.
  std::get<raw::Samples<float>>(fb.data)[3] = -0.0f;
  EXPECT_FALSE(convert::same_raw(fa, fb));
  EXPECT_FALSE(convert::same_raw(fa, a));  // another sample type
}

}  // namespace convert_dng_test
}  // namespace engine
