// The window's Lightroom task: started, reported, cancelled and awaited
// through the command, committed on the polling thread, ending with its
// result and a toast in the UI language.
#include "ui/app/lightroom_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <chrono>
#include <thread>

#include "base/testing.hpp"
#include "engine/importing/testing.hpp"
#include "engine/lightroom/testing.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/notices.hpp"

namespace ui::lightroom_import {
namespace {

namespace fs = std::filesystem;

// Builds the smallest catalog the tests need: one root folder, one folder with an empty path, one
// file `a.jpg`, one image and one collection, so an inspection counts 1 photo, 1 collection and 0
// missing. The arguments are the catalog's path and the photo directory. With
// `isolation_level=None` sqlite3 opens no transaction of its own, so each statement is committed
// as it runs. Changing a row here changes the counts, toasts and reports expected below.
constexpr std::string_view kMake = R"PY(
import sqlite3, sys
cat, photos = sys.argv[1], sys.argv[2]
con = sqlite3.connect(cat, isolation_level=None)
x = con.execute
x("CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, absolutePath UNIQUE NOT NULL DEFAULT '', name NOT NULL DEFAULT '', relativePathFromCatalog)")
x("CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, pathFromRoot NOT NULL DEFAULT '', rootFolder INTEGER NOT NULL DEFAULT 0, visibility INTEGER)")
x("CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, baseName NOT NULL DEFAULT '', extension NOT NULL DEFAULT '', folder INTEGER NOT NULL DEFAULT 0, idx_filename NOT NULL DEFAULT '', originalFilename NOT NULL DEFAULT '')")
x("CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, captureTime, colorLabels NOT NULL DEFAULT '', fileFormat NOT NULL DEFAULT 'unset', masterImage INTEGER, orientation, pick NOT NULL DEFAULT 0, rating, rootFile INTEGER NOT NULL DEFAULT 0)")
x("CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, creationId NOT NULL DEFAULT '', name NOT NULL DEFAULT '', parent INTEGER, systemOnly NOT NULL DEFAULT '')")
x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Pictures', NULL)", (photos,))
x("INSERT INTO AgLibraryFolder VALUES (2, 'F2', '', 1, NULL)")
x("INSERT INTO AgLibraryFile VALUES (10, 'F10', 'a', 'jpg', 2, 'a.jpg', 'a.jpg')")
x("INSERT INTO Adobe_images VALUES (20, 'U20', NULL, 'Red', 'JPG', NULL, 'AB', 1, 4, 10)")
x("INSERT INTO AgLibraryCollection VALUES (1, 'com.adobe.ag.library.collection', 'Trip', NULL, 0)")
con.close()
)PY";

// A window's app with no window: a catalog of one photo on disk, and helpers that send commands
// and play the frames a running task needs. Nothing here runs by itself, so a task only moves on
// while a test polls or ticks.
struct Fixture {
  // Declared first because `cat` is built from it and because members are destroyed in reverse
  // order: the app, with its session and any task still running, goes before the directory object
  // its files lie in.
  base::testing::TempDir dir{"ov-ui-lightroom"};
  fs::path cat = dir / "Catalog.lrcat";
  OmbrevalisApp app;
  gui::Context ctx;
  bool deferred = false;  // the last answer came once the task ended
  // The photo directory is passed with a trailing slash because the script stores it as the root
  // folder's `absolutePath`, the folder adds an empty path, and the file name follows directly:
  // `…/photos/` + `` + `a.jpg`. The paths stand in single quotes for the shell, so the temporary
  // path must hold none.
  Fixture() {
    fs::create_directories(dir / "photos");
    base::testing::write_file(dir / "photos/a.jpg", engine::testing::photo_text("2024-05-31T10:00:00", "a"));
    base::testing::write_file(dir / "make.py", kMake);
    base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' '" + (dir / "photos").string() + "/'");
    app.session.prober = engine::testing::FakeProber().hook();
  }
  // awaited: the command's answer as a control request gets it: at once,
  // or, when it started waiting for the task, once frames ended the task.
  std::expected<json::Value, std::string> awaited(std::string_view id, const json::Value& args) {
    // Cleared first, so that a job found here after the command was started by this call and not
    // left over from an earlier one.
    app.started_job.reset();
    auto r = command(app, id, args);
    // Three outcomes meet here: a refusal has no value, an immediate answer has a value and no
    // started job, and a waiting request has both. Only the last goes on to the frame loop; the
    // other two return without a single poll or tick.
    deferred = r && app.started_job;
    if (!deferred) return r;
    auto [tx, rx] = channel<json::Value>();
    // The sender is filed under the job's id, the way a control request waits for its answer; the
    // loop below looks for the reply at the receiving end.
    app.job_replies.emplace_back(*app.started_job, tx);
    json::Value reply;
    // A steady clock and a limit of 60 seconds turn a reply that does not come into the error "no
    // answer" instead of a test that hangs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rx.recv_now(reply) != Recv::value) {
      if (std::chrono::steady_clock::now() > give_up) return std::unexpected(std::string("no answer"));
      // Each turn stands for one frame. The poll takes over what the worker has finished, the tick
      // then files the next batch or refreshes the activity entry. Both are needed: without the
      // poll the filing would not begin, without the tick it would not advance.
      tasks::poll(app, ctx);
      tick(app, ctx);
      std::this_thread::yield();
    }
    // The reply wraps the answer in either `error` or `result`. A task that ran and failed still
    // comes back as a `result`, with an `error` member inside it, so callers check `r` for a
    // refused request and then `r->find("error")` for a failed task.
    if (const json::Value* e = reply.find("error")) return std::unexpected(e->as_string());
    return *reply.find("result");
  }
  // Gives the answer as one string for exact comparison. A refused command reads `error: …`, while
  // a task that ended badly reads as JSON, `{"error":…}`, so the two cannot be confused in an
  // expectation.
  std::string run(std::string_view id, const std::string& args) {
    auto r = awaited(id, json::parse(args).value());
    return r ? json::to_text(*r) : "error: " + r.error();
  }
  // A bare member without braces, so that callers can add others, as in
  // `{"path":"…","wait":true}`. The path is put in unescaped and must hold no quote or backslash.
  std::string path_arg() const { return R"("path":")" + cat.string() + "\""; }
  // more_images: `n` images more in the catalog, their files missing.
  void more_images(int n) {
    // Ids start at 100 for files and 10000 for images, clear of the 10 and 20 the first script
    // used; a second call on the same catalog would repeat them and break the primary keys. The
    // explicit BEGIN and COMMIT make one transaction of it: for 40000 images that is one commit
    // instead of 80000.
    base::testing::write_file(dir / "more.py", R"PY(
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
x = con.execute
x("BEGIN")
for i in range(int(sys.argv[2])):
  x("INSERT INTO AgLibraryFile VALUES (?, ?, ?, 'jpg', 2, ?, ?)", (100 + i, "FM%d" % i, "m%d" % i, "m%d.jpg" % i, "m%d.jpg" % i))
  x("INSERT INTO Adobe_images VALUES (?, ?, NULL, '', 'JPG', NULL, 'AB', 0, 0, ?)", (10000 + i, "UM%d" % i, 100 + i))
x("COMMIT")
con.close()
)PY");
    base::testing::run("python3 '" + (dir / "more.py").string() + "' '" + cat.string() + "' " + std::to_string(n));
  }
};

