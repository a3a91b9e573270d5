// The face-model folder: settings, the scan of installed models, the
// listing, choosing, enabling, removing and testing models.
#include "engine/cmd/face_models/face_models.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/fork_server_testing.hpp"
#include "base/testing.hpp"
#include "base/testing_disk.hpp"
#include "engine/session/testing.hpp"
#include "faces/hash/hash.hpp"
#include "faces/known.hpp"
#include "faces/testing/embedder_net.hpp"
#include "faces/testing/onnx_writer.hpp"
#include "faces/testing/pinned.hpp"
#include "faces/testing/yunet_net.hpp"
#include "json/json.hpp"

namespace engine {
namespace face_models_test {

using engine::testing::j;
namespace fs = std::filesystem;
namespace fm = cmd::face_models;

// A manifest for the tests' small networks, made from a built-in one. Hash and size are cleared
// because they describe the released file and not the test's bytes. `dim` must match the network's
// output; 8 fits embedder_net().
faces::manifest::ModelManifest embedder_manifest(std::string id, std::uint32_t dim = 8) {
  auto m = faces::known::sface();
  m.id = std::move(id);
  m.name = "Test " + m.id;
  m.sha256.reset();
  m.size_bytes.reset();
  m.output.v = faces::manifest::Embedding{dim};
  return m;
}

// Lays out a model folder directly, without the install command and its checks. The bytes can be
// as little as "x", because the scan does not open the weights.
void put_model(const fs::path& folder, const faces::manifest::ModelManifest& m, std::string_view bytes,
               std::optional<std::string> record = std::nullopt) {
  const fs::path dir = folder / m.id;
  fs::create_directories(dir);
  base::testing::write_file(dir / "model.onnx", bytes);
  base::testing::write_file(dir / "face-model.json", faces::manifest::to_text(m));
  if (record) base::testing::write_file(dir / "installed.json", *record);
}

// A session with a models folder of its own. The order of the members matters: `folder` is built
// from `dir`, and the session is destroyed before the temporary folder it works in.
struct Fixture {
  base::testing::TempDir dir{"face-models"};
  fs::path folder = dir / "models";
  Session s;
  Fixture() {
    s.face_model_dir = folder.string();
    fs::create_directories(folder);
  }
  // Gives the answer as JSON text, or "error: " and the message, so that a table can hold both
  // kinds of result as plain strings.
  std::string run(std::string_view id, std::string_view params) {
    return engine::testing::result_text(s.execute(id, j(params)));
  }
};

// Covers what the reader accepts, the exact text the writer makes, and the error for a folder that
// cannot be written.
TEST(FaceSettings, ReadAndWrite) {
  Fixture f;
  struct Case {
    std::string text;
    fm::FaceSettings expected;
  };
  const std::string ok = R"({"enabled": true, "embedder": "sface-2021dec"})";
  // Exactly kSettingsCap bytes, padded with spaces that JSON ignores. This is the largest file
  // accepted; the row with one more space is the first that is refused.
  std::string padded = ok + std::string(fm::kSettingsCap - ok.size(), ' ');
  // Rows that expect {} show that a bad file is dropped as a whole. In the row with "yes", for
  // example, the embedder is valid on its own and is still not taken.
  const Case cases[] = {
      {ok, {true, "sface-2021dec"}},
      {R"({"enabled": true})", {true, std::nullopt}},
      {R"({"enabled": true, "embedder": null, "other": 1})", {true, std::nullopt}},
      {R"({"enabled": "yes", "embedder": "sface-2021dec"})", {}},
      {R"({"enabled": true, "enabled": true})", {}},
      {"\xEF\xBB\xBF" + ok, {}},
      {"[true]", {}},
      {padded, {true, "sface-2021dec"}},
      {padded + " ", {}},
      {R"({"enabled": false, "embedder": null, "detector": "custom-d"})", {false, std::nullopt, "custom-d"}},
      {R"({"enabled": true, "detector": 3})", {}},
  };
  // Each row overwrites the same file, so no row depends on the one before.
  for (const Case& c : cases) {
    base::testing::write_file(f.folder / "settings.json", c.text);
    EXPECT_EQ(fm::read_settings(f.folder), c.expected) << c.text;
  }
  fs::remove(f.folder / "settings.json");
  // A missing file is the normal state of a new folder and reads as the defaults.
  EXPECT_EQ(fm::read_settings(f.folder), fm::FaceSettings{});
  // Written into a folder that does not exist yet, in the fixed form.
  const fs::path fresh = f.dir / "new/models";
  // write_settings creates both missing levels, `new` and `models`, on its own.
  ASSERT_TRUE(fm::write_settings(fresh, {true, "sface-2021dec"}));
  EXPECT_EQ(base::testing::read_file(fresh / "settings.json"), "{\n  \"enabled\": true,\n  \"embedder\": \"sface-2021dec\"\n}");
  // The part file has become settings.json by the rename, so a leftover would mean the rename was
  // not the last step.
  EXPECT_FALSE(fs::exists(fresh / "settings.part"));
  EXPECT_EQ(fm::read_settings(fresh), (fm::FaceSettings{true, "sface-2021dec"}));
  // A chosen detector is written after the two others, only when there is one.
  ASSERT_TRUE(fm::write_settings(fresh, {false, std::nullopt, "custom-d"}));
  // The embedder is spelled out as null, whereas the detector key appears only because one is set;
  // the text above, written without a detector, has no such key.
  EXPECT_EQ(base::testing::read_file(fresh / "settings.json"),
            "{\n  \"enabled\": false,\n  \"embedder\": null,\n  \"detector\": \"custom-d\"\n}");
  EXPECT_EQ(fm::read_settings(fresh), (fm::FaceSettings{false, std::nullopt, "custom-d"}));
  // A folder without write permission: the error names the file, no part
  // file is left.
  if (::geteuid() != 0) {
    // Root is not held back by permission bits, so this part runs only for other users. The folder
    // stays readable, but settings.part cannot be created in it.
    fs::permissions(fresh, fs::perms::owner_read | fs::perms::owner_exec);
    const auto r = fm::write_settings(fresh, {});
    // Given back before the assertions, since a failing ASSERT leaves the test at once and the
    // folder would stay locked for the cleanup.
    fs::permissions(fresh, fs::perms::owner_all);
    ASSERT_FALSE(r);
    // The message names settings.json although the call that failed was on the part file.
    EXPECT_EQ(r.error().message(), "could not write " + (fresh / "settings.json").string() + ": Permission denied");
  }
}

// Each folder below has one thing wrong with it, or an odd record. Only the odd records may still
// be listed.
TEST(FaceModels, ScanSkipsBadFolders) {
  Fixture f;
  put_model(f.folder, embedder_manifest("b-model"), "x", R"({"acknowledged":true})");
  // A record that is not JSON does not hide the model: it is listed with a null record.
  put_model(f.folder, embedder_manifest("a-model"), "x", "not json");
  // Valid JSON that is not an object is kept as it stands, which is why the expected text below
  // shows [1].
  put_model(f.folder, embedder_manifest("c-model"), "x", "[1]");
  auto other = embedder_manifest("other-id");
  put_model(f.folder, other, "x");
  // The files inside are good, but the folder's name no longer equals the manifest's id.
  fs::rename(f.folder / "other-id", f.folder / "wrong-id");
  put_model(f.folder, embedder_manifest("no-onnx"), "x");
  fs::remove(f.folder / "no-onnx/model.onnx");
  // Both files are in place here, so it is the id rule alone that keeps this folder out.
  put_model(f.folder, embedder_manifest("sam3"), "x");
  put_model(f.folder, embedder_manifest("huge"), "x");
  // One byte past the manifest cap, so the text is not read and the model is passed over.
  base::testing::write_file(f.folder / "huge/face-model.json", std::string(fm::kManifestCap + 1, ' '));
  fs::create_directories(f.folder / ".downloads");
  fs::create_directories(f.folder / "Caps");
  const auto all = fm::installed_models(f.folder);
  std::string ids;
  for (const auto& m : all) ids += m.manifest.id + "=" + json::to_text(m.record) + " ";
  // b-model was written before a-model, so this order also shows the sorting by id.
  EXPECT_EQ(ids, R"(a-model=null b-model={"acknowledged":true} c-model=[1] )");
  EXPECT_TRUE(fm::installed_models(f.dir / "absent").empty());
  // read_capped at and past its limit.
  base::testing::write_file(f.dir / "cap", std::string(4096, 'a'));
  // At the limit the file is read, and one byte more gives nothing.
  EXPECT_TRUE(fm::read_capped(f.dir / "cap", 4096));
  base::testing::write_file(f.dir / "cap", std::string(4097, 'a'));
  EXPECT_FALSE(fm::read_capped(f.dir / "cap", 4096));
}

// Looks at the listing without a folder, with a mix of built-in and own models, and with a
// catalogue that is too large.
TEST(FaceModels, Listing) {
  // A session without a models folder can still list: the built-in models appear and every path is
  // null.
  Session bare;
  const auto none = bare.execute("faces.models.list", j("{}"));
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_text(*none->find("dir")), "null");
  EXPECT_EQ(json::to_text(*none->find("catalog")), R"({"errors":[],"models":0,"path":null})");
  ASSERT_EQ(none->find("models")->as_array().size(), 3u);

