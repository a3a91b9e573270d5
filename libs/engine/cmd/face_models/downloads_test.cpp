// The known face models fetched from their pinned addresses, as a user
// would fetch them: a local HTTPS server stands in for the model
// repository and serves files the test makes, under a table of known models
// pinned to those files' sizes and digests. A download is checked, installed
// and chosen; a file of the wrong size or digest leaves nothing installed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/sha256.hpp"
#include "base/testing.hpp"
#include "engine/cmd/face_detect/testing.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/session/testing.hpp"
#include "faces/known.hpp"
#include "faces/testing/embedder_net.hpp"
#include "faces/testing/yunet2023_net.hpp"
#include "faces/testing/yunet_net.hpp"
#include "fetch/http.hpp"
#include "fetch/testing/server.hpp"
#include "json/json.hpp"

namespace engine {
namespace face_downloads_test {
namespace {

using engine::testing::j;
namespace fs = std::filesystem;
namespace fm = cmd::face_models;
using fetch::testing::Connection;
using fetch::testing::Server;

constexpr std::string_view kYuNetPath =
    "/opencv/opencv_zoo/raw/f12e12798e8314f7c074a6656816c048dcc95b7a/models/face_detection_yunet/"
    "face_detection_yunet_2023mar.onnx";
constexpr std::string_view kSFacePath =
    "/opencv/opencv_zoo/raw/ba91a3b91d00d76e86540d4013f944bd6b514e39/models/face_recognition_sface/"
    "face_recognition_sface_2021dec.onnx";

// The repository: each pinned path answers with its file, anything else 404.
struct Repository {
  std::string detector = faces::testing::red_dot_detector();
  std::int64_t detector_side = 64;  // the detector's input, pinned in the table
  std::string embedder = faces::testing::embedder_net();
  fetch::http::testing::ExtraRoot root{fetch::testing::pki().ca.cert};
  Server server{
      [this](Connection& c) {
        const std::string target = c.target();
        if (target == kYuNetPath) c.send(fetch::testing::response(200, detector));
        else if (target == kSFacePath) c.send(fetch::testing::response(200, embedder));
        else c.send(fetch::testing::response(404, "no"));
        c.close_clean();
      },
      fetch::testing::TlsServer{fetch::testing::pki().leaf}};

  // table: the built-in table pinned to these files: their sizes and
  // digests, unless a test spoils one, at this server's addresses; the
  // detector's input is the served network's.
  faces::known::Table table(std::int64_t size_off = 0, bool spoil_digest = false) const {
    faces::known::Table t = faces::known::builtin();
    const auto pin = [&](faces::manifest::ModelManifest& m, const std::string& bytes) {
      m.sha256 = spoil_digest ? std::string(64, 'a') : base::sha256_hex(bytes);
      m.size_bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(bytes.size()) + size_off);
    };
    pin(t.models[0], detector);
    t.models[0].input.width = t.models[0].input.height = detector_side;
    pin(t.models[1], embedder);
    t.models[1].output.v = faces::manifest::Embedding{8};
    t.files[0].url = server.base() + std::string(kYuNetPath);
    t.files[1].url = server.base() + std::string(kSFacePath);
    return t;
  }
};

struct Library {
  base::testing::TempDir dir{"face-downloads"};
  fs::path models = dir / "models";
  Session s;
  Library() {
    s.with_fs();
    s.face_model_dir = models.string();
    fs::create_directories(models);
    cmd::face_detect::testing::paint(dir / "two.png", {{16, 16}, {40, 40}});
    auto photo = catalog::testing::photo(1, (dir / "two.png").string());
    photo.format = "PNG";
    photo.file_size = fs::file_size(dir / "two.png");
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{photo});
    s.selection.ids = {engine::testing::P(1)};
    s.selection.active = engine::testing::P(1);
  }
  std::string run(std::string_view id, std::string_view params) {
    return engine::testing::result_text(s.execute(id, j(params)));
  }
  // downloaded: starts the download and lists it once it has ended.
  std::string downloaded(std::string_view id) {
    const std::string started = run("faces.models.download", R"({"acknowledged":true,"id":")" + std::string(id) + "\"}");
    if (started.starts_with("error")) return started;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.face_downloads.running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return run("faces.models.downloads", "{}");
  }
};

