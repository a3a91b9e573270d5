/*
 * Exercises the commit, undo and redo cycle of a Session, and the automatic versions kept for
 * edited photos. The tests build a small in-memory catalog, change it through commit, undo_step,
 * redo_step, merge_undo or take_filed, and then compare the catalog with the undo, redo and
 * queued_ops lists that have to move in step with it. Some tests plant sidecar or folder moves
 * straight into undo entries to reach paths that plain rating changes don't. The folder test also
 * works on a real temporary directory, and the drag test goes through execute, so it covers the
 * command layer as well.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/journal.hpp"
#include "engine/files/internal/folders.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "json/write.hpp"

namespace {

using namespace engine;
using engine::testing::P;
namespace ops = catalog::ops;

TEST(Commit, PushesTheInverseQueuesTheOpAndCapsTheStack) {
  auto s = engine::testing::session_with(1);
  ASSERT_TRUE(s.commit("Set Rating", ops::SetRating{P(1), 3}));
  EXPECT_EQ(s.catalog.photo(P(1))->rating, 3);
  ASSERT_EQ(s.undo.size(), 1u);
  // The undo entry holds the inverse rather than the op that was committed: the photo started at
  // rating 0, so undoing writes 0 back.
  EXPECT_EQ(s.undo[0].op, catalog::Op(ops::SetRating{P(1), 0}));
  EXPECT_EQ(s.queued_ops.size(), 1u);
  EXPECT_EQ(s.commit_count, 1u);

  // The catalog refuses an unknown photo before commit touches its lists, so a failed commit must
  // leave both undo and queued_ops at their old length.
  auto refused = s.commit("Set Rating", ops::SetRating{P(9), 3});
  EXPECT_EQ(refused.error().message(), "no such photo PhotoId(9)");
  EXPECT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.queued_ops.size(), 1u);

  s.undo.front().sidecar_moves.push_back({"/a.xmp", "/b.xmp", {}, false});
  // One entry is there already, so 999 rounds fill the stack to 1000 and the last round drops the
  // oldest entry, the one given the sidecar move above. The modulo keeps ratings within 0 to 5.
  // commit_count still reaches 1001, because it counts commits made and not entries kept.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.commit("r", ops::SetRating{P(1), static_cast<std::uint8_t>(i % 6)}));
  EXPECT_EQ(s.undo.size(), 1000u);
  EXPECT_EQ(s.commit_count, 1001u);
  EXPECT_EQ(s.undo.front().label, "r");
  ASSERT_EQ(s.sidecar_repairs.size(), 1u);  // the dropped entry's move is kept
  EXPECT_EQ(s.sidecar_repairs[0].from, "/a.xmp");
}

TEST(Commit, UndoRedoAndANewCommitClearingRedo) {
  auto s = engine::testing::session_with(2);
  ASSERT_TRUE(s.commit("Set Rating", ops::SetRating{P(1), 4}));
  ASSERT_TRUE(s.commit("Set Flag", ops::SetFlag{P(2), catalog::model::Flag::Pick}));
  EXPECT_EQ(s.undo_step().value(), "Set Flag");
  EXPECT_EQ(s.catalog.photo(P(2))->flag, catalog::model::Flag::None);
  EXPECT_EQ(s.undo_step().value(), "Set Rating");
  EXPECT_EQ(s.undo_step().error().message(), "nothing to undo");
  EXPECT_EQ(s.redo_step().value(), "Set Rating");
  EXPECT_EQ(s.catalog.photo(P(1))->rating, 4);
  EXPECT_EQ(s.queued_ops.size(), 5u);  // 2 commits, 2 undos, 1 redo
  // Undo and redo queue an operation each but leave commit_count alone; commit and take_filed are
  // what raise it.
  EXPECT_EQ(s.commit_count, 2u);

  // Set Flag is still waiting in redo here. A new commit throws the redo steps away, but a sidecar
  // move one of them carries is unfinished work on disk, so it has to pass to sidecar_repairs
  // instead of vanishing with its entry.
  s.redo.back().sidecar_moves.push_back({"/x.xmp", "/y.xmp", {}, false});
  ASSERT_TRUE(s.commit("Set Label", ops::SetLabel{P(1), catalog::model::ColorLabel::Red}));
  EXPECT_TRUE(s.redo.empty());
  ASSERT_EQ(s.sidecar_repairs.size(), 1u);
  EXPECT_EQ(s.redo_step().error().message(), "nothing to redo");
}

TEST(Commit, UndoBringsASinglePhotoChangeIntoView) {
  auto s = engine::testing::session_with(3);
  // Both operations name photo 2, so single_photo sees through the batch and treats the step as a
  // change to one photo.
  ops::Batch b;
  b.ops.push_back(ops::SetRating{P(2), 1});
  b.ops.push_back(ops::SetFlag{P(2), catalog::model::Flag::Pick});
  ASSERT_TRUE(s.commit("Edit", catalog::Op(b)));
  ASSERT_TRUE(s.commit("Both", catalog::Op(ops::Batch{{ops::SetRating{P(1), 1}, ops::SetRating{P(3), 1}}})));
  s.selection = view::Selection::single(P(1));
  s.selected_mask = 2;
  ASSERT_TRUE(s.undo_step());  // two photos: selection untouched
  EXPECT_EQ(s.selection, view::Selection::single(P(1)));
  EXPECT_EQ(s.selected_mask, 2u);
  ASSERT_TRUE(s.undo_step());  // photo 2 alone: it becomes the selection
  EXPECT_EQ(s.selection, view::Selection::single(P(2)));
  EXPECT_FALSE(s.selected_mask.has_value());

  // Photo 2 is already selected but not active, which leads show_undone to move active and keep
  // the ids. Had it been outside the selection, the selection would have been replaced by photo 2
  // alone, as above.
  s.selection = {P(1), {P(1), P(2)}};
  ASSERT_TRUE(s.redo_step());  // redo of "Both" — not a single photo
  ASSERT_TRUE(s.redo_step());  // photo 2 is selected: it only becomes active
  EXPECT_EQ(s.selection.active, P(2));
  EXPECT_EQ(s.selection.ids, (std::vector{P(1), P(2)}));
}

TEST(Commit, SinglePhotoRule) {
  using catalog::Op;
  EXPECT_EQ(single_photo(Op(ops::SetVersions{P(4), {}})), P(4));
  // Removing a photo names one id too, yet it isn't among the operation kinds single_photo answers
  // for, so there is no photo to bring into view.
  EXPECT_EQ(single_photo(Op(ops::RemovePhoto{P(4)})), std::nullopt);
  EXPECT_EQ(single_photo(Op(ops::Batch{})), std::nullopt);
  Op nested = ops::SetRating{P(5), 1};
  // Depth counts from 0 and a batch is refused once depth + 1 reaches 8. With seven batches the
  // innermost sits at depth 6 and passes; the eighth puts one at depth 7, and the whole answer
  // becomes nullopt.
  for (int i = 0; i < 7; ++i) nested = Op(ops::Batch{{nested}});
  EXPECT_EQ(single_photo(nested), P(5));
  nested = Op(ops::Batch{{nested}});  // eight levels
  EXPECT_EQ(single_photo(nested), std::nullopt);
  EXPECT_EQ(single_photo(Op(ops::Batch{{ops::SetRating{P(1), 1}, ops::SetFlag{P(2), {}}}})), std::nullopt);
}

TEST(Commit, MergeUndoFoldsTheNewestSteps) {
  auto s = engine::testing::session_with(1);
  ASSERT_TRUE(s.commit("a", ops::SetRating{P(1), 1}));
  ASSERT_TRUE(s.commit("b", ops::SetRating{P(1), 2}));
  // Two steps can't supply three, so merge_undo returns without changing anything instead of
  // folding the two it has.
  s.merge_undo(3, "three");
  EXPECT_EQ(s.undo.size(), 2u);
  ASSERT_TRUE(s.commit("c", ops::SetRating{P(1), 3}));
  // A merged entry has no place for a folder move of one of its steps, so a single such entry
  // among the newest three stops the merge.
  s.undo[1].folder = FolderMove{"/a", "/b"};
  s.merge_undo(3, "three");
  EXPECT_EQ(s.undo.size(), 3u);
  s.undo[1].folder.reset();
  s.merge_undo(3, "three");
  ASSERT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.undo[0].label, "three");
  EXPECT_EQ(s.undo_step().value(), "three");
  // The inverses were folded newest first, as 2, 1, 0, so running the batch ends at the rating
  // before step "a". In commit order it would have ended at 2.
  EXPECT_EQ(s.catalog.photo(P(1))->rating, 0);
  EXPECT_EQ(s.redo_step().value(), "three");
  EXPECT_EQ(s.catalog.photo(P(1))->rating, 3);
}

// Work filed in a copy of the catalog comes in whole, as one undo step:
// swapped in while the catalog is as it was copied, committed again after
// a change made meanwhile (which stays, before it).
TEST(Commit, FiledWorkComesInAsOneStep) {
  for (const bool changed_meanwhile : {false, true}) {
    SCOPED_TRACE(changed_meanwhile);
    auto s = engine::testing::session_with(2);
    ASSERT_TRUE(s.commit("Set Rating", ops::SetRating{P(1), 1}));
    // Leaves a step in redo, so the check further down can show that taking in filed work clears
    // it.
    ASSERT_TRUE(s.undo_step());
    // The prepared journal text is only carried over when nothing else is waiting in queued_ops,
    // so the operations queued by the commit and undo above have to go first.
    s.queued_ops.clear();  // as a library on disk has them written
    engine::Session filed;
    filed.catalog = s.catalog;
    // Must be read when the catalog is copied: take_filed compares it with the current state to
    // choose between swapping the catalogs and committing again.
    const std::uint64_t base = s.catalog.state();
    ASSERT_TRUE(filed.commit("a", ops::SetRating{P(1), 4}));
    ASSERT_TRUE(filed.commit("b", ops::SetLabel{P(2), catalog::model::ColorLabel::Red}));
    // The first number has to equal the count of filed operations, here 2, or take_filed drops the
    // text.
    filed.queued_text = Session::QueuedText{2, 0, catalog::journal::frame_text(filed.queued_ops).value()};
    if (changed_meanwhile) {
      ASSERT_TRUE(s.commit("Flag", ops::SetFlag{P(2), catalog::model::Flag::Pick}));
    }
    const std::size_t undo_before = s.undo.size(), queued_before = s.queued_ops.size();

    ASSERT_TRUE(s.take_filed(filed, base, "Import"));
    EXPECT_EQ(s.catalog.photo(P(1))->rating, 4);
    EXPECT_EQ(s.catalog.photo(P(2))->label, catalog::model::ColorLabel::Red);
    EXPECT_EQ(s.catalog.photo(P(2))->flag, changed_meanwhile ? catalog::model::Flag::Pick : catalog::model::Flag::None);
    ASSERT_EQ(s.undo.size(), undo_before + 1);
    EXPECT_EQ(s.undo.back().label, "Import");
    EXPECT_TRUE(s.redo.empty());
    // Committing again wraps both operations in one batch, which queues as one; the swap passes
    // them on one by one, making 2.
    EXPECT_EQ(s.queued_ops.size() - queued_before, changed_meanwhile ? 1u : 2u);
    // The journal text made with the filing is the text of what waits.
    if (changed_meanwhile) {
      EXPECT_FALSE(s.queued_text);
    } else {
      ASSERT_TRUE(s.queued_text);
      EXPECT_EQ(s.queued_text->text, catalog::journal::frame_text(s.queued_ops).value());
      // The text is stamped with this session's own count: 1 from the first commit plus 2 filed
      // steps gives 3, whatever the filed session had put there.
      EXPECT_EQ(s.queued_text->at, s.commit_count);
    }
    ASSERT_TRUE(s.undo_step());
    EXPECT_EQ(s.catalog.photo(P(1))->rating, 0);
    EXPECT_FALSE(s.catalog.photo(P(2))->label);
    EXPECT_EQ(s.catalog.photo(P(2))->flag, changed_meanwhile ? catalog::model::Flag::Pick : catalog::model::Flag::None);
  }
}

TEST(Commit, FolderMovesGoWithTheirSteps) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directories.
  auto root = fs::temp_directory_path() / ("ov-undo-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "Old");
  auto s = engine::testing::session_with(1);
  s.browse = view::Browse{(root / "New" / "sub").string(), false};
  // commit_with_folder only notes the move in the undo entry and renames nothing itself, so the
  // disk must already be in the new state. The pair it gets is the way back, from New to Old.
  fs::rename(root / "Old", root / "New");  // the rename the command made
  ASSERT_TRUE(s.commit_with_folder("Rename Folder", ops::SetRating{P(1), 2},
                                   FolderMove{(root / "New").string(), (root / "Old").string()}));
  ASSERT_TRUE(s.undo_step());
  EXPECT_TRUE(fs::is_directory(root / "Old"));
  // The browsed path lies inside the moved folder, so it has to follow the folder even though sub
  // was never created on disk.
  EXPECT_EQ(s.browse->path, (root / "Old" / "sub").string());
  ASSERT_EQ(s.redo.size(), 1u);
  // Each step turns the pair round for its opposite, so redo moves Old to New.
  EXPECT_EQ(s.redo[0].folder, (FolderMove{(root / "Old").string(), (root / "New").string()}));
  ASSERT_TRUE(s.redo_step());
  EXPECT_TRUE(fs::is_directory(root / "New"));

  // A folder move that cannot be made keeps the step where it was.
  fs::remove_all(root / "New");
  // The folder is moved before the catalog is changed. With New gone that move fails first, so the
  // rating stays 2 and the entry goes back on the undo stack.
  auto failed = s.undo_step();
  EXPECT_EQ(failed.error().message().rfind("can't move the folder back: ", 0), 0u);
  EXPECT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.catalog.photo(P(1))->rating, 2);
  fs::remove_all(root);
}

TEST(AutoVersion, KeepsTwentyAutomaticVersionsAndNamedOnes) {
  auto s = engine::testing::session_with(2);
  s.auto_version(P(1));  // not edited
  EXPECT_TRUE(s.catalog.photo(P(1))->versions.empty());
  catalog::testing::must(
      s.catalog, ops::SetVersions{P(1), {catalog::model::Version{"Mine", "2020-01-01T00:00:00", catalog::model::default_settings(), false}}});
  // Exposures run from 0.1 to 2.1, one automatic version each. The 21st passes the limit of 20 and
  // pushes out the oldest automatic one, 0.1. "Mine" is older still but not automatic, so it stays
  // at the front and 0.2 follows it: 1 + 20 = 21 versions.
  for (int i = 1; i <= 21; ++i) {
    ASSERT_TRUE(s.commit("Exposure", ops::SetDevelop{P(1), engine::testing::with_exposure(s, 1, i * 0.1), "Exposure", {}}));
    s.auto_version(P(1));
    s.auto_version(P(1));  // unchanged: nothing new
  }
  const auto& v = s.catalog.photo(P(1))->versions;
  ASSERT_EQ(v.size(), 21u);
  EXPECT_EQ(v[0].name, "Mine");
  EXPECT_DOUBLE_EQ(v[1].settings->light.exposure, 0.2);
  EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const auto& x) { return x.auto_saved; }), 20);
  ASSERT_TRUE(s.begin_interaction("drag").error().message() == "no active photo");
  s.selection = view::Selection::single(P(1));
  ASSERT_TRUE(s.begin_interaction("drag"));
  ASSERT_TRUE(s.set_develop(P(1), engine::testing::with_exposure(s, 1, 4.0), "drag"));
  s.auto_version(P(1));  // not during an interaction
  EXPECT_EQ(s.catalog.photo(P(1))->versions.size(), 21u);
}

}  // namespace

namespace {

// Undo during the first drag of a session: the drag becomes its own step
// and is undone, rather than "nothing to undo".
TEST(Commit, UndoDuringTheFirstDragUndoesTheDrag) {
  auto s = engine::testing::session_with(2);
  s.selection = view::Selection::single(P(1));
  const double before = engine::testing::exposure_of(s, 1);
  ASSERT_TRUE(s.execute("develop.beginInteraction", engine::testing::j(R"({"label":"Exposure"})")));
  ASSERT_TRUE(s.execute("develop.set", engine::testing::j(R"({"control":"light.exposure","value":1.5})")));
  ASSERT_TRUE(s.execute("develop.set", engine::testing::j(R"({"control":"light.exposure","value":2.0})")));
  // While the interaction is open its changes make no undo steps, so edit.undo has to close it
  // first to have something to undo.
  EXPECT_TRUE(s.undo.empty());
  auto r = s.execute("edit.undo", engine::testing::j("{}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r), R"({"undone":"Exposure"})");
  EXPECT_EQ(engine::testing::exposure_of(s, 1), before);
  EXPECT_FALSE(s.interaction);
  // Both values set during the drag were folded into one step, labelled by beginInteraction, so
  // one undo went back past 1.5 to the value before the drag.
  ASSERT_EQ(s.redo.size(), 1u);

  // A drag that changed nothing leaves nothing to undo.
  ASSERT_TRUE(s.execute("develop.beginInteraction", engine::testing::j("{}")));
  auto nothing = s.execute("edit.undo", engine::testing::j("{}"));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "command `edit.undo` is not available right now: nothing to undo");
}

}  // namespace
