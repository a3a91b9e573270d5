/*
 * Exercises the download registries for face models and denoise models, from the start of a
 * transfer to its outcome, along with the wording of failures. Tests that need real bytes run
 * against a local server that sends kModel or cuts its answer short; tests that need a transfer
 * held at a chosen point swap in Held through set_transfer_for_testing. Because start hands the
 * work to a thread, tests settle the registry before they read an outcome, and poll the activity
 * list separately where its entry may go later. Others place outcomes by hand with set_outcome and
 * need no transfer.
 */
#include "engine/downloads/registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/sha256.hpp"
#include "base/testing.hpp"
#include "engine/downloads/face_download.hpp"
#include "engine/downloads/model_download.hpp"
#include "faces/catalog/catalog.hpp"
#include "fetch/http.hpp"
#include "fetch/testing/server.hpp"

namespace engine {
namespace registry_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fetch::testing::Connection;
using fetch::testing::Server;

// The length comes back as the pinned size, as the Running{5000, 5000} state and as the activity
// total, so a new length here needs new numbers in those checks.
const std::string kModel(5000, 'm');

// Digest and size are those of kModel, so a server that sends kModel passes verification. Tests
// with a swapped transfer can give a made-up address, since nothing connects to it.
faces::known::Download face(const std::string& base, std::string id = "sface") {
  return {std::move(id), base + "/models/f.onnx", "f.onnx", base::sha256_hex(kModel), kModel.size()};
}
denoise_core::known::Download denoise(const std::string& base) {
  return {"dn", base + "/d.bin", "d.bin", base::sha256_hex(kModel), kModel.size()};
}

// settle: waits until no entry is running (by the clock: a busy machine
// is waited for).
template <typename R>
void settle(const R& registry) {
  // After 60 seconds the wait ends without failing the test, so the checks that follow settle must
  // catch an entry that is still running.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (registry.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

Server serving(const std::string& body) {
  // The handler holds its own copy of the body, because it is called after serving has returned.
  return Server([body](Connection& c) {
    c.send(fetch::testing::response(200, body));
    c.close_clean();
  });
}

// A transfer that waits for its release (or, when `heed`, for the flag).
struct Held {
  // Both flags are shared with the returned function, so a transfer thread that outlives this
  // struct can still read and write them.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // The function reports 999999 bytes once, far beyond the pinned 5000, and then waits. With
  // `heed` false the cancel flag does not end the wait, like a transfer stuck in a call, and the
  // test has to set release.
  downloads::Transfer transfer(bool heed) const {
    return [release = release, ended = ended, heed](const fs::path&, const fetch::Options&, const fetch::Flag& cancel,
                                                    const fetch::ProgressFn& progress)
               -> std::expected<void, fetch::DownloadError> {
      progress(fetch::Progress{"f.onnx", "", 999999, 999999});
      while (!release->load() && !(heed && cancel->load())) std::this_thread::sleep_for(2ms);
      // Set before the return, so it is already true when the registry learns that the transfer is
      // over.
      ended->store(true);
      // The flag decides the result even when release ended the wait: a released transfer still
      // reports cancelled if the flag was set meanwhile.
      if (cancel->load()) return std::unexpected(fetch::DownloadError::cancelled());
      return {};
    };
  }
};

TEST(Registries, AFaceModelDownloadsIntoTheDownloadFolder) {
  Server server = serving(kModel);
  base::testing::TempDir models;
  activity::Activity activity;
  face_download::Downloads d;
  ASSERT_TRUE(d.start(face(server.base()), models.path(), activity, "SFace"));
  settle(d);
  const fs::path file = models.path() / ".downloads" / "f.onnx";
  ASSERT_EQ(d.snapshot().size(), 1u);
  EXPECT_EQ(d.snapshot()[0].second, face_download::State(face_download::Done{file, base::sha256_hex(kModel)}));
  EXPECT_EQ(d.finished(), (std::vector<face_download::Downloads::Finished>{{"sface", file, base::sha256_hex(kModel)}}));
  EXPECT_EQ(base::testing::read_file(file), kModel);
  // 23 characters are the method with its blank (4), the path (14) and " HTTP" (5), which leaves
  // the protocol version out of the comparison.
  EXPECT_EQ(server.requests().at(0).substr(0, 23), "GET /models/f.onnx HTTP");
  // The activity entry goes with the thread.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!activity.list().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(activity.list().empty());
  // A new start replaces the Done entry; the complete file ends it at once.
  ASSERT_TRUE(d.start(face(server.base()), models.path(), activity, "SFace"));
  settle(d);
  EXPECT_EQ(d.finished().size(), 1u);
  // Still one request: the second start was met by the file in the folder, without asking the
  // server again.
  EXPECT_EQ(server.requests().size(), 1u);
  d.staged_file_used(models.path() / ".downloads" / "." / ".." / ".downloads" / "f.onnx");
  EXPECT_EQ(d.finished().size(), 1u);  // compared component by component, not resolved
  d.staged_file_used(file);
  EXPECT_TRUE(d.snapshot().empty());
  // Using a staged file drops the entry but leaves the file alone, whereas discarding a Done entry
  // deletes it, as DiscardByState checks.
  EXPECT_TRUE(fs::exists(file));
}

// A catalogue entry's address is fetched as it is written, and the file
// waits in the download folder under the name derived from the address.
TEST(Registries, ACatalogueAddressIsFetchedAsWritten) {
  // The server below presents a leaf certificate from the same test PKI, so its CA is registered
  // before a download connects.
  fetch::http::testing::ExtraRoot root(fetch::testing::pki().ca.cert);
  Server server(
      [](Connection& c) {
        c.send(fetch::testing::response(200, kModel));
        c.close_clean();
      },
      fetch::testing::TlsServer{fetch::testing::pki().leaf});
  const std::string base = server.base();
  struct Row {
    std::string path;  // as written after the server's address
    std::string staged;
  };
  // The staged name drops the percent sign and the query and ends in .onnx, so model.bin waits as
  // model.onnx. The request must still carry the path exactly as in the first column.
  const Row rows[] = {
      {"/models/arcface_r50.onnx", "arcface_r50.onnx"},
      {"/models/my%20model.onnx", "my20model.onnx"},
      {"/models/model.bin", "model.onnx"},
      {"/get/r50.onnx?download=1&rev=2", "r50.onnx"},
  };
  std::string elements;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The ids are m0, m1 and so on by row number, and the comma goes before each element but the
    // first, which keeps the JSON valid.
    elements += std::string(i ? ", " : "") + R"({"id": "m)" + std::to_string(i) +
                R"(", "name": "N", "version": "1", "role": "embedder", "output": {"kind": "embedding", "dim": 8}, )" +
                R"("sha256": ")" + base::sha256_hex(kModel) + R"(", "sizeBytes": )" + std::to_string(kModel.size()) +
                R"(, "url": ")" + base + rows[i].path + R"("})";
  }
  const auto catalog = faces::catalog::parse(R"({"models": [)" + elements + "]}");
  // The loop below pairs entries[i] with rows[i], so one rejected element would shift or overrun
  // the pairs; the first parse error is printed to show why.
  ASSERT_EQ(catalog.entries.size(), std::size(rows)) << (catalog.errors.empty() ? "" : catalog.errors[0]);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Folder and registry are new for each row, so finished() holds this row's entry alone. The
    // server is shared, and its request count therefore grows by one per row.
    base::testing::TempDir models;
    activity::Activity activity;
    face_download::Downloads d;
    const auto record = catalog.entries[i].download();
    ASSERT_TRUE(record);
    ASSERT_TRUE(d.start(*record, models.path(), activity, "N"));
    settle(d);
    const fs::path staged = models.path() / ".downloads" / rows[i].staged;
    EXPECT_EQ(d.finished(), (std::vector<face_download::Downloads::Finished>{
                                {"m" + std::to_string(i), staged, base::sha256_hex(kModel)}}))
        << rows[i].path;
    EXPECT_EQ(base::testing::read_file(staged), kModel) << rows[i].path;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_TRUE(requests.back().starts_with("GET " + rows[i].path + " HTTP/1.1\r\n")) << requests.back();
  }
}