  Fixture f;
  put_model(f.folder, embedder_manifest("z-model"), "x", R"({"a":1})");
  put_model(f.folder, embedder_manifest("m-model"), "x");
  // An installed copy of a built-in model under another name. The row must keep the built-in name,
  // checked further down, and take only the record from the installed copy.
  auto renamed = faces::known::yunet();
  renamed.name = "Renamed";
  put_model(f.folder, renamed, "x", R"({"b":2})");
  // Names a model that is not installed, to show that "selected" and "installed" are independent
  // in a row.
  ASSERT_TRUE(fm::write_settings(f.folder, {false, "sface-2021dec"}));
  const auto r = f.s.execute("faces.models.list", j("{}"));
  ASSERT_TRUE(r);
  std::string rows;
  for (const auto& m : r->find("models")->as_array()) {
    // Only the marks that are true are written out, which keeps the expected text short.
    // "accepted" is the installed record or null.
    rows += json::to_text(*m.find("id")) + (m.find("installed")->as_bool() ? " installed" : "") +
            (m.find("selected")->as_bool() ? " selected" : "") + (m.find("known")->as_bool() ? " known" : "") +
            " " + json::to_text(*m.find("accepted")) + "; ";
  }
  // The three built-in rows come first in their own order, then the user's models by id. The
  // detector is selected although the settings do not name one, because chosen_detector falls back
  // to the built-in model once its files are there.
  EXPECT_EQ(rows,
            R"("yunet-2023mar" installed selected known {"b":2}; "sface-2021dec" selected known null; "auraface-v1" known null; )"
            R"("m-model" installed null; "z-model" installed {"a":1}; )");
  const auto& first = r->find("models")->as_array()[0];
  EXPECT_EQ(json::to_text(*first.find("name")), "\"YuNet (face detector)\"");
  EXPECT_EQ(first.find("fromCatalog")->as_bool(), false);
  // Row 3 is m-model, the first that is neither built in nor in a catalogue, so there is nowhere
  // to download it from.
  EXPECT_EQ(json::to_text(*r->find("models")->as_array()[3].find("downloadHost")), "null");
  EXPECT_EQ(json::to_text(*r->find("embedder")), "\"sface-2021dec\"");
  // catalog.json one byte over its cap: one error, nothing listed.
  base::testing::write_file(f.folder / "catalog.json", std::string(fm::kCatalogCap + 1, ' '));
  const auto big = f.s.execute("faces.models.list", j("{}"));
  // The text is read as nothing while the file is still there, and that pair is what leads to this
  // error and not to an empty catalogue.
  EXPECT_EQ(json::to_text(*big->find("catalog")->find("errors")), R"(["catalog.json is larger than 256 KB: not read"])");
}

// One story told in commands: choosing, switching and removing models until none is left.
TEST(FaceModels, SelectEnableRemove) {
  Fixture f;
  // Two recognition models, so that removing one leaves another to fall back to.
  put_model(f.folder, embedder_manifest("b-model"), "x");
  put_model(f.folder, embedder_manifest("c-model"), "x");
  put_model(f.folder, faces::known::yunet(), "x");
  const fs::path settings = f.folder / "settings.json";
  struct Case {
    const char* command;
    const char* params;
    const char* result;
  };
  // The rows run in order on one folder and build on each other. Calls of faces.enable with empty
  // parameters flip the switch to true, then to false; the refused "true" in quotes leaves it at
  // false, so the next flip gives true again. Removing c-model passes the choice on to b-model,
  // and removing b-model leaves none.
  const Case cases[] = {
      {"faces.enable", R"({"enabled":true})",
       "error: invalid parameters for `faces.enable`: choose a recognition model first (Settings \u25b8 Faces \u25b8 Use)"},
      {"faces.enable", R"({"enabled":false})", R"({"enabled":false})"},
      {"faces.models.select", R"({"id":"d-model"})",
       "error: invalid parameters for `faces.models.select`: that model is not installed"},
      // Either role: a detector is the one faces are found with.
      {"faces.models.select", R"({"id":"yunet-2023mar"})", R"({"detector":"yunet-2023mar"})"},
      {"faces.models.select", R"({"id":5})", "error: invalid parameters for `faces.models.select`: `id` must be a model id or null"},
      {"faces.models.select", R"({"id":"c-model"})", R"({"embedder":"c-model"})"},
      {"faces.enable", "{}", R"({"enabled":true})"},
      {"faces.enable", "{}", R"({"enabled":false})"},
      {"faces.enable", R"({"enabled":"true"})", "error: invalid parameters for `faces.enable`: `enabled` must be true or false"},
      {"faces.enable", "{}", R"({"enabled":true})"},
      {"faces.models.remove", R"({"id":"../x"})", "error: invalid parameters for `faces.models.remove`: not a model id"},
      {"faces.models.remove", R"({"id":"sam3"})", "error: invalid parameters for `faces.models.remove`: not a model id"},
      {"faces.models.remove", R"({})", "error: invalid parameters for `faces.models.remove`: missing `id`"},
      {"faces.models.remove", R"({"id":"d-model"})", "error: invalid parameters for `faces.models.remove`: that model is not installed"},
      {"faces.models.remove", R"({"id":"c-model"})", R"({"embedder":"b-model","removed":"c-model"})"},
      {"faces.models.remove", R"({"id":"yunet-2023mar"})", R"({"embedder":"b-model","removed":"yunet-2023mar"})"},
      {"faces.models.remove", R"({"id":"b-model"})", R"({"embedder":null,"removed":"b-model"})"},
      {"faces.models.test", R"({"id":"b-model"})", "error: invalid parameters for `faces.models.test`: that model is not installed"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.run(c.command, c.params), c.result) << c.command << " " << c.params;
  // Everything is back at the defaults: no detector was ever written, since choosing the built-in
  // one clears the key, and removing the last recognition model also switched recognition off.
  EXPECT_EQ(fm::read_settings(f.folder), fm::FaceSettings{});
  // Without a folder, each refuses with the folder rule.
  Session bare;
  // Listing is not among these because it answers without a folder.
  for (const auto& [id, params] : {std::pair{"faces.models.select", R"({"id":"x"})"}, std::pair{"faces.enable", R"({"enabled":true})"},
                                   std::pair{"faces.models.test", R"({"id":"x"})"}}) {
    EXPECT_EQ(engine::testing::result_text(bare.execute(id, j(params))),
              std::string("error: invalid parameters for `") + id + "`: " + std::string(fm::kNoFolder));
  }
}

// Runs the test command on installed models first, then calls self_test directly for detectors,
// which the command refuses.
TEST(FaceModels, SelfTest) {
  Fixture f;
  // The keys are given out of order on purpose; the rewritten record below has them sorted.
  put_model(f.folder, embedder_manifest("good"), faces::testing::embedder_net(), R"({"z":1,"a":2})");
  put_model(f.folder, embedder_manifest("norecord"), faces::testing::embedder_net());
  // Weights that cannot load, together with a record that is not an object, so the failure has
  // nowhere to be stored.
  put_model(f.folder, embedder_manifest("broken"), "junk", "[1]");
  put_model(f.folder, faces::known::yunet(), faces::testing::yunet_net({}));
  const auto good = f.s.execute("faces.models.test", j(R"({"id":"good"})"));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_TRUE(good->find("ok")->as_bool()) << json::to_text(*good);
  // The size comes from running the network and agrees with the 8 in the manifest.
  EXPECT_EQ(good->find("result")->find("dimension")->unsigned_integer(), 8u);
  const std::string record = base::testing::read_file(f.folder / "good/installed.json");
  // "a" is still there and "selfTest" follows it, ahead of "z": the outcome was added to the old
  // record and did not replace it.
  EXPECT_TRUE(record.starts_with("{\n  \"a\": 2,\n  \"selfTest\": {")) << record;
  EXPECT_NE(f.run("faces.models.test", R"({"id":"norecord"})").find(R"("ok":true)"), std::string::npos);
  // Testing a model does not invent a record for it, since a record also stands for accepted
  // terms.
  EXPECT_FALSE(fs::exists(f.folder / "norecord/installed.json"));
  const auto broken = f.s.execute("faces.models.test", j(R"({"id":"broken"})"));
  // The command itself succeeds; the failure is told by `ok` and `result`.
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->find("ok")->as_bool());
  EXPECT_TRUE(broken->find("result")->if_string()->starts_with("the model could not be loaded: "));
  // Byte for byte as before, because only an object can take the new key.
  EXPECT_EQ(base::testing::read_file(f.folder / "broken/installed.json"), "[1]");
  // The role is looked at before anything is loaded, so a detector that works is refused all the
  // same.
  EXPECT_EQ(f.run("faces.models.test", R"({"id":"yunet-2023mar"})"),
            "error: invalid parameters for `faces.models.test`: only recognition models have a self-test");
  // Detectors: the size cap, the manifest against the network, a run.
  struct Case {
    std::string bytes;
    // The side the manifest claims, which need not be the side of the network in `bytes`.
    std::uint32_t side;
    std::string decoder;
    std::string result;
  };
  // The first row is the good one, with a network of side 64. The next two change one thing in the
  // manifest each, and both give the same error. The last is 9 MiB of filler, over the 8 MiB cap,
  // and fails before it is looked at as a network.
  const Case cases[] = {
      {faces::testing::yunet_net({}), 64, "yunet-v2", R"({"ok":true})"},
      {faces::testing::yunet_net({}), 640, "yunet-v2", "unsupported detector input or output decoder"},
      {faces::testing::yunet_net({}), 64, "other", "unsupported detector input or output decoder"},
      {std::string(9 << 20, 'x'), 64, "yunet-v2", "the detector cannot be read within its 8 MiB limit"},
  };
  for (const Case& c : cases) {
    base::testing::write_file(f.dir / "d.onnx", c.bytes);
    auto m = faces::known::yunet();
    // One assignment sets both sides, as the detector's input must be square and match on each.
    m.input.width = m.input.height = c.side;
    m.output.v = faces::manifest::Detector{c.decoder};
    const auto r = fm::self_test(f.dir / "d.onnx", m);
    // Either the JSON of success or the error text, so that one column can hold both.
    EXPECT_EQ(r ? json::to_text(*r) : r.error(), c.result);
  }
}

// Bad model files give their errors without allocating past the caps: the
// self-tests run again in a child allowed 64 MiB more than it holds.
TEST(FaceModels, BadFilesAllocateNothingPastTheCaps) {
  base::testing::TempDir dir("face-models-memory");
  const std::string good = faces::testing::embedder_net();
  // The first half of a good model: it begins as one but stops inside a field.
  base::testing::write_file(dir / "truncated.onnx", good.substr(0, good.size() / 2));
  // A weight of 2^40 numbers declared in ten bytes of data.
  {
    using namespace faces::testing;
    // Built by hand, since the point is a shape that its data does not back up.
    Proto g;
    g.msg(1, node("Conv", {"x", "w"}, {"y"}, {attr_ints("kernel_shape", {1, 1})}));
    // The shape is 2^20 by 2^20 by 1 by 1, which makes 2^40 numbers, while the data is ten bytes.
    // A loader that allocated by the declared shape would ask for terabytes.
    g.msg(5, Proto().sint(1, 1 << 20).sint(1, 1 << 20).sint(1, 1).sint(1, 1).varint(2, 1).str(8, "w").str(9, std::string(10, '\1')));
    g.msg(11, value_info("x", 1, {1, 3, 112, 112}));
    g.msg(12, value_info("y", 1, {1, 8}));
    base::testing::write_file(dir / "huge.onnx", model(g));
  }
  // One byte over the detector cap, the smallest file that has to be turned away unread.
  base::testing::write_file(dir / "big-detector.onnx", std::string(fm::kDetectorCap + 1, 'x'));
  struct Case {
    const char* file;
    faces::manifest::ModelManifest manifest;
    std::string error;
  };
  const Case cases[] = {
      {"truncated.onnx", embedder_manifest("t"), "the model could not be loaded: not an ONNX model: field runs past its message"},
      {"huge.onnx", embedder_manifest("h"), "the model could not be loaded: not an ONNX model: the weights are too large"},
      {"big-detector.onnx", faces::known::yunet(), "the detector cannot be read within its 8 MiB limit"},
  };
  // The parent runs every case first without a limit and keeps the texts, so the child has
  // something to compare with.
  std::vector<std::string> errors;
  for (const Case& c : cases) {
    const auto r = fm::self_test(dir / c.file, c.manifest);
    // An ASSERT, because the child indexes `errors` by case: leaving the test here means the fork
    // is reached only with one text per case.
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error(), c.error) << c.file;
    errors.push_back(r.error());
  }
  // The limit is for the whole process and would hamper later tests, so it is set in a child. The
  // child inherits the cases, the files' paths and the expected texts.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The allowance is relative to what the child already holds, so the size of the test program
    // does not matter.
    base::testing::limit_data(64u << 20);
    int failed = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto r = fm::self_test(dir / cases[i].file, cases[i].manifest);
      // One bit per case: case 0 gives 1, case 1 gives 2 and case 2 gives 4, so an exit status of
      // 5 means that cases 0 and 2 differed. The child leaves by _exit, which skips destructors,
      // so the parent's temporary folder is not deleted under it.
      if (r || r.error() != errors[i]) failed |= 1 << i;
    }
    ::_exit(failed);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // An allocation refused by the limit may end the child by a signal and not by an exit status;
  // that is told apart here before the status is read.
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "cases that failed, as bits";
}

