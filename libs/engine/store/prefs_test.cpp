/*
 * Checks the settings files from both ends: a session turned into exact JSON text, and stored text
 * read through SettingsLoad and applied to a session. The golden strings pin the written form, and
 * the round trip then shows that reading and applying lose nothing that is written. The failure
 * tests put bad text or a folder where a settings file belongs, then look at the returned value,
 * the warnings, the log, the unreadable list and what stays on disk. The profile check is set
 * through a free function rather than on a session, so the test that replaces it must also put it
 * back.
 */
#include "engine/store/prefs.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/cmd/library/filters.hpp"
#include "engine/session/session.hpp"
#include "engine/store/store.hpp"
#include "engine/session/testing.hpp"
#include "preview/testing.hpp"

namespace engine::library {
namespace {

// settings_warning_texts: the warnings of a settings load as the log has them.
std::vector<std::string> settings_warning_texts(const SettingsLoad& load) {
  std::vector<std::string> out;
  // Keeps the order of the warnings, so comparing with a one-element vector also proves that
  // nothing else was reported.
  for (const auto& w : load.warnings) out.push_back(w.text());
  return out;
}

// A session whose every prefs.json, presets.json and view.json field holds
// something.
Session filled() {
  // Photos must exist for the selection below to survive a reload, as apply_view drops ids the
  // catalog doesn't have.
  auto s = engine::testing::session_with(3);
  s.auto_write_xmp = true;
  // Written as "full"; a default session writes "stem".
  s.xmp_naming = 1;
  s.last_export = engine::testing::j(R"({"format":"jpeg","quality":90})");
  s.export_presets = {exports::ExportPreset{"Web", engine::testing::j(R"({"longEdge":2048})")}};
  s.metadata_presets = {cmd::metadata::MetadataPreset{"Mine", engine::testing::j(R"({"creator":"Ana"})")}};
  // Only the round trip covers this preset, since GoldenBytes clears the list before comparing.
  cmd::filters::FilterPreset fp;
  fp.name = "Picks";
  fp.filter.rating = 3;
  s.filter_presets = {fp};
  // The three empty lists are written as red, green and blue. The closing false has no key in the
  // written form.
  s.curve_presets = {cmd::curves::CurvePreset{"S", {{0, 0}, {0.5, 0.7}, {1, 1}}, {}, {}, {}, false}};
  // The names go by position, so the empty ones are written too and "Drop" stays fifth.
  s.label_sets = {cmd::manage::LabelSet{"Review", {"Keep", "", "", "", "Drop"}}};
  s.lut_profiles = {cmd::lut_profiles::LutProfile{"lut:film", "Film", "LUTs", "film.cube"}};
  s.keyword_sets = {cmd::keywords::KeywordSet{"Trip", {"beach", "sun"}}};
  s.keyword_set = "Trip";
  s.recent_keywords = {"beach"};
  s.import_defaults.copyright = "(c) Ana";
  s.cache_mb = 500;
  s.smart_previews_dir = "/Volumes/Fast/Smart";
  // Zero is a real setting, distinct from an absent value, which reads as 30. Using it here shows
  // that it isn't taken for unset.
  s.forget_local_days = 0;
  develop::presets::Preset user;
  user.id = "user:warm";
  user.name = "Warm";
  user.group = "User";
  user.settings = engine::testing::j(R"({"wb":{"temp":6000}})");
  // A built-in preset reaches presets.json only as an id under favorites, while the user preset is
  // written out in full. Putting the built-in one first shows that the flag, not the position,
  // decides.
  develop::presets::Preset vivid;
  vivid.id = "builtin:vivid";
  vivid.builtin = true;
  vivid.favorite = true;
  s.presets = {vivid, user};
  s.profile_favorites = {"lut:film"};
  s.profile_recent = {"lut:film"};
  s.source = view::LibrarySource::album_of(catalog::model::AlbumId{4});
  s.browse = view::Browse{"/Photos/Trip", true};
  s.selection = view::Selection{catalog::model::PhotoId{2}, {catalog::model::PhotoId{1}, catalog::model::PhotoId{2}}};
  return s;
}

// The raw string closes right after the brace, because a line end there would count as expected
// text. Curve points keep a decimal point (0.0), whereas integers such as 90 and 2048 are written
// without one.
constexpr std::string_view kGoldenPrefs = R"__({
  "xmp": {
    "autoWrite": true,
    "naming": "full"
  },
  "lastExport": {
    "format": "jpeg",
    "quality": 90
  },
  "exportPresets": [
    {
      "name": "Web",
      "params": {
        "longEdge": 2048
      }
    }
  ],
  "metadataPresets": [
    {
      "name": "Mine",
      "fields": {
        "creator": "Ana"
      }
    }
  ],
  "filterPresets": [],
  "curvePresets": [
    {
      "name": "S",
      "master": [
        [
          0.0,
          0.0
        ],
        [
          0.5,
          0.7
        ],
        [
          1.0,
          1.0
        ]
      ],
      "red": [],
      "green": [],
      "blue": []
    }
  ],
  "labelSets": [
    {
      "name": "Review",
      "names": [
        "Keep",
        "",
        "",
        "",
        "Drop"
      ]
    }
  ],
  "lutProfiles": [
    {
      "id": "lut:film",
      "name": "Film",
      "group": "LUTs",
      "file": "film.cube"
    }
  ],
  "keywordSets": [
    {
      "name": "Trip",
      "keywords": [
        "beach",
        "sun"
      ]
    }
  ],
  "keywordSet": "Trip",
  "recentKeywords": [
    "beach"
  ],
  "import": {
    "rawPreset": null,
    "perCamera": false,
    "cameras": [],
    "otherPreset": null,
    "copyright": "(c) Ana",
    "creator": "",
    "metadataPreset": null,
    "autoFolder": null,
    "autoCopy": false,
    "autoAlbum": null
  },
  "cacheMb": 500,
  "smartPreviewsDir": "/Volumes/Fast/Smart",
  "forgetLocalDays": 0
})__";
constexpr std::string_view kGoldenPresets = R"__({
  "user": [
    {
      "id": "user:warm",
      "name": "Warm",
      "group": "User",
      "settings": {
        "wb": {
          "temp": 6000
        }
      },
      "favorite": false,
      "builtin": false
    }
  ],
  "favorites": [
    "builtin:vivid"
  ],
  "profileFavorites": [
    "lut:film"
  ],
  "profileRecent": [
    "lut:film"
  ]
})__";
// The sort values are the session's own defaults, as filled() sets none.
constexpr std::string_view kGoldenView = R"__({
  "source": {
    "kind": "album",
    "id": 4
  },
  "browse": {
    "path": "/Photos/Trip",
    "subfolders": true
  },
  "library_folder": null,
  "sort": {
    "key": "captureDate",
    "ascending": false,
    "group": "auto",
    "seed": 0
  },
  "selection": {
    "ids": [
      1,
      2
    ],
    "active": 2
  }
})__";
// Optional values without content are written as null rather than left out, but forgetLocalDays
// shows 30 because the session holds the resolved number of days.
constexpr std::string_view kGoldenEmptyPrefs = R"__({
  "xmp": {
    "autoWrite": false,
    "naming": "stem"
  },
  "lastExport": null,
  "exportPresets": [],
  "metadataPresets": [],
  "filterPresets": [],
  "curvePresets": [],
  "labelSets": [],
  "lutProfiles": [],
  "keywordSets": [],
  "keywordSet": null,
  "recentKeywords": [],
  "import": {
    "rawPreset": null,
    "perCamera": false,
    "cameras": [],
    "otherPreset": null,
    "copyright": "",
    "creator": "",
    "metadataPreset": null,
    "autoFolder": null,
    "autoCopy": false,
    "autoAlbum": null
  },
  "cacheMb": 0,
  "smartPreviewsDir": null,
  "forgetLocalDays": 30
})__";

