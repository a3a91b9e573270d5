/*
 * Tests the sorting of dropped paths and the opening of links and the guide. The sorting cases are
 * plain tables of made-up paths. The opener cases put fake services into an app and hold them at a
 * gate, which shows that a command answers before its opener ends and that the failure arrives
 * later as a toast. The last test reads the window's own sources as text to keep direct calls of
 * the openers out of them.
 */
#include "ui/app/links.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>

#include "base/testing.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui {
namespace {

using Paths = std::vector<std::string>;

TEST(DroppedFiles, SplitPresets) {
  struct Case {
    Paths in, presets, others;
  };
  // The second row matches by full name: the stem of img_1.cr2.XMP is img_1.cr2, the lower-cased
  // name of the photo. The row with /q and /p shows that an equal stem in another folder is no
  // match, and the last row needs É folded to é, which ASCII lowering would miss.
  const Case cases[] = {
      {{"/p/IMG_1.CR2", "/p/IMG_1.xmp"}, {}, {"/p/IMG_1.CR2"}},
      {{"/p/IMG_1.CR2", "/p/img_1.cr2.XMP"}, {}, {"/p/IMG_1.CR2"}},
      {{"/p/Portrait.xmp"}, {"/p/Portrait.xmp"}, {}},
      {{"/p/IMG_2.CR2", "/p/Portrait.xmp"}, {"/p/Portrait.xmp"}, {"/p/IMG_2.CR2"}},
      {{"/q/IMG_1.CR2", "/p/IMG_1.xmp"}, {"/p/IMG_1.xmp"}, {"/q/IMG_1.CR2"}},
      {{"/p/folder", "/p/a.jpg", "/p/Looks.zip"}, {"/p/Looks.zip"}, {"/p/folder", "/p/a.jpg"}},
      {{"/p/LUT.CUBE", "/p/Style.LRTEMPLATE", "/p/x.zvpreset", "/p/y.mplumpack", "/p/z.lmp"},
       {"/p/LUT.CUBE", "/p/Style.LRTEMPLATE", "/p/x.zvpreset", "/p/y.mplumpack", "/p/z.lmp"},
       {}},
      {{"/p/ÉTÉ.JPG", "/p/été.xmp"}, {}, {"/p/ÉTÉ.JPG"}},
  };
  for (const auto& c : cases) {
    // split_presets takes its list by value, so c.in is copied and still whole for the messages
    // below.
    auto [presets, others] = split_presets(c.in);
    EXPECT_EQ(presets, c.presets) << c.in.front();
    EXPECT_EQ(others, c.others) << c.in.front();
  }
  EXPECT_FALSE(is_preset_file("/p/README"));
  // A leading dot starts the stem, not an extension.
  EXPECT_FALSE(is_preset_file("/p/.xmp"));
  EXPECT_TRUE(is_preset_file("a.Xmp"));
}

TEST(Links, AddressesAndOpening) {
  for (const char* id : {"app.help", "app.github", "app.feedback", "app.discord", "app.website", "app.kessimbra"}) {
    auto url = links::url_of(id);
    ASSERT_TRUE(url) << id;
    EXPECT_TRUE(url->starts_with("https://")) << *url;
  }
  // Commands match exactly: no trimming, no case folding, no prefixes.
  for (const char* id : {"app.help ", "APP.HELP", "app.helps", ""}) EXPECT_FALSE(links::url_of(id)) << id;

}

TEST(Links, OpenersRunOffTheWindowsThreadAndTheirFailuresComeAsToasts) {
  // The opener is held until the test lets it go: the command has answered
  // (and the frames run) meanwhile; the failure shows once it comes.
  struct Case {
    const char* what;
    i18n::Locale language;
    std::function<std::expected<json::Value, std::string>(OmbrevalisApp&)> start;
    const char* label;  // the task's
    const char* toast;
  };
  const Case cases[] = {
      {"a link", i18n::Locale::En, [](OmbrevalisApp& a) { return links::open(a, "https://x.org"); }, "Open Link",
       "No browser for https://x.org."},
      {"the user guide", i18n::Locale::En, [](OmbrevalisApp& a) { return links::open_help(a); }, "Help",
       "No web browser could be started to show the user guide. It is at /doc/guide.html"},
      {"the user guide in German", i18n::Locale::De, [](OmbrevalisApp& a) { return links::open_help(a); }, "Help",
       "Es konnte kein Webbrowser gestartet werden, um das Benutzerhandbuch anzuzeigen. Du findest es unter /doc/guide.html"},
  };
  for (const Case& c : cases) {
    i18n::set_language(c.language);
    OmbrevalisApp app;
    gui::Context ctx;
    // Declared after app, so it is destroyed first: if an ASSERT leaves early, the broken promise
    // makes the future ready and a held opener can go on.
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future, because both fake services keep a copy and std::function needs copyable
    // captures.
    std::shared_future<void> open_gate = gate->get_future().share();
    app.services.open_url = [open_gate](const std::string& url) -> Outcome {
      open_gate.wait();
      return std::unexpected("no browser for " + url);
    };
    app.services.user_guide = [] { return std::expected<std::string, std::string>("/doc/guide.html"); };
    app.services.open_local_page = [open_gate](const std::string&) -> Outcome {
      open_gate.wait();
      return std::unexpected("no browser");
    };
    // If the opener ran on this thread, this call would never return: the gate opens only further
    // down.
    ASSERT_TRUE(c.start(app)) << c.what;
    EXPECT_TRUE(app.tasks.is_running(c.label)) << c.what << ": answered while the opener runs";
    // No toast can be there yet, as the opener is still waiting at the gate.
    EXPECT_FALSE(app.state.toast) << c.what;
    gate->set_value();
    // The result is delivered through the app and a context, so the toast is checked only after
    // this wait.
    ASSERT_TRUE(tasks::wait_for(app, ctx, c.label, std::chrono::seconds(60))) << c.what;
    ASSERT_TRUE(app.state.toast) << c.what;
    EXPECT_EQ(app.state.toast->kind, state::ToastKind::error) << c.what;
    EXPECT_EQ(app.state.toast->text, c.toast) << c.what;
  }
  // The last case leaves German set; going back keeps it from reaching later tests.
  i18n::set_language(i18n::Locale::En);
  // With no services set, both commands must refuse in their own answer, not through a toast.
  OmbrevalisApp none;
  EXPECT_EQ(links::open(none, "https://x").error(), "can't open links here");
  EXPECT_EQ(links::open_help(none).error(), "can't open links here");
}

TEST(Links, NoSourceOfTheWindowWaitsForAnOpener) {
  // Every start of a browser or a file manager goes through start_opener:
  // no other source of the window calls the shell's openers itself.
  const std::filesystem::path root = base::testing::source_dir() / "libs";
  // Collects every hit, so that one failing run names all the places at once.
  std::string list;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "ui")) {
    const std::string path = std::filesystem::relative(entry.path(), root).string();
    // links.cpp is where the openers belong, and test files are left out because this one holds
    // the searched strings itself.
    if (!entry.is_regular_file() || path == "ui/app/links.cpp" || path.ends_with("_test.cpp")) continue;
    if (!path.ends_with(".cpp") && !path.ends_with(".hpp")) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The opening bracket limits the search to calls; setting a service or testing whether it is
    // there does not match.
    for (std::string_view call : {"services.open_url(", "services.reveal(", "services.open_local_page(",
                                  "services.user_guide("})
      if (text.find(call) != std::string::npos) list += "\n  " + path + ": " + std::string(call);
  }
  EXPECT_TRUE(list.empty()) << "openers called on the window's thread:" << list;
}

}  // namespace
}  // namespace ui
