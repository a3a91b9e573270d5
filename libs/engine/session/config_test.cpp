/*
 * Checks how the folder functions choose between environment variables, portable markers and
 * fallbacks, and that a Session picks up the model folders. The environment cases set variables
 * through a ScopedEnv, while the portable cases call portable_dir_in on temporary folders, since
 * portable_dir decides only once per process. Cases that expect config_dir to reach the usual
 * folder need a test program with no portable marker beside it.
 */
#include "engine/session/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "engine/session/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::config;

// Gives an empty folder under the temporary directory. The process id keeps parallel runs apart,
// and anything left under the same name is removed first. The caller deletes it when done.
fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("ov-config-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Goes through the settings folder, the variables that override single model folders, and then the
// XDG fallback, changing the same environment step by step.
TEST(Config, SettingsFolderFromEnvironmentAndXdg) {
  base::testing::ScopedEnv env;
  env.set("OMBREVALIS_CONFIG_DIR", "/tmp/ov-settings");
  EXPECT_EQ(config_dir(), fs::path("/tmp/ov-settings"));
  EXPECT_EQ(default_face_models_dir(), fs::path("/tmp/ov-settings/models"));
  EXPECT_EQ(default_sam3_dir(), fs::path("/tmp/ov-settings/models/sam3"));
  EXPECT_EQ(default_denoise_models_dir(), fs::path("/tmp/ov-settings/denoise-models"));

  // An empty override counts as unset, so the folder still comes from the settings folder.
  env.set("OMBREVALIS_SAM3_DIR", "");
  EXPECT_EQ(default_sam3_dir(), fs::path("/tmp/ov-settings/models/sam3"));
  env.set("OMBREVALIS_SAM3_DIR", "/models/sam");
  EXPECT_EQ(default_sam3_dir(), fs::path("/models/sam"));
  // The mirrors file stays in the settings folder although the model folder was moved.
  EXPECT_EQ(sam3_mirrors_file(), fs::path("/tmp/ov-settings/models/sam3-mirrors.txt"));

  // Set but empty means no settings folder at all, so whatever is derived from it is none too.
  // Face models survive because their own variable is asked first.
  env.set("OMBREVALIS_CONFIG_DIR", "");
  env.set("OMBREVALIS_SAM3_DIR", nullptr);
  env.set("OMBREVALIS_FACE_MODELS", "/faces");
  EXPECT_EQ(config_dir(), std::nullopt);
  EXPECT_EQ(default_face_models_dir(), fs::path("/faces"));
  EXPECT_EQ(default_sam3_dir(), std::nullopt);
  EXPECT_EQ(default_denoise_models_dir(), std::nullopt);
  EXPECT_EQ(sam3_mirrors_file(), std::nullopt);

  // usual_dir doesn't look at OMBREVALIS_CONFIG_DIR, which is still set to empty here.
  env.set("XDG_CONFIG_HOME", "/xdg");
  env.set("HOME", "/home/ann");
  EXPECT_EQ(usual_dir(), fs::path("/xdg/Kessimbra Veloro"));
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(usual_dir(), fs::path("/home/ann/.config/Kessimbra Veloro"));
  env.set("HOME", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(usual_dir(), std::nullopt);
}

// A folder variable naming a relative folder is ignored, each of them
// alike, and listed with its value: the settings are where they would be
// without it, never under whatever folder the program started in.
TEST(Config, RelativeFoldersAreIgnoredAndListed) {
  base::testing::ScopedEnv env;
  env.set("HOME", "/home/ann");
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("XDG_RUNTIME_DIR", nullptr);
  env.set("OMBREVALIS_CONFIG_DIR", "relcfg");
  EXPECT_EQ(config_dir(), fs::path("/home/ann/.config/Kessimbra Veloro"));
  // Now two relative settings variables are passed over in turn and HOME still decides.
  env.set("XDG_CONFIG_HOME", "./xdg");
  env.set("XDG_RUNTIME_DIR", "run");
  EXPECT_EQ(config_dir(), fs::path("/home/ann/.config/Kessimbra Veloro"));
  EXPECT_EQ(runtime_dir(), std::nullopt);
  using Ignored = std::vector<std::pair<std::string, std::string>>;
  // The order is that of the name list in relative_folders_ignored, and the values come back
  // exactly as set.
  EXPECT_EQ(relative_folders_ignored(),
            (Ignored{{"OMBREVALIS_CONFIG_DIR", "relcfg"}, {"XDG_CONFIG_HOME", "./xdg"}, {"XDG_RUNTIME_DIR", "run"}}));
  env.set("OMBREVALIS_CONFIG_DIR", "/abs");
  env.set("XDG_CONFIG_HOME", "/xdg");
  // An empty variable is not a relative path, so it must not be listed.
  env.set("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(config_dir(), fs::path("/abs"));
  EXPECT_EQ(relative_folders_ignored(), Ignored{});
}

TEST(Config, PortableMarkers) {
  auto none = fresh_dir("none");
  EXPECT_EQ(portable_dir_in(none).value(), std::nullopt);
  fs::create_directory(none / "portable.txt");  // a folder is no marker
  EXPECT_EQ(portable_dir_in(none).value(), std::nullopt);

  for (const char* marker : {"portable.txt", "Kessimbra Veloro.portable"}) {
    auto dir = fresh_dir(marker);
    // The temporary stream creates the marker and closes it at the end of the statement. Only the
    // marker's existence counts, not its content.
    std::ofstream(dir / marker) << "";
    auto r = portable_dir_in(dir);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, dir / "Kessimbra Veloro Data");
    EXPECT_TRUE(fs::is_directory(dir / "Kessimbra Veloro Data"));
    EXPECT_TRUE(fs::is_empty(dir / "Kessimbra Veloro Data"));  // the probe file is gone
    fs::remove_all(dir);
  }
  fs::remove_all(none);
}

// The refusal must name the marker found and the data folder, and say where settings go instead.
TEST(Config, PortableFolderThatCannotBeMadeIsRefusedWithTheReason) {
  auto dir = fresh_dir("blocked");
  std::ofstream(dir / "portable.txt") << "";
  // A plain file at the data folder's path makes create_directories fail for any user, which
  // permission bits would not do for root.
  std::ofstream(dir / "Kessimbra Veloro Data") << "a file in the way";
  auto r = portable_dir_in(dir);
  ASSERT_FALSE(r.has_value());
  std::string expected_start = "portable mode (" + (dir / "portable.txt").string() + " found) but " +
                               (dir / "Kessimbra Veloro Data").string() + " isn't writable (";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's reason in the middle varies and is left unchecked.
  EXPECT_EQ(r.error().rfind(expected_start, 0), 0u) << r.error();
  EXPECT_TRUE(r.error().ends_with("); settings are kept in the usual folder instead")) << r.error();
  fs::remove_all(dir);
}

TEST(Config, SessionTakesItsModelFolders) {
  base::testing::ScopedEnv env;
  env.set("OMBREVALIS_CONFIG_DIR", "/cfg");
  // Clears the overrides, so that values from the surrounding environment can't replace the
  // folders under /cfg.
  env.set("OMBREVALIS_DENOISE_MODELS", nullptr);
  env.set("OMBREVALIS_SAM3_DIR", nullptr);
  engine::Session s;
  s.with_default_sam3_model().with_default_denoise_models();
  EXPECT_EQ(s.segmenter.model_dir, fs::path("/cfg/models/sam3"));
  EXPECT_EQ(s.segmenter.mirrors_file, fs::path("/cfg/models/sam3-mirrors.txt"));
  EXPECT_EQ(s.denoise.model_dir, fs::path("/cfg/denoise-models"));
  EXPECT_TRUE(s.denoise.rescan);
}

}  // namespace
