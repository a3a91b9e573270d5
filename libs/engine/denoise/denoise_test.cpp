/*
 * Exercises the denoise service end to end: settings and installed models, product keys, the work
 * queue, the maker, the choice of processor, card or remote server, and the picture cache. Most
 * session tests build a Library on a temporary folder and call choose before asking for a product
 * spec or a job, since both need an active model. Maker tests write small raw files and read back
 * the product, while pump tests let the session pick and finish the work itself. Card tests swap
 * in fake runners through process-wide testing hooks, so a hook set by one test stays in force
 * until it is set again.
 */
#include "engine/denoise/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/script_server.hpp"
#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "denoise_core/product.hpp"
#include "engine/denoise/network.hpp"
#include "engine/denoise/settings.hpp"
#include "engine/denoise/testing.hpp"
#include "engine/session/session.hpp"
#include "faces/testing/onnx_writer.hpp"
#include "json/json.hpp"
#include "preview/hash.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"

namespace denoise_service_test {

namespace fs = std::filesystem;
namespace d = engine::denoise;
namespace w = faces::testing;
using catalog::model::PhotoId;
using engine::Session;

// The process id keeps parallel test runs apart and the static counter keeps several folders
// within one run apart, so a test can hold more than one at a time.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("ov-denoise-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path);
  }
  // The error_code overload makes a failed removal a silent leftover; the throwing one would end
  // the process, because destructors are noexcept.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Replaces a file that already exists. The stream is a temporary, so it is flushed and closed at
// the end of the statement and the next line of a test can read the bytes back.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A missing file reads as an empty string, so an expected empty result does not prove that the
// file exists.
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- settings and the registry

TEST(DenoiseSettings, ABadValueMakesEveryKeyAbsent) {
  // `absent` means the result equals a default Settings: one bad value drops the good ones too, so
  // cacheGb 2.5 also loses the model "m". A repeated key, a leading byte order mark and text after
  // the closing brace count as bad, but an unknown key is skipped.
  const struct {
    std::string text;
    bool absent;
  } cases[] = {
      {R"({"model":"m","cacheGb":5})", false},
      {"\xEF\xBB\xBF{\"model\":\"m\"}", true},
      {R"({"model":"m","model":"n"})", true},
      {R"({"model":"m","cacheGb":2.5})", true},
      {R"({"model":"m","cacheGb":"5"})", true},
      {R"({"model":"m","cacheGb":-1})", true},
      {R"({"model":"m"} x)", true},
      {R"({"model":"m","other":[1]})", false},
  };
  for (const auto& c : cases) {
    const auto s = d::parse_settings(c.text);
    EXPECT_EQ(s == d::Settings{}, c.absent) << c.text;
  }
  TempDir t;
  put(t.path / "settings.json", std::string(4097, ' '));
  EXPECT_EQ(d::read_settings(t.path), d::Settings{});
  // A folder that does not exist gives the defaults rather than an error, so nothing has to be
  // created before the first read.
  EXPECT_EQ(d::read_settings(t.path / "missing"), d::Settings{});
}

TEST(DenoiseSettings, RangesAndDeviceChoice) {
  // No value gives 20, and a given one is clamped to 1..10000, so 0 becomes 1 and 20000 becomes
  // 10000 while 7 stays.
  const struct {
    std::optional<std::uint32_t> cache;
    std::uint32_t limit;
  } caches[] = {{std::nullopt, 20}, {0, 1}, {10001, 10000}, {20000, 10000}, {7, 7}};
  for (const auto& c : caches) {
    d::Settings s;
    s.cache_gb = c.cache;
    EXPECT_EQ(s.cache_limit_gb(), c.limit);
  }
  // The run_on text wins whenever it is present, so "auto" with gpu false is still Auto. It is
  // matched by exact case, and an unknown text such as "GPU" falls back to Auto. The gpu flag
  // decides only when run_on is absent.
  const struct {
    std::optional<std::string> run_on;
    std::optional<bool> gpu;
    d::RunOn want;
  } runs[] = {{"gpu", std::nullopt, d::RunOn::Gpu},  {"GPU", std::nullopt, d::RunOn::Auto},
              {std::nullopt, false, d::RunOn::Cpu},  {"auto", false, d::RunOn::Auto},
              {"cpu", true, d::RunOn::Cpu},          {std::nullopt, std::nullopt, d::RunOn::Auto}};
  for (const auto& r : runs) {
    d::Settings s;
    s.run_on = r.run_on;
    s.gpu = r.gpu;
    EXPECT_EQ(s.run_on_choice(), r.want);
  }
}

TEST(DenoiseSettings, WrittenWithAllSixKeysAndAnUnreadFileIsKept) {
  TempDir t;
  // Neither level of this folder exists yet, so write_settings has to create both.
  const auto dir = t.path / "a" / "models";
  d::Settings s;
  s.model = "m";
  s.cache_gb = 3;
  ASSERT_TRUE(d::write_settings(dir, s));
  // Unset keys are written as null and must read back as absent, which the comparison after this
  // one checks.
  EXPECT_EQ(get(dir / "settings.json"),
            "{\n  \"model\": \"m\",\n  \"auto\": null,\n  \"cacheGb\": 3,\n  \"threads\": null,\n  \"runOn\": null,\n"
            "  \"gpu\": null\n}\n");
  EXPECT_EQ(d::read_settings(dir), s);
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
  // This text parses to the defaults because of the 2.5, so writing over it would lose the model
  // name without a trace. The old bytes must therefore end up in settings.json.bad before the new
  // file takes their place.
  put(dir / "settings.json", R"({"model":"kept","cacheGb":2.5})");
  ASSERT_TRUE(d::write_settings(dir, d::Settings{}));
  EXPECT_EQ(get(dir / "settings.json.bad"), R"({"model":"kept","cacheGb":2.5})");
  EXPECT_EQ(d::read_settings(dir), d::Settings{});
}

