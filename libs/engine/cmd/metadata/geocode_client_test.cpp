// The place-name download through the program's own HTTPS client, against
// a local server: what `metadata.downloadPlaceNames` installs, and that a
// refused certificate or a cut archive installs nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/testing.hpp"
#include "engine/cmd/metadata/geocode.hpp"
#include "engine/session/session.hpp"
#include "fetch/testing/certs.hpp"
#include "fetch/testing/server.hpp"
#include "json/json.hpp"

namespace engine {
namespace geocode_client_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cmd::geocode::DownloadOutcome;
using fetch::testing::Connection;
using fetch::testing::Server;

std::string fixture(std::string_view name) {
  return base::testing::read_file(base::testing::source_dir() / "libs/geocode/testdata" / name);
}

// dump: a GeoNames dump server; `cut` sends half of the archive only.
Server::Handler dump(bool cut) {
  // Unknown paths leave the body empty and get a 404. With `cut`, half of the whole reply is sent,
  // and the orderly close at the end is skipped.
  return [cut](Connection& c) {
    const std::string target = c.target();
    std::string body;
    if (target == "/dump/cities15000.zip") body = fixture("stored.zip");
    if (target == "/dump/admin1CodesASCII.txt") body = "FR.11\tIle-de-France\n";
    if (target == "/dump/countryInfo.txt") body = "FR\tFRA\t250\tFR\tFrance\n";
    if (body.empty()) return c.send(fetch::testing::response(404, ""));
    const std::string reply = fetch::testing::response(200, body);
    if (cut && target.ends_with(".zip")) return c.send(reply.substr(0, reply.size() / 2));
    c.send(reply);
    c.close_clean();
  };
}

// Members are destroyed in reverse order, so the session goes first and stops its download thread
// before the dataset folder is deleted.
struct Place {
  base::testing::TempDir dataset;
  Session s;
  std::optional<DownloadOutcome> download(const std::string& base) {
    json::Object p;
    p.insert_or_assign("base", base);
    p.insert_or_assign("dataset", dataset.path().string());
    auto r = s.execute("metadata.downloadPlaceNames", json::Value(std::move(p)));
    // A refused start is returned as a failed outcome, so callers check one type for both kinds of
    // error.
    if (!r) return DownloadOutcome{DownloadOutcome::Kind::Failed, 0, r.error().message()};
    // After 60 seconds the wait gives up; no outcome is stored then, and the caller's ASSERT_TRUE
    // reports it.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (s.place_names.downloading() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return s.place_names.take_outcome();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dataset.path())) {
      if (!e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());  // not the staging folder
    }
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Covers the real client from the command to the installed files. The 200 is the number of places
// in stored.zip, and the three requests show that each file was fetched once, without a retry.
TEST(PlaceNamesOverHttp, TheThreeFilesAreInstalledFromALocalServer) {
  Server server(dump(false));
  Place run;
  const auto outcome = run.download(server.base() + "/dump/");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (DownloadOutcome{DownloadOutcome::Kind::Places, 200, {}}));
  EXPECT_EQ(run.files(), (std::vector<std::string>{"admin1CodesASCII.txt", "cities15000.txt", "countryInfo.txt"}));
  json::Object p;
  p.insert_or_assign("dataset", run.dataset.path().string());
  const auto status = run.s.execute("metadata.placeNamesStatus", json::Value(std::move(p)));
  ASSERT_TRUE(status);
  // The outcome was already taken by `download`, yet the status still reports it, because taking
  // it empties only the pending copy.
  EXPECT_EQ(json::to_text(*status->find("lastDownload")), R"({"places":200})");
  EXPECT_EQ(server.requests().size(), 3u);
}

// Both servers fail on the archive, the first file fetched, so the dataset folder must stay free
// of installed files.
TEST(PlaceNamesOverHttp, ARefusedCertificateOrACutArchiveInstallsNothing) {
  Server self_signed(dump(false), fetch::testing::TlsServer{fetch::testing::make_self_signed({})});
  Server cutting(dump(true));
  struct Case {
    std::string name;
    std::string base;
    std::string says;
  };
  const Case cases[] = {
      {"self-signed", self_signed.base() + "/dump/", "secure connection failed: self-signed certificate"},
      {"cut", cutting.base() + "/dump/", "the connection closed before the end of the file"},
  };
  for (const Case& c : cases) {
    // A new session and folder for each case, so nothing from the one before can be found here.
    Place run;
    const auto outcome = run.download(c.base);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->kind, DownloadOutcome::Kind::Failed) << c.name;
    // Searched for rather than compared, because the client's text is wrapped in a longer message
    // for the user.
    EXPECT_NE(outcome->message.find(c.says), std::string::npos) << c.name << ": " << outcome->message;
    EXPECT_TRUE(run.files().empty()) << c.name;
  }
  // All three requests are for the archive: when it fails, the optional files are never asked for.
  EXPECT_EQ(cutting.requests().size(), 3u);  // three attempts
}

}  // namespace
}  // namespace geocode_client_test
}  // namespace engine
