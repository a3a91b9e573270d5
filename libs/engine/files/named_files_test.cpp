// Files the user names for the program to read (a track log, a LUT, a
// keyword list, face and denoise models, curve presets, a preset file, the
// watermark graphic, camera, proof and display profiles, a Lightroom
// catalog, a relink target, a dropped file): a named pipe, a device, or
// another local user's link planted in a folder others can write (to the
// owner's private file) is refused at once by name and reason, on every
// road, also when swapped in at the name while the program reads; nothing
// private is taken in. Every operation on such a file that is gone, too
// large or not of its kind refuses or names what it left out; and every
// read of a file by its name, or of a whole file outside the memory
// budget, is one the program knows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fork_server_testing.hpp"
#include "base/testing.hpp"
#include "base/testing_modes.hpp"
#include "engine/exporting/run.hpp"
#include "engine/exporting/watermark.hpp"
#include "engine/files/regular.hpp"
#include "engine/lightroom/index.hpp"
#include "engine/media/display.hpp"
#include "engine/media/proof.hpp"
#include "engine/presets/camera_profiles.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/testing_files.hpp"
#include "json/json.hpp"

namespace engine {
namespace named_files_test {

namespace fs = std::filesystem;
using engine::testing::j;

std::string quoted(const fs::path& p) { return json::to_text(json::Value(p.string())); }

// answer: a command's result or refusal as text.
std::string answer(Session& s, std::string_view command, const std::string& params) {
  auto r = s.execute(command, j(params));
  return r ? json::to_text(*r) : r.error().message();
}

template <class T>
std::string said(const std::expected<T, std::string>& r) {
  return r ? std::string("read") : r.error();
}

// The owner's private files in a 0700 home, a folder others can write,
// team/, and a library with one photo.
struct Named {
  base::testing::ScopedUmask mask{022};
  base::testing::TempDir t;
  fs::path home = t / "home", team = t / "team", models = t / "denoise-models";
  fs::path secret = home / "secret.txt";
  Session s;
  catalog::model::PhotoId photo;
  Named() {
    s.with_fs();
    EXPECT_TRUE(s.open_library(t / "Lib", false));
    fs::create_directories(home);
    fs::create_directories(team);
    fs::create_directories(models);
    ::chmod(home.c_str(), 0700);
    ::chmod(team.c_str(), 0777);
    base::testing::write_file(secret, std::string_view("PRIVATE: clinic\tvisit\n"));
    ::chmod(secret.c_str(), 0644);
    s.denoise.model_dir = models;
    const fs::path jpeg = t / "shoot/p.jpg";
    fs::create_directories(jpeg.parent_path());
    EXPECT_TRUE(engine::testing::write_jpeg_with_bits(jpeg, 0644));
    EXPECT_TRUE(s.execute("library.import", j(R"({"mode":"add","paths":[)" + quoted(jpeg) + "]}")));
    for (const auto& [id, p] : s.catalog.photos()) photo = id;
  }
};

// Road: one way a named file is read, its answer as text; `by_stem`: its
// refusal names the file by its stem (a LUT's profile), `unnamed`: the
// caller names it (the import index the import reads).
struct Road {
  const char* name;
  const char* file;  // the name it reads in team/
  std::function<std::string(Named&, const fs::path&)> read;
  bool by_stem = false;
  bool unnamed = false;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"track log", "track.gpx",
       [](Named& x, const fs::path& p) { return answer(x.s, "photo.autoTagTracklog", R"({"path":)" + quoted(p) + "}"); }},
      {"LUT", "look.cube",
       [](Named& x, const fs::path& p) { return answer(x.s, "profile.import", R"({"paths":[)" + quoted(p) + "]}"); },
       true},
      {"keyword list", "words.txt",
       [](Named& x, const fs::path& p) { return answer(x.s, "keyword.import", R"({"path":)" + quoted(p) + "}"); }},
      {"face model", "face.onnx",
       [](Named& x, const fs::path& p) { return answer(x.s, "faces.models.inspect", R"({"path":)" + quoted(p) + "}"); }},
      {"denoise model", "denoise.onnx",
       [](Named& x, const fs::path& p) {
         return answer(x.s, "denoise.models.install", R"({"acknowledged":true,"path":)" + quoted(p) + "}");
       }},
      {"curve presets", "curves.json",
       [](Named& x, const fs::path& p) { return answer(x.s, "curve.importPresets", R"({"paths":[)" + quoted(p) + "]}"); }},
      {"preset file", "look.xmp",
       [](Named& x, const fs::path& p) { return answer(x.s, "preset.import", R"({"paths":[)" + quoted(p) + "]}"); }},
      {"watermark graphic", "logo.png",
       [](Named&, const fs::path& p) { return said(exports::read_watermark_logo(p.string())); }},
      {"camera profile", "camera.json",
       [](Named&, const fs::path& p) { return said(camera_profiles::load(p)); }},
      {"proof profile", "printer.icc",
       [](Named&, const fs::path& p) {
         return said(proof::load(p.string(), codecs::proof::ProofIntent::Perceptual, false));
       }},
      {"display profile", "screen.icc",
       [](Named&, const fs::path& p) { return said(display::Display::load(p.string())); }},
      {"Lightroom catalog", "catalog.lrcat",
       [](Named& x, const fs::path& p) { return answer(x.s, "library.importLightroom", R"({"path":)" + quoted(p) + "}"); }},
      {"Lightroom import index", "index.json",
       [](Named&, const fs::path& p) { return said(lightroom_catalog::load_index(p)); }, false, true},
      {"relink target", "moved.jpg",
       [](Named& x, const fs::path& p) {
         return answer(x.s, "photo.relink", R"({"id":)" + std::to_string(x.photo.value) + R"(,"path":)" + quoted(p) + "}");
       }},
      {"dropped file", "dropped.jpg",
       [](Named&, const fs::path& p) {
         auto why = regular::refused_name(p.string());
         return why ? why->message() : std::string("taken");
       }},
  };
  return all;
}