// ---- a test model

using engine::denoise::testing::manifest;
using engine::denoise::testing::model_bytes;

// install_model: a model folder as the installer leaves it.
fs::path install_model(const fs::path& models, const std::string& id, const std::string& onnx = model_bytes()) {
  const auto dir = models / id;
  put(dir / "model.onnx", onnx);
  put(dir / "denoise-model.json", json::to_pretty(manifest(id)));
  // The sha256 here becomes the middle part of the model key, which is "m@abc:" plus the size of
  // model.onnx for the id "m". Rewriting this file alone is therefore enough to change the key.
  put(dir / "installed.json", R"({"sha256":"abc"})");
  return dir / "model.onnx";
}

// Byte order puts "a10" before "a2" because '1' sorts below '2'. Three folders must be left out:
// one with an upper-case id, one without model.onnx, and one whose manifest id differs from its
// folder name.
TEST(DenoiseRegistry, ListsValidFoldersByIdInByteOrder) {
  TempDir t;
  for (const char* id : {"b", "a10", "a2"}) install_model(t.path, id);
  install_model(t.path, "Upper");
  put(t.path / "nomodel" / "denoise-model.json", json::to_pretty(manifest("nomodel")));
  install_model(t.path, "other");
  put(t.path / "other" / "denoise-model.json", json::to_pretty(manifest("different")));
  put(t.path / "big" / "installed.json", std::string(8193, ' '));
  install_model(t.path, "big");
  // Has to come after install_model, which writes a readable installed.json of its own. The folder
  // stays listed with a null record, so a bad record does not hide a model.
  put(t.path / "big" / "installed.json", std::string(8193, ' '));
  std::vector<std::string> ids;
  for (const auto& m : d::installed_models(t.path)) ids.push_back(m.manifest.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a10", "a2", "b", "big"}));
  EXPECT_TRUE(d::installed_models(t.path).back().record.is_null());
  EXPECT_TRUE(d::installed_models(t.path / "missing").empty());
}

// ---- sessions on a library folder

struct Library {
  // Declared before the session so that it is destroyed after it: members go in reverse order, and
  // the session must let go of the library before its folder is deleted.
  TempDir dir;
  Session s;
  fs::path models;
  explicit Library(bool on_disk = true) {
    models = dir.path / "models";
    if (on_disk) {
      auto r = s.open_library(dir.path / "Lib", false);
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    }
    s.denoise.model_dir = models;
  }
  // Reads the settings and changes only the model, so other values already in the file survive.
  // The forced refresh is needed because an unforced one may be throttled and leave the old model
  // active. A failed ASSERT here leaves only this method, not the calling test.
  void choose(const std::string& id) {
    install_model(models, id);
    d::Settings set = d::read_settings(models);
    set.model = id;
    ASSERT_TRUE(d::write_settings(models, set));
    d::refresh_active(s, true);
  }
  // add: a raw photo (or another kind) with a file source.
  PhotoId add(std::uint64_t id, catalog::model::MediaKind kind = catalog::model::MediaKind::Raw,
              std::string path = {}, double amount = 0) {
    // The default path names a file that is never created, which is enough for keys and queue
    // states; a test that makes a picture must pass the path of a real file.
    auto p = catalog::testing::photo(id, path.empty() ? (dir.path / ("p" + std::to_string(id) + ".dng")).string() : path);
    p.kind = kind;
    // Set by hand and not taken from the disk. It is part of the photo's identity while there is
    // no content hash, so photo 4 has an identity ending in ":1004".
    p.file_size = 1000 + id;
    // The settings are copied, changed and wrapped again, not edited in place. An amount above 0
    // is what makes a photo want a denoised picture; with 0 it is in the catalog but asks for
    // nothing.
    if (amount > 0) {
      auto set = *p.develop;
      set.enhance.denoise = amount;
      p.develop = catalog::model::make_settings(std::move(set));
    }
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    return PhotoId{id};
  }
};

TEST(DenoiseKey, SipHashOfTagVersionModelKeyAndIdentity) {
  auto p = catalog::testing::photo(1, "/P/a.dng");
  p.file_size = 12;
  EXPECT_EQ(d::identity(p), "file:/P/a.dng:12");
  const auto by_file = d::product_key("m@ab:3", p);
  EXPECT_EQ(by_file.size(), 32u);
  EXPECT_EQ(by_file.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Pinned on purpose. The key is also the file name of the product, so any change to the hashed
  // bytes would leave pictures already on disk unfound.
  EXPECT_EQ(by_file, "89213c50ce8d40a3ec3fc798be082f88");
  // The same key from the bytes fed one by one: lengths as little-endian u64.
  const auto le = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
  };
  preview::hash::Hasher128 h;
  // Each text follows its own length, so moving a character from one field to the next gives other
  // bytes. The 1 between the tag and the model key is the version; "m@ab:3" has 6 bytes and the
  // identity 16.
  h.update(le(4) + "zvdn" + le(1) + le(6) + "m@ab:3" + le(16) + "file:/P/a.dng:12");
  EXPECT_EQ(h.finish().to_string(), by_file);
  // A content hash replaces path and size in the identity, so a photo that has one keeps its key
  // when the file is moved or renamed.
  p.content_hash = "h1";
  EXPECT_EQ(d::identity(p), "h1");
  EXPECT_EQ(d::product_key("m@ab:3", p), "08b16ab91af8ea0822a6ff3f0a6c2a2e");
  auto demo = catalog::model::Photo::create(PhotoId{2}, catalog::model::DemoSource{4}, "d", "JPG", 10, 10, "2024-01-01T00:00:00");
  EXPECT_EQ(d::identity(demo), "demo:4");
  EXPECT_EQ(d::product_key("m@ab:3", demo), "cf977c2633f45f17c1ee8d76746da2be");
  Library lib;
  lib.choose("m");
  const auto id = lib.add(5);
  auto spec = d::spec(lib.s, *lib.s.catalog.photo(id));
  ASSERT_TRUE(spec);
  EXPECT_EQ(fs::path(spec->first.path), lib.dir.path / "Lib" / "denoise" / (spec->second + ".zvdn"));
  EXPECT_EQ(lib.s.denoise.active->key, "m@abc:" + std::to_string(model_bytes().size()));
}

TEST(DenoiseQueue, StatesOrderCapsAndModelChanges) {
  Library lib;
  // Before the first refresh the service has not looked for a model, so the state is "idle";
  // "noModel" appears only once a refresh has looked and found none.
  EXPECT_EQ(d::photo_state(lib.s, lib.add(1))["state"], json::Value("idle"));
  d::refresh_active(lib.s, true);
  EXPECT_EQ(d::photo_state(lib.s, PhotoId{1})["state"], json::Value("noModel"));
  lib.choose("m");
  lib.add(2, catalog::model::MediaKind::Image);
  lib.add(3, catalog::model::MediaKind::Video);
  lib.add(4);
  lib.add(5);
  lib.add(6);
  // An image, a video and an id that is not in the catalog all give the same state, so callers
  // need no lookup of their own first.
  for (std::uint64_t id : {2, 3, 99}) EXPECT_EQ(d::photo_state(lib.s, PhotoId{id})["state"], json::Value("notApplicable"));
  // With the first flag set, each photo goes to the front in turn: 4 gives [4], then 5 gives [5,
  // 4]. The second 4 is already queued and does not move, and the image 2 is refused, so the count
  // is 2.
  EXPECT_EQ(d::enqueue(lib.s, {PhotoId{4}, PhotoId{5}, PhotoId{4}, PhotoId{2}}, true, false), 2u);
  EXPECT_EQ(lib.s.denoise.queue, (std::deque<PhotoId>{PhotoId{5}, PhotoId{4}}));
  EXPECT_EQ(json::to_text(d::photo_state(lib.s, PhotoId{4})), R"({"ahead":1,"state":"queued"})");
  const auto key6 = d::spec(lib.s, *lib.s.catalog.photo(PhotoId{6}))->second;
  // A failure holds only while its key equals the photo's present key. With key6 the photo is
  // "failed" and is not queued again; once the key reads "another" the failure is stale, the photo
  // is idle and can be queued.
  lib.s.denoise.failures[PhotoId{6}] = d::Failure{key6, "bad", true};
  EXPECT_EQ(json::to_text(d::photo_state(lib.s, PhotoId{6})), R"({"state":"failed","unsupported":true,"why":"bad"})");
  EXPECT_EQ(d::enqueue(lib.s, {PhotoId{6}}, false, false), 0u);
  lib.s.denoise.failures[PhotoId{6}].key = "another";
  EXPECT_EQ(d::photo_state(lib.s, PhotoId{6})["state"], json::Value("idle"));
  EXPECT_EQ(d::enqueue(lib.s, {PhotoId{6}}, false, false), 1u);
  // The cap.
  std::vector<PhotoId> many;
  for (std::uint64_t i = 100; i < 5100; ++i) many.push_back(lib.add(i));
  // The queue already holds 5, 4 and 6, so 4997 of the 5000 new photos fit under the cap of 5000.
  // The rest are dropped without an error, and only the returned count tells the caller.
  EXPECT_EQ(d::enqueue(lib.s, many, false, false), 4997u);
  EXPECT_EQ(lib.s.denoise.queue.size(), 5000u);
  EXPECT_EQ(d::enqueue(lib.s, {lib.add(6000)}, false, false), 0u);
  // A new model key cancels, empties the queue and the failures, asks for a rescan.
  auto progress = std::make_shared<d::Progress>();
  // A running job with no thread behind it. The test keeps its own reference to the progress
  // object, so it can still read the cancel flag after the session has dropped the job.
  lib.s.denoise.running = d::Running{"k", "p", std::chrono::steady_clock::now(), progress,
                                     std::make_shared<d::OutcomeSlot>(), PhotoId{1}};
  lib.s.denoise.failures[PhotoId{1}] = d::Failure{"k", "x", false};
  lib.s.denoise.rescan = false;
  // Changes the sha256 and with it the model key, while the model id and model.onnx stay as they
  // were.
  put(lib.models / "m" / "installed.json", R"({"sha256":"new"})");
  d::refresh_active(lib.s, false);
  EXPECT_FALSE(lib.s.denoise.queue.empty()) << "throttled within 2 s";
  // The old job is told to cancel and is forgotten at once, without waiting for it to end. Queue
  // and failures go as well, since they belong to products of the old key.
  d::refresh_active(lib.s, true);
  EXPECT_TRUE(progress->cancel);
  EXPECT_FALSE(lib.s.denoise.running);
  EXPECT_TRUE(lib.s.denoise.queue.empty());
  EXPECT_TRUE(lib.s.denoise.failures.empty());
  EXPECT_TRUE(lib.s.denoise.rescan);
}

TEST(DenoisePump, PaceThreads) {
  // An explicit thread count wins over the running paces, and 0 is raised to 1. Without one, Full
  // takes 9 of 12 cores and stops at 16 when there are 64, and a single core still gives 1. Pause
  // gives 0, so callers must expect a count of zero.
  const struct {
    d::Pace pace;
    std::optional<std::uint32_t> threads;
    unsigned cores, want;
  } cases[] = {{d::Pace::Light, {}, 12, 2},  {d::Pace::Normal, {}, 12, 6}, {d::Pace::Full, {}, 12, 9},
               {d::Pace::Light, 1, 12, 1},   {d::Pace::Normal, 1, 12, 1},  {d::Pace::Full, 1, 12, 1},
               {d::Pace::Full, 0, 12, 1},    {d::Pace::Normal, {}, 1, 1},  {d::Pace::Full, {}, 1, 1},
               {d::Pace::Full, {}, 64, 16},  {d::Pace::Pause, {}, 12, 0}};
  for (const auto& c : cases) EXPECT_EQ(d::pace_threads(c.pace, c.threads, c.cores), c.want) << c.cores;
}

// ---- making pictures

std::string bayer_dng(std::size_t w = 160, std::size_t h = 96) {
  raw::dngwrite::DngOptions o;
  o.compression = raw::dngwrite::Compression::Uncompressed;
  auto bytes = raw::dngwrite::write_dng(raw::testing::noisy_dng_raw(w, h, 7), o);
  EXPECT_TRUE(bytes);
  return std::string(bytes->begin(), bytes->end());
}

std::string linear_dng() {
  // Three values for each pixel, so no sensor pattern is left to work from. This is the kind of
  // DNG the maker has to refuse as unsupported.
  std::vector<float> rgb(32 * 16 * 3, 0.25f);
  auto bytes = raw::dngwrite::write_rendered_dng(32, 16, rgb, color::RgbSpace::SRGB, meta::Metadata{}, std::nullopt);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return std::string(bytes->begin(), bytes->end());
}

// Folds the result and its error into one text so that a table row can state the whole outcome.
// True means a file was written now; false means the file on disk already had the right key.
std::string make_text(const std::expected<bool, d::MakeError>& r) {
  if (r) return *r ? "made" : "current";
  switch (r.error().kind) {
    case d::MakeError::Kind::Unsupported: return "unsupported: " + r.error().text;
    case d::MakeError::Kind::Failed: return "failed: " + r.error().text;
    case d::MakeError::Kind::Cancelled: return "cancelled";
  }
  return "";
}

TEST(DenoiseMake, MakesTheFileOrSaysWhyNot) {
  Library lib;
  lib.choose("m");
  // Writes the file, adds the photo under a new id and returns its job, here for 2 threads. The
  // dereference relies on an active model, so choose has to come first.
  const auto file = [&](std::uint64_t id, std::string bytes) {
    const auto path = lib.dir.path / ("f" + std::to_string(id) + ".dng");
    put(path, bytes);
    lib.add(id, catalog::model::MediaKind::Raw, path.string());
    return *d::job_spec(lib.s, *lib.s.catalog.photo(PhotoId{id}), 2);
  };
  const struct {
    std::uint64_t id;
    std::string bytes;
    std::string want;
  } cases[] = {
      {1, "\xFF\xD8\xFF\xE0 not really a JPEG", "unsupported: not a raw file"},
      {2, linear_dng(),
       "unsupported: only Bayer raw files can be denoised (this one has another sensor layout or is already "
       "demosaiced)"},
      {3, bayer_dng(), "made"},
  };
  for (const auto& c : cases) {
    const auto job = file(c.id, c.bytes);
    EXPECT_EQ(make_text(d::make_product(job, std::make_shared<d::Progress>())), c.want) << c.id;
    // A refused file must leave nothing at the product path, or a later lookup could take the
    // remains for a picture.
    EXPECT_EQ(fs::exists(job.path), c.want == "made");
  }
  // Built afresh from the catalog, yet it must lead to the same path and key as the job that made
  // the picture. That is why making it again below gives "current".
  const auto made = *d::job_spec(lib.s, *lib.s.catalog.photo(PhotoId{3}), 2);
  EXPECT_TRUE(denoise_core::product::is_current(made.path, made.key));
  auto picture = denoise_core::product::read(made.path, made.key, 1);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 160u);
  EXPECT_EQ(make_text(d::make_product(made, nullptr)), "current");
  // A cancel before the read writes nothing.
  auto job = file(4, bayer_dng());
  auto stop = std::make_shared<d::Progress>();
  stop->cancel = true;
  EXPECT_EQ(make_text(d::make_product(job, stop)), "cancelled");
  EXPECT_FALSE(fs::exists(job.path));
  // A folder where the file should go.
  fs::create_directories(job.path);
  // The empty folder occupies the product path, so the error comes from the save. It has to be
  // removed again, because the checks below expect nothing at that path.
  EXPECT_TRUE(make_text(d::make_product(job, nullptr)).starts_with("failed: could not save the denoised picture: "));
  fs::remove(job.path);
  // A loader that fails, then one that throws inside the maker.
  job.loader = [](const fs::path&, const denoise_core::manifest::DenoiserManifest&) -> std::expected<d::SharedModel, std::string> {
    return std::unexpected(std::string("no"));
  };
  // The next loader shares this slot and still gets called, which shows that a failed load is not
  // remembered and a later job can try again.
  job.slot = std::make_shared<d::Slot>();
  EXPECT_EQ(make_text(d::make_product(job, nullptr)), "failed: the denoise model could not be loaded: no");
  job.loader = [](const fs::path&, const denoise_core::manifest::DenoiserManifest&) -> std::expected<d::SharedModel, std::string> {
    throw std::runtime_error("boom");
  };
  auto out = std::make_shared<d::OutcomeSlot>();
  // Called directly on the test's thread. The body must catch what the loader throws and store an
  // outcome, because an exception leaving a thread function ends the process. The stored text is a
  // fixed one, without "boom".
  d::maker_body(job, std::make_shared<d::Progress>(), out);
  ASSERT_TRUE(out->value);
  EXPECT_EQ(out->value->why, "the denoiser stopped unexpectedly");
  EXPECT_FALSE(fs::exists(job.path));
  // A missing file.
  job.file = (lib.dir.path / "gone.dng").string();
  // The job still carries the throwing loader, so getting an error about the file proves that the
  // file is checked before the model is loaded.
  EXPECT_TRUE(make_text(d::make_product(job, nullptr)).starts_with("failed: " + job.file + ": "));
  // A named pipe named like a raw is never opened for reading.
  job.file = (lib.dir.path / "pipe.dng").string();
  // Opening a pipe for reading blocks until a writer appears, and none ever does here. The file
  // type must be checked before the open, or the maker would hang.
  ASSERT_EQ(::mkfifo(job.file.c_str(), 0600), 0);
  EXPECT_EQ(make_text(d::make_product(job, nullptr)), "failed: " + job.file + ": not a regular file: a named pipe");
}

