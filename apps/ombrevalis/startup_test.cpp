#include "startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>
#include <utility>
#include <string>
#include <optional>
#include <filesystem>

#include "base/testing.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/store/store.hpp"
#include "icon.hpp"
#include "json/json.hpp"
#include "shell_app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"

namespace {

TEST(Startup, LanguageFromTheSettingsElseTheEnvironment) {
  using ui::i18n::Locale;
  struct Case {
    const char* settings;  // ui.json, or nullptr for none
    const char* env;       // OMBREVALIS_LANGUAGE, or nullptr for unset
    Locale want;
  };
  const Case cases[] = {
      {nullptr, nullptr, Locale::En},
      {nullptr, "fr_FR.UTF-8", Locale::Fr},
      {R"({})", "ja", Locale::Ja},
      {R"({"language":"de"})", "fr", Locale::De},
      {R"({"language":"zh-hant"})", nullptr, Locale::ZhHant},
      {R"({"language":"pt_BR"})", nullptr, Locale::PtBr},  // a locale name, matched leniently
      {R"({"language":"klingon"})", "uk", Locale::Uk},
      {R"({"language":3})", nullptr, Locale::En},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("OMBREVALIS_LANGUAGE", c.env, 1);
    } else {
      ::unsetenv("OMBREVALIS_LANGUAGE");
    }
    std::optional<json::Value> state;
    if (c.settings) state = json::parse(c.settings).value();
    EXPECT_EQ(ombrevalis::ui_language(state), c.want) << (c.settings ? c.settings : "none");
  }
  ::unsetenv("OMBREVALIS_LANGUAGE");
}

// The library a start opens: --library; the one the settings remember,
// unless OMBREVALIS_LIBRARY is set (empty too: it hides the remembered
// one); else the default folder, which alone is remembered once opened.
TEST(Startup, TheLibraryFolderAndWhereItCameFrom) {
  using ombrevalis::LibraryFrom;
  namespace fs = std::filesystem;
  base::testing::ScopedEnv env("HOME", "/home/someone");
  env.set("XDG_CONFIG_HOME", "/home/someone/.config").set("XDG_PICTURES_DIR", "/home/someone/Bilder");
  const auto remembered = json::parse(R"({"settings":{"libraryPath":"/photos/Mine"}})").value();
  const auto empty = json::parse(R"({"settings":{"libraryPath":""}})").value();
  const fs::path fallback = "/home/someone/Bilder/Kessimbra Veloro Library";
  struct Case {
    std::optional<std::string> option;
    const char* variable;  // OMBREVALIS_LIBRARY, nullptr: unset
    const json::Value* settings;
    fs::path dir;
    LibraryFrom from;
  };
  const Case cases[] = {
      {"/given", nullptr, &remembered, "/given", LibraryFrom::option},
      {std::nullopt, nullptr, &remembered, "/photos/Mine", LibraryFrom::remembered},
      {std::nullopt, "/from/env", &remembered, "/from/env", LibraryFrom::environment},
      {std::nullopt, "", &remembered, fallback, LibraryFrom::environment},
      {std::nullopt, nullptr, &empty, fallback, LibraryFrom::default_folder},
      {std::nullopt, nullptr, nullptr, fallback, LibraryFrom::default_folder},
  };
  for (const auto& c : cases) {
    base::testing::ScopedEnv variable("OMBREVALIS_LIBRARY", c.variable);
    const auto settings = c.settings ? std::optional<json::Value>(*c.settings) : std::nullopt;
    const auto [dir, from] = ombrevalis::library_dir_for(c.option, settings);
    EXPECT_EQ(dir, c.dir) << c.option.value_or("-") << " " << (c.variable ? c.variable : "unset");
    EXPECT_EQ(from, c.from) << c.dir;
  }
}

