// Place-name commands through Session::execute: filling place fields from
// GPS with a synthetic dataset, the status, and the download with a fake
// client that serves a folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing.hpp"
#include "engine/cmd/metadata/geocode.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace geocode_test {

using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;
namespace fs = std::filesystem;
using cmd::geocode::DownloadOutcome;

// The temporary stream is closed at the end of the statement, so the bytes are in the file when
// this returns. The parent folder must exist; a failed write isn't reported.
void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string fixture(std::string_view name) {
  std::ifstream in(base::testing::source_dir() / "libs/geocode/testdata" / name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One tab-separated row of the cities file, ending at its eleventh column: the country code is the
// ninth and the region code the eleventh. "FR" and "11" together match the key "FR.11" in the
// region table.
std::string city(std::string name, double lat, double lon, std::string cc, std::string admin) {
  return "1\t" + name + "\ta\t\t" + std::to_string(lat) + "\t" + std::to_string(lon) + "\tP\tPPL\t" + cc + "\t\t" + admin + "\n";
}

// located: photos 1..n, photo i at the given position (none: no GPS).
Session located(const std::vector<std::optional<std::pair<double, double>>>& positions) {
  // Photo ids start at 1, so position i belongs to photo i + 1. The positions are set on the
  // catalog directly and not through a command, so the undo history is still empty when a test
  // begins.
  auto s = engine::testing::session_with(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    auto meta = s.catalog.photo(P(i + 1))->meta;
    meta.gps = positions[i];
    catalog::testing::must(s.catalog, ops::SetMeta{P(i + 1), meta});
  }
  return s;
}

// Adds the absolute folder to the parameters, so that a test never reads the settings folder of
// the machine it runs on.
json::Value with_dataset(std::string params, const fs::path& dir) {
  auto v = j(params);
  v["dataset"] = json::Value(dir.string());
  return v;
}

// Runs one dataset through the errors, a dry run, a real run, a repeat and an overwrite. The steps
// build on each other: the repeat expects the fields filled before it, and the overwrite expects
// the cached dataset.
TEST(PlaceNames, ReverseGeocodeFillsEmptyPlaceFields) {
  base::testing::TempDir dir;
  write(dir.path() / "cities15000.txt", city("Paris", 48.8566, 2.3522, "FR", "11") + city("Lyon", 45.75, 4.85, "FR", "84"));
  write(dir.path() / "admin1CodesASCII.txt", "FR.11\tÎle-de-France\nFR.84\tAuvergne-Rhône-Alpes\n");
  write(dir.path() / "countryInfo.txt", "FR\tFRA\t250\tFR\tFrance\n");
  // 1 Paris, 2 near Lyon, 3 no GPS, 4 60 km from anything.
  auto s = located({{{48.85, 2.35}}, {{45.76, 4.84}}, std::nullopt, {{47.3, 3.6}}});
  // Photo 2 gets a city of spaces and a state with text, to tell a blank field from a filled one.
  auto meta = s.catalog.photo(P(2))->meta;
  meta.city = "  ";
  meta.state = "Rhône";
  catalog::testing::must(s.catalog, ops::SetMeta{P(2), meta});
  // Photo 1 is selected and has a position, so the next call, for photo 3, would get past the
  // position check if the selection were used in place of `ids`.
  s.selection.ids = {P(1)};

  EXPECT_EQ(s.execute("metadata.reverseGeocode", with_dataset(R"({"ids":[3]})", dir.path())).error().message(),
            "invalid parameters for `metadata.reverseGeocode`: none of these photos has a GPS position");
  // Photo 1 has a position, so the call gets past the photo check and fails on the folder.
  EXPECT_EQ(s.execute("metadata.reverseGeocode", j(R"({"ids":[1],"dataset":"relative/geonames"})")).error().message(),
            "invalid parameters for `metadata.reverseGeocode`: `dataset` must be an absolute folder");
  auto missing = s.execute("metadata.reverseGeocode", with_dataset(R"({"ids":[1]})", dir.path() / "none"));
  // Place names not downloaded are no fault of the parameters.
  EXPECT_TRUE(missing.error().message().starts_with("the place names aren't downloaded (")) << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with("): download the place names first (Photo ▸ Download Place Names)"));

  // The dry run comes first, on untouched photos, so its `changed` can be compared with that of
  // the real run.
  auto dry = s.execute("metadata.reverseGeocode", with_dataset(R"({"ids":[1,2,3,4],"dryRun":true})", dir.path()));
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_TRUE(s.undo.empty());
  auto r = s.execute("metadata.reverseGeocode", with_dataset(R"({"ids":[1,2,3,4]})", dir.path()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("changed")->unsigned_integer(), dry->find("changed")->unsigned_integer());
  // Three looked up, because photo 3 has no position; two found, because photo 4 has no match. The
  // distances are in metres: for photo 1, 0.0066 degrees of latitude is about 734 m and 0.0022 of
  // longitude there about 161 m, together about 751 m.
  EXPECT_EQ(json::to_text(*r),
            R"({"attribution":"Place names: GeoNames (geonames.org), CC-BY 4.0","changed":2,"found":2,"looked":3,)"
            R"("photos":[{"id":1,"place":{"city":"Paris","country":"France","distance":751.0,"iso":"FR",)"
            R"("state":"Île-de-France","sublocation":""}},{"id":2,"place":{"city":"Lyon","country":"France",)"
            R"("distance":1356.0,"iso":"FR","state":"Auvergne-Rhône-Alpes","sublocation":""}}]})");
  EXPECT_EQ(s.catalog.photo(P(2))->meta.city, "Lyon");   // only spaces: filled
  EXPECT_EQ(s.catalog.photo(P(2))->meta.state, "Rhône");  // text: kept
  // Two photos changed but there is one undo step, since the edits are committed as one batch.
  EXPECT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.undo.back().label, "Reverse Geocode");
  // Nothing left to change: no undo step; the dataset is not read again.
  const auto* loaded = s.place_names.cache->names.get();
  EXPECT_EQ(s.execute("metadata.reverseGeocode", with_dataset(R"({"ids":[1,2]})", dir.path()))->find("changed")->unsigned_integer(), 0u);
  EXPECT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.place_names.cache->names.get(), loaded);
  // overwrite replaces text, never clears the location.
  meta = s.catalog.photo(P(1))->meta;
  meta.location = "Louvre";
  catalog::testing::must(s.catalog, ops::SetMeta{P(1), meta});
  // One row in place of two also changes the file's size, so the reload doesn't depend on how fine
  // the file times are.
  write(dir.path() / "cities15000.txt", city("Paname", 48.8566, 2.3522, "FR", "11"));  // a new file: loaded again
  ASSERT_TRUE(s.execute("metadata.reverseGeocode", with_dataset(R"({"ids":[1],"overwrite":true})", dir.path())));
  EXPECT_NE(s.place_names.cache->names.get(), loaded);
  EXPECT_EQ(s.catalog.photo(P(1))->meta.city, "Paname");
  // The row has no sublocation, and an empty value is skipped even with `overwrite`.
  EXPECT_EQ(s.catalog.photo(P(1))->meta.location, "Louvre");
}

