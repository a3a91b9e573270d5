// The JSON forms of the catalog: golden bytes of records, operations and
// the snapshot object, read-back equality and the readers' refusals.
#include <gtest/gtest.h>

#include <sstream>

#include "catalog/json_forms.hpp"
#include "catalog/testing.hpp"

namespace catalog {
namespace {

using model::AlbumId;
using model::ColorLabel;
using model::PhotoId;
using model::StackId;
using testing::album;
using testing::must;

namespace ds = develop::settings;

// D: the compact text of the default develop settings (their own form is
// the develop library's; here it is only embedded).
const std::string& D() {
  // Built once on first call and handed out by reference, so fill can ask for it repeatedly
  // without serialising the settings again.
  static const std::string text = json::to_text(ds::DevelopSettings{});
  return text;
}

// fill: `pattern` with every "$D" replaced by D().
std::string fill(std::string pattern) {
  // The next search starts after the text just put in: a "$D" found at 10 is replaced, then the
  // search goes on at 10 + D().size(). Inserted settings are therefore not scanned again, and the
  // loop ends even if they held the marker themselves.
  for (auto at = pattern.find("$D"); at != std::string::npos; at = pattern.find("$D", at + D().size()))
    pattern.replace(at, 2, D());
  return pattern;
}

// E: the settings the develop reader makes of an empty object, written back
// (older records without a process version read as process 1).
std::string E() { return json::to_text(*json::from_text<ds::DevelopSettings>("{}")); }

template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("(read)") : r.error().reason();
}

// Gives the fields that the writer may leave out a value that must be written, so the golden text
// shows each key in its declared place. A field added to Photo belongs here and in the golden text
// at the same position; otherwise its omission at the default would go untested.
model::Photo full_photo() {
  model::Photo p = model::Photo::create(PhotoId{42}, model::FileSource{"/Photos/2024/IMG_0042.CR3"}, "IMG_0042.CR3",
                                        "CR3", 6000, 4000, "2026-01-20T10:00:00");
  p.kind = model::MediaKind::Raw;
  p.file_size = 25000000;
  p.captured = "2024-02-05T15:07:09.120+01:00";
  p.meta.camera = "Canon EOS R5";
  p.meta.lens = "RF 24-70mm";
  p.meta.focal_mm = 35.0f;
  // 2.8 has no exact 32-bit form, which is what makes it useful: compact text prints the short
  // 2.8, while the value tree shows the widened number.
  p.meta.aperture = 2.8f;
  p.meta.shutter = "1/250";
  p.meta.iso = 400;
  p.meta.location = "Montmartre";
  p.meta.city = "Paris";
  p.meta.state = "Île-de-France";
  p.meta.country = "France";
  p.meta.gps = std::pair{48.8867, 2.3431};
  // The quotes here and the line break in the caption exercise escaping; the golden raw string
  // holds them as \" and \n.
  p.meta.title = "Night \"lights\"";
  p.meta.caption = "Line one\nline two";
  p.meta.alt_text = "alt";
  p.meta.extended_description = "ext";
  p.meta.copyright = "© Ann";
  p.meta.copyright_status = model::CopyrightStatus::Copyrighted;
  p.meta.usage_terms = "none";
  p.meta.copyright_url = "https://example.org/c";
  p.meta.creator = "Ann";
  p.meta.keywords = {"Places|France|Paris", "Night"};
  // One region kind without data and one with it: Face is written as the plain string "Face",
  // Other as {"Other":"Sign"}. The two regions also swap which of name and description is null,
  // because both keys are written even when empty.
  p.meta.regions = {meta::Region{geom::Rect{0.1, 0.2, 0.3, 0.4}, meta::RegionKind{meta::region::Face{}}, "Ann", std::nullopt},
                    meta::Region{geom::Rect{0, 0, 1, 1}, meta::RegionKind{meta::region::Other{"Sign"}}, std::nullopt, "text"}};
  p.rating = 4;
  p.flag = model::Flag::Pick;
  p.label = ColorLabel::Purple;
  p.develop = model::default_settings();
  p.edited = "2026-01-21T08:00:00";
  p.versions = {model::Version{"Warm", "2026-01-21T08:00:00", model::default_settings(), true}};
  p.history = {model::HistoryStep{"Import", model::default_settings()}};
  // Zero is a real cursor, distinct from no cursor: the key is written as 0 here and left out when
  // the optional is empty.
  p.history_cursor = 0;
  p.deleted = true;
  p.local = true;
  p.duration = 12.5;
  p.as_shot_wb = std::pair{5200.0, 8.0};
  p.content_hash = "b3:0f1e";
  p.embedded_lens = ds::EmbeddedLens{};
  p.copy_of = PhotoId{7};
  p.copy_name = "Copy 1";
  p.import_look = model::default_settings();
  p.analysis = model::Analysis{83.5f, 0.1f, std::nullopt, true};
  p.preview_only = "unsupported compression";
  // The largest unsigned 64-bit number, 2^64 - 1. It fits neither a signed 64-bit integer nor a
  // double exactly, so a reader or writer that passed through either would change it and fail the
  // comparison.
  p.local_baseline = 18446744073709551615ull;
  return p;
}

// Takes one photo through text and through a value tree and expects the same photo back from both,
// with the text fixed byte for byte.
TEST(PhotoJson, EveryFieldGoldenAndBack) {
  const model::Photo p = full_photo();
  // The lens form belongs to the develop library, so its text is produced rather than spelled out;
  // this test only fixes where it stands in the photo.
  const std::string lens = json::to_text(ds::EmbeddedLens{});
  const std::string want = fill(
      R"({"id":42,"source":{"type":"file","path":"/Photos/2024/IMG_0042.CR3"},"file_name":"IMG_0042.CR3","kind":"raw",)"
      R"("format":"CR3","width":6000,"height":4000,"file_size":25000000,"captured":"2024-02-05T15:07:09.120+01:00",)"
      R"("imported":"2026-01-20T10:00:00","meta":{"camera":"Canon EOS R5","lens":"RF 24-70mm","focal_mm":35.0,)"
      R"("aperture":2.8,"shutter":"1/250","iso":400,"location":"Montmartre","city":"Paris","state":"Île-de-France",)"
      R"("country":"France","gps":[48.8867,2.3431],"title":"Night \"lights\"","caption":"Line one\nline two",)"
      R"("alt_text":"alt","extended_description":"ext","copyright":"© Ann","copyright_status":"copyrighted",)"
      R"("usage_terms":"none","copyright_url":"https://example.org/c","creator":"Ann",)"
      R"("keywords":["Places|France|Paris","Night"],"regions":[{"rect":{"x0":0.1,"y0":0.2,"x1":0.3,"y1":0.4},)"
      R"("kind":"Face","name":"Ann","description":null},{"rect":{"x0":0.0,"y0":0.0,"x1":1.0,"y1":1.0},)"
      R"("kind":{"Other":"Sign"},"name":null,"description":"text"}]},"rating":4,"flag":"pick","label":"purple",)"
      R"("develop":$D,"edited":"2026-01-21T08:00:00","versions":[{"name":"Warm","created":"2026-01-21T08:00:00",)"
      R"("settings":$D,"auto":true}],"history":[{"label":"Import","settings":$D}],"history_cursor":0,"deleted":true,)"
      R"("local":true,"duration":12.5,"as_shot_wb":[5200.0,8.0],"content_hash":"b3:0f1e","embedded_lens":)" +
      lens +
      R"(,"copy_of":7,"copy_name":"Copy 1","import_look":$D,"analysis":{"sharpness":83.5,"clipped":0.1,"group":null,)"
      R"("best":true},"preview_only":"unsupported compression","local_baseline":18446744073709551615})");
  const std::string text = json::to_text(p);
  EXPECT_EQ(text, want);
  // The hash of a record must equal the hash of its compact text, so hashing a photo directly and
  // hashing its written line can be used interchangeably.
  EXPECT_EQ(json::hash64(p), json::fnv1a64(text));
  auto back = json::from_text<model::Photo>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
  // Equality of the objects alone would not show a changed key order or number format on the
  // second writing; comparing the text again does.
  EXPECT_EQ(json::to_text(*back), text);
  // The value form sorts keys and widens the 32-bit focal values.
  const json::Value v = json::to_value(p);
  // This is 2.8f converted to double, so the tree carries more digits than the text does.
  EXPECT_EQ(json::to_text(*v.find("meta")->find("aperture")), "2.799999952316284");
  // The clipped share is set from 0.1f, yet the tree holds 0.1. Plain widening, as for the
  // aperture, would give about 0.10000000149, so the two fields are deliberately expected to
  // differ in the value form.
  EXPECT_EQ(json::to_text(*v.find("analysis")->find("clipped")), "0.1");
  auto from_value = json::from_value<model::Photo>(v);
  ASSERT_TRUE(from_value) << from_value.error().message();
  // Narrowing 2.799999952316284 back to 32 bits gives 2.8f again, so the widened form loses
  // nothing.
  EXPECT_EQ(*from_value, p);
}

