// The dialogs on one core: one frame of the host with each body (the demo
// library in hand), the auto-stack dialog over 100,000 photos on a frame
// where the gap changed and on one where nothing did, the Rename Keyword
// count over 100,000 photos with 10 keywords each, and the rename preview's
// plan of 6 photos as its worker runs it; the smart-album rules editor of
// 60 rules over three levels of groups (its Dear ImGui peer is
// BM_PeerRulesTree of gui_imgui_peer_bench), the live count of Create Smart
// Album over 100,000 photos against SQLite's count over an indexed table of
// the same ratings and names, one frame of the Export dialog, and the watermark
// composite of its preview against ImageMagick annotating the same picture.
//
// Medians on one core of a busy 15-core machine (taskset):
//   BM_DialogHostFrame/0…7   5–20 us a frame (New Album 6, Capture Time 8,
//                            Label Names 19, Keyword Tag 12, Keyword Set 18,
//                            Culling 7, About 7, What's New 5). The New
//                            Album frame (7 us, the whole host) against Dear
//                            ImGui's modal with one field and two buttons
//                            (BM_PeerNewAlbumModal of gui_imgui_peer_bench,
//                            2.3–2.8 us): about 2.7×. The host and rules
//                            editor frames now take the frame's widget names
//                            as the window does (before, the list grew for
//                            the whole run) and build no accessibility tree
//                            (the window builds none without a screen
//                            reader; the harness builds one for tests). On
//                            the old code that alone gave 5.1 -> 4.3–4.5 us;
//                            with the text field reading its cursor in place
//                            (it copied the field's whole edit history every
//                            frame) and keeping its memo in place: 3.5–3.7
//                            us against the peer's 2.2–2.4 (nine alternated
//                            rounds, median ratio 1.93× -> 1.56×).
//   BM_AutoStackGapChanged   0.27 ms (55-60 ms before, alternated runs on
//                            one core): the catalog keeps the sorted capture
//                            times of the photos last asked about for its
//                            state, so a new gap only finds the runs anew.
//                            The first gap after a change of the catalog or
//                            the scope still reads the 100,000 records and
//                            their capture times: 52-59 ms on one core, 31-40
//                            on two (cache misses, most of it).
//   BM_AutoStackUnchanged    2.8-2.9 us.
//   BM_RenameKeywordCount    0.13-0.14 ms (57-59 ms before, alternated runs):
//                            the keyword numbers the catalog keeps per photo
//                            and its count of photos per keyword text; the
//                            texts under the keyword are found among the
//                            distinct texts, and only when several are the
//                            photos' numbers walked.
//   BM_RenamePreviewPlan     2.9 us on the worker.
//   BM_RulesEditorFrame      250–265 us (the ImGui peer: 34 us, without
//                            drawing the frame's shapes either). Later
//                            188 us against 32 us; with the bench taking the
//                            widget names and building no accessibility tree
//                            (as above), 151–168 us on the old code; now
//                            87–89 us against 34–36 us for the peer drawing
//                            the same tree (drag fields, framed groups; nine
//                            alternated rounds, median ratio 4.3× -> 2.5×):
//                            rows out of sight take the room they took and
//                            are not drawn (34 of 60 are in view), tooltips
//                            are made only while hovered, a row's field is
//                            looked up once. What is left is the toolkit's:
//                            each text field's fresh edit state (a 33 kB
//                            history cleared every frame for every field not
//                            being edited), label layout lookups, shapes.
//                            Then 66-68 us against 34-35 us (1.94-1.96×);
//                            now 60.5-62 us against the same (1.75-1.79×,
//                            four alternated rounds): each row's bodies go
//                            to the toolkit by reference (a callback holding
//                            the whole capture was allocated for every row),
//                            closed menus build no callback and no id, widget
//                            names are moved rather than copied, and text
//                            values tell a change without a copy. What is
//                            left is the toolkit's buttons (a quarter of the
//                            frame, two text layouts each for a combo box),
//                            text fields (an eighth), the chevrons' paths.
//   BM_SmartAlbumLiveCount   0.12 us, and 0.19 us with a bound that differs
//                            on every call (…Uncached): the count of a rating
//                            rule reads the ratings tallied once per catalog
//                            state (that pass: about the cost of …Scan),
//                            against SQLite's 0.46 ms over its index.
//                            Before counting had a path of its own it was the
//                            full query's 68-74 ms (BM_SmartAlbumFullQuery:
//                            every photo tested, then sorted).
//   BM_SmartAlbumLiveCountScan 0.68-0.87 ms (43-44 ms before, alternated
//                            runs), against SQLite's 11.8-12.1 ms for the
//                            same predicate (BM_SqliteRatingNameCount, its
//                            rating index and LIKE): a count no tally
//                            answers runs the compiled rules over column
//                            arrays of their fields (the ratings, the file
//                            names trimmed and lower-cased), kept for the
//                            catalog's last states. Made from the records
//                            the first time a field is asked for (about
//                            the old pass), then brought up to date from
//                            the photos changed since:
//   BM_SmartAlbumLiveCountScanAfterChange 1.1-1.2 ms, the count just after
//                            one rating changed.
//   BM_ExportDialogFrame     80 us.
//   BM_WatermarkComposite1024 1.0 ms; ImageMagick's convert 16.5 ms for the
//                            same text (program start and files included).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "catalog/catalog.hpp"
#include "catalog/rule_count.hpp"
#include "engine/files/rename.hpp"
#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/export.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/panels/rules_editor/rules_editor.hpp"
#include "ui/widgets/widgets.hpp"
#include "engine/exporting/watermark.hpp"

