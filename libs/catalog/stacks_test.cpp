// Stacks: the display list, validation, the builders' operations, groups
// of photos taken close together, and the date-time reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/testing.hpp"

namespace catalog {
namespace {

using model::PhotoId;
using model::StackId;
using testing::must;
using Ids = std::vector<PhotoId>;

// Order and repeats are kept as written. The tests need both: the first id of a stack is its top,
// and lists are compared position by position.
Ids ids(std::initializer_list<std::uint64_t> v) {
  Ids out;
  for (auto x : v) out.push_back(PhotoId{x});
  return out;
}

// The photos get ids 1 to n, so a test can use any higher number, such as 99, as an id the catalog
// doesn't have.
Catalog photos(std::uint64_t n) {
  Catalog c;
  for (std::uint64_t i = 1; i <= n; ++i) must(c, ops::AddPhoto{testing::photo(i)});
  return c;
}

// The caller picks the stack id here instead of taking it from the catalog's counter; the counter
// still moves past it, as the next_stack checks below show.
void stack(Catalog& c, std::uint64_t id, std::initializer_list<std::uint64_t> members, bool collapsed = false) {
  must(c, ops::AddStack{model::Stack{StackId{id}, ids(members), collapsed}});
}

// A builder with nothing to do returns no op; turning that into the word "none" lets it be
// compared as text like the JSON forms.
std::string text(const std::optional<Op>& op) { return op ? op_text(*op) : std::string("none"); }
std::vector<std::string> texts(const std::vector<Op>& ops) {
  std::vector<std::string> out;
  for (const auto& o : ops) out.push_back(op_text(o));
  return out;
}

TEST(Stacks, ArrangeForDisplay) {
  Catalog c = photos(9);
  EXPECT_EQ(c.arrange_stacks(ids({3, 1, 2})), ids({3, 1, 2}));
  EXPECT_EQ(c.stack_of(PhotoId{1}), nullptr);
  EXPECT_TRUE(c.stack_index().empty());
  // A = 1, B = 2, C = 3, X = 9.
  stack(c, 1, {1, 2, 3}, true);
  // Stack 1 is collapsed, so its members 3 and 1 shrink to the top, 1, placed where the first of
  // them (3) stood; 9 follows.
  EXPECT_EQ(c.arrange_stacks(ids({3, 9, 1})), ids({1, 9}));
  // The top, photo 1, is not in the given list, so 2 stays visible instead of being replaced by a
  // photo that wasn't asked for.
  EXPECT_EQ(c.arrange_stacks(ids({2, 9})), ids({2, 9}));
  EXPECT_EQ(c.arrange_stacks(ids({9})), ids({9}));
  must(c, ops::SetStack{StackId{1}, ids({1, 2, 3}), false});
  // Expanded, the given members gather where the first of them stood, in stack order: 3 comes
  // first in the list, but 1 goes before it.
  EXPECT_EQ(c.arrange_stacks(ids({3, 9, 1})), ids({1, 3, 9}));
  stack(c, 2, {5, 4});
  // Meeting 4 brings out stack 2 as 5, 4; meeting 2 brings out 1, 2 of stack 1. Photo 3 was not
  // given, so it is not added.
  EXPECT_EQ(c.arrange_stacks(ids({4, 2, 5, 6, 1})), ids({5, 4, 1, 2, 6}));
  const auto index = c.stack_index();
  EXPECT_EQ(index.size(), 5u);
  // The second half of the pair is the position counted from 0: photo 4 is second in {5, 4}, so 1.
  EXPECT_EQ(index.at(PhotoId{4}), (std::pair{StackId{2}, std::size_t{1}}));
  EXPECT_EQ(c.stack(StackId{2})->photos, ids({5, 4}));
  EXPECT_EQ(c.stack(StackId{7}), nullptr);
}

TEST(Stacks, Validation) {
  Catalog c = photos(4);
  stack(c, 1, {1, 2});
  EXPECT_EQ(c.validate_stack(StackId{2}, ids({3})).error().message(), "invalid: a stack needs at least two photos");
  EXPECT_EQ(c.validate_stack(StackId{2}, ids({3, 4, 3})).error().message(), "invalid: photo PhotoId(3) twice in a stack");
  EXPECT_EQ(c.validate_stack(StackId{2}, ids({3, 9})).error().message(), "no such photo PhotoId(9)");
  EXPECT_EQ(c.validate_stack(StackId{2}, ids({3, 2})).error().message(), "invalid: a photo can be in only one stack");
  // Photos already held by the stack being validated are no conflict, so a stack can be reordered
  // under its own id; the same photo 2 was refused for stack 2 just above.
  EXPECT_TRUE(c.validate_stack(StackId{1}, ids({2, 1})));

  // Members in any order, near and far apart among the ids, few and many:
  // the first fault in the members' own order is the one reported.
  must(c, ops::AddPhoto{testing::photo(60)});
  must(c, ops::AddPhoto{testing::photo(5000)});
  Ids many;
  // This adds 21 photos in falling id order, 40 to 20. The lower bound stays above zero, so the
  // unsigned counter can't wrap.
  for (std::uint64_t i = 40; i >= 20; --i) {
    must(c, ops::AddPhoto{testing::photo(i)});
    many.push_back(PhotoId{i});
  }
  struct Case {
    Ids members;
    std::string fault;  // empty: a valid stack
  };
  // `front` is taken by value, so joining lists leaves `many` unchanged for the cases that follow.
  auto with = [&](Ids front, Ids back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
  };
  // Existing ids are now 1 to 4, 20 to 40, 60 and 5000. In {4, 3, 4, 12} the repeat stands before
  // the missing 12 and is reported; in {4, 12, 3, 11} the first of two missing ids is.
  const Case cases[] = {
      {ids({5000, 3, 60, 4}), ""},
      {ids({4, 12, 3, 11}), "no such photo PhotoId(12)"},
      {ids({4, 3, 4, 12}), "invalid: photo PhotoId(4) twice in a stack"},
      {ids({5001, 3}), "no such photo PhotoId(5001)"},
      {ids({3, 0}), "no such photo PhotoId(0)"},
      {many, ""},
      {with(many, ids({3, 61, 4})), "no such photo PhotoId(61)"},
      {with(ids({19}), many), "no such photo PhotoId(19)"},
      {with(many, ids({25})), "invalid: photo PhotoId(25) twice in a stack"},
  };
  for (const auto& k : cases) {
    const auto r = c.validate_stack(StackId{2}, k.members);
    EXPECT_EQ(r ? std::string() : r.error().message(), k.fault) << k.members.size() << " members";
  }
}

// stack_of answers from an index kept as stacks change; it must agree with
// a walk over the stacks after every change, its undoing, and a reload.
TEST(Stacks, LookUpFollowsEveryChangeUndoAndReload) {
  // The walk returns the first stack that holds the photo, so with shared photos the answer
  // depends on the order of stacks(), lowest id first.
  const auto walked = [](const Catalog& c, PhotoId p) -> std::optional<StackId> {
    for (const auto& [id, s] : c.stacks())
      if (std::find(s.photos.begin(), s.photos.end(), p) != s.photos.end()) return id;
    return std::nullopt;
  };
  const auto agree = [&](const Catalog& c, const std::string& step) {
    for (std::uint64_t i = 1; i <= 8; ++i) {
      const model::Stack* s = c.stack_of(PhotoId{i});
      EXPECT_EQ(s ? std::optional(s->id) : std::nullopt, walked(c, PhotoId{i})) << step << ", photo " << i;
    }
  };
  Catalog c = photos(8);
  // The order matters, since a photo can be in only one stack. "change members" frees photo 1
  // before "take a freed photo" puts it in stack 2, and the batch removes stack 2 before stack 3
  // takes photo 4.
  const std::vector<std::pair<std::string, Op>> steps = {
      {"add", ops::AddStack{model::Stack{StackId{1}, ids({1, 2, 3}), false}}},
      {"add another", ops::AddStack{model::Stack{StackId{2}, ids({5, 4}), true}}},
      {"change members", ops::SetStack{StackId{1}, ids({3, 6}), false}},
      {"take a freed photo", ops::SetStack{StackId{2}, ids({5, 4, 1}), false}},
      {"remove", ops::RemoveStack{StackId{1}}},
      {"batch", ops::Batch{{Op(ops::RemoveStack{StackId{2}}),
                            Op(ops::AddStack{model::Stack{StackId{3}, ids({4, 7, 8}), false}})}}},
  };
  std::vector<Op> undo;
  for (const auto& [name, op] : steps) {
    // Applying an op returns the op that undoes it. It is valid only against the state right after
    // its own change, so the inverses are collected here and applied newest first below.
    auto inverse = c.apply(op);
    ASSERT_TRUE(inverse) << name;
    undo.push_back(std::move(*inverse));
    agree(c, name);
  }
  // A refused change leaves the look-up as it was.
  EXPECT_FALSE(c.apply(ops::Batch{{Op(ops::SetStack{StackId{3}, ids({4, 7}), false}),
                                   Op(ops::AddStack{model::Stack{StackId{4}, ids({2, 7}), false}})}}));
  // The batch's first op is valid alone and drops photo 8 from stack 3; the second fails because 7
  // is still there. The look-up must not keep the first op's effect.
  agree(c, "refused");
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    ASSERT_TRUE(c.apply(*it));
    agree(c, "undo");
  }
  EXPECT_TRUE(c.stacks().empty());

