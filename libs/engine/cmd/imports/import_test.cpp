// library.import and library.importPreview through Session::execute: the
// parameter refusals in order, undo labels, the album step, the selection,
// and the preview that adds nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>

#include "codecs/encode.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/importing/testing.hpp"
#include "engine/media/files.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"
#include "meta/exif.hpp"
#include "meta/xmp.hpp"
#include "preview/jpeg.hpp"
#include "raster/image.hpp"

namespace import_cmd_test {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file;
using engine::Session;
using engine::testing::FakeProber;
using engine::testing::j;
using engine::testing::P;
using engine::testing::photo_text;

std::string text(const engine::Result& r) { return engine::testing::result_text(r); }

struct Fixture {
  TempDir t;
  FakeProber prober;
  Session s;
  Fixture() {
    s.prober = prober.hook();
    s.clock = [] { return std::string("2025-03-04T05:06:07"); };
  }
  std::string put(const std::string& name, const std::string& bytes) {
    fs::create_directories((t / name).parent_path());
    write_file(t / name, bytes);
    return (t / name).string();
  }
};

TEST(ImportCommand, RefusalsInTableOrder) {
  Fixture f;
  catalog::testing::must(f.s.catalog, catalog::ops::AddAlbum{catalog::testing::album(1, "Folder")});
  auto smart = catalog::testing::smart_album(2, "Smart", catalog::query::Filter{});
  catalog::testing::must(f.s.catalog, catalog::ops::AddAlbum{smart});
  struct Case {
    const char* params;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"paths":[],"mode":"dng","onDeleted":"never"})", "unknown mode `dng` (add|copy|move)"},
           {R"({"paths":["/x"],"preset":"nope"})", "unknown preset `nope`"},
           {R"({"paths":["/x"],"album":2})", "album must be a regular album"},
           {R"({"paths":["/x"],"album":99})", "album must be a regular album"},
           {R"({"paths":["/x"],"organize":"Date"})",
            "unknown organize `Date` (date|month|flat, or a folder template like {date:%Y}/{date:%Y%m%d})"},
           {R"({"paths":["/x"],"organize":"/abs/{date}"})",
            "the folder template must be relative to the destination (no leading /, \\, ~ or drive)"},
           {R"({"paths":["/x"],"metadataPreset":"  Nope "})", "unknown metadata preset `Nope`"},
           {R"({"paths":["/x"],"onDeleted":"never"})", "unknown onDeleted `never` (restore|skip|fresh)"},
           {R"({"paths":["/x"],"mode":4})", "`mode` must be text"},
           {R"({"paths":[3]})", "no paths"},
           {R"({})", "no paths"},
       }) {
    EXPECT_EQ(text(f.s.execute("library.import", j(c.params))),
              std::string("error: invalid parameters for `library.import`: ") + c.error)
        << c.params;
  }
  EXPECT_EQ(text(f.s.execute("library.importPreview", j(R"({"paths":"x"})"))),
            "error: invalid parameters for `library.importPreview`: no paths");
}

TEST(ImportCommand, RefusesWhatTheLaunchPathRefuses) {
  Fixture f;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", f.t.path().c_str(), 1);
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"/", "/ was not imported: it is a whole drive"},
      {"/tmp/..", "/tmp/.. was not imported: it is a whole drive"},
      {"photos/a.jpg", "photos/a.jpg was not imported: it is a relative path, and the working folder is unknown"},
      {f.t.path().string() + "/", f.t.path().string() + "/ was not imported: it is the whole home folder"},
      // Links are followed before the checks, and system folders are never read.
      {(f.t / "rootlink").string(), (f.t / "rootlink").string() + " was not imported: it is a link to a whole drive"},
      {(f.t / "in/homelink").string(),
       (f.t / "in/homelink").string() + " was not imported: it is a link to the whole home folder"},
      {"/proc", "/proc was not imported: it is a system folder"},
      {"/sys/kernel", "/sys/kernel was not imported: it is a system folder"},
      {"/run", "/run was not imported: it is a system folder"},
  };
  fs::create_directories(f.t / "in");
  fs::create_directory_symlink("/", f.t / "rootlink");
  fs::create_directory_symlink(f.t.path(), f.t / "in/homelink");
  for (const auto& c : cases) {
    const std::string params = R"({"paths":[)" + json::to_text(json::Value(c.path)) + "]}";
    // A whole drive is only checked in the parameters: were it taken, the
    // commands would walk the whole file system.
    if (c.path.starts_with("/") && !c.path.starts_with(f.t.path().string())) {
      auto r = engine::cmd::library::import_params(f.s, j(params));
      EXPECT_EQ(r ? std::string("taken") : r.error().message(),
                "invalid parameters for `library.import`: " + c.reason);
      continue;
    }
    for (const char* command : {"library.import", "library.importPreview"}) {
      EXPECT_EQ(text(f.s.execute(command, j(params))),
                "error: invalid parameters for `" + std::string(command) + "`: " + c.reason)
          << command << " " << c.path;
    }
  }
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(f.prober.calls->load(), 0);
}