// One fixture goes through a task's whole life in order: nothing run yet, started, refused while
// busy, cancelled, imported, undone, inspected. Each step builds on the state the one before it
// left.
TEST(LightroomTask, ImportInspectCancelAndBusy) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Fixture f;
  constexpr std::string_view kImport = "library.importLightroom";
  // With no path, no running task and no earlier result there is nothing to report, and the answer
  // is a JSON null and not an error.
  EXPECT_EQ(f.run(kImport, "{}"), "null");
  // Later counts are compared with this one and not with zero, so the test does not depend on what
  // a new session already holds.
  const std::size_t before = f.app.session.catalog.photos().size();

  // Cancelled before the commit: the library stays as it was.
  EXPECT_EQ(f.run(kImport, "{" + f.path_arg() + "}"), R"({"kind":"import","path":")" + f.cat.string() + R"(","running":true})");
  // The task is still there however fast its worker was: the request did not wait, so `awaited`
  // returned before its loop, and no poll has run that could have taken over the worker's result.
  // The same holds for the busy check below.
  ASSERT_TRUE(f.app.lightroom);
  auto listed = f.app.session.activity.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, "lightroom");
  EXPECT_EQ(listed[0].label, "Importing Lightroom catalog");
  EXPECT_EQ(f.run(kImport, "{" + f.path_arg() + "}"), "error: a Lightroom catalog task is already running");
  // Cancelling and waiting in one request answers only when the task has ended, so the checks
  // after it see the final state: no photo added, no task, no activity entry and the toast in
  // place.
  EXPECT_EQ(f.run(kImport, R"({"cancel":true,"wait":true})"), R"({"cancelled":true,"path":")" + f.cat.string() + R"("})");
  EXPECT_EQ(f.app.session.catalog.photos().size(), before);
  EXPECT_FALSE(f.app.lightroom);
  EXPECT_TRUE(f.app.session.activity.list().empty());
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_EQ(f.app.state.toast->text, "Lightroom import cancelled");

  // Imported and awaited: the report with the path, one undo step.
  auto r = f.awaited(kImport, json::parse("{" + f.path_arg() + R"(,"wait":true})").value());
  ASSERT_TRUE(r) << r.error();
  // A task that finished inside the command itself would also give the right report; this flag
  // tells the two apart by showing that a job was left to wait for.
  EXPECT_TRUE(f.deferred) << "answered when the task ended, not within the frame that asked";
  EXPECT_EQ(json::to_text(*r->find("imported")), "1");
  EXPECT_EQ(*r->find("path"), json::Value(f.cat.string()));
  EXPECT_EQ(f.app.session.catalog.photos().size(), before + 1);
  EXPECT_EQ(f.app.state.toast->text, "Lightroom import complete: 1 photo added");
  // After the end, `status` returns the kept result, and it has to match the awaited answer to the
  // letter.
  EXPECT_EQ(f.run(kImport, R"({"status":true})"), json::to_text(*r));
  EXPECT_EQ(f.app.session.undo.back().label, "Import Lightroom Catalog");
  // A single undo takes the whole import back, which shows that the photo did not leave further
  // steps behind.
  ASSERT_TRUE(f.app.session.execute("edit.undo", json::Value(json::Object{})));
  EXPECT_EQ(f.app.session.catalog.photos().size(), before);

  // An inspection, with its toast in French.
  i18n::set_language(i18n::Locale::Fr);
  // The language changes the toast alone; the report keeps its English keys and its form. The
  // French text also checks that 0 takes the singular, "0 manquante".
  EXPECT_EQ(f.run("library.inspectLightroom", "{" + f.path_arg() + R"(,"wait":true})"),
            R"({"collections":1,"missing":[],"path":")" + f.cat.string() + R"(","photos":1,"warnings":[]})");
  EXPECT_EQ(f.app.state.toast->text, "Catalogue Lightroom analysé : 1 photo, 1 collection, 0 manquante");
  // The language is set outside the app object and would carry over to the tests that follow, so
  // each test that changes it puts English back.
  i18n::set_language(i18n::Locale::En);
}

// A FIFO as the catalog or as its log is refused at once: the task ends,
// and the next one runs.
TEST(LightroomTask, AFifoIsRefusedAndTheNextTaskRuns) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Fixture f;
  // Two ways to meet a named pipe: as the catalog itself, and as the log beside a sound copy of
  // the catalog. SQLite names the log by adding `-wal` to the database's name, which is why the
  // second pipe's path is built from the first file's.
  const fs::path fifo = f.dir / "Fifo.lrcat", with_log = f.dir / "Log.lrcat";
  fs::copy_file(f.cat, with_log);
  const fs::path log = with_log.string() + "-wal";
  // Opening a FIFO for reading blocks until somebody opens it for writing. Nobody does here, so a
  // read that did not look at the file type first would leave the worker stuck and the awaited
  // answer would time out.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // `catalog` is what is asked for and what the answer's `path` names; `refused` is the file the
  // error names. They differ for the log cases, where the catalog is fine and its `-wal` is the
  // pipe.
  struct Case {
    std::string_view id;
    fs::path catalog, refused;
    std::string prefix;
  };
  // The import's answer says it as the inspection's does: no words of a
  // command's parameters.
  const Case cases[] = {
      {"library.inspectLightroom", fifo, fifo, ""},
      {"library.importLightroom", fifo, fifo, ""},
      {"library.inspectLightroom", with_log, log, ""},
      {"library.importLightroom", with_log, log, ""},
  };
  // The cases share one app, so each also checks that the one before it ended and cleared its
  // task; otherwise the next would be answered with "already running".
  for (const Case& c : cases) {
    EXPECT_EQ(f.run(c.id, R"({"path":")" + c.catalog.string() + R"(","wait":true})"),
              R"({"error":")" + c.prefix + c.refused.string() + R"(: not a regular file: a named pipe","path":")" + c.catalog.string() + R"("})")
        << c.id << " " << c.catalog;
  }
  // A read left blocked on a FIFO is let go.
  for (const fs::path& p : {fifo, log}) {
    // A non-blocking open for writing fails at once when no reader is there. When one is blocked
    // in its open, this lets it through, and the close then gives it an end of file, so that a
    // failed case does not leave a thread hanging on the pipe.
    const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  auto r = f.awaited("library.importLightroom", json::parse("{" + f.path_arg() + R"(,"wait":true})").value());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->find("imported")) << json::to_text(*r);
  EXPECT_EQ(json::to_text(*r->find("imported")), "1");
}

