// The folder synchronisation flow on temporary folders of fake photos.
#include "ui/app/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "base/testing.hpp"
#include "engine/importing/testing.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/widgets.hpp"

namespace sync_flow_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Synchronize = ui::state::dialogs::Synchronize;

// The app under test together with a temporary directory, a fake prober and a fixed clock. Member
// order matters: t comes first, so the directory exists when root is built from it and is
// destroyed only after app.
struct FlowFolder {
  base::testing::TempDir t;
  engine::testing::FakeProber prober;
  ui::OmbrevalisApp app;
  gui::Context ctx;
  std::string root;

  FlowFolder() : root((t / "Photos").string()) {
    app.session.prober = prober.hook();
    app.session.clock = [] { return std::string("2025-03-04T05:06:07"); };
    fs::create_directories(t / "Photos");
  }
  // The name is relative to the temporary directory, not to Photos, so callers write the "Photos/"
  // prefix themselves. The full path comes back in the form adopt expects.
  std::string put(const std::string& name, const std::string& bytes) {
    fs::create_directories((t / name).parent_path());
    base::testing::write_file(t / name, bytes);
    return (t / name).string();
  }
  // Makes a file look already imported. It goes through the same prober hook the session uses, so
  // the stored format, size and hash agree with what that prober reports for the file. The file
  // has to exist and be one the prober accepts, because the result is unwrapped unchecked.
  engine::PhotoId adopt(const std::string& path) {
    auto probe = (*prober.hook())(path).value();
    const auto id = app.session.catalog.alloc_photo_id();
    auto p = catalog::model::Photo::create(id, catalog::model::FileSource{path}, fs::path(path).filename().string(),
                                           probe.format, probe.width, probe.height, "2025-01-01T00:00:00");
    p.file_size = probe.file_size;
    p.content_hash = probe.content_hash;
    // Applied straight to the catalog instead of through session.commit, so it leaves no undo
    // entry. The command test relies on this when it expects exactly one entry after its run.
    if (!app.session.catalog.apply(catalog::ops::AddPhoto{p})) base::panic("AddPhoto failed");
    return id;
  }
  // Null when no dialog is open or another kind is. The pointer leads into app.state, so it is
  // fetched again after anything that may close or replace the dialog.
  Synchronize* dialog() { return app.state.dialog ? app.state.dialog->get<Synchronize>() : nullptr; }
  // scanned: polls until the scan ended (true) or a minute passed.
  bool scanned() {
    // 12000 rounds of 5 ms make the minute. With no scan set the loop is skipped and the result is
    // true, so a test first asserts that open succeeded.
    for (int i = 0; i < 12000 && app.sync; ++i) {
      ui::sync::poll(app, ctx);
      if (app.sync) std::this_thread::sleep_for(5ms);
    }
    return !app.sync;
  }
  // commanded: runs frames until the command's scan and run ended (true)
  // or a minute passed.
  bool commanded() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // Both members are watched because the job passes from sync_command to sync_run. Waiting for
    // the scan alone would stop before the steps are filed. The limit is a clock time, since a
    // yield has no fixed length.
    while ((app.sync_command || app.sync_run) && std::chrono::steady_clock::now() < give_up) {
      ui::sync::poll_command(app, ctx);
      ui::sync::poll_run(app, ctx);
      std::this_thread::yield();
    }
    return !app.sync_command && !app.sync_run;
  }
  // waiting: a control request waiting for the job the last command started.
  ui::Receiver<json::Value> waiting() {
    // Ties a reply channel to app.started_job, so call it right after the command it is meant for
    // and before the frames that finish the job. Without a started job the sender is simply
    // dropped. The std::move is needed because a structured binding is not moved implicitly on
    // return.
    auto [tx, rx] = ui::channel<json::Value>();
    if (app.started_job) app.job_replies.emplace_back(*app.started_job, tx);
    return std::move(rx);
  }
  // The counterpart of scanned for a confirmed synchronisation. It is also true at once when no
  // run exists, so confirm must be checked first.
  bool ran() {
    for (int i = 0; i < 12000 && app.sync_run; ++i) {
      ui::sync::poll_run(app, ctx);
      if (app.sync_run) std::this_thread::sleep_for(5ms);
    }
    return !app.sync_run;
  }
};