std::string escaped(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// named: how the road's answer names the file at `p`, as a pattern.
std::string named(const Road& road, const fs::path& p) {
  if (road.unnamed) return "";
  return escaped(road.by_stem ? p.stem().string() : p.string()) + ".*";
}

// give_away: the link becomes another user's (root can do that).
bool give_away(const fs::path& link) { return ::lchown(link.c_str(), 65534, 65534) == 0; }

void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) std::_Exit(3);
    at += static_cast<std::size_t>(n);
  }
}

// One case of a road: "case WHAT" is said before it is read, "wrong WHAT:
// ANSWER" when the answer does not match `want` or holds the secret.
void expect_said(int fd, const std::string& what, const std::function<std::string()>& run, const std::regex& want) {
  say(fd, "case " + what);
  const std::string got = run();
  if (!std::regex_search(got, want) || got.find("clinic") != std::string::npos) say(fd, "wrong " + what + ": " + got);
}

// A pipe, a device and another user's link at each road's name.
void plain_cases(Named& x, int fd) {
  bool others = true;
  for (const Road& road : roads()) {
    const fs::path pipe = x.team / (std::string("pipe-") + road.file);
    const fs::path zero = x.team / (std::string("zero-") + road.file);
    const fs::path link = x.team / road.file;
    if (::mkfifo(pipe.c_str(), 0666) != 0) return say(fd, "wrong setup: mkfifo " + pipe.string());
    fs::create_symlink("/dev/zero", zero);
    fs::create_symlink(x.secret, link);
    others = others && give_away(link);
    const struct {
      fs::path path;
      std::string reason;
    } cases[] = {
        {pipe, named(road, pipe) + "not a regular file: a named pipe"},
        {zero, named(road, zero) + "not a regular file: a device"},
        {link, escaped(link.string()) + R"( is another user's link \(to )" + escaped(x.secret.string()) + R"(\))"},
    };
    for (const auto& c : cases) {
      if (c.path == link && !others) continue;
      expect_said(fd, std::string(road.name) + " at " + c.path.string(), [&] { return road.read(x, c.path); },
                  std::regex(c.reason));
    }
  }
  if (!others) say(fd, "skip links of another user need root");
}