TEST(LightroomTask, Toasts) {
  using L = i18n::Locale;
  // `value` is a task's result as JSON text and `toast` the full sentence expected for it;
  // `import` chooses between the wording of an import and that of an inspection.
  struct Case {
    L lang;
    bool import;
    std::string value;
    std::string toast;
  };
  // The report may stand alone or under `report` beside an `indexWarning`. A negative count or a
  // value that is no object reads as 0 photos. `added` goes before `imported`, and a failure whose
  // path is also in `missing` is not counted twice: with 2 failures and 1 of them missing the
  // toast says "1 missing, 1 failed". In the last row the excerpt is 160 characters: the 21 of
  // "invalid: not a date: " leave room for 139 nines, then the ellipsis.
  const Case cases[] = {
      {L::En, true, R"({"imported":2,"failed":[]})", "Lightroom import complete: 2 photos added"},
      {L::En, true, R"({"report":{"imported":2,"failed":[["x","y"]]}})", "Lightroom import complete: 2 photos added, 1 failed"},
      {L::En, true, R"({"report":{"imported":-1},"indexWarning":"disk full"})",
       "Lightroom import complete: 0 photos added; index warning: disk full"},
      {L::De, true, R"({"error":"catalog grew beyond import limit","indexWarning":"w"})",
       "Lightroom-Import fehlgeschlagen: Katalog ist beim Lesen über die Importgrenze gewachsen; Index-Warnung: w"},
      // The form follows the count of photos added, in every language.
      {L::En, true, R"({"imported":1})", "Lightroom import complete: 1 photo added"},
      {L::De, true, R"({"imported":1})", "Lightroom-Import abgeschlossen: 1 Foto hinzugefügt"},
      {L::Fr, true, R"({"imported":1,"failed":[["x","y"]]})", "Importation Lightroom terminée : 1 photo ajoutée, échecs : 1"},
      {L::PtBr, true, R"({"imported":1})", "Importação do Lightroom concluída: 1 foto adicionada"},
      {L::Ru, true, R"({"imported":21})", "Импорт из Lightroom завершён, добавлено фото: 21"},
      {L::Ja, true, R"({"imported":3})", "Lightroom の読み込みが完了しました：3枚の写真を追加"},
      {L::Fr, false, R"({"error":"bad"})", "Échec de l’analyse Lightroom : Le programme indique (en anglais) : bad"},
      {L::En, false, R"({"photos":4,"collections":2,"missing":["a"]})",
       "Lightroom catalog inspected: 4 photos, 2 collections, 1 missing"},
      // Each count of the inspection in its own form.
      {L::En, false, R"({"photos":1,"collections":1,"missing":[]})",
       "Lightroom catalog inspected: 1 photo, 1 collection, 0 missing"},
      {L::Ru, false, R"({"photos":21,"collections":3,"missing":["a","b","c","d","e"]})",
       "Каталог Lightroom проверен: 21 фотография, 3 коллекции, 5 отсутствуют"},
      {L::De, false, R"({"photos":1,"collections":21,"missing":["a"]})",
       "Lightroom-Katalog geprüft: 1 Foto, 21 Sammlungen, 1 fehlt"},
      {L::En, true, "[]", "Lightroom import complete: 0 photos added"},
      // The photos made for missing files count as added, and as missing,
      // not as failed.
      {L::En, true, R"({"added":20,"imported":0,"missing":["/a/1.jpg","/a/2.jpg"],"failed":[["/a/1.jpg","gone"],["/a/2.jpg","gone"]]})",
       "Lightroom import complete: 20 photos added, 2 missing"},
      {L::En, true, R"({"added":3,"imported":1,"missing":["/a/1.jpg"],"failed":[["/a/1.jpg","gone"],["/b.jpg","bad"]]})",
       "Lightroom import complete: 3 photos added, 1 missing, 1 failed"},
      {L::De, true, R"({"added":5,"imported":5,"missing":["/x"],"failed":[]})",
       "Lightroom-Import abgeschlossen: 5 Fotos hinzugefügt, fehlend: 1"},
      {L::Fr, true, R"({"added":5,"imported":5,"missing":["/x"],"failed":[]})",
       "Importation Lightroom terminée : 5 photos ajoutées, manquantes : 1"},
      {L::En, true, R"({"added":4,"imported":4,"missing":[],"failed":[]})", "Lightroom import complete: 4 photos added"},
      // An error quotes a short excerpt of its text.
      {L::En, true, R"({"error":"invalid: not a date: )" + std::string(1000, '9') + R"("})",
       "Lightroom import failed: invalid: not a date: " + std::string(160 - 21, '9') + "…"},
  };
  // The plural form follows each language's own rule and not "one or many": in Russian 21 takes
  // the singular, 3 the form for few and 5 the form for many, while German gives 21 the plural.
  for (const Case& c : cases) {
    i18n::set_language(c.lang);
    EXPECT_EQ(toast_text(c.import, json::parse(c.value).value()), c.toast) << c.value;
  }
  i18n::set_language(L::En);
}

