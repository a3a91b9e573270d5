// The session record and an end-to-end run of commands.
#include <gtest/gtest.h>

#include "catalog/json_forms.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace {

using namespace engine;
using engine::testing::j;
using engine::testing::P;

// Two sessions are made so that their generation numbers can be compared: they must differ even
// though neither session has done anything yet.
TEST(Session, NewSessionDefaults) {
  Session a;
  Session b;
  EXPECT_NE(a.library_gen, b.library_gen);
  EXPECT_NE(a.preset_generation, b.preset_generation);
  EXPECT_EQ(a.now(), "2026-09-30T12:00:00");
  EXPECT_EQ(a.copy_groups, develop::presets::default_copy());
  EXPECT_EQ(a.source, view::LibrarySource{});
  EXPECT_EQ(a.forget_local_days, 30u);
  EXPECT_FALSE(a.library);
  EXPECT_TRUE(a.library_token);
  // The clock is switched in place, after the fixed time has been checked. Real time can't be
  // predicted, so the test asks only that it differs and has 19 characters, the length of
  // "2026-09-30T12:00:00".
  a.with_system_clock();
  EXPECT_NE(a.now(), "2026-09-30T12:00:00");
  EXPECT_EQ(a.now().size(), 19u);
}

// Fixes the order in which targets are looked up: an "ids" array, then a whole-number "id", then
// the selected photos, then the active photo alone, then nothing.
TEST(Session, Targets) {
  auto s = engine::testing::session_with(3);
  auto t = [&](const char* params) { return s.targets(j(params)); };
  s.selection = {P(1), {P(2), P(1)}};
  // Entries that aren't whole, non-negative numbers are dropped one by one without failing the
  // call: "7", -1 and 2.5 go, while 3 and 4 stay in the order given.
  EXPECT_EQ(t(R"({"ids":[3,"7",-1,2.5,4]})"), (std::vector{P(3), P(4)}));
  // An empty array is an explicit choice of no photos, so it must not fall back to the selection.
  EXPECT_TRUE(t(R"({"ids":[]})").empty());
  EXPECT_EQ(t(R"({"id":5})"), (std::vector{P(5)}));
  // 5.0 and "5" don't count as an id, so the selection answers, in its own order: 2, then 1.
  EXPECT_EQ(t(R"({"id":5.0})"), (std::vector{P(2), P(1)}));
  EXPECT_EQ(t(R"({"id":"5"})"), (std::vector{P(2), P(1)}));
  EXPECT_EQ(t(R"({"ids":null,"id":2})"), (std::vector{P(2)}));
  // With no photos selected, targets() still gives the active id 9, while active() finds no photo
  // for it.
  s.selection = {P(9), {}};
  EXPECT_EQ(s.targets(), (std::vector{P(9)}));
  EXPECT_EQ(s.active(), std::nullopt);
  s.selection = {};
  EXPECT_TRUE(s.targets().empty());
}

