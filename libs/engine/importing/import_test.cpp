// Import jobs, folder levels, scanning candidates and the import records'
// JSON forms.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/parallel.hpp"
#include "catalog/json_forms.hpp"
#include "engine/importing/import.hpp"
#include "engine/importing/staged.hpp"
#include "engine/importing/testing.hpp"
#include "engine/store/library.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace import_test {
namespace {

namespace fs = std::filesystem;
using engine::Session;
using engine::import::ImportJob;
using engine::import::ImportMode;
using engine::import::ImportOptions;
using engine::import::Organize;
using engine::testing::FakeProber;
using engine::testing::P;
using base::testing::TempDir;
using base::testing::write_file;

// The goldens below compare this exact text: keys in alphabetical order, no spaces. A key added to
// a record therefore changes the strings.
std::string text(const json::Value& v) { return json::to_text(v); }

// Each outcome is folded into one string, the error's message or the destination and mode, so that
// refusals and successes are checked by the same comparison.
TEST(ImportJob, RefusalsDestinationsAndModes) {
  struct Case {
    const char* name;
    ImportMode mode;
    bool local;
    std::optional<std::string> destination;
    int library;  // 0 none, 1 on disk, 2 in memory
    std::string expect;  // error text, or "dest:<destination>|<mode>"
  };
  TempDir t;
  const std::string lib = (t / "Lib").string();
  // The digit after the bar is the mode as an int: 0 adds, 1 copies, 2 moves. A move while
  // browsing is refused with no library or one on disk, but with a memory library it becomes an
  // add (0) that has no destination. A destination of blanks counts as absent and falls back to
  // Originals, while " /Dest" keeps its leading space.
  const std::vector<Case> cases{
      {"move while browsing", ImportMode::Move, true, "/x", 0, "browsing a folder never moves its files"},
      {"move while browsing, disk", ImportMode::Move, true, "/x", 1, "browsing a folder never moves its files"},
      {"move while browsing, memory", ImportMode::Move, true, std::nullopt, 2, "dest:none|0"},
      {"copy, nowhere", ImportMode::Copy, false, std::nullopt, 0,
       "copying or moving needs a destination folder or an open library"},
      {"copy, blank", ImportMode::Copy, false, "   ", 0,
       "copying or moving needs a destination folder or an open library"},
      {"copy into Originals", ImportMode::Copy, false, std::nullopt, 1, "dest:" + lib + "/Originals|1"},
      {"blank is absent", ImportMode::Move, false, " \t", 1, "dest:" + lib + "/Originals|2"},
      {"given as written", ImportMode::Copy, false, " /Dest", 1, "dest: /Dest|1"},
      {"add needs nothing", ImportMode::Add, false, std::nullopt, 0, "dest:none|0"},
  };
  for (const auto& c : cases) {
    Session s;
    if (c.library == 1) {
      ASSERT_TRUE(s.open_library(lib, false)) << c.name;
    }
    // A memory library is put in place directly; only the cases on disk go through open_library
    // and, at the end, close_library.
    if (c.library == 2) s.library = std::make_unique<engine::library::MemoryLibrary>();
    ImportOptions o;
    o.mode = c.mode;
    o.local = c.local;
    o.destination = c.destination;
    auto job = ImportJob::create(s, o);
    // The mode is read from the job and not from the options, since the two can differ: a Move
    // asked for over a memory library comes back as 0.
    std::string got = job ? "dest:" + job->destination.value_or("none") + "|" +
                                std::to_string(static_cast<int>(job->effective_mode))
                          : job.error().message();
    EXPECT_EQ(got, c.expect) << c.name;
    // Four cases open the same folder one after another, so each closes it before the next begins.
    if (c.library == 1) {
      ASSERT_TRUE(s.close_library());
    }
  }
}

// Creating a job takes the probe cache out of the session, not a copy of it: the job then holds
// the one entry and the session none. The import time is read from the session's clock at the same
// moment.
TEST(ImportJob, TakesTheSessionsStateOnce) {
  Session s;
  s.clock = [] { return std::string("2025-01-02T03:04:05"); };
  s.probe_cache["/a.jpg"] = engine::media::ProbeInfo{};
  ImportOptions o;
  // Numbering starts at 1 at the lowest, so a start of 0 gives 1 as the next number.
  o.rename_start = 0;
  auto job = ImportJob::create(s, o).value();
  EXPECT_EQ(job.import_time, "2025-01-02T03:04:05");
  EXPECT_EQ(job.next_number, 1u);
  EXPECT_EQ(job.probe_cache.size(), 1u);
  EXPECT_TRUE(s.probe_cache.empty());
  // Both ends are allowed, and the test fixes no single value within them.
  const auto b = engine::import::batch_size();
  EXPECT_TRUE(b >= 8 && b <= 16) << b;
}

// First the words and templates that parse accepts, then the folder levels they give for a photo.
TEST(Organize, WordsAndLevels) {
  struct Word {
    const char* text;
    std::optional<Organize::Kind> kind;
  };
  // Words are matched by case: "byDay" is known, "BYDAY" and "Date" are not. Other text counts as
  // a template when it has a placeholder or a slash, as "{camera}" and "a/b" do; plain "2024" has
  // neither and is refused.
  for (const Word& w : std::vector<Word>{{"day", Organize::Kind::ByDay},
                                         {"byDay", Organize::Kind::ByDay},
                                         {"date", Organize::Kind::ByDay},
                                         {"month", Organize::Kind::ByMonth},
                                         {"flat", Organize::Kind::IntoOneFolder},
                                         {"none", Organize::Kind::IntoOneFolder},
                                         {"Date", std::nullopt},
                                         {"BYDAY", std::nullopt},
                                         {"2024", std::nullopt},
                                         {"{camera}", Organize::Kind::Custom},
                                         {"a/b", Organize::Kind::Custom}}) {
    auto o = Organize::parse(w.text);
    EXPECT_EQ(o ? std::optional(o->kind) : std::nullopt, w.kind) << w.text;
  }
  // Spaces around a template are cut off before it is kept.
  EXPECT_EQ(Organize::parse("  {date:%Y}/x  ")->tmpl, "{date:%Y}/x");

  struct Levels {
    std::optional<std::string> captured;
    const char* organize;
    std::vector<std::string> levels;
  };
  // A capture time that is no full date gives "undated" on both levels, so text such as
  // "../../etc/x" never becomes a folder name. Dates with colons throughout are read like those
  // with dashes, but the mixed "2024-05:31" is not. In templates the levels ".." and " . " drop
  // out, and a photo without a title gives "unknown".
  const std::vector<Levels> cases{
      {"2024-05-31T10:00:00", "day", {"2024", "2024-05-31"}},
      {"2024-05-31T10:00:00", "month", {"2024", "2024-05"}},
      {"2024-05-31T10:00:00", "flat", {}},
      {"2024", "day", {"undated", "undated"}},
      {"../../etc/x", "day", {"undated", "undated"}},
      {"/x/y/z/w/v/u", "month", {"undated", "undated"}},
      {"2024:05:31 10:00:00", "day", {"2024", "2024-05-31"}},
      {"2024-05:31", "day", {"undated", "undated"}},
      {std::nullopt, "day", {"2023", "2023-12-24"}},  // the import time
      {"2024-05-31T10:00:00", "{date:%Y}/../x", {"2024", "x"}},
      {"2024-05-31T10:00:00", "{title}/ . /{date:%Y%m%d}", {"unknown", "20240531"}},
  };
  for (const auto& c : cases) {
    auto p = catalog::model::Photo::create(P(1), catalog::model::FileSource{"/a/IMG_1.JPG"}, "IMG_1.JPG", "JPEG", 1, 1,
                                           "2023-12-24T08:00:00");
    // The photo is created with the import time 2023-12-24T08:00:00, which the case without a
    // capture time falls back to: its levels are 2023 and 2023-12-24.
    p.captured = c.captured;
    EXPECT_EQ(Organize::parse(c.organize)->folders(p), c.levels) << c.captured.value_or("-") << " " << c.organize;
  }
}

// A session whose prober is the fake one, over a folder of its own. The hook shares its counts
// with `prober`, which is how the tests learn what the session has read. Members are destroyed in
// reverse order, so the session goes before the prober and the folder.
struct Fixture {
  TempDir t;
  FakeProber prober;
  Session s;
  Fixture() { s.prober = prober.hook(); }
  // Makes the parent folders as well, so a name may hold levels such as "in/a.jpg", and returns
  // the full path in the form that scans and imports take.
  std::string put(const std::string& name, const std::string& bytes) {
    fs::create_directories((t / name).parent_path());
    write_file(t / name, bytes);
    return (t / name).string();
  }
};

// A file the library holds, named through a link to its folder, is the
// library's photo: a duplicate by its path, not by its content, and not
// read again.
TEST(ImportJob, AFileUnderAnotherSpellingIsTheLibrarysPhoto) {
  Fixture f;
  const auto a = f.put("in/a.jpg", "A");
  const auto b = f.put("in/b.jpg", "B");
  fs::create_directory_symlink(f.t / "in", f.t / "link");
  const std::string via_link = (f.t / "link/a.jpg").string(), b_via_link = (f.t / "link/b.jpg").string();
  // The paths are pasted into the JSON without escaping, so they must hold no quote or backslash.
  ASSERT_TRUE(f.s.execute("library.import", json::parse(R"({"mode":"add","paths":[")" + a + R"("]})").value()));
  // The catalog holds one photo at this point, so the first is the one just added.
  const auto id = f.s.catalog.photos().begin()->first;
  auto r = f.s.execute("library.import",
                       json::parse(R"({"mode":"add","paths":[")" + via_link + R"(",")" + b_via_link + R"("]})").value());
  ASSERT_TRUE(r) << r.error().message();
  // The duplicate is reported under the spelling that was asked for, through the link, with the id
  // of the photo held under "in". b.jpg is reached through the same link but was never added, so
  // it is imported.
  EXPECT_EQ(text(*r->find("duplicates")), R"([{"existing":)" + std::to_string(id.value) + R"(,"path":")" + via_link +
                                                 R"(","reason":"path"}])");
  EXPECT_EQ(r->find("imported")->as_array().size(), 1u);
  // Zero reads under the link's spelling shows that the match was made from the path, before any
  // probing.
  EXPECT_EQ(f.prober.times(via_link), 0u);
  EXPECT_EQ(f.s.catalog.photos().size(), 2u);
}