TEST(FaceModelDownloads, PinnedModelsAreFetchedCheckedInstalledAndChosen) {
  Repository repo;
  faces::known::ScopedTable pinned(repo.table());
  Library lib;
  // Before: no detector, and the detector's row offers its download.
  EXPECT_TRUE(lib.run("faces.detect", "{}").starts_with(
      "error: finding faces needs the YuNet face detector"));
  const auto listed = lib.s.execute("faces.models.list", j("{}"));
  EXPECT_EQ(json::to_text(*listed->find("models")->as_array().at(0).find("downloadHost")), "\"127.0.0.1:" +
            std::to_string(repo.server.port()) + "\"");
  EXPECT_EQ(lib.downloaded("yunet-2023mar"),
            R"({"downloads":[{"from":"127.0.0.1:)" + std::to_string(repo.server.port()) +
                R"(","id":"yunet-2023mar","state":"installed"}],"running":false})");
  ASSERT_EQ(repo.server.requests().size(), 1u);
  EXPECT_TRUE(repo.server.requests()[0].starts_with("GET " + std::string(kYuNetPath) + " HTTP/1.1\r\n"));
  const fs::path dir = lib.models / "yunet-2023mar";
  EXPECT_EQ(base::testing::read_file(dir / "model.onnx"), repo.detector);
  EXPECT_TRUE(fs::exists(dir / "face-model.json") && fs::exists(dir / "installed.json"));
  EXPECT_TRUE(fs::is_empty(lib.models / ".downloads"));
  // Faces are found with it in the test picture.
  const auto found = lib.s.execute("faces.detect", j(R"({"ids":[1]})"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(json::to_text(*found->find("detector")), "\"YuNet 2023mar\"");
  EXPECT_EQ(found->find("photos")->as_array().at(0).find("faces")->as_array().size(), 2u);
  // Downloaded again only once its file cannot be used (a weight changed
  // in place): then it is fetched, and replaces the changed file.
  EXPECT_EQ(lib.run("faces.models.download", R"({"acknowledged":true,"id":"yunet-2023mar"})"),
            "error: invalid parameters for `faces.models.download`: that model is already installed");
  std::string changed = repo.detector;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
  base::testing::write_file(dir / "model.onnx", changed);
  EXPECT_TRUE(lib.run("faces.detect", R"({"ids":[1]})").starts_with("error: the installed YuNet file has changed"));
  EXPECT_EQ(lib.downloaded("yunet-2023mar"),
            R"({"downloads":[{"from":"127.0.0.1:)" + std::to_string(repo.server.port()) +
                R"(","id":"yunet-2023mar","state":"installed"}],"running":false})");
  EXPECT_EQ(base::testing::read_file(dir / "model.onnx"), repo.detector);
  EXPECT_TRUE(lib.s.execute("faces.detect", j(R"({"ids":[1]})")));
  // The recogniser: fetched, installed, chosen and switched on.
  EXPECT_EQ(lib.downloaded("sface-2021dec"),
            R"({"downloads":[{"from":"127.0.0.1:)" + std::to_string(repo.server.port()) +
                R"(","id":"sface-2021dec","state":"installed"},{"from":"127.0.0.1:)" +
                std::to_string(repo.server.port()) + R"(","id":"yunet-2023mar","state":"installed"}],"running":false})");
  EXPECT_EQ(fm::read_settings(lib.models), (fm::FaceSettings{true, "sface-2021dec"}));
  EXPECT_EQ(base::testing::read_file(lib.models / "sface-2021dec/model.onnx"), repo.embedder);
  // AuraFace has nothing pinned: no download.
  EXPECT_EQ(lib.run("faces.models.download", R"({"acknowledged":true,"id":"auraface-v1"})"),
            "error: invalid parameters for `faces.models.download`: Kessimbra Veloro has no download for that model: "
            "get the file from its page, then add it");
}