  // Stored stacks that share photos: the lowest stack id holds them, before
  // repair as after it.
  CatalogData data = c.data();
  // Writing into the data directly goes around validation, which would refuse both a photo in two
  // stacks (2) and a photo twice in one stack (3).
  data.stacks.emplace(StackId{5}, model::Stack{StackId{5}, ids({1, 2}), false});
  data.stacks.emplace(StackId{4}, model::Stack{StackId{4}, ids({2, 3, 3}), false});
  Catalog loaded(std::move(data));
  agree(loaded, "loaded");
  EXPECT_EQ(loaded.stack_of(PhotoId{2})->id, StackId{4});
  // Repair works on a copy, so that `loaded` keeps its overlapping stacks for the removal below.
  Catalog repaired = loaded;
  EXPECT_FALSE(repaired.repair().empty());
  agree(repaired, "repaired");
  // Photo 2 stays with stack 4, which leaves stack 5 with photo 1 alone. That is too few for a
  // stack, so photo 1 ends up in none.
  EXPECT_EQ(repaired.stack_of(PhotoId{1}), nullptr);
  ASSERT_TRUE(loaded.apply(ops::RemoveStack{StackId{4}}));
  agree(loaded, "loaded, one removed");
  // Removing the holder of a shared photo must hand the look-up to the next stack that lists it,
  // not just drop the entry.
  EXPECT_EQ(loaded.stack_of(PhotoId{2})->id, StackId{5});
}

TEST(Stacks, GroupingMergesStacksUnderTheTop) {
  Catalog c = photos(6);
  // A = 1, B = 2, C = 3, D = 4.
  stack(c, 7, {2, 3}, true);
  // Photo 1 has no stack, so stack 7 of photo 2 is reused and its other member, 3, comes along.
  // The collapsed flag is the argument's, not the stack's earlier one.
  EXPECT_EQ(text(c.group_ops(PhotoId{1}, ids({2}), false)),
            R"({"op":"batch","ops":[{"op":"setStack","id":7,"photos":[1,2,3],"collapsed":false}]})");
  stack(c, 3, {1, 4});
  // When both photos are stacked, the top's stack (3) survives and 7 goes. The order is the top,
  // the chosen photo 2, then the members brought along, 4 and 3.
  EXPECT_EQ(text(c.group_ops(PhotoId{1}, ids({2}), true)),
            R"({"op":"batch","ops":[{"op":"removeStack","id":7},{"op":"setStack","id":3,"photos":[1,2,4,3],"collapsed":true}]})");
  EXPECT_EQ(text(c.group_ops(PhotoId{5}, ids({5}), true)), "none");
  // An unknown top stops the whole grouping, even though 5 and 6 could form a stack.
  EXPECT_EQ(text(c.group_ops(PhotoId{99}, ids({5, 6}), true)), "none");
  // The counter follows the highest id used, 7, not the latest one added, 3.
  EXPECT_EQ(c.next_stack(), 8u);
  // The unknown 99 and the repeated top are skipped. Building the op takes id 8 from the counter
  // although the op is never applied, so the next one gets 9.
  EXPECT_EQ(text(c.group_ops(PhotoId{5}, ids({99, 6, 5}), false)),
            R"({"op":"batch","ops":[{"op":"addStack","stack":{"id":8,"photos":[5,6],"collapsed":false}}]})");
  EXPECT_EQ(c.next_stack(), 9u);
  EXPECT_EQ(text(c.stack_with_ops(PhotoId{5}, ids({6}))),
            R"({"op":"batch","ops":[{"op":"addStack","stack":{"id":9,"photos":[5,6],"collapsed":true}}]})");
  // The built ops apply: stacks go before the survivor is rewritten.
  auto op = c.group_ops(PhotoId{1}, ids({2}), true);
  must(c, *op);
  EXPECT_EQ(c.stacks().size(), 1u);
  EXPECT_EQ(c.stack(StackId{3})->photos, ids({1, 2, 4, 3}));
}

TEST(Stacks, SplitMoveTopAndCollapse) {
  Catalog c = photos(6);
  stack(c, 1, {1, 2, 3}, true);
  c.alloc_stack_id();  // the counter stands at 3 now
  // The split photo and all after it move to a new stack. What stays, photo 1 alone, can't be a
  // stack, so stack 1 is removed, and before the add, because 2 and 3 are still in it.
  EXPECT_EQ(text(c.split_stack_ops(PhotoId{2})),
            R"({"op":"batch","ops":[{"op":"removeStack","id":1},{"op":"addStack","stack":{"id":3,"photos":[2,3],"collapsed":true}}]})");
  // Here the part split off is the single photo 3: it becomes unstacked and no new stack is made.
  EXPECT_EQ(text(c.split_stack_ops(PhotoId{3})),
            R"({"op":"batch","ops":[{"op":"setStack","id":1,"photos":[1,2],"collapsed":true}]})");
  EXPECT_EQ(text(c.split_stack_ops(PhotoId{1})), "none");
  EXPECT_EQ(text(c.split_stack_ops(PhotoId{6})), "none");
  must(c, *c.split_stack_ops(PhotoId{2}));
  EXPECT_EQ(c.stack_of(PhotoId{3})->photos, ids({2, 3}));

  Catalog m = photos(4);
  stack(m, 1, {1, 2, 3});
  EXPECT_EQ(text(m.move_in_stack_ops(PhotoId{1}, -1)), "none");
  // A move past either end stops there: photo 1 moved by 5 lands last of three. A move that
  // changes nothing gives no op.
  EXPECT_EQ(text(m.move_in_stack_ops(PhotoId{1}, 5)), R"({"op":"setStack","id":1,"photos":[2,3,1],"collapsed":false})");
  EXPECT_EQ(text(m.move_in_stack_ops(PhotoId{3}, INT64_MIN)), R"({"op":"setStack","id":1,"photos":[3,1,2],"collapsed":false})");
  // Adding INT64_MAX to position 1 would overflow a signed 64-bit number, so the step has to be
  // limited before it is added.
  EXPECT_EQ(text(m.move_in_stack_ops(PhotoId{2}, INT64_MAX)), R"({"op":"setStack","id":1,"photos":[1,3,2],"collapsed":false})");
  EXPECT_EQ(text(m.move_in_stack_ops(PhotoId{3}, 1)), "none");
  EXPECT_EQ(text(m.move_in_stack_ops(PhotoId{4}, 1)), "none");
  EXPECT_EQ(text(m.set_top_ops(PhotoId{3})), R"({"op":"setStack","id":1,"photos":[3,1,2],"collapsed":false})");
  EXPECT_EQ(text(m.set_top_ops(PhotoId{1})), "none");
  EXPECT_EQ(text(m.set_top_ops(PhotoId{4})), "none");
}

TEST(Stacks, ListBuilders) {
  Catalog c = photos(7);
  stack(c, 1, {1, 2, 3}, true);
  stack(c, 2, {4, 5});
  stack(c, 3, {6, 7});
  // Photos 1 and 2 share a stack, which is removed once. The ops come in stack id order, though
  // photo 5 of stack 2 was given first.
  EXPECT_EQ(texts(c.ungroup_ops(ids({5, 1, 2, 99}))),
            (std::vector<std::string>{R"({"op":"removeStack","id":1})", R"({"op":"removeStack","id":2})"}));
  EXPECT_TRUE(c.ungroup_ops(ids({99})).empty());
  // Stack 1 is already collapsed and stack 9 doesn't exist, so neither gives an op. Stack 2 is
  // named twice and gives two equal ops, each built from the catalog as it stands.
  EXPECT_EQ(texts(c.set_collapsed_ops({StackId{1}, StackId{2}, StackId{2}, StackId{9}}, true)),
            (std::vector<std::string>{R"({"op":"setStack","id":2,"photos":[4,5],"collapsed":true})",
                                      R"({"op":"setStack","id":2,"photos":[4,5],"collapsed":true})"}));
  EXPECT_TRUE(c.set_collapsed_ops({StackId{1}}, true).empty());
  // Stack 1 keeps two photos and its collapsed flag; stack 2 would keep only photo 5, so it is
  // removed instead.
  EXPECT_EQ(texts(c.remove_from_stacks_ops(ids({2, 4, 99}))),
            (std::vector<std::string>{R"({"op":"setStack","id":1,"photos":[1,3],"collapsed":true})",
                                      R"({"op":"removeStack","id":2})"}));
  must(c, Op(ops::Batch{c.remove_from_stacks_ops(ids({2, 4}))}));
  EXPECT_EQ(c.stacks().size(), 2u);
}

TEST(Stacks, AutoGroupsByTimeGap) {
  Catalog c;
  // A null `captured` clears the time that the test photo may come with; a null `name` keeps its
  // file name.
  auto add = [&](std::uint64_t id, const char* captured, const char* name = nullptr) {
    model::Photo p = testing::photo(id);
    if (captured)
      p.captured = captured;
    else
      p.captured.reset();
    if (name) p.file_name = name;
    must(c, ops::AddPhoto{p});
  };
  add(1, "2024-03-05T10:00:00");
  add(2, "2024-03-05T10:00:01");
  add(3, "2024-03-05T10:00:03");
  add(4, "2024-03-05T10:00:10");
  add(5, "2024-03-05T10:00:10", "b.jpg");
  add(6, "2024-03-05T10:00:10", "A.jpg");
  add(7, nullptr);
  add(8, "someday");
  add(9, "2024-03-05T10:00:11");
  add(10, "2024-03-05T10:00:11");
  add(11, "2024-03-05T10:00:12");
  must(c, ops::SetDeleted{PhotoId{9}, true});
  stack(c, 1, {10, 11});
  const Ids all = ids({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 99, 2});
  // The gap is measured between neighbours and includes its limit: 0, 1 and 3 seconds chain at a
  // gap of 2, while 10 is 7 away. Equal times sort by file name without regard to case, A.jpg
  // before b.jpg. Deleted, stacked, undated and unknown photos stay out.
  EXPECT_EQ(c.auto_stack_groups(all, 2.0), (std::vector<Ids>{ids({1, 2, 3}), ids({6, 5, 4})}));
  EXPECT_EQ(c.auto_stack_groups(all, 0.0), (std::vector<Ids>{ids({6, 5, 4})}));
  // Photo 3 is two seconds after photo 2, so it stands alone, and a group of one is not returned.
  EXPECT_EQ(c.auto_stack_groups(all, 1.0), (std::vector<Ids>{ids({1, 2}), ids({6, 5, 4})}));
  EXPECT_EQ(c.auto_stack_groups(all, 100.0), (std::vector<Ids>{ids({1, 2, 3, 6, 5, 4})}));
  EXPECT_TRUE(c.auto_stack_groups(all, std::nan("")).empty());
  EXPECT_TRUE(c.auto_stack_groups(ids({1}), 5.0).empty());
}

// The capture times kept for another gap follow every change: the groups
// equal those of a copy, which reads the records afresh.
TEST(Stacks, AutoGroupsFollowChanges) {
  Catalog c;
  for (std::uint64_t id = 1; id <= 8; ++id) {
    model::Photo p = testing::photo(id);
    // The offsets for ids 1 to 8 are 2, 4, 6, 1, 3, 5, 0, 2: time order differs from id order, and
    // photos 1 and 8 share a second.
    p.captured = catalog::dates::civil(1'700'000'000 + static_cast<std::int64_t>(id * 2 % 7));
    must(c, ops::AddPhoto{p});
  }
  // Photo 9 is unknown until the "added" change, so the same list also covers a photo that appears
  // later.
  const Ids all = ids({1, 2, 3, 4, 5, 6, 7, 8, 9});
  const auto agree = [&] {
    for (const double gap : {0.0, 1.0, 2.0, 100.0}) EXPECT_EQ(c.auto_stack_groups(all, gap), Catalog(c).auto_stack_groups(all, gap)) << gap;
  };
  agree();
  model::Photo added = testing::photo(9);
  added.captured = "2023-11-14T22:13:21";
  const std::vector<std::pair<const char*, Op>> changes{
      {"captured", Op(ops::SetCaptured{PhotoId{3}, std::string("2023-11-14T22:13:40")})},
      {"deleted", Op(ops::SetDeleted{PhotoId{2}, true})},
      {"stacked", Op(ops::AddStack{model::Stack{StackId{1}, ids({4, 5}), false}})},
      {"renamed", Op(ops::SetFile{PhotoId{6}, "a.jpg", model::FileSource{"/x/a.jpg"}})},
      {"removed", Op(ops::RemovePhoto{PhotoId{1}})},
      {"added", Op(ops::AddPhoto{added})},
  };
  std::vector<Op> undo;
  for (const auto& [what, op] : changes) {
    SCOPED_TRACE(what);
    auto inverse = c.apply(op);
    ASSERT_TRUE(inverse) << inverse.error().message();
    undo.push_back(std::move(*inverse));
    agree();
  }
  Catalog reloaded(c.data());
  (void)reloaded.repair();
  EXPECT_EQ(reloaded.auto_stack_groups(all, 2.0), c.auto_stack_groups(all, 2.0));
  while (!undo.empty()) {
    ASSERT_TRUE(c.apply(std::move(undo.back())));
    undo.pop_back();
    agree();
  }
}

// Most of a large library is read in the catalog's order instead of the
// order given: the groups are the same as when the photos are looked up
// one by one (the same photos given in a catalog with many others).
TEST(Stacks, AutoGroupsOfMostOfALargeLibrary) {
  std::uint64_t seed = 99;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The seed is fixed, so every run sees the same library. The high bits are used because the
    // low bits of such a generator repeat after short cycles.
    return seed >> 33;
  };
  Catalog c;
  // The given photos are first 3000 of 15000, a fifth of the library, and then all of it once the
  // others are removed.
  const std::uint64_t n = 3000, others = 12'000;
  for (std::uint64_t id = 1; id <= n + others; ++id) {
    model::Photo p = testing::photo(id);
    p.captured = catalog::dates::civil(1'700'000'000 + static_cast<std::int64_t>(next() % 20'000));
    if (next() % 5 == 0) p.file_name = next() % 2 ? "same.jpg" : "SAME.JPG";
    must(c, ops::AddPhoto{p});
  }
  must(c, ops::SetDeleted{PhotoId{7}, true});
  stack(c, 1, {10, 11, 12});
  Ids given;
  // 1237 shares no factor with 3000, so each id from 1 to 3000 comes up exactly once, in scattered
  // order: 1, 1238, 2475, 712.
  for (std::uint64_t i = 0; i < n; ++i) given.push_back(PhotoId{1 + (i * 1237) % n});
  given.push_back(PhotoId{5});
  given.push_back(PhotoId{n + others + 50});
  const auto looked_up = c.auto_stack_groups(given, 3.0);
  for (std::uint64_t id = n + 1; id <= n + others; ++id) must(c, ops::RemovePhoto{PhotoId{id}});
  const auto read_in_order = c.auto_stack_groups(given, 3.0);
  // Without this, two empty results would count as agreement.
  EXPECT_GT(looked_up.size(), 100u);
  EXPECT_EQ(read_in_order, looked_up);
}

