/*
 * Checks the table of known face models: how addresses are split, what each built-in manifest
 * says, and when a download or lookup succeeds. Expected values are written out here instead of
 * being read from the table, so an accidental edit there shows up as a failure. Because one
 * built-in model has no digest or size, pinned copies the table and fills in made-up ones, which
 * lets the download rules be tried on all three models without touching the shared table.
 */
#include "faces/known.hpp"

#include <gtest/gtest.h>

namespace {

using faces::manifest::Commercial;
using faces::manifest::ModelManifest;

TEST(KnownFaces, HostAndBaseOfAPinnedAddress) {
  struct Case {
    std::string url;
    std::string file;
    std::string host;
    std::string base;
  };
  // The cases cover a doubled slash, a file name that does not match, addresses without https, and
  // an https address with no path. host is empty for anything but https, while base works on any
  // text.
  const Case cases[] = {
      {"https://models.example/r/1/m.onnx", "m.onnx", "models.example", "https://models.example/r/1"},
      {"https://models.example/r//m.onnx", "m.onnx", "models.example", "https://models.example/r"},
      {"https://models.example/r/other.onnx", "m.onnx", "models.example", "https://models.example/r/other.onnx"},
      {"m.onnx", "m.onnx", "", ""},
      {"http://models.example/m.onnx", "m.onnx", "", "http://models.example"},
      {"https://", "x", "", "https://"},
      {"https://host.only", "x", "host.only", "https://host.only"},
      {"m.onnx", "m.onnx", "", ""},
      {"ftp://h/x/m.onnx", "m.onnx", "", "ftp://h/x"},
  };
  for (const Case& c : cases) {
    // The digest and size are fillers, as host and base read only url and file.
    const faces::known::Download d{"id", c.url, c.file, std::string(64, '0'), 1};
    EXPECT_EQ(d.host(), c.host) << c.url;
    EXPECT_EQ(d.base(), c.base) << c.url;
  }
}

TEST(KnownFaces, ThreeManifestsFieldByField) {
  const auto all = faces::known::all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], faces::known::yunet());
  EXPECT_EQ(all[1], faces::known::sface());
  EXPECT_EQ(all[2], faces::known::auraface());
  // side serves as both width and height, and mean and std are repeated for the three colour
  // channels when the row is compared.
  struct Row {
    std::string id, name, version;
    faces::manifest::Role role;
    std::string licence;
    Commercial commercial;
    unsigned side;
    faces::manifest::Colour colour;
    float mean, std;
    faces::manifest::Resize resize;
    faces::manifest::OutputSpec output;
    std::optional<float> cosine, score, nms, speed;
  };
  using namespace faces::manifest;
  const Row rows[] = {
      {"yunet-2023mar", "YuNet (face detector)", "2023mar", Role::detector, "MIT", Commercial::yes, 640, Colour::bgr,
       0, 1, Resize::letterbox, {Detector{"yunet-v2"}}, std::nullopt, 0.6f, 0.3f, std::nullopt},
      {"sface-2021dec", "SFace (face recogniser)", "2021dec", Role::embedder, "Apache-2.0 (as labelled by OpenCV Zoo)",
       Commercial::unknown, 112, Colour::rgb, 0, 1, Resize::stretch, {Embedding{128}}, 0.55f, std::nullopt,
       std::nullopt, 6.9f},
      {"auraface-v1", "AuraFace v1 (face recogniser)", "1", Role::embedder, "Apache-2.0", Commercial::yes, 112,
       Colour::rgb, 127.5f, 127.5f, Resize::stretch, {Embedding{512}}, 0.4f, std::nullopt, std::nullopt, 1.0f},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const ModelManifest& m = all[i];
    const Row& r = rows[i];
    EXPECT_EQ(m.id, r.id);
    EXPECT_EQ(m.name, r.name);
    EXPECT_EQ(m.version, r.version);
    EXPECT_EQ(m.role, r.role);
    EXPECT_EQ(m.licence.name, r.licence);
    EXPECT_EQ(m.licence.commercial, r.commercial);
    EXPECT_EQ(m.input, (InputSpec{r.side, r.side, r.colour, {r.mean, r.mean, r.mean}, {r.std, r.std, r.std}, r.resize}));
    EXPECT_EQ(m.output, r.output);
    EXPECT_EQ(m.thresholds, (Thresholds{r.cosine, r.score, r.nms}));
    EXPECT_EQ(m.speed, r.speed);
    // Stops the test before the next lines dereference an empty optional.
    ASSERT_TRUE(m.source && m.licence.url);
    EXPECT_EQ(faces::known::host(*m.source).empty(), false);
    // error() is evaluated only when the check fails, so it is not called on a valid manifest.
    EXPECT_TRUE(validate(m)) << m.id << ": " << validate(m).error().message;
  }
  // YuNet and SFace are pinned to one file each at a fixed commit of the
  // model repository; AuraFace has no published digest, so no download.
  struct Pin {
    const char* id;
    const char* file;
    std::uint64_t size;
    const char* sha256;
    const char* url;
  };
  for (const Pin& p : {
           Pin{"yunet-2023mar", "face_detection_yunet_2023mar.onnx", 232'589,
               "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4",
               "https://github.com/opencv/opencv_zoo/raw/f12e12798e8314f7c074a6656816c048dcc95b7a/models/"
               "face_detection_yunet/face_detection_yunet_2023mar.onnx"},
           Pin{"sface-2021dec", "face_recognition_sface_2021dec.onnx", 38'696'353,
               "0ba9fbfa01b5270c96627c4ef784da859931e02f04419c829e83484087c34e79",
               "https://github.com/opencv/opencv_zoo/raw/ba91a3b91d00d76e86540d4013f944bd6b514e39/models/"
               "face_recognition_sface/face_recognition_sface_2021dec.onnx"},
       }) {
    const auto d = faces::known::download(p.id);
    ASSERT_TRUE(d) << p.id;
    // Compares all five fields at once, so a digest or size paired with the wrong file is caught.
    EXPECT_EQ(*d, (faces::known::Download{p.id, p.url, p.file, p.sha256, p.size}));
    EXPECT_EQ(d->host(), "github.com");
    // Goes the other way, from the digest of a file back to the manifest it belongs to.
    const auto m = faces::known::lookup(p.sha256);
    ASSERT_TRUE(m) << p.id;
    EXPECT_EQ(m->id, p.id);
    EXPECT_EQ(m->size_bytes, p.size);
  }
  // Neither value may be present: either one alone would already break the expectation that this
  // model is unpinned.
  EXPECT_FALSE(all[2].sha256 || all[2].size_bytes);
  EXPECT_FALSE(faces::known::download("auraface-v1"));
  // The licence of the pinned YuNet file is the one at its commit.
  EXPECT_NE(all[0].licence.url->find("/f12e12798e8314f7c074a6656816c048dcc95b7a/"), std::string::npos);
  EXPECT_EQ(all[1].licence.url, all[1].source);
  EXPECT_EQ(all[2].licence.url, all[2].source);
  EXPECT_TRUE(all[0].licence.notice.ends_with(" A separate opt-in download."));
  EXPECT_EQ(all[2].provenance, "Undisclosed: \"a commercial dataset comprising face images from various sources\".");
  // Includes the file of the model that is offered no download. Download::base relies on the
  // address ending in the file name.
  for (const auto& f : faces::known::shipped().files) {
    EXPECT_TRUE(f.url.ends_with("/" + f.file)) << f.url;
    EXPECT_TRUE(f.url.starts_with("https://")) << f.url;
  }
}