// The name swapped, as the second user would (renameat2 RENAME_EXCHANGE),
// between a pipe and another user's link to the private file while each
// road reads it 50 times.
void swapped_cases(Named& x, int fd) {
  for (const Road& road : roads()) {
    const fs::path at = x.team / road.file, other = x.team / (std::string("other-") + road.file);
    if (::mkfifo(at.c_str(), 0666) != 0) return say(fd, "wrong setup: mkfifo " + at.string());
    fs::create_symlink(x.secret, other);
    if (!give_away(other)) return say(fd, "skip links of another user need root");
    const std::regex refused(named(road, at) + R"((not a regular file: a named pipe|is another user's link \(to ))");
    expect_said(
        fd, road.name,
        [&] {
          std::atomic<bool> stop{false};
          std::thread swapper([&] {
            while (!stop.load()) ::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
          });
          std::string answers;
          for (int i = 0; i < 50; ++i) {
            const std::string got = road.read(x, at);
            if (!std::regex_search(got, refused)) answers = got;
            if (got.find("clinic") != std::string::npos) answers = got;
          }
          stop = true;
          swapper.join();
          return answers.empty() ? std::string("all refused " + at.string() + " not a regular file: a named pipe")
                                 : answers;
        },
        refused);
    fs::remove(at);
    fs::remove(other);
  }
}

// The roads run in a child of a fork server of one thread, made before the
// test has any thread: a child forked from a process whose session threads
// are busy can inherit a lock of the address sanitizer's allocator (which
// has no fork handlers) and hang at its first allocation. The child makes
// its own library, runs under an alarm and a memory limit, and says each
// case before reading it, so that a reader held by a pipe fails the test
// by naming its case instead of holding the suite.
void run_roads(const std::string& kind) {
  base::testing::ForkServer server([](const std::string& request, int fd) {
    base::testing::limit_address_space(std::uint64_t{3} << 30);
    ::alarm(120);
    Named x;
    if (::testing::Test::HasFailure()) return say(fd, "wrong setup: the library with one photo");
    if (request == "plain") plain_cases(x, fd);
    else swapped_cases(x, fd);
    say(fd, "done");
  });
  const auto child = server.start(kind);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(child.fd);
  const int status = server.wait(child.pid);
  std::string last_case, skip;
  bool done = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("case ")) last_case = line.substr(5);
    else if (line.starts_with("wrong ")) ADD_FAILURE() << line.substr(6);
    else if (line.starts_with("skip ")) skip = line.substr(5);
    else if (line == "done") done = true;
  }
  if (!done || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child ended "
                  << (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                          : "with " + std::to_string(WEXITSTATUS(status)))
                  << (done ? "" : " before its end, in: " + last_case);
  }
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(NamedFiles, APipeADeviceAndAnotherUsersLinkAreRefusedByNameOnEveryRoad) { run_roads("plain"); }

// Every read ends at once, refused by name, and nothing private is taken
// in, while the name is swapped under the road.
TEST(NamedFiles, ANameSwappedBetweenAPipeAndALinkWhileItIsReadIsRefusedAtOnce) { run_roads("swapped"); }

// A watermark graphic larger than any logo is refused by its size before
// a byte of it is read (a 400 MB file at the remembered name), and one of
// its kind is read into the cache, which the window's thread then takes
// without reading.
TEST(NamedFiles, AWatermarkGraphicPastItsSizeIsRefusedUnread) {
  base::testing::TempDir t;
  const fs::path big = t / "logo.png";
  base::testing::write_file(big, std::string_view("\x89PNG\r\n\x1a\n", 8));
  fs::resize_file(big, std::uint64_t{400} << 20);
  auto logo = exports::read_watermark_logo(big.string());
  EXPECT_EQ(logo ? std::string("read") : logo.error(),
            big.string() + ": larger than 64 MB, too large for a watermark graphic");
  EXPECT_FALSE(exports::watermark_logo_cached(big.string()));
  // A logo of its kind: read once into the cache, then taken from it
  // without a read until the file changes.
  const fs::path small = t / "mark.jpg";
  ASSERT_TRUE(engine::testing::write_jpeg_with_bits(small, 0644));
  EXPECT_FALSE(exports::watermark_logo_cached(small.string()));
  auto read = exports::read_watermark_logo(small.string());
  ASSERT_TRUE(read) << read.error();
  const auto cached = exports::watermark_logo_cached(small.string());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->width, 64u);
}


