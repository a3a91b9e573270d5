// The export commands through Session::execute, and the Apple Photos jobs
// behind them with a runner of the test's own.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/exporting/apple_photos.hpp"
#include "engine/exporting/run.hpp"
#include "engine/session/testing.hpp"

namespace engine {
namespace export_cmds_test {

using engine::testing::j;

// An unexpected success is marked `(ok)` and carries its value, so a failed comparison shows what
// came back.
std::string err(const Result& r) { return r ? std::string("(ok) ") + json::to_text(*r) : r.error().message(); }

// Rebuilds the prefix for parameter errors, so the tables below hold only the part that differs. A
// message compared without it is a failure of another kind.
std::string bad(std::string_view id, std::string_view m) {
  return "invalid parameters for `" + std::string(id) + "`: " + std::string(m);
}

// Reads the bytes as they are; a file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The steps build on each other: the counts below follow from the presets saved before them, and
// the library on disk gives the session a prefs.json to write.
TEST(ExportCommands, Presets) {
  base::testing::TempDir dir;
  Session s;
  ASSERT_TRUE(s.open_library(dir.path() / "Lib", false));
  auto list = s.execute("export.presets", j("{}"));
  ASSERT_TRUE(list);
  // Four built-in presets and none of the user's; the later counts of 6 and 5 start from here.
  ASSERT_EQ(list->as_array().size(), 4u);
  for (const auto& p : list->as_array()) EXPECT_EQ(*p.find("builtin"), json::Value(true));

  struct Case {
    const char* id;
    const char* params;
    const char* message;
  };
  // These run before any export is recorded, which the `no previous export` case depends on. The
  // name ` dng ` shows that spaces and letter case are ignored in the comparison, while the
  // message quotes the trimmed name.
  const Case refusals[] = {
      {"export.savePreset", R"({"name":"  "})", "missing `name`"},
      {"export.savePreset", R"({"name":" dng ","params":{}})", "`dng` is a built-in preset; choose another name"},
      {"export.savePreset", R"({"name":"A","params":null})", "`params` must be an object of app.export params"},
      {"export.savePreset", R"({"name":"A"})", "no `params` and no previous export to save"},
      {"export.savePreset", R"({"name":"A","params":{"quality":0}})", "`quality` must be an integer 1..100"},
      {"export.deletePreset", R"({})", "missing `name`"},
      {"export.deletePreset", R"({"name":"DNG"})", "no user export preset `DNG`"},
      {"export.checkTarget", R"({"path":3})", "missing `path`"},
      {"export.contactSheet", R"({"path":"   "})", "missing path"},
      {"export.photosImports", R"({"job":-1})", "`job` must be an import number"},
      {"export.photosImports", R"({"job":2.5})", "`job` must be an import number"},
      {"export.photosImports", R"({"job":"1"})", "`job` must be an import number"},
      {"export.photosImports", R"({"job":99})", "no import 99 (see export.photosImports)"},
  };
  for (const auto& c : refusals) EXPECT_EQ(err(s.execute(c.id, j(c.params))), bad(c.id, c.message)) << c.params;

  // Saving: the last export's target keys are left out, a name that differs
  // in letter case replaces the preset in place, prefs.json follows.
  s.last_export = j(R"({"quality":80,"path":"/x/a.jpg","ids":[1],"dir":"/x","preset":"DNG"})");
  ASSERT_TRUE(s.execute("export.savePreset", j(R"({"name":" Mine "})")));
  ASSERT_TRUE(s.execute("export.savePreset", j(R"({"name":"Other","params":{"format":"png"}})")));
  auto saved = s.execute("export.savePreset", j(R"({"name":"MINE","params":{"quality":70}})"));
  ASSERT_TRUE(saved) << err(saved);
  // Four built-in presets plus two: `MINE` took the place of `Mine` at index 4, the first one
  // after the built-in presets, and was not appended behind `Other`.
  ASSERT_EQ(saved->as_array().size(), 6u);
  EXPECT_EQ(json::to_text((*saved)[4]), R"({"builtin":false,"name":"MINE","params":{"quality":70}})");
  EXPECT_EQ((*saved)[5].find("name")->as_string(), "Other");
  const std::string prefs = slurp(dir.path() / "Lib" / "prefs.json");
  // The quotation marks belong to the search, so the exact spelling is compared: the new one is in
  // the file and the old one is gone.
  EXPECT_NE(prefs.find("\"MINE\""), std::string::npos) << prefs;
  EXPECT_EQ(prefs.find("\"Mine\""), std::string::npos) << prefs;

  // The preset road of an export: built-ins first, keys laid over.
  auto params = s.export_params(j(R"({"preset":" jpeg (small) ","quality":70})"));
  ASSERT_TRUE(params);
  EXPECT_EQ(*params, j(R"({"format":"jpeg","quality":70,"longEdge":2048,"colorSpace":"srgb"})"));
  EXPECT_EQ(s.export_params(j(R"({"preset":"nope "})")).error(), "unknown export preset `nope ` (see export.presets)");
  // A preset that is not text is handed back untouched, not reported as unknown.
  EXPECT_EQ(*s.export_params(j(R"({"preset":5})")), j(R"({"preset":5})"));

  // Deleting removes every matching user preset.
  s.export_presets.push_back({"other", j("{}")});
  auto deleted = s.execute("export.deletePreset", j(R"({"name":"OTHER"})"));
  ASSERT_TRUE(deleted) << err(deleted);
  // Six presets and the one pushed make seven; both spellings go, which leaves five.
  EXPECT_EQ(deleted->as_array().size(), 5u);
  EXPECT_EQ(slurp(dir.path() / "Lib" / "prefs.json").find("Other"), std::string::npos);
}

TEST(ExportCommands, TargetsAndContactSheets) {
  Session s = engine::testing::session_with(1);
  // Only the type of `path` is checked by the command itself, so an empty text is accepted and
  // echoed.
  EXPECT_EQ(*s.execute("export.checkTarget", j(R"({"path":""})")), j(R"({"path":""})"));
  base::testing::TempDir dir;
  const auto original = dir.path() / "IMG_1.jpg";
  // One letter is enough, since the refusal goes by the path and the content is never decoded.
  std::ofstream(original) << "x";
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(2, original.string())});
  const std::string params = "{\"path\":\"" + original.string() + "\"}";
  auto refused = s.execute("export.checkTarget", j(params));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("never writes over an original"), std::string::npos);
  // The contact sheet gives the same refusal, and gives it before any photo is prepared.
  refused = s.execute("export.contactSheet", j(params));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("never writes over an original"), std::string::npos);
}

