// DNG conversion of a raw of every maker's decoder (written by the
// decoders' test writers): converted alone and through an import with
// "copy as DNG", each DNG read back by the program's own reader and by
// LibRaw's unprocessed_raw where it is installed; and a refused
// conversion told in the import's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/testing.hpp"
#include "engine/cmd/preview/convert.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"
#include "raw/probe.hpp"
#include "raw/vendor/testing/samples.hpp"

namespace engine {
namespace convert_vendors_test {

namespace fs = std::filesystem;
namespace convert = engine::cmd::convert;
using base::testing::read_file;
using engine::testing::j;

// Larger than one 256-pixel tile each way: LibRaw reads a tile wider than
// its image as if its rows were the image's width.
constexpr std::size_t kWidth = 288, kHeight = 264;

std::optional<raw::RawImage> decoded(const fs::path& path) {
  const std::string bytes = read_file(path);
  auto img = raw::decode(raw::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!img) return std::nullopt;
  return std::move(*img);
}

// libraw_samples: the raw samples LibRaw's unprocessed_raw reads from the
// file (its 16-bit PGM, removed after), or none when it cannot.
std::optional<std::vector<std::uint16_t>> libraw_samples(const fs::path& path, std::size_t& width,
                                                         std::size_t& height) {
  const fs::path pgm = path.string() + ".pgm";
  base::testing::run("unprocessed_raw -q '" + path.string() + "' 2>/dev/null");
  const std::string bytes = read_file(pgm);
  std::error_code ec;
  fs::remove(pgm, ec);
  // "P5\n<w> <h>\n65535\n" then big-endian 16-bit samples.
  std::size_t w = 0, h = 0, max = 0;
  int used = 0;
  if (std::sscanf(bytes.c_str(), "P5 %zu %zu %zu%n", &w, &h, &max, &used) != 3 || max != 65535) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(used) + 1;
  if (bytes.size() < at + w * h * 2) return std::nullopt;
  std::vector<std::uint16_t> out(w * h);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + 2 * i]) << 8 |
                                        static_cast<unsigned char>(bytes[at + 2 * i + 1]));
  width = w;
  height = h;
  return out;
}

// check_dng: the DNG decodes to what the raw holds, with the program's own
// reader and with LibRaw's.
void check_dng(const raw::RawImage& source, const fs::path& dng, const std::string& maker) {
  auto back = decoded(dng);
  ASSERT_TRUE(back) << maker;
  EXPECT_TRUE(convert::same_raw(source, *back)) << maker;
  EXPECT_TRUE(back->color.color_matrix1) << maker;
  if (!base::testing::has_tool("unprocessed_raw")) return;
  std::size_t w = 0, h = 0;
  auto samples = libraw_samples(dng, w, h);
  ASSERT_TRUE(samples) << maker << ": unprocessed_raw could not read " << dng;
  ASSERT_EQ(w, source.width) << maker;
  ASSERT_EQ(h, source.height) << maker;
  EXPECT_TRUE(*samples == std::get<raw::Samples<std::uint16_t>>(source.data)) << maker;
}

TEST(ConvertToDng, ARawOfEveryMakerConvertsAndImportsAsDng) {
  base::testing::TempDir t{"ov-dng-makers"};
  const fs::path card = t / "card", library = t / "library";
  fs::create_directories(card);
  fs::create_directories(library);
  std::map<std::string, raw::RawImage> sources;  // by file name
  for (const auto& sample : raw::vendor::testing::one_raw_per_decoder(kWidth, kHeight)) {
    const std::string name = "IMG_" + sample.maker + "." + sample.extension;
    base::testing::write_file(card / name, sample.bytes);
    auto source = decoded(card / name);
    ASSERT_TRUE(source) << sample.maker;
    ASSERT_TRUE(source->cfa) << sample.maker;
    ASSERT_FALSE(source->color.color_matrix1) << sample.maker;  // what the writer has to choose
    sources.emplace(name, std::move(*source));
  }
  ASSERT_EQ(sources.size(), 10u);

  // Converted beside the raw, as photo.convertToDng does.
  for (const auto& [name, source] : sources) {
    auto written = convert::write_dng_with(nullptr, (card / name).string(), {});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(fs::path(*written).filename(), fs::path(name).stem().string() + ".dng");
    check_dng(source, *written, name);
    fs::remove(*written);
  }

  // Imported as DNG copies: every photo is a DNG, no raw copy stays behind.
  Session s;
  s.with_fs();
  const std::string params = R"({"paths":[)" + json::to_text(json::Value(card.string())) +
                             R"(],"mode":"copy","dng":true,"organize":"flat","destination":)" +
                             json::to_text(json::Value(library.string())) + "}";
  auto r = s.execute("library.import", j(params));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("imported")->as_array().size(), sources.size()) << json::to_text(*r);
  EXPECT_FALSE(r->find("warnings")) << json::to_text(*r);
  std::size_t dngs = 0;
  for (const auto& e : fs::directory_iterator(library)) {
    ASSERT_EQ(e.path().extension(), ".dng") << e.path();
    ++dngs;
  }
  EXPECT_EQ(dngs, sources.size());
  for (const auto& [id, photo] : s.catalog.photos()) {
    EXPECT_EQ(photo->format, "DNG") << photo->file_name;
    const fs::path path = std::get<catalog::model::FileSource>(photo->source).path;
    const auto it = std::find_if(sources.begin(), sources.end(),
                                 [&](const auto& e) { return fs::path(e.first).stem() == path.stem(); });
    ASSERT_NE(it, sources.end()) << path;
    check_dng(it->second, path, it->first);
  }
}

TEST(ConvertToDng, ARefusedConversionIsToldInTheImportResult) {
  base::testing::TempDir t{"ov-dng-refused"};
  const auto samples = raw::vendor::testing::one_raw_per_decoder(kWidth, kHeight);
  const auto& pef = *std::find_if(samples.begin(), samples.end(), [](const auto& e) { return e.maker == "pef"; });
  fs::create_directories(t / "card");
  base::testing::write_file(t / "card/IMGP0001.PEF", pef.bytes);
  // An encoder that loses a sample: the verification refuses its DNG.
  auto steps = convert::default_steps();
  steps.encode = [](const raw::RawImage& img,
                    const raw::dngwrite::DngOptions& o) -> std::expected<std::vector<std::uint8_t>, std::string> {
    raw::RawImage changed = img;
    std::get<raw::Samples<std::uint16_t>>(changed.data)[5] ^= 1;
    return *raw::dngwrite::write_dng(changed, o);
  };
  convert::set_steps(steps);
  Session s;
  s.with_fs();
  auto r = s.execute("library.import", j(R"({"paths":[)" + json::to_text(json::Value((t / "card").string())) +
                                         R"(],"mode":"copy","dng":true,"organize":"flat","destination":)" +
                                         json::to_text(json::Value((t / "library").string())) + "}"));
  convert::set_steps(std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  const std::string source = (t / "card/IMGP0001.PEF").string();
  const std::string copy = (t / "library/IMGP0001.PEF").string();
  EXPECT_EQ(json::to_text(*r->find("warnings")),
            R"([{"code":"dngConversion","path":)" + json::to_text(json::Value(source)) + R"(,"reason":)" +
                json::to_text(json::Value(copy + ": the DNG written for it doesn't hold the same raw data; the raw is kept")) +
                "}]");
  // The raw copy is the imported photo.
  ASSERT_EQ(r->find("imported")->as_array().size(), 1u);
  EXPECT_TRUE(fs::exists(copy));
}

}  // namespace convert_vendors_test
}  // namespace engine