// One folder holds every kind of outcome: a path the library knows, two new files with equal
// bytes, a file whose bytes the library has under other paths, one that fails its probe, and a
// text file.
TEST(ImportScan, KnownPathsContentDuplicatesAndErrors) {
  Fixture f;
  const auto known = f.put("in/a.jpg", "A");
  const auto twin1 = f.put("in/b.jpg", "same");
  const auto twin2 = f.put("in/c.jpg", "same");
  const auto lib = f.put("in/d.jpg", "library bytes");
  const auto bad = f.put("in/e.jpg", "BAD");
  f.put("in/notes.txt", "x");
  auto a = catalog::testing::photo(1, known);
  catalog::testing::must(f.s.catalog, catalog::ops::AddPhoto{a});
  for (std::uint64_t id : {2, 3}) {  // two library photos with the content of d.jpg
    auto p = catalog::testing::photo(id, "/elsewhere/" + std::to_string(id) + ".jpg");
    // A content match needs both the hash and the size, so both are set; 13 is the length of
    // "library bytes".
    p.content_hash = preview::hash::hash_bytes("library bytes").to_string();
    p.file_size = 13;
    catalog::testing::must(f.s.catalog, catalog::ops::AddPhoto{p});
  }
  // Five candidates come from six files, since notes.txt is passed over. They come in order of
  // name, which the indexes below rely on: 0 is a.jpg and 4 is e.jpg.
  auto cands = engine::import::scan(f.s, {(f.t / "in").string()});
  ASSERT_EQ(cands.size(), 5u);
  EXPECT_EQ(f.prober.times(known), 0u);  // known paths are never probed
  EXPECT_EQ(cands[0].duplicate, "path");
  EXPECT_EQ(cands[0].existing, P(1));
  EXPECT_EQ(cands[0].format, "JPG");
  // Of two new files with equal bytes the first stays importable and the second is marked. It has
  // no existing id, because its twin is another candidate and not a photo of the library.
  EXPECT_EQ(cands[1].duplicate, std::nullopt);
  EXPECT_EQ(cands[2].duplicate, "content");
  EXPECT_EQ(cands[2].existing, std::nullopt);
  EXPECT_EQ(cands[3].duplicate, "content");
  EXPECT_EQ(cands[3].existing, P(3));  // the higher id of the two
  EXPECT_EQ(cands[4].error, "not a photo");
  EXPECT_EQ(cands[4].width, 0u);
  // Failed probes are not kept; the others are.
  EXPECT_EQ(f.s.probe_cache.size(), 3u);
  EXPECT_FALSE(f.s.probe_cache.contains(bad));

  // A library photo with the same hash but another size is not the same content.
  auto p4 = catalog::testing::photo(4, "/elsewhere/4.jpg");
  // The hash equals that of b.jpg, but b.jpg has 4 bytes and this photo claims 999, so b.jpg must
  // stay free of a duplicate mark.
  p4.content_hash = preview::hash::hash_bytes("same").to_string();
  p4.file_size = 999;
  catalog::testing::must(f.s.catalog, catalog::ops::AddPhoto{p4});
  auto again = engine::import::scan(f.s, {twin1});
  EXPECT_EQ(again[0].duplicate, std::nullopt);
}