// The picture file written strip by strip while the tiles run is byte for
// byte the file of the whole picture written after a bare run of the same
// model, for pictures of several strips and rows of tiles and any number
// of threads.
TEST(DenoiseMake, TheFileWrittenDuringTheRunIsTheWholePicturesFile) {
  Library lib;
  lib.choose("m");
  const auto path = lib.dir.path / "f.dng";
  put(path, bayer_dng(300, 701));
  lib.add(1, catalog::model::MediaKind::Raw, path.string());
  for (const unsigned threads : {1u, 2u, 8u}) {
    auto job = *d::job_spec(lib.s, *lib.s.catalog.photo(PhotoId{1}), threads);
    // Without this the second and third rounds would find the picture current and never run with
    // their own thread count.
    fs::remove(job.path);
    ASSERT_EQ(make_text(d::make_product(job, nullptr)), "made") << threads;
    const std::string made = get(job.path);
    // The bare run and the whole picture's file.
    const std::string dng = get(path);
    auto decoded = raw::decode(raw::Bytes(reinterpret_cast<const std::uint8_t*>(dng.data()), dng.size()));
    ASSERT_TRUE(decoded);
    auto mosaic = decoded->normalized();
    ASSERT_TRUE(mosaic && mosaic->cfa);
    const auto layout = d::layout_of(*mosaic->cfa);
    auto model = d::loaded(job);
    ASSERT_TRUE(model && layout);
    // These options have to equal the ones the maker uses for the same job, since any difference
    // in clipping, tiling or gain changes the samples and so the bytes.
    denoise_core::run::RunOptions o;
    o.clip = 0.99f;
    o.tile = job.manifest.tile;
    o.overlap = job.manifest.overlap;
    o.gain = job.manifest.gain;
    auto picture = denoise_core::run::denoise_bayer(mosaic->data, mosaic->width, mosaic->height, layout->x, layout->y,
                                                    *(*model)->runner(d::RunOn::Cpu, 1).runner, o);
    ASSERT_TRUE(picture);
    const auto whole = lib.dir.path / "whole.zvdn";
    // The key is stored in the product file, so the reference has to be written with the job's key
    // to be comparable.
    ASSERT_TRUE(denoise_core::product::write(whole, *picture, job.key));
    EXPECT_EQ(made.size(), get(whole).size()) << threads;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files; the size
    // check before it gives the first hint instead.
    EXPECT_TRUE(made == get(whole)) << threads << " threads";
  }
}

