// The denoise.* commands through the session, on a library folder and
// models the test makes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/sha256.hpp"
#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "denoise_core/hash.hpp"
#include "denoise_core/known.hpp"
#include "denoise_core/testing.hpp"
#include "denoise_core/product.hpp"
#include "engine/media/render_job.hpp"
#include "engine/cmd/command.hpp"
#include "engine/denoise/service.hpp"
#include "engine/denoise/testing.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "faces/testing/onnx_writer.hpp"
#include "json/json.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"

namespace denoise_commands_test {

namespace fs = std::filesystem;
namespace d = engine::denoise;
namespace w = faces::testing;
using catalog::model::PhotoId;
using engine::Session;
using engine::testing::j;
using engine::testing::result_text;

// The stream is a temporary, so it is closed at the end of its statement and the bytes are written
// out when put returns. An existing file is replaced.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string model_bytes() { return engine::denoise::testing::model_bytes(true); }

std::string manifest_text(const std::string& id, std::optional<std::string> sha = {}) {
  return json::to_pretty(engine::denoise::testing::manifest(id, std::move(sha)));
}

// A passing self-test is not what these tests are about: the loader wraps
// the network so that its self-test answers a fixed object.
struct Passing final : d::Model {
  // The real network. Apart from the self-test, calls go through to it, so pictures are made by
  // the model itself.
  d::SharedModel inner;
  // Set from Lib::self_test_ok when the loader makes the wrapper; false makes self_test fail.
  bool ok = true;
  Choice runner(d::RunOn r, unsigned t) override { return inner->runner(r, t); }
  std::expected<json::Value, std::string> self_test(d::RunOn) override {
    if (!ok) return std::unexpected(std::string("the model failed its self-test: it does not keep the picture"));
    return j(R"({"ok":true})");
  }
  std::uint64_t bytes_per_tile() const override { return inner->bytes_per_tile(); }
  json::Value device(d::RunOn r) override { return inner->device(r); }
};

// A session with its own temporary folder: the library in Lib, the models in models, and source
// files beside them. Tests drive it through run and install, and reach into s for state that the
// commands do not show.
struct Lib {
  fs::path dir;
  Session s;
  fs::path models;
  // Read each time the loader runs, so a test can change it between two installs.
  bool self_test_ok = true;
  explicit Lib(bool on_disk = true) {
    // The process id and a counter make the folder name unique, both for test processes side by
    // side and for several Libs in one process.
    static int n = 0;
    dir = fs::temp_directory_path() / ("ov-denoise-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(dir);
    models = dir / "models";
    // Without a library on disk the session has no products folder, which the list shows as a null
    // productsDir.
    if (on_disk) {
      EXPECT_TRUE(s.open_library(dir / "Lib", false));
    }
    // Sets the folder and the loader before a command runs. The models folder is not created here;
    // installing has to make it.
    s.denoise.model_dir = models;
    // The lambda holds this, so a Lib must stay where it was made.
    s.denoise.loader = [this](const fs::path& p, const denoise_core::manifest::DenoiserManifest& m)
        -> std::expected<d::SharedModel, std::string> {
      auto inner = d::network(p, m, nullptr);
      // A load failure goes through unchanged: the check with the truncated network needs the
      // reader's own reason.
      if (!inner) return inner;
      auto out = std::make_shared<Passing>();
      out->inner = *inner;
      out->ok = self_test_ok;
      return out;
    };
  }
  ~Lib() {
    // With an error code a failed clean-up is ignored; without it remove_all could throw out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Answers and refusals both come back as text, a refusal starting with "error: ", so one
  // comparison covers either.
  std::string run(std::string_view id, std::string_view params) { return result_text(s.execute(id, j(params))); }
  // source: an .onnx file with its manifest beside it, outside the models folder.
  fs::path source(const std::string& id, const std::string& name = "net.onnx") {
    // One folder per id, because the manifest has a fixed name and two sources in one folder would
    // overwrite each other's.
    const auto p = dir / ("src-" + id) / name;
    put(p, model_bytes());
    put(p.parent_path() / "denoise-model.json", manifest_text(id));
    return p;
  }
  // Installs in the foreground with the licence accepted. The activate key is left out, which
  // makes the new model the chosen one.
  std::string install(const std::string& id) {
    return run("denoise.models.install", R"({"acknowledged":true,"path":")" + source(id).string() + "\"}");
  }
  // Adds a raw photo straight to the catalog, not through a session commit, so it adds nothing to
  // the session's undo list or journal. Without bytes no file is written, which is enough for
  // tests of the queue and the settings; making a picture needs real bytes.
  PhotoId raw(std::uint64_t id, double amount = 0, std::string bytes = {}) {
    const auto path = dir / ("p" + std::to_string(id) + ".dng");
    if (!bytes.empty()) put(path, bytes);
    auto p = catalog::testing::photo(id, path.string());
    p.kind = catalog::model::MediaKind::Raw;
    if (amount > 0) {
      auto set = *p.develop;
      set.enhance.denoise = amount;
      p.develop = catalog::model::make_settings(std::move(set));
    }
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    return PhotoId{id};
  }
};

// A noisy raw of 160 by 96, written uncompressed: a file that can go all the way through the raw
// reader and the model.
std::string bayer_dng() {
  raw::dngwrite::DngOptions o;
  o.compression = raw::dngwrite::Compression::Uncompressed;
  auto bytes = raw::dngwrite::write_dng(raw::testing::noisy_dng_raw(160, 96, 7), o);
  return std::string(bytes->begin(), bytes->end());
}

// Compares id, label and parameter text of the denoise commands, in table order, with a golden
// file; a changed row needs a changed rows.txt. Then it runs each of them with {} in a bare
// session to see that a handler answers.
TEST(DenoiseCommands, TheSixteenRowsAndTheirHelp) {
  std::string rows;
  for (const auto& spec : engine::cmd::command_specs()) {
    if (!spec.id.starts_with("denoise.")) continue;
    rows += std::string(spec.id) + " | " + std::string(spec.label) + " | " + std::string(spec.params) + "\n";
  }
  std::ifstream in(base::testing::source_dir() / "libs/engine/cmd/denoise/testdata/rows.txt");
  const std::string golden(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(rows, golden);
  Session s;
  for (const auto& spec : engine::cmd::command_specs()) {
    if (!spec.id.starts_with("denoise.")) continue;
    const auto r = s.execute(spec.id, j("{}"));
    // Success and a refusal over parameters are both fine here; a message with "not available" is
    // the failure.
    EXPECT_TRUE(r || r.error().message().find("not available") == std::string::npos) << spec.id;
  }
}

// One row per refusal or plain answer, with the whole text compared. lib has a library and a
// models folder, none has neither. The rows run in order on the same two sessions, so the one that
// stores cacheGb 30 and runOn cpu affects what lib would answer after it.
TEST(DenoiseCommands, RefusalsAsTables) {
  Lib none(false);
  none.s.denoise.model_dir.reset();
  Lib lib;
  const struct {
    Lib* where;
    std::string id, params, want;
  } cases[] = {
      {&lib, "denoise.queue", "{}",
       "error: invalid parameters for `denoise.queue`: no denoise model is chosen: install a model file first "
       "(`denoise.models.install`)"},
      {&none, "denoise.settings", "{}",
       "error: invalid parameters for `denoise.settings`: this build has nowhere to keep denoise models (the desktop app does)"},
      {&lib, "denoise.settings", R"({"cacheGb":0})",
       "error: invalid parameters for `denoise.settings`: `cacheGb` must be a whole number of gigabytes from 1 to 10000"},
      {&lib, "denoise.settings", R"({"cacheGb":10001})",
       "error: invalid parameters for `denoise.settings`: `cacheGb` must be a whole number of gigabytes from 1 to 10000"},
      {&lib, "denoise.settings", R"({"threads":65})",
       "error: invalid parameters for `denoise.settings`: `threads` must be from 1 to 64, or null"},
      {&lib, "denoise.settings", R"({"threads":0})",
       "error: invalid parameters for `denoise.settings`: `threads` must be from 1 to 64, or null"},
      {&lib, "denoise.settings", R"({"runOn":"GPU"})",
       "error: invalid parameters for `denoise.settings`: `runOn` must be auto, gpu or cpu"},
      {&lib, "denoise.settings", R"({"auto":"yes"})",
       "error: invalid parameters for `denoise.settings`: `auto` must be true or false"},
      {&lib, "denoise.settings", R"({"cacheGb":30,"threads":null,"runOn":"cpu"})",
       R"({"auto":true,"cacheGb":30,"runOn":"cpu","threads":null})"},
      {&lib, "denoise.models.select", R"({"id":5})",
       "error: invalid parameters for `denoise.models.select`: `id` must be a model id or null"},
      {&lib, "denoise.models.select", R"({"id":""})",
       "error: invalid parameters for `denoise.models.select`: that denoise model is not installed"},
      {&lib, "denoise.models.select", R"({})", R"({"model":null})"},
      {&lib, "denoise.models.remove", R"({"id":"../x"})", "error: invalid parameters for `denoise.models.remove`: not a model id"},
      {&lib, "denoise.models.remove", R"({"id":"Abc"})", "error: invalid parameters for `denoise.models.remove`: not a model id"},
      {&lib, "denoise.models.remove", R"({"id":"abc"})",
       "error: invalid parameters for `denoise.models.remove`: that model is not installed"},
      {&none, "denoise.models.remove", R"({})", "error: invalid parameters for `denoise.models.remove`: missing `id`"},
      {&lib, "denoise.models.download", R"({"id":"x","acknowledged":true})",
       "error: invalid parameters for `denoise.models.download`: Kessimbra Veloro has no download for that model: get "
       "the file from its page, then add it"},
      {&none, "denoise.models.download", R"({"id":"x"})",
       "error: invalid parameters for `denoise.models.download`: this build has nowhere to keep denoise models (the "
       "desktop app does)"},
      {&none, "denoise.models.download", R"({"id":5})", "error: invalid parameters for `denoise.models.download`: missing `id`"},
      {&lib, "denoise.models.downloads", "{}", R"({"downloads":[],"running":false})"},
      {&lib, "denoise.models.downloadCancel", R"({"id":"x"})", R"({"discarded":false})"},
      {&lib, "denoise.models.install", R"({"path":"/x.onnx","acknowledged":"true"})",
       "error: invalid parameters for `denoise.models.install`: `acknowledged` must be true or false"},
      {&lib, "denoise.models.install", R"({"path":"/x.onnx"})",
       "error: invalid parameters for `denoise.models.install`: the licence has not been accepted: show its terms first"},
      {&lib, "denoise.models.install", R"({"acknowledged":true})", "error: invalid parameters for `denoise.models.install`: missing `path`"},
      {&lib, "denoise.toggle", "{}", "error: invalid parameters for `denoise.toggle`: select a raw photo"},
      {&lib, "denoise.toggle", R"({"id":77})", "error: invalid parameters for `denoise.toggle`: no such photo"},
      {&lib, "denoise.pump", R"({"pace":"Full"})",
       R"({"active":false,"downloading":false,"generation":0,"queued":0,"ready":0,"running":null})"},
  };
  // Rows with more than one thing wrong also fix the order of the checks: {"id":5} without a
  // models folder is refused for the id, not for the folder.
  for (const auto& c : cases) EXPECT_EQ(c.where->run(c.id, c.params), c.want) << c.id << " " << c.params;
  // A list without a models folder.
  EXPECT_EQ(none.run("denoise.models.list", "{}"),
            R"({"auto":true,"cacheGb":20,"dir":null,"model":null,"models":[],"productsDir":null,"remoteServer":null,"runOn":"auto","runtime":true,"threads":null})");
  // A denoise server named: the list says where tiles go, as the client reaches it.
  ::setenv("OMBREVALIS_DENOISE_URL", " tcp://gpu.lan/ ", 1);
  // The server is looked up while the list is built, so the variable is set just before. Spaces,
  // scheme and trailing slash go, and port 7990 is added. It is unset before the check so that
  // later tests run without a server.
  const std::string remote = none.run("denoise.models.list", "{}");
  ::unsetenv("OMBREVALIS_DENOISE_URL");
  EXPECT_NE(remote.find(R"("remoteServer":"gpu.lan:7990")"), std::string::npos) << remote;
}

// Follows models through their life in one Lib: refused sources, a failed self-test, install,
// list, choice, removal and a background install. Later steps depend on what the earlier ones left
// in the folder.
TEST(DenoiseCommands, InstallListSelectRemove) {
  Lib lib;
  // Sizes and forms refused before anything is written.
  const auto empty = lib.dir / "e" / "empty.onnx";
  // Zero bytes is just under the smallest size allowed.
  put(empty, "");
  put(empty.parent_path() / "denoise-model.json", manifest_text("e"));
  const auto too_big = lib.dir / "big" / "big.onnx";
  put(too_big, "");
  // One byte over the limit: 2 << 30 is 2147483648, plus 1. The 64-bit type keeps the shift from
  // overflowing, and resizing sets the length without the test writing that much data.
  fs::resize_file(too_big, (std::uint64_t{2} << 30) + 1);
  put(too_big.parent_path() / "denoise-model.json", manifest_text("big"));
  const auto bare = lib.dir / "bare" / "net.onnx";
  // No manifest lies beside it, so the file is refused as unknown although its size is allowed.
  put(bare, "x");
  for (const auto& [path, want] : std::vector<std::pair<fs::path, std::string>>{
           {empty, "a model file must be between 1 byte and 2 GiB"},
           {too_big, "a model file must be between 1 byte and 2 GiB"},
           {bare, "Kessimbra Veloro does not know this file. A denoise model is an .onnx file with a denoise-model.json "
                  "beside it that says how to use it (see docs/denoise.md)"}}) {
    EXPECT_EQ(lib.run("denoise.models.install", R"({"acknowledged":true,"path":")" + path.string() + "\"}"),
              "error: invalid parameters for `denoise.models.install`: " + want);
  }
  {
    // Archives and downloads are named only while some known model has one.
    denoise_core::known::Known k;
    // The digests are made up and do not match the one-byte file, so it stays unknown while the
    // table has a download to speak of.
    k.manifest = engine::denoise::testing::manifest("dl", std::string(64, 'a'));
    k.download = denoise_core::known::Download{"dl", "https://models.example/dl.dtmodel", "dl.dtmodel",
                                               std::string(64, 'b'), 10, std::nullopt};
    // Fills the known table until the block ends; afterwards the messages that name no download
    // apply again.
    denoise_core::known::ScopedTable table({k});
    EXPECT_EQ(lib.run("denoise.models.install", R"({"acknowledged":true,"path":")" + bare.string() + "\"}"),
              "error: invalid parameters for `denoise.models.install`: Kessimbra Veloro does not know this file. A "
              "denoise model is an .onnx file with a denoise-model.json beside it that says how to use it (see "
              "docs/denoise.md), or an archive Kessimbra Veloro can fetch itself (`denoise.models.download`)");
    // Still no model is chosen, because the installs so far were refused.
    EXPECT_EQ(lib.run("denoise.queue", "{}"),
              "error: invalid parameters for `denoise.queue`: no denoise model is chosen: install one first "
              "(`denoise.models.download` or `denoise.models.install`)");
  }
  // A refused source must not leave a model folder behind.
  EXPECT_FALSE(fs::exists(lib.models / "e"));
  // A truncated network is refused with the reader's reason, and nothing stays.
  const auto cut = lib.dir / "cut" / "net.onnx";
  // The first 40 bytes have an allowed size and a manifest beside them, so the refusal comes from
  // loading.
  put(cut, model_bytes().substr(0, 40));
  put(cut.parent_path() / "denoise-model.json", manifest_text("cut"));
  const auto refused = lib.run("denoise.models.install", R"({"acknowledged":true,"path":")" + cut.string() + "\"}");
  // Only the start is compared, because the reason that follows comes from the network reader.
  EXPECT_TRUE(refused.starts_with("error: invalid parameters for `denoise.models.install`: the model could not be loaded: "))
      << refused;
  EXPECT_FALSE(fs::exists(lib.models / "cut"));
  // A failing self-test leaves the folder as before.
  lib.self_test_ok = false;
  EXPECT_EQ(lib.install("b"), "error: invalid parameters for `denoise.models.install`: the model failed its self-test: "
                              "it does not keep the picture");
  EXPECT_FALSE(fs::exists(lib.models / "b"));
  // Now the target folder exists before the install and holds a file of the user's. Clean-up after
  // the failure must remove what the install wrote and nothing else.
  put(lib.models / "b" / "notes.txt", "mine");
  EXPECT_TRUE(lib.install("b").starts_with("error: "));
  EXPECT_TRUE(fs::exists(lib.models / "b" / "notes.txt")) << "a folder that was there keeps its files";
  EXPECT_FALSE(fs::exists(lib.models / "b" / "model.onnx.part"));
  fs::remove_all(lib.models / "b");
  lib.self_test_ok = true;
  // Installed out of order, and with activate false so that no model is chosen yet: the model in
  // the answer must be null.
  for (const char* id : {"b", "a10", "a2"}) {
    const auto r = lib.s.execute("denoise.models.install", j(R"({"acknowledged":true,"activate":false,"path":")" +
                                                            lib.source(id).string() + "\"}"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r->find("model"), json::Value());
  }
  // installed.json against the file's own SHA-256.
  auto rec = json::parse([&] {
    std::ifstream in(lib.models / "b" / "installed.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(rec);
  // The recorded digest has to be that of the installed copy, while fileName keeps the source's
  // name although the copy is called model.onnx.
  EXPECT_EQ(*rec->find("sha256"), json::Value(*denoise_core::hash::sha256_file(lib.models / "b" / "model.onnx")));
  EXPECT_EQ(*rec->find("fileName"), json::Value("net.onnx"));
  // A second install of an id keeps the first whole.
  const auto before = fs::file_size(lib.models / "b" / "model.onnx");
  EXPECT_EQ(lib.install("b"), "error: invalid parameters for `denoise.models.install`: that model is already installed; "
                              "remove it before installing a replacement");
  EXPECT_EQ(fs::file_size(lib.models / "b" / "model.onnx"), before);
  EXPECT_TRUE(fs::exists(lib.models / "b" / "installed.json"));
  auto list = lib.s.execute("denoise.models.list", j("{}"));
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& m : list->find("models")->as_array()) ids.push_back(m.find("id")->as_string());
  // Plain text order, not number order: a10 comes before a2 because '1' sorts before '2'.
  EXPECT_EQ(ids, (std::vector<std::string>{"a10", "a2", "b"}));
  EXPECT_EQ(lib.run("denoise.models.select", R"({"id":"b"})"), R"({"model":"b"})");
  // b was the choice, so the choice passes to the first model left, a10.
  EXPECT_EQ(lib.run("denoise.models.remove", R"({"id":"b"})"), R"({"model":"a10","removed":"b"})");
  EXPECT_FALSE(fs::exists(lib.models / "b"));
  // In the background, listed as local-install until the pump takes it in.
  const auto started = lib.run("denoise.models.install", R"({"acknowledged":true,"background":true,"path":")" +
                                                             lib.source("c").string() + "\"}");
  // The answer names the row to look for in the downloads list instead of the installed model.
  EXPECT_EQ(started, R"({"started":"local-install"})");
  EXPECT_EQ(lib.run("denoise.models.install", R"({"acknowledged":true,"path":")" + lib.source("d").string() + "\"}"),
            "error: invalid parameters for `denoise.models.install`: another model is being installed");
  std::string rows;
  // Up to 2000 tries, 10 ms apart, about 20 seconds. Asking for the downloads also takes the
  // finished install in, so the loop needs no pump.
  for (int i = 0; i < 2000; ++i) {
    rows = lib.run("denoise.models.downloads", "{}");
    if (rows.find("installing") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rows, R"({"downloads":[{"from":null,"id":"local-install","state":"installed"}],"running":false})");
  // No activate key was given, so the new model took over from a10.
  EXPECT_EQ(lib.s.denoise.active->id, "c");
}

// A known model's pinned download is an archive: the model file is taken
// out of it; a wrong member name or a damaged archive installs nothing.
TEST(DenoiseCommands, AKnownArchiveInstallsTheModelInside) {
  Lib lib;
  const std::string net = model_bytes();
  // The entry is stored without compression, so the model's bytes occur unchanged in the archive;
  // the damage done below relies on that.
  const std::string zip = denoise_core::testing::stored_zip("dtmodel/model.onnx", net);
  // A table entry with two digests: the manifest's is that of the model file, the download's that
  // of the archive around it. member names the file to take out.
  const auto known = [&](std::string id, std::string member) {
    denoise_core::known::Known k;
    k.manifest = engine::denoise::testing::manifest(id, base::sha256_hex(net));
    k.download = denoise_core::known::Download{"dl-" + id, "https://models.example/" + id + ".dtmodel", id + ".dtmodel",
                                               base::sha256_hex(zip), zip.size(), member};
    return k;
  };
  const auto archive = lib.dir / "in" / "model.dtmodel";
  put(archive, zip);
  {
    // The archive's digest matches, so it is recognised, but the member asked for is not in it.
    // The parameters are not at fault, so the message does not speak of them.
    denoise_core::known::ScopedTable table({known("wrong", "net.onnx")});
    EXPECT_EQ(lib.run("denoise.models.install", R"({"acknowledged":true,"path":")" + archive.string() + "\"}"),
              "error: could not take the model out of the archive: the archive has no file called `net.onnx`");
    EXPECT_FALSE(fs::exists(lib.models / "wrong"));
  }
  // The entry in the archive is dtmodel/model.onnx, so this member is found by its file name
  // without the folder.
  denoise_core::known::ScopedTable table({known("dt", "model.onnx")});
  const auto r = lib.s.execute("denoise.models.install",
                               j(R"({"acknowledged":true,"path":")" + archive.string() + "\"}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->find("model"), json::Value("dt"));
  EXPECT_EQ(*denoise_core::hash::sha256_file(lib.models / "dt" / "model.onnx"), base::sha256_hex(net));
  EXPECT_TRUE(fs::exists(archive)) << "the archive given stays";
  // The same archive with its model damaged: the extracted file is not the
  // one the entry names, and the folder goes again.
  std::string bad = zip;
  // Flips one bit in the fifth byte of the model. That alters the digest of the whole archive, so
  // it is no longer recognised and unpacking is not reached.
  bad[bad.find(net.substr(0, 8)) + 4] ^= 1;
  const auto damaged = lib.dir / "in" / "damaged.dtmodel";
  put(damaged, bad);
  // Set while the first table is still alive; the two go in reverse order of declaration, this one
  // first.
  denoise_core::known::ScopedTable other({known("dt2", "model.onnx")});
  EXPECT_TRUE(lib.run("denoise.models.install", R"({"acknowledged":true,"path":")" + damaged.string() + "\"}")
                  .starts_with("error: invalid parameters for `denoise.models.install`: Kessimbra Veloro does not know"))
      << "a damaged archive has another digest: it is not the known download";
  EXPECT_FALSE(fs::exists(lib.models / "dt2"));
}