// Starts from a photo with just eight keys, checks what the reader fills in, then adds one key at
// a time to see which values are accepted or refused.
TEST(PhotoJson, SmallestPhotoDefaultsAndRefusals) {
  const std::string smallest = fill(
      R"({"id":1,"source":{"type":"demo","scene":3},"file_name":"a.jpg","format":"JPEG","width":10,"height":20,)"
      R"("imported":"2026-01-01T00:00:00","develop":{}})");
  auto p = json::from_text<model::Photo>(smallest);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->kind, model::MediaKind::Image);
  EXPECT_EQ(p->meta, model::Meta{});
  EXPECT_FALSE(p->local);
  EXPECT_FALSE(p->history_cursor);
  // Shows the two ways an empty field is written. Keys such as captured, label, edited, duration
  // and as_shot_wb appear as null, while local, history_cursor, content_hash, copy_of, analysis
  // and the other later additions disappear at their defaults. Moving a field from one group to
  // the other changes the bytes and hash of stored photos.
  EXPECT_EQ(json::to_text(*p),
            fill(R"({"id":1,"source":{"type":"demo","scene":3},"file_name":"a.jpg","kind":"image","format":"JPEG",)"
                 R"("width":10,"height":20,"file_size":0,"captured":null,"imported":"2026-01-01T00:00:00","meta":)"
                 R"({"camera":"","lens":"","focal_mm":null,"aperture":null,"shutter":"","iso":null,"location":"",)"
                 R"("city":"","state":"","country":"","gps":null,"title":"","caption":"","alt_text":"",)"
                 R"("extended_description":"","copyright":"","creator":"","keywords":[]},"rating":0,"flag":"none",)"
                 R"("label":null,"develop":)" + E() + R"(,"edited":null,"versions":[],"history":[],"deleted":false,)"
                 R"("duration":null,"as_shot_wb":null})"));

  // Puts the extra key just before the closing brace, so it comes last in the object. The argument
  // must be a complete "key":value pair; naming a key that the small photo already has produces a
  // repeated key, which the id case below relies on.
  auto with = [&](std::string extra) {
    std::string t = smallest;
    t.insert(t.size() - 1, "," + extra);
    return t;
  };
  auto read = [](const std::string& t) { return json::from_text<model::Photo>(t); };
  // An explicit false or null gives the same result as leaving the key out, for the fields in this
  // group; the cursor's 0 stays a value and does not collapse to empty.
  EXPECT_EQ(read(with(R"("local":false)"))->local, false);
  EXPECT_EQ(read(with(R"("history_cursor":0)"))->history_cursor, 0u);
  EXPECT_EQ(read(with(R"("copy_of":null)"))->copy_of, std::nullopt);
  EXPECT_EQ(read(with(R"("duration":null)"))->duration, std::nullopt);
  EXPECT_EQ(read(with(R"("import_look":null)"))->import_look, nullptr);
  // An unknown key may hold nested arrays and objects; the reader has to step over the whole value
  // to find the end of the record.
  EXPECT_TRUE(read(with(R"("extra":{"nested":[1,{"x":null}]})")));
  EXPECT_FALSE(read(with(R"("kind":null)")));
  EXPECT_FALSE(read(with(R"("kind":"Raw")")));
  // Ratings are read as unsigned 8-bit integers, so -1 and 256 fall just outside the range at
  // either end and are refused instead of wrapping to 255 or 0.
  EXPECT_FALSE(read(with(R"("rating":-1)")));
  EXPECT_FALSE(read(with(R"("rating":256)")));
  EXPECT_FALSE(read(with(R"("develop":null)")));
  // The pair is null as a whole or has two numbers; a half-filled pair is refused.
  EXPECT_FALSE(read(with(R"("as_shot_wb":[1,null])")));
  // The second id is refused even though both values are valid ids, so neither the first nor the
  // last silently wins.
  EXPECT_EQ(read_error<model::Photo>(with(R"("id":2)")), "duplicate field `id`");
  // Several required keys are missing here; the error names source, the first of them in declared
  // order.
  EXPECT_EQ(read_error<model::Photo>(R"({"id":1})"), "missing field `source`");

  // The source: tag anywhere; the variant's key required.
  EXPECT_EQ(json::from_text<model::Source>(R"({"scene":4,"type":"demo"})"), model::Source(model::DemoSource{4}));
  EXPECT_EQ(json::from_text<model::Source>(R"({"path":"/a","type":"file"})"), model::Source(model::FileSource{"/a"}));
  // For a demo source path is merely an unknown key, so the refusal comes from the missing scene.
  // An unknown type, as in the next check, is refused whatever the other keys are.
  EXPECT_FALSE(json::from_text<model::Source>(R"({"type":"demo","path":"/a"})"));
  EXPECT_FALSE(json::from_text<model::Source>(R"({"type":"web","path":"/a"})"));

  // The array form: at least the 15 values up to "develop", at most 31.
  std::string array = R"([1,{"type":"demo","scene":3},"a.jpg","image","JPEG",10,20,0,null,"t",{},0,"none",null,{}])";
  // Values are matched by position in the declared key order, so the fifteenth is develop and the
  // remaining fields take their defaults. Inserting a field in the middle of the record would
  // shift this form, unlike the object form.
  auto from_array = json::from_text<model::Photo>(array);
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_EQ(from_array->file_name, "a.jpg");
  EXPECT_FALSE(json::from_text<model::Photo>(R"([1,{"type":"demo","scene":3},"a.jpg"])"));
  std::string too_long = array;
  // Drops the closing bracket so that more values can be appended; i runs from 15 to 31, which
  // adds 17 nulls and makes 32 values, one over the limit.
  too_long.pop_back();
  for (int i = 15; i < 32; ++i) too_long += ",null";
  EXPECT_FALSE(json::from_text<model::Photo>(too_long + "]"));

  // The missing group reads as empty but is written as null, and the integer 1 is accepted for a
  // float and comes back as 1.0.
  auto analysis = json::from_text<model::Analysis>(R"({"sharpness":1,"clipped":0.5,"best":false})");
  ASSERT_TRUE(analysis);
  EXPECT_EQ(json::to_text(*analysis), R"({"sharpness":1.0,"clipped":0.5,"group":null,"best":false})");
}