// Follows one file from inspection to installation, then the ways an installation is refused or
// breaks off, checking each time what is left in the folder.
TEST(FaceModels, InspectAndInstall) {
  Fixture f;
  // A clock that stands still, so that the time in the record can be compared exactly.
  f.s.clock = [] { return std::string("2026-01-02T03:04:05"); };
  const fs::path good = f.dir / "net.onnx";
  base::testing::write_file(good, faces::testing::embedder_net());
  const fs::path flat = f.dir / "flat.onnx";
  // The same size of vector, but a network that gives one result whatever the picture, so it loads
  // well and fails only in the self-test.
  base::testing::write_file(flat, faces::testing::embedder_net(8, true));
  const fs::path text = f.dir / "notes.onnx";
  base::testing::write_file(text, "hello");
  // A folder whose name ends like a model's, for the case where the path is not a file.
  fs::create_directories(f.dir / "folder.onnx");
  const std::string p = good.string();
  struct Case {
    std::string command;
    std::string params;
    std::string error;
  };
  const std::string licence =
      "error: invalid parameters for `faces.models.install`: the licence has not been accepted: show the user its terms "
      "and pass `acknowledged: true` once they agree";
  // Only the JSON value true counts as acceptance: the string "true", false and a missing key all
  // give the licence error. In the last row the terms are accepted and the file itself is the
  // reason.
  const Case cases[] = {
      {"faces.models.inspect", "{}", "error: invalid parameters for `faces.models.inspect`: missing `path`"},
      {"faces.models.inspect", R"({"path":")" + (f.dir / "folder.onnx").string() + R"("})",
       "error: invalid parameters for `faces.models.inspect`: `" + (f.dir / "folder.onnx").string() + "` is not a file"},
      {"faces.models.inspect", R"({"path":")" + (f.dir / "none.onnx").string() + R"("})",
       "error: invalid parameters for `faces.models.inspect`: cannot read `" + (f.dir / "none.onnx").string() +
           "`: No such file or directory"},
      {"faces.models.install", R"({"path":")" + p + R"(","acknowledged":"true"})", licence},
      {"faces.models.install", R"({"path":")" + p + R"(","acknowledged":false})", licence},
      {"faces.models.install", R"({"path":")" + p + R"("})", licence},
      {"faces.models.install", R"({"path":")" + text.string() + R"(","acknowledged":true})",
       "error: invalid parameters for `faces.models.install`: this model cannot be used: not the model: the file holds "
       "the text \"hello\""},
  };
  for (const Case& c : cases) {
    const std::string r = f.run(c.command, c.params);
    // Compared by its beginning, so a message may say more after the part that matters.
    EXPECT_TRUE(r.starts_with(c.error)) << c.params << ": " << r;
  }
  EXPECT_EQ(fm::installed_models(f.folder).size(), 0u);
  // Stricter than the line before: not even an empty model folder or a stray file may remain,
  // since the scan would pass over those.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.folder), fs::directory_iterator()), 0);

  const auto seen = f.s.execute("faces.models.inspect", j(R"({"path":")" + p + R"("})"));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(json::to_text(*seen->find("kind")), "\"draft\"");
  // A file that is not a known model has gaps that are filled by assumption, and the user is shown
  // them.
  EXPECT_EQ(seen->find("assumptions")->as_array().size(), 3u);
  EXPECT_FALSE(seen->find("alreadyInstalled")->as_bool());
  // Taken from the answer because the id of an own model is not known beforehand.
  const std::string id = *seen->find("model")->find("id")->if_string();
  const auto unsupported = f.s.execute("faces.models.inspect", j(R"({"path":")" + text.string() + R"("})"));
  // An unusable file is an answer, not an error: there is no model, but the size is still told,
  // here the 5 bytes of "hello".
  EXPECT_EQ(json::to_text(*unsupported->find("model")), "null");
  EXPECT_EQ(unsupported->find("sizeBytes")->unsigned_integer(), 5u);

  // Installed: chosen and switched on, with its record.
  const auto done = f.s.execute("faces.models.install", j(R"({"path":")" + p + R"(","acknowledged":true})"));
  ASSERT_TRUE(done) << done.error().message();
  // A first install also chooses the model and switches recognition on, without a separate
  // command.
  EXPECT_EQ(json::to_text(*done->find("active")), R"({"embedder":")" + id + R"(","enabled":true})");
  const fs::path dir = f.folder / id;
  EXPECT_TRUE(fs::exists(dir / "model.onnx"));
  // The copy is made under this name first, with .part added after the full file name.
  EXPECT_FALSE(fs::exists(dir / "model.onnx.part"));
  const auto record = json::parse(base::testing::read_file(dir / "installed.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(json::to_text(*record->find("acceptedAt")), "\"2026-01-02T03:04:05\"");
  // Only the file's name is recorded, not the path it came from.
  EXPECT_EQ(json::to_text(*record->find("fileName")), "\"net.onnx\"");
  EXPECT_TRUE(record->find("selfTest")->find("ok")->as_bool());
  // Asking about the same file again now finds the installed model.
  EXPECT_TRUE(f.s.execute("faces.models.inspect", j(R"({"path":")" + p + R"("})"))->find("alreadyInstalled")->as_bool());

  // A file changed after its inspection, a failed self-test: nothing of
  // them stays.
  const fs::path other = f.dir / "other" / "net.onnx";
  fs::create_directories(other.parent_path());
  // A copy in another folder, so that it can be altered while `good` stays whole for the steps
  // below.
  base::testing::write_file(other, base::testing::read_file(p));
  // Calls the functions under the commands, because the file has to change between the look at it
  // and the installation, and a single command leaves no room for that.
  auto changed = fm::inspect_file(other.string(), "faces.models.install", std::nullopt, {});
  ASSERT_TRUE(changed);
  std::string bytes = base::testing::read_file(other);
  // Flips the lowest bit of the last byte. The size stays the same, so only a look at the content
  // can tell.
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  base::testing::write_file(other, bytes);
  const auto mismatch = fm::install_file(f.s, "faces.models.install", other.string(), *changed, true, true, false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "the copy does not match the original (the file changed while copying?)");
  // The model installed earlier has this folder; the refused copy must not leave its part file in
  // it.
  EXPECT_FALSE(fs::exists(dir / "model.onnx.part"));
  // The self-test runs before the model is offered: a model that fails it
  // is unsupported, with the test's reason.
  const auto offered = f.s.execute("faces.models.inspect", j(R"({"path":")" + flat.string() + R"("})"));
  ASSERT_TRUE(offered);
  EXPECT_EQ(json::to_text(*offered->find("kind")), "\"unsupported\"");
  EXPECT_EQ(json::to_text(*offered->find("reason")),
            "\"the model failed its self-test: it gives the same result for different pictures\"");
  // The same file given straight to the install command, with the terms accepted, is turned away
  // for the same reason.
  const std::string failing = f.run("faces.models.install", R"({"path":")" + flat.string() + R"(","acknowledged":true})");
  EXPECT_TRUE(failing.starts_with(
      "error: invalid parameters for `faces.models.install`: this model cannot be used: the model failed its "
      "self-test: it gives the same result for different pictures"))
      << failing;
  // Still the one model from the successful install.
  EXPECT_EQ(fm::installed_models(f.folder).size(), 1u);
  // Left: the model and the settings; nothing of the model that failed its
  // test.
  std::set<std::string> left;
  // Collects every entry, not just models, so any leftover shows up by name in a failure.
  for (const auto& e : fs::directory_iterator(f.folder)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{id, "settings.json"}));

  // A re-install whose final rename fails leaves no model at all rather
  // than the new weights under the old manifest.
  fm::fail_next_rename_for_testing(std::make_error_code(std::errc::io_error));
  const std::string torn = f.run("faces.models.install", R"({"path":")" + p + R"(","acknowledged":true})");
  EXPECT_TRUE(torn.starts_with("error: could not finish the copy: ")) << torn;
  // The earlier installation is gone as well: a mix of old and new files would be worse than no
  // model, and the scan must find nothing.
  EXPECT_TRUE(fm::installed_models(f.folder).empty());
  EXPECT_FALSE(fs::exists(dir / "model.onnx.part"));
}

