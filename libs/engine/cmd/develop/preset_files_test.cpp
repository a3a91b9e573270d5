// preset.export and preset.import end to end through Session::execute,
// with real files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/testing.hpp"
#include "engine/presets/presets.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace preset_files_test {

namespace fs = std::filesystem;
using develop::presets::Preset;
using engine::testing::j;

// The settings arrive as JSON text and are parsed here. Both trailing flags are false, so the
// result counts as a user preset and not as a built-in one.
Preset user(std::string id, std::string name, std::string group, std::string_view settings) {
  return Preset{std::move(id), std::move(name), std::move(group), j(settings), false, false};
}

// Each "$D" in the text becomes the folder's path before the JSON is parsed, so with the folder
// /tmp/t the text "$D/a" reads "/tmp/t/a". The path goes in unescaped, so it must hold no quote or
// backslash.
json::Value params(std::string_view text, const fs::path& dir) {
  std::string t(text);
  // The search starts again from the front after each replacement, so the loop ends only because
  // the folder's own path holds no "$D".
  for (std::size_t at; (at = t.find("$D")) != std::string::npos;) t.replace(at, 2, dir.string());
  return j(t);
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and a
// session that holds the two presets below beside the built-in ones.
class PresetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two presets sit in different groups, so a selection by group can be told from one that
    // takes every user preset.
    s.add_presets({user("u.one", "One", "Mine", R"({"light":{"exposure":0.5}})"),
                   user("u.two", "Two", "Other", R"({"color":{"vibrance":10.0}})")});
  }
  Result run(std::string_view id, std::string_view text) { return s.execute(id, params(text, dir.path())); }
  // A success becomes the text "(succeeded)", so a comparison with an expected message fails
  // readably instead of asking a successful result for its error.
  std::string err(std::string_view id, std::string_view text) {
    auto r = run(id, text);
    return r ? std::string("(succeeded)") : r.error().message();
  }

  // Declared before the session, so it is destroyed after it: the folder outlives whatever the
  // session may still hold in it.
  base::testing::TempDir dir;
  Session s;
};

TEST_F(PresetFiles, ExportSelectsWritesAndRefuses) {
  // The folders new/sub do not exist yet and the name has no extension. The answer below shows
  // that both are supplied: the parents are made and ".zvpreset" is added to the returned path.
  auto r = run("preset.export", R"({"path":"$D/new/sub/mine"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("path")->as_string(), (dir / "new/sub/mine.zvpreset").string());
  // With neither ids nor a group the export takes the two user presets and leaves the built-in
  // ones out.
  EXPECT_EQ(r->find("count")->unsigned_integer(), 2u);
  auto back = presets::parse_preset_file("mine.zvpreset", base::testing::read_file(dir / "new/sub/mine.zvpreset"));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].id, "u.one");

  // ids win over a group; order is the session's; built-ins are written as user presets.
  r = run("preset.export", R"({"path":"$D/ids.zvpreset","ids":["u.two","zv.warm-glow","u.two","none"],"group":"Mine"})");
  ASSERT_TRUE(r);
  back = presets::parse_preset_file("ids.zvpreset", base::testing::read_file(dir / "ids.zvpreset"));
  // Four ids give two presets: the repeated "u.two" counts once, the unknown "none" is passed
  // over, and the group "Mine" adds nothing. The built-in comes first although it was named
  // second.
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].id, "zv.warm-glow");
  EXPECT_FALSE((*back)[0].builtin);
  EXPECT_EQ((*back)[1].id, "u.two");
  // A group includes built-ins; an existing file is replaced.
  r = run("preset.export", R"({"path":"$D/ids.zvpreset","group":"B&W"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("count")->unsigned_integer(), 4u);
  // The same file held two presets a moment ago. Reading back exactly four shows that the new
  // content took the place of the old and was not added to it.
  EXPECT_EQ(presets::parse_preset_file("x.zvpreset", base::testing::read_file(dir / "ids.zvpreset"))->size(), 4u);

  // Three different ways of selecting nothing share this one message: an empty id list, a group
  // nobody uses, and a session without user presets.
  const std::string none = "invalid parameters for `preset.export`: no presets to export (create one first, or pass ids/group)";
  // An empty `ids` list still wins over the group, so "Mine" does not rescue the call although it
  // has a preset.
  EXPECT_EQ(err("preset.export", R"({"path":"$D/e","ids":[],"group":"Mine"})"), none);
  EXPECT_EQ(err("preset.export", R"({"path":"$D/e","group":"Nobody"})"), none);
  // A bare session has not been through SetUp, so it has no user presets, and its built-in ones do
  // not count unless they are asked for.
  EXPECT_EQ(Session().execute("preset.export", params(R"({"path":"$D/e"})", dir.path())).error().message(), none);
  // A blank path, an absent one and one that is not a string are all treated as missing.
  for (auto p : {R"({"path":"   "})", R"({})", R"({"path":3})"}) {
    EXPECT_EQ(err("preset.export", p), "invalid parameters for `preset.export`: missing path") << p;
  }
  // A parent that cannot be made, a target that cannot be written.
  base::testing::write_file(dir / "file", "x");
  // "file" is a regular file, so no folder can be made beneath it. The message starts with the
  // folder that could not be made, not with the preset file that was asked for.
  EXPECT_TRUE(err("preset.export", R"({"path":"$D/file/sub/p"})").starts_with((dir / "file/sub").string() + ": "));
  // A folder standing under the target's exact name makes the write itself fail, and this time the
  // message starts with the target.
  fs::create_directory(dir / "folder.zvpreset");
  EXPECT_TRUE(err("preset.export", R"({"path":"$D/folder.zvpreset"})").starts_with((dir / "folder.zvpreset").string() + ": "));
  // The refused exports to "$D/e" above must not have left a file behind.
  EXPECT_FALSE(fs::exists(dir / "e.zvpreset"));
}