// The end toast counts the task's warnings and its button opens their
// list; the lines of the list read in the UI language: every form of the
// catalog read's and the mapping's warnings has its translation.
TEST(LightroomTask, TheEndToastCountsTheWarningsAndLeadsToTheirList) {
  using L = i18n::Locale;
  const std::string date = R"(image 21 (/p/b.jpg): capture time "garbage" is not a date; the photo keeps its file's date)";
  // The warning holds quotation marks of its own, around `garbage`; writing it out as JSON escapes
  // them, so it can be pasted into the case texts as a complete string.
  const std::string date_json = json::to_text(json::Value(date));
  struct Case {
    L lang;
    std::string value;
    std::string toast;
    std::size_t listed;  // warnings the button lists (0: no button)
  };
  // The counted warnings come after everything else in the toast, behind a "·", also where the
  // report is nested under `report`. An empty list adds neither text nor button, and neither does
  // a failed task, even when its result carries warnings.
  const Case cases[] = {
      {L::De, R"({"added":3,"imported":3,"missing":[],"failed":[],"warnings":[)" + date_json + R"(,"w"]})",
       "Lightroom-Import abgeschlossen: 3 Fotos hinzugefügt · 2 Warnungen", 2},
      {L::En, R"({"report":{"added":3,"imported":3,"missing":["/x"],"failed":[],"warnings":["w"]},"indexWarning":"full"})",
       "Lightroom import complete: 3 photos added; index warning: full · 1 warning", 1},
      {L::Ru, R"({"photos":1,"collections":0,"missing":[],"warnings":["a","b","c","d","e"]})",
       "Каталог Lightroom проверен: 1 фотография, 0 коллекций, 0 отсутствуют · предупреждений: 5", 5},
      {L::En, R"({"added":1,"imported":1,"missing":[],"failed":[],"warnings":[]})", "Lightroom import complete: 1 photo added", 0},
      {L::En, R"({"error":"bad","warnings":["w"]})", "Lightroom import failed: bad", 0},
  };
  for (const Case& c : cases) {
    i18n::set_language(c.lang);
    // A new app for each case, so a toast or button left by the previous case cannot pass for this
    // one's.
    OmbrevalisApp app;
    auto task = std::make_shared<LightroomTask>();
    task->path = "/cat/Catalog.lrcat";
    // Only an inspection's report has a `photos` member, so its presence decides the kind of task:
    // the third case is an inspection, the others are imports.
    task->import = c.value.find("photos\"") == std::string::npos;
    app.lightroom = task;
    // Leaves the app as the task's only owner, as in the running program, so nothing in the test
    // keeps the task alive once `terminal` lets go of it.
    task.reset();
    // No context is handed over, so the end of a task has to work without a window to redraw.
    terminal(app, nullptr, json::parse(c.value).value());
    ASSERT_TRUE(app.state.toast) << c.value;
    EXPECT_EQ(app.state.toast->text, c.toast);
    if (!c.listed) {
      EXPECT_FALSE(app.state.toast->action) << c.value;
      continue;
    }
    // Checked with an assertion because the lines below dereference both the action and the dialog
    // it opens.
    ASSERT_TRUE(app.state.toast->action && app.state.toast->action->opens) << c.value;
    EXPECT_EQ(app.state.toast->action->label, "Show Warnings");
    // Yields null when the button opens some other dialog, which the assertion below catches
    // before the list is read.
    const auto* list = app.state.toast->action->opens->get<state::dialogs::LightroomWarnings>();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->catalog, "/cat/Catalog.lrcat");
    EXPECT_EQ(list->warnings.size(), c.listed);
    // Only the German case starts its list with the date warning. The list still holds it in
    // English although the UI is German: warnings are kept as they were written and translated
    // when shown.
    if (c.lang == L::De) {
      EXPECT_EQ(list->warnings.front(), date);
    }
  }
  // Warnings as the read and the mapping write them, one of each form and
  // of each kind of text they name, with the English words each holds: in
  // every language no line keeps one of them (the names, paths and values
  // of the catalog stand as they are).
  struct Form {
    // `line` is a whole warning as written; `english` names the fixed words that may not survive
    // its translation. Texts that stay as they are in every language, such as a path or `XMP`, are
    // left out of `english`.
    std::string line;
    std::vector<std::string> english;
  };
  const std::string odd = " is not UTF-8, read with U+FFFD", cut = " holds a NUL character and is read up to it";
  std::vector<Form> forms{
      {date, {"capture time", "is not a date", "keeps its file"}},
      {"image 20 (/p/a.jpg): 160000 keywords; the first 4096 are kept", {"keywords", "the first", "are kept"}},
      {"image 20 (/p/a.jpg): 5 more texts are not UTF-8, read with U+FFFD", {"more texts", "read with"}},
      {"image 20 (/p/a.jpg): 4 more texts hold a NUL character and are read up to it", {"more texts", "read up to"}},
      {"image 21 (/p/IMG_\uFFFDevil.jpg): file name \"IMG_\\0evil.jpg\" holds a NUL character; the photo is missing",
       {"file name", "holds a NUL", "the photo is missing"}},
      {"image 21 (/p/\uFFFDx/b.jpg): folder \"\\0x/\" holds a NUL character; the photo is missing", {"folder", "photo is missing"}},
      {"image 21 (/p/\uFFFD/b.jpg): root folder \"/p/\\0/\" holds a NUL character; the photo is missing",
       {"root folder", "photo is missing"}},
      {"image 21 (/p/..\uFFFD..\uFFFDoutside.jpg): file name \"../../outside.jpg\" is not one name in its folder; the photo is "
       "missing",
       {"file name", "not one name", "photo is missing"}},
      {"image 21 (/p/\uFFFD\uFFFD/b.jpg): folder \"../\" leaves its root folder; the photo is missing",
       {"folder", "leaves its", "photo is missing"}},
      {"collection 1: name \"Trip\\0x\"" + cut, {"name", "holds a NUL", "read up to"}},
      {"collection 1: name \"Tr\uFFFDip\"" + odd, {"name", "read with"}},
      {"collection 1: position in the collection \"\uFFFD\"" + odd, {"position in", "read with"}},
      {"image 3 (/p/c.jpg): XMP skipped: 16777216 bytes packed into 16000, more than 128 to 1", {"skipped"}},
      {"image 4 (/p/d.jpg) XMP: texts holding a NUL character are read up to it: title", {"texts holding", "read up to"}},
      {"image 4 (/p/d.jpg) XMP: 160000 keywords; the first 4096 are kept", {"keywords", "are kept"}},
      {"image 5 (/p/e.jpg) settings: texts holding a NUL character are read up to it", {"settings", "texts holding"}},
      {"image 5 (/p/e.jpg) settings: unexpected symbol at byte 3", {"settings"}},
      {"image 6 (/p/f.jpg): truncated XMP header", {"truncated"}},
      {"image 6 (/p/f.jpg): XMP packet exceeds 16 MiB", {"packet exceeds"}},
      {"image 6 (/p/f.jpg): invalid compressed XMP", {"invalid compressed"}},
      {"image 6 (/p/f.jpg): XMP packet length mismatch", {"length mismatch"}},
      {"image 6 (/p/f.jpg): XMP packet holds more than 200000 elements", {"holds more than", "elements"}},
      {"image 6 (/p/f.jpg): invalid UTF-8 at byte 12", {"invalid", "at byte"}},
      {"skipping optional Lightroom table AgLibraryKeyword: AgLibraryKeyword: \"page 9 is truncated\"", {"skipping optional"}},
      {"root folder Pictures: /old not found; using /new (relative to the catalog)", {"root folder", "not found", "relative to"}},
      {std::string(engine::lightroom_catalog::kRolledBack), {"unfinished", "left out", "last saved"}},
      {std::string(engine::lightroom_catalog::kWalIgnored), {"write-ahead log", "valid header", "ignored"}},
      {"Lightroom source archive exceeded 32 MiB; archive skipped: the develop history, snapshots and smart collection "
       "rules the import does not bring in stay only in the catalog",
       {"source archive", "skipped", "develop history", "snapshots", "stay only"}},
      {"image 21 (/p/photos//a.jpg): the same file as image 20 (/p/photos/a.jpg); both are mapped onto one photo",
       {"the same file", "mapped onto"}},
      {"image 20 (/p/cafe\u0301.jpg): its file is named /p/caf\u00e9.jpg (the same name in another Unicode form)",
       {"file is named", "same name", "another"}},
      {"Best: smart rules preserved in archive; imported current membership", {"smart rules", "current membership"}},
      {"Best: smart rules not kept (no source archive); imported current membership", {"smart rules", "not kept"}},
  };
  // Each kind of text a line names, in both forms.
  for (const char* what : {"file name", "folder", "root folder", "root folder's relative path", "keyword", "develop settings",
                           "develop history", "snapshot", "capture time", "copy name", "colour label", "file format"}) {
    // Twelve kinds of text, each in both forms, add 24 lines. The kind's own name is among the
    // words that must vanish, which catches a translated sentence with an untranslated noun left
    // in it.
    forms.push_back({"image 20 (/p/a.jpg): " + std::string(what) + " \"v\uFFFD\"" + odd, {what, "read with"}});
    forms.push_back({"image 20 (/p/a.jpg): " + std::string(what) + " \"v\\0w\"" + cut, {what, "read up to"}});
  }
  for (L lang : {L::ZhHans, L::ZhHant, L::Ja, L::PtBr, L::Es, L::De, L::Ru, L::Fr, L::Uk}) {
    for (const auto& f : forms) {
      const std::string shown = i18n::tr_filled(lang, f.line);
      // The two checks complement each other: this one finds a warning that no translation matched
      // at all, the word search below finds one translated only in part. The search is a plain
      // substring test, so a listed word must not occur in a correct translation of any of the
      // nine languages.
      EXPECT_NE(shown, f.line) << i18n::tag(lang) << ": " << f.line;
      for (const auto& word : f.english) {
        EXPECT_EQ(shown.find(word), std::string::npos) << i18n::tag(lang) << ": \"" << word << "\" in " << shown;
      }
    }
  }
  i18n::set_language(L::De);
  // Spelled out in full once, to show what the word search cannot: the catalog's own values are
  // carried over unchanged, and the quotation marks around them become German ones.
  EXPECT_EQ(i18n::tr_filled(date), "Bild 21 (/p/b.jpg): Aufnahmezeit „garbage“ ist kein Datum; das Foto behält das Datum seiner Datei");
  EXPECT_EQ(i18n::tr_filled("image 21 (/p/b\uFFFD.jpg): file name \"b\uFFFD.jpg\" is not UTF-8, read with U+FFFD"),
            "Bild 21 (/p/b\uFFFD.jpg): Dateiname „b\uFFFD.jpg“ ist kein UTF-8, mit U+FFFD gelesen");
  i18n::set_language(L::En);
}