// Works the queue by hand first, with a made-up running job, and then lets the real service
// denoise a raw file.
TEST(DenoiseCommands, QueueCancelToggleAndAPictureEndToEnd) {
  Lib lib;
  // An answer is a JSON object and a refusal starts with "error", so the first character tells
  // them apart.
  ASSERT_EQ(lib.install("m").substr(0, 1), "{");
  for (std::uint64_t id = 1; id <= 8; ++id) lib.raw(id);
  EXPECT_EQ(lib.run("denoise.queue", R"({"scope":"x"})"),
            "error: invalid parameters for `denoise.queue`: unknown scope `x`: use selected, visible or withAmount");
  // Only 4 and 7 are unsigned integers; the other three entries are dropped.
  auto q = lib.s.execute("denoise.queue", j(R"({"ids":[4,"x",-2,3.5,7]})"));
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(*q->find("added"), json::Value(2));
  EXPECT_EQ(lib.s.denoise.queue, (std::deque<PhotoId>{PhotoId{4}, PhotoId{7}}));
  // One running and three queued: cancel {} stops four, and they stay stopped.
  lib.s.denoise.queue = {PhotoId{2}, PhotoId{3}, PhotoId{4}};
  auto progress = std::make_shared<d::Progress>();
  // There is no worker behind this job. The test holds its progress object to see the cancel flag,
  // and posts the outcome itself.
  lib.s.denoise.running = d::Running{"k", "p", std::chrono::steady_clock::now(), progress,
                                     std::make_shared<d::OutcomeSlot>(), PhotoId{1}};
  // Photos 1 and 2 get an amount and are both selected below, which makes them candidates for
  // being queued again without a command.
  for (std::uint64_t id : {1, 2}) {
    auto set = *lib.s.catalog.photo(PhotoId{id})->develop;
    set.enhance.denoise = 30;
    ASSERT_TRUE(lib.s.commit("x", *lib.s.develop_op(PhotoId{id}, catalog::model::make_settings(set), "x")));
  }
  lib.s.selection = engine::view::Selection{PhotoId{1}, {PhotoId{1}, PhotoId{2}}};
  // The running photo 1 and the queued 2, 3 and 4.
  EXPECT_EQ(lib.run("denoise.cancel", "{}"), R"({"cancelled":4})");
  EXPECT_TRUE(progress->cancel);
  {
    // Plays the worker's part: a cancelled outcome is put into the slot, under the mutex that
    // guards it, for the pump to find.
    std::lock_guard lock(lib.s.denoise.running->outcome->mutex);
    lib.s.denoise.running->outcome->value = d::Outcome{d::Outcome::Kind::Cancelled, "", false};
  }
  // Several rounds, since a stopped photo could also come back in a later one, after the outcome
  // has been taken in.
  for (int i = 0; i < 10; ++i) {
    lib.run("denoise.pump", R"({"pace":"pause"})");
    EXPECT_TRUE(lib.s.denoise.queue.empty()) << i;
  }
  // Toggle on: 50 at amount 0, one undo step labelled AI Denoise, journalled.
  const auto journal = lib.s.journal.size();
  EXPECT_EQ(lib.run("denoise.toggle", R"({"id":5})"), R"({"amount":50.0,"enabled":true,"id":5})");
  EXPECT_EQ(lib.s.undo.back().label, "AI Denoise");
  EXPECT_EQ(lib.s.journal.size(), journal + 1);
  EXPECT_EQ(lib.s.denoise.queue.front(), PhotoId{5});
  // Turning off keeps the amount of 50, so that turning on again brings it back; the photo also
  // leaves the queue.
  EXPECT_EQ(lib.run("denoise.toggle", R"({"id":5})"), R"({"amount":50.0,"enabled":false,"id":5})");
  EXPECT_TRUE(lib.s.denoise.queue.empty());
  EXPECT_EQ(lib.run("denoise.toggle", R"({"id":5,"enabled":true})"), R"({"amount":50.0,"enabled":true,"id":5})");
  EXPECT_EQ(lib.run("denoise.toggle", R"({"id":5,"enabled":"on"})"),
            "error: invalid parameters for `denoise.toggle`: `enabled` must be true or false");
  // A real picture: toggle, pump until ready, clear.
  const auto id = lib.raw(20, 0, bayer_dng());
  lib.s.selection = engine::view::Selection::single(id);
  EXPECT_EQ(lib.run("denoise.toggle", "{}"), R"({"amount":50.0,"enabled":true,"id":20})");
  bool ready = false;
  // Up to 6000 rounds of 10 ms, a minute of waiting. Each round calls the pump, which moves the
  // work on and takes a finished picture into the index.
  for (int i = 0; i < 6000 && !ready; ++i) {
    auto p = lib.s.execute("denoise.pump", j("{}"));
    ready = p && lib.s.media.denoise_index().contains(id);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ready);
  // Read while the index still holds the photo, because the path is needed again after the clear.
  const auto path = lib.s.media.denoise_index().spec(id)->path;
  EXPECT_TRUE(fs::exists(path));
  auto st = lib.s.execute("denoise.status", j(R"({"id":20})"));
  ASSERT_TRUE(st);
  EXPECT_EQ(json::to_text(*st->find("photo")), R"({"state":"ready"})");
  EXPECT_EQ(*st->find("cache")->find("files"), json::Value(1));
  // Nine characters are compared, up to the byte count, which depends on the picture.
  EXPECT_EQ(lib.run("denoise.clear", "{}").substr(0, 9), R"({"bytes":)");
  EXPECT_FALSE(fs::exists(path));
}