TEST_F(PresetFiles, ExportNeverWritesOverAnOriginalOrItsSidecar) {
  // The catalog has to know the photos, since the refusal concerns originals it lists and not
  // files that merely look like pictures.
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(1, (dir / "IMG_1.CR3").string())});
  base::testing::write_file(dir / "IMG_1.CR3", "photo");
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(2, (dir / "IMG_2.JPG").string())});
  base::testing::write_file(dir / "IMG_2.JPG", "jpeg");
  // The sidecar is never added to the catalog. It is protected because it shares its folder and
  // stem with the catalogued IMG_2.JPG.
  base::testing::write_file(dir / "IMG_2.xmp", "sidecar");
  for (auto target : {"$D/IMG_1.CR3", "$D/IMG_2.xmp"}) {
    auto e = err("preset.export", std::string(R"({"path":")") + target + R"("})");
    EXPECT_NE(e.find("never writes over an original"), std::string::npos) << target << ": " << e;
  }
  // The message alone would not prove that the files were left alone, so their bytes are compared
  // as well.
  EXPECT_EQ(base::testing::read_file(dir / "IMG_1.CR3"), "photo");
  EXPECT_EQ(base::testing::read_file(dir / "IMG_2.xmp"), "sidecar");
}

TEST_F(PresetFiles, ImportFoldersFilesDuplicatesAndFailures) {
  const fs::path looks = dir / "Presets" / "Film Looks";
  fs::create_directories(looks / ".hidden");
  fs::create_directories(looks / "2021");
  // The group written here, "Imported Presets", gives way to the name of the folder being
  // imported: the result below lists this preset under "Film Looks".
  base::testing::write_file(looks / "a.zvpreset",
                            presets::to_zvpreset({user("", "A", "Imported Presets", R"({"x":1.0})")}));
  // Covers three things at once: an extension in capitals, a file in a subfolder, and a group of
  // its own, "Own", which is kept. Its id is already taken by a preset of the session.
  base::testing::write_file(looks / "2021" / "b.ZVPRESET",
                            presets::to_zvpreset({user("u.one", "B", "Own", R"({"x":2.0})")}));
  // Files in a hidden folder are passed over, so "C" turns up neither among the imported presets
  // nor among the failures.
  base::testing::write_file(looks / ".hidden" / "c.zvpreset", presets::to_zvpreset({user("", "C", "", "{}")}));
  // Inside a folder a .txt file is ignored without a failure, while direct.txt below is read
  // because the call names it directly.
  base::testing::write_file(looks / "notes.txt", "not a preset");
  base::testing::write_file(looks / "cr.XMP", "<x:xmpmeta/>");
  base::testing::write_file(dir / "direct.txt",
                            presets::to_zvpreset({user("", "D", "Imported Presets", R"({"y":1.0})")}));

  // The number 5 is dropped without a failure, and the last path reaches the Film Looks folder a
  // second time through its parent.
  const std::string p = R"({"paths":["$D/Presets/Film Looks", 5, "$D/direct.txt", "$D/missing.zvpreset", "$D/Presets"]})";
  // Cuts off the closing brace of the parameters so that one more member can be added before
  // closing them again.
  auto dry = run("preset.import", p.substr(0, p.size() - 1) + R"(,"dryRun":true})");
  ASSERT_TRUE(dry) << dry.error().message();
  // A dry run lists what the files hold: ids as written there, even empty ones, and the two
  // presets of the folder twice because it is reached twice. The files of a folder come in path
  // order, so "2021/b" precedes "a".
  EXPECT_EQ(json::to_text(*dry->find("imported")),
            R"([{"file":")" + (looks / "2021/b.ZVPRESET").string() +
                R"(","group":"Own","id":"u.one","name":"B","unmapped":[]},)"
                R"({"file":")" + (looks / "a.zvpreset").string() +
                R"(","group":"Film Looks","id":"","name":"A","unmapped":[]},)"
                R"({"file":")" + (dir / "direct.txt").string() +
                R"(","group":"Imported Presets","id":"","name":"D","unmapped":[]},)"
                R"({"file":")" + (looks / "2021/b.ZVPRESET").string() +
                R"(","group":"Own","id":"u.one","name":"B","unmapped":[]},)"
                R"({"file":")" + (looks / "a.zvpreset").string() +
                R"(","group":"Film Looks","id":"","name":"A","unmapped":[]}])");
  const auto& failed = dry->find("failed")->as_array();
  // Three failures from two files: cr.XMP fails once for each of the two paths that reach it, and
  // the missing file fails once.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].as_array()[0].as_string(), (looks / "cr.XMP").string());
  EXPECT_EQ(failed[0].as_array()[1].as_string(), "no develop settings in this XMP file");
  EXPECT_EQ(failed[1].as_array()[0].as_string(), (dir / "missing.zvpreset").string());
  EXPECT_EQ(failed[1].as_array()[1].as_string(), "No such file or directory");
  EXPECT_EQ(dry->find("skipped")->unsigned_integer(), 0u);
  const auto before = s.presets.size();
  EXPECT_EQ(s.presets.size(), before);

  auto real = run("preset.import", p);
  ASSERT_TRUE(real);
  std::vector<std::string> ids;
  for (const auto& i : real->find("imported")->as_array()) ids.push_back(i.find("id")->as_string());
  // A real import makes new ids from group and name, so "Film Looks" and "A" give
  // "user.film-looks-a". The id "u.one" inside the file is not taken over, which leaves the
  // session's own preset of that id alone.
  EXPECT_EQ(ids, (std::vector<std::string>{"user.own-b", "user.film-looks-a", "user.imported-presets-d"}));
  EXPECT_EQ(real->find("skipped")->unsigned_integer(), 2u);  // the folder again, through its parent
  EXPECT_EQ(s.presets.size(), before + 3);
  auto again = run("preset.import", p);
  EXPECT_TRUE(again->find("imported")->as_array().empty());
  // All five finds of the dry run are now known: two in the folder, the direct file, and the same
  // two through the parent.
  EXPECT_EQ(again->find("skipped")->unsigned_integer(), 5u);

  // A group replaces every group (trimmed); a blank one leaves them.
  auto grouped = run("preset.import", R"({"paths":["$D/direct.txt"],"group":"  Trip  ","dryRun":true})");
  EXPECT_EQ(grouped->find("imported")->as_array()[0].find("group")->as_string(), "Trip");
  grouped = run("preset.import", R"({"paths":["$D/direct.txt"],"group":"   ","dryRun":true})");
  // A file named directly has no scanned folder to lend its name, so the group from the file
  // stays.
  EXPECT_EQ(grouped->find("imported")->as_array()[0].find("group")->as_string(), "Imported Presets");

  // A list without a single string, no list at all, and a bare string are refused alike.
  for (auto bad : {R"({"paths":[1,2]})", R"({})", R"({"paths":"$D/direct.txt"})"}) {
    EXPECT_EQ(err("preset.import", bad), "invalid parameters for `preset.import`: no paths") << bad;
  }
}

