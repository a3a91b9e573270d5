/*
 * Checks the manifest functions from reading to wording, using GoogleTest. Most tests start from
 * one minimal JSON manifest, either splicing text into it to exercise the reader or changing the
 * parsed record to exercise the rules. Expected errors are compared as whole strings, so a
 * reworded message or a shifted column in the JSON reader fails here. The round-trip test fixes
 * the written layout to the character, and the last two tests cover the size limit and the speed
 * sentences.
 */
#include "faces/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace manifest_test {
namespace {

using namespace faces::manifest;

// Holds just the keys a manifest cannot do without, on a single line of 105 bytes, so the columns
// in the expected errors can be counted from it.
const std::string kMinimal =
    R"({"id": "m", "name": "M", "version": "1", "role": "embedder", "output": {"kind": "embedding", "dim": 512}})";

// with: the minimal manifest with `extra` spliced in before its last brace.
std::string with(std::string_view extra) {
  std::string s = kMinimal;
  // The insertion point is just before the outer closing brace. The result is valid JSON only if
  // extra is one or more complete "key": value pairs without a leading or trailing comma.
  s.insert(s.size() - 1, std::string(", ") + std::string(extra));
  return s;
}

ModelManifest minimal() {
  auto m = parse(kMinimal);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(m) << m.error().display();
  return *m;
}

TEST(FaceManifest, MinimalManifestTakesTheDefaults) {
  const ModelManifest m = minimal();
  EXPECT_EQ(m.id, "m");
  EXPECT_EQ(m.role, Role::embedder);
  EXPECT_EQ(m.licence, (Licence{"", Commercial::unknown, std::nullopt, ""}));
  EXPECT_EQ(m.input, (InputSpec{112, 112, Colour::rgb, {127.5f, 127.5f, 127.5f}, {127.5f, 127.5f, 127.5f},
                                Resize::stretch}));
  EXPECT_EQ(m.provenance, "");
  // Each optional is tested for presence, not for its value: a size of 0 would count as set.
  EXPECT_FALSE(m.source || m.sha256 || m.size_bytes || m.speed);
  EXPECT_EQ(m.thresholds, Thresholds{});
  // Comparing variants checks the alternative held as well as the number in it.
  EXPECT_EQ(m.output.v, OutputSpec::Variant(Embedding{512}));
}

TEST(FaceManifest, ReaderRefusesWithPositions) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Columns count from 1 and mark where the reader noticed the problem. A missing field shows up
  // at the closing brace, hence column 60 in the first case. Spliced text begins at column 107,
  // after 104 bytes of the minimal manifest and ", ", so the null of "licence": null ends at 121.
  // These errors all come from the reader, before validate runs.
  const Case cases[] = {
      {R"({"id": "m", "name": "M", "version": "1", "role": "embedder"})",
       "not a face-model manifest: missing field `output` at line 1 column 60"},
      {R"({"id": "m", "name": "M", "version": "1", "role": "embedder", "output": {"dim": 512}})",
       "not a face-model manifest: missing field `kind` at line 1 column 83"},
      {R"({"id": "m", "name": "M", "version": "1", "role": "embedder", "output": {"kind": "embedder", "dim": 5}})",
       "not a face-model manifest: unknown variant `embedder`, expected `embedding` or `detector` at line 1 "
       "column 90"},
      {R"({"id": "m", "id": "n", "name": "M"})", "not a face-model manifest: duplicate field `id` at line 1 column 16"},
      {with(R"("input": {"colour": "RGB"})"),
       "not a face-model manifest: unknown variant `RGB`, expected `rgb` or `bgr` at line 1 column 131"},
      {with(R"("input": {"colour": "bgr"})"), ""},
      {with(R"("input": {"mean": [0, 0]})"),
       "not a face-model manifest: invalid length 2, expected an array of length 3 at line 1 column 130"},
      {with(R"("licence": null)"), "not a face-model manifest: invalid type: null, expected struct Licence at line 1 column 121"},
      {with(R"("thresholds": {"score": null})"), ""},
      {"{\"id\": \"\xff\"}", "not a face-model manifest: invalid unicode code point at line 1 column 10"},
      {kMinimal.substr(0, 40), "not a face-model manifest: EOF while parsing a value at line 1 column 40"},
  };
  for (const Case& c : cases) {
    const auto m = parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.text << ": " << m.error().display();
    } else {
      // Must be an ASSERT: error() on the next line may not be called on a result that holds a
      // manifest.
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().display(), c.error) << c.text;
    }
  }
}

