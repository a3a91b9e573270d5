// Maker-note facts the camera decoders read, checked on real files against
// exiftool. The sample files are JPEGs and HEIFs of those cameras: they carry
// the same maker notes as the cameras' raws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/testing.hpp"
#include "json/read.hpp"
#include "raw/vendor/cr2.hpp"
#include "raw/vendor/crx.hpp"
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

// maker_note parses the maker note of a sample's EXIF block.
std::optional<tiff::makernote::MakerNote> maker_note(const Sample& s) {
  auto t = tiff::Tiff::parse(s.exif);
  if (!t || !t->exif()) return std::nullopt;
  const tiff::Entry* e = t->exif()->get(37500);
  if (!e) return std::nullopt;
  return tiff::makernote::parse_makernote(s.exif, e->offset, e->count(), t->order);
}

TEST(MakerNotesOnRealFiles, CanonColourDataAndSensorArea) {
  skip_without_referee();
  if (IsSkipped()) return;
  const char* tags = "-ColorDataVersion -WB_RGGBLevelsAsShot -SensorLeftBorder -SensorTopBorder -SensorRightBorder "
                     "-SensorBottomBorder -PerChannelBlackLevel -SpecularWhiteLevel";
  // CR2 bodies: the white balance of the colour data and the sensor area.
  // (Files whose maker note a program moved, so that its offsets no longer
  // hold, are left out: a raw's never moves.)
  for (const char* name : {"jpeg/exifr/canon-dslr.jpg", "jpeg/exiftool/Canon1DmkIII.jpg"}) {
    auto path = corpus(name);
    if (!path) continue;
    auto s = load(*path, tags);
    ASSERT_TRUE(s) << name;
    auto note = maker_note(*s);
    ASSERT_TRUE(note) << name;
    const auto levels = numbers(s->tool.find("WB_RGGBLevelsAsShot"));
    ASSERT_EQ(levels.size(), 4u) << name;
    auto wb = raw::vendor::cr2::white_balance(*note);
    ASSERT_TRUE(wb) << name;
    const double g = (levels[1] + levels[2]) / 2;
    EXPECT_FLOAT_EQ((*wb)[0], static_cast<float>(levels[0] / g)) << name;
    EXPECT_FLOAT_EQ((*wb)[2], static_cast<float>(levels[3] / g)) << name;
    const auto area = raw::vendor::cr2::active_area(note, 10000, 10000);
    EXPECT_EQ(static_cast<double>(area.x), numbers(s->tool.find("SensorLeftBorder")).at(0)) << name;
    EXPECT_EQ(static_cast<double>(area.y), numbers(s->tool.find("SensorTopBorder")).at(0)) << name;
    EXPECT_EQ(static_cast<double>(area.x + area.width - 1), numbers(s->tool.find("SensorRightBorder")).at(0)) << name;
    EXPECT_EQ(static_cast<double>(area.y + area.height - 1), numbers(s->tool.find("SensorBottomBorder")).at(0)) << name;
  }
  // A CR3 body (EOS R5): the colour data's levels by version and the sensor
  // rectangle of the active area.
  auto path = corpus("heif/exiv2-Canon.HIF");
  if (!path) return;
  auto s = load(*path, tags);
  ASSERT_TRUE(s);
  auto note = maker_note(*s);
  ASSERT_TRUE(note);
  const auto levels = raw::vendor::cr3::camera_levels(&note->ifd, 14);
  const auto wb = numbers(s->tool.find("WB_RGGBLevelsAsShot"));
  ASSERT_EQ(wb.size(), 4u);
  ASSERT_TRUE(levels.white_balance);
  const double g = (wb[1] + wb[2]) / 2;
  EXPECT_FLOAT_EQ((*levels.white_balance)[0], static_cast<float>(wb[0] / g));
  EXPECT_FLOAT_EQ((*levels.white_balance)[2], static_cast<float>(wb[3] / g));
  ASSERT_TRUE(levels.black);
  const auto black = numbers(s->tool.find("PerChannelBlackLevel"));
  ASSERT_EQ(black.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*levels.black)[i], black[i]);
  ASSERT_TRUE(levels.white);
  EXPECT_EQ(*levels.white, numbers(s->tool.find("SpecularWhiteLevel")).at(0));
  const auto geometry = raw::vendor::cr3::geometry(std::nullopt, &note->ifd, 10000, 10000);
  EXPECT_EQ(static_cast<double>(geometry.active.x), numbers(s->tool.find("SensorLeftBorder")).at(0));
  EXPECT_EQ(static_cast<double>(geometry.active.y), numbers(s->tool.find("SensorTopBorder")).at(0));
  EXPECT_EQ(static_cast<double>(geometry.active.x + geometry.active.width - 1), numbers(s->tool.find("SensorRightBorder")).at(0));
  EXPECT_EQ(static_cast<double>(geometry.active.y + geometry.active.height - 1), numbers(s->tool.find("SensorBottomBorder")).at(0));
}

TEST(MakerNotesOnRealFiles, NikonAndPentaxWhiteBalance) {
  skip_without_referee();
  if (IsSkipped()) return;
  if (auto path = corpus("jpeg/mde/Nikon_D1X.jpg")) {
    auto s = load(*path, "-WB_RBLevels");
    ASSERT_TRUE(s);
    auto note = maker_note(*s);
    ASSERT_TRUE(note);
    // The red and blue multipliers, as the NEF decoder reads tag 0x0C.
    auto v = note->ifd.f64s(0x0C);
    ASSERT_TRUE(v && v->size() >= 2);
    const auto tool = numbers(s->tool.find("WB_RBLevels"));
    ASSERT_GE(tool.size(), 2u);
    EXPECT_DOUBLE_EQ((*v)[0], tool[0]);
    EXPECT_DOUBLE_EQ((*v)[1], tool[1]);
  }
  if (auto path = corpus("jpeg/exiftool/Pentax.jpg")) {
    auto s = load(*path, "-BlackPoint -WhitePoint");
    ASSERT_TRUE(s);
    auto note = maker_note(*s);
    ASSERT_TRUE(note);
    // Tags 0x200 (black) and 0x201 (white-balance levels) of the PEF decoder.
    auto black = note->ifd.f64s(0x200), levels = note->ifd.f64s(0x201);
    ASSERT_TRUE(black && levels);
    EXPECT_EQ(*black, numbers(s->tool.find("BlackPoint")));
    EXPECT_EQ(*levels, numbers(s->tool.find("WhitePoint")));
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
