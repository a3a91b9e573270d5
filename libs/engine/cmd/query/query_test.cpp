// The query family through Session::execute: paging, the photo summary,
// the target photo rule, the session's state, statistics, the album tree
// and the journal.
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "catalog/json_forms.hpp"
#include "engine/cmd/query/query.hpp"
#include "engine/session/memory.hpp"
#include "gpu/gpu.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace query_test {

using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;

// Ids in the order of the page. A failed result must be ruled out first, since the members are
// dereferenced unchecked.
std::vector<std::uint64_t> ids_of(const json::Value& result) {
  std::vector<std::uint64_t> out;
  for (const auto& p : result.find("photos")->as_array()) out.push_back(*p.find("id")->unsigned_integer());
  return out;
}

TEST(Query, PagesOfTheViewOrOfAnyFilter) {
  auto s = engine::testing::session_with(5);
  // Photo 5 exists but is local, which keeps it out of the view and of the filtered queries alike:
  // the totals below are 4, not 5.
  catalog::testing::must(s.catalog, ops::SetLocal{P(5), true});
  struct Case {
    const char* params;
    std::vector<std::uint64_t> ids;
    std::uint64_t total;
  };
  // Offset 4 is just past the last id and 99 far past it; both give an empty page with the total
  // kept. Newest first is the view's order, while a given sort replaces it: by name, offset 2 of
  // 1, 2, 3, 4 leaves 3 and 4.
  const Case cases[] = {
      {"{}", {4, 3, 2, 1}, 4},  // the view: newest capture first, the local photo left out
      {R"({"offset":1,"limit":2})", {3, 2}, 4},
      {R"({"offset":4})", {}, 4},
      {R"({"offset":99})", {}, 4},
      {R"({"limit":0})", {}, 4},
      {R"({"sort":{"key":"fileName","ascending":true},"offset":2})", {3, 4}, 4},
      {R"({"filter":{"rating":0,"ratingOp":"atLeast"},"sort":{"key":"fileName","ascending":true},"limit":1})", {1}, 4},
  };
  for (const auto& c : cases) {
    auto r = s.execute("catalog.query", j(c.params));
    ASSERT_TRUE(r) << c.params << ": " << r.error().message();
    EXPECT_EQ(ids_of(*r), c.ids) << c.params;
    EXPECT_EQ(r->find("total")->unsigned_integer(), c.total) << c.params;
  }
  // Pages are counted in whole numbers.
  for (const char* params : {R"({"offset":5.0})", R"({"offset":-1})", R"({"limit":"10"})", R"({"limit":-1})"}) {
    // These fail in Session::execute although count_param alone would fall back to the default.
    // Only the end of the message is compared, as the words before it differ by parameter.
    auto r = s.execute("catalog.query", j(params));
    ASSERT_FALSE(r) << params;
    EXPECT_TRUE(r.error().message().ends_with("must be a whole number \u2265 0")) << r.error().message();
  }
  // A filter or sort that does not read fails the whole command.
  for (const char* p : {R"({"filter":null})", R"({"sort":{"key":"nonsense"}})", R"({"filter":3})"}) {
    // A null filter is a filter that cannot be read, not an absent one.
    auto r = s.execute("catalog.query", j(p));
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().message().starts_with("invalid parameters for `catalog.query`: ")) << r.error().message();
  }
  // A key the query does not know is refused by name: a typo never selects
  // the whole library.
  const std::pair<const char*, const char*> unknown[] = {
      {R"({"filter":{"ratng":5}})", "unknown filter key `ratng`"},
      {R"({"filter":{"rating":5,"ratingOp":"exactly","Camera":"X"}})", "unknown filter key `Camera`"},
      {R"({"sort":{"key":"fileName","ascend":true}})", "unknown sort key `ascend`"},
      {R"({"rating":5})", "unknown parameter `rating` (one of filter, sort, offset, limit)"},
  };
  for (auto [p, why] : unknown) {
    auto r = s.execute("catalog.query", j(p));
    ASSERT_FALSE(r) << p;
    // The whole text is compared so that the refused key is known to be named, the misplaced
    // top-level rating included.
    EXPECT_EQ(r.error().message(), std::string("invalid parameters for `catalog.query`: ") + why) << p;
  }
  // A stored filter keeps its reading: unknown keys there are passed over.
  auto stored = json::from_value<catalog::query::Filter>(j(R"({"ratng":5,"rating":2})"));
  // The key ratng is skipped and rating still read, which is why the query handler has to look for
  // unknown keys itself.
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->rating, 2);
  // The sort alone queries the whole catalog, not the view.
  ASSERT_TRUE(s.execute("library.filter", j(R"({"rating":5,"ratingOp":"exactly"})")));
  EXPECT_EQ(s.execute("catalog.query", j("{}"))->find("total")->unsigned_integer(), 0u);
  EXPECT_EQ(s.execute("catalog.query", j(R"({"sort":{"key":"fileName","ascending":true}})"))->find("total")->unsigned_integer(), 4u);
}

