// The window's Lightroom task: started, reported, cancelled and awaited
// through the command, committed on the polling thread, ending with its
// result and a toast in the UI language.
#include "ui/app/lightroom_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <chrono>
#include <thread>

#include "base/testing.hpp"
#include "engine/importing/testing.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::lightroom_import {
namespace {

namespace fs = std::filesystem;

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

struct Fixture {
  base::testing::TempDir dir{"ov-ui-lightroom"};
  fs::path cat = dir / "Catalog.lrcat";
  OmbrevalisApp app;
  gui::Context ctx;
  bool deferred = false;  // the last answer came once the task ended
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
    app.started_job.reset();
    auto r = command(app, id, args);
    deferred = r && app.started_job;
    if (!deferred) return r;
    auto [tx, rx] = channel<json::Value>();
    app.job_replies.emplace_back(*app.started_job, tx);
    json::Value reply;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rx.recv_now(reply) != Recv::value) {
      if (std::chrono::steady_clock::now() > give_up) return std::unexpected(std::string("no answer"));
      tasks::poll(app, ctx);
      std::this_thread::yield();
    }
    if (const json::Value* e = reply.find("error")) return std::unexpected(e->as_string());
    return *reply.find("result");
  }
  std::string run(std::string_view id, const std::string& args) {
    auto r = awaited(id, json::parse(args).value());
    return r ? json::to_text(*r) : "error: " + r.error();
  }
  std::string path_arg() const { return R"("path":")" + cat.string() + "\""; }
};

TEST(LightroomTask, ImportInspectCancelAndBusy) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Fixture f;
  constexpr std::string_view kImport = "library.importLightroom";
  EXPECT_EQ(f.run(kImport, "{}"), "null");
  const std::size_t before = f.app.session.catalog.photos().size();

  // Cancelled before the commit: the library stays as it was.
  EXPECT_EQ(f.run(kImport, "{" + f.path_arg() + "}"), R"({"kind":"import","path":")" + f.cat.string() + R"(","running":true})");
  ASSERT_TRUE(f.app.lightroom);
  auto listed = f.app.session.activity.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, "lightroom");
  EXPECT_EQ(listed[0].label, "Importing Lightroom catalog");
  EXPECT_EQ(f.run(kImport, "{" + f.path_arg() + "}"), "error: a Lightroom catalog task is already running");
  EXPECT_EQ(f.run(kImport, R"({"cancel":true,"wait":true})"), R"({"cancelled":true,"path":")" + f.cat.string() + R"("})");
  EXPECT_EQ(f.app.session.catalog.photos().size(), before);
  EXPECT_FALSE(f.app.lightroom);
  EXPECT_TRUE(f.app.session.activity.list().empty());
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_EQ(f.app.state.toast->text, "Lightroom import cancelled");

  // Imported and awaited: the report with the path, one undo step.
  auto r = f.awaited(kImport, json::parse("{" + f.path_arg() + R"(,"wait":true})").value());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(f.deferred) << "answered when the task ended, not within the frame that asked";
  EXPECT_EQ(json::to_text(*r->find("imported")), "1");
  EXPECT_EQ(*r->find("path"), json::Value(f.cat.string()));
  EXPECT_EQ(f.app.session.catalog.photos().size(), before + 1);
  EXPECT_EQ(f.app.state.toast->text, "Lightroom import complete: 1 photo added");
  EXPECT_EQ(f.run(kImport, R"({"status":true})"), json::to_text(*r));
  EXPECT_EQ(f.app.session.undo.back().label, "Import Lightroom Catalog");
  ASSERT_TRUE(f.app.session.execute("edit.undo", json::Value(json::Object{})));
  EXPECT_EQ(f.app.session.catalog.photos().size(), before);

  // An inspection, with its toast in French.
  i18n::set_language(i18n::Locale::Fr);
  EXPECT_EQ(f.run("library.inspectLightroom", "{" + f.path_arg() + R"(,"wait":true})"),
            R"({"collections":1,"missing":[],"path":")" + f.cat.string() + R"(","photos":1,"warnings":[]})");
  EXPECT_EQ(f.app.state.toast->text, "Catalogue Lightroom analysé : 1 photos, 1 collections, manquantes : 0");
  i18n::set_language(i18n::Locale::En);
}

