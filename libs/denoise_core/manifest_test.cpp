/*
 * Checks manifest reading mostly through tables of cases. `with` changes the text of one key in a
 * small valid manifest, `outcome` turns the result of `parse` into one string, and `message` cuts
 * off the position so that expected texts need no column numbers. The remaining tests cover the
 * size cap, writing and reading back, and the lookups of known models and hosts.
 */
#include "denoise_core/manifest.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "denoise_core/known.hpp"
#include "denoise_core/licence.hpp"

namespace manifest_test {

using denoise_core::licence::Commercial;
using denoise_core::manifest::DenoiserManifest;
using denoise_core::manifest::Gain;
using denoise_core::manifest::parse;

// Holds just the seven required keys, so every other field shows its default. There is no space
// after the colons, and `with` depends on that when it looks for a key.
const std::string kPlain =
    R"({"id":"m1","name":"M","version":"1","domain":"bayerToRgb","tile":256,"overlap":32,"gain":{"kind":"none"}})";

// with: the plain manifest with one key's text replaced (or removed when
// `value` is empty).
std::string with(const std::string& key, const std::string& value, std::string s = kPlain) {
  // The quotes and the colon are part of the search text, so a key is not found inside a longer
  // key or as a plain value.
  const std::string k = "\"" + key + "\":";
  const auto at = s.find(k);
  // A key that is not there yet is added before the closing brace: `licence` with `{}` ends the
  // text in `,"licence":{}}`.
  if (at == std::string::npos) return s.substr(0, s.size() - 1) + "," + k + value + "}";
  std::size_t end = at + k.size();
  // Walks from the start of the value to the comma or closing brace that ends it, skipping nested
  // objects. Strings and arrays are not tracked, so the value being replaced must not have commas
  // or braces inside them.
  int depth = 0;
  for (; end < s.size(); ++end) {
    const char c = s[end];
    if (c == '{') ++depth;
    // The brace closing a nested object finds depth 1, so the walk goes on and the depth drops to
    // 0; the next one finds 0 and is the manifest's own. For `gain` the value thus ends after
    // `{"kind":"none"}`.
    if (c == '}' && depth-- == 0) break;
    if (c == ',' && depth == 0) break;
  }
  if (value.empty()) {
    // One comma must go with the key. Usually it is the one before; the first key, `id`, has none
    // before it and takes the one after.
    const std::size_t from = s[at - 1] == ',' ? at - 1 : at;
    const std::size_t to = s[end] == ',' && from == at ? end + 1 : end;
    return s.substr(0, from) + s.substr(to);
  }
  // The value goes in as raw text, not checked as JSON, so a case can smuggle in a second key, as
  // the one for a duplicate id does.
  return s.substr(0, at + k.size()) + value + s.substr(end);
}

// Success becomes a fixed word, so passing and failing cases fit the same comparison.
std::string outcome(std::string_view text) {
  auto m = parse(text);
  return m ? std::string("(read)") : m.error().text();
}

// The message without the reader's " at line L column C".
std::string message(std::string_view text) {
  const std::string t = outcome(text);
  // A text without a position stays whole, because `find` gives npos and `substr` then takes
  // everything.
  return t.substr(0, t.find(" at line "));
}

TEST(DenoiseManifest, TheReaderTakesTheFormAsWritten) {
  auto m = parse(kPlain);
  ASSERT_TRUE(m) << m.error().text();
  // Optional keys that are left out must give the defaults of the structs, not an error.
  EXPECT_EQ(m->licence, denoise_core::licence::Licence{});
  EXPECT_EQ(m->licence.commercial, Commercial::Unknown);
  EXPECT_FALSE(m->source || m->sha256 || m->sizeBytes);
  EXPECT_EQ(m->provenance, "");
  EXPECT_EQ(m->tile, 256u);
  EXPECT_TRUE(std::holds_alternative<Gain::None>(m->gain.rule));

  const std::string not_manifest = "not a denoise-model manifest: ";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A manifest may also be an array of its values in declared order. `gain` is the twelfth, so the
  // shorter array stops just before a required value.
  std::string twelve = R"(["m1","M","1",{},null,null,null,"","bayerToRgb",256,32,{"kind":"none"}])";
  std::string eleven = R"(["m1","M","1",{},null,null,null,"","bayerToRgb",256,32])";
  // The arrays of three and of five values both report length 8: the missing values from `licence`
  // to `provenance` have defaults, and the first one without, `domain`, has eight values before
  // it. The misspelled `license` passes since unknown keys are ignored.
  const std::vector<Case> cases{
      {"missing overlap", with("overlap", ""), not_manifest + "missing field `overlap`"},
      {"missing tile and overlap", with("tile", "").substr(0, 0) + with("overlap", ""), not_manifest + "missing field `overlap`"},
      {"duplicate id", with("gain", R"({"kind":"none"},"id":"m1")"), not_manifest + "duplicate field `id`"},
      {"eleven values", eleven, not_manifest + "invalid length 11, expected struct DenoiserManifest with 12 elements"},
      {"twelve values", twelve, "(read)"},
      {"five values", R"(["m1","M","1",{},null])",
       not_manifest + "invalid length 8, expected struct DenoiserManifest with 12 elements"},
      {"three values", R"(["m1","M","1"])",
       not_manifest + "invalid length 8, expected struct DenoiserManifest with 12 elements"},
      {"gain as a string", with("gain", R"("none")"),
       not_manifest + "invalid type: string \"none\", expected internally tagged enum Gain"},
      {"unknown domain", with("domain", R"("x")"), not_manifest + "unknown variant `x`, expected `bayerToRgb`"},
      {"maxDeviation", with("gain", R"({"kind":"matchMean","nominal":1.0,"maxDeviation":0.1})"),
       not_manifest + "missing field `max_deviation`"},
      {"none with nominal", with("gain", R"({"kind":"none","nominal":2})"), "(read)"},
      {"gain without kind", with("gain", R"({"nominal":2})"), not_manifest + "missing field `kind`"},
      {"licence spelled license", with("license", R"({"name":"x"})"), "(read)"},
      {"source null", with("source", "null"), "(read)"},
      {"provenance null", with("provenance", "null"), not_manifest + "invalid type: null, expected a string"},
      {"licence {}", with("licence", "{}"), "(read)"},
      {"licence null", with("licence", "null"), not_manifest + "invalid type: null, expected struct Licence"},
      {"commercial no", with("licence", R"({"commercial":"no"})"), "(read)"},
      {"commercial as object", with("licence", R"({"commercial":{"no":null}})"), "(read)"},
      {"domain as object", with("domain", R"({"bayerToRgb":null})"), "(read)"},
      {"tile 256.0", with("tile", "256.0"), not_manifest + "invalid type: floating point `256.0`, expected u32"},
      {"tile -1", with("tile", "-1"), not_manifest + "invalid value: integer `-1`, expected u32"},
      {"tile 2^32", with("tile", "4294967296"), not_manifest + "invalid value: integer `4294967296`, expected u32"},
      {"trailing text", kPlain + " {}", not_manifest + "trailing characters"},
      {"byte-order mark", "\xEF\xBB\xBF" + kPlain, "(read)"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.text), c.want) << c.name;
  // The position is looked at once, here. The manifest is a single line, so the line is 1, and the
  // column is left open.
  EXPECT_NE(outcome(with("overlap", "")).find("missing field `overlap` at line 1 column "), std::string::npos);
  // With both missing, declared order names `tile`.
  std::string both = with("tile", "");
  // `tile` is already gone; this cuts from the comma before `overlap` to the comma before `gain`,
  // leaving both fields out.
  both = both.substr(0, both.find(",\"overlap\"")) + both.substr(both.find(",\"gain\""));
  EXPECT_EQ(message(both), not_manifest + "missing field `tile`");
}

TEST(DenoiseManifest, TheSizeCapComesFirst) {
  std::string exact = kPlain;
  // The unknown key fills the text up to the cap. `,"pad":"` has 8 characters and the closing
  // quote is the ninth, hence the 9 taken off; the insertion goes before the last brace.
  exact.insert(exact.size() - 1, std::string(",\"pad\":\"") + std::string(65536 - kPlain.size() - 9, 'x') + "\"");
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(outcome(exact), "(read)");
  // A trailing space is valid JSON, so only the cap can refuse this text.
  EXPECT_EQ(outcome(exact + " "), "a manifest may be at most 65536 bytes");
}

TEST(DenoiseManifest, ValidationReportsTheFirstFailingField) {
  const std::string a3(3, 'a');
  const std::string e80 = [] {
    std::string s;
    // Each euro sign is 3 bytes, so the 240 bytes pass a limit of 80 only if code points are
    // counted.
    for (int k = 0; k < 80; ++k) s += "\xE2\x82\xAC";
    return s;
  }();
  struct Case {
    const char* name;
    std::string key, value;
    std::string want;  // empty: passes
  };
  const std::string id_msg =
      "`id` is not valid: 1 to 64 lowercase letters, digits, `.`, `_` or `-`, starting with a letter or digit";
  const std::string addr = "must be an https:// address of at most 500 characters";
  const std::vector<Case> cases{
      {"id a", "id", "\"a\"", ""},
      {"id 0", "id", "\"0\"", ""},
      {"id a._b-c", "id", "\"a._b-c\"", ""},
      {"id of 64", "id", "\"" + std::string(64, 'a') + "\"", ""},
      {"id empty", "id", "\"\"", id_msg},
      {"id of 65", "id", "\"" + std::string(65, 'a') + "\"", id_msg},
      {"id upper", "id", "\"aB\"", id_msg},
      {"id .a", "id", "\".a\"", id_msg},
      {"id -a", "id", "\"-a\"", id_msg},
      {"id _a", "id", "\"_a\"", id_msg},
      {"id a/b", "id", "\"a/b\"", id_msg},
      {"name of 80 euro signs", "name", "\"" + e80 + "\"", ""},
      {"name of 81", "name", "\"" + e80 + "x\"", "`name` is not valid: must be 1 to 80 characters"},
      {"name empty", "name", "\"\"", "`name` is not valid: must be 1 to 80 characters"},
      {"name with tab", "name", "\"a\\tb\"", "`name` is not valid: must not contain control characters"},
      {"version of 41", "version", "\"" + std::string(41, 'v') + "\"", "`version` is not valid: must be 1 to 40 characters"},
      {"notice with line feeds", "licence", R"({"notice":"a\nb"})", ""},
      {"licence name of 81", "licence", "{\"name\":\"" + std::string(81, 'n') + "\"}",
       "`licence.name` is not valid: must be 0 to 80 characters"},
      {"notice of 2001", "licence", "{\"notice\":\"" + std::string(2001, 'n') + "\"}",
       "`licence.notice` is not valid: must be 0 to 2000 characters"},
      {"http licence url", "licence", R"({"url":"http://x"})", "`licence.url` is not valid: " + addr},
      {"https alone", "source", "\"https://\"", ""},
      {"source of 7", "source", "\"https:/\"", "`source` is not valid: " + addr},
      {"source of 501", "source", "\"https://" + std::string(493, 'a') + "\"", "`source` is not valid: " + addr},
      {"source of 500", "source", "\"https://" + std::string(492, 'a') + "\"", ""},
      {"source with a space", "source", "\"https://a b\"", "`source` is not valid: " + addr},
      {"source with a no-break space", "source", "\"https://a\xC2\xA0" "b\"", "`source` is not valid: " + addr},
      {"sha256 upper", "sha256", "\"" + std::string(63, 'a') + "A\"", "`sha256` is not valid: must be 64 lowercase hex digits"},
      {"sha256 of 63", "sha256", "\"" + std::string(63, 'a') + "\"", "`sha256` is not valid: must be 64 lowercase hex digits"},
      {"sizeBytes 0", "sizeBytes", "0", "`sizeBytes` is not valid: must be between 1 and 2147483648"},
      {"sizeBytes 2^31", "sizeBytes", "2147483648", ""},
      {"sizeBytes 2^31 + 1", "sizeBytes", "2147483649", "`sizeBytes` is not valid: must be between 1 and 2147483648"},
      {"tile 64", "tile", "64", "`overlap` is not valid: must be even, at least 16 and less than half the tile"},
      {"tile 2048", "tile", "2048", ""},
      {"tile 48", "tile", "48", "`tile` is not valid: must be a multiple of 16 from 64 to 2048"},
      {"tile 100", "tile", "100", "`tile` is not valid: must be a multiple of 16 from 64 to 2048"},
      {"tile 2064", "tile", "2064", "`tile` is not valid: must be a multiple of 16 from 64 to 2048"},
      {"nominal 0", "gain", R"({"kind":"matchMean","nominal":0,"max_deviation":0.1})",
       "`gain.nominal` is not valid: must be between 0.000001 and 1000000000000"},
      {"nominal 1e-6", "gain", R"({"kind":"matchMean","nominal":0.000001,"max_deviation":0.1})", ""},
      {"nominal 2e12", "gain", R"({"kind":"matchMean","nominal":2e12,"max_deviation":0.1})",
       "`gain.nominal` is not valid: must be between 0.000001 and 1000000000000"},
      {"deviation 0.5", "gain", R"({"kind":"matchMean","nominal":1,"max_deviation":0.5})", ""},
      {"deviation 0.51", "gain", R"({"kind":"matchMean","nominal":1,"max_deviation":0.51})",
       "`gain.maxDeviation` is not valid: must be between 0 and 0.5"},
      {"deviation -0.1", "gain", R"({"kind":"matchMean","nominal":1,"max_deviation":-0.1})",
       "`gain.maxDeviation` is not valid: must be between 0 and 0.5"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(with(c.key, c.value));
    EXPECT_EQ(got, c.want.empty() ? "(read)" : c.want) << c.name;
  }
  // Overlap with tile 64: 16 and 30 pass; 32, 15 and 17 fail.
  for (const auto& [overlap, ok] : std::vector<std::pair<int, bool>>{{16, true}, {30, true}, {32, false}, {15, false}, {17, false}}) {
    // The inner call sets the tile first and the outer one edits its result. 15 is under the
    // minimum, 17 is odd, and 32 doubled is not less than 64.
    const std::string got = outcome(with("overlap", std::to_string(overlap), with("tile", "64")));
    EXPECT_EQ(got, ok ? "(read)" : "`overlap` is not valid: must be even, at least 16 and less than half the tile")
        << overlap;
  }
  // The id comes before the tile.
  EXPECT_EQ(outcome(with("id", "\"A\"", with("tile", "100"))), id_msg);
}

TEST(DenoiseManifest, WrittenManifestsReadBack) {
  DenoiserManifest m;
  m.id = "tiny";
  m.name = "Tiny";
  m.version = "2";
  m.licence = {"MIT", Commercial::Yes, "https://example.org/licence", "line one\nline two"};
  m.sha256 = std::string(64, 'c');
  m.sizeBytes = 1234;
  m.provenance = "made for tests";
  m.tile = 128;
  m.overlap = 24;
  // Both values lie one float step above 0.1f and 0.3f, so a writer that prints too few digits
  // would give back a neighbouring number.
  m.gain.rule = Gain::MatchMean{0.1f + 1e-8f, std::nextafter(0.3f, 1.0f)};
  const std::string pretty = json::to_pretty(m);
  // The first 22 characters fix the indent of two spaces and that `id` comes first, followed by a
  // key starting with `n`.
  EXPECT_EQ(pretty.substr(0, 22), "{\n  \"id\": \"tiny\",\n  \"n");
  const std::vector<std::string> order{"\"id\"", "\"name\"", "\"version\"", "\"licence\"", "\"commercial\"", "\"url\"",
                                       "\"notice\"", "\"source\": null", "\"sha256\"", "\"sizeBytes\": 1234",
                                       "\"provenance\"", "\"domain\": \"bayerToRgb\"", "\"tile\": 128", "\"overlap\"",
                                       "\"kind\": \"matchMean\"", "\"nominal\"", "\"max_deviation\""};
  std::size_t at = 0;
  for (const auto& key : order) {
    // Each search starts where the last one ended, so a key that is present but out of order fails
    // too.
    const auto found = pretty.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << "\n" << pretty;
    at = found;
  }
  auto back = parse(pretty);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  const auto* g = back->gain.match_mean();
  ASSERT_TRUE(g);
  // Comparing the bits asks for the exact same float and not merely for one that compares equal.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(g->nominal), std::bit_cast<std::uint32_t>(m.gain.match_mean()->nominal));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(g->max_deviation),
            std::bit_cast<std::uint32_t>(m.gain.match_mean()->max_deviation));
  EXPECT_EQ(m.clone(), m);
  // Absent optional values are written as null and not left out; the reader takes null for them,
  // as the `source null` case shows.
  EXPECT_NE(json::to_text(DenoiserManifest{}).find(R"("source":null,"sha256":null,"sizeBytes":null)"), std::string::npos);
  EXPECT_EQ(json::to_text(denoise_core::licence::Licence{}), R"({"name":"","commercial":"unknown","url":null,"notice":""})");
}

TEST(DenoiseManifest, KnownModelsAndHosts) {
  EXPECT_FALSE(denoise_core::known::find("m1"));
  EXPECT_FALSE(denoise_core::known::by_sha256(std::string(64, '0')));
  EXPECT_EQ(denoise_core::known::host("https://models.example.org/a/b.onnx"), "models.example.org");
  // An address without a path is all host, and the plain http address below gives the empty text.
  EXPECT_EQ(denoise_core::known::host("https://models.example.org"), "models.example.org");
  EXPECT_EQ(denoise_core::known::host("http://models.example.org/a"), "");
  EXPECT_TRUE(denoise_core::licence::valid_id("a.b_c-d"));
}

}  // namespace manifest_test