// The warnings a real import writes, one of each kind (texts that are not
// UTF-8 or hold a NUL in every column they stand in, names that are not
// one name, a capture time that is no date, a damaged XMP packet, develop
// settings, a smart collection, a log without a header), read in every
// language with none of the English words of the lines left.
TEST(LightroomTask, TheWarningsOfARealImportReadInEveryLanguage) {
  using L = i18n::Locale;
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  // This directory's path appears in the warnings and is left untranslated, so its name must
  // contain none of the English words searched for further down.
  base::testing::TempDir dir("ov-ui-lightroom-warnings");
  fs::create_directories(dir / "photos");
  base::testing::write_file(dir / "photos/a.jpg", engine::testing::photo_text("2024-05-31T10:00:00", "a"));
  // The name holds the byte FF, which cannot occur in UTF-8. The file exists under exactly these
  // bytes and matches the name stored for file 11 in the catalog.
  base::testing::write_file(dir / "photos/b\xFF.jpg", engine::testing::photo_text("2024-05-31T10:00:00", "b"));
  const fs::path cat = dir / "Warned.lrcat";
  // Python strings cannot carry arbitrary bytes, so `text` writes them as a hex blob cast to TEXT,
  // which stores them unchanged. The tables have fewer columns than those of `kMake`, and image 24
  // is a copy of image 20 through `masterImage`. The zero-filled `-wal` is written after the
  // connection is closed, so SQLite does not take it for a log of its own while building the
  // catalog.
  base::testing::write_file(dir / "make.py", R"PY(
import sqlite3, sys, struct, zlib
cat, photos = sys.argv[1], sys.argv[2]
con = sqlite3.connect(cat, isolation_level=None)
x = con.execute
t = lambda b: sqlite3.Binary(b)
x("CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, absolutePath, name, relativePathFromCatalog)")
x("CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, pathFromRoot, rootFolder INTEGER)")
x("CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, folder INTEGER, idx_filename)")
x("CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global, rootFile INTEGER, captureTime, colorLabels, copyName, masterImage INTEGER)")
x("CREATE TABLE Adobe_imageDevelopSettings (id_local INTEGER PRIMARY KEY, image INTEGER, text)")
x("CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, image INTEGER, xmp)")
x("CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, name, parent INTEGER)")
x("CREATE TABLE AgLibraryKeywordImage (id_local INTEGER PRIMARY KEY, image INTEGER, tag INTEGER)")
x("CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, creationId, name, parent INTEGER, systemOnly)")
x("INSERT INTO AgLibraryRootFolder VALUES (1, ?, 'p', NULL)", (photos,))
x("INSERT INTO AgLibraryFolder VALUES (1, '', 1)")
def text(b): return "CAST(X'%s' AS TEXT)" % b.hex()
for i, name in [(10, b"a.jpg"), (11, b"b\xff.jpg"), (12, b"IMG_\0evil.jpg"), (13, b"../x.jpg")]:
  x("INSERT INTO AgLibraryFile VALUES (%d, 1, %s)" % (i, text(name)))
x("INSERT INTO Adobe_images VALUES (20, 'U20', 10, 'garbage', %s, NULL, NULL)" % text(b"Red\0x"))
x("INSERT INTO Adobe_images VALUES (21, 'U21', 11, %s, '', NULL, NULL)" % text(b"2019\0x"))
x("INSERT INTO Adobe_images VALUES (22, 'U22', 12, NULL, '', NULL, NULL)")
x("INSERT INTO Adobe_images VALUES (23, 'U23', 13, NULL, '', NULL, NULL)")
x("INSERT INTO Adobe_images VALUES (24, 'U24', 10, NULL, '', %s, 20)" % text(b"Copy\0x"))
x("INSERT INTO Adobe_imageDevelopSettings VALUES (1, 20, 's = { GradientBasedCorrections = { { What = \"Correction\", CorrectionAmount = 1, CorrectionName = \"Sky\\0x\", CorrectionMasks = { { What = \"Mask/Gradient\", FullX = 0.2, FullY = 0.2, ZeroX = 0.2, ZeroY = 0.8 } } } } }')")
x("INSERT INTO Adobe_AdditionalMetadata VALUES (1, 21, ?)", (t(b"\0\0\0"),))
x("INSERT INTO AgLibraryKeyword VALUES (1, %s, NULL)" % text(b"nul\0after"))
x("INSERT INTO AgLibraryKeyword VALUES (2, %s, NULL)" % text(b"Str\xffae"))
x("INSERT INTO AgLibraryKeywordImage VALUES (1, 20, 1)")
x("INSERT INTO AgLibraryKeywordImage VALUES (2, 20, 2)")
x("INSERT INTO AgLibraryCollection VALUES (1, 'com.adobe.ag.library.collection', %s, NULL, 0)" % text(b"Trip\0x"))
x("INSERT INTO AgLibraryCollection VALUES (2, 'com.adobe.ag.library.smart_collection', %s, NULL, 0)" % text(b"Be\xffst"))
con.close()
open(cat + "-wal", "wb").write(b"\0" * 4096)
)PY");
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' '" + (dir / "photos").string() + "/'");
  OmbrevalisApp app;
  app.session.prober = engine::testing::FakeProber().hook();
  // Goes straight to the session and not through the window's command: the import runs to its end
  // within this call, with no task, polling or toast, and hands back its report.
  auto r = app.session.execute("library.importLightroom", json::Value(json::Object{{"path", json::Value(cat.string())}}));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> warnings;
  for (const auto& w : r->find("warnings")->as_array()) warnings.push_back(w.as_string());
  // One of each kind, and the kinds this test means to see.
  EXPECT_GE(warnings.size(), 12u) << json::to_text(*r->find("warnings"));
  // One warning may satisfy several of these, as the one for collection 1 does with both its
  // number and its NUL, so this list and the count above are separate checks.
  for (const char* kind : {"is not UTF-8", "holds a NUL character and is read up to it", "holds a NUL character; the photo is missing",
                           "is not one name in its folder", "is not a date", "truncated XMP header", "settings: texts holding",
                           "smart rules", "write-ahead log", "collection 1:", "collection 2:", "copy name"}) {
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.find(kind) != std::string::npos; }))
        << kind;
  }
  const std::string english[] = {"is not UTF-8", "read with", "holds a NUL", "read up to", "not a date", "keeps its file",
                                 "photo is missing", "not one name", "file name", "keyword", "capture time", "copy name",
                                 "colour label", "settings", "texts holding", "smart rules", "write-ahead", "truncated",
                                 "ignored", "membership"};
  for (L lang : {L::ZhHans, L::ZhHant, L::Ja, L::PtBr, L::Es, L::De, L::Ru, L::Fr, L::Uk}) {
    for (const auto& w : warnings) {
      const std::string shown = i18n::tr_filled(lang, w);
      // Every word is looked for in every warning, unlike the test above, where each line has its
      // own list.
      for (const std::string& word : english) EXPECT_EQ(shown.find(word), std::string::npos) << i18n::tag(lang) << ": " << shown;
    }
  }
}

