/*
 * Tests the texts and answers as plain functions, and the task itself end to end with real files
 * in temporary folders. Exporter sets up an app with six imported photos and a writer that can be
 * held back or hooked; its `until_done` plays the frame loop by calling `poll` until the slot is
 * empty. The task tests start an export through the control functions or `start_contact_sheet`,
 * then read the toast, the activity list, `last_export`, the replies and the files on disk. The
 * window's language is global state, so tests that change it put English back.
 */
#include "ui/app/export_task.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "codecs/encode.hpp"
#include "engine/exporting/exports.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/control.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::export_task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the parsed value without a check, so the text must be valid JSON.
json::Value xj(std::string_view text) { return *json::parse(text); }

// These three helpers build the result shapes the code tells apart by key: "path" for a written
// file, "skipped" and "error".
json::Value written(std::string path) {
  return json::Value(json::Object{{"bytes", json::Value(std::uint64_t{10})}, {"path", json::Value(std::move(path))}});
}
json::Value skipped(std::string path) { return json::Value(json::Object{{"skipped", json::Value(std::move(path))}}); }
json::Value failed(std::string error) {
  return json::Value(json::Object{{"error", json::Value(std::move(error))},
                                  {"file", json::Value("IMG_4.jpg")},
                                  {"photo", json::Value(std::uint64_t{4})}});
}

// Goes through the end texts in several languages, then the Photos notes, `shown_file` and
// `reply_of`, without a thread or an app.
TEST(ExportSummary, CountsSkipsFailuresAndStops) {
  using i18n::Locale;
  const std::vector<json::Value> one{written("/o/a.jpg")};
  const std::vector<json::Value> three{written("/o/a.jpg"), written("/o/b.jpg"), written("/o/c.jpg")};
  const std::vector<json::Value> two{written("/o/a.jpg"), written("/o/b.jpg")};
  // Three written and two skipped of five, mixed in order, so the counts cannot come from
  // position.
  const std::vector<json::Value> some_skipped{written("/o/a.jpg"), skipped("/o/b.jpg"), written("/o/c.jpg"),
                                              skipped("/o/d.jpg"), written("/o/e.jpg")};
  const std::vector<json::Value> one_failed{written("/o/a.jpg"), written("/o/b.jpg"),
                                            failed("/o/IMG_4.jpg: No space left on device"), written("/o/c.jpg")};
  // The "contactSheet" mark selects the sheet's text; its 24 photos and 2 pages are read from
  // here, not from the case's total.
  const std::vector<json::Value> sheet{xj(R"({"bytes": 900, "contactSheet": true, "pages": 2, "path": "/o/s.pdf",
                                               "photos": 24})")};
  struct Case {
    Locale locale;
    // Points to the vectors above, which live as long as the table.
    const std::vector<json::Value>* results;
    std::uint64_t total;
    bool cancelled;
    std::string_view text;
  };
  // The cases with total 32 have only two results, as after a stop: the text must say 2 of 32, not
  // 2 of 2.
  const Case cases[] = {
      {Locale::En, &one, 1, false, "Exported 1 of 1 photo"},
      {Locale::En, &three, 3, false, "Exported 3 of 3 photos"},
      {Locale::De, &two, 2, false, "2 von 2 Fotos exportiert"},
      {Locale::En, &some_skipped, 5, false, "Exported 3 of 5 photos · 2 skipped (file exists)"},
      {Locale::En, &one_failed, 4, false, "Exported 3 of 4 photos · 1 failed: /o/IMG_4.jpg: No space left on device"},
      {Locale::Ja, &two, 32, true, "32枚中2枚を書き出しました・キャンセルしました"},
      {Locale::De, &two, 32, true, "2 von 32 Fotos exportiert · abgebrochen"},
      {Locale::En, &two, 32, true, "Exported 2 of 32 photos · cancelled"},
      {Locale::Fr, &three, 3, false, "3 sur 3 photos exportées"},
      {Locale::Ru, &one_failed, 4, false, "Экспортировано фото: 3 из 4 · 1 ошибка: /o/IMG_4.jpg: На устройстве не осталось свободного места"},
      // Each clause takes the plural form of its own count.
      {Locale::Ru, &some_skipped, 5, false, "Экспортировано фото: 3 из 5 · 2 пропущены (файл существует)"},
      {Locale::Fr, &some_skipped, 5, false, "3 sur 5 photos exportées · 2 ignorées (le fichier existe)"},
      {Locale::Fr, &one_failed, 4, false, "3 sur 4 photos exportées · 1 échec : /o/IMG_4.jpg : Aucun espace disponible sur le périphérique"},
      {Locale::Ja, &some_skipped, 5, false, "5枚中3枚を書き出しました・2件は同名ファイルのためスキップ"},
      {Locale::De, &sheet, 24, false, "Kontaktabzug exportiert: 24 Fotos, 2 Seiten"},
  };
  for (const auto& c : cases) {
    i18n::set_language(c.locale);
    EXPECT_EQ(summary(c.locale, *c.results, c.total, c.cancelled, std::nullopt), c.text);
  }
  // The loop leaves the language at its last case, German, and `apple_photos_note` reads that
  // global setting, so English is set before the notes are checked.
  i18n::set_language(Locale::En);
  EXPECT_EQ(summary(Locale::En, one, 1, false, xj(R"({"album": "Trips", "imported": 1})")),
            "Exported 1 of 1 photo · 1 added to Apple Photos album “Trips”");
  // The fixed text for a cancelled hand-off replaces the reason "stopped".
  EXPECT_EQ(apple_photos_note(xj(R"({"cancelled": true, "skipped": "stopped"})")),
            "not added to Apple Photos (cancelled)");
  // The album's name and the count where each language puts them.
  i18n::set_language(Locale::Ru);
  EXPECT_EQ(apple_photos_note(xj(R"({"album": "Поездки", "imported": 3})")), "Добавлено в альбом «Поездки» Apple Фото: 3");
  i18n::set_language(Locale::Fr);
  // One photo takes the French singular "ajoutée", and the two on the next line the plural
  // "ajoutées".
  EXPECT_EQ(apple_photos_note(xj(R"({"album": "Voyages", "imported": 1})")), "1 ajoutée à l'album Apple Photos « Voyages »");
  EXPECT_EQ(apple_photos_note(xj(R"({"imported": 2})")), "2 ajoutées à Apple Photos");
  i18n::set_language(Locale::En);

  // The file "Show in Folder" selects, and what a waiting request gets.
  EXPECT_EQ(shown_file(some_skipped), "/o/a.jpg");
  // A batch that only skipped has no file to show.
  EXPECT_EQ(shown_file({skipped("/o/x.jpg")}), std::nullopt);
  // One failure out of one is a batch in which all failed, so the answer is an error carrying the
  // first reason.
  EXPECT_EQ(reply_of(Finished{{failed("disk full")}, std::nullopt, false}).error(),
            "no photo could be exported: disk full");
  // A stopped batch that wrote files still answers normally, with "cancelled" added to its two
  // files.
  auto reply = reply_of(Finished{two, std::nullopt, true});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("files")->as_array().size(), 2u);
  EXPECT_TRUE(reply->find("cancelled")->as_bool());
}