// Covers the metadata record on its own and the face and object regions stored in it.
TEST(MetaJson, DefaultsOmissionsAndRefusals) {
  auto m = json::from_text<model::Meta>("{}");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, model::Meta{});
  EXPECT_EQ(json::to_text(*m),
            R"({"camera":"","lens":"","focal_mm":null,"aperture":null,"shutter":"","iso":null,"location":"","city":"",)"
            R"("state":"","country":"","gps":null,"title":"","caption":"","alt_text":"","extended_description":"",)"
            R"("copyright":"","creator":"","keywords":[]})");
  // A status of "unknown" and empty usage terms are the defaults of fields that are left out on
  // writing, so they vanish again; rating is no key of this record and is skipped.
  const auto unknown = json::from_text<model::Meta>(R"({"copyright_status":"unknown","usage_terms":"","rating":5})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(json::to_text(*unknown), json::to_text(model::Meta{}));
  EXPECT_EQ(json::from_text<model::Meta>(R"({"gps":[48.85,2.35]})")->gps, (std::pair{48.85, 2.35}));
  // A whole number is accepted where a float is expected. The reverse fails: iso refuses 100.0 in
  // the list below.
  EXPECT_EQ(json::from_text<model::Meta>(R"({"focal_mm":50})")->focal_mm, 50.0f);
  // The largest value that fits 32 bits; 4294967296 in the list below is one more and is refused.
  EXPECT_EQ(json::from_text<model::Meta>(R"({"iso":4294967295})")->iso, 4294967295u);
  // Each entry breaks one rule: the exact spelling of an enum value, exactly two gps numbers,
  // whole non-negative iso values within 32 bits, no null for a plain string or list, and no
  // repeated key.
  for (const char* bad : {R"({"copyright_status":"Public Domain"})", R"({"copyright_status":"PublicDomain"})",
                          R"({"gps":[1]})", R"({"gps":[1,2,3]})", R"({"iso":100.0})", R"({"iso":-1})",
                          R"({"iso":4294967296})", R"({"camera":null})", R"({"title":"a","title":"b"})",
                          R"({"regions":null})"})
    EXPECT_FALSE(json::from_text<model::Meta>(bad)) << bad;

  // Regions.
  auto r = json::from_text<meta::Region>(R"({"rect":{"x0":0,"y0":0,"x1":1,"y1":1},"kind":"Pet","extra":1})");
  // Name and description may be missing and are then written as null, while the unknown key is
  // dropped.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r), R"({"rect":{"x0":0.0,"y0":0.0,"x1":1.0,"y1":1.0},"kind":"Pet","name":null,"description":null})");
  EXPECT_EQ(json::from_text<meta::Region>(R"({"rect":{"x0":0,"y0":0,"x1":1,"y1":1},"kind":{"Other":""}})")->kind,
            meta::RegionKind{meta::region::Other{""}});
  // A kind without data may also be given as an object with a null payload, and equals the plain
  // string form. An empty text in Other, checked above, is kept as an Other and not treated as
  // missing.
  EXPECT_EQ(json::from_text<meta::Region>(R"({"rect":{"x0":0,"y0":0,"x1":1,"y1":1},"kind":{"Face":null}})")->kind,
            meta::RegionKind{meta::region::Face{}});
  // Kind names are matched by exact case, Other needs its text, and rect is required. The array
  // form is stricter than the object form about the end of the record: three values are too few
  // here, although an object may omit name and description.
  for (const char* bad : {R"({"rect":{"x0":0,"y0":0,"x1":1,"y1":1},"kind":"face"})",
                          R"({"rect":{"x0":0,"y0":0,"x1":1,"y1":1},"kind":"Person"})",
                          R"({"rect":{"x0":0,"y0":0,"x1":1,"y1":1},"kind":"Other"})", R"({"kind":"Face"})",
                          R"([{"x0":0,"y0":0,"x1":1,"y1":1},"Face",null])"})
    EXPECT_FALSE(json::from_text<meta::Region>(bad)) << bad;
}