#if defined(OV_BENCH_SQLITE)
#include <sqlite3.h>
#endif

namespace {

using catalog::model::PhotoId;
namespace model = catalog::model;
namespace ops = catalog::ops;
namespace sd = ui::state::dialogs;

constexpr std::uint64_t kPhotos = 100000;

void big_library(ui::OmbrevalisApp& app) {
  for (std::uint64_t i = 0; i < kPhotos; ++i) {
    const PhotoId id = app.session.catalog.alloc_photo_id();
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    model::Photo p = model::Photo::create(id, model::FileSource{"/media/bench/" + name}, name, "JPG", 6000, 4000,
                                          "2026-01-20T10:00:00");
    // A shot every 7 seconds from 1 January on, in the order of the ids.
    const std::uint64_t t = i * 7;
    char when[32];
    std::snprintf(when, sizeof when, "2026-01-%02uT%02u:%02u:%02u", static_cast<unsigned>(1 + t / 86400),
                  static_cast<unsigned>(t / 3600 % 24), static_cast<unsigned>(t / 60 % 60),
                  static_cast<unsigned>(t % 60));
    p.captured = when;
    p.rating = static_cast<std::uint8_t>(i % 6);
    for (int k = 0; k < 10; ++k) p.meta.keywords.push_back("Group " + std::to_string(k) + "|Key " + std::to_string(i % 997));
    (void)app.session.catalog.apply(ops::AddPhoto{std::move(p)});
  }
}

ui::state::Dialog kind_at(std::int64_t i) {
  switch (i) {
    case 0: return ui::state::Dialog{sd::NewAlbum{}};
    case 1: return ui::state::Dialog{sd::CaptureTime{}};
    case 2: return ui::state::Dialog{sd::LabelNames{{"", "", "", "", ""}, ""}};
    case 3: return ui::state::Dialog{sd::KeywordTag{}};
    case 4: return ui::state::Dialog{sd::KeywordSet{}};
    case 5: return ui::state::Dialog{sd::AssistedCulling{}};
    case 6: return ui::state::Dialog{sd::About{}};
    default: return ui::state::Dialog{sd::WhatsNew{}};
  }
}

void BM_DialogHostFrame(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  app.state.dialog = kind_at(state.range(0));
  gui::testing::HarnessOptions options;
  options.size = {1280, 800};
  // As in the window: no screen reader, so no accessibility tree (the
  // harness builds one for the tests that read it).
  options.accessibility = false;
  // The window takes the frame's widget names every frame; so does the bench.
  gui::testing::Harness h(options, [&](gui::Ui& root) {
    ui::widgets::take_registry(root.ctx());
    ui::dialogs::show(app, root.ctx());
  });
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_DialogHostFrame)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

void auto_stack(benchmark::State& state, bool change) {
  ui::OmbrevalisApp app;
  big_library(app);
  ui::state::Dialog d{sd::AutoStack{60}};
  const ui::theme::Tokens tokens = ui::theme::Tokens::for_kind(ui::theme::ThemeKind::Charcoal);
  bool confirm = false;
  gui::testing::Harness h({}, [&](gui::Ui& ui) {
    ui::dialogs::BodyFrame frame{app, tokens, confirm};
    if (change) d.get<sd::AutoStack>()->gap += 1;
    ui::dialogs::auto_stack_body(ui, d, frame);
  });
  for (int i = 0; i < 2; ++i) h.step();
  for (auto _ : state) h.step();
}
void BM_AutoStackGapChanged(benchmark::State& state) { auto_stack(state, true); }
void BM_AutoStackUnchanged(benchmark::State& state) { auto_stack(state, false); }
BENCHMARK(BM_AutoStackGapChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoStackUnchanged)->Unit(benchmark::kMicrosecond);

void BM_RenameKeywordCount(benchmark::State& state) {
  ui::OmbrevalisApp app;
  big_library(app);
  for (auto _ : state) benchmark::DoNotOptimize(ui::dialogs::keyword_photo_count(app, "Group 3|Key 5"));
}
BENCHMARK(BM_RenameKeywordCount)->Unit(benchmark::kMillisecond);

void BM_RenamePreviewPlan(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  std::vector<PhotoId> ids;
  for (const auto& [id, p] : app.session.catalog.photos())
    if (ids.size() < 6) ids.push_back(id);
  const auto photos = engine::rename::rename_photos(app.session.catalog, ids);
  auto exists = [](const std::string&) { return false; };
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::rename::plan_rename_photos(photos, "{date}_{seq:3}", 1, exists));
}
BENCHMARK(BM_RenamePreviewPlan)->Unit(benchmark::kMicrosecond);

