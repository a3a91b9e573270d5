// Maker-note facts the camera decoders read, checked on real files against
// exiftool. The sample files are JPEGs and HEIFs of those cameras: they carry
// the same maker notes as the cameras' raws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/testing.hpp"
#include "json/read.hpp"
#include "raw/vendor/orf.hpp"
#include "raw/vendor/vendor.hpp"
#include "tiff/makernote.hpp"

namespace corpus_test {

namespace fs = std::filesystem;

struct Sample {
  std::vector<std::uint8_t> exif;  // the TIFF structure of the EXIF block
  std::size_t exif_at = 0;         // its place in the file
  json::Value tool;                // exiftool's numeric values
};

// numbers reads an exiftool value: a number, or numbers separated by spaces.
std::vector<double> numbers(const json::Value* v) {
  std::vector<double> out;
  if (!v) return out;
  if (auto n = v->number()) return {*n};
  if (const std::string* s = v->if_string()) {
    std::istringstream in(*s);
    for (double d; in >> d;) out.push_back(d);
  }
  return out;
}

std::optional<fs::path> corpus(const char* relative) {
  const fs::path p = base::testing::corpus_dir() / relative;
  if (!fs::exists(p)) return std::nullopt;
  return p;
}

// exif_of finds the EXIF TIFF structure of a JPEG or a HEIF by its
// "Exif\0\0" header and the TIFF header after it.
std::pair<std::vector<std::uint8_t>, std::size_t> exif_of(const std::string& bytes) {
  for (const char* head : {"Exif\0\0II*\0", "Exif\0\0MM\0*"}) {
    const auto at = bytes.find(std::string(head, 10));
    if (at != std::string::npos) return {std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 6), bytes.end()), at + 6};
  }
  return {};
}

std::optional<Sample> load(const fs::path& path, const std::string& tags) {
  Sample s;
  const std::string bytes = base::testing::read_file(path);
  std::tie(s.exif, s.exif_at) = exif_of(bytes);
  auto out = base::testing::run("exiftool -j -n " + tags + " '" + path.string() + "' 2>/dev/null");
  auto v = json::parse(out);
  if (!v || !v->is_array() || v->as_array().empty()) return std::nullopt;
  s.tool = v->as_array()[0];
  return s;
}

void skip_without_referee() {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed (libimage-exiftool-perl)";
  if (!fs::is_directory(base::testing::corpus_dir() / "jpeg")) GTEST_SKIP() << "corpus not available";
}

TEST(MakerNotesOnRealFiles, OlympusLevelsCropAndPreview) {
  skip_without_referee();
  if (IsSkipped()) return;
  const char* files[] = {"jpeg/exiftool/OlympusE1.jpg",         "jpeg/exiftool/Olympus2.jpg",
                         "jpeg/libexif/olympus_makernote_variant_3.jpg", "jpeg/libexif/olympus_makernote_variant_4.jpg",
                         "jpeg/mde/Olympus_PEN_E-P3.jpg",       "jpeg/mde/Olympus_X-2.jpg",
                         "jpeg/mde/Issue_339.jpg"};
  for (const char* name : files) {
    auto path = corpus(name);
    if (!path) continue;
    auto s = load(*path,
                  "-RedBalance -BlueBalance -BlackLevel2 -BlackLevel -CropLeft -CropTop -CropWidth -CropHeight "
                  "-PreviewImageStart -PreviewImageLength");
    ASSERT_TRUE(s) << name;
    auto t = tiff::Tiff::parse(s->exif);
    ASSERT_TRUE(t) << name;
    auto note = raw::vendor::orf::maker_note(s->exif, *t);
    ASSERT_TRUE(note) << name;
    auto proc = raw::vendor::orf::sub_ifd(s->exif, *note, 0x2040);

    // White balance as the decoder takes it (a file of the ordinary layout).
    std::optional<std::array<double, 2>> wb;
    if (proc) {
      if (auto v = proc->f64s(0x0100); v && v->size() >= 2 && (*v)[0] > 0 && (*v)[1] > 0)
        wb = std::array<double, 2>{(*v)[0] / 256, (*v)[1] / 256};
    } else {
      auto r = note->ifd.f64(0x1017), b = note->ifd.f64(0x1018);
      if (r && b && *r > 25.6 && *r < 2560 && *b > 25.6 && *b < 2560) wb = std::array<double, 2>{*r / 256, *b / 256};
    }
    ASSERT_TRUE(wb) << name;
    EXPECT_EQ((*wb)[0], numbers(s->tool.find("RedBalance")).at(0)) << name;
    EXPECT_EQ((*wb)[1], numbers(s->tool.find("BlueBalance")).at(0)) << name;

    auto black = proc ? proc->f64s(0x0600) : note->ifd.f64s(0x1012);
    ASSERT_TRUE(black) << name;
    EXPECT_EQ(*black, numbers(s->tool.find(proc ? "BlackLevel2" : "BlackLevel"))) << name;

    if (proc && proc->contains(0x0612)) {
      EXPECT_EQ(proc->u64(0x0612), numbers(s->tool.find("CropLeft")).at(0)) << name;
      EXPECT_EQ(proc->u64(0x0613), numbers(s->tool.find("CropTop")).at(0)) << name;
      EXPECT_EQ(proc->u64(0x0614), numbers(s->tool.find("CropWidth")).at(0)) << name;
      EXPECT_EQ(proc->u64(0x0615), numbers(s->tool.find("CropHeight")).at(0)) << name;
    }
    // The preview range (exiftool counts from the start of the file).
    auto start = numbers(s->tool.find("PreviewImageStart")), length = numbers(s->tool.find("PreviewImageLength"));
    if (!start.empty() && !length.empty() && length[0] > 0) {
      auto range = raw::vendor::orf::preview(s->exif);
      ASSERT_TRUE(range) << name;
      EXPECT_EQ(static_cast<double>(range->offset + s->exif_at), start[0]) << name;
      EXPECT_EQ(static_cast<double>(range->length), length[0]) << name;
    }
  }
}

TEST(MakerNotesOnRealFiles, SonyModelIdAndFullImageSize) {
  skip_without_referee();
  if (IsSkipped()) return;
  auto path = corpus("heif/exiv2-Sony.HIF");
  if (!path) GTEST_SKIP() << "no Sony sample in the corpus";
  auto s = load(*path, "-SonyModelID -FullImageSize");
  ASSERT_TRUE(s);
  auto t = tiff::Tiff::parse(s->exif);
  ASSERT_TRUE(t);
  const tiff::Entry* e = t->exif()->get(37500);
  ASSERT_TRUE(e);
  auto note = tiff::makernote::parse_makernote(s->exif, e->offset, e->count(), t->order);
  ASSERT_TRUE(note);
  EXPECT_EQ(static_cast<double>(*note->ifd.u64(0xB001)), numbers(s->tool.find("SonyModelID")).at(0));
  auto size = note->ifd.u64s(0xB02B);  // height, width
  ASSERT_TRUE(size && size->size() == 2);
  const auto tool = numbers(s->tool.find("FullImageSize"));  // width, height
  ASSERT_EQ(tool.size(), 2u);
  EXPECT_EQ(static_cast<double>((*size)[1]), tool[0]);
  EXPECT_EQ(static_cast<double>((*size)[0]), tool[1]);
}

}  // namespace corpus_test
