// Stack commands, auto-stacking and virtual copies through Session::execute.
#include <gtest/gtest.h>

#include "catalog/testing.hpp"
#include "engine/cmd/organize/stacks.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace stacks_test {

using catalog::model::AlbumId;
using catalog::model::PhotoId;
using catalog::model::StackId;
using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;

std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

std::vector<std::uint64_t> members(const Session& s, std::uint64_t stack) {
  std::vector<std::uint64_t> out;
  if (const auto* st = s.catalog.stack(StackId{stack})) {
    for (auto p : st->photos) out.push_back(p.value);
  }
  return out;
}

void add_stack(Session& s, std::uint64_t id, std::vector<std::uint64_t> photos, bool collapsed) {
  catalog::model::Stack st{StackId{id}, {}, collapsed};
  for (auto p : photos) st.photos.push_back(P(p));
  catalog::testing::must(s.catalog, ops::AddStack{st});
}

// Photos 1..9; stack 1 = 1, 2, 3 (expanded), stack 2 = 4, 5, 6 (collapsed).
Session stacked() {
  auto s = engine::testing::session_with(9);
  add_stack(s, 1, {1, 2, 3}, false);
  add_stack(s, 2, {4, 5, 6}, true);
  return s;
}

TEST(StackGroup, MergesStacksAroundTheTop) {
  const std::string e = "error: invalid parameters for `stack.group`: ";
  struct Case {
    view::Selection selection;
    std::string params, answer;
    std::vector<std::uint64_t> stack;  // the top's stack afterwards
    bool collapsed;
  };
  const Case cases[] = {
      // The active target is the top; the top's stack keeps its id and
      // the other stack goes.
      {{P(5), {P(2), P(5)}}, "{}", R"({"count":6,"stack":2})", {5, 2, 4, 6, 1, 3}, true},
      // Without an active target the first target is the top.
      {{P(9), {P(2), P(5)}}, "{}", R"({"count":6,"stack":1})", {2, 5, 1, 3, 4, 6}, true},
      // A top outside the targets joins; the stack is collapsed unless told.
      {view::Selection::single(P(7)), R"({"ids":[8],"top":9})", R"({"count":2,"stack":3})", {9, 8}, true},
      {view::Selection::single(P(7)), R"({"ids":[8],"top":9,"collapsed":"no"})", e + "`collapsed` must be true or false",
       {}, false},
      // One target in a stack of three: it becomes the top.
      {view::Selection::single(P(3)), R"({"collapsed":false})", R"({"count":3,"stack":1})", {3, 1, 2}, false},
      {view::Selection::single(P(7)), "{}", e + "select at least two photos", {}, false},
      {view::Selection::single(P(7)), R"({"ids":[7,99]})", e + "select at least two photos", {}, false},
      {view::Selection::single(P(7)), R"({"ids":[8],"top":99})", e + "select at least two photos", {}, false},
      {view::Selection::single(P(7)), R"({"ids":[]})", e + "no photos", {}, false},
  };
  for (const auto& k : cases) {
    auto s = stacked();
    s.selection = k.selection;
    const auto steps = s.undo.size();
    ASSERT_EQ(run(s, "stack.group", k.params), k.answer) << k.params;
    if (k.stack.empty()) {
      EXPECT_EQ(s.undo.size(), steps);
      EXPECT_EQ(s.selection, k.selection);
      continue;
    }
    const auto top = P(k.stack.front());
    const auto* st = s.catalog.stack_of(top);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(members(s, st->id.value), k.stack) << k.params;
    EXPECT_EQ(st->collapsed, k.collapsed) << k.params;
    EXPECT_EQ(s.selection, view::Selection::single(top));
    EXPECT_EQ(s.undo.back().label, "Group into Stack");
  }
  auto s = stacked();
  s.selection = {P(5), {P(2), P(5)}};
  ASSERT_EQ(run(s, "stack.group", "{}"), R"({"count":6,"stack":2})");
  EXPECT_EQ(s.catalog.stack(StackId{1}), nullptr);
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_EQ(members(s, 1), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(members(s, 2), (std::vector<std::uint64_t>{4, 5, 6}));
}

TEST(StackEdit, ReorderSplitUngroupAndRemove) {
  const std::string bad = "error: invalid parameters for ";
  struct Case {
    std::string id, params, answer;
    std::vector<std::uint64_t> first, second, third;  // stacks 1, 2 and 3 afterwards
    std::string label;                                // the undo step made, if any
  };
  const Case cases[] = {
      {"stack.setTop", R"({"id":3})", R"({"changed":1})", {3, 1, 2}, {4, 5, 6}, {}, "Set Top of Stack"},
      {"stack.setTop", R"({"id":1})", R"({"changed":0})", {1, 2, 3}, {4, 5, 6}, {}, ""},
      {"stack.setTop", R"({"id":8})", R"({"changed":0})", {1, 2, 3}, {4, 5, 6}, {}, ""},
      {"stack.setTop", R"({"id":99})", R"({"changed":0})", {1, 2, 3}, {4, 5, 6}, {}, ""},
      {"stack.moveUp", R"({"id":2})", R"({"changed":1})", {2, 1, 3}, {4, 5, 6}, {}, "Move in Stack"},
      {"stack.moveUp", R"({"id":1})", R"({"changed":0})", {1, 2, 3}, {4, 5, 6}, {}, ""},
      {"stack.moveDown", R"({"id":2})", R"({"changed":1})", {1, 3, 2}, {4, 5, 6}, {}, "Move in Stack"},
      {"stack.moveDown", R"({"id":3})", R"({"changed":0})", {1, 2, 3}, {4, 5, 6}, {}, ""},
      // Split at the second of three: the old stack goes, the last two form a new one.
      {"stack.split", R"({"id":2})", R"({"changed":1})", {}, {4, 5, 6}, {2, 3}, "Split Stack"},
      {"stack.split", R"({"id":3})", R"({"changed":1})", {1, 2}, {4, 5, 6}, {}, "Split Stack"},
      {"stack.split", R"({"id":1})", bad + "`stack.split`: pick a photo below the top of a stack", {1, 2, 3}, {4, 5, 6},
       {}, ""},
      {"stack.split", R"({"id":8})", bad + "`stack.split`: pick a photo below the top of a stack", {1, 2, 3}, {4, 5, 6},
       {}, ""},
      {"stack.ungroup", R"({"ids":[2,3,5]})", R"({"ungrouped":2})", {}, {}, {}, "Ungroup Stack"},
      {"stack.remove", R"({"ids":[2]})", R"({"changed":1})", {1, 3}, {4, 5, 6}, {}, "Remove from Stack"},
      // Two of three leave: the stack goes and its last photo is unstacked too.
      {"stack.remove", R"({"ids":[1,3,7]})", R"({"changed":1})", {}, {4, 5, 6}, {}, "Remove from Stack"},
      {"stack.remove", R"({"ids":[7]})", R"({"changed":0})", {1, 2, 3}, {4, 5, 6}, {}, ""},
  };
  for (const auto& k : cases) {
    auto s = stacked();
    s.selection = view::Selection::single(P(3));
    const auto steps = s.undo.size();
    ASSERT_EQ(run(s, k.id, k.params), k.answer) << k.id << " " << k.params;
    EXPECT_EQ(members(s, 1), k.first) << k.id << " " << k.params;
    EXPECT_EQ(members(s, 2), k.second) << k.id << " " << k.params;
    EXPECT_EQ(members(s, 3), k.third) << k.id << " " << k.params;
    if (k.label.empty()) {
      EXPECT_EQ(s.undo.size(), steps) << k.id << " " << k.params;
    } else {
      ASSERT_EQ(s.undo.size(), steps + 1) << k.id << " " << k.params;
      EXPECT_EQ(s.undo.back().label, k.label);
    }
  }

  // The single photo is the active one without `id`; none at all is refused.
  auto s = stacked();
  s.selection = view::Selection::single(P(2));
  EXPECT_EQ(run(s, "stack.moveDown", "{}"), R"({"changed":1})");
  EXPECT_EQ(members(s, 1), (std::vector<std::uint64_t>{1, 3, 2}));
  s.selection = {std::nullopt, {P(3)}};
  EXPECT_EQ(run(s, "stack.setTop", "{}"), bad + "`stack.setTop`: no photo");
  // Availability comes first, also with an explicit id.
  s.selection = view::Selection::single(P(8));
  EXPECT_EQ(run(s, "stack.moveUp", R"({"id":2})"),
            "error: command `stack.moveUp` is not available right now: no stacked photo selected");
  s.selection = {};
  EXPECT_EQ(run(s, "stack.split", R"({"id":2})"),
            "error: command `stack.split` is not available right now: no photos selected");
}

TEST(StackCollapse, TogglesAndKeepsTheActivePhotoVisible) {
  auto s = stacked();
  // Targets from an expanded and a collapsed stack follow the first one's stack.
  s.selection = {P(2), {P(2), P(5)}};
  EXPECT_EQ(run(s, "stack.toggle", "{}"), R"({"changed":1})");
  EXPECT_TRUE(s.catalog.stack(StackId{1})->collapsed);
  EXPECT_TRUE(s.catalog.stack(StackId{2})->collapsed);
  EXPECT_EQ(s.undo.back().label, "Collapse Stack");
  // Photo 2 is hidden now: the top of its stack takes over.
  EXPECT_EQ(s.selection, view::Selection::single(P(1)));

  s.selection = {P(5), {P(5), P(2)}};
  EXPECT_EQ(run(s, "stack.toggle", "{}"), R"({"changed":2})");
  EXPECT_EQ(s.undo.back().label, "Expand Stack");
  EXPECT_EQ(run(s, "stack.toggle", R"({"collapsed":false})"), R"({"changed":0})");
  EXPECT_EQ(s.selection, (view::Selection{P(5), {P(5), P(2)}}));

  const auto steps = s.undo.size();
  EXPECT_EQ(run(s, "stack.expandAll", "{}"), R"({"changed":0})");
  EXPECT_EQ(s.undo.size(), steps);
  s.selection = view::Selection::single(P(6));
  EXPECT_EQ(run(s, "stack.collapseAll", "{}"), R"({"changed":2})");
  EXPECT_EQ(s.undo.back().label, "Collapse All Stacks");
  EXPECT_EQ(s.selection, view::Selection::single(P(4)));
  EXPECT_EQ(run(s, "stack.expandAll", "{}"), R"({"changed":2})");
  EXPECT_EQ(s.undo.back().label, "Expand All Stacks");

  // An unstacked hidden active photo is left alone.
  s.selection = view::Selection::single(P(99));
  cmd::organize::fix_active(s);
  EXPECT_EQ(s.selection, view::Selection::single(P(99)));

  auto none = engine::testing::session_with(2);
  EXPECT_EQ(run(none, "stack.collapseAll", "{}"),
            "error: command `stack.collapseAll` is not available right now: no stacks");
}

TEST(StackAuto, RunsOfShotsByCaptureTime) {
  // Seconds after 10:00:00 of photos 1..6; photo 6 has a date only, photo
  // 7 no capture time, photo 8 is deleted and photo 9 already stacked.
  auto make = [] {
    auto s = engine::testing::session_with(9);
    const char* times[] = {"2024-05-01T10:00:00", "2024-05-01T10:00:50", "2024-05-01T10:01:40", "2024-05-01T10:03:20",
                           "2024-05-01T10:03:20", "2024-05-01",          nullptr,               "2024-05-01T10:00:10",
                           "2024-05-01T10:00:20"};
    for (std::uint64_t i = 1; i <= 9; ++i) {
      auto t = times[i - 1] ? std::optional<std::string>(times[i - 1]) : std::nullopt;
      catalog::testing::must(s.catalog, ops::SetCaptured{P(i), t});
    }
    catalog::testing::must(s.catalog, ops::SetDeleted{P(8), true});
    add_stack(s, 1, {9, 7}, false);
    return s;
  };
  struct Case {
    std::string params, answer;
    std::vector<std::vector<std::uint64_t>> stacks;  // the new stacks, in id order
  };
  const Case cases[] = {
      {"{}", R"({"photos":5,"stacks":2})", {{1, 2, 3}, {4, 5}}},
      {R"({"gap":50})", R"({"photos":5,"stacks":2})", {{1, 2, 3}, {4, 5}}},
      {R"({"gap":49.5})", R"({"photos":2,"stacks":1})", {{4, 5}}},
      {R"({"gap":-3})", R"({"photos":2,"stacks":1})", {{4, 5}}},
      {R"({"gap":"x"})", "error: invalid parameters for `stack.auto`: `gap` must be a number", {}},
      // The date alone is midnight: a day of gap reaches the morning's shots.
      {R"({"gap":86400,"ids":[6,1,1,7,8,9]})", R"({"photos":2,"stacks":1})", {{6, 1}}},
      {R"({"preview":true})", R"({"photos":5,"stacks":2})", {}},
  };
  for (const auto& k : cases) {
    auto s = make();
    s.selection = view::Selection::single(P(3));
    ASSERT_EQ(run(s, "stack.auto", k.params), k.answer) << k.params;
    // A preview changes nothing, so the journal keeps no entry of it.
    const bool preview = k.params.find("preview") != std::string::npos;
    EXPECT_EQ(s.journal.size(), k.answer.starts_with("{") && !preview ? 1u : 0u) << k.params;
    std::vector<std::vector<std::uint64_t>> made;
    for (const auto& [id, st] : s.catalog.stacks()) {
      if (id != StackId{1}) made.push_back(members(s, id.value));
    }
    EXPECT_EQ(made, k.stacks) << k.params;
    for (const auto& [id, st] : s.catalog.stacks()) EXPECT_EQ(st.collapsed, id != StackId{1}) << k.params;
    if (k.stacks.empty()) {
      EXPECT_TRUE(s.undo.empty());
      EXPECT_EQ(s.selection, view::Selection::single(P(3)));
    } else {
      EXPECT_EQ(s.undo.back().label, "Auto-Stack");
      // The active photo, hidden in a collapsed stack, passes to its top.
      EXPECT_EQ(s.selection, view::Selection::single(P(k.stacks[0] == std::vector<std::uint64_t>{1, 2, 3} ? 1 : 3)));
    }
  }

  // Equal seconds: file names without regard to case, then ids.
  auto s = engine::testing::session_with(3);
  const char* names[] = {"IMG_3.JPG", "img_2.JPG", "IMG_3.JPG"};
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto p = *s.catalog.photo(P(i));
    p.file_name = names[i - 1];
    p.captured = "2024-05-01T10:00:00";
    catalog::testing::must(s.catalog, ops::RemovePhoto{P(i)});
    catalog::testing::must(s.catalog, ops::AddPhoto{p});
  }
  // With two selected, only the selection counts.
  s.selection = {P(3), {P(3), P(1)}};
  EXPECT_EQ(run(s, "stack.auto", R"({"gap":0})"), R"({"photos":2,"stacks":1})");
  EXPECT_EQ(members(s, s.catalog.stack_of(P(1))->id.value), (std::vector<std::uint64_t>{1, 3}));
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  s.selection = view::Selection::single(P(3));
  EXPECT_EQ(run(s, "stack.auto", R"({"gap":0})"), R"({"photos":3,"stacks":1})");
  EXPECT_EQ(members(s, s.catalog.stack_of(P(1))->id.value), (std::vector<std::uint64_t>{2, 1, 3}));
}