TEST(Registries, ARunningDownloadIsListedWithItsActivityAndCannotStartTwice) {
  base::testing::TempDir models;
  activity::Activity activity;
  face_download::Downloads d;
  Held held;
  d.set_transfer_for_testing(held.transfer(true));
  ASSERT_TRUE(d.start(face("https://m.example"), models.path(), activity, "SFace"));
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Entry [0] is read straight after start, which relies on start listing the entry before it
  // returns. The loop then waits for the thread's first progress report.
  while (d.snapshot()[0].second != face_download::State(face_download::Running{5000, 5000}) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  // Progress beyond the pinned size is published as the size.
  EXPECT_EQ(d.snapshot()[0].second, face_download::State(face_download::Running{5000, 5000}));
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.start(face("https://m.example"), models.path(), activity, "SFace").error(),
            "that model is already downloading");
  const auto tasks = activity.list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].kind, "download");
  EXPECT_EQ(tasks[0].label, "Downloading model");
  EXPECT_EQ(tasks[0].detail, "SFace");
  EXPECT_EQ(tasks[0].unit, activity::Unit::bytes);
  EXPECT_EQ(tasks[0].total, 5000u);
  EXPECT_TRUE(tasks[0].cancellable);
  // Cancelling the activity entry stops the download; the entry is then hidden.
  ASSERT_TRUE(activity.cancel(tasks[0].id));
  settle(d);
  EXPECT_TRUE(d.snapshot().empty());
  EXPECT_TRUE(d.finished().empty());
  // A cancelled entry is hidden from the listings but still held, so the first discard finds it
  // and the second finds nothing.
  EXPECT_TRUE(d.discard("sface"));
  EXPECT_FALSE(d.discard("sface"));
}