// A kept probe is tied to the file's size and modification time. The steps change one thing at a
// time, and the prober's count per path tells whether the file was read again.
TEST(ImportScan, KeptProbesAreReusedOnlyWhileSizeAndTimeHold) {
  Fixture f;
  const auto a = f.put("a.jpg", "aaaa");
  const auto bad = f.put("bad.jpg", "BAD!");
  engine::import::scan(f.s, {a, bad});
  EXPECT_EQ(f.prober.count(), 2);
  // The times are taken before the rewrite below, which would otherwise lose them.
  struct stat before{};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);

  engine::import::scan(f.s, {a, bad});
  EXPECT_EQ(f.prober.times(a), 1u);    // reused
  EXPECT_EQ(f.prober.times(bad), 2u);  // failures are probed again

  // Same size, new content, time put back: the kept probe is reused.
  write_file(a, "bbbb");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  engine::import::scan(f.s, {a});
  EXPECT_EQ(f.prober.times(a), 1u);

  // Touched: same size, another time, probed anew.
  const struct timespec later[2] = {{before.st_atim.tv_sec + 5, 0}, {before.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), later, 0), 0);
  auto c = engine::import::scan(f.s, {a});
  EXPECT_EQ(f.prober.times(a), 2u);
  EXPECT_EQ(c[0].duplicate, std::nullopt);
}