// A folder holding a link to the whole disk and a photo deeper than a scan
// goes: the link is not followed and the deep folder not read, both named in
// `failed` with the reason; the photo beside them is imported.
TEST(ImportCommand, LinksOutOfTheFolderAndTooDeepFoldersAreNamed) {
  Fixture f;
  f.put("in/a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  fs::path deep = f.t / "in";
  for (int i = 0; i < 33; ++i) deep /= "d";
  f.put((deep / "deep.jpg").lexically_relative(f.t.path()).string(), photo_text("2024-05-31T10:00:00", "deep"));
  fs::path level32 = f.t / "in";
  for (int i = 0; i < 32; ++i) level32 /= "d";
  const fs::path in = f.t / "in";
  fs::create_directory_symlink("/", in / "rootlink");
  const std::string params = R"({"paths":[)" + json::to_text(json::Value(in.string())) + "]}";
  auto r = f.s.execute("library.import", j(params));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r->find("imported")), "[1]");
  const std::string failed = R"([[)" + json::to_text(json::Value(level32.string())) +
                             R"(,"not read: more than 31 folder levels below the folder being read"],[)" +
                             json::to_text(json::Value((in / "rootlink").string())) +
                             R"~(,"not read: a link to a folder outside the one being read (/)"]])~";
  EXPECT_EQ(json::to_text(*r->find("failed")), failed);
  EXPECT_EQ(f.s.catalog.photos().size(), 1u);
}

TEST(ImportCommand, SpecialFilesFailAloneBesideGoodOnes) {
  Fixture f;
  const auto a = f.put("in/a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  const auto b = f.put("in/b.jpg", photo_text("2024-05-31T10:00:00", "b"));
  const fs::path in = f.t / "in";
  ASSERT_EQ(::mkfifo((in / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", in / "zero.jpg");
  const std::string params = R"({"paths":[)" + json::to_text(json::Value(in.string())) + "]}";
  const std::string failed = R"([[)" + json::to_text(json::Value((in / "pipe.jpg").string())) +
                             R"(,"not a regular file: a named pipe"],[)" +
                             json::to_text(json::Value((in / "zero.jpg").string())) +
                             R"(,"not a regular file: a device"]])";

  auto preview = f.s.execute("library.importPreview", j(params));
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->find("scanned")->unsigned_integer(), 4u);
  std::vector<std::string> errors;
  for (const auto& c : preview->find("candidates")->as_array()) {
    if (c.find("error")->is_string()) errors.push_back(c.find("name")->as_string() + ": " + c.find("error")->as_string());
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"pipe.jpg: not a regular file: a named pipe",
                                              "zero.jpg: not a regular file: a device"}));

  auto r = f.s.execute("library.import", j(params));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r->find("imported")), "[1,2]");
  EXPECT_EQ(json::to_text(*r->find("failed")), failed);
  EXPECT_EQ(r->find("scanned")->unsigned_integer(), 4u);
  EXPECT_EQ(f.prober.seen->count((in / "pipe.jpg").string()) + f.prober.seen->count((in / "zero.jpg").string()), 0u);
  (void)a;
  (void)b;
}