// pump_until: pumps (waiting by the clock) until `done` holds, at most 60 s.
template <class F>
bool pump_until(Session& s, F done, d::Pace pace = d::Pace::Normal) {
  // The steady clock keeps the limit right if the system time is changed. `done` is checked after
  // each pump, so at least one pump has run before success is reported.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    d::pump(s, pace);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(DenoisePump, MakesTheViewedPhotoEvictsAndCountsGenerations) {
  Library lib;
  lib.choose("m");
  const auto path = lib.dir.path / "a.dng";
  put(path, bayer_dng());
  const auto id = lib.add(1, catalog::model::MediaKind::Raw, path.string(), 50);
  // Nothing is queued by hand: the pump has to find the photo because it is selected and its
  // denoise amount is 50.
  lib.s.selection = engine::view::Selection::single(id);
  const auto g0 = lib.s.denoise.generation;
  // Waits for the index entry and not for the file, because the entry is what lets the rest of the
  // session find the picture.
  ASSERT_TRUE(pump_until(lib.s, [&] { return lib.s.media.denoise_index().contains(id); }));
  EXPECT_EQ(lib.s.denoise.made, 1u);
  EXPECT_GE(lib.s.denoise.generation, g0 + 2) << "the made picture and its index entry";
  const auto spec = lib.s.media.denoise_index().spec(id);
  ASSERT_TRUE(spec);
  EXPECT_TRUE(fs::exists(spec->path));
  EXPECT_EQ(d::photo_state(lib.s, id)["state"], json::Value("ready"));
  // A linear DNG fails as unsupported and is not tried again.
  const auto lin = lib.dir.path / "l.dng";
  put(lin, linear_dng());
  const auto l = lib.add(2, catalog::model::MediaKind::Raw, lin.string(), 50);
  lib.s.selection = engine::view::Selection::single(l);
  ASSERT_TRUE(pump_until(lib.s, [&] { return lib.s.denoise.failures.contains(l); }));
  EXPECT_EQ(d::photo_state(lib.s, l)["unsupported"], json::Value(true));
  // The photo is still selected and still wants a picture, so only the recorded failure keeps this
  // pump from starting the same job again.
  d::pump(lib.s, d::Pace::Normal);
  EXPECT_FALSE(lib.s.denoise.running);
}