// The flag is set before each scan starts, so the result doesn't depend on how far a scan gets
// before it is stopped. The error tells the two paths apart: "cancelled" on the calling thread,
// "not probed" from the workers.
TEST(ImportScan, CancelledAndNotProbed) {
  Fixture f;
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back(f.put("p" + std::to_string(i) + ".jpg", "x" + std::to_string(i)));
  // One path: probed on the calling thread, "cancelled" once the flag is set.
  engine::import::ScanProgress one;
  one.cancel = true;
  auto in = engine::import::ScanInput::create(f.s, {paths[0]});
  auto out = engine::import::scan_with(std::move(in), one);
  EXPECT_EQ(out.candidates[0].error, "cancelled");
  // Many paths on workers: nothing is reached.
  if (std::thread::hardware_concurrency() > 1) {
    engine::import::ScanProgress many;
    many.cancel = true;
    auto all = engine::import::scan_with(engine::import::ScanInput::create(f.s, paths), many);
    for (const auto& c : all.candidates) EXPECT_EQ(c.error, "not probed");
    // The total covers all 20 paths even though none of them was reached.
    EXPECT_EQ(many.total.load(), 20u);
  }
  EXPECT_EQ(f.prober.count(), 0);
}

// The session gets no prober here. The format then comes from the extension in capitals, and the
// lack of a probe is not an error of the file.
TEST(ImportScan, WithoutAProberEveryFileIsABlankCandidate) {
  TempDir t;
  write_file(t / "IMG_1.cr3", "x");
  Session s;
  auto c = engine::import::scan(s, {(t / "IMG_1.cr3").string()});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].format, "CR3");
  EXPECT_EQ(c[0].error, std::nullopt);
}

