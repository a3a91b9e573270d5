/*
 * Pins down the exact texts and limits of catalogue reading, then the drafts that the suggest
 * functions make from a model's inputs and outputs. Catalogue cases are JSON strings put together
 * by element() and models(), whose lengths are part of the expected column numbers. Draft cases
 * are OnnxInfo values made by probe() and yunet_probe(), so no model file is read. Known-model
 * lookups use altered copies of the shipped table, which give chosen entries a digest the tests
 * control.
 */
#include "faces/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include "faces/suggest/suggest.hpp"

namespace catalog_test {
namespace {

using faces::catalog::parse;

// Sixty-four equal characters, the length of a SHA-256 digest in hexadecimal; different letters
// stand for different files.
std::string digest(char c) { return std::string(64, c); }

// element: a valid catalogue element with `extra` keys spliced in (later
// keys of the same name are not allowed, so `extra` replaces none).
std::string element(std::string_view id, std::string_view extra = "", char hash = 'c') {
  // With id "a" and no extra the element is 253 characters long. Changing any fixed text here
  // shifts the columns expected in the refusal cases.
  std::string s = R"({"id": ")" + std::string(id) + R"(", "name": "N", "version": "1", "role": "embedder", )" +
                  R"("output": {"kind": "embedding", "dim": 512}, "sha256": ")" + digest(hash) + R"(")";
  // The defaults for sizeBytes and url step aside when extra mentions them, since a repeated key
  // would be refused. The search is over plain text, so the word inside a value of extra drops the
  // default too.
  if (extra.find("sizeBytes") == std::string_view::npos) s += R"(, "sizeBytes": 1000)";
  if (extra.find("url") == std::string_view::npos) s += R"(, "url": "https://m.example/a/arcface_r50.onnx?x=1")";
  if (!extra.empty()) s += ", " + std::string(extra);
  return s + "}";
}

std::string models(const std::vector<std::string>& elements) {
  // The leading "comment" key makes the reader pass over a foreign key before it finds the list.
  // This prefix is 26 characters, so the first element starts at column 27.
  std::string s = R"({"comment": 1, "models": [)";
  for (std::size_t i = 0; i < elements.size(); ++i) s += (i ? ", " : "") + elements[i];
  return s + "]}";
}

// Works on a copy of the shipped table. Its second model gets the digest of 'b', so an element
// made with hash 'b' is a known file under a new id, while the default 'c' is not.
faces::known::Table pinned() {
  faces::known::Table t = faces::known::shipped();
  t.models[1].sha256 = digest('b');
  t.models[1].size_bytes = 10;
  return t;
}

TEST(FaceCatalog, EveryRefusalHasItsText) {
  struct Case {
    std::string text;
    std::size_t entries;
    std::vector<std::string> errors;
  };
  std::vector<std::string> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(element("m" + std::to_string(i)));
  // One more than the limit, the smallest list that must bring the message about the first 50
  // models.
  std::vector<std::string> fifty_one(sixty.begin(), sixty.begin() + 51);
  // Long enough to be cut to 40 characters in the label, yet within the 64 allowed for an id.
  const std::string id50(50, 'x');
  // Columns can be worked out by hand. The third element "3" follows the prefix of 26 characters
  // and two elements of 253 with a separator of 2 after each: 26 + 2 * 255 = 536, so it stands at
  // column 537. For a missing field the column is that of the element's closing brace, and for a
  // duplicate key that of the closing quote of the second key. Each refused element gives one
  // message, and accepted neighbours remain.
  const Case cases[] = {
      {"\xEF\xBB\xBF" + models({element("a")}), 1, {}},
      {"{}", 0, {"catalog.json needs a \"models\" list"}},
      {"[]", 0, {"catalog.json needs a \"models\" list"}},
      {R"({"models": {}})", 0, {"catalog.json needs a \"models\" list"}},
      {R"({"models": [)", 0, {"catalog.json is not valid JSON: EOF while parsing a list at line 1 column 12"}},
      {"{\"models\": [\"\xff\"]}", 0, {"catalog.json is not valid JSON: invalid unicode code point at line 1 column 15"}},
      {models(fifty_one), 50, {"only the first 50 models of the catalog are read"}},
      {models(sixty), 50, {"only the first 50 models of the catalog are read"}},
      {models({element("a"), element("b"), "3"}), 2,
       {"model 3: invalid type: integer `3`, expected struct ModelManifest at line 1 column 537"}},
      {models({element(id50, R"("input": 5)")}), 0,
       {"`" + std::string(40, 'x') + "`: invalid type: integer `5`, expected struct InputSpec at line 1 column 339"}},
      {models({R"({"id": "nourl", "name": "N", "version": "1", "role": "embedder", "output": {"kind": "embedding", "dim": 8}})"}),
       0, {"`nourl`: missing field `url` at line 1 column 133"}},
      {models({element("dup", R"("name": "again")")}), 0, {"`dup`: duplicate field `name` at line 1 column 288"}},
      {models({element("Bad")}), 0,
       {"`Bad`: `id` is not valid: must be 1 to 64 characters: lowercase letters and digits, then also '.', '_' or '-'"}},
      {models({R"({"id": "det", "name": "N", "version": "1", "role": "detector", "output": {"kind": "detector", "decoder": "yunet-v2"}, "url": "https://x", "sha256": ")" +
               digest('c') + R"(", "sizeBytes": 5})"}),
       0, {"`det`: only face recognition models (role \"embedder\") can be downloaded"}},
      {models({R"({"id": "nosize", "name": "N", "version": "1", "role": "embedder", "output": {"kind": "embedding", "dim": 8}, "url": "https://x"})"}),
       0, {"`nosize`: needs `sha256` and `sizeBytes`: a download is checked against them"}},
      {models({element("sp", R"("url": "https://a b/m.onnx")")}), 0,
       {"`sp`: `url` must be an https:// address of at most 500 characters, without spaces"}},
      {models({element("scheme", R"("url": "https://")")}), 1, {}},
      {models({element("sface-2021dec")}), 0, {"`sface-2021dec`: that id belongs to a model Kessimbra Veloro already knows"}},
      {models({element("copy", "", 'b')}), 0, {"`copy`: Kessimbra Veloro already knows a model with that file"}},
      {models({element("two"), element("two", "", 'd')}), 1, {"`two`: listed twice, the first is used"}},
      {R"({"models": [)" + element("big") + "]}" + std::string(262'144, ' '), 0,
       {"catalog.json is larger than 256 KB: not read"}},
  };
  for (const Case& c : cases) {
    const auto cat = parse(c.text, pinned());
    EXPECT_EQ(cat.entries.size(), c.entries) << c.text.substr(0, 200);
    // The whole list is compared, so an extra message or a changed order fails as well as a
    // changed text.
    EXPECT_EQ(cat.errors, c.errors) << c.text.substr(0, 200);
  }
  std::string exact = models({element("a")});
  // Spaces after the JSON fill the text to exactly 262,144 bytes, which is still read: the limit
  // itself is allowed.
  exact += std::string(262'144 - exact.size(), ' ');
  EXPECT_EQ(parse(exact).entries.size(), 1u);
  // Elements 51 to 60 are not looked at: a broken one gives nothing.
  sixty[55] = "true";
  // The broken element is the 56th. The single message left is the one about the first 50 models.
  EXPECT_EQ(parse(models(sixty)).errors.size(), 1u);
}

TEST(FaceCatalog, EntryAndDownload) {
  // speed is written as the integer 2 and must still be read into the float field.
  const auto cat = parse(models({element("arc", R"("speed": 2)")}));
  ASSERT_EQ(cat.entries.size(), 1u);
  const auto& e = cat.entries[0];
  // The address keeps its query, which the server may need, while the file name derived from it
  // does not.
  EXPECT_EQ(e.url, "https://m.example/a/arcface_r50.onnx?x=1");
  EXPECT_EQ(e.file_name, "arcface_r50.onnx");
  EXPECT_EQ(e.manifest.speed, 2.0f);
  const auto d = e.download();
  // Stops the test here if there is no download, since the lines below dereference it.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "arc");
  EXPECT_EQ(d->url, e.url);
  EXPECT_EQ(d->sha256, digest('c'));
  EXPECT_EQ(d->size, 1000u);
}

TEST(FaceCatalog, FileNameOfAnAddress) {
  // The length limit is met from both sides: 75 letters and ".onnx" make exactly 80 characters and
  // are kept, while 100 letters are cut to 80 before the suffix is seen and give the default. In
  // "my%20model.onnx" just the percent sign is dropped, not decoded, so the digits 20 stay. A
  // leading dot gives the default name, even when a proper suffix follows.
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/x/arcface_r50.onnx?download=1", "arcface_r50.onnx"},
      {"https://h/x/my%20model.onnx", "my20model.onnx"},
      {"https://h/x/model.bin", "model.onnx"},
      {"https://h/x/.onnx", "model.onnx"},
      {"https://h/x/", "model.onnx"},
      {"https://h/x/" + std::string(100, 'a') + ".onnx", "model.onnx"},
      {"https://h/x/" + std::string(75, 'a') + ".onnx", std::string(75, 'a') + ".onnx"},
      {"https://h/x/a.onnx#frag/b", "a.onnx"},
      {"plain.onnx", "plain.onnx"},
      {"https://h/x/.a.onnx", "model.onnx"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(faces::catalog::file_name_of(url), name) << url;
}

// ---- draft manifests

using faces::onnx::Dim;
using faces::onnx::OnnxInfo;
using faces::onnx::TensorInfo;

// A dimension with a fixed size.
Dim fx(std::int64_t v) { return Dim{Dim::Fixed{v}}; }
// A dimension known by name alone, as models declare a batch or a free picture size.
Dim nm(const char* n) { return Dim{Dim::Named{n}}; }

// Every input gets the same shape and type, and every output the same shape, with names x0, x1 and
// y0, y1 that the refusal texts repeat. Type 1 is taken as float by the rules under test; the
// "bytes" case passes 2 to be refused.
OnnxInfo probe(std::vector<Dim> in, std::vector<Dim> out, std::uint32_t in_type = 1, std::size_t inputs = 1,
               std::size_t outputs = 1) {
  OnnxInfo info;
  for (std::size_t i = 0; i < inputs; ++i) info.inputs.push_back(TensorInfo{"x" + std::to_string(i), in_type, in});
  for (std::size_t i = 0; i < outputs; ++i) info.outputs.push_back(TensorInfo{"y" + std::to_string(i), 1, out});
  return info;
}

// yunet_probe: the twelve outputs of a YuNet-family detector, with the
// declared shapes of the real file ([1, anchors, width]).
OnnxInfo yunet_probe(std::vector<Dim> in, std::string_view skip = "") {
  OnnxInfo info;
  info.inputs.push_back(TensorInfo{"input", 1, std::move(in)});
  for (const int s : {8, 16, 32})
    for (const auto& [head, w] : {std::pair{"cls", 1}, {"obj", 1}, {"bbox", 4}, {"kps", 10}}) {
      // Names such as "cls_8" are what the rules recognise the detector by. The anchor count is
      // that of a 640-pixel picture, (640 / s) squared: 6400, 1600 and 400 for strides 8, 16 and
      // 32. It stays so for other input sizes, and the "detector of 64" case is accepted all the
      // same.
      const std::string name = std::string(head) + "_" + std::to_string(s);
      // Leaving out one head gives eleven outputs, which must no longer pass for a detector.
      if (name != skip) info.outputs.push_back(TensorInfo{name, 1, {fx(1), fx(6400 * 64 / (s * s)), fx(w)}});
    }
  return info;
}

TEST(FaceDraft, NamesAndIdsFromTheFileName) {
  // Full digest length; ids and distinct names take its first eight characters.
  const std::string sha = "0123abcd" + std::string(56, 'e');
  // The space and the opening bracket each become a dash, hence the double one, and the dash from
  // the closing bracket is trimmed off the end.
  EXPECT_EQ(faces::suggest::make_id("ArcFace R100 (v2).onnx", sha), "custom-arcface-r100--v2-0123abcd");
  EXPECT_EQ(faces::suggest::display_name("ArcFace R100 (v2).onnx"), "ArcFace R100 (v2) (your model)");
  EXPECT_EQ(faces::suggest::display_name(".onnx"), "Custom face model");
  EXPECT_EQ(faces::suggest::make_id(".onnx", sha), "custom-0123abcd");
  EXPECT_EQ(faces::suggest::make_id("noext", ""), "custom-noext");
  EXPECT_EQ(faces::suggest::make_id("", ""), "custom");
  // Control characters, the tab among them, vanish without leaving a space, the outer spaces are
  // trimmed and just the last extension goes, so ".v" stays.
  EXPECT_EQ(faces::suggest::display_name("  a\tb\x01 c .v.onnx"), "ab c .v (your model)");
  // An accented letter gives one dash although it is two bytes long, and the dash from the leading
  // one is trimmed. A digest shorter than eight characters is used whole.
  EXPECT_EQ(faces::suggest::make_id("Été_x.onnx", "ab"), "custom-t--x-ab");
  // The file's part of an id is cut at 40 characters, before the digest digits are added, so long
  // names stay distinct.
  EXPECT_EQ(faces::suggest::make_id(std::string(45, 'a') + ".onnx", sha), "custom-" + std::string(40, 'a') + "-0123abcd");
  EXPECT_EQ(faces::suggest::display_name(std::string(70, 'z')), std::string(60, 'z') + " (your model)");
  // The name that tells a file from others of its name has its id's digits,
  // also after a long name and without one.
  EXPECT_EQ(faces::suggest::distinct_name("detector.onnx", sha), "detector 0123abcd (your model)");
  // The limit of 60 covers the digits too: 51 letters, a space and eight digits.
  EXPECT_EQ(faces::suggest::distinct_name(std::string(70, 'z') + ".onnx", sha),
            std::string(51, 'z') + " 0123abcd (your model)");
  EXPECT_EQ(faces::suggest::distinct_name(".onnx", sha), "0123abcd (your model)");
}

TEST(FaceDraft, VerdictsOfTheRules) {
  // The same digest for all cases; no shipped model is expected to match it, so the verdict comes
  // from the shape rules.
  const std::string sha = "0123abcd" + std::string(56, 'e');
  struct Case {
    const char* what;
    OnnxInfo info;
    // Drafts are compared in a short form: "draft 96 128 8" means width 96, height 128 and vectors
    // of 8 numbers, and "detector 640" gives the square's side.
    std::string verdict;  // the reason, or "draft W H D"
  };
  const std::string shape_reason = "its input is not a float image of shape [batch, 3, height, width]";
  // Shapes are in the order batch, channels, height, width, so [1, 3, 128, 96] gives width 96 and
  // height 128, and a named side falls back to 112. The refusals each break one rule, and their
  // texts end with the shapes found, so that a user can see what was read. Beyond six outputs the
  // list stops with an ellipsis. An output of 8 numbers is the smallest allowed and 5000 lies
  // above the limit of 4096.
  const Case cases[] = {
      {"usual", probe({nm("N"), fx(3), fx(112), fx(112)}, {nm("N"), fx(512)}), "draft 112 112 512"},
      {"named sides", probe({fx(1), fx(3), nm("h"), nm("w")}, {fx(1), fx(128)}), "draft 112 112 128"},
      {"96 wide", probe({fx(1), fx(3), fx(128), fx(96)}, {fx(1), fx(8)}), "draft 96 128 8"},
      {"two inputs", probe({fx(1), fx(3), fx(112), fx(112)}, {fx(1), fx(8)}, 1, 2),
       "the model has 2 inputs; face models here take one image input"},
      {"channels last", probe({fx(1), fx(112), fx(112), fx(3)}, {fx(1), fx(8)}),
       shape_reason + " (found input x0 [1, 112, 112, 3]; output y0 [1, 8])"},
      {"bytes", probe({fx(1), fx(3), fx(112), fx(112)}, {fx(1), fx(8)}, 2),
       shape_reason + " (found input x0 (not float); output y0 [1, 8])"},
      {"8 × 8", probe({fx(1), fx(3), fx(8), fx(8)}, {fx(1), fx(8)}),
       shape_reason + " (found input x0 [1, 3, 8, 8]; output y0 [1, 8])"},
      {"2048", probe({fx(1), fx(3), fx(2048), fx(2048)}, {fx(1), fx(8)}),
       shape_reason + " (found input x0 [1, 3, 2048, 2048]; output y0 [1, 8])"},
      {"70000", probe({fx(1), fx(3), fx(70'000), fx(112)}, {fx(1), fx(8)}),
       shape_reason + " (found input x0 [1, 3, 70000, 112]; output y0 [1, 8])"},
      {"named channels", probe({fx(1), nm("c"), fx(112), fx(112)}, {fx(1), fx(8)}),
       shape_reason + " (found input x0 [1, c, 112, 112]; output y0 [1, 8])"},
      {"8 outputs", probe({fx(1), fx(3), fx(640), fx(640)}, {fx(1), fx(8)}, 1, 1, 8),
       "it has several outputs, but not those of a YuNet face detector (cls, obj, bbox and kps at strides 8, 16 and "
       "32), and a recognition model gives one vector per face (found input x0 [1, 3, 640, 640]; 8 outputs y0 [1, "
       "8], y1 [1, 8], y2 [1, 8], y3 [1, 8], y4 [1, 8], y5 [1, 8], …)"},
      {"a head short", yunet_probe({fx(1), fx(3), fx(640), fx(640)}, "kps_32"),
       "it has several outputs, but not those of a YuNet face detector (cls, obj, bbox and kps at strides 8, 16 and "
       "32), and a recognition model gives one vector per face (found input input [1, 3, 640, 640]; 11 outputs "
       "cls_8 [1, 6400, 1], obj_8 [1, 6400, 1], bbox_8 [1, 6400, 4], kps_8 [1, 6400, 10], cls_16 [1, 1600, 1], "
       "obj_16 [1, 1600, 1], …)"},
      {"detector of a named size", yunet_probe({fx(1), fx(3), nm("h"), nm("w")}),
       "it has the outputs of a YuNet face detector, but its input is not a fixed square picture [1, 3, N, N] with N "
       "a multiple of 32 from 64 to 1024 (found input input [1, 3, h, w]; 12 outputs cls_8 [1, 6400, 1], obj_8 [1, "
       "6400, 1], bbox_8 [1, 6400, 4], kps_8 [1, 6400, 10], cls_16 [1, 1600, 1], obj_16 [1, 1600, 1], …)"},
      {"detector of 100", yunet_probe({fx(1), fx(3), fx(100), fx(100)}),
       "it has the outputs of a YuNet face detector, but its input is not a fixed square picture [1, 3, N, N] with N "
       "a multiple of 32 from 64 to 1024 (found input input [1, 3, 100, 100]; 12 outputs cls_8 [1, 6400, 1], obj_8 "
       "[1, 6400, 1], bbox_8 [1, 6400, 4], kps_8 [1, 6400, 10], cls_16 [1, 1600, 1], obj_16 [1, 1600, 1], …)"},
      {"detector", yunet_probe({fx(1), fx(3), fx(640), fx(640)}), "detector 640"},
      {"detector of 64", yunet_probe({fx(1), fx(3), fx(64), fx(64)}), "detector 64"},
      {"rank 3 output", probe({fx(1), fx(3), fx(112), fx(112)}, {nm("N"), fx(4), fx(128)}),
       "its output is not one vector per face (shape [batch, dimension]) (found input x0 [1, 3, 112, 112]; output "
       "y0 [N, 4, 128])"},
      {"a convolution's map", probe({fx(1), fx(3), fx(640), fx(640)}, {fx(1), fx(16), fx(80), fx(80)}),
       "it has one output, but a YuNet face detector has twelve (cls, obj, bbox and kps at strides 8, 16 and 32), "
       "and a recognition model gives one vector per face (found input x0 [1, 3, 640, 640]; output y0 [1, 16, 80, "
       "80])"},
      {"named dim", probe({fx(1), fx(3), fx(112), fx(112)}, {nm("N"), nm("d")}),
       "its output size is not a fixed number between 8 and 4096 (found input x0 [1, 3, 112, 112]; output y0 [N, "
       "d])"},
      {"5000", probe({fx(1), fx(3), fx(112), fx(112)}, {nm("N"), fx(5000)}),
       "its output size is not a fixed number between 8 and 4096 (found input x0 [1, 3, 112, 112]; output y0 [N, "
       "5000])"},
  };
  for (const Case& c : cases) {
    // The empty list means no catalogued models, and without a table argument the shipped one
    // applies.
    const auto v = faces::suggest::suggest_with(c.info, sha, 1234, "ArcFace R100 (v2).onnx", {});
    // Null when the answer is not a draft, which sends the case to the last branch.
    const auto* d = std::get_if<faces::suggest::Draft>(&v);
    if (d && d->manifest.role == faces::manifest::Role::detector) {
      // A YuNet-family detector: a draft decoded as YuNet's heads.
      const auto& m = d->manifest;
      EXPECT_EQ("detector " + std::to_string(m.input.width), c.verdict) << c.what;
      // The short verdict holds only the width, so the height is checked here.
      EXPECT_EQ(m.input.height, m.input.width);
      EXPECT_EQ(m.input.colour, faces::manifest::Colour::bgr);
      EXPECT_EQ(m.input.resize, faces::manifest::Resize::letterbox);
      EXPECT_EQ(m.output, faces::manifest::OutputSpec{faces::manifest::Detector{"yunet-v2"}});
      EXPECT_EQ(m.id, "custom-arcface-r100--v2-0123abcd");
      EXPECT_EQ(d->assumptions[0], "A face detector of the YuNet family: pictures are fitted into " +
                                       std::to_string(m.input.width) + " × " + std::to_string(m.input.width) +
                                       " pixels.");
      // A draft must pass the same validation as a written manifest. The failure message is
      // evaluated only when the check fails, so error() is not called on a valid result.
      EXPECT_TRUE(validate(m)) << c.what << ": " << validate(m).error().message;
      EXPECT_EQ(m.sha256, sha);
    } else if (d) {
      const auto& m = d->manifest;
      // Throws, and so fails the test, if the output is anything but an embedding.
      const auto dim = std::get<faces::manifest::Embedding>(m.output.v).dim;
      EXPECT_EQ("draft " + std::to_string(m.input.width) + " " + std::to_string(m.input.height) + " " + std::to_string(dim),
                c.verdict)
          << c.what;
      EXPECT_EQ(d->assumptions[0], "Faces are aligned crops of " + std::to_string(m.input.width) + " × " +
                                       std::to_string(m.input.height) + " pixels.");
      EXPECT_EQ(d->assumptions[2], "Each face becomes a vector of " + std::to_string(dim) +
                                       " numbers; two faces match when their cosine similarity is high.");
      EXPECT_TRUE(validate(m)) << c.what << ": " << validate(m).error().message;
      EXPECT_EQ(m.sha256, sha);
      EXPECT_EQ(m.size_bytes, 1234u);
      EXPECT_EQ(m.licence.name, "Unknown");
      EXPECT_EQ(m.provenance, "Unknown.");
    } else {
      // Has to stop the test, since std::get on the next line would throw for any other answer.
      ASSERT_TRUE(std::holds_alternative<faces::suggest::Unsupported>(v)) << c.what;
      EXPECT_EQ(std::get<faces::suggest::Unsupported>(v).reason, c.verdict) << c.what;
    }
  }
  const auto info = probe({fx(1), fx(3), fx(112), fx(112)}, {fx(1), fx(512)});
  // "abc" is no full digest and 0 no real size. The draft is still made, but with both fields left
  // empty and not filled with wrong values.
  const auto bare = faces::suggest::suggest_with(info, "abc", 0, "m.onnx", {});
  ASSERT_TRUE(std::holds_alternative<faces::suggest::Draft>(bare));
  EXPECT_FALSE(std::get<faces::suggest::Draft>(bare).manifest.sha256);
  EXPECT_FALSE(std::get<faces::suggest::Draft>(bare).manifest.size_bytes);
  EXPECT_EQ(std::get<faces::suggest::Draft>(bare).assumptions[1],
            "Pixels are RGB, normalised as (x − 127.5) / 127.5: the usual ArcFace convention, which InsightFace "
            "models use.");
}

TEST(FaceDraft, KnownFilesWinBuiltInFirst) {
  faces::known::Table t = faces::known::shipped();
  // A built-in model and the catalogued "listed" now share one digest, which makes the order of
  // the lookups visible.
  t.models[2].sha256 = digest('a');
  faces::manifest::ModelManifest listed = faces::known::sface();
  listed.id = "listed";
  listed.sha256 = digest('a');
  faces::manifest::ModelManifest other = listed;
  other.id = "other";
  other.sha256 = digest('f');
  // Twelve outputs named y0 to y11 fit neither a detector nor a recognition model, so the rules
  // alone would refuse this file. A Known answer shows that the digest is looked up before the
  // shapes are judged.
  const auto detector = probe({fx(1), fx(3), fx(640), fx(640)}, {fx(1), fx(8)}, 1, 1, 12);
  // The listed model matches as well, but the answer must be the table's own entry, "auraface-v1".
  const auto built_in = faces::suggest::suggest_with(detector, digest('a'), 5, "x.onnx", {other, listed}, t);
  ASSERT_TRUE(std::holds_alternative<faces::suggest::Known>(built_in));
  EXPECT_EQ(std::get<faces::suggest::Known>(built_in).manifest.id, "auraface-v1");
  // The match stands second in the list, so an answer that simply took the first catalogued model
  // would fail.
  const auto catalogued = faces::suggest::suggest_with(detector, digest('f'), 5, "x.onnx", {listed, other}, t);
  ASSERT_TRUE(std::holds_alternative<faces::suggest::Known>(catalogued));
  EXPECT_EQ(std::get<faces::suggest::Known>(catalogued).manifest.id, "other");
  // The shipped table does not know that digest: the same file is only catalogued.
  const auto shipped = faces::suggest::suggest_with(detector, digest('a'), 5, "x.onnx", {listed});
  // If the answer were not a Known, std::get would throw and fail the test, so no separate check
  // is made.
  EXPECT_EQ(std::get<faces::suggest::Known>(shipped).manifest.id, "listed");
}

}  // namespace
}  // namespace catalog_test