using preview::testing::ScratchDir;
using preview::testing::read_file;
using preview::testing::write_file;
namespace fs = std::filesystem;

// Compares whole texts instead of parsed values, so a changed key order, indent or number form
// fails as well.
TEST(PrefsFiles, GoldenBytes) {
  auto s = filled();
  s.filter_presets.clear();  // their form is the saved filters' own
  EXPECT_EQ(prefs_json(s), kGoldenPrefs);
  EXPECT_EQ(presets_json(s), kGoldenPresets);
  EXPECT_EQ(s.view_json(), kGoldenView);
  EXPECT_EQ(prefs_json(Session{}), kGoldenEmptyPrefs);
  // library_folder is written only with the LibraryFolder source.
  s.library_folder = "/Photos";
  // The session has a folder by now but its source is still the album, so null here shows that the
  // source decides, not the presence of a folder.
  EXPECT_NE(s.view_json().find("\"library_folder\": null"), std::string::npos);
  s.source = view::LibrarySource::of(view::LibrarySource::Kind::LibraryFolder);
  EXPECT_NE(s.view_json().find("\"library_folder\": \"/Photos\""), std::string::npos);
}

// Sessions are compared through their written texts: a field lost while reading or applying makes
// the second text differ from the first.
TEST(PrefsFiles, ReadBackGivesTheSameFiles) {
  ScratchDir dir;
  catalog::store::FsStore store(dir.path());
  auto s = filled();
  ASSERT_TRUE(store.write_atomic(kPrefsFile, prefs_json(s)));
  ASSERT_TRUE(store.write_atomic(kPresetsFile, presets_json(s)));
  ASSERT_TRUE(store.write_atomic(kViewFile, s.view_json()));
  SettingsLoad load;
  auto t = engine::testing::session_with(3);
  // The file knows this preset only by its id, so it has to be in the session already for the
  // favourite to appear in the second text.
  t.presets.push_back(s.presets[0]);  // the built-in preset
  // Preferences go first because they bring in the LUT profiles. merge_presets filters the profile
  // lists against those, and "lut:film" is kept because the session then has a profile of that id.
  apply_prefs(t, load.read_prefs(store, 1));
  merge_presets(t, load.read_presets(store, 1));
  apply_view(t, load.read_view(store, 1));
  EXPECT_TRUE(load.warnings.empty());
  EXPECT_EQ(prefs_json(t), prefs_json(s));
  EXPECT_EQ(presets_json(t), presets_json(s));
  EXPECT_EQ(t.view_json(), s.view_json());
  // The folder must also reach the media object, which comparing the texts alone wouldn't show.
  EXPECT_EQ(t.media.smart_dir(), fs::path("/Volumes/Fast/Smart"));
}