// Fixes which keys are written when a value is absent. A candidate writes null for a missing
// capture time, duplicate, error or existing id, but leaves out "previewOnly" until it is set.
TEST(ImportRecords, GoldenJson) {
  engine::import::ImportCandidate c;
  c.path = "/a/IMG_1.CR3";
  c.name = "IMG_1.CR3";
  c.format = "CR3";
  c.kind = catalog::model::MediaKind::Raw;
  c.width = 6000;
  c.height = 4000;
  c.file_size = 12;
  EXPECT_EQ(text(c.to_json()),
            R"({"captured":null,"duplicate":null,"error":null,"existing":null,"fileSize":12,"format":"CR3","height":4000,"kind":"raw","name":"IMG_1.CR3","path":"/a/IMG_1.CR3","width":6000})");
  c.preview_only = "compressed";
  c.existing = P(7);
  c.duplicate = "content";
  EXPECT_NE(text(c.to_json()).find(R"("existing":7,)"), std::string::npos);
  EXPECT_NE(text(c.to_json()).find(R"("previewOnly":"compressed")"), std::string::npos);

  engine::import::ImportReport r;
  r.imported = {P(3)};
  // "existingDeleted" is written only when true, so the first entry lacks it and the second has
  // it, beside a null id.
  r.duplicates = {{"/a/x.jpg", P(1), "path", false}, {"/a/y.jpg", std::nullopt, "content", true}};
  r.failed = {{"/a/z.jpg", "not a photo"}};
  r.scanned = 4;
  EXPECT_EQ(text(r.to_json()),
            R"({"duplicates":[{"existing":1,"path":"/a/x.jpg","reason":"path"},{"existing":null,"existingDeleted":true,"path":"/a/y.jpg","reason":"content"}],"failed":[["/a/z.jpg","not a photo"]],"imported":[3],"scanned":4,"sidecars":0})");
  // These four lists are left out of the text while empty, as the golden above shows, and appear
  // once filled. In the same way a moved file names "sidecars" only when some went along with it.
  r.restored = {P(2)};
  r.moved = {{"/a/m.jpg", "/b/m.jpg", {}}, {"/a/n.CR3", "/b/n.CR3", {"/b/n.xmp"}}};
  r.kept = {{"/a/k.jpg", "why"}};
  engine::import::ImportWarning w;
  w.path = "/a/x.jpg";
  w.code = engine::import::ImportWarningCode::UprightGeometry;
  w.mode = engine::import::ImportUprightMode::Guided;
  r.warnings = {w};
  const auto full = text(r.to_json());
  EXPECT_NE(full.find(R"("kept":[{"path":"/a/k.jpg","reason":"why"}])"), std::string::npos) << full;
  EXPECT_NE(full.find(R"("moved":[{"from":"/a/m.jpg","to":"/b/m.jpg"},{"from":"/a/n.CR3","sidecars":["/b/n.xmp"],"to":"/b/n.CR3"}])"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(R"("restored":[2])"), std::string::npos);
  EXPECT_NE(full.find(R"("warnings":[{"code":"uprightGeometry","mode":"guided","path":"/a/x.jpg"}])"), std::string::npos)
      << full;
  // Warnings read back; unknown codes and missing keys do not.
  auto back = json::from_value<engine::import::ImportWarning>(json::to_value(w));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
  for (const char* bad : {R"({"path":"/a","code":"other"})", R"({"code":"unmappedXmp"})", R"({"path":"/a"})"}) {
    EXPECT_FALSE(json::from_value<engine::import::ImportWarning>(engine::testing::j(bad))) << bad;
  }
}

// Photos that start alike share one settings record; a start that differs
// in anything its camera defaults are made of, even a zero's sign, does not.
TEST(ImportDefaults, CameraDefaultsRecordsAreSharedByEqualStartsOnly) {
  using catalog::model::Photo;
  // Id, path and name differ from photo to photo, so a record shared between two of them shows
  // that these play no part in the match.
  auto photo = [](std::uint64_t id, std::string format, std::optional<std::pair<double, double>> wb, bool raw) {
    Photo p = Photo::create(P(id), catalog::model::FileSource{"/a/" + std::to_string(id) + "." + format},
                            std::to_string(id) + "." + format, format, 60, 40, "2024-01-01T00:00:00");
    p.kind = raw ? catalog::model::MediaKind::Raw : catalog::model::MediaKind::Image;
    p.as_shot_wb = wb;
    return p;
  };
  engine::import::CameraDefaultsShare share;
  const Photo first = photo(1, "DNG", std::pair{5000.0, 0.0}, true);
  const auto base = share.settings_for(first);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, first.camera_defaults());
  // Compares the handles and not the settings behind them: the second photo must get the very same
  // record.
  EXPECT_EQ(share.settings_for(photo(2, "DNG", std::pair{5000.0, 0.0}, true)), base);
  struct Case {
    const char* what;
    // Each row differs from the first photo in one thing its defaults depend on. The zero's sign
    // is the subtle one: -0.0 == 0.0 holds for doubles, so a plain comparison of numbers would
    // merge the two starts.
    Photo p;
  } cases[] = {
      {"tint -0", photo(3, "DNG", std::pair{5000.0, -0.0}, true)},
      {"other kelvin", photo(4, "DNG", std::pair{5200.0, 0.0}, true)},
      {"no as-shot balance", photo(5, "DNG", std::nullopt, true)},
      {"not raw", photo(6, "DNG", std::pair{5000.0, 0.0}, false)},
      {"relative balance", photo(7, "CR2", std::pair{5000.0, 0.0}, true)},
      {"embedded lens", photo(8, "DNG", std::pair{5000.0, 0.0}, true)},
  };
  // The helper has no parameter for a lens, so it is set afterwards by position; index 5 must stay
  // the "embedded lens" row.
  cases[5].p.embedded_lens = develop::settings::EmbeddedLens{};
  for (auto& c : cases) {
    const auto s = share.settings_for(c.p);
    ASSERT_TRUE(s) << c.what;
    EXPECT_NE(s, base) << c.what;
    EXPECT_EQ(*s, c.p.camera_defaults()) << c.what;
    // The text is compared too, because equality of doubles would not notice a zero that had lost
    // its sign.
    EXPECT_EQ(json::to_text(s->to_json()), json::to_text(c.p.camera_defaults().to_json())) << c.what;
  }
}