TEST(PlaceNames, Status) {
  base::testing::TempDir dir;
  Session s;
  EXPECT_EQ(json::to_text(*s.execute("metadata.placeNamesStatus", with_dataset("{}", dir.path()))),
            R"({"attribution":"Place names: GeoNames (geonames.org), CC-BY 4.0","bytes":null,"downloaded":false,)"
            R"("downloading":false,"lastDownload":null,"lastError":null,"path":")" + dir.path().string() +
                R"(","source":"https://download.geonames.org/export/dump/"})");
  // These five bytes are no valid city row: the status looks at the file's size only and never
  // parses it.
  write(dir.path() / "cities15000.txt", "12345");
  auto r = s.execute("metadata.placeNamesStatus", with_dataset("{}", dir.path()));
  EXPECT_EQ(r->find("bytes")->unsigned_integer(), 5u);
  EXPECT_TRUE(r->find("downloaded")->as_bool());
}

TEST(PlaceNames, DownloadBaseAddresses) {
  struct Case {
    const char* base;
    bool ok;
  };
  const Case cases[] = {
      {"https://download.geonames.org/export/dump/", true}, {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080/dump/", true},                 {"http://127.0.0.1/dump/", true},
      {"http://127.0.0.1.example.com/", false},              {"http://127.0.0.1:80@elsewhere/", false},
      {"http://example.com/", false},                        {"ftp://127.0.0.1/", false},
      {"", false},                                           {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::geocode::base_accepted(c.base), c.ok) << c.base;
}

// FakeClient: serves the files of a folder; can cancel or hold on a file.
struct FakeClient : cmd::geocode::DownloadClient {
  fs::path served;
  std::string cancel_on;  // sets the cancel flag when this file is asked for
  std::string hold_on;    // waits for release() when this file is asked for
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> asked;

  std::expected<void, std::string> download_url(const cmd::geocode::FileSpec& file, std::string_view url,
                                                const fs::path& folder, const cmd::geocode::FetchOptions& options,
                                                const cmd::geocode::CancelFlag& cancel,
                                                const std::function<void(const cmd::geocode::Progress&)>& progress) override {
    {
      // The lock is held for the record and the wait only; the wait gives it up while sleeping, so
      // `release` can get in.
      std::unique_lock lock(mutex);
      asked.push_back(std::string(url));
      // Raising the cancel flag doesn't notify the condition variable, so the wait wakes every 5
      // ms to look at it. Without that, a session ending during a hold would never get its thread
      // back.
      if (file.name == hold_on) {
        while (!released && !cancel->load()) cv.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    // Checks what the command passes on: the default number of attempts and the 64 MiB limit for a
    // fetched file.
    EXPECT_EQ(options.attempts, 3u);
    EXPECT_EQ(file.max_bytes, std::uint64_t{64} << 20);
    // The flag stays raised for the rest of the run, so the files asked for after this one fail
    // too.
    if (file.name == cancel_on) cancel->store(true);
    if (cancel->load()) return std::unexpected(std::string("the download was cancelled"));
    std::error_code ec;
    const auto size = fs::file_size(served / file.name, ec);
    if (ec) return std::unexpected("could not download " + file.name + ": 404 Not Found");
    progress({file.name, std::string(url), size, size});
    fs::copy_file(served / file.name, folder / file.name, fs::copy_options::overwrite_existing);
    return {};
  }
  // `released` stays true, so a file asked for later isn't held either.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

// The session is declared last and so destroyed first: its thread has ended before the two folders
// are deleted.
struct Download {
  base::testing::TempDir served;
  base::testing::TempDir dataset;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  Session s;
  Download() {
    client->served = served.path();
    s.place_names.client = client;
  }
  // Gives the answer as JSON text or the error message, so a test recognises a start by the
  // leading "{". The address is accepted as a local one but never contacted, as the fake client
  // reads from a folder.
  std::string start() {
    auto r = s.execute("metadata.downloadPlaceNames", with_dataset(R"({"base":"http://127.0.0.1:9/dump/"})", dataset.path() / "geonames"));
    return r ? json::to_text(*r) : r.error().message();
  }
  // Returns no outcome if the download is still running after the deadline, which a comparison
  // with an expected outcome then reports.
  std::optional<DownloadOutcome> finish() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // by the clock: a busy machine is waited for
    while (s.place_names.downloading() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return s.place_names.take_outcome();
  }
  bool installed(std::string_view name) const { return fs::exists(dataset.path() / "geonames" / name); }
};

// The geonames folder doesn't exist beforehand, so this also covers its creation by the download.
TEST(PlaceNames, DownloadInstallsTheFilesInOrder) {
  Download d;
  write(d.served.path() / "cities15000.zip", fixture("stored.zip"));
  write(d.served.path() / "admin1CodesASCII.txt", "FR.11\tÎle-de-France\n");
  write(d.served.path() / "countryInfo.txt", "FR\tFRA\t250\tFR\tFrance\n");
  EXPECT_EQ(d.start(), R"({"attribution":"Place names: GeoNames (geonames.org), CC-BY 4.0","path":")" +
                           (d.dataset.path() / "geonames").string() + R"(","started":true})");
  const auto outcome = d.finish();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (DownloadOutcome{DownloadOutcome::Kind::Places, 200, {}}));
  EXPECT_FALSE(d.s.place_names.take_outcome());  // taken once
  // Read without the mutex, which is fine once `finish` has seen the download end: the client is
  // no longer called.
  EXPECT_EQ(d.client->asked, (std::vector<std::string>{"http://127.0.0.1:9/dump/cities15000.zip",
                                                       "http://127.0.0.1:9/dump/admin1CodesASCII.txt",
                                                       "http://127.0.0.1:9/dump/countryInfo.txt"}));
  for (const char* f : {"cities15000.txt", "admin1CodesASCII.txt", "countryInfo.txt"}) EXPECT_TRUE(d.installed(f)) << f;
  // The staging folder is gone because each file was removed from it after use.
  EXPECT_FALSE(d.installed(".download"));
  // The activity ends before `downloading` turns false, so the list is already empty here, with no
  // further wait.
  EXPECT_TRUE(d.s.activity.list().empty());
  auto status = d.s.execute("metadata.placeNamesStatus", with_dataset("{}", d.dataset.path() / "geonames"));
  EXPECT_EQ(json::to_text(*status->find("lastDownload")), R"({"places":200})");
}

// Each case starts from a folder with an earlier country table, to see both what is installed and
// what is left alone.
TEST(PlaceNames, DownloadOutcomes) {
  struct Case {
    const char* what;
    std::string zip;  // empty: none served
    bool countries;
    std::string cancel_on;
    DownloadOutcome outcome;
    std::vector<std::string> installed;
  };
  // Builds the text that the command wraps around an error, so the cases list only the part that
  // differs.
  const auto failed = [](std::string m) {
    return DownloadOutcome{DownloadOutcome::Kind::Failed, 0,
                           "Could not download the place names: " + m + ". Check the connection and try again."};
  };
  // A missing country table and a cancel during an optional file both still end as places, since
  // only the city list is required. In the cancelled case neither table is installed, because the
  // raised flag fails both.
  const DownloadOutcome places{DownloadOutcome::Kind::Places, 200, {}};
  const DownloadOutcome cancelled{DownloadOutcome::Kind::Cancelled, 0, {}};
  const Case cases[] = {
      {"no city list in the zip", fixture("empty.zip"), true, "", failed("cities15000.txt is not in the archive"), {}},
      {"an empty city list", fixture("comment.zip"), true, "", failed("the downloaded place list is empty"), {}},
      {"no zip", "", true, "", failed("could not download cities15000.zip: 404 Not Found"), {}},
      {"no country table", fixture("stored.zip"), false, "", places, {"cities15000.txt", "admin1CodesASCII.txt"}},
      {"cancelled in the zip", fixture("stored.zip"), true, "cities15000.zip", cancelled, {}},
      {"cancelled in an optional file", fixture("stored.zip"), true, "admin1CodesASCII.txt", places, {"cities15000.txt"}},
  };
  for (const auto& c : cases) {
    Download d;
    if (!c.zip.empty()) write(d.served.path() / "cities15000.zip", c.zip);
    write(d.served.path() / "admin1CodesASCII.txt", "FR.11\tÎle-de-France\n");
    if (c.countries) write(d.served.path() / "countryInfo.txt", "FR\tFRA\t250\tFR\tFrance\n");
    fs::create_directories(d.dataset.path() / "geonames");
    // The word stands in for a table of an earlier download; its content shows whether the file
    // was replaced.
    write(d.dataset.path() / "geonames" / "countryInfo.txt", "earlier");
    d.client->cancel_on = c.cancel_on;
    ASSERT_TRUE(d.start().starts_with("{")) << c.what;
    EXPECT_EQ(d.finish(), c.outcome) << c.what;
    for (const char* f : {"cities15000.txt", "admin1CodesASCII.txt"}) {
      const bool want = std::find(c.installed.begin(), c.installed.end(), f) != c.installed.end();
      EXPECT_EQ(d.installed(f), want) << c.what << ": " << f;
    }
    std::ifstream earlier(d.dataset.path() / "geonames" / "countryInfo.txt");
    // No case lists more than two installed files, so the right side is true each time and the
    // earlier table must survive.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(earlier)), {}) == "earlier", c.installed.size() < 3) << c.what;
  }
}

// The archive is held back, so the download is surely still running during the checks in between.
TEST(PlaceNames, OneDownloadAtATime) {
  Download d;
  write(d.served.path() / "cities15000.zip", fixture("stored.zip"));
  d.client->hold_on = "cities15000.zip";
  ASSERT_TRUE(d.start().starts_with("{"));
  // No wait is needed: the flag is set before the thread is started, so it is true when the
  // command returns.
  EXPECT_TRUE(d.s.place_names.downloading());
  // The refusal comes before the previous thread is dropped; otherwise this second call would
  // cancel the running download.
  EXPECT_EQ(d.start(), "the place names are already downloading");
  auto status = d.s.execute("metadata.placeNamesStatus", with_dataset("{}", d.dataset.path()));
  EXPECT_TRUE(status->find("downloading")->as_bool());
  const auto tasks = d.s.activity.list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].label, "Downloading place names");
  EXPECT_TRUE(tasks[0].cancellable);
  d.client->release();
  EXPECT_EQ(d.finish()->kind, DownloadOutcome::Kind::Places);
  // A session whose client was taken away has no download.
  Session plain;
  // A session has a client from the start, so it must be removed to reach this answer.
  plain.place_names.client.reset();
  auto r = plain.execute("metadata.downloadPlaceNames", with_dataset("{}", d.dataset.path()));
  EXPECT_TRUE(r.error().message().starts_with("`metadata.downloadPlaceNames` is not available yet")) << r.error().message();
  // The earlier download has ended by now, so these calls reach the parameter checks, which come
  // before the test for a running download in any case.
  EXPECT_EQ(d.s.execute("metadata.downloadPlaceNames", j(R"({"dataset":"x","base":"https://a/"})")).error().message(),
            "invalid parameters for `metadata.downloadPlaceNames`: `dataset` must be an absolute folder");
  EXPECT_EQ(d.s.execute("metadata.downloadPlaceNames", with_dataset(R"({"base":"http://example.com/"})", d.dataset.path()))
                .error()
                .message(),
            "invalid parameters for `metadata.downloadPlaceNames`: `base` must be an https:// address");
}

// The client and both folders are declared outside the block, so they outlive the session and can
// be examined afterwards. If the session didn't raise the flag, its join would never return and
// the test would hang.
TEST(PlaceNames, AStillRunningDownloadIsStoppedWithTheSession) {
  auto client = std::make_shared<FakeClient>();
  base::testing::TempDir served, dataset;
  client->served = served.path();
  write(served.path() / "cities15000.zip", fixture("stored.zip"));
  client->hold_on = "cities15000.zip";
  {
    Session s;
    s.place_names.client = client;
    ASSERT_TRUE(s.execute("metadata.downloadPlaceNames", with_dataset("{}", dataset.path())));
    // Never released: the session's end cancels the download and waits for it.
  }
  // One request even if the flag was raised before the thread got going, since the work checks it
  // only inside the client. The cancelled archive ends the run, so the other files aren't asked
  // for.
  EXPECT_EQ(client->asked.size(), 1u);
}

}  // namespace geocode_test
}  // namespace engine
