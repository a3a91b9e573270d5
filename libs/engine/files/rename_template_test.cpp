// Rename and folder templates: expansion cases, safe names, folder chains
// and their errors, unknown tokens, and the token help against its golden
// JSON.

#include "engine/files/rename_template.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "json/json.hpp"

namespace {

using catalog::model::Photo;
using engine::rename::expand;
using engine::rename::expand_tokens;
using engine::rename::sample_photo;

// Works on a copy, since the sample photo is one shared constant that other tests read.
Photo photo_with(const std::function<void(Photo&)>& change) {
  Photo p = sample_photo();
  change(p);
  return p;
}

TEST(RenameTemplate, TokenExpansion) {
  struct Case {
    const char* tmpl;
    std::uint64_t seq;
    // The default width handed to expand_tokens; it shows only where a token has no usable width
    // of its own. At 3, "{seq:x}" gives 007 but "{n:+2}" gives 07.
    std::uint32_t width;
    const char* want;
  };
  const Photo& s = sample_photo();
  for (const auto& c : std::vector<Case>{
           {"{date}_{seq:3}", 1, 1, "20260114_001"},
           {"{seq:12}", 5, 1, "000000005"},
           {"{seq:x}|{seq:-2}|{n:+2}", 7, 3, "007|007|07"},
           {"{seq:3}", 1234, 1, "1234"},
           {"{seq}", 4, 3, "004"},
           {"{date:}", 1, 1, ""},
           {"{date:%Y-%j}", 1, 1, "2026-%j"},
           {"{date:100%%}", 1, 1, "100%"},
           {"{date:%y%m%d %H.%M.%S %}", 1, 1, "260114 05.58.48 %"},
           {"{NAME}/{ name }/{Name:x}/{filename}", 1, 1, "IMG_0042/IMG_0042/IMG_0042/IMG_0042"},
           {"{num}-{ext}-{folder}", 1, 1, "0042-CR3-DCIM"},
           {"{camera}, {lens}, ISO {iso}, {rating}*, {title} by {creator}", 1, 1,
            "Canon EOS R5, RF24-70mm F2.8, ISO 400, 4*, Harbour by Ida Vorn"},
           {"{typo}_{name", 1, 1, "{typo}_{name"},
           {"a{b{name}c", 1, 1, "a{b{name}c"},
       }) {
    EXPECT_EQ(expand_tokens(c.tmpl, s, c.seq, c.width), c.want) << c.tmpl;
  }
  // Takes away every fact at once: the date falls back to the import time, the source has no
  // folder, and "scene" has neither a trailing number nor an extension. Only the bars remain after
  // the date.
  auto undated = photo_with([](Photo& p) {
    p.captured.reset();
    p.meta = {};
    p.source = catalog::model::DemoSource{3};
    p.file_name = "scene";
  });
  EXPECT_EQ(expand_tokens("{date}|{iso}|{camera}|{folder}|{num}|{ext}", undated, 1, 1), "20260120|||||");
  // Four bytes are enough for the year, while month and day lie past the end and become "00".
  auto short_date = photo_with([](Photo& p) { p.captured = "2024"; });
  EXPECT_EQ(expand_tokens("{date:%Y-%m-%d}", short_date, 1, 1), "2024-00-00");
  // The two bytes of the accented letter are at 9 and 10, so the day, bytes 8 to 10, would end in
  // the middle of it.
  auto wide = photo_with([](Photo& p) { p.captured = "2026-01-1\xC3\xA9T05:58:48"; });
  EXPECT_EQ(expand_tokens("{date:%d}", wide, 1, 1), "00");  // a character boundary inside the day
}

TEST(RenameTemplate, FileNames) {
  struct Case {
    const char* tmpl;
    const char* file_name;
    const char* camera;
    const char* want;
  };
  // The name ". .cr3" has the stem ". ", which sanitises to nothing just as "..." does, so that
  // case reaches the last fallback, "photo". "README" has no extension, so no full stop is added.
  for (const auto& c : std::vector<Case>{
           {"{date}_{seq:3}", "IMG_0042.CR3", "", "20260114_001.CR3"},
           {"", "IMG_0042.CR3", "", "IMG_0042.CR3"},
           {" . {title}. ", "IMG_0042.CR3", "", "Harbour.CR3"},
           {"{camera}", "IMG_0042.CR3", "", "IMG_0042.CR3"},  // empty name: the stem
           {"{camera}", "IMG_0042.CR3", "A/B", "A-B.CR3"},
           {"...", ". .cr3", "", "photo.cr3"},
           {"x", "README", "", "x"},
           {"{ext}", "a.b.jpg", "", "jpg.jpg"},
       }) {
    auto p = photo_with([&](Photo& p) {
      p.file_name = c.file_name;
      p.meta.camera = c.camera;
    });
    EXPECT_EQ(expand(c.tmpl, p, 1), c.want) << c.tmpl << " on " << c.file_name;
  }
}

TEST(RenameTemplate, Sanitize) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The bytes C2 85 are one control character and give one dash, while the two-byte letters of
  // "Ünïcode" pass unchanged.
  for (const auto& c : std::vector<Case>{
           {"a:b|c", "a-b-c"},
           {"a\tb", "a-b"},
           {"/\\:*?\"<>|", "---------"},
           {"x\x7Fy\xC2\x85z", "x-y-z"},
           {" . name . ", "name"},
           {". .name", ".name"},
           {"Ünïcode name", "Ünïcode name"},
           {"  ", ""},
       }) {
    EXPECT_EQ(engine::rename::sanitize(c.in), c.want) << c.in;
  }
}