// Two model files of one name are two models with two names: the second
// has its id's digits in its name; the first, installed again, keeps its
// own.
TEST(FaceModels, TwoModelFilesOfOneNameHaveTwoNames) {
  // Installs three files in turn and keeps the names they are given.
  Fixture f;
  std::vector<std::string> names;
  // The third pass repeats the first file, so names[0] and names[2] belong to one model and
  // names[1] to the other.
  for (const std::uint32_t dim : {8u, 16u, 8u}) {
    // The folder differs and the file name does not, so the names can only clash through "net".
    const fs::path file = f.dir / std::to_string(dim) / "net.onnx";
    fs::create_directories(file.parent_path());
    base::testing::write_file(file, faces::testing::embedder_net(dim));
    const auto done =
        f.s.execute("faces.models.install", j(R"({"path":")" + file.string() + R"(","acknowledged":true})"));
    ASSERT_TRUE(done) << done.error().message();
    const std::string id = done->find("installed")->find("id")->as_string();
    names.push_back(done->find("installed")->find("name")->as_string());
    if (dim == 16) {
      // The last eight characters of the id are put after the file's name. Only the second model
      // needs them, as its plain name was already taken.
      EXPECT_EQ(names.back(), "net " + id.substr(id.size() - 8) + " (your model)");
    }
  }
  EXPECT_EQ(names[0], "net (your model)");
  // On the third pass the model meets its own name in the folder and must not treat that as a
  // clash.
  EXPECT_EQ(names[2], names[0]);
  // Two and not three: installing the first file again replaced it.
  EXPECT_EQ(fm::installed_models(f.folder).size(), 2u);
}