TEST(Stacks, IsoSeconds) {
  const struct {
    const char* text;
    // The result is optional because -1 is a real time, one second before 1970, and can't also
    // mean unreadable text.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01", 0},
      {"2000-02-29T12:00", 951825600},
      {"2024-03-05T14:07:09Z", 1709647629},
      {"2024-03-05T14:07:09.5+02:00", 1709647629},
      {"2024-03-05T14", 1709596800},
      {"2024-03-05 xx:yy", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-01", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"  2024/03/05  ", 1709596800},
      {"2024-02-31", 1709337600},  // March 2 in a leap year
      {"2023-02-31", 1677801600},  // March 3
      {"2024-03-05T25:61", 1709596800 + 25 * 3600 + 61 * 60},
      {"2024-03-05T14:07:x9", 1709647620},
      {"1969-12-31T23:59:59", -1},
      {"2024-3-5", std::nullopt},
      {"", std::nullopt},
  };
  // The zone and the fraction don't count: 14:07:09.5+02:00 equals 14:07:09Z. An hour without
  // minutes gives midnight, and unreadable seconds count as 0. Days up to 31 are accepted and roll
  // over, so February 31 becomes March 2 in 2024.
  for (const auto& k : cases) EXPECT_EQ(stacks::iso_seconds(k.text), k.seconds) << k.text;
}

}  // namespace
}  // namespace catalog