TEST(SyncFlow, ImportsAndRelinksWithASummary) {
  FlowFolder f;
  const auto old = f.put("Photos/old.jpg", "moving");
  const auto moved_id = f.adopt(old);
  fs::create_directories(f.t / "Photos/sub");
  // The catalog still points at old.jpg while the same bytes now lie under sub, which the scan has
  // to count as one move and not as a missing photo plus a new one.
  fs::rename(old, f.t / "Photos/sub/new.jpg");
  for (const char* n : {"a", "b", "c"}) f.put(std::string("Photos/") + n + ".jpg", n);

  ASSERT_TRUE(ui::sync::open(f.app, f.root, "Photos", false));
  ASSERT_TRUE(f.dialog());
  // Holds however fast the worker is: the result reaches the dialog through poll, and no poll has
  // run since open.
  EXPECT_FALSE(f.dialog()->counts) << "scanning";
  EXPECT_EQ(f.app.session.activity.list().size(), 1u);
  EXPECT_EQ(f.app.session.activity.list()[0].label, "Looking for changes");
  // A refused confirm leaves the dialog and the scan as they were, which is why the second call
  // gets the same error.
  EXPECT_FALSE(ui::sync::confirm(f.app, *f.app.state.dialog).has_value());
  EXPECT_EQ(ui::sync::confirm(f.app, *f.app.state.dialog).error(), "the folder is still being scanned");

  ASSERT_TRUE(f.scanned());
  ASSERT_TRUE(f.dialog()->counts);
  EXPECT_EQ(f.dialog()->counts->newPhotos, 3u);
  EXPECT_EQ(f.dialog()->counts->moved, 1u);
  EXPECT_FALSE(f.dialog()->counts->folderMissing);
  EXPECT_TRUE(f.app.sync_changes_held);
  EXPECT_TRUE(f.app.session.activity.list().empty());

  auto started = ui::sync::confirm(f.app, *f.app.state.dialog);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(json::to_text(*started), R"({"started":true})");
  EXPECT_EQ(ui::sync::confirm(f.app, *f.app.state.dialog).error(), "A folder is already being synchronized");
  ASSERT_TRUE(f.ran());
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_EQ(f.app.state.toast->text, "Photos: Imported 3 · Relinked 1");
  EXPECT_DOUBLE_EQ(f.app.state.toast->until, 1.4);
  // One adopted photo plus three imports makes 4. The relinked photo keeps its id and only its
  // source path changes, as the next check shows.
  EXPECT_EQ(f.app.session.catalog.photos().size(), 4u);
  EXPECT_EQ(*catalog::model::file_path(f.app.session.catalog.photo(moved_id)->source),
            (f.t / "Photos/sub/new.jpg").string());
  EXPECT_EQ(f.app.session.undo.back().label, "Synchronize Folder");
}