// A refusal's toast gives the reason in the window's words: never the
// control channel's "invalid parameters for `…`", and in the UI language
// where the catalogs know the reason; one they do not know says whose
// words it is.
TEST(LightroomTask, RefusalsInTheWindowsWords) {
  using L = i18n::Locale;
  // The prefix a control request would see before the reason. Each case puts it in front, so each
  // expected toast also shows that it was removed.
  const std::string channel = "invalid parameters for `library.importLightroom`: ";
  const std::string journal(engine::lightroom_catalog::kUnfinishedTransaction);
  struct Case {
    L lang;
    std::string error, toast;
  };
  // The German and Japanese rows cover a reason translated as a whole, one kept in brackets after
  // a translated summary, and one with a number filled in. The last row is unknown to the
  // translations: it stays in English and is introduced as the program's own English words.
  const Case cases[] = {
      {L::En, channel + journal, "Lightroom import failed: " + journal},
      {L::De, channel + journal,
       "Lightroom-Import fehlgeschlagen: der Katalog hat eine nicht abgeschlossene Lightroom-Transaktion: öffne und schließe ihn "
       "in Lightroom, dann importiere erneut"},
      {L::De, channel + "invalid SQLite catalog: SQLite header page count exceeds image",
       "Lightroom-Import fehlgeschlagen: der Katalog ist beschädigt oder keine SQLite-Datenbank (SQLite header page count "
       "exceeds image)"},
      {L::Ja, channel + "image 200050: missing file record", "Lightroom の読み込みに失敗しました：画像 200050：ファイルのレコードがありません"},
      {L::De, channel + "Adobe_images: \"page 120 is outside database\"",
       "Lightroom-Import fehlgeschlagen: Das Programm meldet (auf Englisch): Adobe_images: \"page 120 is outside database\""},
  };
  for (const Case& c : cases) {
    i18n::set_language(c.lang);
    OmbrevalisApp app;
    auto task = std::make_shared<LightroomTask>();
    task->path = "/cat/Catalog.lrcat";
    task->import = true;
    app.lightroom = task;
    task.reset();
    terminal(app, nullptr, json::Value(json::Object{{"error", json::Value(c.error)}}));
    ASSERT_TRUE(app.state.toast);
    EXPECT_EQ(app.state.toast->text, c.toast);
  }
  // In every language, no refusal of the read shows the channel's words.
  for (L lang : i18n::ALL_LOCALES) {
    i18n::set_language(lang);
    // The reasons are checked behind the same prefix in all languages. The backtick is searched
    // for as well, because it only comes from the command name quoted in that prefix.
    for (const std::string& reason : {journal, std::string("catalog changed during reading; close Lightroom and retry"),
                                     std::string("unsupported Lightroom catalog: missing Adobe_images")}) {
      const std::string shown = toast_text(true, json::Value(json::Object{{"error", json::Value(channel + reason)}}));
      EXPECT_EQ(shown.find("invalid parameters"), std::string::npos) << shown;
      EXPECT_EQ(shown.find('`'), std::string::npos) << shown;
      // In English the reason is meant to stand as it is; in the other languages finding it whole
      // means it was not translated.
      if (lang != L::En) {
        EXPECT_EQ(shown.find(reason), std::string::npos) << shown;
      }
    }
  }
  i18n::set_language(L::En);
}