TEST(PrefsFiles, KeysAndTheirDefaults) {
  ScratchDir dir;
  catalog::store::FsStore store(dir.path());
  struct Case {
    std::string text;
    std::uint32_t forget_days;
  };
  // A missing key and an explicit null both give 30, 0 stays 0, and an unknown key changes nothing
  // and raises no warning.
  for (const Case& c : {Case{"{}", 30}, Case{R"({"forgetLocalDays":null})", 30}, Case{R"({"forgetLocalDays":0})", 0},
                        Case{R"({"forgetLocalDays":7,"unknown":[1,2]})", 7}}) {
    ASSERT_TRUE(store.write_atomic(kPrefsFile, c.text));
    SettingsLoad load;
    Session s;
    // 99 is none of the expected results, so a pass proves that apply_prefs sets the value even
    // when the file leaves the key out.
    s.forget_local_days = 99;
    apply_prefs(s, load.read_prefs(store, 1));
    EXPECT_EQ(s.forget_local_days, c.forget_days) << c.text;
    EXPECT_TRUE(load.warnings.empty()) << c.text;
  }
  ASSERT_TRUE(store.write_atomic(kPrefsFile, R"({"last_export":{"format":"png"}})"));
  SettingsLoad load;
  Session s;
  apply_prefs(s, load.read_prefs(store, 1));
  ASSERT_TRUE(s.last_export);
  // The alternative spelling is accepted only when reading: the value comes back under lastExport,
  // and the next line checks that the other key isn't written.
  EXPECT_NE(prefs_json(s).find("\"lastExport\": {\n    \"format\": \"png\"\n  }"), std::string::npos);
  EXPECT_EQ(prefs_json(s).find("last_export"), std::string::npos);
  // Megabytes count as 1024 * 1024 bytes: 500 gives 500 * 1,048,576 = 524,288,000, and 0 gives the
  // 2 GiB default.
  EXPECT_EQ(disk_cache_bytes(0), 2'147'483'648u);
  EXPECT_EQ(disk_cache_bytes(500), 524'288'000u);
}

TEST(PrefsFiles, ADamagedFileIsKeptAsideAndTheDefaultsUsed) {
  ScratchDir dir;
  catalog::store::FsStore store(dir.path());
  // In turn: an object cut short, a repeated key, a number and an array in place of the object,
  // and an export preset without its name.
  for (std::string text : {std::string("{\"cacheMb\": 5,"), std::string(R"({"cacheMb":5,"cacheMb":6})"),
                           std::string("7"), std::string("[]"),
                           std::string(R"({"exportPresets":[{"params":{}}]})")}) {
    ASSERT_TRUE(store.write_atomic(kPrefsFile, text));
    // The expected reason comes from running the record's reader on the same text, so the loop
    // checks how the reason is passed on without fixing its wording.
    json::TextReader in(text);
    PrefsFile ignored;
    const auto& record = json_describe(json::tag<PrefsFile>{});
    auto st = record.read_erased(in, &ignored, record.expecting(), {}, false);
    // Only a successful read goes on to finish, so the first error is the one compared.
    if (st) st = in.finish();
    ASSERT_FALSE(st) << text;
    const std::string why = st.error().message();
    SettingsLoad load;
    // Must exist before the read, as it collects the log lines written during its lifetime.
    base::log::Capture capture;
    // Each case passes the same second, so from the second case on the copy's name is already
    // taken. The check of the copy below therefore also shows that the new text replaces the
    // earlier one.
    EXPECT_FALSE(load.read_prefs(store, 1234));
    EXPECT_EQ(settings_warning_texts(load), std::vector<std::string>{"prefs.json is damaged (" + why +
                                                      "). It was kept as prefs.json.corrupt-1234, and the defaults "
                                                      "are used."});
    // A damaged file with a copy set aside stays off this list, which leaves the next save free to
    // overwrite it.
    EXPECT_TRUE(load.unreadable.empty());
    EXPECT_EQ(read_file(dir / "prefs.json.corrupt-1234"), text);
    // The damaged file is copied, not moved, so it keeps its name and contents until a save
    // replaces it.
    EXPECT_EQ(read_file(dir / "prefs.json"), text);
    EXPECT_EQ(capture.with_target("engine::library"),
              std::vector<std::string>{"library: prefs.json is damaged: " + why});
  }
  {
    // Pins one complete message literally, including the type name and the position.
    ASSERT_TRUE(store.write_atomic(kPrefsFile, "7"));
    SettingsLoad load;
    EXPECT_FALSE(load.read_prefs(store, 99));
    EXPECT_EQ(settings_warning_texts(load), std::vector<std::string>{"prefs.json is damaged (invalid type: integer `7`, expected "
                                                      "struct PrefsFile at line 1 column 1). It was kept as "
                                                      "prefs.json.corrupt-99, and the defaults are used."});
  }
  EXPECT_NE(json::from_text<PresetsFile>("7").error().message().find("struct PresetsFile"), std::string::npos);
  EXPECT_NE(json::from_text<ViewFile>("true").error().message().find("struct ViewFile"), std::string::npos);
  // A repeated key is an error here; neither the first nor the last value wins.
  EXPECT_NE(json::from_text<PrefsFile>(R"({"cacheMb":1,"cacheMb":2})").error().message().find("duplicate field"),
            std::string::npos);

  // A damaged file that cannot be set aside is never overwritten.
  fs::create_directories(dir / "view.json.corrupt-77" / "x");
  // The folder made above occupies the name the copy would get at second 77, and it isn't empty,
  // so setting the file aside fails.
  ASSERT_TRUE(store.write_atomic(kViewFile, "{"));
  SettingsLoad load;
  EXPECT_FALSE(load.read_view(store, 77));
  EXPECT_EQ(load.unreadable, std::vector<std::string>{"view.json"});
  ASSERT_EQ(load.warnings.size(), 1u);
  // rfind with position 0 matches only at the start, making this a prefix test. The bracketed
  // reasons are left out of the comparison.
  EXPECT_EQ(load.warnings[0].text().rfind("view.json is damaged (", 0), 0u) << load.warnings[0].text();
  EXPECT_NE(load.warnings[0].text().find(") and couldn't be set aside ("), std::string::npos) << load.warnings[0].text();
  EXPECT_NE(load.warnings[0].text().find("). Kessimbra Veloro uses the defaults and won't overwrite the file."),
            std::string::npos);
}

TEST(PrefsFiles, AnUnreadableFileIsNeverOverwritten) {
  ScratchDir dir;
  catalog::store::FsStore store(dir.path());
  fs::create_directories(dir / "presets.json");  // reading a folder fails
  SettingsLoad load;
  base::log::Capture capture;
  EXPECT_FALSE(load.read_presets(store, 1));
  EXPECT_EQ(load.unreadable, std::vector<std::string>{"presets.json"});
  const std::string why = "presets.json in the library folder " + dir.path().string() +
                          " is a folder, where Kessimbra Veloro keeps a file of its own: move that folder out of the "
                          "library folder, and Kessimbra Veloro can use its file again";
  EXPECT_EQ(settings_warning_texts(load), std::vector<std::string>{"presets.json couldn't be read (" + why +
                                                    "). Kessimbra Veloro uses the defaults for now and won't overwrite "
                                                    "the file; reopen the library to try again."});
  EXPECT_EQ(capture.with_target("engine::library"), std::vector<std::string>{"library: presets.json: " + why});
  // A missing file is no warning at all.
  SettingsLoad quiet;
  // prefs.json was never created in this folder. The return value is the same as for a failed
  // read, so only the warnings and the unreadable list tell the two apart.
  EXPECT_FALSE(quiet.read_prefs(store, 1));
  EXPECT_TRUE(quiet.warnings.empty());
}

TEST(PrefsFiles, PresetsOfTheLibraryReplaceThoseOfTheLastOne) {
  auto s = engine::testing::session_with(1);
  develop::presets::Preset builtin;
  builtin.id = "builtin:vivid";
  builtin.builtin = true;
  // Stands for a user preset left from the library open before; merging must remove it.
  develop::presets::Preset stale;
  stale.id = "user:old";
  s.presets = {builtin, stale};
  PresetsFile file;
  // a and b share an id and c takes the built-in one's. Merging {a, b, c} keeps only a, because b
  // and c find their ids taken, so the result is the built-in preset followed by "first".
  develop::presets::Preset a, b, c;
  a.id = "user:a";
  a.name = "first";
  b.id = "user:a";
  b.name = "second";
  c.id = "builtin:vivid";
  file.user = {a, b, c};
  file.favorites = {"builtin:vivid"};
  for (int i = 0; i < 8; ++i) file.profile_recent.push_back("p" + std::to_string(i));
  // "p1" passes the check set below and "lut:mine" is kept through the session's LUT profiles.
  // "zz" matches neither and is dropped.
  file.profile_favorites = {"p1", "lut:mine", "zz"};
  s.lut_profiles = {cmd::lut_profiles::LutProfile{"lut:mine", "Mine", "", ""}};
  const auto generation = s.preset_generation;
  // Accepts p1 to p7 and refuses p0. The recent list must be filtered before it is cut to five: p0
  // to p7 becomes p1 to p7, then p1 to p5. Cutting first would leave just p1 to p4.
  set_profile_check([](std::string_view id) { return id.size() == 2 && id[0] == 'p' && id != "p0"; });
  merge_presets(s, file);
  // The check outlives the session, so it is reset to the built-in table here; otherwise later
  // tests in the same process would use this one.
  set_profile_check(nullptr);
  ASSERT_EQ(s.presets.size(), 2u);
  EXPECT_TRUE(s.presets[0].favorite);
  EXPECT_EQ(s.presets[1].name, "first");
  // PresetsSaved compares this number, so a merge has to change it for the new presets to count as
  // different.
  EXPECT_NE(s.preset_generation, generation);
  EXPECT_EQ(s.profile_recent, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  EXPECT_EQ(s.profile_favorites, (std::vector<std::string>{"p1", "lut:mine"}));
  // A library without presets.json leaves only the built-in presets.
  merge_presets(s, std::nullopt);
  ASSERT_EQ(s.presets.size(), 1u);
  EXPECT_TRUE(s.presets[0].builtin);
  EXPECT_TRUE(s.profile_recent.empty());
  // The saved state follows the generation and the two lists.
  PresetsSaved saved = PresetsSaved::of(s);
  EXPECT_FALSE(saved.differs(s));
  // Pushing straight into the list leaves the generation alone, so this passes only if differs
  // compares the lists too.
  s.profile_recent.push_back("p1");
  EXPECT_TRUE(saved.differs(s));
}

TEST(PrefsFiles, ViewFollowsTheCatalog) {
  auto s = engine::testing::session_with(3);
  ViewFile v;
  v.source = view::LibrarySource::of(view::LibrarySource::Kind::LibraryFolder);
  v.library_folder = "/Elsewhere";
  // Photo 9 isn't in the catalog: the ids {3, 9} shrink to {3}, and the active photo becomes none
  // instead of moving to 3.
  v.selection = view::Selection{catalog::model::PhotoId{9}, {catalog::model::PhotoId{3}, catalog::model::PhotoId{9}}};
  apply_view(s, v);
  // The folder isn't one of the catalog's, so the source falls back to All and the stored folder
  // is cleared with it.
  EXPECT_EQ(s.source.kind, view::LibrarySource::Kind::All);
  EXPECT_FALSE(s.library_folder);
  EXPECT_EQ(s.selection.ids, std::vector<catalog::model::PhotoId>{catalog::model::PhotoId{3}});
  EXPECT_FALSE(s.selection.active);
  v.library_folder = "/Photos/2024";
  v.selection = {};
  apply_view(s, v);
  EXPECT_EQ(s.source.kind, view::LibrarySource::Kind::LibraryFolder);
  EXPECT_EQ(s.library_folder, "/Photos/2024");
  // A folder of nothing but spaces counts as no folder, so the source falls back to All again.
  v.library_folder = "  ";
  apply_view(s, v);
  EXPECT_EQ(s.source.kind, view::LibrarySource::Kind::All);
}

TEST(PrefsFiles, BytesHash) {
  // SipHash-1-3, zero key, over the 64-bit length and the bytes (reference
  // values from OpenSSL's SIPHASH with c-rounds 1 and d-rounds 3).
  EXPECT_EQ(bytes_hash(""), 0xbd60acb658c79e45ull);
  // The length goes in first as eight bytes, so these two characters make a ten-byte input, which
  // ends in a partial SipHash block.
  EXPECT_EQ(bytes_hash("{}"), 0x557a7b12513fca99ull);
  // Sixteen characters plus the eight length bytes make 24, exactly three full blocks with no
  // bytes left over.
  EXPECT_EQ(bytes_hash("{\n  \"user\": []\n}"), 0x305dc9a0c02f1c14ull);
}

}  // namespace
}  // namespace engine::library