// Read by the real prober: TIFFs the decoder cannot read (inputs kept from
// fuzzing: tiles far wider than their images, tiles of megabytes for a
// pixel or a few, uncompressed tiles shorter than their pixels) are named
// as unreadable by the import window's list and by the import, which adds
// nothing of them (so nothing later decodes them); the JPEG beside them is
// imported.
TEST(ImportCommand, TiffsTheDecoderCannotReadAreNamedUnreadable) {
  Fixture f;
  f.s.prober = engine::files::fs_prober();
  auto jpeg = preview::jpeg::encode(raster::Image<raster::Rgba8>::filled(6, 5, {1, 2, 3, 255}));
  ASSERT_TRUE(jpeg);
  f.put("in/a.jpg", std::string(jpeg->begin(), jpeg->end()));
  const std::string wide = "malformed Tiff data: tile far wider than the image";
  const struct {
    const char* folder;
    const char* name;
    std::string reason;
  } files[] = {
      {"imagetiff", "tile-wider-than-the-image", wide},
      {"imagetiff", "tile-wider-than-the-image-many-samples", wide},
      {"imagetiff", "tile-wider-than-the-image-128-mib", wide},
      {"canvas", "tile-1Mi-wide-4x4-spp4.tif", wide},
      {"canvas", "tile-8Mi-wide-1x1.tif", wide},
      {"canvas", "spp-300-rgb-tiled.tif", "malformed Tiff data: image data shorter than its strips and tiles"},
  };
  std::map<std::string, std::string> unreadable;
  for (const auto& file : files) {
    const std::string bytes =
        base::testing::read_file(base::testing::source_dir() / "testdata/fuzz" / file.folder / file.name);
    ASSERT_FALSE(bytes.empty()) << file.name;
    unreadable[f.put("in/" + std::string(file.name) + ".tif", bytes)] = file.reason;
  }
  const std::string paths = R"("paths":[)" + json::to_text(json::Value((f.t / "in").string())) + "]";

  auto preview = f.s.execute("library.importPreview", j("{" + paths + "}"));
  ASSERT_TRUE(preview) << preview.error().message();
  std::map<std::string, std::string> listed;
  for (const auto& c : preview->find("candidates")->as_array())
    if (c.find("error")->is_string()) listed[c.find("path")->as_string()] = c.find("error")->as_string();
  EXPECT_EQ(listed, unreadable);

  auto r = f.s.execute("library.import", j(R"({"mode":"add",)" + paths + "}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r->find("imported")), "[1]");
  std::map<std::string, std::string> failed;
  for (const auto& item : r->find("failed")->as_array()) failed[item.as_array()[0].as_string()] = item.as_array()[1].as_string();
  EXPECT_EQ(failed, unreadable);
  ASSERT_EQ(f.s.catalog.photos().size(), 1u);
  EXPECT_EQ(f.s.catalog.photos().begin()->second->format, "JPEG");
}

// Read by the real prober and loaders: small files that claim large
// pictures (the fuzz findings' crafted files) are what their data make.
// A size property over a 64 x 64 coded frame (AVIF, HEIC) is a photo of
// 64 x 64, its previews built; a BMP without its pixels, a PNG of 4 rows of
// data, a JPEG frame over a few bytes of scan, a DNG of 40 KB for 128 MB
// of samples, a lossy WebP frame and deflated TIFF strips of a few bytes
// and a JPEG XL header over no frame are named unreadable by the import
// window's list and by the import, which adds nothing of them.
TEST(ImportCommand, SmallFilesThatClaimLargePicturesAreWhatTheirDataMake) {
  Fixture f;
  f.s.with_fs();
  const struct {
    const char* name;
    std::string reason;  // empty: imported at 64 x 64
  } files[] = {
      {"claims-avif-ispe-8000.avif", ""},
      {"claims-heic-ispe-8000.heic", ""},
      {"claims-bmp-16000.bmp", "malformed Bmp data: truncated image data"},
      {"claims-png-rgb-8000.png", "malformed Png data: 116 bytes of image data cannot hold 8000\u00d78000 pixels"},
      {"claims-jpeg-8000.jpg", "malformed Jpeg data: 22 bytes of image data cannot hold 8000\u00d78000 pixels"},
      {"claims-dng-cut-8000.dng",
       "unsupported raw (raw data cut short: 40000 of 128000000 bytes) without an embedded preview"},
      {"claims-webp-vp8-16383.webp", "malformed WebP data: 64 bytes of image data cannot hold 16383\u00d716383 pixels"},
      {"claims-tiff-deflate-8000.tif", "malformed Tiff data: 12 bytes of image data cannot hold 8000\u00d78000 pixels"},
      {"claims-jxl-8000.jxl", "malformed Jxl data: file ends inside the image data"},
  };
  std::map<std::string, std::string> unreadable;
  std::set<std::string> photos;
  for (const auto& file : files) {
    const std::string bytes = base::testing::read_file(base::testing::source_dir() / "testdata/fuzz/canvas" / file.name);
    ASSERT_FALSE(bytes.empty()) << file.name;
    const std::string path = f.put(std::string("in/") + file.name, bytes);
    if (file.reason.empty()) photos.insert(path);
    else unreadable[path] = file.reason;
  }
  const std::string paths = R"("paths":[)" + json::to_text(json::Value((f.t / "in").string())) + "]";

  auto preview = f.s.execute("library.importPreview", j("{" + paths + "}"));
  ASSERT_TRUE(preview) << preview.error().message();
  std::map<std::string, std::string> listed;
  for (const auto& c : preview->find("candidates")->as_array()) {
    if (c.find("error")->is_string()) {
      listed[c.find("path")->as_string()] = c.find("error")->as_string();
    } else {
      EXPECT_EQ(c.find("width")->unsigned_integer(), 64u) << c.find("path")->as_string();
      EXPECT_EQ(c.find("height")->unsigned_integer(), 64u) << c.find("path")->as_string();
    }
  }
  EXPECT_EQ(listed, unreadable);

  auto r = f.s.execute("library.import", j(R"({"mode":"add",)" + paths + "}"));
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, std::string> failed;
  for (const auto& item : r->find("failed")->as_array()) failed[item.as_array()[0].as_string()] = item.as_array()[1].as_string();
  EXPECT_EQ(failed, unreadable);
  std::set<std::string> imported;
  for (const auto& [id, photo] : f.s.catalog.photos()) {
    imported.insert(*catalog::model::file_path(photo->source));
    EXPECT_EQ(photo->width, 64u) << photo->file_name;
    EXPECT_EQ(photo->height, 64u) << photo->file_name;
  }
  EXPECT_EQ(imported, photos);
  auto built = f.s.execute("library.buildPreviews", j(R"({"wait":true,"ids":)" + json::to_text(*r->find("imported")) + "}"));
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->find("done")->unsigned_integer(), photos.size());
  EXPECT_EQ(built->find("failed")->unsigned_integer(), 0u);
  for (const auto& [id, photo] : f.s.catalog.photos()) {
    auto image = f.s.source_now(id, engine::media::SourceLevel::Preview);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ((*image)->width, 64u) << photo->file_name;
  }
}

// The fuzz findings' 43-byte GIF, an 8000-pixel logical screen holding one
// 1 x 1 frame, taken as the program takes a photo (the real prober and
// loaders): a photo of one pixel, its previews built, never a picture of
// the screen's 64 megapixels.
TEST(ImportCommand, AGifIsItsFirstFrameNotItsScreen) {
  Fixture f;
  f.s.with_fs();
  std::string gif;
  for (const char* h = "474946383961401f401f800000000000ffffff21f90400010000002c00000000010001000002024401003b"; *h;
       h += 2)
    gif.push_back(static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16)));
  const std::string path = f.put("in/one-pixel.gif", gif);
  auto r = f.s.execute("library.import", j(R"({"mode":"add","paths":[)" + json::to_text(json::Value(path)) + "]}"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(f.s.catalog.photos().size(), 1u);
  const auto& photo = *f.s.catalog.photos().begin()->second;
  EXPECT_EQ(photo.width, 1u);
  EXPECT_EQ(photo.height, 1u);
  auto built = f.s.execute("library.buildPreviews", j(R"({"wait":true})"));
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->find("done")->unsigned_integer(), 1u);
  EXPECT_EQ(built->find("failed")->unsigned_integer(), 0u);
}