TEST(VirtualCopy, NamesStacksAlbumsAndOneUndoStep) {
  EXPECT_EQ(cmd::organize::copy_number("Copy 3"), 3u);
  EXPECT_EQ(cmd::organize::copy_number("Copy  +7 "), 7u);
  EXPECT_EQ(cmd::organize::copy_number("Copy 4294967295"), 4294967295u);
  for (auto name : {"Copy 4294967296", "copy 2", "Copy", "Copy x", "Copy -1", "Copy 2b", "Copy ++2", "Best"}) {
    EXPECT_EQ(cmd::organize::copy_number(name), 0u) << name;
  }

  // Photo 1 has copies named 1 and 3; photo 2 one renamed to a word, photo
  // 3 one named in lower case. Album 1 holds 1, 2, 1; album 2 is smart.
  auto s = engine::testing::session_with(4);
  auto add_copy = [&](std::uint64_t id, std::uint64_t of, std::string name) {
    auto p = catalog::testing::photo(id);
    p.copy_of = P(of);
    p.copy_name = std::move(name);
    catalog::testing::must(s.catalog, ops::AddPhoto{p});
  };
  add_copy(11, 1, "Copy 1");
  add_copy(13, 1, "Copy 3");
  add_copy(21, 2, "Sepia");
  add_copy(31, 3, "copy 5");
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(1, "Trip", {}, false, {1, 2, 1})});
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::smart_album(2, "All", {})});
  add_stack(s, 1, {4, 13}, true);
  catalog::testing::must(s.catalog, ops::SetRating{P(1), 4});

  s.selection = view::Selection::single(P(4));
  const auto steps = s.undo.size();
  ASSERT_EQ(run(s, "photo.virtualCopy", R"({"ids":[1,2,3,13,1,99]})"), R"({"ids":[32,33,34,35,36]})");
  EXPECT_EQ(s.undo.size(), steps + 1);
  EXPECT_EQ(s.undo.back().label, "Create Virtual Copy");
  EXPECT_EQ(s.selection, (view::Selection{P(36), {P(32), P(33), P(34), P(35), P(36)}}));
  struct Expect {
    std::uint64_t id, of;
    std::string name;
  };
  for (const auto& e : {Expect{32, 1, "Copy 4"}, Expect{33, 2, "Copy 1"}, Expect{34, 3, "Copy 1"},
                        Expect{35, 1, "Copy 5"}, Expect{36, 1, "Copy 6"}}) {
    const auto* p = s.catalog.photo(P(e.id));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->copy_of, P(e.of)) << e.id;
    EXPECT_EQ(p->copy_name, e.name) << e.id;
    ASSERT_EQ(p->history.size(), 1u);
    EXPECT_EQ(p->history[0].label, "Virtual Copy");
    EXPECT_TRUE(p->versions.empty());
  }
  EXPECT_EQ(s.catalog.photo(P(32))->rating, 4);
  // Copies follow their target's first place in plain albums; the copy of
  // the copy 13 sits after it in its stack, which opens.
  std::vector<std::uint64_t> album;
  for (auto p : s.catalog.album(AlbumId{1})->photos) album.push_back(p.value);
  EXPECT_EQ(album, (std::vector<std::uint64_t>{1, 36, 32, 2, 33, 1}));
  EXPECT_TRUE(s.catalog.album(AlbumId{2})->photos.empty());
  EXPECT_EQ(members(s, 1), (std::vector<std::uint64_t>{4, 13, 35}));
  EXPECT_FALSE(s.catalog.stack(StackId{1})->collapsed);
  const auto* first = s.catalog.stack_of(P(1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->photos, (std::vector<PhotoId>{P(1), P(36), P(32)}));
  EXPECT_FALSE(first->collapsed);

  // Settings are the target's, and independent afterwards.
  s.selection = view::Selection::single(P(32));
  ASSERT_TRUE(s.execute("develop.set", j(R"({"control":"light.exposure","value":1.5})")));
  EXPECT_NE(engine::testing::exposure_of(s, 32), engine::testing::exposure_of(s, 1));

  // One undo step takes every copy away.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  for (std::uint64_t id = 32; id <= 36; ++id) EXPECT_EQ(s.catalog.photo(P(id)), nullptr);
  EXPECT_EQ(members(s, 1), (std::vector<std::uint64_t>{4, 13}));
  EXPECT_TRUE(s.catalog.stack(StackId{1})->collapsed);

  // A name of spaces is ignored; one with spaces around it is kept whole.
  s.selection = view::Selection::single(P(4));
  ASSERT_EQ(run(s, "photo.virtualCopy", R"({"name":"   "})"), R"({"ids":[37]})");
  EXPECT_EQ(s.catalog.photo(P(37))->copy_name, "Copy 1");
  ASSERT_EQ(run(s, "photo.virtualCopy", R"({"ids":[4],"name":" Warm "})"), R"({"ids":[38]})");
  EXPECT_EQ(s.catalog.photo(P(38))->copy_name, " Warm ");
}

}  // namespace stacks_test
}  // namespace engine