// The new records are made side by side; the changes, ids, warnings and
// shared camera-defaults records come out as on one thread, in the files'
// order.
TEST(ImportStaging, RecordsOnManyThreadsAsOnOne) {
  using engine::import::PreparedItem;
  // Builds the same 120 items anew for each run, since staging takes them over. The remainders
  // spread the cases unevenly: 7 items failed (4, 21, 38 …), 5 were kept (6, 29, 52 …), and 108
  // are ready, with raws, warnings and sidecars mixed among them.
  auto prepared = [] {
    engine::import::Prepared out;
    for (int i = 0; i < 120; ++i) {
      const std::string path = "/a/" + std::to_string(i) + (i % 3 == 0 ? ".CR2" : ".jpg");
      if (i % 17 == 4) {
        out.items.push_back(PreparedItem{PreparedItem::Failed{path, "not a photo"}});
        continue;
      }
      if (i % 23 == 6) {
        out.items.push_back(PreparedItem{PreparedItem::Kept{path, "why"}});
        continue;
      }
      auto f = std::make_shared<engine::import::ReadyFile>();
      f->source = f->path = path;
      f->probe = engine::media::placeholder_probe(path);
      f->probe.width = 40 + static_cast<std::uint32_t>(i % 4);
      f->probe.height = 30;
      f->probe.is_raw = i % 3 == 0;
      // Raws alternate between two balances, 5000 for even and 5100 for odd numbers, which gives
      // two distinct starts; the files that aren't raw make the third.
      if (f->probe.is_raw) f->probe.as_shot_wb = std::pair{5000.0 + 100 * (i % 2), 0.0};
      if (i % 7 == 2) f->probe.raw_warning = "raw data cut short " + std::to_string(i);
      if (i % 11 == 3) f->dng_refused = "refused " + std::to_string(i);
      if (i % 5 == 1) {
        engine::sidecar::SidecarData d;
        d.rating = static_cast<std::uint8_t>(i % 6);
        d.keywords = std::vector<std::string>{"k" + std::to_string(i)};
        d.title = "t" + std::to_string(i);
        f->sidecar = std::move(d);
      }
      out.items.push_back(PreparedItem{PreparedItem::Ready{std::move(f)}});
    }
    out.total = out.items.size();
    return out;
  };
  ImportOptions options;
  options.keywords = {"trip"};
  // Each run has a session of its own, so both start from the same empty catalog and must hand out
  // the same ids. The limit on threads holds until the lambda returns.
  auto staged_with = [&](std::size_t threads) {
    base::ThreadLimit limit(threads);
    Session session;
    return engine::import::stage_prepared(session, options, "2025-01-01T00:00:00", prepared());
  };
  const auto one = staged_with(1), many = staged_with(8);
  ASSERT_EQ(one.ops.size(), many.ops.size());
  // Guards against two lists that agree only because both are short or empty.
  ASSERT_GT(one.ops.size(), 90u);
  for (std::size_t k = 0; k < one.ops.size(); ++k) {
    EXPECT_EQ(catalog::op_text(one.ops[k]), catalog::op_text(many.ops[k])) << k;
  }
  EXPECT_EQ(text(one.report.to_json()), text(many.report.to_json()));
  // Of 120 items 24 have a number that leaves 1 when divided by 5; 21 and 106 among them failed
  // and 6 was kept, which leaves 21 sidecars.
  EXPECT_EQ(one.report.sidecars, 21u);
  ASSERT_FALSE(many.report.warnings.empty());
  // Item 2 is the first with a warning (2 % 7 == 2), ahead of the refused DNG of item 3, so the
  // warnings follow the order of the files and not that of the threads.
  EXPECT_EQ(many.report.warnings.front().path, "/a/2.jpg");
  // One settings record for each distinct start.
  std::set<const void*> records;
  // Counts records by address, so equal settings held in two records would count twice. Each op
  // has to be an AddPhoto for this loop. Widths from 40 to 43 and the sidecars' ratings and titles
  // must not split a record.
  for (const auto& op : many.ops) {
    const auto& photo = op.get_if<catalog::ops::AddPhoto>()->photo;
    records.insert(photo.develop.get());
  }
  EXPECT_EQ(records.size(), 3u);
}