// Exporter: a demo library whose exports go to a folder of their own
// through the background writer, one frame at a time.
struct Exporter {
  // The app keeps a pointer to `ctx` and the services capture `this`, so an Exporter has to stay
  // where it was built; its atomic member already rules out copying.
  OmbrevalisApp app;
  gui::Context ctx;
  // The process id keeps test processes running side by side out of each other's folders. Two
  // Exporters in one process share the paths, so they must not be alive together.
  fs::path out = fs::temp_directory_path() / ("ov-export-task-" + std::to_string(::getpid()));
  std::vector<std::string> shown;
  // on_write: runs before each file is written (on the export's thread);
  // held: the writer waits while it is set.
  std::function<void(const std::string&)> on_write;
  // Atomic because the test sets it while the export's thread reads it.
  std::atomic<bool> held{false};

  fs::path photos = fs::temp_directory_path() / ("ov-export-task-photos-" + std::to_string(::getpid()));

  // Six small photos on disk (ids 1 to 6), selected.
  Exporter() {
    // Clears leftovers of an earlier run. The folder is not made again here; the writer makes it
    // with the first file.
    fs::remove_all(out);
    fs::create_directories(photos);
    json::Array paths;
    for (int i = 1; i <= 6; ++i) {
      // The red value sets the photos apart, from 40 to 240; 40 times 6 still fits in a byte.
      const auto image = raster::Image<raster::Rgba8>::filled(48, 32, raster::Rgba8{static_cast<std::uint8_t>(40 * i),
                                                                                    120, 200, 255});
      auto png = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(image), codecs::encode::EncodeMeta{});
      const fs::path file = photos / ("IMG_" + std::to_string(i) + ".png");
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                  static_cast<std::streamsize>(png->size()));
      paths.emplace_back(file.string());
    }
    app.session.with_fs();
    auto added = app.session.execute("library.import", json::Value(json::Object{{"paths", json::Value(std::move(paths))},
                                                                                {"mode", json::Value("add")}}));
    // EXPECT, because GoogleTest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(added) << added.error().message();
    app.gui = &ctx;
    // Runs on the export's thread. The hold comes first, then the hook, then the file, so nothing
    // is on disk while `held` is set or the hook is running.
    app.services.write_file_shared = std::make_shared<const WriteFile>(
        [this](const std::string& path, std::span<const std::uint8_t> bytes) -> Written {
          while (held.load()) std::this_thread::sleep_for(1ms);
          if (on_write) on_write(path);
          std::error_code ec;
          fs::create_directories(fs::path(path).parent_path(), ec);
          std::ofstream f(path, std::ios::binary);
          f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
          return {};
        });
    app.services.write_file = *app.services.write_file_shared;
    // Records the path instead of opening a window. That it is set at all is what gives the end
    // toast its button.
    app.services.reveal = [this](const std::string& path) -> Outcome {
      shown.push_back(path);
      return {};
    };
  }
  ~Exporter() {
    // Released first: a writer still held would never return, and `stop` would use up its whole
    // minute.
    held = false;
    (void)stop(app, 60s);
    // After the stop, since a thread still running would write into these folders through `this`.
    fs::remove_all(out);
    fs::remove_all(photos);
  }

  // `ids` is the text of a JSON array and goes in unquoted. The folder is not escaped, so its path
  // must hold no quotes or backslashes.
  std::string params(std::string_view ids) const {
    return R"({"ids": )" + std::string(ids) + R"(, "dir": ")" + out.string() + R"("})";
  }
  // until_done: frames run until the task has left its slot.
  void until_done() {
    // The limit turns a hung export into a failed test instead of an endless one.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (app.exporting && std::chrono::steady_clock::now() < limit) {
      poll(app, ctx);
      std::this_thread::sleep_for(2ms);
    }
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_FALSE(app.exporting) << "the export did not end";
  }
  std::size_t files() const {
    std::size_t n = 0;
    // Looks at the top level only, and throws when the folder does not exist, so it needs at least
    // one write before it.
    for (const auto& e : fs::directory_iterator(out)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST(ExportTask, RunsOffTheFrameWithProgressAndEndsWithItsToast) {
  Exporter e;
  // Set before the start, so the first write is sure to wait and the task is still in its slot
  // during the checks below.
  e.held = true;
  auto started = control::export_active(e.app, xj(e.params("[1, 2, 3, 4]")));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":4})");
  ASSERT_TRUE(e.app.exporting);
  EXPECT_TRUE(e.app.session.last_export) << "the options are remembered when the export starts";

  // While the first file waits to be written, the frames go on: the task
  // is listed, can be stopped, and a second export is refused.
  poll(e.app, e.ctx);
  const auto jobs = e.app.session.activity.list();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, "export");
  EXPECT_EQ(jobs[0].label, "Exporting");
  EXPECT_EQ(jobs[0].total, 4u);
  EXPECT_TRUE(jobs[0].cancellable);
  EXPECT_EQ(*e.app.exporting->status().find("total")->if_u64(), 4u);
  EXPECT_EQ(control::export_active(e.app, xj(e.params("[5]"))).error(), "an export is already running");
  // The occupied slot is noticed before the path is looked at, so nothing is made at this path.
  EXPECT_EQ(start_contact_sheet(e.app, xj(R"({"path": "/tmp/x.pdf"})")).error(), "an export is already running");
  EXPECT_FALSE(e.app.session.activity.running_cancellable().empty()) << "quitting asks first";

  e.held = false;
  // With the writer released, the four files are written and `poll` takes the end message; from
  // here the checks are about the finished state.
  e.until_done();
  EXPECT_EQ(e.files(), 4u);
  EXPECT_TRUE(e.app.session.activity.list().empty());
  ASSERT_TRUE(e.app.state.toast);
  EXPECT_EQ(e.app.state.toast->text, "Exported 4 of 4 photos");
  ASSERT_TRUE(e.app.state.toast->action);
  EXPECT_EQ(e.app.state.toast->action->label, "Show in Folder");
  // Only the folder is compared, as the file names come from the export options.
  EXPECT_TRUE(e.app.state.toast->action->reveal.starts_with(e.out.string() + "/"));
  ASSERT_TRUE(e.app.last_export);
  EXPECT_EQ(e.app.last_export->find("files")->as_array().size(), 4u);
  // `last_export` has the "cancelled" key even for a full run, with false in it.
  EXPECT_FALSE(e.app.last_export->find("cancelled")->as_bool());
  const json::Value report = control::inspect(e.app, e.ctx);
  EXPECT_EQ(report.find("export")->find("last")->find("files")->as_array().size(), 4u);
  // Null because `poll` empties the slot before it records the outcome.
  EXPECT_TRUE(report.find("export")->find("running")->is_null());
  EXPECT_EQ(report.find("toasts")->as_array()[0].find("action")->as_string(), "Show in Folder");
}

