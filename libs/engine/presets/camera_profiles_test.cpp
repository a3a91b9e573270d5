// The camera-profile folder comes from OMBREVALIS_CAMERA_PROFILES, read
// by every call; the cache and the key live for the process, so this file
// is a test program of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing.hpp"
#include "engine/presets/camera_profiles.hpp"
#include "engine/media/render_job.hpp"

namespace camera_profiles_test {
namespace {

namespace cp = engine::camera_profiles;

// The span only points into the string, so the string has to outlive it. The temporaries passed
// below last until the end of the statement that calls parse.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The model is pasted in without escaping, so a caller wanting a quote in it must write the JSON
// escape itself. extra follows the matrix directly and has to bring its own leading comma.
std::string profile(const std::string& model, const std::string& matrix = "[[1,0,0],[0,1,0],[0,0,1]]",
                    const std::string& extra = "", int version = 1) {
  return R"({"version":)" + std::to_string(version) + R"(,"model":")" + model +
         R"(","files":1,"samples":2,"matrix":)" + matrix + extra + "}";
}

// The entry count is given apart from the divisions so that the two can disagree: table(2, 2, 1,
// 3) declares 2 × 2 × 1 = 4 entries and writes 3.
std::string table(int hue, int sat, int val, int entries, const std::string& entry = "[0,1,1]") {
  std::string data;
  for (int i = 0; i < entries; ++i) data += (i ? "," : "") + entry;
  return R"(,"hue_sat":{"hue_divisions":)" + std::to_string(hue) + R"(,"sat_divisions":)" + std::to_string(sat) +
         R"(,"val_divisions":)" + std::to_string(val) + R"(,"data":[)" + data + R"(],"srgb_value":true})";
}

TEST(CameraProfiles, NamesAndUsability) {
  EXPECT_EQ(cp::file_name("  ILCE-7M4 "), "ILCE-7M4.json");
  // The blanks and the dot each become one underscore, while the digits stay.
  EXPECT_EQ(cp::file_name("EOS 5D Mark.IV"), "EOS_5D_Mark_IV.json");

  struct Case {
    std::string text;
    bool usable;
  };
  // Each failing row breaks one rule and leaves the rest of the profile valid. A matrix element of
  // 8 is refused with either sign, and the singular matrix has two equal rows, so its determinant
  // is 0.
  const Case cases[] = {
      {profile("A"), true},
      {profile("A", "[[1,0,0],[0,1,0],[0,0,1]]", R"(,"hue_sat":null)"), true},
      {profile("A", "[[1,0,0],[0,1,0],[0,0,1]]", table(2, 2, 1, 4)), true},
      {profile("A", "[[1,0,0],[0,1,0],[0,0,1]]", table(2, 2, 1, 4, "[-20,1,1]")), true},  // hue shifts may be negative
      {profile("A", "[[8,0,0],[0,1,0],[0,0,1]]"), false},
      {profile("A", "[[-8,0,0],[0,1,0],[0,0,1]]"), false},
      {profile("A", "[[1,1,0],[1,1,0],[0,0,1]]"), false},  // singular
      {profile("A", "[[1,0,0],[0,1,0],[0,0,1]]", table(2, 1, 1, 2)), false},  // one saturation division
      {profile("A", "[[1,0,0],[0,1,0],[0,0,1]]", table(2, 2, 1, 3)), false},  // one entry short
      {profile("A", "[[1,0,0],[0,1,0],[0,0,1]]", table(2, 2, 1, 4, "[0,-0.1,1]")), false},
      {profile("A", "[[1,0,0],[0,1,0],[0,0,1]]", "", 2), false},
      {profile(""), false},
  };
  for (const Case& c : cases) {
    auto p = cp::parse(bytes_of(c.text), "lbl");
    EXPECT_EQ(p.has_value(), c.usable) << c.text;
    // error() may be read only when there is no value. If parse wrongly accepts a text, the line
    // above has already reported it and this block is skipped.
    if (!c.usable && !p) {
      EXPECT_TRUE(p.error().starts_with("lbl: not a usable camera profile (version ")) << p.error();
    }
  }
  // The C++ literal holds Q\"x, which JSON reads as Q"x. The message must show the quote escaped
  // again.
  auto v2 = cp::parse(bytes_of(profile("Q\\\"x", "[[1,0,0],[0,1,0],[0,0,1]]", "", 2)), "lbl");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error(), R"(lbl: not a usable camera profile (version 2, model "Q\"x"))");
  // JSON errors, and a key given twice.
  auto bad = cp::parse(bytes_of("{"), "lbl");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("lbl: ")) << bad.error();
  auto twice = cp::parse(bytes_of(R"({"version":1,"version":1})"), "lbl");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `version`"), std::string::npos) << twice.error();
}