TEST(Query, TheSummaryOfAPhoto) {
  auto s = engine::testing::session_with(2);
  // The copy fills the copy, label and preview fields that photo 1 leaves unset, so the two texts
  // show them as values and as null.
  auto copy = catalog::testing::photo(3);
  copy.copy_of = P(1);
  copy.copy_name = "Copy 1";
  copy.label = catalog::model::ColorLabel::Blue;
  copy.flag = catalog::model::Flag::Reject;
  copy.rating = 4;
  copy.meta.keywords = {"b", "a"};
  copy.meta.camera = "FUJIFILM X-T5";
  copy.meta.make = "FUJIFILM";
  copy.meta.model = "X-T5";
  copy.meta.title = "Dusk";
  copy.preview_only = "the raw's data cannot be decoded";
  catalog::testing::must(s.catalog, ops::AddPhoto{copy});
  EXPECT_EQ(json::to_text(cmd::query::photo_summary(*s.catalog.photo(P(3)))),
            R"({"camera":"FUJIFILM X-T5","captured":"2024-02-04T10:00:00","copy":1,"copyName":"Copy 1","deleted":false,)"
            R"("edited":false,"fileName":"IMG_3.JPG","flag":"reject","format":"JPG","height":4000,"id":3,)"
            R"("keywords":["b","a"],"kind":"image","label":"blue","make":"FUJIFILM","model":"X-T5",)"
            R"("previewOnly":"the raw's data cannot be decoded","rating":4,"title":"Dusk","width":6000})");
  EXPECT_EQ(json::to_text(cmd::query::photo_summary(*s.catalog.photo(P(1)))),
            R"({"camera":"","captured":"2024-02-02T10:00:00","copy":null,"copyName":null,"deleted":false,)"
            R"("edited":false,"fileName":"IMG_1.JPG","flag":"none","format":"JPG","height":4000,"id":1,)"
            R"("keywords":[],"kind":"image","label":null,"make":"","model":"","previewOnly":null,"rating":0,)"
            R"("title":"","width":6000})");
}

TEST(Query, TheTargetPhoto) {
  auto s = engine::testing::session_with(3);
  struct Case {
    const char* params;
    bool active;
    std::optional<std::uint64_t> id;
    const char* error;
  };
  // Id 0 is a whole number, so it fails as unknown even with photo 3 active. "12" and 2.0 are not
  // written as whole numbers and are passed over in favour of photo 3; -1 is passed over too, and
  // with nothing active ends in "no photo".
  const Case cases[] = {
      {R"({"id":2})", false, 2, ""},
      {R"({"id":0})", true, std::nullopt, "no such photo 0"},
      {R"({"id":"12"})", true, 3, ""},
      {R"({"id":2.0})", true, 3, ""},
      {R"({"id":-1})", false, std::nullopt, "no photo"},
      {"{}", false, std::nullopt, "no photo"},
      {"null", true, 3, ""},
  };
  for (const auto& c : cases) {
    s.selection = c.active ? view::Selection::single(P(3)) : view::Selection{};
    // Called directly rather than through Session::execute, so the params reach photo_arg
    // unchecked.
    auto got = cmd::query::photo_arg(s, j(c.params), "photo.inspect");
    if (c.id) {
      ASSERT_TRUE(got) << c.params;
      EXPECT_EQ(got->value, *c.id) << c.params;
    } else {
      ASSERT_FALSE(got) << c.params;
      EXPECT_EQ(got.error().message(), std::string("invalid parameters for `photo.inspect`: ") + c.error);
    }
  }
}

TEST(Query, TheSessionsState) {
  auto s = engine::testing::session_with(3);
  // Filter and sort are spelled by serializing default ones, so the expected text follows when
  // those types gain a field.
  EXPECT_EQ(json::to_text(*s.execute("library.state", j("{}"))),
            R"({"activeMask":null,"activeSpot":null,"clipboard":false,"filter":)" +
                json::to_text(json::to_value(catalog::query::Filter{})) +
                R"(,"libraryFolder":null,"redo":null,"selection":{"active":null,"ids":[]},"sort":)" +
                json::to_text(json::to_value(catalog::query::Sort{})) +
                R"(,"source":{"kind":"all"},"sourceLabel":"All Photos","undo":null,"visibleCount":3})");
  s.selection = view::Selection::single(P(1));
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"rating":3})")));
  // Selecting adds no undo step: the label stays "Set Rating" afterwards, while the selection
  // moves to photo 2 and makes it active.
  ASSERT_TRUE(s.execute("library.select", j(R"({"ids":[2]})")));
  // The label falls back to a plain "Album" when the id finds no album, and the query still
  // succeeds.
  s.source = view::LibrarySource::album_of(catalog::model::AlbumId{9});  // an album that is gone
  auto r = s.execute("library.state", j("{}"));
  EXPECT_EQ(json::to_text(*r->find("undo")), R"("Set Rating")");
  EXPECT_EQ(json::to_text(*r->find("selection")), R"({"active":2,"ids":[2]})");
  EXPECT_EQ(json::to_text(*r->find("sourceLabel")), R"("Album")");
  s.source = view::LibrarySource::of(view::LibrarySource::Kind::LibraryFolder);
  // Kind and path are set together, since library_state reports the folder only when both are
  // present. The label keeps the last two parts of this path: 2024/Trip.
  s.library_folder = "/Volumes/Card/2024/Trip";
  r = s.execute("library.state", j("{}"));
  EXPECT_EQ(json::to_text(*r->find("sourceLabel")), R"("2024/Trip")");
  EXPECT_EQ(json::to_text(*r->find("libraryFolder")), R"("/Volumes/Card/2024/Trip")");
}