TEST(RecordJson, AlbumsVersionsLabelsAndSmallForms) {
  // The false quick and the null order and smart are read and then left out on writing, whereas
  // parent and cover stay as null.
  auto a = json::from_text<model::Album>(R"({"id":3,"name":"A","quick":false,"order":null,"smart":null,"x":[1]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(json::to_text(*a), R"({"id":3,"name":"A","parent":null,"folder":false,"photos":[],"cover":null})");
  model::Album folder = album(8, "F", 2, true);
  // An order of 0 is a set value and must be written; a test for zero in place of a test for an
  // empty optional would lose it.
  folder.order = 0;
  EXPECT_EQ(json::to_text(folder), R"({"id":8,"name":"F","parent":2,"folder":true,"photos":[],"cover":null,"order":0})");
  model::Album quick = album(5, "Quick", {}, false, {12, 40});
  quick.quick = true;
  EXPECT_EQ(json::to_text(quick), R"({"id":5,"name":"Quick","parent":null,"folder":false,"photos":[12,40],"cover":null,"quick":true})");
  // Four values reach as far as folder, and that is enough for an album; the fields after it take
  // their defaults.
  auto arr = json::from_text<model::Album>(R"([3,"name",null,true])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->folder);
  EXPECT_EQ(json::from_text<model::Album>(R"({"id":3,"name":"A","order":4294967295})")->order, 4294967295u);
  // The id and name are required, folder may be missing but not null, and order stops at 32 bits.
  // The array at the end has ten values and is refused.
  for (const char* bad : {R"({"name":"A"})", R"({"id":3})", R"({"id":3,"name":"A","folder":null})",
                          R"({"id":3,"id":3,"name":"A"})", R"({"id":3,"name":"A","order":4294967296})",
                          R"({"id":-3,"name":"A"})", R"([3,"n",null,true,[],null,null,false,null,1])"})
    EXPECT_FALSE(json::from_text<model::Album>(bad)) << bad;

  auto v = json::from_text<model::Version>(R"({"name":"V","created":"t","settings":{}})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->auto_saved);
  // Unlike the album's quick flag, this flag is written even when false. Its key is "auto",
  // although the member is auto_saved.
  EXPECT_EQ(json::to_text(*v), R"({"name":"V","created":"t","settings":)" + E() + R"(,"auto":false})");
  EXPECT_EQ(read_error<model::Version>(R"({"name":"V","settings":{}})"), "missing field `created`");
  EXPECT_FALSE(json::from_text<model::Version>(R"({"name":"V","name":"W","created":"t","settings":{}})"));
  // A history step needs its label; unknown keys beside it are skipped, as the next check shows.
  EXPECT_FALSE(json::from_text<model::HistoryStep>(R"({"settings":{}})"));
  EXPECT_TRUE(json::from_text<model::HistoryStep>(R"({"label":"x","settings":{},"extra":true})"));

  EXPECT_FALSE(json::from_text<model::Flag>(R"("Pick")"));
  EXPECT_EQ(json::from_text<model::Flag>(R"("pick")"), model::Flag::Pick);
  // Enum values also have an object form with a null payload, equal to the plain string. The
  // spelling stays exact in either case.
  EXPECT_EQ(json::from_text<model::Flag>(R"({"reject":null})"), model::Flag::Reject);
  EXPECT_FALSE(json::from_text<ColorLabel>(R"("RED")"));
  EXPECT_FALSE(json::from_text<dates::GroupBy>(R"("off")"));
  // The label is left out when empty, so a default record is a bare pair of braces, and a null
  // label reads back as the same record.
  EXPECT_EQ(json::to_text(folders::FolderRecord{}), "{}");
  EXPECT_EQ(json::from_text<folders::FolderRecord>(R"({"label":null,"x":1})"), folders::FolderRecord{});
  EXPECT_EQ(json::to_text(dates::DateRun{"", "Unknown Date", 3, 2}), R"({"key":"","label":"Unknown Date","start":3,"count":2})");
  // Four flags are written whatever their value, while synonyms and newKeywordsInside are absent
  // at their defaults. The info key itself is required, as the next check shows, though an empty
  // object is enough to fill it.
  EXPECT_EQ(json::to_text(keywords::ListedKeyword{"A|B", {}}),
            R"({"path":"A|B","info":{"includeOnExport":true,"exportContaining":true,"exportSynonyms":true,"person":false}})");
  EXPECT_FALSE(json::from_text<keywords::ListedKeyword>(R"({"path":"A"})"));
  EXPECT_EQ(json::from_text<keywords::KeywordInfo>("{}"), keywords::KeywordInfo{});
  // Fixes the camel-case key names and shows that zero durations are written as 0.0 and zero
  // counts as 0.
  EXPECT_EQ(json::to_text(journal::PersistStats{}),
            R"({"appends":0,"lastAppendMs":0.0,"maxAppendMs":0.0,"snapshots":0,"lastSnapshot":{"serializeMs":0.0,)"
            R"("writeSyncMs":0.0,"resetMs":0.0,"totalMs":0.0,"blockingMs":0.0,"background":false,"bytes":0,"records":0},)"
            R"("maxSnapshotMs":0.0,"maxBlockingMs":0.0,"snapshotRunning":false,"failedSnapshots":0})");
}

// Covers the filter, with its many null-written keys, and the rule tree, whose entries carry no
// tag and are told apart by their shape.
TEST(RecordJson, FiltersAndRuleSets) {
  EXPECT_EQ(json::to_text(query::Filter{}),
            R"({"text":"","rating":0,"ratingOp":"atLeast","flag":null,"label":null,"kind":null,"edited":null,)"
            R"("album":null,"deleted":false,"date":null,"libraryFolder":null,"keyword":null,"person":null,)"
            R"("camera":null,"lens":null,"dateFrom":null,"dateTo":null,"imported":null,"importedFrom":null,)"
            R"("merged":null,"folder":null,"subfolders":false})");
  // Here rating_op is the member name and not the key, so its value is skipped as unknown; the
  // result comes from ratingOp, given in the object form. Both carry the same value, so the check
  // turns on neither being refused.
  EXPECT_EQ(json::from_text<query::Filter>(R"({"rating_op":"atMost","ratingOp":{"atMost":null}})")->rating_op,
            query::RatingOp::AtMost);
  for (const char* bad : {R"({"text":null})", R"({"rating":256})", R"({"rating":2.5})", R"({"ratingOp":"AtLeast"})",
                          R"({"text":"","text":""})", "null", "5"})
    EXPECT_FALSE(json::from_text<query::Filter>(bad)) << bad;
  // Null does not stand for an empty filter, although {} does; the reason names the type that was
  // expected.
  EXPECT_EQ(read_error<query::Filter>("null"), "invalid type: null, expected struct Filter");

  // Rule values are free JSON: a number, an object and a string appear here. The object's keys n
  // and unit are already in sorted order, which is needed for an exact text match, since a value
  // tree sorts them.
  const std::string tree =
      R"({"match":"all","rules":[{"field":"rating","op":"gte","value":3},{"group":{"match":"any","rules":)"
      R"([{"field":"captureDate","op":"inLast","value":{"n":2,"unit":"weeks"}},)"
      R"({"field":"keywords","op":"contains","value":"beach"}]}}]})";
  auto set = json::from_text<rules::RuleSet>(tree);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(json::to_text(*set), tree);
  EXPECT_EQ(json::to_text(*json::from_text<rules::RuleSet>(R"({"match":"all","rules":[],"extra":1})")),
            R"({"match":"all","rules":[]})");
  // A missing match becomes "all", a missing value becomes null and is written, and the unknown
  // unit is dropped.
  EXPECT_EQ(json::to_text(*json::from_text<rules::RuleSet>(R"({"rules":[{"field":"rating","op":"gte","unit":1}]})")),
            R"({"match":"all","rules":[{"field":"rating","op":"gte","value":null}]})");
  EXPECT_EQ(read_error<rules::RuleSet>(R"({"match":"all","match":"any"})"), "duplicate field `match`");
  // The entry has no op, so it fits neither a group nor a field rule. The reason is the general
  // one and does not say which key was missing from which shape.
  EXPECT_EQ(read_error<rules::RuleSet>(R"({"rules":[{"field":"rating"}]})"),
            "data did not match any variant of untagged enum Rule");
  // The group shape is tried first and fails because "some" is no valid match. The field shape is
  // then tried, finds field and op, and skips group as an unknown key. The order of the
  // alternatives in the variant therefore matters when an entry could fit both.
  auto odd = json::from_text<rules::RuleSet>(R"({"rules":[{"group":{"match":"some"},"field":"rating","op":"is"}]})");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(std::holds_alternative<rules::FieldRule>(odd->rules[0].v));
  rules::RuleSet up = *json::from_text<rules::RuleSet>(
      R"({"rules":[{"field":"album","op":"in","value":7},{"field":"Album","op":"in","value":7},{"group":{"rules":[{"field":"album","op":"is","value":7}]}}]})");
  // Turns the operator "in" of an album rule into "is" and keeps its value. The field name is
  // compared exactly, so "Album" keeps "in", and the rule that already says "is" stays as it was.
  up.upgrade();
  EXPECT_EQ(json::to_text(up),
            R"({"match":"all","rules":[{"field":"album","op":"is","value":7},{"field":"Album","op":"in","value":7},)"
            R"({"group":{"match":"all","rules":[{"field":"album","op":"is","value":7}]}}]})");
}

// One op of each kind with its golden text.
struct OpCase {
  Op op;
  // May still contain "$D"; the test passes it through fill before comparing or parsing it.
  std::string text;
};

// Supplies the cases for the round-trip test, which also counts the distinct kinds. A new kind of
// op needs an entry here or that count falls short.
std::vector<OpCase> op_cases() {
  const PhotoId p{3};
  model::Photo small = model::Photo::create(PhotoId{9}, model::DemoSource{2}, "d.jpg", "JPEG", 1, 2, "t");
  query::Filter good;
  good.rating = 4;
  rules::RuleSet set;
  // Gives the filter a rule set, so its ruleSet key is written; a default filter leaves that key
  // out.
  set.rules.push_back(rules::Rule{rules::FieldRule{"album", "is", json::Value(2)}});
  good.rule_set = set;
  keywords::KeywordInfo info;
  // Sets the two keyword fields that are omitted at their defaults, so that both keys and their
  // places in the text are covered.
  info.synonyms = {"Annie"};
  info.new_keywords_inside = true;
  const std::string photo_text =
      R"({"id":9,"source":{"type":"demo","scene":2},"file_name":"d.jpg","kind":"image","format":"JPEG","width":1,)"
      R"("height":2,"file_size":0,"captured":null,"imported":"t","meta":{"camera":"","lens":"","focal_mm":null,)"
      R"("aperture":null,"shutter":"","iso":null,"location":"","city":"","state":"","country":"","gps":null,)"
      R"("title":"","caption":"","alt_text":"","extended_description":"","copyright":"","creator":"",)"
      R"("keywords":[]},"rating":0,"flag":"none","label":null,"develop":$D,"edited":null,"versions":[],)"
      R"("history":[],"deleted":false,"duration":null,"as_shot_wb":null})";
  // SetContent appears twice, because its content_hash is written as null when empty while
  // raw_warning is left out; Relink likewise leaves out an empty format. Repeated ids in an
  // album's photos stay as given, here [1,1], and batches may nest and may be empty. A Windows
  // path holds single backslashes in memory and doubled ones in the JSON.
  return {
      {ops::AddPhoto{small}, R"({"op":"addPhoto","photo":)" + photo_text + "}"},
      {ops::RemovePhoto{p}, R"({"op":"removePhoto","id":3})"},
      {ops::SetRating{p, 5}, R"({"op":"setRating","id":3,"rating":5})"},
      {ops::SetFlag{p, model::Flag::Reject}, R"({"op":"setFlag","id":3,"flag":"reject"})"},
      {ops::SetLabel{p, std::nullopt}, R"({"op":"setLabel","id":3,"label":null})"},
      {ops::SetDevelop{p, model::default_settings(), "Reset", std::nullopt},
       R"({"op":"setDevelop","id":3,"settings":$D,"label":"Reset","edited":null})"},
      {ops::SetMeta{p, model::Meta{}},
       R"({"op":"setMeta","id":3,"meta":{"camera":"","lens":"","focal_mm":null,"aperture":null,"shutter":"","iso":null,)"
       R"("location":"","city":"","state":"","country":"","gps":null,"title":"","caption":"","alt_text":"",)"
       R"("extended_description":"","copyright":"","creator":"","keywords":[]}})"},
      {ops::SetDeleted{p, true}, R"({"op":"setDeleted","id":3,"deleted":true})"},
      {ops::SetLocal{p, false}, R"({"op":"setLocal","id":3,"local":false})"},
      {ops::SetVersions{p, {model::Version{"V", "t", model::default_settings(), false}}},
       R"({"op":"setVersions","id":3,"versions":[{"name":"V","created":"t","settings":$D,"auto":false}]})"},
      {ops::SetHistory{p, {}}, R"({"op":"setHistory","id":3,"history":[]})"},
      {ops::PushHistory{p, model::HistoryStep{"Crop", model::default_settings()}},
       R"({"op":"pushHistory","id":3,"step":{"label":"Crop","settings":$D}})"},
      {ops::SetHistoryCursor{p, 0}, R"({"op":"setHistoryCursor","id":3,"cursor":0})"},
      {ops::AddAlbum{album(4, "Trip", {}, false, {3})},
       R"({"op":"addAlbum","album":{"id":4,"name":"Trip","parent":null,"folder":false,"photos":[3],"cover":null}})"},
      {ops::RemoveAlbum{AlbumId{4}}, R"({"op":"removeAlbum","id":4})"},
      {ops::RenameAlbum{AlbumId{4}, ""}, R"({"op":"renameAlbum","id":4,"name":""})"},
      {ops::MoveAlbum{AlbumId{4}, AlbumId{2}}, R"({"op":"moveAlbum","id":4,"parent":2})"},
      {ops::SetAlbumOrder{AlbumId{4}, std::nullopt}, R"({"op":"setAlbumOrder","id":4,"order":null})"},
      {ops::SetAlbumPhotos{AlbumId{4}, {PhotoId{1}, PhotoId{1}}}, R"({"op":"setAlbumPhotos","id":4,"photos":[1,1]})"},
      {ops::SetAlbumCover{AlbumId{4}, PhotoId{1}}, R"({"op":"setAlbumCover","id":4,"cover":1})"},
      {ops::SetAlbumRules{AlbumId{4}, good},
       R"({"op":"setAlbumRules","id":4,"rules":{"text":"","rating":4,"ratingOp":"atLeast","flag":null,"label":null,)"
       R"("kind":null,"edited":null,"album":null,"deleted":false,"date":null,"libraryFolder":null,"keyword":null,)"
       R"("person":null,"camera":null,"lens":null,"dateFrom":null,"dateTo":null,"imported":null,"importedFrom":null,)"
       R"("merged":null,"folder":null,"subfolders":false,"ruleSet":{"match":"all","rules":[{"field":"album","op":"is","value":2}]}}})"},
      {ops::AddStack{model::Stack{StackId{2}, {PhotoId{1}, PhotoId{2}}, true}},
       R"({"op":"addStack","stack":{"id":2,"photos":[1,2],"collapsed":true}})"},
      {ops::RemoveStack{StackId{2}}, R"({"op":"removeStack","id":2})"},
      {ops::SetStack{StackId{2}, {PhotoId{2}, PhotoId{1}}, false}, R"({"op":"setStack","id":2,"photos":[2,1],"collapsed":false})"},
      {ops::SetCaptured{p, "2024-02-05T10:00:00"}, R"({"op":"setCaptured","id":3,"captured":"2024-02-05T10:00:00"})"},
      {ops::SetAnalysis{p, model::Analysis{0.1f, 1.0f, 7, false}},
       R"({"op":"setAnalysis","id":3,"analysis":{"sharpness":0.1,"clipped":1.0,"group":7,"best":false}})"},
      {ops::SetFile{p, "b.jpg", model::FileSource{"C:\\x\\b.jpg"}},
       R"({"op":"setFile","id":3,"file_name":"b.jpg","source":{"type":"file","path":"C:\\x\\b.jpg"}})"},
      {ops::Relink{p, "b.jpg", model::FileSource{"/b.jpg"}, std::nullopt},
       R"({"op":"relink","id":3,"file_name":"b.jpg","source":{"type":"file","path":"/b.jpg"}})"},
      {ops::SetContent{p, 1, 2, 3, std::nullopt, std::nullopt, std::nullopt},
       R"({"op":"setContent","id":3,"width":1,"height":2,"file_size":3,"content_hash":null})"},
      {ops::SetContent{p, 1, 2, 3, "ab", std::nullopt, "raw data cut short: 1 of 2 bytes"},
       R"({"op":"setContent","id":3,"width":1,"height":2,"file_size":3,"content_hash":"ab","raw_warning":"raw data cut short: 1 of 2 bytes"})"},
      {ops::SetEmbeddedLens{p, std::nullopt}, R"({"op":"setEmbeddedLens","id":3,"lens":null})"},
      {ops::SetAsShotWb{p, std::pair{5200.0, -3.5}}, R"({"op":"setAsShotWb","id":3,"wb":[5200.0,-3.5]})"},
      {ops::SetLabelName{ColorLabel::Yellow, "Later"}, R"({"op":"setLabelName","label":"yellow","name":"Later"})"},
      {ops::SetBrowsed{"/Photos", std::nullopt}, R"({"op":"setBrowsed","folder":"/Photos","at":null})"},
      {ops::SetKeyword{"People|Ann", info},
       R"({"op":"setKeyword","path":"People|Ann","info":{"synonyms":["Annie"],"includeOnExport":true,)"
       R"("exportContaining":true,"exportSynonyms":true,"person":false,"newKeywordsInside":true}})"},
      {ops::SetFolderRecord{"/Photos", folders::FolderRecord{ColorLabel::Red}},
       R"({"op":"setFolderRecord","folder":"/Photos","record":{"label":"red"}})"},
      {ops::Batch{{Op(ops::Batch{{Op(ops::RemovePhoto{p}), Op(ops::Batch{})}})}},
       R"({"op":"batch","ops":[{"op":"batch","ops":[{"op":"removePhoto","id":3},{"op":"batch","ops":[]}]}]})"},
  };
}

TEST(OpJson, GoldenTextOfEveryKindAndBack) {
  // A set, since a kind with two cases must count once.
  std::set<std::size_t> kinds;
  for (const auto& c : op_cases()) {
    kinds.insert(c.op.kind());
    const std::string want = fill(c.text);
    EXPECT_EQ(op_text(c.op), want) << c.op.tag();
    auto back = op_from_text(want);
    ASSERT_TRUE(back) << c.op.tag() << ": " << back.error().message();
    EXPECT_EQ(*back, c.op) << c.op.tag();
    // Parsing first gives a tree with sorted keys, so for setFlag the order becomes flag, id, op.
    // The tag is then no longer first, and the value reader must find it before it can choose the
    // kind.
    auto from_value = op_from_value(*json::parse(want));
    ASSERT_TRUE(from_value) << c.op.tag();
    EXPECT_EQ(*from_value, c.op) << c.op.tag();
  }
  // Fails when the variant gains a kind that has no golden text in op_cases.
  EXPECT_EQ(kinds.size(), Op::kKinds);
}

// Separates what a reader tolerates in an op from what it refuses, then fixes the wording and
// position of errors.
TEST(OpJson, ReadingRules) {
  EXPECT_EQ(op_from_text(R"({"id":3,"op":"removePhoto"})"), Op(ops::RemovePhoto{PhotoId{3}}));
  EXPECT_EQ(op_from_text(R"({"op":"setRating","id":3,"rating":4,"x":{"a":[1]}})"), Op(ops::SetRating{PhotoId{3}, 4}));
  // The label is optional, so a missing key means the same as null, which clears the label. The
  // setDevelop label is a different matter: leaving it out is among the refusals below.
  EXPECT_EQ(op_from_text(R"({"op":"setLabel","id":3})"), op_from_text(R"({"op":"setLabel","id":3,"label":null})"));
  EXPECT_EQ(op_from_text(R"({"op":"setDevelop","id":3,"settings":{},"label":"x"})")->get_if<ops::SetDevelop>()->edited,
            std::nullopt);
  EXPECT_EQ(op_from_text(R"({"op":"batch","ops":[]})"), Op(ops::Batch{}));
  EXPECT_EQ(op_from_text(R"({"op":"relink","id":3,"file_name":"a","source":{"type":"demo","scene":1},"format":null})"),
            Op(ops::Relink{PhotoId{3}, "a", model::DemoSource{1}, std::nullopt}));
  EXPECT_EQ(op_from_text(R"({"op":"setAsShotWb","id":3,"wb":[5000,2]})"), Op(ops::SetAsShotWb{PhotoId{3}, std::pair{5000.0, 2.0}}));
  // Tags are matched exactly and must be present once; numbers must be whole, in range and not
  // quoted; a stack change must say whether it is collapsed. Ops have no array form, unlike the
  // records, neither at the top nor inside a batch.
  for (const char* bad : {R"({"op":"SetRating","id":3,"rating":4})", R"({"op":"set_rating","id":3,"rating":4})",
                          R"({"id":3,"rating":4})", R"({"op":"setRating","op":"setRating","id":3,"rating":4})",
                          R"({"op":"setRating","id":3,"rating":256})", R"({"op":"setRating","id":3,"rating":-1})",
                          R"({"op":"setRating","id":3,"rating":4.0})", R"({"op":"setDevelop","id":3,"settings":{}})",
                          R"({"op":"setStack","id":2,"photos":[1,2]})", R"({"op":"removePhoto","id":3,"id":3})",
                          R"({"op":"setAsShotWb","id":3,"wb":[1]})", R"({"op":"batch","ops":[{"op":"nope"}]})",
                          R"({"op":"removePhoto","id":"3"})", R"(["removePhoto",3])",
                          R"({"op":"batch","ops":[["removePhoto",3]]})"})
    EXPECT_FALSE(op_from_text(bad)) << bad;

  // Errors inside an op's records keep their place in the text, as every
  // log line is written with the tag first.
  const struct {
    const char* text;
    // Holds the complete message() including the position. Columns count from 1 over the whole
    // line, even inside nested records: the value 9000 ends at column 59 and the second "op" key
    // at column 31. The array is refused before a character is taken, hence column 0.
    const char* message;
  } located[] = {
      {R"({"op":"setDevelop","id":3,"settings":{"light":{"exposure":"x"}},"label":"x"})",
       "invalid type: string \"x\", expected f64 at line 1 column 61"},
      {R"({"op":"batch","ops":[{"op":"setRating","id":3,"rating":9000}]})",
       "invalid value: integer `9000`, expected u8 at line 1 column 59"},
      {R"({"op":"removePhoto","id":3,"op":"removePhoto"})", "duplicate field `op` at line 1 column 31"},
      {R"(["removePhoto",3])", "invalid type: sequence, expected internally tagged enum Op at line 1 column 0"},
  };
  for (const auto& l : located) {
    auto r = op_from_text(l.text);
    // Stops here on an unexpected success, because asking for the error of a successful result is
    // not allowed.
    ASSERT_FALSE(r) << l.text;
    EXPECT_EQ(r.error().message(), l.message) << l.text;
  }
}

TEST(SnapshotJson, EmptyAndPopulatedCatalogs) {
  // The two maps and the three counters are written even for an empty catalog; the other maps are
  // left out.
  EXPECT_EQ(Catalog().to_snapshot(), R"({"photos":{},"albums":{},"next_photo":1,"next_album":1,"next_stack":1})");

  Catalog c;
  // Ids go in out of order, and the snapshot must list them by number as 2, 9, 10. Sorting the
  // keys as text would put "10" first.
  for (std::uint64_t id : {10, 2, 9}) {
    model::Photo p = model::Photo::create(PhotoId{id}, model::DemoSource{1}, "d.jpg", "JPEG", 1, 1, "t");
    must(c, ops::AddPhoto{p});
  }
  must(c, ops::AddAlbum{album(3, "A", {}, false, {2})});
  must(c, ops::AddStack{model::Stack{StackId{1}, {PhotoId{2}, PhotoId{9}}}});
  // Purple is added before red, yet red is written first. That is neither the order of insertion
  // nor the alphabetical one, so the names follow the order of the colour enum.
  must(c, ops::SetLabelName{ColorLabel::Purple, "Last"});
  must(c, ops::SetLabelName{ColorLabel::Red, "First"});
  must(c, ops::SetBrowsed{"/B", "t2"});
  // The entry is stored under the lower-case key "zoo", while its path keeps the spelling "Zoo".
  must(c, ops::SetKeyword{"Zoo", keywords::KeywordInfo{}});
  must(c, ops::SetFolderRecord{"/F", folders::FolderRecord{}});
  std::string photo_text;
  // Builds the photo part in the expected order with each photo's own text, so this test fixes the
  // object around the photos and leaves their inner form to the photo tests.
  for (std::uint64_t id : {2, 9, 10}) {
    if (!photo_text.empty()) photo_text += ",";
    photo_text += "\"" + std::to_string(id) + "\":" + json::to_text(*c.photo(PhotoId{id}));
  }
  // The counters have moved past the highest ids used: photo 10 gives 11, album 3 gives 4, stack 1
  // gives 2. The empty folder record still keeps its entry, written as {}.
  const std::string want = "{\"photos\":{" + photo_text +
                           R"(},"albums":{"3":{"id":3,"name":"A","parent":null,"folder":false,"photos":[2],"cover":null}},)"
                           R"("next_photo":11,"next_album":4,"stacks":{"1":{"id":1,"photos":[2,9],"collapsed":false}},)"
                           R"("next_stack":2,"label_names":{"red":"First","purple":"Last"},"browsed":{"/B":"t2"},)"
                           R"("keyword_list":{"zoo":{"path":"Zoo","info":{"includeOnExport":true,"exportContaining":true,)"
                           R"("exportSynonyms":true,"person":false}}},"folder_records":{"/F":{}}})";
  const std::string text = c.to_snapshot();
  EXPECT_EQ(text, want);
  std::ostringstream stream;
  // The stream path must produce the same bytes as the string path, so a snapshot can be written
  // straight to a stream.
  ASSERT_TRUE(write_catalog(stream, c));
  EXPECT_EQ(stream.str(), text);

  auto back = catalog_from_text(text);
  ASSERT_TRUE(back) << back.error().message();
  // Compared before repair is called, so the match shows what the reader alone restored.
  EXPECT_EQ(back->to_snapshot(), text);
  EXPECT_EQ(back->revision(), 0u);
  // An empty result means that repair found nothing to change in a catalog that was written and
  // read back.
  EXPECT_TRUE(back->repair().empty());
  auto from_value = catalog_from_value(*json::parse(text));
  ASSERT_TRUE(from_value);
  // The tree's sorted keys leave no mark: reading it and writing again restores the declared
  // order.
  EXPECT_EQ(from_value->to_snapshot(), text);
}

// Covers snapshots with missing, reordered, unknown, malformed and repeated entries.
TEST(SnapshotJson, ReadingRules) {
  auto lean = catalog_from_text(R"({"albums":{},"photos":{},"next_album":1,"next_photo":1,"extra":[{"x":1}]})");
  ASSERT_TRUE(lean) << lean.error().message();
  // A missing next_stack reads as 0, not as the 1 of a new catalog, and is written back as 0. Code
  // that hands out stack ids after a bare read has to allow for this.
  EXPECT_EQ(lean->next_stack(), 0u);
  EXPECT_TRUE(lean->stacks().empty());
  EXPECT_EQ(lean->to_snapshot(), R"({"photos":{},"albums":{},"next_photo":1,"next_album":1,"next_stack":0})");
  EXPECT_EQ(catalog_from_text(R"({"photos":{},"albums":{},"next_photo":1})").error().reason(), "missing field `next_album`");
  // Map keys are checked as strictly as values: label names by exact case, ids as unsigned
  // numbers, so "x" and "-1" fail. A bad record inside a map, such as the album without a name,
  // refuses the whole snapshot.
  for (const char* bad : {R"({"photos":{},"albums":{},"next_photo":1,"next_album":1,"label_names":{"Red":"x"}})",
                          R"({"photos":{"x":{}},"albums":{},"next_photo":1,"next_album":1})",
                          R"({"photos":{},"albums":{"-1":{"id":1,"name":"a"}},"next_photo":1,"next_album":1})",
                          R"({"photos":{},"albums":{},"next_photo":1,"next_album":1,"next_album":2})",
                          R"({"photos":{},"albums":{"1":{"id":1}},"next_photo":1,"next_album":1})"})
    EXPECT_FALSE(catalog_from_text(bad)) << bad;
  // A later entry under a repeated key replaces the earlier one.
  auto twice = catalog_from_text(
      R"({"photos":{},"albums":{"1":{"id":1,"name":"a"},"1":{"id":1,"name":"b"}},"next_photo":1,"next_album":2})");
  ASSERT_TRUE(twice);
  // This leniency holds for map entries only. A repeated key of the catalog object itself, such as
  // next_album in the list above, is refused.
  EXPECT_EQ(twice->album(AlbumId{1})->name, "b");
}

}  // namespace
}  // namespace catalog