// A download that cannot start (its folder cannot be made) is no fault of
// the parameters: the answer names why, and nothing is left running.
TEST(FaceModelDownloads, ADownloadThatCannotStartIsNotCalledInvalidParameters) {
  Repository repo;
  faces::known::ScopedTable pinned(repo.table());
  Library lib;
  base::testing::write_file(lib.models / ".downloads", "a file where the download folder goes");
  const std::string answer = lib.run("faces.models.download", R"({"acknowledged":true,"id":"yunet-2023mar"})");
  EXPECT_TRUE(answer.starts_with("error: could not create the download folder: ")) << answer;
  EXPECT_FALSE(lib.s.face_downloads.running());
  EXPECT_TRUE(repo.server.requests().empty());
}

// A detector laid out as the released YuNet 2023mar (its operators, its
// export's shape arithmetic, its names, its 640 × 640 input), served at the
// pinned address with the pinned size and digest: fetched, installed, and
// faces are found with it.
TEST(FaceModelDownloads, TheReleasedYunetsLayoutAtItsPinnedSizeAndDigestInstallsAndFindsFaces) {
  Repository repo;
  repo.detector = faces::testing::yunet_2023mar_net(640, 7, 3.0f);
  repo.detector_side = 640;
  faces::known::ScopedTable pinned(repo.table());
  Library lib;
  EXPECT_EQ(lib.downloaded("yunet-2023mar"),
            R"({"downloads":[{"from":"127.0.0.1:)" + std::to_string(repo.server.port()) +
                R"(","id":"yunet-2023mar","state":"installed"}],"running":false})");
  EXPECT_TRUE(base::testing::read_file(lib.models / "yunet-2023mar/model.onnx") == repo.detector);
  const auto found = lib.s.execute("faces.detect", j(R"({"ids":[1]})"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(json::to_text(*found->find("detector")), "\"YuNet 2023mar\"");
  EXPECT_FALSE(found->find("photos")->as_array().at(0).find("faces")->as_array().empty());
}

TEST(FaceModelDownloads, AFileOfTheWrongSizeOrDigestLeavesNothingInstalled) {
  Repository repo;
  struct Case {
    const char* what;
    std::int64_t size_off;
    bool spoil_digest;
    std::string reason;  // what the failure says of the file
  };
  const Case cases[] = {
      {"one byte more pinned", 1, false, "the server's file has the wrong size (" + std::to_string(repo.detector.size())},
      {"one byte less pinned", -1, false, "the server's file has the wrong size (" + std::to_string(repo.detector.size())},
      {"another digest pinned", 0, true, "the file is damaged or not the official one (SHA-256 "},
  };
  for (const Case& c : cases) {
    faces::known::ScopedTable pinned(repo.table(c.size_off, c.spoil_digest));
    Library lib;
    const auto listing = json::parse(lib.downloaded("yunet-2023mar"));
    ASSERT_TRUE(listing) << c.what;
    const auto& row = listing->find("downloads")->as_array().at(0);
    EXPECT_EQ(json::to_text(*row.find("state")), "\"failed\"") << c.what;
    const std::string error = *row.find("error")->if_string();
    EXPECT_TRUE(error.starts_with("could not download the model (")) << c.what << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_TRUE(fm::installed_models(lib.models).empty()) << c.what;
    EXPECT_FALSE(fs::exists(lib.models / "yunet-2023mar")) << c.what;
    EXPECT_TRUE(fs::is_empty(lib.models / ".downloads")) << c.what;  // no file, no partial file
    EXPECT_TRUE(lib.run("faces.detect", "{}").starts_with(
        "error: finding faces needs the YuNet face detector"))
        << c.what;
  }
}

}  // namespace
}  // namespace face_downloads_test
}  // namespace engine