// A remembered library that is not there any more (moved, removed, on a
// drive that is away) is not made anew in its place: the start says so.
// The default folder makes a new library where none is.
TEST(Startup, ARememberedLibraryThatIsGoneIsNotMadeAgain) {
  namespace fs = std::filesystem;
  base::testing::TempDir dir;
  ombrevalis::StartupPlan plan;
  plan.seed_demo = false;
  plan.library_dir = dir.path() / "Trip";
  plan.library_from = ombrevalis::LibraryFrom::remembered;
  {
    ombrevalis::OpenedLibrary opened = ombrevalis::open_library_for(plan);
    ASSERT_TRUE(opened.problem);
    EXPECT_EQ(opened.problem->error, (dir.path() / "Trip").string() +
                                         ": the library is no longer there (moved, renamed or on a disconnected drive)");
    EXPECT_FALSE(opened.session.library);
    EXPECT_FALSE(fs::exists(dir.path() / "Trip"));
  }
  // An empty folder in its place (a drive's mount point) is no library
  // either.
  fs::create_directory(dir.path() / "Trip");
  EXPECT_TRUE(ombrevalis::open_library_for(plan).problem);
  EXPECT_TRUE(fs::is_empty(dir.path() / "Trip"));
  // What is left of it there (thumbs/ alone, no record of it in the
  // settings folder): the start says what it found, and makes nothing.
  fs::create_directories(dir.path() / "Trip" / "thumbs" / "ab");
  {
    ombrevalis::OpenedLibrary opened = ombrevalis::open_library_for(plan);
    ASSERT_TRUE(opened.problem);
    EXPECT_TRUE(opened.problem->error.starts_with((dir.path() / "Trip").string() +
                                                  " holds what is left of a Kessimbra Veloro library (thumbs)"))
        << opened.problem->error;
    EXPECT_FALSE(engine::library::is_library(dir.path() / "Trip"));
  }
  fs::remove_all(dir.path() / "Trip" / "thumbs");
  // The default folder: a library is made there.
  plan.library_from = ombrevalis::LibraryFrom::default_folder;
  {
    ombrevalis::OpenedLibrary opened = ombrevalis::open_library_for(plan);
    EXPECT_FALSE(opened.problem);
    ASSERT_TRUE(engine::library::folder_library(opened.session));
    EXPECT_TRUE(opened.session.close_library());
  }
  // Remembered and there: it opens.
  plan.library_from = ombrevalis::LibraryFrom::remembered;
  ombrevalis::OpenedLibrary opened = ombrevalis::open_library_for(plan);
  EXPECT_FALSE(opened.problem);
  EXPECT_TRUE(engine::library::folder_library(opened.session));
}

// The work of a session without a library kept at its end is named at
// the next start, once, in the window's language.
TEST(Startup, AKeptSessionIsNamedOnceInEveryLanguage) {
  namespace fs = std::filesystem;
  base::testing::TempDir dir;
  catalog::Catalog work;
  ASSERT_TRUE(work.apply(catalog::ops::AddPhoto{catalog::model::Photo::create(
      catalog::model::PhotoId{1}, catalog::model::FileSource{"/pictures/a.jpg"}, "a.jpg", "JPEG", 60, 40,
      "2026-05-01T10:00:00")}));
  auto kept = engine::library::keep_session(dir.path(), work);
  ASSERT_TRUE(kept) << kept.error();
  const auto told = engine::library::kept_sessions_to_tell(dir.path());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].folder, *kept);
  EXPECT_EQ(told[0].photos, 1u);
  EXPECT_TRUE(engine::library::kept_sessions_to_tell(dir.path()).empty()) << "told once";
  const std::string text = ui::i18n::fill(ombrevalis::kKeptSessionText, {"1", kept->string()});
  for (const auto l : ui::i18n::ALL_LOCALES) {
    if (l == ui::i18n::Locale::En) continue;
    const std::string shown = ui::i18n::tr_filled(l, text);
    EXPECT_NE(shown, text) << ui::i18n::tag(l);
    EXPECT_NE(shown.find(kept->string()), std::string::npos) << shown;
  }
}

TEST(Startup, TheIgnoredFolderVariablesAreSaidInEveryLanguage) {
  // Each variable that names a relative folder, alone and together, with
  // and without a settings folder, said in the window's language with the
  // names and folders as they are.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"OMBREVALIS_CONFIG_DIR", "relcfg"}, {"XDG_CONFIG_HOME", "relxdg"}, {"XDG_RUNTIME_DIR", "relrun"}};
  const std::optional<std::filesystem::path> settings_folders[] = {std::filesystem::path("/home/a/.config/ombrevalis"),
                                                                   std::nullopt};
  const ui::i18n::Locale was = ui::i18n::language();
  for (const auto l : ui::i18n::ALL_LOCALES) {
    ui::i18n::set_language(l);
    for (std::size_t n = 1; n <= all.size(); ++n)
      for (const auto& settings : settings_folders) {
        const std::vector<std::pair<std::string, std::string>> ignored(all.begin(),
                                                                       all.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string text = ombrevalis::folders_notice_text(ignored, settings);
        for (const auto& [name, value] : ignored) {
          EXPECT_NE(text.find(name), std::string::npos) << text;
          EXPECT_NE(text.find(value), std::string::npos) << text;
        }
        if (settings) EXPECT_NE(text.find(settings->string()), std::string::npos) << text;
        if (ui::i18n::uses_full_width_colon(l))
          EXPECT_EQ(text.find("\u3002 "), std::string::npos) << "no Latin space after a full stop: " << text;
        if (l == ui::i18n::Locale::En) continue;
        for (const char* english : {"is ignored", "relative folder", "settings are kept", "whatever folder"})
          EXPECT_EQ(text.find(english), std::string::npos) << ui::i18n::tag(l) << ": " << text;
      }
  }
  ui::i18n::set_language(was);
}

TEST(Startup, TheWindowIconDecodes) {
  auto icon = ombrevalis::icon::image();
  ASSERT_EQ(icon.width, 512u);
  ASSERT_EQ(icon.height, 512u);
  EXPECT_EQ(icon.at(0, 0).a, 0);  // rounded corners are clear
  EXPECT_EQ(icon.at(256, 256).a, 255);
}

}  // namespace