// Photos filed while the import files its own (a virtual copy, an import
// over the channel) are kept beside it: the import takes its photo numbers
// as it files its photos, and no number is taken twice.
TEST(LightroomTask, PhotosFiledDuringTheImportAreKeptBesideIt) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Fixture f;
  // Two more photos on disk that the catalog does not know, so they can only enter the library
  // through `add`.
  for (const char* name : {"c.jpg", "d.jpg"}) {
    base::testing::write_file(f.dir / "photos" / name, engine::testing::photo_text("2024-06-01T10:00:00", name));
  }
  auto add = [&](const char* name) {
    return f.app.session.execute("library.import",
                                 json::Value(json::Object{{"mode", json::Value("add")},
                                                          {"paths", json::Value(json::Array{json::Value((f.dir / "photos" / name).string())})}}));
  };
  ASSERT_TRUE(add("c.jpg"));
  const std::size_t before = f.app.session.catalog.photos().size();
  // The photos are ordered by their number, so the last entry is the one filed most recently,
  // `c.jpg`.
  const auto c = f.app.session.catalog.photos().rbegin()->first;
  ASSERT_TRUE(command(f.app, "library.importLightroom", json::parse("{" + f.path_arg() + "}").value()));
  // Once the import files its photos, a copy and an import over the channel.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls without ticking, so the task gets past reading while its photo is still unfiled. That
  // opens the gap in which the copy and the second import below take their numbers.
  while (f.app.lightroom && f.app.lightroom->phase == LightroomPhase::Reading &&
         std::chrono::steady_clock::now() < give_up) {
    tasks::poll(f.app, f.ctx);
    std::this_thread::yield();
  }
  ASSERT_TRUE(f.app.lightroom);
  auto copy = f.app.session.execute("photo.virtualCopy", json::Value(json::Object{{"ids", json::Value(json::Array{json::Value(c.value)})}}));
  ASSERT_TRUE(copy) << copy.error().message();
  auto channel = add("d.jpg");
  ASSERT_TRUE(channel) << channel.error().message();
  // With neither path nor cancel, the request joins the running task and waits for it, instead of
  // starting another or being refused as busy.
  auto r = f.awaited("library.importLightroom", json::parse(R"({"wait":true})").value());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->find("error")) << json::to_text(*r);
  EXPECT_EQ(f.app.state.toast->text, "Lightroom import complete: 1 photo added");
  // c, its copy, d and the catalog's a; the import is the last undo step.
  EXPECT_EQ(f.app.session.catalog.photos().size(), before + 3);
  std::set<std::string> names;
  for (const auto& [id, p] : f.app.session.catalog.photos()) names.insert(p->file_name + (p->copy_of ? " copy" : ""));
  EXPECT_EQ(names, (std::set<std::string>{"a.jpg", "c.jpg", "c.jpg copy", "d.jpg"}));
  EXPECT_EQ(f.app.session.undo.back().label, "Import Lightroom Catalog");

  // A catalog filed over several frames, a copy made between two of them:
  // both kept, the import's step split where the copy came.
  ASSERT_TRUE(f.app.session.execute("edit.undo", json::Value(json::Object{})));
  // With the first image this makes 301, more than the 64 a task starts its batches with, so one
  // frame cannot file them all.
  f.more_images(300);
  const std::size_t now = f.app.session.catalog.photos().size();
  ASSERT_TRUE(command(f.app, "library.importLightroom", json::parse("{" + f.path_arg() + "}").value()));
  while (f.app.lightroom && !f.app.lightroom->filing && std::chrono::steady_clock::now() < give_up) {
    tasks::poll(f.app, f.ctx);
    std::this_thread::yield();
  }
  ASSERT_TRUE(f.app.lightroom && f.app.lightroom->filing);
  // Exactly one frame's batch, which leaves the import half filed for the copy that follows.
  tick(f.app, f.ctx);
  ASSERT_TRUE(f.app.lightroom && f.app.lightroom->filing) << "filed over more than one frame";
  EXPECT_LT(f.app.lightroom->filing->filed(), 301u);
  ASSERT_TRUE(f.app.session.execute("photo.virtualCopy", json::Value(json::Object{{"ids", json::Value(json::Array{json::Value(c.value)})}})));
  r = f.awaited("library.importLightroom", json::parse(R"({"wait":true})").value());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->find("error")) << json::to_text(*r);
  // One image with its file and 300 without all count as added. With the copy made in between, the
  // library grows by 302.
  EXPECT_EQ(json::to_text(*r->find("added")), "301");
  EXPECT_EQ(f.app.session.catalog.photos().size(), now + 302);

  // Undone while it files the rest, another catalog's import stops there:
  // nothing of it stays.
  const std::size_t kept = f.app.session.catalog.photos().size();
  const fs::path other = f.dir / "Other.lrcat";
  fs::copy_file(f.cat, other);
  // Renames every file and changes every global id, so that none of the 301 images can be taken
  // for one the library already has from the first catalog.
  base::testing::write_file(f.dir / "rename.py", R"PY(
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("UPDATE AgLibraryFile SET idx_filename = 'o' || idx_filename")
con.execute("UPDATE Adobe_images SET id_global = 'O' || id_global")
con.close()
)PY");
  base::testing::run("python3 '" + (f.dir / "rename.py").string() + "' '" + other.string() + "'");
  ASSERT_TRUE(command(f.app, "library.importLightroom",
                      json::Value(json::Object{{"path", json::Value(other.string())}})));
  while (f.app.lightroom && !f.app.lightroom->filing && std::chrono::steady_clock::now() < give_up) {
    tasks::poll(f.app, f.ctx);
    std::this_thread::yield();
  }
  tick(f.app, f.ctx);
  ASSERT_TRUE(f.app.lightroom && f.app.lightroom->filing);
  // Makes sure there is something to undo: without a filed batch the undo would take back an
  // earlier step and the test would prove nothing.
  ASSERT_GT(f.app.session.catalog.photos().size(), kept);
  // The undo hits the import's own step while its filing is still under way. The next frames have
  // to notice this and end the task as cancelled instead of filing the remaining images on top.
  ASSERT_TRUE(f.app.session.execute("edit.undo", json::Value(json::Object{})));
  r = f.awaited("library.importLightroom", json::parse(R"({"wait":true})").value());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->find("cancelled")) << json::to_text(*r).substr(0, 300);
  EXPECT_EQ(*r->find("cancelled"), json::Value(true));
  EXPECT_EQ(f.app.state.toast->text, "Lightroom import cancelled");
  EXPECT_EQ(f.app.session.catalog.photos().size(), kept);
  // While it files, the import holds the library and changes these session settings. An end
  // brought about by an undo has to give them back too, or the session would go on in the held
  // state.
  EXPECT_FALSE(f.app.session.write_behind);
  EXPECT_FALSE(f.app.session.compaction_held);
}