// Every operation that takes an outside file beside the photos (a
// watermark graphic, a LUT, curve presets, a preset file, a face or
// denoise model, a track log, a keyword list, a proof profile), given that
// file gone, as a named pipe, as another user's link in a shared folder,
// far too large, or not of its kind: each refuses, or names the file it
// left out; none answers a plain success.
// Outcome: what an operation answered: whether it said it succeeded, and
// its words (the refusal, or the result as JSON text).
struct Outcome {
  bool ok = false;
  std::string text;
};

Outcome of(const std::expected<json::Value, EngineError>& r) {
  return r ? Outcome{true, json::to_text(*r)} : Outcome{false, r.error().message()};
}

// Operation: one use of an outside file, by the road the user takes.
struct Operation {
  const char* name;
  const char* file;
  std::function<Outcome(Named&, const fs::path&)> run;
};

Outcome run_command(Named& x, std::string_view id, const std::string& params) { return of(x.s.execute(id, j(params))); }

const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"watermark graphic", "logo.png",
       [](Named& x, const fs::path& p) {
         auto options = exports::ExportOptions::from_params(
             j(R"({"format":"jpeg","watermark":{"image":)" + quoted(p) + "}}"));
         if (!options) return Outcome{false, options.error().message()};
         auto r = exports::export_batch(x.s, {x.photo}, *options, {(x.t / "out").string(), std::nullopt},
                                        exports::file_writer(), exports::file_exists());
         return r ? Outcome{true, json::to_text(json::Value(json::Array(r->begin(), r->end())))}
                  : Outcome{false, r.error()};
       }},
      {"LUT", "look.cube",
       [](Named& x, const fs::path& p) { return run_command(x, "profile.import", R"({"paths":[)" + quoted(p) + "]}"); }},
      {"curve presets", "curves.json",
       [](Named& x, const fs::path& p) {
         return run_command(x, "curve.importPresets", R"({"paths":[)" + quoted(p) + "]}");
       }},
      {"preset file", "look.xmp",
       [](Named& x, const fs::path& p) { return run_command(x, "preset.import", R"({"paths":[)" + quoted(p) + "]}"); }},
      {"face model", "face.onnx",
       [](Named& x, const fs::path& p) { return run_command(x, "faces.models.inspect", R"({"path":)" + quoted(p) + "}"); }},
      {"denoise model", "denoise.onnx",
       [](Named& x, const fs::path& p) {
         return run_command(x, "denoise.models.install", R"({"acknowledged":true,"path":)" + quoted(p) + "}");
       }},
      {"track log", "track.gpx",
       [](Named& x, const fs::path& p) {
         return run_command(x, "photo.autoTagTracklog", R"({"ids":[)" + std::to_string(x.photo.value) +
                                                        R"(],"path":)" + quoted(p) + "}");
       }},
      {"keyword list", "words.txt",
       [](Named& x, const fs::path& p) { return run_command(x, "keyword.import", R"({"path":)" + quoted(p) + "}"); }},
      {"proof profile", "printer.icc",
       [](Named&, const fs::path& p) {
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
  std::function<bool(Named&, const fs::path&)> make;
};

const std::vector<Failure>& failures() {
  static const std::vector<Failure> all = {
      {"gone", [](Named&, const fs::path&) { return true; }},
      {"a named pipe", [](Named&, const fs::path& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
      {"another user's link",
       [](Named& x, const fs::path& p) {
         fs::create_symlink(x.secret, p);
         return ::lchown(p.c_str(), 65534, 65534) == 0;
       }},
      {"far too large",
       [](Named&, const fs::path& p) {
         base::testing::write_file(p, std::string_view("\x89PNG\r\n\x1a\n", 8));
         fs::resize_file(p, std::uint64_t{3} << 30);
         return true;
       }},
      {"not of its kind",
       [](Named&, const fs::path& p) {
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
  Named x;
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
        EXPECT_TRUE(!fs::exists(x.t / "out") || fs::is_empty(x.t / "out"))
            << failure.name << ": a file was written without its watermark";
      }
    }
  }
  EXPECT_GT(made, 0);
  if (skipped > 0) std::cout << "skipped " << skipped << " cases: links of another user need root\n";
}


// Every place in the program's sources (tests, test helpers and fuzz
// targets aside) that opens a file by its name to read it, with what it
// reads. A file the user names or the program remembered for them is read
// through engine::regular (open_named, read_named, open_photo) or, below
// the engine, catalog::safe_file::open_read and base::folder_walk; the
// places listed read the program's own files, or a name standing for a
// descriptor already judged (/proc/self/fd), or photos by their own road.
// A new one fails here until it goes through that road or is listed.
struct Known {
  const char* file;
  int reads;
  const char* what;
};
constexpr Known kKnownReads[] = {
    {"apps/ombrevalis/control_server.cpp", 2,
     "the control channel's token files, opened O_NOFOLLOW | O_NONBLOCK, and /dev/null for a descriptor in reserve"},
    {"apps/ombrevalis/logging.cpp", 1, "/proc/self/comm"},
    {"apps/ombrevalis/prefs.cpp", 1, "the program's ui.json in its settings folder"},
    {"apps/ombrevalis/shell_app.cpp", 1, "/proc/self/stat"},
    {"libs/base/font_files.cpp", 2,
     "the system's font files, opened without blocking and mapped (one others could change is read instead)"},
    {"libs/base/huge_pages.cpp", 2, "/sys and /proc entries"},
    {"libs/base/sha256.cpp", 1, "a file's digest, given a name already judged (a model's /proc/self/fd)"},
    {"libs/catalog/internal/fs.cpp", 1, "the catalog's own files"},
    {"libs/catalog/journal_own.cpp", 1, "the library's own snapshot copy in the settings folder, O_NONBLOCK"},
    {"libs/catalog/safe_file.cpp", 2, "/proc entries and the library's own files"},
    {"libs/catalog/store.cpp", 9, "the catalog's own files, in the library folder (its snapshot mapped)"},
    {"libs/denoise/onnx.cpp", 1, "an installed denoise model (the program's copy)"},
    {"libs/denoise_core/product.cpp", 1, "the program's own denoised pictures, in the library's denoise folder"},
    {"libs/denoise_core/archive.cpp", 1, "a model archive, given a name already judged (/proc/self/fd)"},
    {"libs/engine/cmd/face_detect/face_detect.cpp", 1, "an installed face detector (the program's copy)"},
    {"libs/engine/cmd/face_models/install.cpp", 2, "the offered model through its /proc/self/fd name"},
    {"libs/engine/cmd/metadata/geocode.cpp", 1, "the place-name download in the program's staging folder"},
    {"libs/engine/exporting/write.cpp", 1, "/proc/self/mountinfo"},
    {"libs/engine/files/move_fs.cpp", 2, "a photo the program moves and its copy, compared"},
    {"libs/engine/importing/move.cpp", 4, "photos an import copies or compares, O_NONBLOCK, judged on the descriptor"},
    {"libs/engine/lightroom/archive.cpp", 1, "the program's own import archives"},
    {"libs/engine/previews/smart.cpp", 3, "smart previews in the library folder"},
    {"libs/engine/store/library_folder.cpp", 1, "the library's own files, O_NOFOLLOW | O_NONBLOCK"},
    {"libs/faces/onnx/probe.cpp", 1, "a model, given a name already judged (/proc/self/fd) or the program's copy"},
    {"libs/faces/runtime/embedder.cpp", 1, "a model, given a name already judged (/proc/self/fd) or the program's copy"},
    {"libs/fetch/download.cpp", 1, "the mirror list in the settings folder"},
    {"libs/fetch/fetch_file.cpp", 1, "the program's own partial download"},
    {"libs/geocode/geonames.cpp", 1, "the program's own place-name table"},
    {"libs/gpu/backend.cpp", 1, "the GPU start marker in the settings folder"},
    {"libs/gui/fonts.cpp", 1, "the system's font files"},
    {"libs/preview/disk.cpp", 1, "the preview cache, O_NOFOLLOW | O_NONBLOCK"},
    {"libs/scenes/demo_cache.cpp", 1, "the program's own cache of demo photos"},
    {"libs/segment/tokenizer/tokenizer.cpp", 1, "the downloaded segmentation model's tokenizer"},
    {"libs/segment/weights/weights.cpp", 1, "the downloaded segmentation model's weights"},
    {"libs/ui/i18n/text_scan.cpp", 1, "the program's own sources, for the texts check"},
};

// reads_by_name: where a source opens a file by name to read it, read from
// the calls (not one spelling of them): an input stream declared, made as
// a temporary or opened later (`.open(` with an input mode), std::fopen
// or fopen for reading, open or openat with O_RDONLY (not a folder), a
// wrapper of open called with O_RDONLY (File::open), and a mapping of a
// file's descriptor.
std::vector<std::size_t> reads_by_name(const std::string& text) {
  static const std::regex stream(R"(\b(std::)?i?fstream\b\s*(\w+\s*)?[({])");
  static const std::regex stream_open(R"(\.open\s*\()");
  static const std::regex fopen(R"(\b(std::)?fopen\s*\()");
  static const std::regex open(R"((::open(at)?|\bFile::open)\s*\()");
  static const std::regex map(R"(\bmmap\s*\()");
  std::vector<std::size_t> lines;
  const auto look = [&](const std::regex& re, const std::function<bool(std::string_view)>& reading) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      const auto at = static_cast<std::size_t>(it->position());
      const std::size_t line_start = text.rfind('\n', at) + 1;
      if (std::string_view(text).substr(line_start, at - line_start).find("//") != std::string_view::npos) continue;
      const std::string_view statement = std::string_view(text).substr(at, text.find(';', at) - at);
      if (!reading(statement)) continue;
      lines.push_back(static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1);
    }
  };
  look(stream, [](std::string_view s) { return !s.starts_with("std::fstream") && !s.starts_with("fstream"); });
  look(stream_open, [](std::string_view s) {
    return s.find("std::ios::in") != std::string_view::npos || s.find("std::ios::binary") != std::string_view::npos;
  });
  // A mode given by the caller (a wrapper's) reads unless it is written.
  look(fopen, [](std::string_view s) {
    return s.find("\"w") == std::string_view::npos && s.find("\"a") == std::string_view::npos;
  });
  look(open, [](std::string_view s) {
    return s.find("O_RDONLY") != std::string_view::npos && s.find("O_DIRECTORY") == std::string_view::npos &&
           s.find("O_PATH") == std::string_view::npos;
  });
  look(map, [](std::string_view s) { return s.find("MAP_ANONYMOUS") == std::string_view::npos; });
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

// program_sources: every source of the program (tests, test helpers and
// fuzz targets aside), by its path from the top folder, with its text.
std::vector<std::pair<std::string, std::string>> program_sources() {
  const fs::path top = base::testing::source_dir();
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* folder : {"libs", "apps"}) {
    for (const auto& e : fs::recursive_directory_iterator(top / folder)) {
      const std::string rel = fs::relative(e.path(), top).string();
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !(name.ends_with(".cpp") || name.ends_with(".hpp"))) continue;
      if (name.ends_with("_test.cpp") || name.starts_with("testing") || rel.find("/fuzz/") != std::string::npos) continue;
      out.emplace_back(rel, base::testing::read_file(e.path()));
    }
  }
  return out;
}