TEST(FaceManifest, PartialInputAndUnknownKeys) {
  // Uses an unknown key both inside "input" and at the top level. Each is skipped by the reader
  // and kept nowhere, so writing the manifest again drops it.
  auto m = parse(with(R"("input": {"width": 128, "comment": "x"}, "comment": {"a": [1, 2]})"));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->input.width, 128u);
  EXPECT_EQ(m->input.height, 112u);
  EXPECT_EQ(m->input.resize, Resize::stretch);
  EXPECT_EQ(to_text(*m).find("comment"), std::string::npos);
}

TEST(FaceManifest, ValidateReportsTheFirstBrokenRule) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(ModelManifest&);
    std::string error;  // empty: passes
  };
  // Each character is three bytes in UTF-8, so the 360 bytes here pass a limit of 120 only if code
  // points are counted.
  const std::string cjk120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\xe4\xb8\xad";
    return s;
  }();
  // Static, because a lambda without captures can still name a variable of static storage
  // duration.
  static std::string cjk;
  cjk = cjk120;
  const Case cases[] = {
      {"capital id", [](ModelManifest& m) { m.id = "Model"; },
       "`id` is not valid: must be 1 to 64 characters: lowercase letters and digits, then also '.', '_' or '-'"},
      {"id and name both wrong", [](ModelManifest& m) { m.id = ""; m.name = ""; },
       "`id` is not valid: must be 1 to 64 characters: lowercase letters and digits, then also '.', '_' or '-'"},
      {"120 CJK characters", [](ModelManifest& m) { m.name = cjk; }, ""},
      {"121 CJK characters", [](ModelManifest& m) { m.name = cjk + "\xe4\xb8\xad"; },
       "`name` is not valid: must be 1 to 120 characters"},
      {"tab in name", [](ModelManifest& m) { m.name = "a\tb"; }, "`name` is not valid: must not contain control characters"},
      {"C1 control", [](ModelManifest& m) { m.version = "1\xc2\x85"; },
       "`version` is not valid: must not contain control characters"},
      {"line feeds in notice", [](ModelManifest& m) { m.licence.notice = "a\nb\n"; }, ""},
      {"notice of 801", [](ModelManifest& m) { m.licence.notice = std::string(801, 'n'); },
       "`licence.notice` is not valid: must be 0 to 800 characters"},
      {"scheme alone", [](ModelManifest& m) { m.licence.url = "https://"; }, ""},
      {"http", [](ModelManifest& m) { m.licence.url = "http://a.example/"; },
       "`licence.url` is not valid: must be an https:// address of at most 500 characters"},
      {"no-break space", [](ModelManifest& m) { m.source = "https://a.example/\xc2\xa0x"; },
       "`source` is not valid: must be an https:// address of at most 500 characters"},
      {"501 bytes, fewer characters", [](ModelManifest& m) { m.source = "https://" + std::string(493, 'a'); },
       "`source` is not valid: must be an https:// address of at most 500 characters"},
      {"500 bytes", [](ModelManifest& m) { m.source = "https://" + std::string(492, 'a'); }, ""},
      {"capital hex", [](ModelManifest& m) { m.sha256 = std::string(64, 'A'); },
       "`sha256` is not valid: must be 64 lowercase hexadecimal digits"},
      {"63 digits", [](ModelManifest& m) { m.sha256 = std::string(63, 'a'); },
       "`sha256` is not valid: must be 64 lowercase hexadecimal digits"},
      {"size 0", [](ModelManifest& m) { m.size_bytes = 0; }, "`sizeBytes` is not valid: must be 1 to 536870912"},
      {"size 512 MiB", [](ModelManifest& m) { m.size_bytes = 536'870'912; }, ""},
      {"width 15", [](ModelManifest& m) { m.input.width = 15; }, "`input.width/height` is not valid: must be 16 to 4096"},
      {"NaN mean", [](ModelManifest& m) { m.input.mean[1] = NAN; },
       "`input.mean` is not valid: must be finite numbers within ±1000"},
      {"std 0.0005", [](ModelManifest& m) { m.input.std[2] = 0.0005f; },
       "`input.std` is not valid: must be finite, not zero, within ±1000"},
      {"embedder with detector output", [](ModelManifest& m) { m.output.v = Detector{"yunet-v2"}; },
       "`output` is not valid: a detector output needs the detector role"},
      {"detector with embedding output", [](ModelManifest& m) { m.role = Role::detector; },
       "`output` is not valid: an embedding output needs the embedder role"},
      {"dim 0", [](ModelManifest& m) { m.output.v = Embedding{0}; }, "`output.dim` is not valid: must be 1 to 4096"},
      {"long decoder",
       [](ModelManifest& m) {
         // The role has to change along with the output, or the check that the two agree would
         // fail before the decoder's name is looked at.
         m.role = Role::detector;
         m.output.v = Detector{std::string(39, 'd') + "\xc3\xa9xyz"};
       },
       "`output.decoder` is not valid: unknown decoder `" + std::string(39, 'd') + "\xc3\xa9`"},
      {"cosine -1", [](ModelManifest& m) { m.thresholds.match_cosine = -1.0f; }, ""},
      {"cosine 1.01", [](ModelManifest& m) { m.thresholds.match_cosine = 1.01f; },
       "`thresholds.matchCosine` is not valid: must be a number from -1 to 1"},
      {"NaN score", [](ModelManifest& m) { m.thresholds.score = NAN; },
       "`thresholds.score` is not valid: must be a number from 0 to 1"},
      {"nms 1.5", [](ModelManifest& m) { m.thresholds.nms_iou = 1.5f; },
       "`thresholds.nmsIou` is not valid: must be a number from 0 to 1"},
      {"speed 0.01", [](ModelManifest& m) { m.speed = 0.01f; }, ""},
      {"speed 0.009", [](ModelManifest& m) { m.speed = 0.009f; }, "`speed` is not valid: must be a number from 0.01 to 1000"},
      {"speed 1001", [](ModelManifest& m) { m.speed = 1001.0f; }, "`speed` is not valid: must be a number from 0.01 to 1000"},
  };
  for (const Case& c : cases) {
    // A fresh manifest for every case, so no change leaks into the next one.
    ModelManifest m = minimal();
    c.change(m);
    // Each changed record is checked twice, directly and after a trip through JSON text, so a
    // value on a limit such as 0.01 must also survive being written and read.
    const auto text = to_text(m);
    const auto parsed = parse(text);
    const auto checked = validate(m);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().message;
      EXPECT_TRUE(parsed) << c.what;
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ("`" + checked.error().field + "` is not valid: " + checked.error().message, c.error) << c.what;
      // JSON has no literal for NaN, so the written text cannot bring it back, and the two NaN
      // cases are judged by the direct check alone.
      if (std::isfinite(m.input.mean[1]) && !(m.thresholds.score && std::isnan(*m.thresholds.score))) {
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error().display(), c.error) << c.what;
      }
    }
  }
}