// The files saved in a model's place are refused saying what they are: a
// Git LFS pointer, a web page, a model cut short (of its full size when a
// known model goes by the file's name).
TEST(FaceModels, WhatAFileThatIsNoModelIs) {
  // Each row saves some bytes under a name and expects the reason the inspection gives for them.
  Fixture f;
  // A real small network, so that the shortened and packed rows hold genuine model bytes.
  const std::string net = faces::testing::red_dot_detector();
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  // The reason depends on the name as well as the bytes. The same shortened network is told its
  // full size, 232,589 bytes, only under the known model's file name. The long text is cut at 60
  // characters, the 7 of "Error: " and 53 more, and then an ellipsis. The expected size gets its
  // comma three digits from the end, as 12345 would become 12,345, which fits sizes of four to six
  // digits.
  const Case cases[] = {
      {"face_detection_yunet_2023mar.onnx",
       "version https://git-lfs.github.com/spec/v1\noid sha256:8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4\n"
       "size 232589\n",
       "a Git LFS pointer, not the model: download the file itself"},
      {"page.onnx", "\xEF\xBB\xBF\n  <!DOCTYPE html>\n<html><body>models/face_detection_yunet</body></html>\n",
       "a web page, not a model"},
      {"upper.onnx", "<HTML><HEAD></HEAD></HTML>", "a web page, not a model"},
      {"face_detection_yunet_2023mar.onnx", net.substr(0, net.size() - 40),
       "incomplete: " + std::to_string(net.size() - 40).insert(std::to_string(net.size() - 40).size() - 3, ",") +
           " of 232,589 bytes"},
      {"cut.onnx", net.substr(0, net.size() - 40), "incomplete: the file ends before the model does"},
      {"notes.onnx", "hello", "not the model: the file holds the text \"hello\""},
      {"saved.onnx", "<!-- saved from url=(0062)https://github.com/opencv/opencv_zoo/tree/main/models -->\n<html>",
       "a web page, not a model"},
      {"face_detection_yunet_2023mar.onnx", "404: Not Found", "not the model: the file holds the text \"404: Not Found\""},
      {"long.onnx", "Error: " + std::string(200, 'x') + "\nmore",
       "not the model: the file holds the text \"Error: " + std::string(53, 'x') + "\u2026\""},
      {"models.zip.onnx", std::string("PK\x03\x04\x14\x00\x00\x00", 8) + net, "a ZIP archive: unpack it and pick the .onnx inside"},
      {"model.onnx.gz", std::string("\x1f\x8b\x08\x00", 4) + net, "a gzip archive: unpack it and pick the .onnx inside"},
      {"model.tar", std::string(257, '\0') + "ustar" + std::string(300, '\0'), "a tar archive: unpack it and pick the .onnx inside"},
      // Networks the probe takes for recognition models but the runtime
      // cannot run: refused before they are offered.
      {"matmul.onnx", faces::testing::matmul_embedder_net(),
       "the model could not be loaded: this model uses something the built-in runtime does not support: the operator "
       "`MatMul`"},
      {"classifier.onnx", faces::testing::classifier_net(),
       "the model could not be loaded: this model uses something the built-in runtime does not support: the operator "
       "`Softmax`"},
  };
  for (const Case& c : cases) {
    const fs::path file = f.dir / c.name;
    // Some rows share a file name; each writes the file anew just before it is inspected.
    base::testing::write_file(file, c.bytes);
    const auto r = f.s.execute("faces.models.inspect", j(R"({"path":")" + file.string() + R"("})"));
    // Even a web page gets an answer and not an error, so that the reason can be shown to the
    // user.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(json::to_text(*r->find("kind")), "\"unsupported\"") << c.name;
    EXPECT_TRUE(r->find("reason")->as_string().starts_with(c.reason)) << c.name << ": " << r->find("reason")->as_string();
    // Without a model in the answer there is nothing that could be installed from it.
    EXPECT_EQ(json::to_text(*r->find("model")), "null") << c.name;
  }
  // An empty file says so.
  base::testing::write_file(f.dir / "empty.onnx", "");
  // Here the command does fail, unlike in the rows above: there are no bytes to describe.
  EXPECT_EQ(f.run("faces.models.inspect", R"({"path":")" + (f.dir / "empty.onnx").string() + R"("})"),
            "error: invalid parameters for `faces.models.inspect`: the file is empty");
}