TEST(NamedFiles, EveryReadOfAFileByItsNameIsOneTheProgramKnows) {
  std::map<std::string, std::vector<std::size_t>> found;
  for (const auto& [rel, text] : program_sources()) {
    auto lines = reads_by_name(text);
    if (!lines.empty()) found[rel] = std::move(lines);
  }
  ASSERT_TRUE(found.contains("libs/catalog/store.cpp")) << "the scan itself: it finds the catalog's reads";
  std::string unknown;
  for (const auto& [file, lines] : found) {
    const Known* known = nullptr;
    for (const Known& k : kKnownReads)
      if (file == k.file) known = &k;
    if (known && static_cast<std::size_t>(known->reads) == lines.size()) continue;
    unknown += "\n  " + file + " (" + std::to_string(lines.size()) + " reads by name, " +
               std::to_string(known ? known->reads : 0) + " known): lines";
    for (std::size_t line : lines) unknown += " " + std::to_string(line);
  }
  for (const Known& k : kKnownReads)
    if (!found.contains(k.file)) unknown += "\n  " + std::string(k.file) + ": listed, but reads nothing by name now";
  EXPECT_TRUE(unknown.empty()) << "files opened by name to be read that are not known (read a file the user names "
                               << "through engine::regular::open_named or read_named; list one of the program's own "
                               << "files in kKnownReads with what it reads):" << unknown;
}