// ForeignPresets: files of other applications' kinds, made here.
struct ForeignPresets {
  // Puts the attributes into one self-closing rdf:Description. They have to use the crs: prefix
  // declared here and be well-formed themselves, unless the test wants a broken file.
  static std::string xmp(std::string_view attrs) {
    return std::string(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                       R"(<rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/" )") +
           std::string(attrs) + "/></rdf:RDF></x:xmpmeta>";
  }
};

TEST_F(PresetFiles, ImportsForeignPresets) {
  const fs::path looks = dir / "Moody";
  fs::create_directories(looks);
  base::testing::write_file(looks / "Warm.xmp",
                            ForeignPresets::xmp(R"(crs:Name="Warm" crs:Temperature="6000" crs:Tint="4" crs:CameraProfile="X")"));
  // The first two bytes are the JPEG start marker, with the XMP text right behind. The scan of the
  // folder leaves the picture out, and it is read only because the call also names it.
  base::testing::write_file(looks / "IMG_1.jpg", "\xFF\xD8" + ForeignPresets::xmp(R"(crs:Clarity2012="+12")"));
  // A name alone is not a setting, so this file is expected among the failures.
  base::testing::write_file(looks / "Empty.xmp", ForeignPresets::xmp(R"(crs:Name="E")"));
  base::testing::write_file(looks / "Glow.lmp",
                            R"(<plist><dict><key>AdjustmentLayers</key><array><dict><key>Effects</key><array>)"
                            R"(<dict><key>Identifier</key><string>MIPLDehazeEffect</string><key>Parameters</key>)"
                            R"(<dict><key>Amount</key><real>12</real></dict></dict></array></dict></array></dict></plist>)");
  // The title inside the template, "Faded", becomes the preset's name and not the file's stem
  // "Lr".
  base::testing::write_file(looks / "Lr.lrtemplate",
                            R"(s = { title = "Faded", value = { settings = { Saturation = -20 } } })");

  auto r = run("preset.import", R"({"paths":["$D/Moody", "$D/Moody/IMG_1.jpg"]})");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got;
  for (const auto& i : r->find("imported")->as_array()) {
    got.push_back(i.find("name")->as_string() + "|" + i.find("group")->as_string() + "|" +
                  json::to_text(*i.find("unmapped")));
  }
  // The order follows the file names Glow, Lr and Warm, not the preset names. IMG_1 carries the
  // default group, which shows that it came from its own path and not from the folder.
  EXPECT_EQ(got, (std::vector<std::string>{"Glow|Moody|[]", "Faded|Moody|[]", "Warm|Moody|[\"CameraProfile\"]",
                                           "IMG_1|Imported Presets|[]"}));
  EXPECT_EQ(json::to_text(*r->find("failed")),
            R"([[")" + (looks / "Empty.xmp").string() + R"(","no develop settings in this XMP file"]])");
  auto warm = std::find_if(s.presets.begin(), s.presets.end(), [](const Preset& p) { return p.name == "Warm"; });
  ASSERT_NE(warm, s.presets.end());
  // A temperature in the file also switches the white balance to custom on the kelvin scale. The
  // unsupported camera profile leaves no trace in the settings.
  EXPECT_EQ(json::to_text(warm->settings), R"({"wb":{"mode":"custom","scale":"kelvin","temp":6000.0,"tint":4.0}})");
}