TEST(ExportCommands, LibraryFilesAndFailedSaves) {
  base::testing::TempDir dir;
  Session s;
  ASSERT_TRUE(s.open_library(dir.path() / "Lib", false));
  // Saving a preset is what puts prefs.json on disk, so there is a real library file to protect
  // below.
  ASSERT_TRUE(s.execute("export.savePreset", j(R"({"name":"Kept","params":{"quality":60}})")));
  const auto lib = dir.path() / "Lib";
  const auto prefs = lib / "prefs.json";
  ASSERT_TRUE(std::filesystem::exists(prefs));
  const std::string prefs_before = slurp(prefs);
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(1, (dir.path() / "a.jpg").string())});

  // A file of the open library is never written over, by a contact sheet
  // or an export; a new file beside it is fine.
  const std::string sheet = "{\"ids\":[1],\"path\":\"" + prefs.string() + "\"}";
  auto refused = s.execute("export.contactSheet", j(sheet));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("belongs to the library or the program's settings"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(slurp(prefs), prefs_before);
  const auto guard = exports::target_guard(s);
  // A value from check() is the reason for a refusal; an empty result lets the write go ahead.
  EXPECT_TRUE(guard->check(prefs).has_value());
  EXPECT_FALSE(guard->check(lib / "new.jpg").has_value());

  // A save that cannot reach the disk leaves the list as it was.
  std::filesystem::remove(prefs);
  // A directory with something in it now stands where the file belongs, so the settings can be
  // neither written nor renamed into place. Unlike a read-only file, this stops a privileged user
  // as well.
  std::filesystem::create_directories(prefs / "blocked");
  const auto listed = s.execute("export.presets", j("{}"));
  // One would add and the other would remove a preset, so both ways of putting the list back are
  // covered by the comparison that follows.
  EXPECT_FALSE(s.execute("export.savePreset", j(R"({"name":"New","params":{"quality":50}})")));
  EXPECT_FALSE(s.execute("export.deletePreset", j(R"({"name":"Kept"})")));
  EXPECT_EQ(s.execute("export.presets", j("{}")), listed);
}