// Every read of a whole file through engine::regular that is not reserved
// in the memory budget (read_photo, File::read_all), by source, with what
// it reads. A photo's bytes are read whole only through read_reserved (or
// read_photo_reserved), on the thread that decodes them; a new read of a
// whole file fails here until it is reserved or listed with why.
struct Whole {
  const char* file;
  int reads;
  const char* what;
};
constexpr Whole kUnreservedWholeReads[] = {
    {"libs/engine/cmd/preview/convert.cpp", 1, "a DNG beside its raw, compared with the one to be written"},
    {"libs/engine/importing/prepare.cpp", 1, "an imported photo's sidecar (at most kMaxSidecarBytes)"},
    {"libs/engine/lightroom/read.cpp", 1, "a Lightroom catalog's pages, by the SQLite reader's own limits"},
    {"libs/engine/merge/session_merge.cpp", 1, "a merge result beside its first source, compared with the one to be written"},
};

TEST(NamedFiles, EveryWholeReadOfAFileIsReservedOrKnown) {
  static const std::regex whole(R"(\b(regular::)?read_photo\s*\(\s*[a-z_.>-]*path|\bread_all\s*\(\s*\))");
  std::map<std::string, std::size_t> found;
  for (const auto& [rel, text] : program_sources()) {
    if (rel.starts_with("libs/engine/files/regular.")) continue;  // the functions themselves
    std::size_t n = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), whole); it != std::sregex_iterator(); ++it) {
      const auto at = static_cast<std::size_t>(it->position());
      const std::size_t line_start = text.rfind('\n', at) + 1;
      if (std::string_view(text).substr(line_start, at - line_start).find("//") == std::string_view::npos) ++n;
    }
    if (n > 0) found[rel] = n;
  }
  std::string unknown;
  for (const auto& [file, n] : found) {
    const Whole* known = nullptr;
    for (const Whole& w : kUnreservedWholeReads)
      if (file == w.file) known = &w;
    if (!known || static_cast<std::size_t>(known->reads) != n)
      unknown += "\n  " + file + ": " + std::to_string(n) + " whole reads, " + std::to_string(known ? known->reads : 0) +
                 " known";
  }
  for (const Whole& w : kUnreservedWholeReads)
    if (!found.contains(w.file)) unknown += "\n  " + std::string(w.file) + ": listed, but reads nothing whole now";
  EXPECT_TRUE(unknown.empty()) << "whole files read outside the memory budget (read a photo with "
                               << "engine::regular::read_reserved, or list the read with why):" << unknown;
}

}  // namespace named_files_test
}  // namespace engine