// Each command works on the state left by the ones before it, so adding or moving one changes the
// counts, the journal and the writes expected further down.
TEST(Session, EndToEnd) {
  auto s = engine::testing::session_with(5);
  auto lib = std::make_unique<library::MemoryLibrary>();
  // The session takes ownership of the library, so this plain pointer is kept to read the writes
  // at the end; it holds only while the session keeps that library.
  auto* disk = lib.get();
  s.library = std::move(lib);
  // A failed command is reported with its id and returns an empty text, so the comparison around
  // it fails too and the test goes on.
  auto run = [&](const char* id, const char* params) {
    auto r = s.execute(id, j(params));
    EXPECT_TRUE(r.has_value()) << id << ": " << r.error().message();
    return r ? json::to_text(*r) : std::string();
  };

  EXPECT_EQ(run("library.select", R"({"ids":[2,3]})"), R"({"selected":2})");
  EXPECT_EQ(run("photo.rate", R"({"rating":4})"), R"({"changed":2})");
  // The explicit ids go before the selection and leave it alone: photos 3 and 5 are flagged here,
  // and the label that follows still changes the selected 2 and 3.
  EXPECT_EQ(run("photo.flag", R"({"flag":"picked","ids":[3,5]})"), R"({"changed":2})");
  EXPECT_EQ(run("photo.label", R"({"label":"purple"})"), R"({"changed":2})");
  EXPECT_EQ(run("develop.beginInteraction", R"({"label":"Exposure"})"), "null");
  // These three values fall between begin and end, so they become one undo step and one history
  // entry, named by the label given at the beginning.
  for (const char* v : {"0.3", "0.6", "0.9"}) {
    run("develop.set", (std::string(R"({"control":"light.exposure","value":)") + v + "}").c_str());
  }
  EXPECT_EQ(run("develop.endInteraction", "{}"), "null");
  EXPECT_EQ(run("edit.undo", "{}"), R"({"undone":"Exposure"})");
  EXPECT_EQ(run("edit.redo", "{}"), R"({"redone":"Exposure"})");
  EXPECT_EQ(run("library.filter", R"({"rating":4})"), R"({"count":2})");
  // Photo 3 is already selected, so toggling it takes it out and leaves 2.
  EXPECT_EQ(run("library.select", R"({"ids":[3],"mode":"toggle"})"), R"({"selected":1})");
  // A rating of 0 lifts the limit of 4 set before: photo 5 is unrated and is counted along with 3.
  EXPECT_EQ(run("library.filter", R"({"rating":0,"flag":"pick"})"), R"({"count":2})");

  // The catalog.
  auto photo = [&](std::uint64_t id) { return s.catalog.photo(P(id)); };
  EXPECT_EQ(photo(2)->rating, 4);
  EXPECT_EQ(photo(3)->rating, 4);
  EXPECT_EQ(photo(1)->rating, 0);
  EXPECT_EQ(photo(3)->flag, catalog::model::Flag::Pick);
  EXPECT_EQ(photo(5)->flag, catalog::model::Flag::Pick);
  EXPECT_EQ(photo(2)->label, catalog::model::ColorLabel::Purple);
  EXPECT_DOUBLE_EQ(photo(2)->develop->light.exposure, 0.9);  // the active photo of the drag
  EXPECT_DOUBLE_EQ(photo(3)->develop->light.exposure, 0.0);
  EXPECT_EQ(photo(2)->history.size(), 1u);
  EXPECT_EQ(photo(2)->history[0].label, "Exposure");
  EXPECT_EQ(s.selection, (view::Selection{P(2), {P(2)}}));
  EXPECT_EQ(s.visible(), (std::vector{P(5), P(3)}));

  // The undo stack.
  std::vector<std::string> labels;
  // Selecting and filtering leave no undo step, unlike in the journal below.
  for (const auto& e : s.undo) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Set Rating", "Set Flag", "Set Color Label", "Exposure"}));
  EXPECT_TRUE(s.redo.empty());

  // The journal: every successful outer journaled command, with its parameters.
  std::vector<std::string> journal;
  // Parameters are written with their keys in alphabetical order, so the last filter, passed with
  // its rating first, is expected with "flag" first.
  for (const auto& e : s.journal) journal.push_back(e.id + " " + json::to_text(e.params));
  EXPECT_EQ(journal, (std::vector<std::string>{
                         R"(library.select {"ids":[2,3]})",
                         R"(photo.rate {"rating":4})",
                         R"(photo.flag {"flag":"picked","ids":[3,5]})",
                         R"(photo.label {"label":"purple"})",
                         R"(develop.beginInteraction {"label":"Exposure"})",
                         R"(develop.set {"control":"light.exposure","value":0.3})",
                         R"(develop.set {"control":"light.exposure","value":0.6})",
                         R"(develop.set {"control":"light.exposure","value":0.9})",
                         R"(develop.endInteraction {})",
                         R"(edit.undo {})",
                         R"(edit.redo {})",
                         R"(library.filter {"rating":4})",
                         R"(library.select {"ids":[3],"mode":"toggle"})",
                         R"(library.filter {"flag":"pick","rating":0})",
                     }));

  // Everything reached the library: four commits, an undo and a redo.
  EXPECT_TRUE(s.queued_ops.empty());
  EXPECT_EQ(disk->written().size(), 6u);
}

}  // namespace