// ---- the rules editor, the smart-album count, the Export dialog and the
// watermark composite

// rules_tree: 60 rules over three levels of groups below the top (15 at
// each level).
catalog::rules::RuleSet rules_tree() {
  namespace rules = catalog::rules;
  const char* fields[] = {"rating", "camera", "iso", "captured", "keywords"};
  rules::RuleSet top;
  rules::RuleSet* at = &top;
  for (int level = 0; level < 4; ++level) {
    for (int i = 0; i < 15; ++i) {
      rules::Rule r = ui::panels::rules_editor::new_rule();
      auto& f = std::get<rules::FieldRule>(r.v);
      ui::panels::rules_editor::change_field(f, fields[i % 5]);
      at->rules.push_back(std::move(r));
    }
    if (level == 3) break;
    at->rules.push_back(rules::Rule{rules::GroupRule{rules::RuleSet{rules::Match::Any, {}}}});
    at = &std::get<rules::GroupRule>(at->rules.back().v).group;
  }
  return top;
}

void BM_RulesEditorFrame(benchmark::State& state) {
  catalog::rules::RuleSet set = rules_tree();
  ui::panels::rules_editor::Env env;
  env.now = "2026-06-01T12:00:00";
  gui::testing::HarnessOptions options;
  options.size = {1280, 800};
  // As in the window: no screen reader, so no accessibility tree (the
  // harness builds one for the tests that read it).
  options.accessibility = false;
  ui::widgets::Registry drawn;
  gui::testing::Harness h(options, [&](gui::Ui& root) {
    drawn = ui::widgets::take_registry(root.ctx());
    ui::panels::rules_editor::edit(root, set, "rules", 0, {}, env);
  });
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) h.step();
  h.step();
  std::size_t rows = 0, in_view = 0;
  for (const auto& [name, rect] : drawn)
    if (name.starts_with("ruleField:")) {
      ++rows;
      in_view += rect.max.y > 0 && rect.min.y < 800 ? 1 : 0;
    }
  state.counters["rowsDrawn"] = static_cast<double>(rows);
  state.counters["rowsInView"] = static_cast<double>(in_view);
}
BENCHMARK(BM_RulesEditorFrame)->Unit(benchmark::kMicrosecond);

// The live count of Create Smart Album: rating at least 3 over 100,000
// photos, as the dialog asks the catalog for it.
void BM_SmartAlbumLiveCount(benchmark::State& state) {
  ui::OmbrevalisApp app;
  big_library(app);
  catalog::query::Filter filter;
  filter.rule_set = catalog::rules::RuleSet{catalog::rules::Match::All, {ui::panels::rules_editor::new_rule()}};
  std::size_t n = 0;
  for (auto _ : state) n = catalog::count_photos(app.session.catalog, filter);
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_SmartAlbumLiveCount)->Unit(benchmark::kMicrosecond);