// ---- the graphics card

// FakeCard: the CPU's answer, off by `off` of it, or NaN.
struct FakeCard final : d::TileRunner {
  // Borrowed, not owned: the runner behind it must outlive this one, which is why the tests point
  // it at static objects.
  const d::TileRunner* cpu;
  float off = 0;
  bool nan = false;
  // Shared with the test so that the card can turn bad after it has passed its check tile. A null
  // pointer means the card stays good.
  std::shared_ptr<std::atomic<bool>> broken;
  std::expected<std::vector<float>, denoise_core::run::Error> run(std::span<const float> tile) const override {
    auto out = cpu->run(tile);
    if (!out) return out;
    // The largest absolute value, so the error added to the first sample is a share of it: with
    // `off` 0.01 the reported deviation is 1.0e-2.
    float top = 0;
    for (float v : *out) top = std::max(top, std::fabs(v));
    (*out)[0] += off * top;
    // Spoils the second sample only. The first stays exact, so the measured deviation reads 0.0e0
    // and the refusal has to come from the NaN itself, which no ordinary comparison catches.
    if (nan || (broken && *broken)) (*out)[1] = NAN;
    return out;
  }
};

struct Cpu final : d::TileRunner {
  std::expected<std::vector<float>, denoise_core::run::Error> run(std::span<const float> tile) const override {
    // Three values come out for each one that goes in, so a tile of 4 * 64 * 64 = 16384 values
    // gives 49152. The index wraps around the input; an empty tile skips the loop, so there is no
    // division by zero.
    const auto n = tile.size() / 4;
    std::vector<float> out(12 * n);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = tile[i % tile.size()] + 0.5f;
    return out;
  }
};

