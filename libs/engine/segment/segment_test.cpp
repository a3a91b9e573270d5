/*
 * Checks the parts of the Segmenter that need no inference: the picture key, the reasons it gives
 * for not running, the conditions for a download, and one real download over TLS from a local
 * server. Each test takes a single Segmenter through a chain of states, changing its folder, file
 * list or mirrors between checks, so the order of statements matters. Downloads run in the
 * background and are observed through download_status.
 */
#include "engine/segment/segment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/sha256.hpp"
#include "base/testing.hpp"
#include "fetch/http.hpp"
#include "fetch/testing/certs.hpp"
#include "fetch/testing/server.hpp"

namespace segment_service_test {
namespace {

namespace fs = std::filesystem;
using engine::segment::Segmenter;

// Flattens the answer so that one EXPECT_EQ covers both the error kind and its text: "ok" and the
// path on success, else the kind's number, a space and the message.
std::string error_of(const Segmenter& g) {
  auto r = g.require_model();
  if (r) return "ok " + r->string();
  return std::to_string(static_cast<int>(r.error().kind())) + " " + r.error().message();
}

// Gives up after 60 seconds without reporting it, so a stuck download shows up in the expectations
// that follow rather than as a hang here.
void wait_until_stopped(Segmenter& g) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g.download_status().running && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The exact values hold the folding of the three inputs in place; a change in their order or
// mixing fails here. The second and third identities have the forms that source_identity builds.
TEST(SegmentService, PictureKeysFoldSettingsPhotoAndSource) {
  struct Case {
    std::uint64_t settings, photo;
    const char* identity;
    std::uint64_t key;
  };
  for (auto c : {Case{0, 0, "", 6636593384945525476ull}, Case{0x1234, 7, "demo:3", 8829365166352082382ull},
                 Case{~0ull, 1, "file:/a/b.jpg:42", 8183478534120497862ull}})
    EXPECT_EQ(engine::segment::picture_key(c.settings, c.photo, c.identity), c.key) << c.identity;
}

// The states build on each other: no folder, a folder without files, a running download, then all
// files present.
TEST(SegmentService, SaysWhyTheModelCannotRun) {
  base::testing::TempDir dir("segment-service");
  Segmenter g;
  const auto with_kind = std::to_string(static_cast<int>(engine::EngineError::Kind::WithKind));
  const auto message = std::to_string(static_cast<int>(engine::EngineError::Kind::Message));
  EXPECT_EQ(error_of(g), message + " no folder is set for the SAM 3 model");
  g.model_dir = dir.path() / "sam3";
  EXPECT_FALSE(g.installed());
  // The download is offered only where it can start: with an https mirror
  // and every file pinned by its digest; otherwise the files go in by hand.
  const std::string folder = (dir.path() / "sam3").string();
  const std::string by_hand = " The SAM 3 model is not installed. This build cannot download it: put "
                              "model.safetensors, vocab.json and merges.txt in " + folder + ".";
  const std::string offered = " The SAM 3 model is not installed. Download it (about 3.4 GB, SAM License (Meta)) "
                              "when Kessimbra Veloro offers it, with `segment.model.download {\"acknowledged\": "
                              "true}`, or put model.safetensors, vocab.json and merges.txt in " + folder + ".";
  struct Said {
    const char* mirrors;
    bool pinned;
    // A reference, so that the loop can tell which text a case names by comparing addresses.
    const std::string& text;
  };
  // Just the last case has both an https mirror and a digest. Dropping either one, or using plain
  // http, leads back to the text about placing the files by hand.
  for (const Said& c : {Said{nullptr, false, by_hand}, Said{"https://m.example", false, by_hand},
                        Said{nullptr, true, by_hand}, Said{"http://plain.example", true, by_hand},
                        Said{"https://m.example", true, offered}}) {
    base::testing::ScopedEnv env("OMBREVALIS_SAM3_MIRRORS", c.mirrors);
    g.files = engine::segment::model_files();
    // Entry 2 is the model file. Any 64 hex digits will do as a pin, since nothing is fetched in
    // this test.
    if (c.pinned) g.files[2].sha256 = std::string(64, 'a');
    EXPECT_EQ(g.can_download(), &c.text == &offered) << (c.mirrors ? c.mirrors : "no mirror") << c.pinned;
    EXPECT_EQ(error_of(g), with_kind + c.text) << (c.mirrors ? c.mirrors : "no mirror") << c.pinned;
  }
  // Takes the made-up digest away again, so the checks below start from the build's own file list.
  g.files = engine::segment::model_files();
  EXPECT_EQ(g.require_model().error().get_if<engine::errors::WithKind>()->kind, 1);
  struct Case {
    std::uint64_t done, total;
    const char* percent;
  };
  // 1999 of 2000 is 99.95 % and gives 99, so the share is cut, not rounded, and 100 appears only
  // at the end. A total of 0 gives 0 instead of a division by zero. The largest values give 1,
  // which fits a multiplication by 100 that saturates before the division.
  for (auto c : {Case{1999, 2000, "99"}, Case{5, 0, "0"}, Case{2000, 2000, "100"},
                 Case{~0ull, ~0ull, "1"}})
    EXPECT_EQ(engine::segment::downloading_message(c.done, c.total),
              std::string("The SAM 3 model is not installed yet: it is downloading (") + c.percent + " %).");
  // Writes the shared download state directly, so the progress message can be checked without a
  // thread or a server.
  g.downloader.shared->running = true;
  g.downloader.shared->done = 1999;
  g.downloader.shared->total = 2000;
  EXPECT_EQ(error_of(g), with_kind + " The SAM 3 model is not installed yet: it is downloading (99 %).");
  g.downloader.shared->running = false;
  fs::create_directories(*g.model_dir);
  // Empty files are enough here: installed() accepts them without their holding a real model.
  for (const char* f : {"model.safetensors", "vocab.json", "merges.txt"}) base::testing::write_file(*g.model_dir / f, "");
  EXPECT_TRUE(g.installed());
  EXPECT_EQ(error_of(g), "ok " + g.model_dir->string());
}

// start_download is called again after each condition is met, so the expected answer moves from
// the folder to the digest and then to the mirrors.
TEST(SegmentService, DownloadNeedsHttpsMirrorsAndAPinnedModel) {
  base::testing::TempDir dir("segment-service");
  base::testing::ScopedEnv env("OMBREVALIS_SAM3_MIRRORS", nullptr);
  engine::activity::Activity activity;
  Segmenter g;
  EXPECT_EQ(g.start_download(activity).error(), "no folder is set for the SAM 3 model");
  g.model_dir = dir.path() / "sam3";
  g.mirrors_file = dir.path() / "sam3-mirrors.txt";
  // This build pins no digest for the model file: with or without mirrors
  // the answer names only the step there is, the files by hand.
  const std::string by_hand = "this build cannot download the SAM 3 model: put model.safetensors, vocab.json and "
                              "merges.txt in " + g.model_dir->string() + " yourself (see docs/ai-masks.md)";
  EXPECT_EQ(g.start_download(activity).error(), by_hand);
  // A build whose model is pinned names the mirrors as the way to it.
  g.files[2].sha256 = std::string(64, 'a');
  EXPECT_EQ(g.start_download(activity).error(), engine::segment::no_mirrors_message());
  g.files = engine::segment::model_files();
  // Three refused starts have left the status in its idle form, without an error recorded in it.
  EXPECT_EQ(g.download_status().to_json(),
            json::parse(R"({"cancelled":false,"done":0,"error":null,"file":"","finished":false,"running":false,"total":0})")
                .value());
  base::testing::write_file(*g.mirrors_file, "http://plain.example/sam3\n# a comment\nhttps://tls.example/sam3/ # x\n");
  env.set("OMBREVALIS_SAM3_MIRRORS", "http://env.example https://env.example/m");
  // The http entries are dropped, the environment comes before the file, and the trailing slash
  // and the remark after # are gone.
  EXPECT_EQ(g.mirrors(), (std::vector<std::string>{"https://env.example/m", "https://tls.example/sam3"}));
  // Two usable mirrors change nothing while the model file has no digest.
  EXPECT_EQ(g.start_download(activity).error(), by_hand);
  EXPECT_FALSE(g.download_status().running);
  EXPECT_FALSE(g.cancel_download());
  EXPECT_TRUE(activity.list().empty());
  fs::create_directories(*g.model_dir);
  for (const char* f : {"model.safetensors", "vocab.json", "merges.txt"}) base::testing::write_file(*g.model_dir / f, "");
  // Success with the value false: the files are all there, so no download begins and it is no
  // error.
  EXPECT_EQ(g.start_download(activity), false);
}

TEST(SegmentService, DownloadsAPinnedSetInTheBackground) {
  using fetch::testing::pki;
  // Mirrors must be https, so the client has to accept the test authority whose set of
  // certificates the server below uses.
  fetch::http::testing::ExtraRoot root(pki().ca.cert);
  base::testing::TempDir dir("segment-service");
  const std::string model = "weights of a tiny model";
  fetch::testing::Server server(
      [&](fetch::testing::Connection& c) {
        std::string t = c.target();
        // The answer depends only on the end of the requested path, so the mirror's base address
        // does not matter.
        std::string body = t.ends_with("model.safetensors") ? model : t.ends_with("vocab.json") ? "{}" : "#version\n";
        c.send(fetch::testing::response(200, body));
      },
      fetch::testing::TlsServer{pki().leaf});
  base::testing::ScopedEnv env("OMBREVALIS_SAM3_MIRRORS", server.base().c_str());
  engine::activity::Activity activity;
  Segmenter g;
  g.model_dir = dir.path() / "sam3";
  g.files = engine::segment::model_files();
  // Size, limit and digest must describe the short text the server sends, or the download would be
  // refused.
  g.files[2].size = model.size();
  g.files[2].max_size = model.size();
  g.files[2].sha256 = base::sha256_hex(model);
  g.options.connect_timeout = std::chrono::milliseconds(5000);
  g.options.stall_timeout = std::chrono::milliseconds(5000);
  ASSERT_EQ(g.start_download(activity), true);
  wait_until_stopped(g);
  auto st = g.download_status();
  EXPECT_TRUE(st.finished) << st.to_json().as_object().size() << (st.error ? *st.error : "");
  EXPECT_FALSE(st.error);
  // The status still names a file after the end, here the model at entry 2.
  EXPECT_EQ(st.file, "model.safetensors");
  EXPECT_TRUE(g.installed());
  EXPECT_EQ(base::testing::read_file(*g.model_dir / "model.safetensors"), model);
  EXPECT_TRUE(activity.list().empty());
  // A wrong digest fails the download; a new start resets the state.
  fs::remove_all(*g.model_dir);
  // The server sends the same bytes as before, so the digest is the one thing that no longer fits.
  g.files[2].sha256 = base::sha256_hex("something else");
  // True again because the folder was removed above; with the files in place the answer would be
  // false.
  ASSERT_EQ(g.start_download(activity), true);
  wait_until_stopped(g);
  st = g.download_status();
  EXPECT_FALSE(st.finished);
  EXPECT_FALSE(st.cancelled);
  ASSERT_TRUE(st.error);
  // The rejected model must not end up where installed() would count it.
  EXPECT_FALSE(g.installed());
}

}  // namespace
}  // namespace segment_service_test