// The same count when the catalog has not kept it: a bound just below 3
// that differs on every call (the same photos match).
void BM_SmartAlbumLiveCountUncached(benchmark::State& state) {
  ui::OmbrevalisApp app;
  big_library(app);
  std::size_t n = 0;
  std::uint64_t k = 0;
  for (auto _ : state) {
    catalog::query::Filter filter;
    filter.rule_set = catalog::rules::RuleSet{
        catalog::rules::Match::All,
        {catalog::rules::Rule{catalog::rules::FieldRule{"rating", "gte", json::Value(3.0 - 1e-9 * static_cast<double>(++k))}}}};
    n = catalog::count_photos(app.session.catalog, filter);
  }
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_SmartAlbumLiveCountUncached)->Unit(benchmark::kMicrosecond);

// rated_with_seven: photos rated at least 3 (the new rule's default) whose
// file name holds "7".
catalog::query::Filter rated_with_seven() {
  catalog::query::Filter filter;
  filter.rule_set = catalog::rules::RuleSet{
      catalog::rules::Match::All,
      {ui::panels::rules_editor::new_rule(),
       catalog::rules::Rule{catalog::rules::FieldRule{"fileName", "contains", json::Value("7")}}}};
  return filter;
}

// A count no tally answers (rating at least 3 and a file name holding
// "7"): one pass over the photos with the rules compiled once.
void BM_SmartAlbumLiveCountScan(benchmark::State& state) {
  ui::OmbrevalisApp app;
  big_library(app);
  const catalog::query::Filter filter = rated_with_seven();
  std::size_t n = 0;
  for (auto _ : state) n = catalog::count_photos(app.session.catalog, filter);
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_SmartAlbumLiveCountScan)->Unit(benchmark::kMillisecond);

// The same count just after one photo's rating changed (the change itself
// not timed): the columns of the state before, brought up to date.
void BM_SmartAlbumLiveCountScanAfterChange(benchmark::State& state) {
  ui::OmbrevalisApp app;
  big_library(app);
  const catalog::query::Filter filter = rated_with_seven();
  std::size_t n = catalog::count_photos(app.session.catalog, filter);
  std::uint64_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++k;
    (void)app.session.catalog.apply(ops::SetRating{PhotoId{1 + k % kPhotos}, static_cast<std::uint8_t>(k % 6)});
    state.ResumeTiming();
    n = catalog::count_photos(app.session.catalog, filter);
  }
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_SmartAlbumLiveCountScanAfterChange)->Unit(benchmark::kMillisecond);

// The same count through the full query (every photo tested, the list
// sorted): what the dialogs asked before counting had a path of its own.
void BM_SmartAlbumFullQuery(benchmark::State& state) {
  ui::OmbrevalisApp app;
  big_library(app);
  std::size_t n = 0;
  std::uint64_t k = 0;
  for (auto _ : state) {
    catalog::query::Filter filter;
    filter.rule_set = catalog::rules::RuleSet{
        catalog::rules::Match::All,
        {catalog::rules::Rule{catalog::rules::FieldRule{"rating", "gte", json::Value(3.0 - 1e-9 * static_cast<double>(++k))}}}};
    n = app.session.catalog.query(filter, catalog::query::Sort{}).size();
  }
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_SmartAlbumFullQuery)->Unit(benchmark::kMillisecond);