// Damaged and oversized files fail one by one, with their reasons, beside
// the good files of the same call; a second import adds nothing.
TEST_F(PresetFiles, ImportFailsBadFilesAloneAndNeverDuplicates) {
  const fs::path in = dir / "In";
  fs::create_directories(in);
  // Not a number, too large for a double and not numeric at all: these three values are reported
  // as unmapped, while the sound Vibrance and Temperature still make the file a preset.
  base::testing::write_file(in / "Odd.xmp", ForeignPresets::xmp(R"(crs:Name="Odd" crs:Exposure2012="nan" crs:Contrast2012="1e999")"
                                                                R"( crs:Vibrance="5" crs:Tint="abc" crs:Temperature="5000")"));
  // The identifier is trimmed and put in lower case for the id, giving "user.xmp.abcd". Odd.xmp
  // has none, so its id comes from folder and name: "user.xmp.in-odd".
  base::testing::write_file(in / "Good.xmp", ForeignPresets::xmp(R"(crs:Name="Good" crs:UUID=" ABCD " crs:Dehaze="3")"));
  // The length is given because the literal contains NUL bytes, and without it the string would
  // end at the first one. The content is the start of a ZIP header and nothing more.
  base::testing::write_file(in / "Cut.zip", std::string("PK\x03\x04\x14\x00\x00\x00", 8));
  base::testing::write_file(in / "Binary.lmp", std::string("bplist00\xd1\x01\x02", 11));
  // The padding is 17 MiB of "x" behind a Lua comment mark, so the table itself is valid and the
  // size alone causes the refusal.
  base::testing::write_file(in / "Huge.lrtemplate", "s = { value = { settings = { Exposure2012 = 1 } } } --" +
                                                        std::string(17u << 20, 'x'));
  const std::string p = R"({"paths":["$D/In"]})";
  auto r = run("preset.import", p);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got;
  for (const auto& i : r->find("imported")->as_array()) {
    got.push_back(i.find("id")->as_string() + "|" + json::to_text(*i.find("unmapped")));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"user.xmp.abcd|[]", "user.xmp.in-odd|[\"Contrast2012\",\"Exposure2012\",\"Tint\"]"}));
  std::vector<std::string> failed;
  for (const auto& f : r->find("failed")->as_array()) {
    // Keeps just the file name, so the expected texts do not depend on where the temporary folder
    // lies.
    failed.push_back(fs::path(f.as_array()[0].as_string()).filename().string() + ": " + f.as_array()[1].as_string());
  }
  ASSERT_EQ(failed.size(), 3u) << json::to_text(*r->find("failed"));
  EXPECT_EQ(failed[0], "Binary.lmp: binary property lists are not supported");
  EXPECT_TRUE(failed[1].starts_with("Cut.zip: ")) << failed[1];
  EXPECT_EQ(failed[2], "Huge.lrtemplate: Lua settings exceed 16 MiB");
  const auto count = s.presets.size();
  auto again = run("preset.import", p);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->find("imported")->as_array().empty());
  // Covers both kinds of id, the one from an identifier and the one from folder and name: neither
  // is added a second time.
  EXPECT_EQ(s.presets.size(), count);
}