TEST(RenameTemplate, FolderChainsAndTheirErrors) {
  auto p = photo_with([](Photo& p) { p.meta.camera = "A/B"; });
  EXPECT_EQ(engine::rename::expand_folder("{date:%Y}/{camera}", p, 1), (std::vector<std::string>{"2026", "A-B"}));
  // Cut at both kinds of separator, this gives "2024", ".", "..", an empty piece and "05"; only
  // the first and the last are kept.
  EXPECT_EQ(engine::rename::expand_folder(" 2024 / . \\ .. //  05 ", p, 1), (std::vector<std::string>{"2024", "05"}));
  // Title and lens are empty here, yet each keeps its level as "unknown".
  EXPECT_EQ(engine::rename::expand_folder("{title}/{seq:2}/{lens}", photo_with([](Photo& p) { p.meta = {}; }), 9),
            (std::vector<std::string>{"unknown", "09", "unknown"}));

  struct Case {
    const char* tmpl;
    std::optional<std::string> error;
  };
  const std::string relative =
      "the folder template must be relative to the destination (no leading /, \\, ~ or drive)";
  // "ab:c" passes because its colon is not the second character; " /x" shows that the text is
  // trimmed before the first character is examined.
  for (const auto& c : std::vector<Case>{
           {"{date:%Y}/{date:%Y%m%d}", std::nullopt},
           {"  ", "the folder template is empty"},
           {"/x", relative},
           {"\\x", relative},
           {"~/x", relative},
           {"C:photos", relative},
           {" /x", relative},
           {"2024/../x", "the folder template may not contain . or .. folders"},
           {"a\\ . \\b", "the folder template may not contain . or .. folders"},
           {"ab:c", std::nullopt},
       }) {
    EXPECT_EQ(engine::rename::folder_template_error(c.tmpl), c.error) << c.tmpl;
  }
}

TEST(RenameTemplate, UnknownTokens) {
  // "{Date}" is known because keys ignore case, "{seq:abc}" because a bad width falls back, and
  // "{open" is never closed. The second "{typo}" is not repeated.
  EXPECT_EQ(engine::rename::unknown_tokens("{typo}_{name}_{typo}_{Date}_{x:1}_{seq:abc}_{open"),
            (std::vector<std::string>{"{typo}", "{x:1}"}));
  EXPECT_TRUE(engine::rename::unknown_tokens("{date}_{seq:3}").empty());
}

TEST(RenameTemplate, TokenHelpMatchesItsGoldenJson) {
  const auto file = base::testing::source_dir() / "libs/engine/testdata/token_help.json";
  // The added line break is part of the comparison, so the stored file must end with one.
  const std::string help = json::to_pretty(engine::rename::token_help_json()) + "\n";
  // OV_UPDATE_GOLDEN=1 rewrites the file after a deliberate change.
  if (std::getenv("OV_UPDATE_GOLDEN")) base::testing::write_file(file, help);
  // When the variable is set, the file has just been written from the same text, so this
  // comparison holds in that run.
  EXPECT_EQ(help, base::testing::read_file(file));
}

}  // namespace