// An export job for a photo whose picture is missing carries a check function. Building the job
// makes no picture; calling the check does, and the file must then be current for the job's key.
TEST(DenoiseCommands, AnExportMakesAMissingPictureFirst) {
  Lib lib;
  lib.s.with_fs();
  ASSERT_EQ(lib.install("m").substr(0, 1), "{");
  // Set in memory and not through the settings command, so no settings file is written.
  lib.s.denoise.settings.threads = 1;
  // Amount 50 without a flag counts as on, so no toggle is needed.
  const auto id = lib.raw(30, 50, bayer_dng());
  auto job = lib.s.export_job(id, 800, 800, 0, 0);
  ASSERT_TRUE(job) << job.error();
  const auto* f = std::get_if<engine::media::ref::File>(&job->source_ref.form);
  // Both the denoise part and its check must be there before they are used below.
  ASSERT_TRUE(f && f->denoise && f->denoise->first.check);
  EXPECT_FALSE(fs::exists(f->denoise->first.path));
  auto made = (*f->denoise->first.check)();
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_TRUE(denoise_core::product::is_current(f->denoise->first.path, f->denoise->first.key));
}

// The window test's files, written by the program's own writers: a Bayer
// DNG, a linear DNG and a small model with its manifest. Runs only when
// OMBREVALIS_DENOISE_FIXTURES names the folder to write them to.
TEST(DenoiseFixtures, ForTheWindowTest) {
  const char* dir = std::getenv("OMBREVALIS_DENOISE_FIXTURES");
  // Ends the test here and reports it as skipped when the variable is not set.
  if (!dir) GTEST_SKIP() << "writes the window test's files";
  const fs::path out = dir;
  put(out / "bayer.dng", bayer_dng());
  // 64 by 48 pixels of three floats: 9216 values of one flat grey.
  std::vector<float> rgb(64 * 48 * 3, 0.25f);
  auto linear = raw::dngwrite::write_rendered_dng(64, 48, rgb, color::RgbSpace::SRGB, meta::Metadata{}, std::nullopt);
  ASSERT_TRUE(linear);
  put(out / "linear.dng", std::string(linear->begin(), linear->end()));
  put(out / "model" / "net.onnx", model_bytes());
  put(out / "model" / "denoise-model.json", manifest_text("test-model"));
}

}  // namespace denoise_commands_test