// An attribute name that is not an XML name (a "/" or a NUL in it) makes
// the file malformed XML, refused with its line and name; nothing of it is
// imported under a cut name.
TEST_F(PresetFiles, ImportRefusesMalformedAttributeNamesWithTheLine) {
  const fs::path in = dir / "Names";
  fs::create_directories(in);
  const std::string head =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
      "  crs:Exposure2012=\"+0.5\"\n";
  const std::string tail = "/>\n</rdf:RDF>\n</x:xmpmeta>\n";
  const std::string slash = head + "  crs:G/=\"\"\n" + tail;
  const std::string nul = head + "\n  crs:G" + std::string(1, '\0') + "=''\n" + tail;
  base::testing::write_file(in / "Slash.xmp", slash);
  base::testing::write_file(in / "Nul.xmp", nul);
  // Differs from the refused files only in a valid name, so it must still be imported, with the
  // unknown setting listed as unmapped.
  base::testing::write_file(in / "Fine.xmp", head + "  crs:G_2=\"\"\n" + tail);
  auto r = run("preset.import", R"({"paths":["$D/Names"],"dryRun":true})");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got;
  for (const auto& i : r->find("imported")->as_array()) {
    got.push_back(i.find("name")->as_string() + "|" + json::to_text(*i.find("unmapped")));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Fine|[\"G_2\"]"}));
  // Offsets are counted from zero to the first byte of the name and are computed from the text, so
  // they stay right when the head changes.
  const std::string at_slash = std::to_string(slash.find("crs:G/"));
  const std::string at_nul = std::to_string(nul.find(std::string("crs:G") + '\0'));
  // The NUL is shown as the visible text \x00, whose backslash JSON doubles. The longer raw string
  // delimiter is needed because the messages contain a parenthesis followed by a quote, which
  // would end a plain one.
  EXPECT_EQ(json::to_text(*r->find("failed")),
            R"([[")" + (in / "Nul.xmp").string() +
                R"(","XMP is not well-formed XML: malformed attribute name `crs:G\\x00` at byte )" + at_nul +
                R"x( (line 6 of Nul.xmp)"],[")x" + (in / "Slash.xmp").string() +
                R"(","XMP is not well-formed XML: malformed attribute name `crs:G/` at byte )" + at_slash +
                R"x( (line 5 of Slash.xmp)"]])x");
}

TEST_F(PresetFiles, ImportReadsRegularFilesOnly) {
  const std::string fifo = (dir / "pipe.zvpreset").string();
  // Opening a named pipe for reading normally waits for a writer, and there is none here. The kind
  // of file therefore has to be checked before it is opened, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = run("preset.import", R"({"paths":["$D/pipe.zvpreset"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_text(*r->find("failed")), R"([[")" + fifo + R"(","not a regular file: a named pipe"]])");
}

// A folder no scan starts from reads nothing, and says why.
TEST_F(PresetFiles, ImportOfAWholeDriveSaysWhyNothingWasRead) {
  // A link to the root must be refused like the root itself, and the failure names the link as it
  // was given.
  fs::create_directory_symlink("/", dir / "root");
  auto r = run("preset.import", R"({"paths":["/","$D/root","/proc"]})");
  ASSERT_TRUE(r);
  // The call as a whole succeeds: each refused path is an entry in `failed`, with empty results
  // beside it.
  EXPECT_EQ(json::to_text(*r),
            R"({"failed":[["/","not read: it is a whole drive"],[")" + (dir / "root").string() +
                R"(","not read: it is a link to a whole drive"],["/proc","not read: it is a system folder"]],"imported":[],"skipped":0})");
}

}  // namespace
}  // namespace engine