TEST(ImportCommand, ImportsWithLabelsAlbumsAndSelection) {
  Fixture f;
  const auto a = f.put("in/a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  const auto b = f.put("in/b.jpg", photo_text("2024-05-31T10:00:00", "b"));
  auto preview = f.s.execute("library.importPreview", j(R"({"paths":[")" + (f.t / "in").string() + R"("]})"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->find("scanned")->unsigned_integer(), 2u);
  EXPECT_TRUE(f.s.catalog.photos().empty());  // nothing added

  auto r = f.s.execute("library.import",
                       j(R"({"paths":[")" + a + R"("],"albumName":" Trip ","renameStart":-5,"keywords":["x",3]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->find("album"));
  EXPECT_EQ(f.s.undo.size(), 1u);  // the import and the album step in one
  EXPECT_EQ(f.s.undo.back().label, "Add 1 Photo");
  EXPECT_EQ(f.s.selection.active, P(1));

  // Everything a duplicate: "Add 0 Photos" is not committed; no album made.
  const auto albums = f.s.catalog.albums().size();
  auto again = f.s.execute("library.import", j(R"({"paths":[")" + a + R"("],"albumName":"Again"})"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->find("album"));
  EXPECT_EQ(f.s.catalog.albums().size(), albums);

  // Restoring three from Recently Deleted.
  ASSERT_TRUE(f.s.execute("library.import", j(R"({"paths":[")" + b + R"("]})")));
  const auto c = f.put("in/c.jpg", photo_text("2024-05-31T10:00:00", "c"));
  ASSERT_TRUE(f.s.execute("library.import", j(R"({"paths":[")" + c + R"("]})")));
  for (std::uint64_t id : {1, 2, 3}) {
    ASSERT_TRUE(f.s.commit("Delete", catalog::ops::SetDeleted{P(id), true}));
  }
  auto restored = f.s.execute("library.import", j(R"({"paths":[")" + (f.t / "in").string() + R"("]})"));
  ASSERT_TRUE(restored);
  EXPECT_EQ(json::to_text(*restored->find("restored")), "[1,2,3]");
  EXPECT_EQ(f.s.undo.back().label, "Restore 3 Photos");
}

TEST(ImportCommand, FolderScanTakesInCameraHeif) {
  // Canon and Sony name their HEIF files .HIF.
  Fixture f;
  for (const char* name : {"in/A.HIF", "in/b.hif", "in/c.Hif"}) f.put(name, photo_text("2024-05-31T10:00:00", name));
  auto r = f.s.execute("library.import", j(R"({"paths":[")" + (f.t / "in").string() + R"("]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("scanned")->unsigned_integer(), 3u);
  EXPECT_EQ(f.s.catalog.photos().size(), 3u);
}

TEST(ImportCommand, LenientParameters) {
  Fixture f;
  catalog::testing::must(f.s.catalog, catalog::ops::AddAlbum{catalog::testing::album(3, "Trip")});
  f.s.metadata_presets.push_back(meta::preset::MetadataPreset{"My Preset", json::Value(json::Object{})});
  struct Case {
    const char* params;
    std::uint64_t rename_start;
    std::optional<std::string> metadata_preset;
    std::optional<std::uint64_t> album;
    engine::import::ImportMode mode;
    std::optional<std::string> album_name;
  };
  using engine::import::ImportMode;
  for (const Case& c : std::vector<Case>{
           {R"({"renameStart":-5})", 1, {}, {}, ImportMode::Add, {}},
           {R"({"renameStart":2.5})", 1, {}, {}, ImportMode::Add, {}},
           {R"({"renameStart":0})", 0, {}, {}, ImportMode::Add, {}},
           {R"({"renameStart":7,"mode":4})", 7, {}, {}, ImportMode::Add, {}},
           {R"({"metadataPreset":"  my PRESET ","mode":"copy"})", 1, "my PRESET", {}, ImportMode::Copy, {}},
           {R"({"metadataPreset":"   "})", 1, {}, {}, ImportMode::Add, {}},
           {R"({"album":"3","albumName":"   "})", 1, {}, {}, ImportMode::Add, {}},
           {R"({"album":3,"albumName":" New ","mode":"move"})", 1, {}, 3, ImportMode::Move, "New"},
       }) {
    auto r = engine::cmd::library::import_params(f.s, j(c.params));
    ASSERT_TRUE(r) << c.params << ": " << r.error().message();
    EXPECT_EQ(r->options.rename_start, c.rename_start) << c.params;
    EXPECT_EQ(r->options.metadata_preset, c.metadata_preset) << c.params;
    EXPECT_EQ(r->album ? std::optional<std::uint64_t>(r->album->value) : std::nullopt, c.album) << c.params;
    EXPECT_EQ(r->options.mode, c.mode) << c.params;
    EXPECT_EQ(r->album_name, c.album_name) << c.params;
  }
}

TEST(ImportCommand, AnExistingAlbumTakesTheBatchAndNoneIsMade) {
  Fixture f;
  catalog::testing::must(f.s.catalog, catalog::ops::AddAlbum{catalog::testing::album(3, "Trip")});
  const auto a = f.put("in/a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  const auto b = f.put("in/b.jpg", photo_text("2024-05-31T10:00:00", "b"));
  auto r = f.s.execute("library.import", j(R"({"paths":[")" + a + R"(",")" + b + R"("],"album":3,"albumName":"New"})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r->find("album")), "3");
  EXPECT_EQ(f.s.catalog.albums().size(), 1u);
  EXPECT_EQ(f.s.catalog.album(catalog::model::AlbumId{3})->photos, (std::vector<catalog::model::PhotoId>{P(1), P(2)}));
  EXPECT_EQ(f.s.undo.size(), 1u);
  EXPECT_EQ(f.s.undo.back().label, "Add 2 Photos");
  EXPECT_EQ(f.s.selection, engine::view::Selection::single(P(1)));

  // Nothing new: "Add 0 Photos" leaves the selection and makes no step.
  f.s.selection = engine::view::Selection::single(P(2));
  auto again = f.s.execute("library.import", j(R"({"paths":[")" + a + R"("],"album":3})"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->find("album"));
  EXPECT_EQ(f.s.selection, engine::view::Selection::single(P(2)));
  EXPECT_EQ(f.s.undo.size(), 1u);

  // The preview lists candidates and adds nothing.
  const auto c = f.put("in/c.jpg", photo_text("2024-06-01T10:00:00", "c"));
  auto preview = f.s.execute("library.importPreview", j(R"({"paths":[")" + (f.t / "in").string() + R"("]})"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(json::to_text(*preview->find("duplicates")), "2");
  EXPECT_EQ(json::to_text(*preview->find("scanned")), "3");
  const auto& list = preview->find("candidates")->as_array();
  ASSERT_EQ(list.size(), 3u);
  const json::Value* fresh = nullptr;
  for (const auto& e : list) {
    if (e.find("path")->as_string() == c) fresh = &e;
  }
  ASSERT_TRUE(fresh);
  EXPECT_EQ(json::to_text(*fresh), R"({"captured":"2024-06-01T10:00:00","duplicate":null,"error":null,"existing":null,)"
                                   R"("fileSize":)" + std::to_string(fs::file_size(c)) +
                                       R"(,"format":"JPG","height":30,"kind":"image","name":"c.jpg","path":)" +
                                       json::to_text(json::Value(c)) + R"(,"width":40})");
  EXPECT_EQ(f.s.catalog.photos().size(), 2u);
}

// A real Lightroom 6 sidecar beside the JPEG it was exported with: its
// metadata reaches the photo, while its development, marked as already
// applied to these pixels, is not applied a second time (and so nothing is
// reported as unmapped).
TEST(ImportCommand, LightroomSidecarOfAnExportedJpeg) {
  const auto corpus = base::testing::corpus_dir() / "xmp/lightroom6-sidecar";
  if (!fs::is_directory(corpus)) {
    if (base::testing::corpus_required()) FAIL() << "corpus missing: " << corpus;
    GTEST_SKIP() << "corpus not available";
  }
  TempDir t;
  fs::create_directories(t / "in");
  for (const char* name : {"IMG_5910.jpg", "IMG_5910.xmp"}) fs::copy_file(corpus / name, t / "in" / name);
  Session s;
  s.clock = [] { return std::string("2025-03-04T05:06:07"); };
  auto r = s.execute("library.import", j(R"({"paths":[")" + (t / "in").string() + R"("]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("sidecars")->unsigned_integer(), 1u);
  EXPECT_FALSE(r->find("warnings")) << json::to_text(*r);
  ASSERT_EQ(s.catalog.photos().size(), 1u);
  EXPECT_EQ(s.catalog.photos().begin()->second->rating, 3);
  auto dev = s.execute("develop.get", j(R"({"id":1})"));
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(*dev->find("light")->find("exposure")->number(), 0.0);
}

// A small JPEG carrying an EXIF block and an XMP packet of its own.
std::string jpeg_with(const meta::Metadata& exif, const std::optional<meta::Metadata>& xmp) {
  const auto img = raster::Image<raster::Rgba8>::from_fn(
      16, 12, [](std::uint64_t x, std::uint64_t y) { return raster::Rgba8{static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 9), 40, 255}; });
  const auto block = meta::exif::write_exif(exif);
  const std::string packet = xmp ? meta::xmp::write_xmp(*xmp, std::nullopt) : std::string();
  codecs::encode::EncodeMeta m;
  m.exif = std::span<const std::uint8_t>(block);
  if (xmp) m.xmp = std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
  auto bytes = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(img), 90, 0, m);
  return std::string(bytes->begin(), bytes->end());
}

// What a photo's own file and its sidecar say arrives at import: a rating
// and a label embedded in the file (another program's or the program's own
// export), and a position a sidecar holds for a file without one.
TEST(ImportCommand, RatingsLabelsAndSidecarPositionsArrive) {
  TempDir t;
  meta::Metadata rated;
  rated.rating = 3;
  rated.label = "Green";
  rated.title = "Rated";
  meta::Metadata rejected;
  rejected.rating = -1;
  meta::Metadata camera;
  camera.make = "Canon";
  write_file(t / "rated.jpg", jpeg_with(camera, rated));
  write_file(t / "rejected.jpg", jpeg_with(camera, rejected));
  write_file(t / "placed.jpg", jpeg_with(camera, std::nullopt));
  meta::Metadata place;
  place.gps = meta::Gps{38.7, -9.1, std::nullopt};
  place.city = "Lisbon";
  write_file(t / "placed.xmp", meta::xmp::write_xmp(place, std::nullopt));
  Session s;
  s.with_fs();
  s.clock = [] { return std::string("2025-03-04T05:06:07"); };
  auto r = s.execute("library.import", j(R"({"paths":[")" + t.path().string() + R"("]})"));
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, const catalog::model::Photo*> by_name;
  for (const auto& [id, p] : s.catalog.photos()) by_name[p->file_name] = p.get();
  ASSERT_EQ(by_name.size(), 3u) << json::to_text(*r);
  EXPECT_EQ(by_name["rated.jpg"]->rating, 3);
  EXPECT_EQ(by_name["rated.jpg"]->label, catalog::model::ColorLabel::Green);
  EXPECT_EQ(by_name["rated.jpg"]->meta.title, "Rated");
  EXPECT_EQ(by_name["rejected.jpg"]->flag, catalog::model::Flag::Reject);
  EXPECT_EQ(by_name["rejected.jpg"]->rating, 0);
  EXPECT_EQ(by_name["placed.jpg"]->meta.city, "Lisbon");
  ASSERT_TRUE(by_name["placed.jpg"]->meta.gps);
  EXPECT_NEAR(by_name["placed.jpg"]->meta.gps->first, 38.7, 1e-6);
  EXPECT_NEAR(by_name["placed.jpg"]->meta.gps->second, -9.1, 1e-6);
  // Read again from the sidecar, the position comes back.
  const auto placed = by_name["placed.jpg"]->id;
  ASSERT_TRUE(s.commit("Clear", catalog::ops::SetMeta{placed, catalog::model::Meta{}}));
  auto read = s.execute("photo.readMetadataFromFile", j(("{\"ids\":[" + std::to_string(placed.value) + "]}").c_str()));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(s.catalog.photo(placed)->meta.gps);
  EXPECT_NEAR(s.catalog.photo(placed)->meta.gps->first, 38.7, 1e-6);
}

}  // namespace
}  // namespace import_cmd_test