TEST(DenoiseCard, SetUpTextsAndTheAutoRule) {
  TempDir t;
  const auto model = t.path / "m" / "model.onnx";
  put(model, "x");
  // Static because the fake cards keep a bare pointer to it, and a set-up thread may run on after
  // make_gpu has returned.
  static Cpu cpu;
  enum class Card { Right, Off, NaN, Throws, Hangs };
  const struct {
    Card card;
    std::string want;
  } cases[] = {
      {Card::Right, "ok"},
      {Card::Off, "its answer on the check tile is not the CPU's (off by 1.0e-2 of the largest value): not used"},
      {Card::NaN, "its answer on the check tile is not the CPU's (off by 0.0e0 of the largest value): not used"},
      {Card::Throws, "the GPU runner gave up"},
      {Card::Hangs, "setting up the graphics card took longer than 0.2 s, so it is not used"},
  };
  for (const auto& c : cases) {
    // Only the hanging card runs into the short deadline; the others check their tile on the
    // processor, which a busy machine may take longer than 0.2 s to do.
    if (c.card == Card::Hangs) {
      d::set_setup_deadline_for_testing(std::chrono::milliseconds(200));
    } else {
      d::set_setup_deadline_for_testing(std::nullopt);
    }
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The table row is captured by reference and is read again after the hang ends, so the set-up
    // thread must finish before the loop leaves this row. The wait at the end of the hanging case
    // sees to that.
    d::set_gpu_factory_for_testing([&c, release](const fs::path&, std::uint32_t) -> std::expected<d::CardRunner, std::string> {
      if (c.card == Card::Throws) throw std::runtime_error("x");
      if (c.card == Card::Hangs) {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      auto r = std::make_unique<FakeCard>();
      r->cpu = &cpu;
      r->off = c.card == Card::Off ? 0.01f : 0.0f;
      r->nan = c.card == Card::NaN;
      return d::CardRunner{std::move(r), "Fake (Vulkan)"};
    });
    auto got = d::make_gpu(cpu, model, 64);
    EXPECT_EQ(got ? "ok" : got.error(), c.want);
    if (c.card == Card::Hangs) {
      // While the first set-up still hangs, a second call must say so at once and not start
      // another thread on the same card.
      auto again = d::make_gpu(cpu, model, 64);
      EXPECT_EQ(again ? "ok" : again.error(), d::kStillSettingUp);
      *release = true;
      // The set-up thread that outlived its deadline ends once released.
      d::wait_for_gpu_set_ups_for_testing();
    }
    // The marker must be gone after a refusal, an exception or a timeout too. Only a process that
    // died during set-up may leave it behind, as the next case imitates.
    EXPECT_FALSE(fs::exists(model.parent_path() / "gpu-setup.marker")) << c.want;
  }
  // A marker left by a crash.
  put(model.parent_path() / "gpu-setup.marker", "x");
  auto crashed = d::make_gpu(cpu, model, 64);
  EXPECT_EQ(crashed ? "ok" : crashed.error(), d::kCrashed);
  // The marker stays after the refusal, so later attempts are refused as well until something
  // removes it.
  EXPECT_TRUE(fs::exists(model.parent_path() / "gpu-setup.marker"));
  d::set_setup_deadline_for_testing(std::nullopt);
}

TEST(DenoiseCard, NetworkChoosesTheCardOnlyWhenAllowedAndFaster) {
  TempDir t;
  const auto model = t.path / "m" / "model.onnx";
  put(model, "x");
  auto broken = std::make_shared<std::atomic<bool>>(false);
  d::set_gpu_factory_for_testing([broken](const fs::path&, std::uint32_t) -> std::expected<d::CardRunner, std::string> {
    static Cpu cpu;
    auto r = std::make_unique<FakeCard>();
    r->cpu = &cpu;
    r->broken = broken;
    return d::CardRunner{std::move(r), "Fake (Vulkan)"};
  });
  // A fresh network for each block, because a network remembers whether its card was set up and
  // how many tiles went wrong.
  auto make = [&] {
    return std::make_shared<d::Network>(std::make_unique<Cpu>(), 100, [] { return ::denoise::runtime::SelfTest{}; },
                                        model, 64, nullptr);
  };
  {
    auto net = make();
    auto choice = net->runner(d::RunOn::Cpu, 8);
    EXPECT_EQ(json::to_text(net->device(d::RunOn::Cpu)),
              R"({"kind":"cpu","reason":"the processor is chosen in Settings","retry":false})");
    EXPECT_EQ(choice.at_once, 8u);
    // With false the call only reports what is known and starts no set-up, so it can show that
    // choosing the processor never touched the card.
    EXPECT_FALSE(net->card(false)) << "the card was never set up";
  }
  {
    auto net = make();
    EXPECT_EQ(json::to_text(net->device(d::RunOn::Auto)), R"({"kind":"pending"})");
    auto choice = net->runner(d::RunOn::Gpu, 8);
    // With a card in use the network hands out itself and not the card's runner, so that it can
    // check each tile and fall back to the processor.
    EXPECT_EQ(choice.runner, net.get());
    EXPECT_EQ(choice.at_once, 4u);
    const auto* side = *net->card(false);
    // Auto: the card when card_ms ≤ cpu_ms / ((threads − 1) · 0.5 + 1).
    for (unsigned threads : {1u, 2u, 8u, 64u}) {
      // The times are measured on this machine, so the expected choice is computed and not fixed.
      // For 8 threads the divisor is 7 * 0.5 + 1 = 4.5, so the card must need at most 1/4.5 of the
      // processor's time for a tile; for 1 thread the divisor is 1.
      const bool card = side->card_ms <= side->cpu_ms / ((threads - 1) * 0.5 + 1);
      EXPECT_EQ(net->choose(d::RunOn::Auto, threads, false).has_value(), card) << threads;
    }
    // Tiles the card gets wrong go to the CPU; after three the card is dropped.
    const std::vector<float> tile(4 * 64 * 64, 0.25f);
    *broken = true;
    for (int i = 0; i < 3; ++i) {
      auto out = net->run(tile);
      ASSERT_TRUE(out);
      // The caller gets the processor's answer for the spoiled tile, so a bad card costs time but
      // not picture quality.
      EXPECT_EQ(*out, *Cpu().run(tile));
    }
    EXPECT_EQ(net->wrong_tiles(), 3u);
    EXPECT_EQ(json::to_text(net->device(d::RunOn::Gpu)).find(R"("kind":"cpu")") != std::string::npos, true);
    EXPECT_EQ(net->card(false).error(), "Fake (Vulkan) got 3 tiles wrong");
  }
  // The hook is process-wide, so the fake card must be taken out again before other tests ask for
  // a runner.
  d::set_gpu_factory_for_testing({});
}

TEST(DenoiseCard, RemoteThatDoesNotAnswerIsUnavailable) {
  static Cpu cpu;
  d::RemoteSide side("127.0.0.1:1", "secret", "abc", 64);
  auto r = side.usable(true, cpu);
  ASSERT_FALSE(r);
  EXPECT_EQ(side.client.address(), "127.0.0.1:1");
  // Such a reason can end up in the device status, so it must not contain the credential given to
  // the constructor.
  EXPECT_EQ(r.error().find("secret"), std::string::npos);
}

// MockServer: the denoise client's mock server in one mode on its own
// port; it ends when its standard input closes.
class MockServer : public base::testing::ScriptServer {
 public:
  // The mode, a 64-character model hash and the tile size; the test below gives its RemoteSide the
  // same hash and tile size, so that both ends describe the same model.
  MockServer(const char* mode, std::uint32_t tile)
      : ScriptServer(base::testing::source_dir() / "libs/denoise/testdata/mock_denoise_server.py",
                     {mode, std::string(64, 'a'), std::to_string(tile)}) {}
};

// Ones: a CPU whose every answer is 1, the mock server's answer on the
// greeting's connection.
struct Ones final : d::TileRunner {
  // Has the same output size as Cpu, three values for each input value, so it passes as a model's
  // answer.
  std::expected<std::vector<float>, denoise_core::run::Error> run(std::span<const float> tile) const override {
    return std::vector<float>(3 * tile.size(), 1.0f);
  }
};

TEST(DenoiseCard, RemoteIsUsedOnlyWhenItsCheckTileIsTheCpus) {
  constexpr std::uint32_t kTile = 16;
  TempDir t;
  const auto model = t.path / "m" / "model.onnx";
  put(model, "x");
  // The server's samples: 1 in "run" mode, 1/128 and 1/64 higher in
  // "near" and "wrong"; "echo" refuses the greeting.
  const struct {
    const char* mode;
    std::string state;
    std::string reason;
    float answer;
  } cases[] = {
      {"run", "used", "", 1.0f},
      {"near", "used", "", 1.0f + 1.0f / 128},
      {"wrong", "unavailable",
       "its answer on the check tile is not the CPU's (off by 1.6e-2 of the largest value): not used", 1.0f},
      {"echo", "unavailable", "", 1.0f},
  };
  for (const auto& c : cases) {
    MockServer server(c.mode, kTile);
    // Port 0 means the script did not start. The skip leaves the whole test, not just this mode.
    if (server.port() == 0) GTEST_SKIP() << "python3 is not available";
    auto cpu = std::make_unique<Ones>();
    // Kept before ownership moves into the network, to be able to tell below that the plain
    // processor runner was handed out.
    const auto* local = cpu.get();
    auto remote = std::make_unique<d::RemoteSide>(server.address(), "", std::string(64, 'a'), kTile);
    auto net = std::make_shared<d::Network>(std::move(cpu), 100, [] { return ::denoise::runtime::SelfTest{}; }, model,
                                            kTile, std::move(remote));
    const auto choice = net->runner(d::RunOn::Cpu, 8);
    const bool used = c.state == "used";
    // The server helps even though the processor is the chosen device. When it is used, the
    // network itself is the runner and takes MAX_IN_FLIGHT tiles on top of the 8 threads;
    // otherwise the result is the bare processor runner with 8.
    EXPECT_EQ(choice.runner, used ? static_cast<const d::TileRunner*>(net.get()) : local) << c.mode;
    EXPECT_EQ(choice.at_once, used ? 8u + ::denoise::remote::MAX_IN_FLIGHT : 8u) << c.mode;
    auto device = net->device(d::RunOn::Cpu);
    auto& r = device["remote"];
    EXPECT_EQ(r["address"], json::Value(server.address()));
    EXPECT_EQ(r["state"], json::Value(c.state)) << c.mode;
    // An empty reason in the table means that the text is not checked, as for "echo", where only
    // the state matters.
    if (!c.reason.empty()) {
      EXPECT_EQ(r["reason"], json::Value(c.reason));
    }
    // Tiles go to the server only when it is used.
    auto out = net->run(std::vector<float>(4 * kTile * kTile, 0.25f));
    ASSERT_TRUE(out);
    // "near" proves that the tile went to the server, since only the server answers 1.0078125.
    // "wrong" must give exactly 1, the processor's answer; its 1/64 = 0.015625 is the 1.6e-2 in
    // the reason.
    EXPECT_EQ(out->front(), c.answer) << c.mode;
  }
}

// ---- the cache

TEST(DenoiseCache, UsageFollowsPicturesMadeAndRemovedOnAStillFolder) {
  Library lib;
  lib.choose("m");
  const auto dir = *d::products_dir(lib.s);
  fs::create_directories(dir);
  // still: the folder's change time put back, as if nothing had happened
  // to it for a minute.
  const auto still = [&] {
    const auto then = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    fs::last_write_time(dir, then);
  };
  put(dir / "0.zvdn", "abc");
  still();
  EXPECT_EQ(d::cache_usage(lib.s), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
  EXPECT_EQ(d::cache_usage(lib.s), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
  // Adding a file moves the folder's change time to now, the only sign the session gets of the new
  // picture. The pair is files and bytes: two files with 3 + 2 = 5 bytes.
  put(dir / "1.zvdn", "de");
  EXPECT_EQ(d::cache_usage(lib.s), (std::pair<std::uint64_t, std::uint64_t>{2, 5})) << "a picture made";
  still();
  EXPECT_EQ(d::cache_usage(lib.s), (std::pair<std::uint64_t, std::uint64_t>{2, 5}));
  fs::remove(dir / "0.zvdn");
  EXPECT_EQ(d::cache_usage(lib.s), (std::pair<std::uint64_t, std::uint64_t>{1, 2})) << "a picture removed";
  fs::remove(dir / "1.zvdn");
  EXPECT_EQ(d::cache_usage(lib.s), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(DenoiseCache, EvictsUnwantedOldestFirstAndCountsOnlyPictures) {
  Library lib;
  lib.choose("m");
  const auto dir = *d::products_dir(lib.s);
  // A folder with a picture's name, which must be neither counted nor removed as one.
  fs::create_directories(dir / "d.zvdn");
  const auto mib = std::uint64_t{1} << 20;
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(dir / (std::to_string(i) + ".zvdn"));
    put(files.back(), "");
    // Grows the file without writing data, so on file systems with sparse files the 1200 MiB take
    // hardly any space. The time is set afterwards because resizing changes it; file 0 becomes the
    // oldest at 10 hours and file 3 the newest at 7.
    fs::resize_file(files.back(), 300 * mib);
    fs::last_write_time(files.back(), now - std::chrono::hours(10 - i));
  }
  // These entries and the link below must stay out of the count: the extension is matched by exact
  // case, and a link would count its target twice.
  put(dir / "a.ZVDN", "x");
  put(dir / "c.txt", "x");
  put(dir / "left.tmp", "x");
  fs::create_symlink(files[0], dir / "e.zvdn");
  put(lib.models / ".downloads" / "x.onnx.part", "x");
  put(lib.models / "m" / "model.part", "x");
  // Photos 1 and 4 want the oldest and the newest picture.
  for (auto [id, file] : {std::pair{1, 0}, {4, 3}}) {
    lib.add(id, catalog::model::MediaKind::Raw, {}, 50);
    lib.s.media.denoise_index().set(PhotoId(id), engine::media::DenoiseSpec{files[file].string(), "k", nullptr});
  }
  EXPECT_EQ(d::cache_usage(lib.s), (std::pair<std::uint64_t, std::uint64_t>{4, 1200 * mib}));
  const auto g = lib.s.denoise.generation;
  // 1200 MiB is over the limit. File 0 is the oldest but is wanted by photo 1, so file 1 goes, and
  // the remaining 900 MiB fit.
  d::evict_to(lib.s, 1024 * mib, std::nullopt);
  EXPECT_EQ(lib.s.denoise.generation, g + 1);
  std::vector<bool> left;
  for (const auto& f : files) left.push_back(fs::exists(f));
  EXPECT_EQ(left, (std::vector<bool>{true, false, true, true}));
  d::evict_to(lib.s, 900 * mib, std::nullopt);
  EXPECT_EQ(lib.s.denoise.generation, g + 1) << "exactly at the limit";
  // A limit this small takes the wanted pictures too, and their index entries with them. Only the
  // file named in the last argument is spared, even though it alone is over the limit.
  d::evict_to(lib.s, 10, files[2]);
  EXPECT_TRUE(fs::exists(files[2]));
  EXPECT_FALSE(lib.s.media.denoise_index().contains(PhotoId{1}));
  EXPECT_TRUE(fs::exists(dir / "a.ZVDN"));
  // Reindexing also sweeps up leftovers in the product folder and in installed model folders, but
  // it must leave .downloads alone.
  d::reindex(lib.s);
  EXPECT_FALSE(fs::exists(dir / "left.tmp"));
  EXPECT_FALSE(fs::exists(lib.models / "m" / "model.part"));
  EXPECT_TRUE(fs::exists(lib.models / ".downloads" / "x.onnx.part"));
  const auto [n, bytes] = d::clear(lib.s);
  // Only file 2 was left to clear, which confirms that the eviction before it also removed file 3.
  // Entries that are not pictures add nothing to the count or the bytes.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(bytes, 300 * mib);
}

}  // namespace denoise_service_test