// A network the runtime reads only by its declared interface: input x of
// [1, 3, 64, 64], one output y of `out`, and a weight `w` whose data may
// lie in another file.
std::string interface_net(std::vector<faces::testing::D> out, std::optional<std::string> weights_file = std::nullopt) {
  using namespace faces::testing;
  // The graph, put together field by field; `model` wraps it into a complete file at the end.
  Proto g;
  g.msg(1, node("Conv", {"x", "w"}, {"y"}));
  if (weights_file) {
    Proto entry, w;
    // ONNX names an outside file by a key and value pair, "location" and the path, attached to the
    // weight.
    entry.str(1, "location").str(2, *weights_file);
    // The weight has a name and the pointer to its file but no shape or data of its own. That is
    // enough, as the file is turned away before the weight is needed.
    w.str(8, "w").msg(13, entry).sint(14, 1);
    g.msg(5, w);
  } else {
    // The shape 4 by 3 by 1 by 1 needs 12 numbers, all of them 0.5 here.
    g.msg(5, weight_f32("w", {4, 3, 1, 1}, std::vector<float>(12, 0.5f)));
  }
  g.msg(11, value_info("x", 1, {1, 3, 64, 64}));
  g.msg(12, value_info("y", 1, std::move(out)));
  return model(g);
}

// What a network that is no face model of either role is, in the words of
// the role it takes after: a convolution's one map, weights kept in a file
// of their own (missing, or beside it); and a file with the name and size
// of a known model's released file but other bytes is a damaged or altered
// download of it.
TEST(FaceModels, WhatANetworkOfNeitherRoleIs) {
  // Makes the test's own network pass for the released file of a known model, so that an altered
  // copy of it can be recognised without the real one.
  Fixture f;
  const std::string net = faces::testing::red_dot_detector();
  faces::known::Table table = faces::known::builtin();
  for (auto& m : table.models)
    if (m.id == "yunet-2023mar") {
      // Ties the built-in entry to the bytes of `net`, so the test's network now counts as the
      // released file. The side is set to 64 to suit that network.
      m = faces::testing::pinned_to(m, net);
      m.input.width = m.input.height = 64;
    }
  // The changed table holds while this object lives, so it has to stay in scope to the end of the
  // test.
  faces::known::ScopedTable pinned(table);
  std::string altered = net;
  // The length is given because the text begins with zero bytes, which would otherwise end it at
  // once.
  const std::string one("\x00\x00\x80\x3f", 4);  // a weight of 1.0
  // Checked before the position is used: without a match the index below would be meaningless.
  ASSERT_NE(altered.find(one), std::string::npos);
  // Turns a weight of 1.0 into 1.0078125. The file keeps its size and still loads as a network, so
  // only its content differs from the released one.
  altered[altered.find(one) + 2] = '\x81';
  fs::create_directories(f.dir / "beside");
  // 48 bytes is the room that 12 weights of four bytes take, the count the network has when its
  // weights are inside.
  base::testing::write_file(f.dir / "beside" / "w.bin", std::string(48, '\0'));
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  // One row per cause. The two with outside weights differ in whether the file is there:
  // "apart.data" is not, while "w.bin" lies in the model's own folder and is looked for there. The
  // altered file is found out by the known name and size together with other content.
  const Case cases[] = {
      {"map.onnx", interface_net({1, 4, 64, 64}),
       "it has one output, but a YuNet face detector has twelve (cls, obj, bbox and kps at strides 8, 16 and 32), and "
       "a recognition model gives one vector per face (found input x [1, 3, 64, 64]; output y [1, 4, 64, 64])"},
      {"apart.onnx", interface_net({1, 4, 64, 64}, "apart.data"),
       "its weights are in a separate file, \"apart.data\", which is missing"},
      {"beside/net.onnx", interface_net({1, 8}, "w.bin"),
       "its weights are in a separate file, \"w.bin\", which the built-in runtime cannot read: it takes models whose "
       "weights are inside the .onnx file"},
      {"altered/face_detection_yunet_2023mar.onnx", altered,
       "a damaged or altered YuNet file: it has the released file's name and size but not its content; download the "
       "released file in Settings > Faces"},
  };
  for (const Case& c : cases) {
    const fs::path file = f.dir / c.name;
    // Some names have a folder in them; for the others the parent already exists and this does
    // nothing.
    fs::create_directories(file.parent_path());
    base::testing::write_file(file, c.bytes);
    const auto r = f.s.execute("faces.models.inspect", j(R"({"path":")" + file.string() + R"("})"));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(json::to_text(*r->find("kind")), "\"unsupported\"") << c.name;
    // The whole sentence is compared here and not only its beginning, since it is what the user
    // reads.
    EXPECT_EQ(r->find("reason")->as_string(), c.reason) << c.name;
  }
  // The released file itself is YuNet; under another name the altered one
  // is a detector of the user's own.
  base::testing::write_file(f.dir / "released.onnx", net);
  // The name says nothing about the model, so it is known by its content alone.
  EXPECT_EQ(f.s.execute("faces.models.inspect", j(R"({"path":")" + (f.dir / "released.onnx").string() + R"("})"))
                ->find("kind")->as_string(),
            "known");
  base::testing::write_file(f.dir / "mine.onnx", altered);
  // The same altered bytes without the known file name are no longer called damaged. They count as
  // a model the user brings, to be installed as such.
  EXPECT_EQ(f.s.execute("faces.models.inspect", j(R"({"path":")" + (f.dir / "mine.onnx").string() + R"("})"))
                ->find("kind")->as_string(),
            "draft");
}