// ---- Apple Photos

struct FakeRunner {
  // Guards `calls` and `limits`, because a background job calls the runner from a thread of its
  // own.
  std::mutex m;
  std::vector<std::vector<std::string>> calls;
  std::vector<double> limits;
  // Has to be set before the runner is used: calling an empty std::function throws.
  std::function<std::expected<apple_photos::Output, apple_photos::RunError>(const std::vector<std::string>&)> answer;

  // The function keeps a pointer to this object, so the FakeRunner must outlive every job that was
  // given its runner.
  apple_photos::Runner runner() {
    return std::make_shared<const apple_photos::RunnerFn>(
        [this](const std::vector<std::string>& args, std::chrono::duration<double> limit) {
          // Held while `answer` runs too, so calls are recorded and answered one at a time.
          std::lock_guard lock(m);
          calls.push_back(args);
          limits.push_back(limit.count());
          return answer(args);
        });
  }
};

// files: the paths after the marker and the album.
std::vector<std::string> files_of(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), std::string(apple_photos::kMarker));
  return {it + 2, args.end()};
}

TEST(ApplePhotos, RefusedWithoutARunner) {
  Session s;
  // The file does not exist either, but the missing runner is reported first.
  auto r = s.execute("export.addToPhotos", j(R"({"paths":["/a.jpg"]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "command `export.addToPhotos` is not available right now: Apple Photos isn't connected in this session (it "
            "is in the desktop app on macOS)");
  // An export that asks for the hand-off meets the same refusal, here without the command's
  // wording around it.
  EXPECT_EQ(s.after_export(exports::ExportOptions::from_json(j(R"({"addToPhotos":true})"))).error(),
            "Apple Photos isn't connected in this session (it is in the desktop app on macOS)");
  // Without `addToPhotos` the call succeeds and reserves nothing.
  EXPECT_FALSE(s.after_export(exports::ExportOptions{})->reservation);
  // The system's runner exists everywhere; here Photos is missing.
  auto out = (*apple_photos::osascript())({"-e", "return 1"}, std::chrono::seconds(5));
  ASSERT_FALSE(out);
  EXPECT_EQ(apple_photos::explain_run_error(out.error()), "Apple Photos couldn't be found on this Mac.");
}

TEST(ApplePhotos, CommandsWithAFakeRunner) {
  base::testing::TempDir dir;
  std::vector<std::string> paths;
  // 450 files make two full batches of 200 and one of 50. They are created for real, because a
  // path with no file behind it is refused before the import starts.
  for (int i = 0; i < 450; ++i) {
    paths.push_back((dir.path() / ("f" + std::to_string(i) + ".jpg")).string());
    std::ofstream(paths.back()) << "x";
  }
  FakeRunner fake;
  // Answers with one id per file, on lines ending in a carriage return and a newline, so the count
  // of 450 also shows that such lines are read properly.
  fake.answer = [](const std::vector<std::string>& args) -> std::expected<apple_photos::Output, apple_photos::RunError> {
    apple_photos::Output o;
    for (const auto& f : files_of(args)) o.out += "id-" + f.substr(f.rfind('/') + 1) + "\r\n";
    o.code = 0;
    return o;
  };
  Session s;
  s.photo_library_runner = fake.runner();
  json::Value list = json::Value::array();
  for (const auto& p : paths) list.push_back(p);
  json::Object params;
  params.insert_or_assign("paths", list);
  params.insert_or_assign("album", "  Trips ");
  // No `wait` is given and the session is not in the desktop app, so the call returns only when
  // the import is over, with `running` false.
  auto r = s.execute("export.addToPhotos", json::Value(params));
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(*r->find("running"), json::Value(false));
  EXPECT_EQ(*r->find("imported"), json::Value(450u));
  EXPECT_EQ(*r->find("album"), json::Value("Trips"));
  // A warning would mean that fewer ids came back than files were sent.
  EXPECT_FALSE(r->find("warning"));
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(files_of(fake.calls[0]).size(), 200u);
  EXPECT_EQ(files_of(fake.calls[1]).size(), 200u);
  EXPECT_EQ(files_of(fake.calls[2]).size(), 50u);
  // The limit is worked out for all 450 files, not for the 200 of this batch. The lower bound
  // leaves ten seconds for what passed since the start.
  EXPECT_LE(fake.limits[0], 2850.0);
  EXPECT_GT(fake.limits[0], 2840.0);
  // The argument list: two per script line, the marker, the album, the files.
  const auto& args = fake.calls[2];
  EXPECT_EQ(args[0], "-e");
  EXPECT_EQ(args[1], "on run argv");
  EXPECT_EQ(*(std::find(args.begin(), args.end(), std::string(apple_photos::kMarker)) + 1), "Trips");
  EXPECT_EQ(args.back(), paths.back());
  EXPECT_EQ(apple_photos::time_limit(450).count(), 2850);
  // The limit grows with the number of files up to 7200 seconds: 1320 files reach it, and 5000 get
  // no more.
  EXPECT_EQ(apple_photos::time_limit(1320).count(), 7200);
  EXPECT_EQ(apple_photos::time_limit(5000).count(), 7200);

  // Refusals of the parameters and of the check.
  struct Case {
    const char* params;
    const char* message;
  };
  // Each case is refused before a job is created. The root folder shows that a path must lead to a
  // file and not merely exist, and the NUL character, sent as an escape, is printed as `\0` in the
  // message.
  const Case cases[] = {
      {R"({"paths":[],"wait":false})", "no files to add to Apple Photos"},
      {R"({"paths":[],"albums":"x"})", "unknown parameter `albums` (did you mean `album`?)"},
      {R"({"paths":[],"zz":"x"})", "unknown parameter `zz` (one of paths, album, wait)"},
      {R"({"paths":"a"})", "missing `paths` (an array of absolute file paths)"},
      {R"({"paths":[1]})", "`paths` must be an array of file paths"},
      {R"({"paths":[],"album":3})", "`album` must be a string"},
      {R"({"paths":[],"wait":3})", "`wait` must be true or false"},
      {R"({"paths":["rel.jpg"]})", "not an absolute path: rel.jpg"},
      {R"({"paths":["/"]})", "no such file: /"},
      {"{\"paths\":[\"/a\\u0000b\"]}", "a path can't contain a NUL character: /a\\0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(s.execute("export.addToPhotos", j(c.params))), bad("export.addToPhotos", c.message));
  s.in_desktop_app = true;
  // The list is empty as well, but `wait` is judged before the paths are checked.
  EXPECT_EQ(err(s.execute("export.addToPhotos", j(R"({"paths":[],"wait":true})"))),
            bad("export.addToPhotos",
                "`wait: true` isn't available in the desktop app: the import runs in the background; its outcome comes "
                "from export.photosImports {job}"));

  // A failure in the third batch names what went before.
  fake.calls.clear();
  // The batch of 50 fails. The two before it report one id fewer than the files they got, so 199 +
  // 199 = 398 files count as added, not 400.
  fake.answer = [](const std::vector<std::string>& args) -> std::expected<apple_photos::Output, apple_photos::RunError> {
    const auto files = files_of(args);
    if (files.size() == 50) return apple_photos::Output{"", "execution error: Photos got an error (-43)", 1};
    apple_photos::Output o;
    for (std::size_t i = 0; i < files.size() - 1; ++i) o.out += "x\n";
    o.code = 0;
    return o;
  };
  // Has to go back to false, since `wait: true` is refused in the desktop app.
  s.in_desktop_app = false;
  params.insert_or_assign("wait", true);
  auto failed = s.execute("export.addToPhotos", json::Value(params));
  // Photos' own failure, not the parameters'.
  EXPECT_EQ(err(failed),
            "Photos couldn't find a file to add (it was moved or deleted after the export). (Photos had added 398 of "
            "the 450 files before that.)");
  auto all = s.execute("export.photosImports", j("{}"));
  ASSERT_TRUE(all);
  // The first import and the failed one. None of the refused requests in between took a place in
  // the list.
  ASSERT_EQ(all->find("imports")->as_array().size(), 2u);
  // A later failure leaves the result of the first job as it was.
  EXPECT_EQ(*s.execute("export.photosImports", j(R"({"job":1})"))->find("imported"), json::Value(450u));
}

TEST(ApplePhotos, JobsAndReservations) {
  apple_photos::Imports imports;
  // Started but not finished, so this job holds the only slot, and the next begin() is refused
  // with its file count and its number.
  auto first = imports.begin(3, "", false);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->id(), 1u);
  EXPECT_EQ(imports.begin(1, "", false).error(),
            "Apple Photos is still adding 3 file(s) from an earlier request (import 1). Wait for it to finish "
            "(export.photosImports), then try again.");
  (*first)->finish(apple_photos::Imported{{"a"}, std::nullopt, 3});
  (*first)->finish(apple_photos::Failed{"later"});
  // Read after both calls to finish(): the first outcome stands, and the later failure changes
  // nothing.
  const auto done = (*first)->json();
  // An empty album is reported as null, not as empty text.
  EXPECT_EQ(*done.find("album"), json::Value());
  EXPECT_EQ(done.find("warning")->as_string(),
            "Photos added 1 of 3 files; the others may be duplicates it skipped or files it couldn't read.");
  EXPECT_FALSE((*first)->take_announcement());  // quiet

  {
    // A reservation takes the slot before there are any files to hand over. It becomes number 2,
    // so the refused begin() above used up no number.
    auto reserved = imports.reserve(nullptr, " Album ");
    ASSERT_TRUE(reserved);
    EXPECT_EQ(imports.begin(1, "", false).error(),
              "An export is about to add its files to Apple Photos (import 2). Wait for it to finish "
              "(export.photosImports), then try again.");
    EXPECT_EQ(*imports.get(2)->json().find("exporting"), json::Value(true));
  }
  // Dropped untaken: skipped, not cancelled.
  auto dropped = imports.get(2)->json();
  // The end of the block destroyed the reservation without a run. Its job is closed with a reason,
  // which also frees the slot for the next one.
  EXPECT_EQ(dropped.find("skipped")->as_string(), "the export ended before writing its files");
  EXPECT_FALSE(dropped.find("cancelled"));

  auto r = imports.reserve(nullptr, "");
  ASSERT_TRUE(r);
  // The second argument says that the export was cancelled, so the written file in the list is not
  // handed over.
  auto cancelled = r->run({j(R"({"path":"/x.jpg"})")}, true);
  EXPECT_EQ(cancelled.find("skipped")->as_string(), "the export was cancelled");
  EXPECT_EQ(*cancelled.find("cancelled"), json::Value(true));
  // A reservation can be used once; the second call reports an error and starts nothing.
  EXPECT_EQ(r->run({}, false), j(R"({"error":"this import was already handed its files"})"));
  auto none = imports.reserve(nullptr, "");
  // An entry with `skipped` in place of `path` is no written file, so nothing is left to add.
  EXPECT_EQ(none->run({j(R"({"skipped":"/x.jpg"})")}, false).find("skipped")->as_string(), "the export wrote no files");
  // The length is given because the text would otherwise end at the NUL, and the album would be a
  // plain `a`.
  EXPECT_EQ(imports.reserve(nullptr, std::string("a\0b", 3)).error(), "an album name can't contain a NUL character");

  // A background job announces once, after it finished.
  FakeRunner fake;
  fake.answer = [](const std::vector<std::string>&) -> std::expected<apple_photos::Output, apple_photos::RunError> {
    return apple_photos::Output{"id1\n", "", 0};
  };
  base::testing::TempDir dir;
  const std::string file = (dir.path() / "a.jpg").string();
  std::ofstream(file) << "x";
  activity::Activity act;
  // Runs in the background: the job's thread goes on using `fake` and `act` after this returns, so
  // the test waits for it to finish before they go out of scope.
  auto job = apple_photos::import_job(fake.runner(), imports, {file}, "", true, &act);
  ASSERT_TRUE(job);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // by the clock: a busy machine is waited for
  // Sixty seconds is only the upper bound; the loop ends within about ten milliseconds of the job
  // finishing.
  while (!(*job)->finished() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE((*job)->finished());
  // Looked at as soon as the job counts as finished, so its entry has to be gone from the list
  // before that moment.
  EXPECT_TRUE(act.list().empty()) << "a finished job has left the activity list";
  // Taking the announcement also clears it, so the second call finds none.
  EXPECT_TRUE((*job)->take_announcement());
  EXPECT_FALSE((*job)->take_announcement());

  // Only the newest 32 jobs stay; numbers keep rising.
  for (int i = 0; i < 40; ++i) (*imports.begin(0, "", false))->finish(apple_photos::Failed{"x"});
  const auto all = imports.all();
  EXPECT_EQ(all.size(), 32u);
  // Forty jobs were started after `job`, so the last number is 40 higher: dropping old jobs does
  // not free their numbers.
  EXPECT_EQ(all.back()->id(), (*job)->id() + 40);
  // Number 1 is older than the newest 32, so looking it up finds nothing.
  EXPECT_FALSE(imports.get(1));
}

TEST(ApplePhotos, Explanations) {
  using apple_photos::Output;
  struct Case {
    Output out;
    const char* message;
  };
  // The fields are the output, the error text and the exit code. A number in brackets is read with
  // spaces or a plus sign around it, but `(-)` and `(12a)` are no numbers. With no sentence for
  // the number, the first line that is not blank is shown, and with no text at all, the exit code.
  // A missing code means that the tool was stopped.
  const Case cases[] = {
      {{"", "error ( -128 )\n", 1}, "The import was cancelled in Photos."},
      {{"", "x (+23601)", 1},
       "More than one album at the top level of Photos is named \xE2\x80\x9CTrips\xE2\x80\x9D, so nothing was added. "
       "Rename one of them in Photos, or use another album name."},
      {{"", "\n  first line \nbad (-)", 1}, "Adding to Apple Photos failed: first line"},
      {{"", "bad (12a)", 1}, "Adding to Apple Photos failed: bad (12a)"},
      {{"", "no files (-50)", 1}, "Adding to Apple Photos failed: no files (-50)"},
      {{"", "(-1743)", 1},
       "Kessimbra Veloro isn't allowed to control Photos. Allow it in System Settings \xE2\x80\xBA Privacy & Security "
       "\xE2\x80\xBA Automation (turn on Photos under Kessimbra Veloro), then try again."},
      {{"", "(-600)", 1}, "Apple Photos couldn't be found or opened on this Mac."},
      {{"", "(-1712)", 1}, "Photos didn't answer in time; it may still be importing. Check Photos before trying again."},
      {{"", "", 1}, "Adding to Apple Photos failed (osascript exited with 1)."},
      {{"", "  ", std::nullopt}, "Adding to Apple Photos failed (osascript was stopped)."},
  };
  for (const auto& c : cases) EXPECT_EQ(apple_photos::explain(c.out, "Trips"), c.message) << c.out.err;
  EXPECT_EQ(apple_photos::explain_run_error(apple_photos::TimedOut{std::chrono::seconds(2850)}),
            "Photos didn't finish adding the photos within 2850 s; it may still be importing. Check Photos before "
            "trying again.");
  EXPECT_EQ(apple_photos::explain_run_error(apple_photos::RunFailed{"No such file or directory"}),
            "Couldn't run /usr/bin/osascript to add the photos to Apple Photos: No such file or directory");
  // Lines holding only spaces or line ends give no ids, so an empty answer is not counted as an
  // added file.
  EXPECT_TRUE(apple_photos::parse_ids("\n \r\n\n").empty());
  EXPECT_EQ(apple_photos::parse_ids("a\r\n b \nc"), (std::vector<std::string>{"a", "b", "c"}));

  // The runner's process handling, with the shell standing in for the tool.
  auto ok = apple_photos::run_tool("/bin/sh", "/", {"-c", "echo out; echo err >&2; exit 3"}, std::chrono::seconds(10));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "out\n");
  EXPECT_EQ(ok->err, "err\n");
  EXPECT_EQ(ok->code, 3);
  // With `exec` the sleep replaces the shell, so stopping the one process at the limit leaves no
  // child behind. The wait is 300 milliseconds against 30 seconds of sleep.
  auto slow = apple_photos::run_tool("/bin/sh", "/", {"-c", "exec sleep 30"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(std::holds_alternative<apple_photos::TimedOut>(slow.error()));
  // The shell kills itself, so the run gives a result but no exit code, unlike the timeout above,
  // which is an error.
  auto killed = apple_photos::run_tool("/bin/sh", "/", {"-c", "kill -9 $$"}, std::chrono::seconds(10));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->code);
}

}  // namespace export_cmds_test
}  // namespace engine
