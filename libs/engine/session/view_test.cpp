/*
 * Exercises the view records and the filter chips on small catalogs built in memory. The records
 * are read from and written to JSON text, so both the accepted forms and the refusals are pinned
 * down, and the selection operations run on plain vectors of ids. Source filters, labels and the
 * Recently Added window need a catalog, since album names and import times come from there. The
 * chip tests compare each label, and for chosen cases the JSON patch that takes that condition off
 * again.
 */
#include "engine/session/view.hpp"

#include <gtest/gtest.h>

#include "catalog/json_forms.hpp"
#include "catalog/testing.hpp"
#include "engine/session/chips.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace {

using engine::testing::j;
using engine::testing::P;
using namespace engine::view;
using Kind = LibrarySource::Kind;

TEST(LibrarySource, JsonFormsRoundTripAndRefusals) {
  EXPECT_EQ(json::to_text(LibrarySource::album_of(catalog::model::AlbumId{12})), R"({"kind":"album","id":12})");
  EXPECT_EQ(json::to_text(LibrarySource::of(Kind::RecentlyAdded)), R"({"kind":"recentlyAdded"})");

  // Gives the value or the error, so one helper serves the accepted forms and the refusals.
  auto read = [](const char* text) { return json::from_text<LibrarySource>(text); };
  // A null id counts as no id for a kind without data, while a number there is refused further
  // down.
  EXPECT_EQ(read(R"({"kind":"picks","id":null})").value(), LibrarySource::of(Kind::Picks));
  // The keys may come in either order, and an unknown key is skipped together with its nested
  // value.
  EXPECT_EQ(read(R"({"id":4,"kind":"album","other":[1]})").value(),
            LibrarySource::album_of(catalog::model::AlbumId{4}));
  // The positional form is the kind, then the id; a kind without data takes one element.
  EXPECT_EQ(read(R"(["album",7])").value(), LibrarySource::album_of(catalog::model::AlbumId{7}));
  EXPECT_EQ(read(R"(["libraryFolder"])").value(), LibrarySource::of(Kind::LibraryFolder));

  EXPECT_FALSE(read(R"({"kind":"picks","id":3})").has_value());
  // rfind from position 0 can match only at the start, so a result of 0 means the message begins
  // with this text; what follows it is left open.
  EXPECT_EQ(read(R"({"kind":"album"})").error().message().rfind("missing field `id`", 0), 0u);
  EXPECT_EQ(read(R"({"id":1})").error().message().rfind("missing field `kind`", 0), 0u);
  // A repeated key is refused even when both values agree.
  EXPECT_EQ(read(R"({"kind":"all","kind":"all"})").error().message().rfind("duplicate field `kind`", 0), 0u);
  EXPECT_EQ(read(R"({"kind":"album","id":1,"id":2})").error().message().rfind("duplicate field `id`", 0), 0u);
  EXPECT_FALSE(read(R"({"kind":"album","id":-1})").has_value());
  // Kind names are case-sensitive: "Album" is the spelling of debug_text, not of the JSON form.
  // The message quotes the refused name and lists the known ones.
  auto unknown = read(R"({"kind":"Album","id":1})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message().find("unknown variant `Album`"), std::string::npos);
  EXPECT_NE(unknown.error().message().find("`libraryFolder`"), std::string::npos);
  // Album is left out because of() would give it a default id; its JSON form is checked above.
  for (auto k : {Kind::All, Kind::RecentlyAdded, Kind::RecentlyDeleted, Kind::Picks, Kind::Folder, Kind::Missing,
                 Kind::LibraryFolder}) {
    auto back = json::from_text<LibrarySource>(json::to_text(LibrarySource::of(k)));
    EXPECT_EQ(back.value(), LibrarySource::of(k));
  }
}

TEST(LibrarySource, LabelsAndEquality) {
  auto c = catalog::testing::sample();
  EXPECT_EQ(LibrarySource::of(Kind::All).label(c), "All Photos");
  EXPECT_EQ(LibrarySource::of(Kind::RecentlyAdded).label(c), "Recently Added");
  EXPECT_EQ(LibrarySource::album_of(catalog::model::AlbumId{1}).label(c), "Trip");
  // An album the catalog cannot find gets the generic label instead of an error.
  EXPECT_EQ(LibrarySource::album_of(catalog::model::AlbumId{99}).label(c), "Album");
  EXPECT_EQ(LibrarySource::of(Kind::RecentlyDeleted).label(c), "Recently Deleted");
  EXPECT_EQ(LibrarySource::of(Kind::Picks).label(c), "Picks");
  // Folder and LibraryFolder share a label, so the text cannot serve to tell the two kinds apart.
  EXPECT_EQ(LibrarySource::of(Kind::Folder).label(c), "Folder");
  EXPECT_EQ(LibrarySource::of(Kind::Missing).label(c), "Missing Photos");
  EXPECT_EQ(LibrarySource::of(Kind::LibraryFolder).label(c), "Folder");
  EXPECT_NE(LibrarySource::album_of(catalog::model::AlbumId{1}), LibrarySource::album_of(catalog::model::AlbumId{2}));
  EXPECT_EQ(LibrarySource::album_of(catalog::model::AlbumId{1}).debug_text(), "Album(1)");
}

TEST(LibrarySource, RecentlyAddedWindowIsAnchoredAtTheLatestImport) {
  catalog::Catalog c;
  // Without any photo there is no latest import, and the window start is the empty text.
  EXPECT_EQ(recently_added_from(c), "");
  auto add = [&](std::uint64_t id, std::string imported, bool deleted = false, bool local = false) {
    auto p = catalog::testing::photo(id);
    p.imported = std::move(imported);
    p.deleted = deleted;
    p.local = local;
    catalog::testing::must(c, catalog::ops::AddPhoto{p});
  };
  // Photo 1 is the anchor: photos 3 and 4 were imported later, but one is deleted and the other
  // local, so neither counts. 30 days before May 31 is May 1, with the time of day kept.
  add(1, "2024-05-31T10:00:00");
  add(2, "2024-04-01T00:00:00");
  add(3, "2025-01-01T00:00:00", true);
  add(4, "2025-02-01T00:00:00", false, true);
  EXPECT_EQ(recently_added_from(c), "2024-05-01T10:00:00");
  auto f = LibrarySource::of(Kind::RecentlyAdded).to_filter({}, c);
  EXPECT_EQ(f.imported_from, "2024-05-01T10:00:00");

  catalog::Catalog odd;
  auto p = catalog::testing::photo(1);
  // An import time that is no valid date is not moved back by 30 days; its first ten characters
  // become the window start.
  p.imported = "2024-xx-31 later";
  catalog::testing::must(odd, catalog::ops::AddPhoto{p});
  EXPECT_EQ(recently_added_from(odd), "2024-xx-31");
}

TEST(LibrarySource, SourceFilters) {
  auto c = catalog::testing::sample();
  EXPECT_EQ(LibrarySource::album_of(catalog::model::AlbumId{3}).to_filter({}, c).album, catalog::model::AlbumId{3});
  EXPECT_TRUE(LibrarySource::of(Kind::RecentlyDeleted).to_filter({}, c).deleted);
  EXPECT_EQ(LibrarySource::of(Kind::Picks).to_filter({}, c).flag, catalog::model::Flag::Pick);
  catalog::query::Filter base;
  base.text = "beach";
  // All adds no condition, so the base filter comes back equal, search text included.
  EXPECT_EQ(LibrarySource::of(Kind::All).to_filter(base, c), base);
}

TEST(Browse, JsonForms) {
  // Fields left out keep their defaults, so even the path is optional here, unlike the ids of a
  // Selection.
  EXPECT_EQ(json::from_text<Browse>("{}").value(), Browse{});
  EXPECT_EQ(json::from_text<Browse>(R"(["/a",true])").value(), (Browse{"/a", true}));
  EXPECT_EQ(json::to_text(Browse{"/a", false}), R"({"path":"/a","subfolders":false})");
  EXPECT_FALSE(json::from_text<Browse>(R"({"path":"/a","path":"/b"})").has_value());
}

TEST(Selection, JsonForms) {
  Selection s{P(4), {P(3), P(4)}};
  EXPECT_EQ(json::to_text(s), R"({"ids":[3,4],"active":4})");
  EXPECT_EQ(json::to_text(Selection{}), R"({"ids":[],"active":null})");
  // A missing active reads as no active photo, but ids must be present, as the next check shows.
  EXPECT_EQ(json::from_text<Selection>(R"({"ids":[1],"x":0})").value(), (Selection{std::nullopt, {P(1)}}));
  EXPECT_FALSE(json::from_text<Selection>(R"({"active":1})").has_value());
}

TEST(Selection, ToggleAndStates) {
  Selection s;
  // Each added id becomes the active one, so after three calls the ids are 1, 2, 3 with 3 active
  // and the first two merely selected.
  s.toggle(P(1));
  s.toggle(P(2));
  s.toggle(P(3));
  EXPECT_EQ(s.state_of(P(3)), SelectionState::Active);
  EXPECT_EQ(s.state_of(P(1)), SelectionState::Selected);
  EXPECT_EQ(s.state_of(P(9)), SelectionState::NotSelected);
  // Removing the active photo passes the role to the last id left, here 2.
  s.toggle(P(3));
  EXPECT_EQ(s.active, P(2));
  EXPECT_EQ(s.ids, (std::vector{P(1), P(2)}));
  Selection one = Selection::single(P(5));
  // With the only id gone there is nothing to pass the role to, so active must become empty as
  // well.
  one.toggle(P(5));
  EXPECT_TRUE(one.ids.empty());
  EXPECT_FALSE(one.active.has_value());
}

TEST(Selection, RangeOverTheVisibleList) {
  std::vector visible{P(1), P(2), P(3), P(4), P(5)};
  Selection s{P(2), {P(9), P(2)}};
  // The range 2 to 4 is added to what is selected: 9 stays although it is not in the visible list,
  // and 2 is not added twice.
  s.extend_to(P(4), visible);
  EXPECT_EQ(s.ids, (std::vector{P(9), P(2), P(3), P(4)}));
  EXPECT_EQ(s.active, P(4));
  // The range covers 4 down to 1, of which only 1 is new. It goes to the end, so ids keeps the
  // order of selecting, not that of the list.
  s.extend_to(P(1), visible);  // backwards from 4
  EXPECT_EQ(s.ids, (std::vector{P(9), P(2), P(3), P(4), P(1)}));

  Selection none{std::nullopt, {P(7)}};
  // Without an active photo the range starts and ends at 3, which is added beside 7.
  none.extend_to(P(3), visible);
  EXPECT_EQ(none.ids, (std::vector{P(7), P(3)}));
  EXPECT_EQ(none.active, P(3));

  Selection hidden{P(2), {P(2)}};
  // Photo 8 is not in the visible list, so no range can be formed and the earlier selection is
  // replaced.
  hidden.extend_to(P(8), visible);
  EXPECT_EQ(hidden, Selection::single(P(8)));
}

TEST(FilterChips, LabelsAndPatchesInOrder) {
  auto c = catalog::testing::sample();  // green is named "Client"
  using catalog::model::ColorLabel;
  catalog::query::Filter f;
  EXPECT_TRUE(filter_chips(f, c).empty());
  // Blank texts and a rule set without rules count as no condition, though the filter's fields are
  // set.
  f.text = "  ";
  f.library_folder = "  ";
  f.rule_set = catalog::rules::RuleSet{};
  EXPECT_TRUE(filter_chips(f, c).empty());

  f = {};
  // The label shows the search text trimmed. The patch clears a text with "" but a date with null.
  f.text = "  sunset ";
  f.camera = "X100V";
  f.date_to = "2024-06";
  auto chips = filter_chips(f, c);
  ASSERT_EQ(chips.size(), 3u);
  EXPECT_EQ(chips[0].label, "Search: \u201Csunset\u201D");
  EXPECT_EQ(json::to_text(chips[0].patch), R"({"text":""})");
  EXPECT_EQ(chips[1].label, "Camera: X100V");
  EXPECT_EQ(chips[2].label, "Captured until 2024-06");
  EXPECT_EQ(json::to_text(chips[2].patch), R"({"dateTo":null})");

  // One filter condition set, the full list of labels expected, and the patch of the first chip; a
  // null first_patch leaves the patch unchecked.
  struct Case {
    std::function<void(catalog::query::Filter&)> set;
    std::vector<std::string> labels;
    const char* first_patch;
  };
  // A single label already among labels is named once, another one is added after them, and green
  // shows the catalog's own name for it. A range with both dates makes one chip whose patch clears
  // both ends.
  const Case cases[] = {
      {[](auto& x) { x.rating = 3; x.rating_op = catalog::query::RatingOp::AtMost; }, {"Rating \u2264 3\u2605"},
       R"({"rating":0})"},
      {[](auto& x) { x.rating = 2; }, {"Rating \u2265 2\u2605"}, nullptr},
      {[](auto& x) { x.flag = catalog::model::Flag::Reject; }, {"Flag: reject"}, R"({"flag":null})"},
      {[](auto& x) { x.labels = {ColorLabel::Red, ColorLabel::Blue}; x.label = ColorLabel::Red; }, {"Label: Red or Blue"},
       R"({"label":null,"labels":[]})"},
      {[](auto& x) { x.labels = {ColorLabel::Red, ColorLabel::Blue}; x.label = ColorLabel::Green; },
       {"Label: Red or Blue or Client"}, nullptr},
      {[](auto& x) { x.kind = catalog::model::MediaKind::Raw; x.merged = "hdr"; }, {"Type: Raw", "Type: HDR"}, nullptr},
      {[](auto& x) { x.merged = "any"; }, {"Type: Merged"}, nullptr},
      {[](auto& x) { x.edited = false; }, {"Unedited"}, nullptr},
      {[](auto& x) { x.date = "2024-03-05"; x.imported = "2024"; }, {"Date: March 5, 2024", "Imported: 2024"}, nullptr},
      {[](auto& x) { x.library_folder = "/Volumes/Photos/Trips/2023/"; }, {"Folder: Trips/2023"},
       R"({"libraryFolder":null})"},
      {[](auto& x) { x.date_from = "2024-01"; x.date_to = "2024-02"; }, {"Captured 2024-01 \u2013 2024-02"},
       R"({"dateFrom":null,"dateTo":null})"},
      {[](auto& x) { x.date_from = "2024-01"; }, {"Captured from 2024-01"}, nullptr},
      {[](auto& x) { x.only = {P(1), P(2)}; }, {"Only 2 photos"}, R"({"only":[]})"},
      {[](auto& x) { x.keyword = "Dogs"; x.person = "Ann"; x.lens = "35mm"; }, {"Lens: 35mm", "Keyword: Dogs", "Person: Ann"},
       nullptr},
  };
  for (const auto& k : cases) {
    catalog::query::Filter x;
    k.set(x);
    auto got = filter_chips(x, c);
    std::vector<std::string> labels;
    for (const auto& chip : got) labels.push_back(chip.label);
    EXPECT_EQ(labels, k.labels);
    // EXPECT_EQ does not stop the test, so got may be empty here after a failure; the check keeps
    // got[0] in range.
    if (k.first_patch && !got.empty()) {
      EXPECT_EQ(json::to_text(got[0].patch), k.first_patch);
    }
  }

  catalog::query::Filter rules;
  // However many rules a set holds, it is cleared as a whole by one null.
  rules.rule_set = json::from_text<catalog::rules::RuleSet>(R"({"match":"all","rules":[{"field":"rating","op":"gte","value":3}]})").value();
  auto rc = filter_chips(rules, c);
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_EQ(rc[0].label, "Rules: rating is \u2265 3");
  EXPECT_EQ(json::to_text(rc[0].patch), R"({"ruleSet":null})");
}

TEST(FilterChips, DateLabels) {
  // A text that is no date of one to three parts comes back unchanged: there is no month 13, "x"
  // is no number, and "1-2-3-4" has a part too many.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03", "March 2024"},  {"2024-03-05", "March 5, 2024"}, {"2024", "2024"},        {"2024-13", "2024-13"},
      {"2024-03-00", "March , 2024"}, {"2024-+3", "March 2024"},   {"2024-x", "2024-x"},    {"2024--05", "2024--05"},
      {"1-2-3-4", "1-2-3-4"},     {"2024-12-31", "December 31, 2024"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(date_label(in), out) << in;
}

}  // namespace