// Installing where the copy cannot be made says why in the system's own
// words and leaves no folder behind; a file changed since it was offered
// is refused.
TEST(FaceModels, AnInstallThatCannotBeMadeLeavesNothing) {
  // Makes the installation fail at each of its writes in turn, and finally lets the same request
  // succeed.
  Fixture f;
  const fs::path file = f.dir / "net.onnx";
  base::testing::write_file(file, faces::testing::embedder_net());
  const auto offer = f.s.execute("faces.models.inspect", j(R"({"path":")" + file.string() + R"("})"));
  ASSERT_TRUE(offer);
  const std::string id = offer->find("model")->find("id")->as_string();
  // The hash from the offer is sent along with the request, which ties the installation to the
  // exact bytes that were shown.
  const std::string sha = offer->find("sha256")->as_string();
  const std::string install = R"({"path":")" + file.string() + R"(","acknowledged":true,"sha256":")" + sha + R"("})";
  // A full disk: the copy goes to a device that is always full.
  if (fs::exists("/dev/full")) {
    fs::create_directories(f.folder / id);
    // The installer writes its copy through this link, and every write to that device fails as if
    // the disk were full. So the error can be had without filling a disk.
    fs::create_symlink("/dev/full", f.folder / id / "model.onnx.part");
    EXPECT_EQ(f.run("faces.models.install", install),
              "error: could not copy the model (is the disk full?): " +
                  std::error_code(ENOSPC, std::generic_category()).message());
    // The folder goes too, even though it was there before the installation began.
    EXPECT_FALSE(fs::exists(f.folder / id));
    // Room for the model but not for the record of its accepted terms (nor
    // for its manifest): it is not installed, and what was written goes,
    // for a first install as for one over an installed model.
    const struct {
      // The name of the part file through which the JSON file is written: installed.json goes
      // through installed.part.
      const char* file;
      const char* what;
    } records[] = {{"installed.part", "the record of the model's accepted terms"},
                   {"face-model.part", "the model's manifest"}};
    // First into an empty place, then over a model that is already installed.
    for (const bool over : {false, true}) {
      for (const auto& r : records) {
        SCOPED_TRACE(std::string(r.file) + (over ? " over an installed model" : ""));
        if (over) {
          // A complete installation, so that there is something to lose. It works because the
          // failed one before it took its folder away, link included.
          ASSERT_TRUE(f.s.execute("faces.models.install", j(install)));
        }
        // Does nothing when the model is installed, and makes the folder for the link when it is
        // not.
        fs::create_directories(f.folder / id);
        fs::create_symlink("/dev/full", f.folder / id / r.file);
        EXPECT_EQ(f.run("faces.models.install", install),
                  "error: could not write " + std::string(r.what) + ", so it is not installed: " +
                      std::error_code(ENOSPC, std::generic_category()).message());
        // For the second round this means that the model installed before is gone as well, not
        // left with files of two installations.
        EXPECT_TRUE(fm::installed_models(f.folder).empty());
        EXPECT_FALSE(fs::exists(f.folder / id));
      }
    }
    // The successful installations above wrote it; it has to go for the count of entries at the
    // end to be zero.
    fs::remove(f.folder / "settings.json");  // the installs' choice
  }
  // A models folder in which no folder can be made (a file in the place of
  // the model's folder's parent).
  {
    // A second fixture, because its models folder is spoiled for good.
    Fixture g;
    fs::remove(g.folder);
    // With a plain file where a folder should be, creating anything below it fails with ENOTDIR.
    base::testing::write_file(g.folder, "not a folder");
    const std::string r = engine::testing::result_text(g.s.execute("faces.models.install", j(install)));
    EXPECT_EQ(r, "error: could not create the model's folder: " +
                     std::error_code(ENOTDIR, std::generic_category()).message());
  }
  // The file replaced after its offer: refused, nothing installed.
  base::testing::write_file(file, faces::testing::embedder_net(16));
  // The network now gives 16 numbers and not 8, so its hash is not the one in the request,
  // although the path and the accepted terms are the same.
  EXPECT_EQ(f.run("faces.models.install", install),
            "error: invalid parameters for `faces.models.install`: the file has changed since it was offered: add it "
            "again");
  EXPECT_TRUE(fm::installed_models(f.folder).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(f.folder), fs::directory_iterator()), 0);
  // As offered, it is installed.
  base::testing::write_file(file, faces::testing::embedder_net());
  // Shows that the request was good all along: with the first bytes written back, nothing else had
  // to change. It relies on embedder_net() giving the same bytes on each call.
  EXPECT_TRUE(f.s.execute("faces.models.install", j(install)));
  EXPECT_EQ(fm::installed_models(f.folder).size(), 1u);
}

// An install into a face-model folder with little room left, at every size
// of it (no room, then a page more at a time, up to room for the model and
// all its files), and the program ended right after as a kill ends it: the
// model is installed whole, and chosen as the answer says (or not chosen,
// the answer saying why), or it is absent with nothing of it left, the
// answer saying why; the choice made before stands unless the answer says
// otherwise.
TEST(FaceModels, AnInstallOnAFullDiskIsWholeOrAbsent) {
  // The children, forked before this test starts a thread: the models'
  // folder, its disk, the room to leave and the file.
  base::testing::ForkServer children([](const std::string& request, int fd) {
    // Takes four lines, in the order they are joined where the child is started: the models
    // folder, the disk, the bytes to leave free and the file to install.
    const std::vector<std::string> part = base::testing::lines(request);
    // Each exit status names a place: 2 for a request of the wrong form, 4 for an answer that
    // could not be sent. The parent accepts only 0.
    if (part.size() != 4) ::_exit(2);
    // Made in the child, so the parent's later checks see the disk alone and no state of this
    // session.
    Session s;
    s.face_model_dir = part[0];
    // Done in the child just before the installation, once the folder and its settings are already
    // in place.
    base::testing::fill_leaving(part[1], std::stoul(part[2]));
    const std::string said = engine::testing::result_text(
        s.execute("faces.models.install", json::Value(json::Object{{"path", json::Value(part[3])}, {"acknowledged", json::Value(true)}})));
    if (::write(fd, said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(4);
    ::_exit(0);
  });
  // 1 MiB, small enough to fill again for every size of room.
  base::testing::SmallDisk disk(1u << 20);
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  // The file to install lies elsewhere, so it takes no room on the small disk and can be read when
  // that is full.
  base::testing::TempDir outside{"face-model-file"};
  const fs::path file = outside / "net.onnx";
  base::testing::write_file(file, faces::testing::embedder_net());
  // Rounded up to whole pages: a file of 5000 bytes needs (5000 + 4095) / 4096 = 2 of them.
  const std::size_t pages = (fs::file_size(file) + 4095) / 4096;
  // Collects the endings seen over the whole loop. The comparison at the end fails if the sizes
  // tried never reach one of them, in which case the checks in that branch would not have run at
  // all.
  std::set<std::string> outcomes;
  // Six pages beyond the model's own leave room for the folder, the manifest, the record and the
  // settings, so the last sizes reach a complete installation.
  for (std::size_t room = 0; room <= pages + 6; ++room) {
    SCOPED_TRACE(std::to_string(room) + " pages of room");
    // Frees what the last child filled; without it the new folder and its settings could not be
    // written.
    disk.make_room();
    const fs::path folder = disk.dir / ("models" + std::to_string(room));
    fs::create_directories(folder);
    // Recognition off with another model chosen before.
    ASSERT_TRUE(fm::write_settings(folder, {false, "sface-2021dec"}));
    // The four lines the child splits again. The room is sent in bytes, so 3 pages go as 12288.
    const auto child = children.start(folder.string() + "\n" + disk.dir.path().string() + "\n" +
                                      std::to_string(room * 4096) + "\n" + file.string());
    const auto [said, status] = children.finish(child);
    // An installation that runs out of room has to end in an answer, not in a crash.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    disk.make_room();
    // Read from the disk by the parent after the child has ended, so nothing the child held only
    // in memory can count.
    const auto installed = fm::installed_models(folder);
    const fm::FaceSettings settings = fm::read_settings(folder);
    // Nothing half written is left behind.
    for (const auto& e : fs::recursive_directory_iterator(folder))
      EXPECT_FALSE(e.path().extension() == ".part") << e.path();
    if (said.starts_with("error: ")) {
      outcomes.insert("absent");
      EXPECT_TRUE(installed.empty()) << said;
      // The one entry is settings.json, written before the child began; not even an empty model
      // folder may be added.
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << said;
      // The choice and the switch are those set before, so the failure did not touch them.
      EXPECT_EQ(settings.embedder, "sface-2021dec") << said;
      EXPECT_FALSE(settings.enabled);
      continue;
    }
    const auto answer = json::parse(said);
    ASSERT_TRUE(answer) << said;
    // An answer without an error has to mean that the scan finds the model.
    ASSERT_EQ(installed.size(), 1u) << said;
    const std::string id = installed[0].manifest.id;
    EXPECT_EQ(answer->find("installed")->find("id")->as_string(), id);
    // Byte for byte the file given, so a copy cut short cannot pass for an installed model.
    EXPECT_EQ(base::testing::read_file(folder / id / "model.onnx"), base::testing::read_file(file));
    EXPECT_TRUE(installed[0].record.is_object()) << "the record of its accepted terms";
    const json::Value* not_chosen = answer->find("notChosen");
    // The two keys must agree: the model is selected exactly when no reason for the opposite is
    // given.
    EXPECT_EQ(answer->find("installed")->find("selected")->as_bool(), not_chosen == nullptr) << said;
    if (not_chosen) {
      // The room sufficed for the model and its files but not for the settings after them. The old
      // settings survive because the new ones are written beside them and take their place only
      // when complete.
      outcomes.insert("not chosen");
      EXPECT_EQ(not_chosen->as_string(), "could not write " + (folder / "settings.json").string() + ": " +
                                             std::error_code(ENOSPC, std::generic_category()).message());
      EXPECT_EQ(settings.embedder, "sface-2021dec");
      EXPECT_FALSE(settings.enabled);
    } else {
      outcomes.insert("chosen");
      EXPECT_EQ(settings.embedder, id) << said;
      EXPECT_TRUE(settings.enabled);
    }
  }
  // The sizes reach every outcome.
  EXPECT_EQ(outcomes, (std::set<std::string>{"absent", "not chosen", "chosen"}));
}

// A catalogue entry for a model file the test writes, fetched by a fake
// transfer that copies the file into the download folder.
std::string catalog_entry(const std::string& id, const fs::path& file) {
  // Hash and size are taken from the file itself, so the entry always fits it. The address ends in
  // the file's name, which is the name the fake transfer leaves in the download folder.
  return R"({"id": ")" + id + R"(", "name": "Net )" + id + R"(", "version": "1", "role": "embedder", )" +
         R"("licence": {"name": "MIT", "commercial": "yes", "url": null, "notice": "A test model."}, )" +
         R"("provenance": "Made by the test.", "output": {"kind": "embedding", "dim": 8}, "sha256": ")" +
         *faces::hash::sha256_file(file) + R"(", "sizeBytes": )" + std::to_string(fs::file_size(file)) +
         R"(, "url": "https://models.example/x/)" + file.filename().string() + R"("})";
}