TEST(ExportTask, CancelStopsAfterTheFileBeingWritten) {
  Exporter e;
  // The first file is written after the activity was cancelled, as from
  // the activity card's ×.
  std::atomic<int> writes{0};
  // Called on the export's thread with a reference to `writes`, so the task must be over before
  // this test returns.
  e.on_write = [&](const std::string&) {
    // The old value is tested: the first call sees 0 and cancels, and a later one would only be
    // counted.
    if (writes++ > 0) return;
    for (const auto& job : e.app.session.activity.list()) EXPECT_TRUE(e.app.session.activity.cancel(job.id));
  };
  auto started = control::export_active(e.app, xj(e.params("[1, 2, 3, 4, 5, 6]")));  // the six photos
  ASSERT_TRUE(started) << started.error();
  e.until_done();
  // The writer finishes the file it is at, as it never looks at the flag. The progress call then
  // returns false before photo two, which leaves one write and one file.
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(e.files(), 1u) << "the batch stops before the next photo";
  ASSERT_TRUE(e.app.state.toast);
  EXPECT_EQ(e.app.state.toast->text, "Exported 1 of 6 photos · cancelled");
  EXPECT_TRUE(e.app.last_export->find("cancelled")->as_bool());
}

TEST(ExportTask, AnExportThatWroteNothingEndsWithAnErrorToast) {
  // Originals removed after they were added: when none of the photos could
  // be written the toast is an error, as the answer is; one written keeps
  // the ordinary summary.
  struct Case {
    std::vector<int> removed;
    const char* text;
    state::ToastKind kind;
  };
  // The texts end before the reason, which comes from the failed read and is not compared. With
  // both photos gone the kind is error; with one of two gone `reply_of` still succeeds and the
  // kind is info.
  const Case cases[] = {
      {{1, 2}, "Exported 0 of 2 photos · 2 failed: ", state::ToastKind::error},
      {{2}, "Exported 1 of 2 photos · 1 failed: ", state::ToastKind::info},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the removed photos must be back on disk and imported
    // again.
    Exporter e;
    for (int i : c.removed) fs::remove(e.photos / ("IMG_" + std::to_string(i) + ".png"));
    auto started = control::export_active(e.app, xj(e.params("[1, 2]")));
    ASSERT_TRUE(started) << started.error();
    e.until_done();
    ASSERT_TRUE(e.app.state.toast) << c.text;
    EXPECT_TRUE(e.app.state.toast->text.starts_with(c.text)) << e.app.state.toast->text;
    EXPECT_EQ(e.app.state.toast->kind, c.kind) << c.text;
  }
}