TEST(CameraProfiles, FolderOverridesCacheAndKey) {
  base::testing::TempDir dir;
  ::setenv("OMBREVALIS_CAMERA_PROFILES", dir.path().c_str(), 1);
  // Twos on the diagonal set this file apart from the identity that profile() writes by default.
  base::testing::write_file(dir.path() / "X-H2S.json", profile("X-H2S", "[[2,0,0],[0,2,0],[0,0,2]]"));
  // The file name fits X-T4 but the text inside says X-T5, so finding the file by name isn't
  // enough for it to be used.
  base::testing::write_file(dir.path() / "X-T4.json", profile("X-T5"));
  base::testing::write_file(dir.path() / "Other.json", profile("Other", "[[1,0,0],[0,1,0],[0,0,1]]", "", 2));
  // 5 << 20 is 5242880 bytes, above the limit of 4 MiB (4194304 bytes).
  base::testing::write_file(dir.path() / "Huge.json", std::string(5 << 20, ' '));

  // A user file replaces the built-in profile; a file naming another
  // model is ignored with a warning and the built-in one stays.
  ::testing::internal::CaptureStderr();
  // The folder must be filled before these calls, because the first answer for a model is kept for
  // the rest of the process.
  auto h2s = cp::get("X-H2S");
  auto t4 = cp::get("  X-T4 ");
  auto other = cp::get("Other");
  auto huge = cp::get("Huge");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(h2s && t4);
  EXPECT_EQ(h2s->matrix[0][0], 2.0);
  EXPECT_EQ(t4->model, "X-T4");
  // profile() writes 1 for files, so 545 shows that the built-in profile was returned.
  EXPECT_EQ(t4->files, 545u);
  // These two models have no built-in profile to fall back on, so a refused file leaves nothing.
  EXPECT_FALSE(other);
  EXPECT_FALSE(huge);
  const std::string folder = dir.path().string();
  EXPECT_NE(err.find("ombrevalis: ignoring camera profile " + folder + "/X-T4.json: it is for \"X-T5\", not \"X-T4\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ombrevalis: ignoring camera profile " + folder +
                     "/Other.json: not a usable camera profile (version 2, model \"Other\")\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(folder + "/Huge.json: 5242880 bytes is too large for a camera profile\n"), std::string::npos)
      << err;

  // Cached: the same object, also for a changed file; case and blanks.
  std::filesystem::remove(dir.path() / "X-H2S.json");
  // Pointers are compared, not contents: with the file gone, a second read could not return this
  // object.
  EXPECT_EQ(cp::get("X-H2S"), h2s);
  // Blanks around a model are trimmed, as for X-T4 above, but its case has to match.
  EXPECT_EQ(cp::get("x-t4"), nullptr);
  EXPECT_EQ(cp::get("   "), nullptr);
  for (auto m : cp::builtin_models()) EXPECT_TRUE(cp::get(m)) << m;

  // The key follows the folder's listing, not the files' contents.
  base::testing::TempDir keys;
  // A second folder and key_for are used here because cache_key() can't show a change within one
  // process. An empty folder counts the same as no folder.
  const auto empty = cp::key_for(keys.path());
  EXPECT_EQ(cp::key_for(std::nullopt), empty);
  // The extension is matched by case, so .JSON leaves the key as it was.
  base::testing::write_file(keys.path() / "profile.JSON", profile("Z"));
  EXPECT_EQ(cp::key_for(keys.path()), empty);
  base::testing::write_file(keys.path() / "Z.json", profile("Z"));
  const auto one = cp::key_for(keys.path());
  EXPECT_NE(one, empty);
  EXPECT_EQ(cp::key_for(keys.path()), one);
  // Name and size stay the same, so the modification time alone must change the key. Setting it
  // five seconds ahead avoids depending on the clock resolution of the file system.
  std::filesystem::last_write_time(keys.path() / "Z.json",
                                   std::filesystem::last_write_time(keys.path() / "Z.json") + std::chrono::seconds(5));
  EXPECT_NE(cp::key_for(keys.path()), one);

  // The key is computed once and stays for the process.
  const auto key = engine::camera_profiles::cache_key();
  base::testing::write_file(dir.path() / "New.json", profile("New"));
  EXPECT_EQ(engine::camera_profiles::cache_key(), key);
  ::unsetenv("OMBREVALIS_CAMERA_PROFILES");
}

}  // namespace
}  // namespace camera_profiles_test