// A FIFO as the catalog or as its log is refused at once: the task ends,
// and the next one runs.
TEST(LightroomTask, AFifoIsRefusedAndTheNextTaskRuns) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Fixture f;
  const fs::path fifo = f.dir / "Fifo.lrcat", with_log = f.dir / "Log.lrcat";
  fs::copy_file(f.cat, with_log);
  const fs::path log = with_log.string() + "-wal";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  struct Case {
    std::string_view id;
    fs::path catalog, refused;
    std::string prefix;
  };
  const std::string import_prefix = "invalid parameters for `library.importLightroom`: ";
  const Case cases[] = {
      {"library.inspectLightroom", fifo, fifo, ""},
      {"library.importLightroom", fifo, fifo, import_prefix},
      {"library.inspectLightroom", with_log, log, ""},
      {"library.importLightroom", with_log, log, import_prefix},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.run(c.id, R"({"path":")" + c.catalog.string() + R"(","wait":true})"),
              R"({"error":")" + c.prefix + c.refused.string() + R"(: not a regular file","path":")" + c.catalog.string() + R"("})")
        << c.id << " " << c.catalog;
  }
  // A read left blocked on a FIFO is let go.
  for (const fs::path& p : {fifo, log}) {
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
  struct Case {
    L lang;
    bool import;
    std::string value;
    std::string toast;
  };
  const Case cases[] = {
      {L::En, true, R"({"imported":2,"failed":[]})", "Lightroom import complete: 2 photos added"},
      {L::En, true, R"({"report":{"imported":2,"failed":[["x","y"]]}})", "Lightroom import complete: 2 photos added, 1 failed"},
      {L::En, true, R"({"report":{"imported":-1},"indexWarning":"disk full"})",
       "Lightroom import complete: 0 photos added; index warning: disk full"},
      {L::De, true, R"({"error":"no","indexWarning":"w"})", "Lightroom-Import fehlgeschlagen: no; Index-Warnung: w"},
      // The form follows the count of photos added, in every language.
      {L::En, true, R"({"imported":1})", "Lightroom import complete: 1 photo added"},
      {L::De, true, R"({"imported":1})", "Lightroom-Import abgeschlossen: 1 Foto hinzugefügt"},
      {L::Fr, true, R"({"imported":1,"failed":[["x","y"]]})", "Importation Lightroom terminée : 1 photo ajoutée, échecs : 1"},
      {L::PtBr, true, R"({"imported":1})", "Importação do Lightroom concluída: 1 foto adicionada"},
      {L::Ru, true, R"({"imported":21})", "Импорт из Lightroom завершён, добавлено фото: 21"},
      {L::Ja, true, R"({"imported":3})", "Lightroom の読み込みが完了しました：3 枚の写真を追加"},
      {L::Fr, false, R"({"error":"bad"})", "Échec de l’analyse Lightroom : bad"},
      {L::En, false, R"({"photos":4,"collections":2,"missing":["a"]})",
       "Lightroom catalog inspected: 4 photos, 2 collections, 1 missing"},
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
  const std::string date_json = json::to_text(json::Value(date));
  struct Case {
    L lang;
    std::string value;
    std::string toast;
    std::size_t listed;  // warnings the button lists (0: no button)
  };
  const Case cases[] = {
      {L::De, R"({"added":3,"imported":3,"missing":[],"failed":[],"warnings":[)" + date_json + R"(,"w"]})",
       "Lightroom-Import abgeschlossen: 3 Fotos hinzugefügt · 2 Warnungen", 2},
      {L::En, R"({"report":{"added":3,"imported":3,"missing":["/x"],"failed":[],"warnings":["w"]},"indexWarning":"full"})",
       "Lightroom import complete: 3 photos added; index warning: full · 1 warning", 1},
      {L::Ru, R"({"photos":1,"collections":0,"missing":[],"warnings":["a","b","c","d","e"]})",
       "Каталог Lightroom проверен: фото — 1, коллекций — 0, отсутствует — 0 · предупреждений: 5", 5},
      {L::En, R"({"added":1,"imported":1,"missing":[],"failed":[],"warnings":[]})", "Lightroom import complete: 1 photo added", 0},
      {L::En, R"({"error":"bad","warnings":["w"]})", "Lightroom import failed: bad", 0},
  };
  for (const Case& c : cases) {
    i18n::set_language(c.lang);
    OmbrevalisApp app;
    auto task = std::make_shared<LightroomTask>();
    task->path = "/cat/Catalog.lrcat";
    task->import = c.value.find("photos\"") == std::string::npos;
    app.lightroom = task;
    task.reset();
    terminal(app, nullptr, json::parse(c.value).value());
    ASSERT_TRUE(app.state.toast) << c.value;
    EXPECT_EQ(app.state.toast->text, c.toast);
    if (!c.listed) {
      EXPECT_FALSE(app.state.toast->action) << c.value;
      continue;
    }
    ASSERT_TRUE(app.state.toast->action && app.state.toast->action->opens) << c.value;
    EXPECT_EQ(app.state.toast->action->label, "Show Warnings");
    const auto* list = app.state.toast->action->opens->get<state::dialogs::LightroomWarnings>();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->catalog, "/cat/Catalog.lrcat");
    EXPECT_EQ(list->warnings.size(), c.listed);
    if (c.lang == L::De) {
      EXPECT_EQ(list->warnings.front(), date);
    }
  }
  // Warnings as the read and the mapping write them, one of each form.
  const std::string forms[] = {
      date,
      "image 20 (/p/a.jpg): 160000 keywords; the first 4096 are kept",
      "image 20 (/p/a.jpg): not UTF-8, read with U+FFFD: file name \"b\uFFFD.jpg\"",
      "image 3 (/p/c.jpg): XMP skipped: 16777216 bytes packed into 16000, more than 128 to 1",
      "image 4 XMP: invalid XMP",
      "image 5 settings: unexpected symbol at byte 3",
      "image 6: truncated XMP header",
      "skipping optional Lightroom table AgLibraryKeyword: AgLibraryKeyword: \"page 9 is truncated\"",
      "root folder Pictures: /old not found; using /new (relative to the catalog)",
      std::string(engine::lightroom_catalog::kRolledBack),
      "Lightroom source archive exceeded 32 MiB; archive skipped",
  };
  for (L lang : {L::ZhHans, L::ZhHant, L::Ja, L::PtBr, L::Es, L::De, L::Ru, L::Fr, L::Uk}) {
    for (const auto& w : forms) EXPECT_NE(i18n::tr_filled(lang, w), w) << i18n::tag(lang) << ": " << w;
  }
  i18n::set_language(L::De);
  EXPECT_EQ(i18n::tr_filled(date), "Bild 21 (/p/b.jpg): Aufnahmezeit „garbage“ ist kein Datum; das Foto behält das Datum seiner Datei");
  i18n::set_language(L::En);
}

// A failure shows as an error toast; no toast or notice holds more than a
// short excerpt of the text it was handed.
TEST(LightroomTask, FailuresAreErrorToastsOfBoundedLength) {
  OmbrevalisApp app;
  terminal(app, nullptr, json::parse(R"({"error":")" + std::string(100000, 'x') + R"("})").value());
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->kind, state::ToastKind::error);
  EXPECT_LE(app.state.toast->text.size(), 200u);
  terminal(app, nullptr, json::parse(R"({"imported":1})").value());
  EXPECT_EQ(app.state.toast->kind, state::ToastKind::info);
  app.toast_for(nullptr, std::string(100000, 'y'), 1.0);
  EXPECT_EQ(app.state.toast->text, std::string(kToastChars, 'y') + "…");
  app.notify(std::string(100000, 'z'), state::ToastKind::warning);
  EXPECT_EQ(app.notices.back().text, std::string(kToastChars, 'z') + "…");
}

}  // namespace
}  // namespace ui::lightroom_import
