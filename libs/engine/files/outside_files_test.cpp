// Every operation that takes an outside file beside the photos (a
// watermark graphic, a LUT, curve presets, a preset file, a face or
// denoise model, a track log, a keyword list, a proof profile), given that
// file gone, as a named pipe, as another user's link in a shared folder,
// far too large, or not of its kind: each refuses, or names the file it
// left out; none answers a plain success.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "base/testing_modes.hpp"
#include "engine/exporting/run.hpp"
#include "engine/media/proof.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/testing_files.hpp"
#include "json/json.hpp"

namespace engine {
namespace outside_files_test {

namespace fs = std::filesystem;
using engine::testing::j;

std::string quoted(const fs::path& p) { return json::to_text(json::Value(p.string())); }

// Outcome: what an operation answered: whether it said it succeeded, and
// its words (the refusal, or the result as JSON text).
struct Outcome {
  bool ok = false;
  std::string text;
};

Outcome of(const std::expected<json::Value, EngineError>& r) {
  return r ? Outcome{true, json::to_text(*r)} : Outcome{false, r.error().message()};
}

struct Library {
  base::testing::ScopedUmask mask{022};
  base::testing::TempDir t;
  fs::path team = t / "team", out = t / "out";
  Session s;
  catalog::model::PhotoId photo;
  Library() {
    s.with_fs();
    EXPECT_TRUE(s.open_library(t / "Lib", false));
    fs::create_directories(team);
    fs::create_directories(out);
    ::chmod(team.c_str(), 0777);
    s.denoise.model_dir = t / "denoise-models";
    fs::create_directories(t / "denoise-models");
    const fs::path jpeg = t / "shoot/p.jpg";
    fs::create_directories(jpeg.parent_path());
    EXPECT_TRUE(engine::testing::write_jpeg_with_bits(jpeg, 0644));
    EXPECT_TRUE(s.execute("library.import", j(R"({"mode":"add","paths":[)" + quoted(jpeg) + "]}")));
    for (const auto& [id, p] : s.catalog.photos()) photo = id;
  }
};

// Operation: one use of an outside file, by the road the user takes.
struct Operation {
  const char* name;
  const char* file;
  std::function<Outcome(Library&, const fs::path&)> run;
};

Outcome command(Library& x, std::string_view id, const std::string& params) { return of(x.s.execute(id, j(params))); }

const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"watermark graphic", "logo.png",
       [](Library& x, const fs::path& p) {
         auto options = exports::ExportOptions::from_params(
             j(R"({"format":"jpeg","watermark":{"image":)" + quoted(p) + "}}"));
         if (!options) return Outcome{false, options.error().message()};
         auto r = exports::export_batch(x.s, {x.photo}, *options, {x.out.string(), std::nullopt},
                                        exports::file_writer(), exports::file_exists());
         return r ? Outcome{true, json::to_text(json::Value(json::Array(r->begin(), r->end())))}
                  : Outcome{false, r.error()};
       }},
      {"LUT", "look.cube",
       [](Library& x, const fs::path& p) { return command(x, "profile.import", R"({"paths":[)" + quoted(p) + "]}"); }},
      {"curve presets", "curves.json",
       [](Library& x, const fs::path& p) {
         return command(x, "curve.importPresets", R"({"paths":[)" + quoted(p) + "]}");
       }},
      {"preset file", "look.xmp",
       [](Library& x, const fs::path& p) { return command(x, "preset.import", R"({"paths":[)" + quoted(p) + "]}"); }},
      {"face model", "face.onnx",
       [](Library& x, const fs::path& p) { return command(x, "faces.models.inspect", R"({"path":)" + quoted(p) + "}"); }},
      {"denoise model", "denoise.onnx",
       [](Library& x, const fs::path& p) {
         return command(x, "denoise.models.install", R"({"acknowledged":true,"path":)" + quoted(p) + "}");
       }},
      {"track log", "track.gpx",
       [](Library& x, const fs::path& p) {
         return command(x, "photo.autoTagTracklog", R"({"ids":[)" + std::to_string(x.photo.value) +
                                                        R"(],"path":)" + quoted(p) + "}");
       }},
      {"keyword list", "words.txt",
       [](Library& x, const fs::path& p) { return command(x, "keyword.import", R"({"path":)" + quoted(p) + "}"); }},
      {"proof profile", "printer.icc",
       [](Library&, const fs::path& p) {
         auto r = proof::load(p.string(), codecs::proof::ProofIntent::Perceptual, false);
         return r ? Outcome{true, r->name} : Outcome{false, r.error()};
       }},
  };
  return all;
}

// Failure: one way the file can fail, made at `p`; false when this
// machine cannot make it (another user's link needs root).
struct Failure {
  const char* name;
  std::function<bool(Library&, const fs::path&)> make;
};

const std::vector<Failure>& failures() {
  static const std::vector<Failure> all = {
      {"gone", [](Library&, const fs::path&) { return true; }},
      {"a named pipe", [](Library&, const fs::path& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
      {"another user's link",
       [](Library& x, const fs::path& p) {
         const fs::path mine = x.t / "mine.txt";
         base::testing::write_file(mine, std::string_view("mine\n"));
         fs::create_symlink(mine, p);
         return ::lchown(p.c_str(), 65534, 65534) == 0;
       }},
      {"far too large",
       [](Library&, const fs::path& p) {
         base::testing::write_file(p, std::string_view("\x89PNG\r\n\x1a\n", 8));
         fs::resize_file(p, std::uint64_t{3} << 30);
         return true;
       }},
      {"not of its kind",
       [](Library&, const fs::path& p) {
         // Neither a picture, a table, a model nor a text (a NUL and a
         // byte that is no UTF-8).
         base::testing::write_file(p, std::string_view("\xff\xfe\0 a note, not what the name says\n", 35));
         return true;
       }},
  };
  return all;
}

// refused_or_named: a refusal, or an answer that names the file it left
// out; a plain success is neither.
bool refused_or_named(const Outcome& o, const fs::path& p) {
  if (!o.ok) return true;
  const bool names = o.text.find(p.filename().string()) != std::string::npos ||
                     o.text.find(p.stem().string()) != std::string::npos;
  const bool failed = o.text.find("\"failed\"") != std::string::npos || o.text.find("\"errors\"") != std::string::npos ||
                      o.text.find("\"error\"") != std::string::npos || o.text.find("\"skipped\"") != std::string::npos ||
                      o.text.find("\"reason\"") != std::string::npos;
  return names && failed;
}

TEST(OutsideFiles, EveryOperationOnAnOutsideFileRefusesOrNamesWhatItLeftOut) {
  Library x;
  ASSERT_FALSE(::testing::Test::HasFailure());
  int made = 0, skipped = 0;
  for (const Failure& failure : failures()) {
    for (const Operation& op : operations()) {
      const fs::path folder = x.team / (std::to_string(made + skipped));
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0777);
      const fs::path p = folder / op.file;
      if (!failure.make(x, p)) {
        ++skipped;
        continue;
      }
      ++made;
      const Outcome o = op.run(x, p);
      EXPECT_TRUE(refused_or_named(o, p)) << op.name << " " << failure.name << " at " << p << " answered success: "
                                          << o.text;
      // Nothing was exported with a graphic left out.
      if (std::string_view(op.name) == "watermark graphic") {
        EXPECT_TRUE(fs::is_empty(x.out)) << failure.name << ": a file was written without its watermark";
      }
    }
  }
  EXPECT_GT(made, 0);
  if (skipped > 0) std::cout << "skipped " << skipped << " cases: links of another user need root\n";
}

}  // namespace outside_files_test
}  // namespace engine