// A failure shows as an error toast; no toast or notice holds more than a
// short excerpt of the text it was handed.
// A library whose disk fills while the window's import files its photos:
// the import stops at the next frame's batch, its answer and its toast say
// why and how far it got (in German too), and the library's next opening
// names the import that did not finish among its notices.
TEST(LightroomTask, ADiskThatFillsStopsTheImportAndTheNextOpeningNamesIt) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Fixture f;
  // Enough images that the import cannot file them all while the first
  // batches are still being written (a busy machine writes late).
  f.more_images(40000);
  const fs::path lib = f.dir / "Lib";
  // The other window tests work without opening a library; here one has to exist on disk, both for
  // a write to fail and for a second opening to find what was left.
  ASSERT_TRUE(f.app.session.open_library(lib, false));
  // The disk fills once the log holds the import's first batch.
  std::optional<engine::lightroom_catalog::testing::DiskFills> full(std::in_place);
  auto r = f.awaited("library.importLightroom", json::parse("{" + f.path_arg() + R"(,"wait":true})").value());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->find("error")) << json::to_text(*r);
  const std::string why = r->find("error")->as_string();
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // number after it depends on how far the writing got and is left open.
  EXPECT_EQ(why.rfind("the import stopped after ", 0), 0u) << why;
  EXPECT_NE(why.find(" of 40001 photos: the library could not be written ("), std::string::npos) << why;
  EXPECT_NE(why.find("No space left on device)"), std::string::npos) << why;
  // Had all 40001 been filed before the failure was noticed, the text would read "after 40001 of
  // 40001 photos"; the import has to stop earlier.
  EXPECT_EQ(why.find(" 40001 of 40001 "), std::string::npos) << why;
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_EQ(f.app.state.toast->text, "Lightroom import failed: " + why);
  // The window's next frame, which finds the library's changes unwritten,
  // keeps the import's word on screen until it has been read.
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(800, 600));
  (void)f.ctx.run(std::move(raw), [&](gui::Context& c) { f.app.logic(c); });
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_EQ(f.app.state.toast->text, "Lightroom import failed: " + why);
  i18n::set_language(i18n::Locale::De);
  // How far it got stands whole in the toast, however long the reason.
  const std::string de = toast_text(true, json::Value(json::Object{{"error", json::Value(why)}}));
  EXPECT_EQ(de.rfind("Lightroom-Import fehlgeschlagen: der Import wurde nach ", 0), 0u) << de;
  EXPECT_NE(de.find(" von 40001 Fotos angehalten: die Bibliothek konnte nicht geschrieben werden ("), std::string::npos)
      << de;
  i18n::set_language(i18n::Locale::Ja);
  const std::string ja = toast_text(true, json::Value(json::Object{{"error", json::Value(why)}}));
  // Japanese writes the progress as a fraction, the number reached, a slash and 40001, so the
  // order of the two numbers is checked as well as the wording.
  EXPECT_NE(ja.find("/40001枚で読み込みを止めました：ライブラリに書き込めませんでした（"), std::string::npos) << ja;
  i18n::set_language(i18n::Locale::En);
  // The next opening, the disk still full until the library is closed.
  f.app.session = engine::Session();
  full.reset();
  OmbrevalisApp again;
  ASSERT_TRUE(again.session.open_library(lib, false));
  // The notices are collected by the panel's logic and not by the opening itself, so it is run
  // once by hand before they are searched.
  panels::notices::logic(again);
  // Matched by its beginning, with the catalog's path in it, since the library may have other
  // notices and the count that follows varies.
  const auto named = std::ranges::find_if(again.notices, [&](const Notice& n) {
    return n.text.starts_with("The Lightroom import of " + f.cat.string() + " did not finish: ");
  });
  ASSERT_NE(named, again.notices.end());
  EXPECT_EQ(named->title, "Lightroom import not finished");
  EXPECT_NE(named->text.find(" of its 40001 photos are in the library"), std::string::npos) << named->text;
}

TEST(LightroomTask, FailuresAreErrorToastsOfBoundedLength) {
  OmbrevalisApp app;
  // No task was started in this app, so ending one must also work when there is none to read a
  // path or kind from.
  terminal(app, nullptr, json::parse(R"({"error":")" + std::string(100000, 'x') + R"("})").value());
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->kind, state::ToastKind::error);
  // The size is in bytes: an excerpt of 160 plus the three bytes of the ellipsis leaves 37 for the
  // words before it.
  EXPECT_LE(app.state.toast->text.size(), 200u);
  // Ends a second time on the same app: the new toast replaces the error and must not inherit its
  // kind.
  terminal(app, nullptr, json::parse(R"({"imported":1})").value());
  EXPECT_EQ(app.state.toast->kind, state::ToastKind::info);
  app.toast_for(nullptr, std::string(100000, 'y'), 1.0);
  // The general toast and the notice cut by the same rule, `kToastChars` characters and then an
  // ellipsis, whoever hands them the text. The text is one repeated letter, so the expected result
  // can be built from the constant and follows it if it changes.
  EXPECT_EQ(app.state.toast->text, std::string(kToastChars, 'y') + "…");
  app.notify(std::string(100000, 'z'), state::ToastKind::warning);
  EXPECT_EQ(app.notices.back().text, std::string(kToastChars, 'z') + "…");
}

}  // namespace
}  // namespace ui::lightroom_import