// A file the scan could not read is named in the dialog with why, in the
// window's language, beside the count of those skipped.
TEST(SyncFlow, AFileThatCannotBeReadIsNamedWithWhy) {
  FlowFolder f;
  f.adopt(f.put("Photos/a.jpg", "a"));
  // The content "BAD" is what makes the fake prober refuse the file. Its extension plays no part
  // in the reason expected below.
  f.put("Photos/huge.tif", "BAD");
  auto opened = ui::sync::open(f.app, f.root, "Photos", false);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(f.scanned());
  const auto& c = *f.dialog()->counts;
  EXPECT_EQ(c.skippedUnreadable, 1u);
  ASSERT_EQ(c.unreadableWhy.size(), 1u);
  EXPECT_EQ(c.unreadableWhy[0], (std::pair<std::string, std::string>{"huge.tif", "not a photo"}));
  ui::i18n::set_language(ui::i18n::Locale::De);
  // A copy, so the dialog's own counts stay untouched. Four files are skipped but just one has a
  // reason, so three lines are due: the count, the named file, and "…" for the other three.
  ui::state::SyncCounts huge = c;
  huge.unreadableWhy[0].second = "too large to read within the memory budget";
  huge.skippedUnreadable = 4;
  EXPECT_EQ(ui::sync::unreadable_lines(huge),
            (std::vector<std::string>{
                "Übersprungen: nicht lesbare Dateien (4)",
                "huge.tif konnte nicht gelesen werden: zu groß, um innerhalb des Speicherbudgets gelesen zu werden",
                "…"}));
  // The language outlives this test, so it is put back. The check above is an EXPECT, not an
  // ASSERT, so that a failure still reaches this line.
  ui::i18n::set_language(ui::i18n::Locale::En);
}

TEST(SyncFlow, AnUnchangedFolderSaysSo) {
  FlowFolder f;
  f.adopt(f.put("Photos/a.jpg", "a"));
  ASSERT_TRUE(ui::sync::open(f.app, f.root, "Photos", false));
  ASSERT_TRUE(f.scanned());
  const auto& c = *f.dialog()->counts;
  // The counts are unsigned, so a sum of 0 means that each of the four is 0.
  EXPECT_EQ(c.newPhotos + c.moved + c.missing + c.metadataUpdates, 0u);
  // Confirming with nothing to do is still accepted and still goes through a run, which then ends
  // with the up-to-date text instead of a list of counts.
  ASSERT_TRUE(ui::sync::confirm(f.app, *f.app.state.dialog));
  ASSERT_TRUE(f.ran());
  EXPECT_EQ(f.app.state.toast->text, "Photos: The library is up to date with this folder.");
  EXPECT_DOUBLE_EQ(f.app.state.toast->until, 1.4);
}

TEST(SyncFlow, ScansAreReplacedCancelledAndRefused) {
  FlowFolder f;
  f.adopt(f.put("Photos/a.jpg", "a"));
  f.adopt(f.put("Photos/inner/b.jpg", "b"));
  // A second folder while the first scans: the first is cancelled.
  ASSERT_TRUE(ui::sync::open(f.app, f.root, "Photos", false));
  // Shares ownership of the progress object, so its cancel flag can still be read once the second
  // open has replaced the task.
  auto first = f.app.sync->progress;
  ASSERT_TRUE(ui::sync::open(f.app, f.root + "/inner", "inner", false));
  EXPECT_TRUE(first->cancel.load());
  EXPECT_EQ(f.dialog()->folder, f.root + "/inner");
  ASSERT_TRUE(f.scanned());
  EXPECT_TRUE(f.app.session.folder_changes);
  // Closing the dialog after the scan drops the kept changes.
  f.app.state.dialog.reset();
  // The poll is needed although no scan is running: it is what notices the closed dialog and lets
  // go of the kept changes.
  ui::sync::poll(f.app, f.ctx);
  EXPECT_FALSE(f.app.session.folder_changes);
  EXPECT_FALSE(f.app.sync_changes_held);
  // Closing it during a scan cancels the scan.
  ASSERT_TRUE(ui::sync::open(f.app, f.root, "Photos", false));
  auto scanning = f.app.sync->progress;
  f.app.state.dialog.reset();
  ui::sync::poll(f.app, f.ctx);
  EXPECT_FALSE(f.app.sync);
  EXPECT_TRUE(scanning->cancel.load());
  // The scan input refused: the text, no dialog.
  auto refused = ui::sync::open(f.app, "", "", false);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(f.app.state.dialog);
  EXPECT_FALSE(f.app.sync);
}