// Waits until no transfer is running, for 30 seconds at most. It does not fail when the time is
// up, so the checks after it have to notice. Installing what has arrived is a later step, not done
// here.
void settle(Session& s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.face_downloads.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Takes one model from the catalogue to its installation and another to its failed self-test, with
// the transfer replaced by a copy.
TEST(FaceModels, Downloads) {
  Fixture f;
  const fs::path source = f.dir / "src";
  fs::create_directories(source);
  base::testing::write_file(source / "net.onnx", faces::testing::embedder_net());
  // Transfers as well as the other file and fails only when it is tested.
  base::testing::write_file(source / "flat.onnx", faces::testing::embedder_net(8, true));
  base::testing::write_file(f.folder / "catalog.json", R"({"models": [)" + catalog_entry("net-a", source / "net.onnx") +
                                                           ", " + catalog_entry("flat-b", source / "flat.onnx") + "]}");
  // Takes the place of the network. The lambda refers to `source` and so must not be used after
  // this test ends.
  f.s.face_downloads.set_transfer_for_testing(
      [&](const fs::path& folder, const fetch::Options&, const fetch::Flag&, const fetch::ProgressFn&)
          -> std::expected<void, fetch::DownloadError> {
        // Puts both files there whichever was asked for, and leaves alone what is already present.
        for (const char* name : {"net.onnx", "flat.onnx"})
          if (!fs::exists(folder / name)) fs::copy_file(source / name, folder / name);
        return {};
      });
  struct Case {
    const char* params;
    const char* result;
  };
  // The refusals come first and start nothing. As for a file from disk, the string "true" does not
  // accept the terms. Only the last row starts a transfer, which is what settle waits for.
  const Case cases[] = {
      {"{}", "error: invalid parameters for `faces.models.download`: missing `id`"},
      {R"({"id":"zz","acknowledged":true})",
       "error: invalid parameters for `faces.models.download`: Kessimbra Veloro has no download for that model: get the "
       "file from its page, then add it"},
      {R"({"id":"net-a"})",
       "error: invalid parameters for `faces.models.download`: the licence has not been accepted: show the user the "
       "model's terms (see `faces.models.list`) and pass `acknowledged: true` once they agree"},
      {R"({"id":"net-a","acknowledged":"true"})",
       "error: invalid parameters for `faces.models.download`: the licence has not been accepted: show the user the "
       "model's terms (see `faces.models.list`) and pass `acknowledged: true` once they agree"},
      {R"({"id":"net-a","acknowledged":true})", R"({"from":"models.example","started":"net-a"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.run("faces.models.download", c.params), c.result) << c.params;
  settle(f.s);
  // Arrived: installed, chosen and switched on by the listing itself.
  EXPECT_EQ(f.run("faces.models.downloads", "{}"),
            R"({"downloads":[{"from":"models.example","id":"net-a","state":"installed"}],"running":false})");
  // Asking for the list of downloads was enough to install and choose the model; no install
  // command was given.
  EXPECT_EQ(fm::read_settings(f.folder), (fm::FaceSettings{true, "net-a"}));
  // The downloaded file does not stay behind once the model is installed.
  EXPECT_FALSE(fs::exists(f.folder / ".downloads/net.onnx"));
  EXPECT_EQ(f.run("faces.models.download", R"({"id":"net-a","acknowledged":true})"),
            "error: invalid parameters for `faces.models.download`: that model is already installed");
  // One that fails its self-test ends failed, its file gone.
  ASSERT_TRUE(f.s.execute("faces.models.download", j(R"({"id":"flat-b","acknowledged":true})")));
  settle(f.s);
  // Called directly this time, so the failure is already settled when the list is asked for.
  fm::finish_downloads(f.s);
  const auto list = f.s.execute("faces.models.downloads", j("{}"));
  const auto& failed = list->find("downloads")->as_array()[0];
  EXPECT_EQ(json::to_text(*failed.find("state")), "\"failed\"");
  // The hash in the catalogue is right, so the transfer is not to blame: the model is refused by
  // its own test, with the same words as for a file from disk.
  EXPECT_TRUE(failed.find("error")->if_string()->starts_with(
      "this model cannot be used: the model failed its self-test: it gives the same result for different pictures"))
      << json::to_text(failed);
  EXPECT_FALSE(fs::exists(f.folder / ".downloads/flat.onnx"));
  // No folder was made for it, so a failed download cannot be taken for an installed model.
  EXPECT_FALSE(fs::exists(f.folder / "flat-b"));
  // Cancelling: unknown false; an installed entry goes, the model stays.
  EXPECT_EQ(f.run("faces.models.downloadCancel", R"({"id":"zz"})"), R"({"discarded":false})");
  // What is discarded is the entry in the list of downloads.
  EXPECT_EQ(f.run("faces.models.downloadCancel", R"({"id":"net-a"})"), R"({"discarded":true})");
  EXPECT_EQ(f.run("faces.models.downloadCancel", "{}"), "error: invalid parameters for `faces.models.downloadCancel`: missing `id`");
  // net-a is still installed after its entry was discarded, and flat-b never was.
  EXPECT_EQ(fm::installed_models(f.folder).size(), 1u);
}

}  // namespace face_models_test
}  // namespace engine