TEST(Query, Statistics) {
  Session empty;
  EXPECT_EQ(json::to_text(*empty.execute("catalog.stats", j("{}"))),
            R"({"albums":0,"byDate":[],"deleted":0,"edited":0,"keywords":[],"photos":0,"picks":0,"rejects":0})");
  auto s = engine::testing::session_with(4);
  // Photo 4 is made both local and deleted to show the order of the checks in catalog_stats:
  // deleted photos are counted before local ones are skipped.
  catalog::testing::must(s.catalog, ops::SetLocal{P(4), true});
  catalog::testing::must(s.catalog, ops::SetDeleted{P(4), true});  // counted in `deleted` only
  catalog::testing::must(s.catalog, ops::SetFlag{P(1), catalog::model::Flag::Pick});
  catalog::testing::must(s.catalog, ops::SetFlag{P(2), catalog::model::Flag::Reject});
  auto undated = catalog::testing::photo(5);
  undated.captured = "2024-02";  // too short for a date group
  // No other photo has keywords, so these counts come from one photo: case tells keywords apart
  // and a repeat counts again.
  undated.meta.keywords = {"Dog", "dog", "Dog"};
  catalog::testing::must(s.catalog, ops::AddPhoto{undated});
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(1, "Trip")});
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(2, "Folder", {}, true)});
  auto r = s.execute("catalog.stats", j("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("photos")->unsigned_integer(), 4u);
  EXPECT_EQ(r->find("deleted")->unsigned_integer(), 1u);
  EXPECT_EQ(r->find("picks")->unsigned_integer(), 1u);
  EXPECT_EQ(r->find("rejects")->unsigned_integer(), 1u);
  EXPECT_EQ(r->find("albums")->unsigned_integer(), 1u);
  EXPECT_EQ(json::to_text(*r->find("keywords")), R"([["Dog",2],["dog",1]])");
  const auto& years = r->find("byDate")->as_array();
  ASSERT_EQ(years.size(), 1u);
  // Photos 1, 2 and 3. Photo 5 is counted in photos but has no date group, so the groups need not
  // add up to that number.
  EXPECT_EQ(years[0].find("count")->unsigned_integer(), 3u);
}

TEST(Query, TheAlbumTree) {
  Session s;
  s.catalog = catalog::testing::sample();
  auto r = s.execute("albums.list", j("{}"));
  ASSERT_TRUE(r);
  const auto& top = r->as_array();
  ASSERT_EQ(top.size(), 3u);  // 1, 2 (holding 3), 4
  // The exact text shows that a plain album carries no smart, rules or problems key.
  EXPECT_EQ(json::to_text(top[0]), R"({"children":[],"count":2,"cover":1,"folder":false,"id":1,"name":"Trip"})");
  EXPECT_EQ(json::to_text(*top[1].find("children")),
            R"([{"children":[],"count":1,"cover":null,"folder":false,"id":3,"name":"Inside"}])");
  EXPECT_TRUE(top[1].find("folder")->as_bool());
  EXPECT_TRUE(top[2].find("smart")->as_bool());
  EXPECT_EQ(top[2].find("count")->unsigned_integer(), 1u);
  EXPECT_TRUE(top[2].find("rules")->is_object());
  EXPECT_TRUE(top[2].find("rulesText")->is_string());
  EXPECT_TRUE(top[2].find("problems")->is_array());

  // A chain of 70 albums: 64 levels below the top one are listed.
  Session deep;
  for (std::uint64_t i = 1; i <= 70; ++i) {
    catalog::testing::must(deep.catalog, ops::AddAlbum{catalog::testing::album(
                                             i, "A" + std::to_string(i), i == 1 ? std::nullopt : std::optional(i - 1), true)});
  }
  auto tree = deep.execute("albums.list", j("{}"));
  const json::Value* node = &tree->as_array().at(0);
  std::uint64_t levels = 0;
  // Follows the only child at each level. A1 has depth 0 and A65, at depth 64, is shown without
  // children, so the walk takes 64 steps and A66 to A70 are not listed.
  while (!node->find("children")->as_array().empty()) {
    node = &node->find("children")->as_array()[0];
    ++levels;
  }
  EXPECT_EQ(levels, 64u);
}

TEST(Query, TheJournal) {
  auto s = engine::testing::session_with(2);
  s.selection = view::Selection::single(P(1));
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[1],"rating":3})")));
  ASSERT_TRUE(s.execute("catalog.stats", j("{}")));  // queries are never journaled
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[2],"rating":1})")));
  struct Case {
    const char* params;
    std::size_t n;
  };
  // Limit 1 keeps the newest entry, so the last row is the same for both non-empty cases; with
  // limit 0 there is no last row to read.
  for (const Case& c : {Case{"{}", 2}, Case{R"({"limit":1})", 1}, Case{R"({"limit":0})", 0}}) {
    auto r = s.execute("journal.list", j(c.params));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->as_array().size(), c.n) << c.params;
    if (c.n > 0) {
      EXPECT_EQ(json::to_text(r->as_array().back()), R"({"command":"photo.rate","params":{"ids":[2],"rating":1}})");
    }
  }
  // The handler itself would take 100 for these; the refusal comes from Session::execute and names
  // the parameter.
  for (const char* params : {R"({"limit":-5})", R"({"limit":"3"})"}) {
    EXPECT_EQ(s.execute("journal.list", j(params)).error().message(),
              "invalid parameters for `journal.list`: `limit` must be a whole number \u2265 0");
  }
}

}  // namespace query_test
}  // namespace engine