TEST(CandidateThumbs, EdgesKeysAndRefusals) {
  Session s;
  engine::import::ImportCandidate c;
  c.path = "/card/IMG_1.JPG";
  c.name = "IMG_1.JPG";
  c.format = "JPEG";
  c.file_size = 100;
  struct Case {
    std::uint64_t size, edge;
  };
  // The edge asked for is held between 64 and 512: 0 becomes 64, 4000 becomes 512, and 192 stays
  // as it is.
  for (const Case& e : std::vector<Case>{{0, 64}, {64, 64}, {192, 192}, {512, 512}, {4000, 512}}) {
    auto q = s.candidate_thumb_job(c, e.size, 3);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->max_edge, e.edge) << e.size;
    // A candidate has no id in the catalog, so its job carries the complement of its index: index
    // 3 gives 2^64 - 4, far above ids counted up from 1.
    EXPECT_EQ(q->photo, P(~std::uint64_t{3}));
    EXPECT_EQ(q->fallback->max_width, e.edge);
  }
  auto other = c;
  other.file_size = 101;
  // One byte more in size changes the key, so a thumb made for one file is not taken for another
  // under the same path.
  EXPECT_NE(s.candidate_thumb_job(c, 192, 0)->job_key, s.candidate_thumb_job(other, 192, 0)->job_key);
  other.error = "not a photo";
  // A candidate whose probe failed gets no job at all.
  EXPECT_FALSE(s.candidate_thumb_job(other, 192, 0));
}

}  // namespace
}  // namespace import_test