TEST(ExportTask, ControlRequestsWaitForTheExportUnlessTheyAskForTheBackground) {
  Exporter e;
  e.app.session.selection.ids = {catalog::model::PhotoId{1}};
  e.app.session.selection.active = catalog::model::PhotoId{1};
  // Without "background" the handler gives back a job to wait for instead of a reply.
  control::Handled waited = control::handle(e.app, e.ctx, "app.export", xj(e.params("[1, 2]")));
  ASSERT_TRUE(waited.job()) << "answered when the export ends";
  auto [tx, rx] = channel<json::Value>();
  // Registered before the frames run, because `poll` answers the job in the same call that empties
  // the slot. An entry added later would miss it.
  e.app.job_replies.emplace_back(waited.job()->id, tx);
  e.until_done();
  json::Value reply;
  // Received without waiting: once `until_done` is back, the answer must already be in the
  // channel.
  ASSERT_EQ(rx.recv_now(reply), Recv::value);
  ASSERT_TRUE(reply.find("ok")->as_bool()) << json::to_text(reply);
  EXPECT_EQ(reply.find("result")->find("files")->as_array().size(), 2u);
  // An answered request is taken off the list.
  EXPECT_TRUE(e.app.job_replies.empty());

  // Asked for in the background, the export answers at once; the folder
  // is the remembered one.
  control::Handled now = control::handle(e.app, e.ctx, "app.export", xj(R"({"ids": [3], "background": true})"));
  ASSERT_TRUE(now.reply());
  // The immediate reply wraps the start's own answer in "result"; the total is 1 for the single
  // id.
  EXPECT_EQ(json::to_text(*now.reply()->find("result")), R"({"background":true,"total":1})");
  e.until_done();
  EXPECT_TRUE(fs::exists(e.out / engine::exports::ExportOptions{}.file_name_for(
                                    *e.app.session.catalog.photo(catalog::model::PhotoId{3}), 1)))
      << "written to the remembered folder";

  // A folder that cannot be made is refused before anything starts.
  std::ofstream(e.out / "file") << "x";
  // "file" is an ordinary file, so no folder can be made beneath it. The error names the folder
  // that was asked for.
  auto refused = control::export_active(e.app, xj(R"({"ids": [1], "dir": ")" + (e.out / "file" / "sub").string() + "\"}"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with((e.out / "file" / "sub").string() + ": ")) << refused.error();
  // The refusal must leave the slot empty, or the next export would be turned away as well.
  EXPECT_FALSE(e.app.exporting);
}