namespace engine {
namespace query_photo_test {

using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;

TEST(QueryPhoto, InspectAddsAlbumsHistoryAndStack) {
  Session s;
  s.catalog = catalog::testing::sample();
  auto three = s.execute("photo.inspect", j(R"({"id":3})"));
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(json::to_text(*three->find("albums")), "[3]");
  // Photo 3 comes first in stack 1, hence position 0.
  EXPECT_EQ(json::to_text(*three->find("stack")), R"({"collapsed":false,"id":1,"photos":[3,4],"position":0})");
  // Inspect uses the stored form's file_name, where photo_summary writes fileName; the two are not
  // interchangeable.
  EXPECT_EQ(three->find("file_name")->as_string(), "IMG_3.JPG");  // the stored record, as stored
  auto six = s.execute("photo.inspect", j(R"({"id":6})"));
  EXPECT_EQ(json::to_text(*six->find("albums")), "[]");
  // Outside a stack the key is missing, not null.
  EXPECT_FALSE(six->find("stack"));
  auto five = s.execute("photo.inspect", j(R"({"id":5})"));
  EXPECT_EQ(json::to_text(*five->find("albums")), "[4]");  // the smart album's rules pass it

  auto stepped = *s.catalog.photo(P(6));
  stepped.history = {{"Exposure"}, {"Contrast"}, {"Crop"}};
  stepped.history_cursor = 0;  // the labels come oldest first whatever the cursor
  catalog::testing::must(s.catalog, ops::RemovePhoto{P(6)});
  catalog::testing::must(s.catalog, ops::AddPhoto{stepped});
  s.selection = view::Selection::single(P(6));
  EXPECT_EQ(json::to_text(*s.execute("photo.inspect", j("{}"))->find("history")), R"(["Exposure","Contrast","Crop"])");
}

TEST(QueryPhoto, AllMetadataOfAFileItsSidecarAndADemoPhoto) {
  base::testing::TempDir t;
  // A JPEG holding only an XMP packet, and a sidecar that wins over it.
  auto packet = [](const std::string& body) {
    // Wraps properties in a packet that declares the dc, xmp and zv prefixes, without which the
    // bodies below would not be valid namespaced XML.
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
           R"(<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/")"
           R"( xmlns:zv="http://ns.kessimbra.com/zv/1.0/">)" +
           body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
  };
  const std::string embedded = packet(R"(<xmp:Rating>2</xmp:Rating>)");
  std::string jpeg = "\xFF\xD8\xFF\xE1";
  // The zero byte ends the header and is added as a char, because a string built from a literal
  // stops at the first zero. header.size() therefore counts it.
  const std::string header = std::string("http://ns.adobe.com/xap/1.0/") + '\0';
  // The segment length counts its own two bytes and is written high byte first, so it has to
  // follow any change to the packet.
  const std::size_t len = 2 + header.size() + embedded.size();
  jpeg += static_cast<char>(len >> 8);
  jpeg += static_cast<char>(len & 0xFF);
  jpeg += header + embedded + "\xFF\xD9";
  base::testing::write_file(t / "a.jpg", jpeg);
  base::testing::write_file(t / "b.jpg", jpeg);
  // The same base name makes this the sidecar of b.jpg; a.jpg has none and shows its embedded
  // packet.
  base::testing::write_file(
      t / "b.xmp", packet(R"(<dc:subject><rdf:Bag><rdf:li>dog</rdf:li><rdf:li>cat</rdf:li></rdf:Bag></dc:subject>)"
                          R"(<zv:settings>{}</zv:settings><xmp:Rating>5</xmp:Rating>)"));
  Session s;
  catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(1, (t / "a.jpg").string())});
  catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(2, (t / "b.jpg").string())});
  catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(3, (t / "gone.jpg").string())});
  auto demo = catalog::testing::photo(4);
  demo.source = catalog::model::DemoSource{1};
  catalog::testing::must(s.catalog, ops::AddPhoto{demo});

  auto a = s.execute("photo.allMetadata", j(R"({"id":1})"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(json::to_text(*a), R"({"exif":[],"xmp":[{"name":"xmp:Rating","value":"2"}]})");
  auto b = s.execute("photo.allMetadata", j(R"({"id":2})"));
  ASSERT_TRUE(b);
  // Rating is the sidecar's 5, not the embedded 2. The bag's values are joined with a semicolon
  // and a space, and zv:settings is left out because metadata_of skips that prefix.
  EXPECT_EQ(json::to_text(*b->find("xmp")),
            R"([{"name":"dc:subject","value":"dog; cat"},{"name":"xmp:Rating","value":"5"}])");
  auto gone = s.execute("photo.allMetadata", j(R"({"id":3})"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "invalid parameters for `photo.allMetadata`: " + (t / "gone.jpg").string() +
                                        ": No such file or directory");
  // A photo without a file succeeds with empty lists and a note, unlike photo 3, whose file is
  // missing.
  EXPECT_EQ(json::to_text(*s.execute("photo.allMetadata", j(R"({"id":4})"))),
            R"({"exif":[],"note":"a generated demo photo has no file","xmp":[]})");
}

}  // namespace query_photo_test
}  // namespace engine

