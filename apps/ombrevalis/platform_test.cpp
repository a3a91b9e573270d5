/*
 * Tests the platform functions mostly without starting real programs: a Recorder stands in as the
 * Runner, notes each command line and plays back prepared answers. What depends on real lookup or
 * processes runs against a changed PATH, temporary folders or small shell scripts. Some tests
 * change PATH or another environment variable for the whole process and put it back or clear it at
 * their end, so they must not overlap with others in the same process. The dialog tests pass
 * no_portal or a Portal of their own, which keeps the session bus out of them.
 */
#include "platform.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing.hpp"

namespace {

using namespace ombrevalis::platform;

// A runner that records what would be started and answers as told.
struct Recorder {
  // One entry per start, at the same index as in `waits`.
  std::vector<std::vector<std::string>> started;
  std::vector<Wait> waits;  // how each was waited for
  // Used up from the front, one per start. Once empty, each further start succeeds with status 0
  // and no output, so a test lists only the answers that matter.
  std::vector<std::expected<Ran, std::string>> answers;
  Runner runner() {
    // The closure keeps a pointer to this Recorder, which must therefore outlive the runner and
    // stay where it is.
    return [this](const std::vector<std::string>& argv, Wait wait) -> std::expected<Ran, std::string> {
      started.push_back(argv);
      waits.push_back(wait);
      if (answers.empty()) return Ran{};
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
};

TEST(Platform, DialogFiltersFoldCaseAndDots) {
  // "..." and "" vanish, and ".JPG" and "jpg" become one entry at the place of the first.
  EXPECT_EQ(dialog_extensions({".JPG", "jpg", "Jpeg", "...", "", "..tif"}),
            (std::vector<std::string>{"jpg", "jpeg", "tif"}));
  Dialog d{DialogKind::open_many, "Import Presets", "Presets & Profiles", {"zvpreset", ".XMP"}, std::nullopt, std::nullopt};
  // ".XMP" loses its dot and case first, and then yields both patterns like "zvpreset".
  EXPECT_EQ(dialog_arguments(d),
            (std::vector<std::string>{"zenity", "--file-selection", "--multiple", "--separator=\n",
                                      "--title=Import Presets",
                                      "--file-filter=Presets & Profiles | *.zvpreset *.ZVPRESET *.xmp *.XMP"}));
  Dialog save{DialogKind::save, "Export Keywords", std::nullopt, {}, "keywords.txt", std::nullopt};
  // Without a start folder, --filename holds the bare name; without a filter name, there is no
  // --file-filter.
  EXPECT_EQ(dialog_arguments(save), (std::vector<std::string>{"zenity", "--file-selection", "--save",
                                                              "--confirm-overwrite", "--title=Export Keywords",
                                                              "--filename=keywords.txt"}));
}

TEST(Platform, Pickers) {
  auto p = picker_dialog(Picker::save_keyword_list, "keywords.txt");
  EXPECT_EQ(p.kind, DialogKind::save);
  EXPECT_EQ(p.title, "Export Keywords");
  EXPECT_EQ(p.file_name, "keywords.txt");
  // Pins the size of the list that ui::pick supplies; adding a photo format there means changing
  // this number.
  EXPECT_EQ(picker_dialog(Picker::photos).extensions.size(), 36u);
  EXPECT_EQ(picker_dialog(Picker::library_folder).kind, DialogKind::folder);
  // A suggestion given to an opening picker is dropped.
  EXPECT_FALSE(picker_dialog(Picker::tracklog, "ignored.gpx").file_name);
}

TEST(Platform, DialogOutcomes) {
  Dialog many{DialogKind::open_many, std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt};
  Recorder r;
  // The answers belong to the three calls below in this order: two files, a cancel, and a zenity
  // that could not be started.
  r.answers = {Ran{0, "/a/1.jpg\n/a/2.jpg\n"}, Ran{1, ""}, std::unexpected(std::string("No such file or directory"))};
  EXPECT_EQ(run_dialog(many, r.runner(), no_portal).value(), (std::vector<std::string>{"/a/1.jpg", "/a/2.jpg"}));
  EXPECT_TRUE(run_dialog(many, r.runner(), no_portal).value().empty());  // cancelled
  EXPECT_EQ(run_dialog(many, r.runner(), no_portal).error(),
            "no file dialog is available on this system (install zenity): No such file or directory");

  // The portal first; zenity only when the portal is not there or fails.
  struct Case {
    PortalAnswer portal;
    std::vector<std::string> want;
    // Tells a portal's answer apart from zenity's: 0 means that the portal had the last word.
    std::size_t zenity_runs;
  };
  // The last two rows differ only in the `unavailable` flag. It changes how the failure is logged,
  // not that zenity takes over.
  const Case cases[] = {
      {std::vector<std::string>{"/p/x.jpg"}, {"/p/x.jpg"}, 0},
      {std::vector<std::string>{}, {}, 0},  // cancelled in the portal: no second dialog
      {std::unexpected(PortalFailure{"no portal", true}), {"/z/y.jpg"}, 1},
      {std::unexpected(PortalFailure{"refused", false}), {"/z/y.jpg"}, 1},
  };
  for (const auto& c : cases) {
    Recorder z;
    z.answers = {Ran{0, "/z/y.jpg\n"}};
    Portal portal = [&](const Dialog&) { return c.portal; };
    EXPECT_EQ(run_dialog(many, z.runner(), portal).value(), c.want);
    EXPECT_EQ(z.started.size(), c.zenity_runs);
  }
}

TEST(Platform, AFileDialogNeedsZenityOrThePortal) {
  const char* old_path = std::getenv("PATH");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_path ? old_path : "";
  // The process id keeps test runs that happen at the same time out of each other's folder.
  const auto bin = std::filesystem::temp_directory_path() / ("ov-platform-bin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bin);
  ::setenv("PATH", bin.c_str(), 1);
  const auto absent = [] { return false; };
  // PATH now holds just this empty folder, so a zenity installed on the machine isn't found.
  EXPECT_EQ(no_dialog_reason(absent), "No file dialog is available: install zenity or a desktop portal");
  EXPECT_EQ(no_dialog_reason([] { return true; }), std::nullopt);
  std::ofstream(bin / "zenity") << "#!/bin/sh\n";
  // find_program wants a regular file that may be executed; the script is only looked up, never
  // run.
  std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
  EXPECT_EQ(no_dialog_reason(absent), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(bin);
}

TEST(Platform, AsynchronousDialogAnswersOnItsChannel) {
  // Atomic because the dialog's thread raises it while this thread polls it.
  std::atomic<int> repaints{0};
  // Needs no lock: the runner writes it before the answer is sent, and it is read here only after
  // the answer has arrived.
  std::string thread_name;
  Runner cancelled = [&](const std::vector<std::string>&, Wait) -> std::expected<Ran, std::string> {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    return Ran{1, ""};
  };
  // The lambdas refer to locals of this test from a detached thread. Waiting for the repaint
  // below, the last use of them, also keeps these locals alive long enough.
  auto rx = pick_async(picker_dialog(Picker::photos), [&] { repaints++; }, cancelled, no_portal);
  ASSERT_TRUE(rx);
  // Starts with an entry so that an empty list afterwards proves that an answer was received.
  std::vector<std::string> got{"x"};
  ASSERT_EQ(rx->recv_for(std::chrono::seconds(30), got), ui::Recv::value);
  EXPECT_TRUE(got.empty());
  // The repaint follows the answer on the dialog's thread.
  for (int i = 0; i < 30000 && repaints.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above waits at most 30000 times 1 ms, about 30 seconds, and ends as soon as the
  // repaint is seen.
  EXPECT_EQ(repaints.load(), 1);
  EXPECT_EQ(thread_name, "file-dialog");
}

TEST(Platform, TheUserGuideThatComesWithTheProgram) {
  base::testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  std::filesystem::create_directories(root / "docs");
  // Only the folders exist: the search works on the program's path and doesn't need the program
  // itself.
  std::filesystem::create_directories(root / "build" / "apps" / "ombrevalis");
  { std::ofstream(root / "docs" / "user-guide.md") << "# Guide\n"; }
  // The checkout's guide, found from the program in its build folder; an
  // installed one beside the program first.
  EXPECT_EQ(find_user_guide(root / "build" / "apps" / "ombrevalis" / "ombrevalis"), root / "docs" / "user-guide.md");
  std::filesystem::create_directories(root / "opt" / "share" / "doc" / "ombrevalis");
  std::filesystem::create_directories(root / "opt" / "bin");
  { std::ofstream(root / "opt" / "share" / "doc" / "ombrevalis" / "user-guide.md") << "# Guide\n"; }
  // Climbing from opt/bin would also reach root/docs, so this shows that the installed guide goes
  // first.
  EXPECT_EQ(find_user_guide(root / "opt" / "bin" / "ombrevalis"),
            root / "opt" / "share" / "doc" / "ombrevalis" / "user-guide.md");
  // The empty checkout is passed on purpose: the default would find the guide of the source folder
  // the tests were built from.
  EXPECT_FALSE(find_user_guide(std::filesystem::path("/nowhere/bin/ombrevalis"), {}));
  // A build folder outside the checkout finds the checkout's guide where
  // the build was configured from.
  EXPECT_EQ(find_user_guide(std::filesystem::path("/nowhere/build/apps/ombrevalis/ombrevalis"), root),
            root / "docs" / "user-guide.md");
  // Uses the default checkout, so it holds only when the build recorded its source folder.
  EXPECT_EQ(find_user_guide(std::filesystem::path("/nowhere/build/apps/ombrevalis/ombrevalis")),
            base::testing::source_dir() / "docs" / "user-guide.md");
  // Opened by its file: address; a path that is no file is refused.
  Recorder r;
  EXPECT_TRUE(open_local_page(root / "docs" / "user-guide.md", r.runner()));
  EXPECT_EQ(r.started.back(), (std::vector<std::string>{"xdg-open", file_uri(root / "docs" / "user-guide.md")}));
  // Refused for being relative, whether or not such a file exists; the next one is refused for
  // being a folder.
  EXPECT_FALSE(open_local_page("docs/user-guide.md", r.runner()));
  EXPECT_FALSE(open_local_page(root / "docs", r.runner()));
  // Still the one start from above: both refusals came before anything was started.
  EXPECT_EQ(r.started.size(), 1u);
  Recorder none;
  none.answers = {Ran{3, ""}};
  EXPECT_EQ(open_local_page(root / "docs" / "user-guide.md", none.runner()).error(),
            "No web browser was found to open " + file_uri(root / "docs" / "user-guide.md"));
}

TEST(Platform, LinksAndReveal) {
  Recorder r;
  // Covers another scheme, upper case, a local file and a leading blank; each fails the exact
  // prefix test.
  for (const char* refused : {"http://example.org", "HTTPS://example.org", "file:///etc/passwd", " https://x"}) {
    EXPECT_EQ(open_url(refused, r.runner()).error(), "only https links are opened");
  }
  EXPECT_TRUE(r.started.empty());
  // Only the prefix is checked, so an address without a host is passed on as it is.
  EXPECT_TRUE(open_url("https://", r.runner()));
  EXPECT_EQ(r.started.back(), (std::vector<std::string>{"xdg-open", "https://"}));
  // No xdg-open, or nothing for it to open links with, then a failure of its own.
  Recorder browsers;
  // One answer per call: xdg-open can't be started, ends with 3, ends with 4. The first two share
  // one message, and the third names its status.
  browsers.answers = {std::unexpected(std::string("No such file or directory")), Ran{3, ""}, Ran{4, ""}};
  EXPECT_EQ(open_url("https://x.org/a", browsers.runner()).error(), "No web browser was found to open https://x.org/a");
  EXPECT_EQ(open_url("https://x.org/b", browsers.runner()).error(), "No web browser was found to open https://x.org/b");
  EXPECT_EQ(open_url("https://x.org/c", browsers.runner()).error(),
            "Couldn't open https://x.org/c: xdg-open ended with status 4");

  // "ü" is two bytes in UTF-8 and gives two escapes, while slashes and the dot stay.
  EXPECT_EQ(file_uri("/a b/ü'\"].jpg"), "file:///a%20b/%C3%BC%27%22%5D.jpg");
  // The file manager's interface first; without it, the folder opens.
  Recorder fm;
  EXPECT_TRUE(reveal("/photos/x.jpg", fm.runner()));
  ASSERT_EQ(fm.started.size(), 1u);
  EXPECT_EQ(fm.started[0][0], "gdbus");
  // Index 9 is the list of addresses, right after the method name; it shifts if options are added
  // to the gdbus call.
  EXPECT_EQ(fm.started[0][9], "['file:///photos/x.jpg']");
  Recorder none;
  // The first answer goes to gdbus and the second to xdg-open, whose failure is the one reported.
  none.answers = {std::unexpected(std::string("No such file or directory")), Ran{4, ""}};
  EXPECT_EQ(reveal("/photos/x.jpg", none.runner()).error(), "reveal failed: exit status: 4");
  EXPECT_EQ(none.started[1], (std::vector<std::string>{"xdg-open", "/photos"}));
}

TEST(Platform, OpenersAreWaitedForByTheirStatusAlone) {
  // xdg-open and the file manager's interface are waited for by their exit
  // status, with no pipe a program they start could hold open.
  base::testing::TempDir dir;
  Recorder r;
  // Used by the gdbus call of reveal; the later starts succeed with the Recorder's default answer.
  r.answers = {Ran{1, ""}};  // no file manager interface: the folder opens
  EXPECT_TRUE(reveal(dir.path() / "x.jpg", r.runner()));
  EXPECT_TRUE(open_url("https://x.org", r.runner()));
  { std::ofstream(dir.path() / "page.html") << "<p>"; }
  EXPECT_TRUE(open_local_page(dir.path() / "page.html", r.runner()));
  // Two starts from reveal (gdbus, then xdg-open), one for the link and one for the page.
  ASSERT_EQ(r.started.size(), 4u);
  for (std::size_t i = 0; i < r.started.size(); ++i)
    EXPECT_EQ(r.waits[i], Wait::status) << r.started[i][0];
  // A real opener that exits at once but leaves a program of its own
  // holding what it was given as standard output: the status comes back
  // while that program still runs (it waits for the test to let it go).
  const std::filesystem::path hold = dir.path() / "hold";
  // Opening a FIFO for reading blocks until someone opens it for writing. The script's background
  // part therefore stays alive until this test writes its line.
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const std::string script = "(read line < '" + hold.string() + "'; echo late) & echo now; exit 4";
  // If standard output were a pipe read to its end, this call would hang: the background part
  // keeps its copy open, and the line that releases it is written only after the call returns.
  const auto ran = run_program({"sh", "-c", script}, Wait::status);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, 4);
  EXPECT_EQ(ran->out, "") << "the output went nowhere";
  { std::ofstream(hold) << "go\n"; }
  // Waited for with its output, a program's output is what it wrote.
  const auto read = run_program({"sh", "-c", "echo now; exit 5"}, Wait::output);
  ASSERT_TRUE(read);
  // A nonzero status is still a result and comes together with the output.
  EXPECT_EQ(read->status, 5);
  EXPECT_EQ(read->out, "now\n");
}

TEST(Platform, AProgramThatCannotStartIsNamedWithWhatToInstall) {
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", "/nonexistent", 1);
  struct Case {
    const char* program;
    const char* english;
    const char* german;
  };
  // The second program has no entry in the package table, so its message ends without advice.
  const Case cases[] = {
      {"xdg-open", "xdg-open could not be started: it is not installed (install the package xdg-utils)",
       "xdg-open konnte nicht gestartet werden: Es ist nicht installiert (installiere das Paket xdg-utils)"},
      {"no-such-program-here", "no-such-program-here could not be started: it is not installed",
       "no-such-program-here konnte nicht gestartet werden: Es ist nicht installiert"},
  };
  for (const Case& c : cases) {
    // The lookup in PATH fails before anything is spawned; the argument "/tmp" plays no part.
    const auto ran = run_program({c.program, "/tmp"}, Wait::output);
    ASSERT_FALSE(ran) << c.program;
    EXPECT_EQ(ran.error(), c.english);
    // The translation starts from the finished English text, so a changed wording in not_started
    // must be changed in the catalogue too.
    EXPECT_EQ(ui::i18n::tr_filled(ui::i18n::Locale::De, ran.error()), c.german);
  }
  // Show in File Manager without the file manager's interface and without xdg-open.
  EXPECT_EQ(reveal("/photos/x.jpg").error(), cases[0].english);
  // The editor's failure, as the window shows it in German.
  EXPECT_EQ(ui::i18n::tr_filled(ui::i18n::Locale::De, ui::i18n::fill("Couldn't open the editor: {}", {cases[0].english})),
            "Editor konnte nicht geöffnet werden: " + std::string(cases[0].german));
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(Platform, Editors) {
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_TRUE(std::holds_alternative<NoEditor>(launcher("   ").value()));
  auto sh = launcher(" sh ").value();
  ASSERT_TRUE(std::holds_alternative<Program>(sh));
  // Only the ending is checked, since sh may be found in /usr/bin or in /bin.
  EXPECT_TRUE(std::get<Program>(sh).path.ends_with("/sh"));
  EXPECT_EQ(launcher("no-such-editor-here").error(), "no-such-editor-here was not found on this system");
  EXPECT_EQ(check_editor("no-such-editor-here").error(), "no-such-editor-here was not found on this system");
  ::setenv("PATH", "/nonexistent", 1);
  // Blanks and case don't matter here. With no flatpak command in PATH, the second way fails even
  // where the companion's folder exists.
  EXPECT_EQ(launcher(" kessimbra PICTAL ").error(), "Kessimbra Pictal is not installed");
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(command_for(CompanionFlatpak{}, {"a", "b"}),
            (std::vector<std::string>{"flatpak", "run", "--file-forwarding", kCompanionFlatpakId, "@@", "a", "b", "@@"}));
  // A named editor gets every file in one start; the default application
  // one start per file, stopping at the first failure.
  Recorder one;
  // The slash makes this a path checked directly, whatever PATH says.
  EXPECT_TRUE(open_all_with({"1.tif", "2.tif", "3.tif"}, "/bin/sh", one.runner()));
  EXPECT_EQ(one.started, (std::vector<std::vector<std::string>>{{"/bin/sh", "1.tif", "2.tif", "3.tif"}}));
  Recorder each;
  // The second start fails, so "3.tif" must not show up among the starts.
  each.answers = {Ran{}, std::unexpected(std::string("Permission denied"))};
  EXPECT_EQ(open_all_with({"1.tif", "2.tif", "3.tif"}, "", each.runner()).error(), "Permission denied");
  EXPECT_EQ(each.started, (std::vector<std::vector<std::string>>{{"xdg-open", "1.tif"}, {"xdg-open", "2.tif"}}));
}

TEST(Platform, DisplayFacts) {
  // Holds a value at first, so that an empty result proves that the thread's call replaced it.
  std::optional<std::vector<unsigned char>> off_main{std::vector<unsigned char>{1}};
  std::thread([&] { off_main = screen_icc(); }).join();
  EXPECT_FALSE(off_main);
  // On the main thread the answer depends on the desktop: this expects no X11 display, or a screen
  // without a published profile.
  EXPECT_FALSE(screen_icc());
  ::setenv("OMBREVALIS_HDR_DISPLAY", " off ", 1);
  EXPECT_EQ(hdr_reason(), "HDR display is switched off");
  ::setenv("OMBREVALIS_HDR_DISPLAY", "OFF", 1);
  // The value is compared with its case, so "OFF" leaves the renderer's reason in place.
  EXPECT_NE(hdr_reason(), "HDR display is switched off");
  ::unsetenv("OMBREVALIS_HDR_DISPLAY");
  EXPECT_NE(hdr_reason().find("gpulayer"), std::string::npos);
}

}  // namespace