TEST(SyncFlow, StaleChangesScanAgainKeepingTheOptions) {
  FlowFolder f;
  const auto a = f.adopt(f.put("Photos/a.jpg", "a"));
  f.put("Photos/new.jpg", "new");
  ASSERT_TRUE(ui::sync::open(f.app, f.root, "Photos", false));
  ASSERT_TRUE(f.scanned());
  // Both are set to the opposite of their defaults, so options reset by the second scan would show
  // up. relinkMoved is left alone to check that a default survives too.
  f.dialog()->importNew = false;
  f.dialog()->removeMissing = true;
  // The folder's photos changed since the scan.
  ASSERT_TRUE(f.app.session.commit("Set Rating", catalog::ops::SetRating{a, 3}));
  auto r = ui::sync::confirm(f.app, *f.app.state.dialog);
  // The failed confirm has itself started the new scan: the checks below find app.sync set and the
  // counts empty without another call to open.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), f.root + " changed since it was scanned: scan again");
  ASSERT_TRUE(f.dialog());
  EXPECT_FALSE(f.dialog()->counts) << "scanning again";
  EXPECT_FALSE(f.dialog()->importNew);
  EXPECT_TRUE(f.dialog()->removeMissing);
  EXPECT_TRUE(f.dialog()->relinkMoved);
  EXPECT_TRUE(f.app.sync);
  ASSERT_TRUE(f.scanned());
  // Still 1 with importNew off: the counts say what the scan found, while the options decide what
  // a run does with it.
  EXPECT_EQ(f.dialog()->counts->newPhotos, 1u);
}

TEST(SyncFlow, AWorkerPanicStopsTheRunAndSaysSoForTwelveSeconds) {
  FlowFolder f;
  f.adopt(f.put("Photos/a.jpg", "a"));
  for (const char* n : {"b", "c", "d"}) f.put(std::string("Photos/") + n + ".jpg", n);
  ASSERT_TRUE(ui::sync::open(f.app, f.root, "Photos", false));
  ASSERT_TRUE(f.scanned());
  ASSERT_EQ(f.dialog()->counts->newPhotos, 3u);
  // The worker delivers its steps for two files, then panics.
  auto original = ui::sync::work_runner();
  ui::sync::work_runner() = [](engine::sync::SyncWork& work, engine::sync::SyncProgress& progress,
                               const std::function<bool(engine::sync::SyncStep)>& deliver) {
    // Cuts the three new paths to min(3, 2) = 2 before the real work runs, so the panic comes
    // after a known number of delivered steps. Those steps are still filed, hence "Imported 2"
    // beside the error text.
    work.new_paths.resize(std::min<std::size_t>(work.new_paths.size(), 2));
    work.run(progress, deliver);
    base::panic("disk gone");
  };
  ASSERT_TRUE(ui::sync::confirm(f.app, *f.app.state.dialog));
  const bool ran = f.ran();
  // Restored before ran is asserted, because a failing ASSERT leaves the test and the panicking
  // runner would stay in place for later ones.
  ui::sync::work_runner() = original;
  ASSERT_TRUE(ran);
  EXPECT_EQ(f.app.state.toast->text, "Photos: Stopped by an error (see the log) · Imported 2");
  EXPECT_DOUBLE_EQ(f.app.state.toast->until, 12.0);
}