TEST(FaceManifest, IdRule) {
  for (const char* good : {"a", "0", "a1._-z", "9-x", "custom-arcface-r100--v2-0123abcd"}) EXPECT_TRUE(valid_id(good)) << good;
  // The sixth kind of failure here, "\xc3\xa9", is a lowercase letter, but not an ASCII one, so
  // its bytes fall outside the allowed ranges.
  for (std::string bad : {"", "A", "-a", ".a", "a b", "a/b", "\xc3\xa9", "aB", "sam3"}) EXPECT_FALSE(valid_id(bad)) << bad;
  EXPECT_TRUE(valid_id(std::string(64, 'a')));
  EXPECT_FALSE(valid_id(std::string(65, 'a')));
}

TEST(FaceManifest, WrittenFormInDeclaredOrderReadsBack) {
  ModelManifest m = minimal();
  m.licence.url = "https://l.example/\"q\"";
  // 0.55 has no exact float; widened to double it would print as 0.550000011920929. The expected
  // text asks for the short form, which still reads back as the same float.
  m.thresholds.match_cosine = 0.55f;
  m.speed = 2.5f;
  m.name = "Tab\tand é";
  // In a raw string \t is a backslash and a letter, so this expects the tab to be written as an
  // escape while "é" stays as plain UTF-8. Empty optionals appear as null.
  const std::string expected = R"({
  "id": "m",
  "name": "Tab\tand é",
  "version": "1",
  "role": "embedder",
  "licence": {
    "name": "",
    "commercial": "unknown",
    "url": "https://l.example/\"q\"",
    "notice": ""
  },
  "source": null,
  "sha256": null,
  "sizeBytes": null,
  "provenance": "",
  "input": {
    "width": 112,
    "height": 112,
    "colour": "rgb",
    "mean": [
      127.5,
      127.5,
      127.5
    ],
    "std": [
      127.5,
      127.5,
      127.5
    ],
    "resize": "stretch"
  },
  "output": {
    "kind": "embedding",
    "dim": 512
  },
  "thresholds": {
    "matchCosine": 0.55,
    "score": null,
    "nmsIou": null
  },
  "speed": 2.5
})";
  EXPECT_EQ(to_text(m), expected);
  // Uses read, not parse, because the tab in the name would be refused by validate.
  const auto back = read(to_text(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  // Unlike the other optional fields, an empty speed is left out altogether instead of being
  // written as null. That makes "thresholds" the last key, so its closing brace must have no comma
  // after it.
  m.speed.reset();
  m.role = Role::detector;
  m.output.v = Detector{"yunet-v2"};
  m.input.std = {1.0f, 0.25f, 3.0f};
  const std::string t = to_text(m);
  EXPECT_EQ(t.find("speed"), std::string::npos);
  EXPECT_NE(t.find("\"kind\": \"detector\",\n    \"decoder\": \"yunet-v2\""), std::string::npos) << t;
  // Whole floats keep their ".0" in the JSON, although the error messages and speed sentences drop
  // it.
  EXPECT_NE(t.find("\"std\": [\n      1.0,\n      0.25,\n      3.0\n    ]"), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("\"nmsIou\": null\n  }\n}"));
  EXPECT_EQ(*read(t), m);
  // A json::Value gives its keys in alphabetical order here, whereas to_text keeps the declared
  // order.
  EXPECT_EQ(json::to_text(licence_value(m.licence)),
            R"({"commercial":"unknown","name":"","notice":"","url":"https://l.example/\"q\""})");
}

TEST(FaceManifest, SizeLimit) {
  // Trailing spaces are legal JSON, so 65,431 of them after the 105 bytes bring the text exactly
  // to the limit without changing its meaning. One more byte must then fail on size alone.
  std::string padded = kMinimal + std::string(kMaxManifestBytes - kMinimal.size(), ' ');
  EXPECT_TRUE(parse(padded));
  padded += ' ';
  ASSERT_FALSE(parse(padded));
  EXPECT_EQ(parse(padded).error().display(), "a manifest may be at most 65536 bytes");
}

TEST(FaceManifest, DescribeSpeed) {
  // The edge figures look rounded down for a reason: 1.15f is stored slightly below 1.15 and
  // prints as "1.1", and 1 / 0.87 is about 1.149, which prints the same. Zero, negative, NaN and
  // infinite speeds give an empty sentence.
  const std::pair<float, std::string> cases[] = {
      {2.0f, "2× faster than a ResNet-100 model"},
      {1.0f, "Same speed as a ResNet-100 model"},
      {0.5f, "2× slower than a ResNet-100 model"},
      {0.25f, "4× slower than a ResNet-100 model"},
      {1.15f, "1.1× faster than a ResNet-100 model"},
      {1.1499f, "Same speed as a ResNet-100 model"},
      {0.87f, "1.1× slower than a ResNet-100 model"},
      {0.8701f, "Same speed as a ResNet-100 model"},
      {6.9f, "6.9× faster than a ResNet-100 model"},
      {12.0f, "12× faster than a ResNet-100 model"},
      {0.0f, ""},
      {-2.0f, ""},
      {NAN, ""},
      {INFINITY, ""},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(describe_speed(s), text) << s;
}

}  // namespace
}  // namespace manifest_test