// pinned: the shipped table with digests and sizes of files a test made.
faces::known::Table pinned() {
  // A copy, so the changes below do not reach the table that other tests read.
  faces::known::Table t = faces::known::shipped();
  for (std::size_t i = 0; i < t.models.size(); ++i) {
    // Gives 64 times a, b and c in table order, with sizes 1000, 1001 and 1002. Distinct values
    // let a lookup show which model it found.
    t.models[i].sha256 = std::string(64, static_cast<char>('a' + i));
    t.models[i].size_bytes = 1000 + i;
  }
  return t;
}

TEST(KnownFaces, DownloadsAndLookupsOnAPinnedTable) {
  const faces::known::Table t = pinned();
  const auto d = faces::known::download("sface-2021dec", t);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "sface-2021dec");
  EXPECT_EQ(d->file, "face_recognition_sface_2021dec.onnx");
  EXPECT_EQ(d->sha256, *t.models[1].sha256);
  EXPECT_EQ(d->size, *t.models[1].size_bytes);
  EXPECT_EQ(d->host(), "github.com");
  // Joining the base and the file name must give back the full address, which is how a mirror base
  // is used.
  EXPECT_EQ(d->base() + "/" + d->file, d->url);
  // The third model becomes downloadable once it has a digest and size, so their absence is all
  // that holds it back in the built-in table.
  for (const char* id : {"yunet-2023mar", "auraface-v1"}) EXPECT_TRUE(faces::known::download(id, t)) << id;
  // Ids are compared exactly: different case, a shortened id or a trailing space is refused.
  for (const char* id : {"SFace-2021dec", "yunet", "", "sface-2021dec "}) EXPECT_FALSE(faces::known::download(id, t)) << id;
  faces::known::Table no = t;
  // The digest, size and file entry are still in place, so the refusal can only come from the
  // licence.
  no.models[1].licence.commercial = Commercial::no;
  EXPECT_FALSE(faces::known::download("sface-2021dec", no));
  faces::known::Table unsized = t;
  // Digest and size are required separately: here a model loses only its size, and below another
  // loses only its digest.
  unsized.models[2].size_bytes.reset();
  EXPECT_FALSE(faces::known::download("auraface-v1", unsized));
  unsized.models[0].sha256.reset();
  EXPECT_FALSE(faces::known::download("yunet-2023mar", unsized));

  const auto found = faces::known::lookup(std::string(64, 'b'), t);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "sface-2021dec");
  // Digests are compared as text, so the upper-case form does not match, although it would be the
  // same number in hexadecimal.
  EXPECT_FALSE(faces::known::lookup(std::string(64, 'B'), t));
  // Without a table argument the built-in one is searched, and the made-up digest is not in it.
  EXPECT_FALSE(faces::known::lookup(std::string(64, 'b')));
}

}  // namespace