TEST(SyncFlow, ByCommandTheScanAndTheRunAreAJobAnsweredAtItsEnd) {
  FlowFolder f;
  f.adopt(f.put("Photos/a.jpg", "a"));
  constexpr int kNew = 60;
  for (int i = 0; i < kNew; ++i) f.put("Photos/n" + std::to_string(i) + ".jpg", "n" + std::to_string(i));
  const std::string params = R"({"path": ")" + f.root + R"("})";

  auto started = f.app.run_typed("folder.synchronize", *json::parse(params));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":0})");
  ASSERT_TRUE(f.app.started_job);
  ASSERT_TRUE(f.app.sync_command) << "the scan runs on its thread";
  EXPECT_EQ(f.app.session.catalog.photos().size(), 1u) << "nothing filed yet";
  const auto jobs = f.app.session.activity.list();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].label, "Synchronizing folder");
  EXPECT_EQ(jobs[0].detail, "Photos");
  EXPECT_TRUE(jobs[0].cancellable);
  auto reply = f.waiting();
  // A second one while it runs is refused.
  auto again = f.app.run_typed("folder.synchronize", *json::parse(params));
  // The refusal already applies during the scan, before any run exists. The first job goes on
  // undisturbed.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "invalid parameters for `folder.synchronize`: a folder is already being synchronized");

  ASSERT_TRUE(f.commanded());
  EXPECT_EQ(f.app.session.catalog.photos().size(), 1u + kNew);
  EXPECT_EQ(f.app.session.undo.back().label, "Synchronize Folder");
  EXPECT_EQ(f.app.session.undo.size(), 1u) << "one undo step";
  EXPECT_TRUE(f.app.session.activity.list().empty());
  EXPECT_EQ(f.app.state.toast->text, "Photos: Imported " + std::to_string(kNew));
  json::Value answer;
  // recv_now does not wait. The answer must already be in the channel once commanded returns.
  ASSERT_EQ(reply.recv_now(answer), ui::Recv::value);
  EXPECT_EQ(json::to_text(answer),
            R"({"ok":true,"result":{"failed":[],"imported":)" + std::to_string(kNew) + R"(,"read":0,"relinked":0,"removed":0}})");
  // The command journal has it, as when the engine runs it.
  ASSERT_FALSE(f.app.session.journal.empty());
  EXPECT_EQ(f.app.session.journal.back().id, "folder.synchronize");
  EXPECT_EQ(json::to_text(f.app.session.journal.back().params), json::to_text(*json::parse(params)));

  // A scan by command answers with the changes and keeps them for the
  // synchronisation that follows.
  f.put("Photos/late.jpg", "late");
  ASSERT_TRUE(f.app.run_typed("folder.scanChanges", *json::parse(params)));
  EXPECT_EQ(f.app.session.activity.list().at(0).label, "Looking for changes");
  auto scan_reply = f.waiting();
  ASSERT_TRUE(f.commanded());
  ASSERT_EQ(scan_reply.recv_now(answer), ui::Recv::value);
  EXPECT_EQ(answer.find("result")->find("new")->as_array().size(), 1u) << json::to_text(answer);
  ASSERT_TRUE(f.app.session.folder_changes);
  // With "scanned" the command takes the changes left by folder.scanChanges and goes straight to
  // the run, so the total becomes 1 + 60 + 1 = 62.
  ASSERT_TRUE(f.app.run_typed("folder.synchronize", *json::parse(R"({"scanned": true, "path": ")" + f.root + R"("})")));
  EXPECT_FALSE(f.app.sync_command) << "the kept scan is used";
  ASSERT_TRUE(f.commanded());
  EXPECT_EQ(f.app.session.catalog.photos().size(), 2u + kNew);

  // Stopped from the activity list while it scans: nothing changes and
  // the request is told it was cancelled.
  f.put("Photos/later.jpg", "later");
  ASSERT_TRUE(f.app.run_typed("folder.synchronize", *json::parse(params)));
  auto stopped = f.waiting();
  ASSERT_TRUE(f.app.session.activity.cancel(f.app.session.activity.list().at(0).id));
  ASSERT_TRUE(f.commanded());
  ASSERT_EQ(stopped.recv_now(answer), ui::Recv::value);
  ASSERT_TRUE(answer.find("result") && answer.find("result")->find("cancelled")) << json::to_text(answer);
  EXPECT_EQ(json::to_text(*answer.find("result")->find("cancelled")), "true") << json::to_text(answer);
  // Still 62: later.jpg stays on disk without being imported.
  EXPECT_EQ(f.app.session.catalog.photos().size(), 2u + kNew);

  // A folder that is not there: the engine's words, to the request and
  // in the window.
  f.adopt(f.put("Away/x.jpg", "x"));
  // The catalog keeps a photo under Away after the folder is gone. The command is therefore
  // accepted at first, and the failure arrives with the job's answer. The request gets the text
  // with the command's prefix, the toast only the reason.
  fs::remove_all(f.t / "Away");
  const std::string away = (f.t / "Away").string();
  ASSERT_TRUE(f.app.run_typed("folder.synchronize", *json::parse(R"({"path": ")" + away + R"("})")));
  auto gone = f.waiting();
  ASSERT_TRUE(f.commanded());
  ASSERT_EQ(gone.recv_now(answer), ui::Recv::value);
  const std::string why = away + " is not there (moved, renamed, or on a disk that isn't connected)";
  EXPECT_EQ(json::to_text(answer), R"({"error":"invalid parameters for `folder.synchronize`: )" + why + R"(","ok":false})");
  EXPECT_EQ(f.app.state.toast->text, why) << "the window says it in its words";
}