#if defined(OV_BENCH_SQLITE)
// The same counts in SQLite over an indexed table of the same ratings and
// file names.
void sqlite_count(benchmark::State& state, const char* where) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE photos(id INTEGER PRIMARY KEY, rating INTEGER, name TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO photos VALUES(?, ?, ?)", -1, &put, nullptr);
  for (std::uint64_t i = 0; i < kPhotos; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_int(put, 2, static_cast<int>(i % 6));
    sqlite3_bind_text(put, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(put);
    sqlite3_reset(put);
  }
  sqlite3_finalize(put);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE INDEX photos_rating ON photos(rating)", nullptr, nullptr, nullptr);
  sqlite3_stmt* count = nullptr;
  const std::string sql = std::string("SELECT count(*) FROM photos WHERE ") + where;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &count, nullptr);
  std::int64_t n = 0;
  for (auto _ : state) {
    sqlite3_step(count);
    n = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  state.counters["matches"] = static_cast<double>(n);
}

void BM_SqliteRatingCount(benchmark::State& state) { sqlite_count(state, "rating >= 3"); }
BENCHMARK(BM_SqliteRatingCount)->Unit(benchmark::kMillisecond);

// The predicate of BM_SmartAlbumLiveCountScan (LIKE ignores ASCII case, as
// the rule's "contains" does).
void BM_SqliteRatingNameCount(benchmark::State& state) { sqlite_count(state, "rating >= 3 AND name LIKE '%7%'"); }
BENCHMARK(BM_SqliteRatingNameCount)->Unit(benchmark::kMillisecond);
#endif

// One frame of the Export dialog: TIFF, a size, a watermark (its preview
// waiting for the renderer), the demo library in hand.
void BM_ExportDialogFrame(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  app.session.selection = engine::view::Selection::single(PhotoId{1});
  sd::Export d;
  d.options = json::parse(R"({"format":"tiff","resize":{"mode":"longEdge","value":1024},"watermark":{"text":"© Veloro"}})")
                  .value();
  d.dir = "/srv/exports";
  app.state.dialog = ui::state::Dialog{std::move(d)};
  gui::testing::HarnessOptions options;
  options.size = {1280, 1000};
  // The window takes the frame's widget names every frame; so does the bench.
  gui::testing::Harness h(options, [&](gui::Ui& root) {
    ui::widgets::take_registry(root.ctx());
    ui::dialogs::show(app, root.ctx());
  });
  for (int i = 0; i < 4; ++i) h.step();
  for (auto _ : state) h.step();
}
BENCHMARK(BM_ExportDialogFrame)->Unit(benchmark::kMicrosecond);

// The watermark composite of the preview: a text watermark drawn onto a
// 1024 × 683 picture of an export 4000 pixels on its short edge.
raster::Image<raster::Rgba8> bench_picture() {
  auto image = raster::Image<raster::Rgba8>::filled(1024, 683, raster::Rgba8{0, 0, 0, 255});
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = raster::Rgba8{static_cast<std::uint8_t>(i % 251), static_cast<std::uint8_t>(i / 1024 % 256), 90, 255};
  return image;
}

void BM_WatermarkComposite1024(benchmark::State& state) {
  const auto picture = bench_picture();
  engine::exports::Watermark w = ui::dialogs::default_watermark();
  w.text = "© Kessimbra Veloro";
  for (auto _ : state) {
    auto copy = picture;
    (void)engine::exports::draw_watermark_preview(copy, w, 4000);
    benchmark::DoNotOptimize(copy.pixels.data());
  }
}
BENCHMARK(BM_WatermarkComposite1024)->Unit(benchmark::kMicrosecond);

// ImageMagick writing the same text onto the same picture (the program
// started each time, as a script would use it); skipped without it.
void BM_ImageMagickAnnotate1024(benchmark::State& state) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0) {
    state.SkipWithError("ImageMagick's convert is not installed");
    return;
  }
  const auto picture = bench_picture();
  const std::string in = "/tmp/ov-bench-annotate.ppm", out = "/tmp/ov-bench-annotate-out.ppm";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fprintf(f, "P6\n%zu %zu\n255\n", picture.width, picture.height);
    for (const auto& p : picture.pixels) std::fwrite(p.data(), 1, 3, f);
    std::fclose(f);
  }
  // 3.5 % of the 683-pixel short edge, 2.5 % insets, at the bottom right.
  const std::string font = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
  if (!std::ifstream(font)) {
    state.SkipWithError("Noto Sans is not installed");
    return;
  }
  const std::string command = "convert " + in + " -font " + font +
                              " -fill 'rgba(255,255,255,0.7)' -pointsize 24 -gravity southeast -annotate +17+17 "
                              "'© Kessimbra Veloro' " + out + " 2>/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  std::remove(in.c_str());
  std::remove(out.c_str());
}
BENCHMARK(BM_ImageMagickAnnotate1024)->Unit(benchmark::kMillisecond);

}  // namespace