TEST(Registries, DiscardByState) {
  base::testing::TempDir models;
  activity::Activity activity;
  model_download::Downloads d;
  Held held;
  d.set_transfer_for_testing(held.transfer(true));
  EXPECT_FALSE(d.discard("none"));
  ASSERT_TRUE(d.start(denoise("https://m.example"), models.path(), activity, "Denoise"));
  fs::create_directories(models.path() / ".downloads");
  // Held writes no file, so a partial one is planted by hand for the discard to clean up.
  base::testing::write_file(models.path() / ".downloads" / "d.bin.part", "half");
  // Discarding a running download answers true at once; the checks on the entry and the partial
  // file wait until the thread has ended.
  EXPECT_TRUE(d.discard("dn"));
  settle(d);
  EXPECT_TRUE(d.snapshot().empty());
  EXPECT_FALSE(fs::exists(models.path() / ".downloads" / "d.bin.part"));
  const fs::path file = models.path() / "x.bin";
  base::testing::write_file(file, "x");
  // The file lies outside the download folder, so the discard below has to go by the path in the
  // Done state and not by a name in .downloads.
  d.set_outcome("done", model_download::Done{file, "s"});
  d.set_outcome("installed", model_download::Installed{});
  d.set_outcome("installing", model_download::Installing{});
  EXPECT_FALSE(d.running());  // installing is not running
  EXPECT_TRUE(d.discard("done"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(d.discard("installed"));
  // The answer is true here as well, but an entry that is being installed stays listed, as the
  // next checks show.
  EXPECT_TRUE(d.discard("installing"));
  ASSERT_EQ(d.snapshot().size(), 1u);
  EXPECT_EQ(d.snapshot()[0].first, "installing");
  EXPECT_TRUE(activity.list().empty());  // set_outcome makes no activity entry
}

TEST(Registries, ListingsComeSortedByIdBytes) {
  face_download::Downloads d;
  // The order is by unsigned bytes: Z (0x5A) comes before a (0x61), a- before ab because 0x2D is
  // below 0x62, and the two-byte character last because 0xC3 is above the ASCII letters.
  for (const std::string id : {"b", "ab", "a", "\xC3\xA9", "Z", "a-"}) d.set_outcome(id, face_download::Installed{});
  // This id is missing from the expected list, since cancelled entries are not shown.
  d.set_outcome("c", face_download::Cancelled{});
  d.set_outcome("d2", face_download::Done{"/x/2", "s"});
  d.set_outcome("d1", face_download::Done{"/x/1", "s"});
  std::vector<std::string> ids;
  for (const auto& [id, state] : d.snapshot()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Z", "a", "a-", "ab", "b", "d1", "d2", "\xC3\xA9"}));
  ASSERT_EQ(d.finished().size(), 2u);
  EXPECT_EQ(d.finished()[0].id, "d1");
  EXPECT_EQ(downloads::published(downloads::Installing{}), "installing");
}

TEST(Registries, AFailedTransferKeepsOrDeletesItsPartialFile) {
  // Every answer cut short: the partial file stays after each attempt.
  Server server([](Connection& c) { c.send(fetch::testing::response(200, kModel).substr(0, 1000)); });
  // The same broken transfer goes through both registries, because they differ in what follows:
  // the face registry deletes the partial file, the model registry keeps it.
  for (const bool faces : {true, false}) {
    base::testing::TempDir models;
    activity::Activity activity;
    std::string error;
    if (faces) {
      face_download::Downloads d;
      ASSERT_TRUE(d.start(face(server.base()), models.path(), activity, "SFace"));
      settle(d);
      // The text is copied out because the registry ends with this block.
      error = std::get<face_download::Failed>(d.snapshot().at(0).second).error;
    } else {
      model_download::Downloads d;
      ASSERT_TRUE(d.start(denoise(server.base()), models.path(), activity, "Denoise"));
      settle(d);
      error = std::get<model_download::Failed>(d.snapshot().at(0).second).error;
    }
    const std::string file = faces ? "f.onnx" : "d.bin";
    EXPECT_EQ(fs::exists(models.path() / ".downloads" / (file + ".part")), !faces);
    EXPECT_FALSE(fs::exists(models.path() / ".downloads" / file));
    EXPECT_TRUE(error.starts_with("could not download the model (" + server.base())) << error;
    EXPECT_TRUE(error.ends_with("): check the internet connection, or get the file from its page and add it yourself"))
        << error;
  }
}

TEST(Registries, FailureTextsAreCutAtThreeHundredCharactersAtAWord) {
  fetch::DownloadError e;
  e.kind = fetch::DownloadError::Kind::Failed;
  e.file = "f";
  // The two failures together run past 300 characters, and the limit falls inside the second one.
  // That is a single long word, so it goes entirely, with the separator before it, and the 200
  // letters remain.
  e.failures = {std::string(200, 'a'), ""};
  for (int i = 0; i < 150; ++i) e.failures[1] += "\xC3\xA9";  // two bytes each
  EXPECT_EQ(downloads::failure_text(e), "could not download the model (" + std::string(200, 'a') +
                                            "…): check the internet connection, or get the file from its page and "
                                            "add it yourself");
  // Cut between words: the word the limit falls in goes.
  std::string words;
  while (words.size() < 320) words += "stalled ";
  e.failures = {words};
  const std::string text = downloads::failure_text(e);
  EXPECT_TRUE(text.starts_with("could not download the model (stalled stalled")) << text;
  EXPECT_NE(text.find(" stalled…): check"), std::string::npos) << text;
  // A single word longer than the limit is cut at the limit.
  e.failures = {std::string(400, 'b')};
  EXPECT_EQ(downloads::failure_text(e), "could not download the model (" + std::string(300, 'b') +
                                            "…): check the internet connection, or get the file from its page and "
                                            "add it yourself");
  // An invalid download has its own prefix and gets no advice about the connection.
  EXPECT_EQ(downloads::failure_text(fetch::DownloadError::invalid("invalid file size or SHA-256")),
            "invalid download: invalid file size or SHA-256");
}

// The text names each source once for its attempts in a row, and ends with
// what to do about the way the last attempt failed.
TEST(Registries, FailureTextsSayTheCauseOnce) {
  const std::string src = "https://m.example/models";
  const std::string digest = "the file is damaged or not the official one (SHA-256 " + std::string(64, '0') + ")";
  // Equal failures in a row become one with a count, different ones from one source are joined by
  // "then", and a new source starts after a semicolon. In the last case the final failure is a
  // refused connection, so the advice is about the connection although the first was an incomplete
  // file.
  const struct {
    std::vector<std::string> failures;
    std::string want;
  } cases[] = {
      {{src + ": stalled", src + ": stalled", src + ": stalled"},
       "could not download the model (" + src +
           ": stalled (3 attempts)): check the internet connection, or get the file from its page and add it "
           "yourself"},
      {{src + ": " + digest},
       "could not download the model (" + src + ": " + digest +
           "): the file that arrived is damaged or not the official one: try again later, or get the file from its "
           "page and add it yourself"},
      {{src + ": not found (HTTP 404)"},
       "could not download the model (" + src +
           ": not found (HTTP 404)): the file is no longer at its address: get the file from its page and add it "
           "yourself"},
      {{src + ": the server's file has the wrong size (12 bytes)"},
       "could not download the model (" + src +
           ": the server's file has the wrong size (12 bytes)): the server does not offer the expected file: get "
           "the file from its page and add it yourself"},
      {{src + ": incomplete (10 of 20 bytes)", src + ": stalled", "https://b.example: connection refused"},
       "could not download the model (" + src +
           ": incomplete (10 of 20 bytes), then stalled; https://b.example: connection refused): check the internet "
           "connection, or get the file from its page and add it yourself"},
  };
  for (const auto& c : cases) {
    fetch::DownloadError e;
    e.kind = fetch::DownloadError::Kind::Failed;
    e.file = "f";
    e.failures = c.failures;
    EXPECT_EQ(downloads::failure_text(e), c.want);
  }
}

TEST(Registries, ARecordWithoutSizeOrDigestFails) {
  base::testing::TempDir models;
  activity::Activity activity;
  face_download::Downloads d;
  auto record = face("https://m.example");
  // The digest stays valid, so the zero size alone causes the failure. It shows up in the entry,
  // not in the result of start.
  record.size = 0;
  ASSERT_TRUE(d.start(record, models.path(), activity, "SFace"));
  settle(d);
  EXPECT_EQ(std::get<face_download::Failed>(d.snapshot().at(0).second).error,
            "invalid download: invalid file size or SHA-256");
}

TEST(Registries, AFolderThatCannotBeMadeRefusesTheStart) {
  base::testing::TempDir models;
  // A regular file stands where the parent folder should be, so .downloads cannot be created below
  // it.
  base::testing::write_file(models.path() / "file", "x");
  activity::Activity activity;
  face_download::Downloads d;
  const auto r = d.start(face("https://m.example"), models.path() / "file", activity, "SFace");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not create the download folder: ")) << r.error();
  // A refused start leaves neither a registry entry nor an activity entry behind.
  EXPECT_TRUE(d.snapshot().empty());
  EXPECT_TRUE(activity.list().empty());
}

TEST(Registries, ADroppedRegistryWaitsAboutASecondForATransferThatIgnoresTheFlag) {
  base::testing::TempDir models;
  activity::Activity activity;
  Held held;
  const auto start = std::chrono::steady_clock::now();
  {
    // The registry alone lives in this block; the activity list and the flags are read after its
    // destructor has run.
    face_download::Downloads d;
    d.set_transfer_for_testing(held.transfer(false));
    ASSERT_TRUE(d.start(face("https://m.example"), models.path(), activity, "SFace"));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // The destructor came back while the transfer was still waiting, so it gave up on the thread
  // instead of joining it to the end.
  EXPECT_FALSE(held.ended->load());
  held.release->store(true);
  // The thread owns what it touches and ends by itself.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!activity.list().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(held.ended->load());
  EXPECT_TRUE(activity.list().empty());
}

}  // namespace
}  // namespace registry_test
}  // namespace engine