TEST(SyncFlow, Summaries) {
  struct Case {
    engine::sync::Report report;
    bool failed, cancelled;
    std::vector<std::string> errors;
    std::string want;
  };
  // Different numbers in each field, so that a swapped pair would change the text: imported 1,
  // relinked 2, removed 3, metadata read 4, and one failed file.
  engine::sync::Report all{1, 2, 3, 4, {{"/a", "x"}}};
  // The rows fix these rules: counts of 0 are left out, a failure takes precedence over a
  // cancellation, only the first error is quoted, and an empty report gives the up-to-date
  // sentence.
  const Case cases[] = {
      {{3, 1, 0, 0, {}}, false, false, {}, "Imported 3 · Relinked 1"},
      {{2, 0, 0, 0, {}}, true, false, {}, "Stopped by an error (see the log) · Imported 2"},
      {{0, 5, 0, 0, {}}, false, true, {}, "Stopped · Relinked 5"},
      {{0, 5, 0, 0, {}}, true, true, {}, "Stopped by an error (see the log) · Relinked 5"},
      {all, false, false, {"disk full", "later"}, "Imported 1 · Relinked 2 · Removed 3 · Metadata read 4 · Failed 1 · Not saved: disk full"},
      {{}, false, false, {}, "The library is up to date with this folder."},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::sync::summary(c.report, c.failed, c.cancelled, c.errors), c.want);
}

TEST(SyncFlow, DialogBodyByState) {
  ui::OmbrevalisApp app;
  ui::state::Dialog dialog{Synchronize{}};
  Synchronize& d = *dialog.get<Synchronize>();
  d.folder = "/Photos/2024";
  d.name = "2024";
  ui::widgets::Registry seen;
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(600, 400);
  // Runs for each frame and replaces seen with what that frame registered. The test changes d
  // between steps and reads the outcome from seen.
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    ui::sync::body(app, ui, dialog);
    seen = ui::widgets::take_registry(ui.ctx());
  });
  h.step();
  EXPECT_TRUE(seen.empty()) << "scanning: no options";
  d.counts = ui::state::SyncCounts{};
  d.counts->newPhotos = 2;
  h.step();
  std::vector<std::string> ids;
  for (const auto& [id, rect] : seen) ids.push_back(id);
  ASSERT_EQ(ids, (std::vector<std::string>{"syncImportNew", "syncRelinkMoved", "syncRemoveMissing", "syncReadMetadata"}));
  // Only an option with a count above 0 takes a click.
  const gui::Pos2 import_new = seen[0].second.center(), remove_missing = seen[2].second.center();
  // Both positions were copied out beforehand, since later frames overwrite seen. Indexes 0 and 2
  // rest on the id order asserted above. With newPhotos at 2 this click turns importNew off.
  h.click_at(import_new);
  h.run();
  EXPECT_FALSE(d.importNew);
  h.click_at(remove_missing);
  h.run();
  EXPECT_FALSE(d.removeMissing) << "no missing photos: disabled";
  // A folder that is not there shows no options.
  d.counts->folderMissing = true;
  // newPhotos is still 2 here, so it is the missing folder alone that hides the options.
  h.step();
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace sync_flow_test