namespace engine {
namespace query_memory_test {

using engine::testing::j;

TEST(QueryMemory, TheBudgetAndItsReport) {
  // The budget belongs to the process, not to the session, so it is kept here and put back at the
  // end for the tests that follow.
  const std::uint64_t before = memory::budget();
  Session s;
  struct Case {
    const char* params;
    std::uint64_t budget;  // 0: refused, the budget unchanged
    std::uint64_t cache;
  };
  // The cache gets half of the budget: 100.5 MiB is 105381888 bytes, half of it 52690944. 63.9 and
  // 1048577 lie just outside the range.
  const Case cases[] = {
      {R"({"mb":64})", 67108864, 33554432},
      {R"({"mb":2048})", 2147483648, 1073741824},
      {R"({"mb":100.5})", 105381888, 52690944},
      {R"({"mb":63.9})", 0, 0},
      {R"({"mb":1048577})", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = s.execute("app.memoryBudget", j(c.params));
    if (c.budget == 0) {
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error().message(), "invalid parameters for `app.memoryBudget`: mb must be 64..1048576");
      continue;
    }
    ASSERT_TRUE(r) << c.params;
    EXPECT_EQ(r->find("budget")->unsigned_integer(), c.budget) << c.params;
    EXPECT_EQ(r->find("cacheBudget")->unsigned_integer(), c.cache) << c.params;
  }
  // The refused calls came after 100.5, so that budget is still in force.
  EXPECT_EQ(memory::budget(), 105381888u);
  EXPECT_EQ(s.execute("app.memoryBudget", j(R"({"mb":"512"})")).error().message(),
            "invalid parameters for `app.memoryBudget`: `mb` must be a number");
  EXPECT_EQ(memory::budget(), 105381888u);
  auto report = s.execute("library.memory", j("{}"));
  ASSERT_TRUE(report);
  std::vector<std::string> keys;
  // The heap key is in the list whether or not the heap is measured, because report() adds it as
  // null.
  for (const auto& m : report->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"budget", "cacheBudget", "engineBytes", "fullSource", "gpu", "heap",
                                            "previewSources", "rendered", "thumbSources", "workBytes", "workLimit"}));
  ASSERT_TRUE(s.execute("app.memoryBudget", j(R"({"mb":)" + std::to_string(before / 1048576) + "}")));
}

TEST(QueryMemory, TheGpuSwitch) {
  Session s;
  auto off = s.execute("app.gpu", j(R"({"enabled":false})"));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->find("enabled")->as_bool());
  // Follows from the switch, so it holds on machines with and without a GPU.
  EXPECT_FALSE(off->find("available")->as_bool());
  // The text ends in a parenthesis and a quote, which would close a plain raw string early, hence
  // the x delimiter.
  EXPECT_EQ(json::to_text(*off->find("reason")), R"x("disabled by the GPU rendering preference (app.gpu)")x");
  EXPECT_EQ(s.execute("app.gpu", j(R"({"enabled":"no"})")).error().message(),
            "invalid parameters for `app.gpu`: `enabled` must be true or false");
  // Params without enabled only read the state, which shows that the refused "no" changed nothing.
  auto unchanged = s.execute("app.gpu", j("{}"));
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->find("enabled")->as_bool());
  std::vector<std::string> keys;
  for (const auto& m : unchanged->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"adapter", "available", "enabled", "lastFallback", "reason"}));
  // The switch is process-wide and would stay off for later tests.
  gpu::set_enabled(true);
}

}  // namespace query_memory_test
}  // namespace engine