TEST(ExportTask, ContactSheetIsWrittenByItsThread) {
  Exporter e;
  // The parameters below carry no "ids", so the total of 3 comes from this selection.
  e.app.session.selection.ids = {catalog::model::PhotoId{1}, catalog::model::PhotoId{2}, catalog::model::PhotoId{3}};
  const fs::path pdf = e.out / "Sheet.pdf";
  // Two columns and one row hold two photos a page, so three photos need two pages, as the toast
  // says further down.
  auto started = start_contact_sheet(e.app, xj(R"({"path": ")" + pdf.string() + R"(", "columns": 2, "rows": 1})"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":3})");
  EXPECT_EQ(e.app.session.activity.list().at(0).label, "Exporting contact sheet");
  e.until_done();
  ASSERT_TRUE(fs::exists(pdf));
  std::ifstream f(pdf, std::ios::binary);
  // Five bytes, the length of the "%PDF-" that a PDF file begins with.
  std::string head(5, '\0');
  f.read(head.data(), 5);
  EXPECT_EQ(head, "%PDF-");
  EXPECT_EQ(e.app.state.toast->text, "Exported contact sheet: 3 photos, 2 pages");
  // Blank is treated as missing. The slot is free again by now, otherwise the refusal would be
  // about the running export.
  EXPECT_EQ(start_contact_sheet(e.app, xj(R"({"path": "  "})")).error(), "missing path");

  // Asked for over the control channel, the engine's command is made by
  // the same task and answered with its file once written.
  const fs::path second = e.out / "Second.pdf";
  control::Handled waited =
      control::handle(e.app, e.ctx, "export.contactSheet", xj(R"({"path": ")" + second.string() + R"("})"));
  ASSERT_TRUE(waited.job());
  auto [tx, rx] = channel<json::Value>();
  // As with a photo export, the request has to be listed before the frames run.
  e.app.job_replies.emplace_back(waited.job()->id, tx);
  e.until_done();
  json::Value reply;
  ASSERT_EQ(rx.recv_now(reply), Recv::value);
  const json::Value* sheet = reply.find("result");
  ASSERT_TRUE(sheet) << json::to_text(reply);
  EXPECT_EQ(sheet->find("path")->as_string(), second.string());
  EXPECT_EQ(*sheet->find("photos")->if_u64(), 3u);
  // The inner mark has done its work in `summary` and is erased from the answer.
  EXPECT_FALSE(sheet->find("contactSheet"));
  EXPECT_TRUE(fs::exists(second));

  // Stopped from the activity list, it says so in the window's language.
  i18n::set_language(i18n::Locale::De);
  ASSERT_TRUE(start_contact_sheet(e.app, xj(R"({"path": ")" + (e.out / "Third.pdf").string() + R"("})")));
  // Cancelled before any `poll`, so the flag reaches a body that has yet to get through its checks
  // before the write.
  ASSERT_TRUE(e.app.session.activity.cancel(e.app.session.activity.list().at(0).id));
  e.until_done();
  // Put back only after `until_done`: the toast is translated when `poll` takes the message, and
  // from then on it keeps its finished German text.
  i18n::set_language(i18n::Locale::En);
  EXPECT_EQ(e.app.state.toast->text, "Kontaktabzug abgebrochen");
  EXPECT_FALSE(fs::exists(e.out / "Third.pdf"));
}

}  // namespace
}  // namespace ui::export_task
