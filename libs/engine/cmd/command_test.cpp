/*
 * Tests the command table, its predicates and parameter readers, and the way a session runs a
 * command. The table tests pin the rows, their order and their links to predicates, so adding,
 * removing or moving a row means updating the counts and the id list together. The Execute tests
 * drive a session through execute or run_command and then look at what is left behind: the
 * journal, the queued operations, the in-memory library, the sidecar writes and the saved
 * versions. Each Execute test builds its own session, so no session state passes from one to the
 * next.
 */
#include "engine/cmd/command.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/panic.hpp"
#include "engine/cmd/table_rows.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace {

using namespace engine;
using engine::testing::j;
using engine::testing::P;

// Accepts ASCII letters and digits with a lower-case letter first. An empty word fails, so an id
// with two dots in a row or a dot at the end is caught.
bool lower_camel(std::string_view word) {
  if (word.empty() || !(word[0] >= 'a' && word[0] <= 'z')) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Checks the table as a whole. The counts are fixed figures, so a new row changes the total, and
// may change its family's count and the journaled and shortcut figures.
TEST(CommandTable, HasTheRowsInOrderWithUniqueWellFormedIds) {
  const auto& rows = cmd::command_specs();
  ASSERT_EQ(rows.size(), 312u);
  EXPECT_EQ(rows.front().id, "edit.undo");
  EXPECT_EQ(rows[1].id, "edit.redo");
  EXPECT_EQ(rows.back().id, "activity.cancel");
  // The same address on a second call shows that the table is not rebuilt.
  EXPECT_EQ(&rows, &cmd::command_specs());

  std::set<std::string_view> ids;
  std::map<std::string, int> families;
  int journaled = 0;
  std::map<std::string_view, std::vector<std::string_view>> shortcuts;
  for (const auto& r : rows) {
    // insert reports false for an id already in the set, so a duplicate fails with its name.
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    std::string_view rest = r.id;
    int parts = 0;
    while (true) {
      auto dot = rest.find('.');
      // With no dot left, substr(0, npos) takes the whole rest, so the last part is checked before
      // the loop ends. segment.model.status goes round three times and passes; a single word would
      // have one part and fail below.
      EXPECT_TRUE(lower_camel(rest.substr(0, dot))) << r.id;
      ++parts;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    EXPECT_TRUE(parts == 2 || parts == 3) << r.id;
    // The family is the text before the first dot: both denoise.models.list and denoise.queue
    // count under denoise.
    ++families[std::string(r.id.substr(0, r.id.find('.')))];
    EXPECT_FALSE(r.label.empty()) << r.id;
    EXPECT_FALSE(r.params.empty()) << r.id;
    EXPECT_NE(r.enabled, nullptr) << r.id;
    EXPECT_TRUE(static_cast<bool>(r.run)) << r.id;
    // Adds 1 for true and 0 for false; 312 rows less 77 unjournaled ones leaves 235.
    journaled += r.journaled;
    if (r.shortcut) { shortcuts[*r.shortcut].push_back(r.id); }
    // Exactly one row may let explicit ids skip its predicate; the comparison checks both
    // directions.
    EXPECT_EQ(r.ids_override, r.id == "develop.updateProcess") << r.id;
  }
  EXPECT_EQ(families.size(), 35u);
  EXPECT_EQ(families["library"], 42);
  EXPECT_EQ(families["photo"], 39);
  EXPECT_EQ(families["develop"], 29);
  EXPECT_EQ(families["faces"], 19);
  EXPECT_EQ(families["presets"], 1);
  EXPECT_EQ(312 - journaled, 77);
  // X is the one shortcut shared by two rows, listed in table order. The loop below requires a
  // single user for every other key.
  EXPECT_EQ(shortcuts["X"], (std::vector<std::string_view>{"photo.reject", "crop.rotateAspect"}));
  for (const auto& [key, users] : shortcuts) {
    if (key != "X") {
      EXPECT_EQ(users.size(), 1u) << key;
    }
  }
  // find_command can return null, so this line relies on the row being there.
  EXPECT_FALSE(cmd::find_command("journal.list")->journaled);
  EXPECT_EQ(cmd::find_command("Edit.undo"), nullptr);
}

// Every id of the table, in table order.
TEST(CommandTable, EveryIdInTableOrder) {
  static constexpr std::string_view kIds[] = {
      "edit.undo", "edit.redo", "library.source", "library.filter", "library.folders", "library.removeFolder",
      "folder.label", "library.clearFilter", "library.sort", "library.shuffle", "library.groups", "library.select",
      "library.selectAll", "library.devices", "photo.copyMetadata", "photo.pasteMetadata", "library.selectBy",
      "library.selectNone", "library.next", "library.previous", "library.down", "library.up", "photo.rate",
      "photo.decreaseRating", "photo.increaseRating", "photo.flag", "photo.pick", "photo.reject", "photo.unflag",
      "photo.label", "photo.rotateLeft", "photo.rotateRight", "photo.flipHorizontal", "photo.flipVertical",
      "photo.removeRegion", "photo.setRegion", "photo.delete", "photo.restore", "library.emptyRecentlyDeleted",
      "photo.deletePermanently", "photo.setMeta", "album.create", "album.createSmart", "album.ruleFields",
      "album.setRules", "album.rename", "album.delete", "album.move", "album.reorder", "album.sort",
      "album.addPhotos", "album.toggleTarget", "album.setTarget", "album.clearQuick", "library.autoImport",
      "library.autoImportScan", "album.removePhotos", "album.setCover", "library.inspectLightroom",
      "library.importLightroom", "library.importPreview", "library.import", "library.info", "library.compact",
      "library.clearPreviews", "develop.set", "develop.adjust", "develop.merge", "develop.reset",
      "develop.updateProcess", "develop.resetSection", "develop.resetControl", "develop.sectionEnabled",
      "develop.autoBwMix", "develop.auto", "develop.wb", "develop.wbPick", "develop.treatment", "develop.profile",
      "profile.favorite", "develop.curve", "crop.set", "crop.drag", "crop.straighten", "crop.autoStraighten",
      "crop.aspect", "crop.rotateAspect", "crop.reset", "develop.hdr", "geometry.upright", "geometry.guides",
      "develop.copy", "develop.pastePrevious", "develop.paste", "develop.sync", "develop.quickAdjust",
      "develop.matchExposure", "develop.autoSync", "preset.apply", "preset.create", "preset.delete",
      "preset.favorite", "preset.rename", "preset.move", "preset.update", "version.create", "version.restore",
      "version.delete", "version.rename", "version.update", "history.clear", "history.restore", "history.previous",
      "history.next", "develop.beginInteraction", "develop.endInteraction", "develop.cancelInteraction",
      "pointColor.pick", "develop.targeted", "pointColor.delete", "curve.reset", "curve.presets",
      "curve.applyPreset", "curve.savePreset", "curve.deletePreset", "curve.importPresets", "curve.exportPresets",
      "mask.add", "mask.addComponent", "mask.brushStroke", "mask.update", "mask.sampleColor", "mask.objectPoint",
      "mask.refineDetail", "segment.prepare", "segment.model.status", "segment.model.download",
      "segment.model.cancel", "mask.refine", "mask.adjust", "mask.select", "mask.delete", "mask.deleteAll",
      "mask.rename", "mask.invert", "mask.visible", "mask.duplicate", "mask.component", "mask.move",
      "spot.findDust", "spot.findBlemishes", "spot.add", "spot.select", "spot.update", "spot.refreshSource",
      "spot.delete", "redeye.add", "redeye.catchlight", "redeye.delete", "photo.virtualCopy", "stack.group",
      "stack.ungroup", "stack.remove", "stack.setTop", "stack.moveUp", "stack.moveDown", "stack.split",
      "stack.toggle", "stack.expandAll", "stack.collapseAll", "stack.auto", "keyword.sets", "keyword.useSet",
      "keyword.saveSet", "keyword.deleteSet", "keyword.toggleFromSet", "keyword.list", "keyword.suggest",
      "keyword.info", "keyword.create", "keyword.edit", "keyword.move", "keyword.purgeUnused",
      "keyword.setDefaultParent", "keyword.export", "keyword.import", "keyword.rename", "keyword.delete",
      "keyword.merge", "photo.renameTokens", "photo.renamePreview", "photo.rename", "photo.setCaptureTime",
      "photo.autoTagTracklog", "label.names", "label.setNames", "label.sets", "label.applySet", "label.saveSet",
      "label.deleteSet", "library.smartPreviews", "library.smartPreviewsLocation", "photo.smartPreview",
      "library.buildPreviews", "library.previewProgress", "library.cancelPreviews", "profile.import",
      "profile.deleteImported", "library.findSimilar", "photo.analyze", "photo.convertToDng", "photo.duplicate",
      "photo.reload", "photo.editExternal", "merge.hdr", "merge.panorama", "merge.hdrPanorama", "catalog.query",
      "catalog.stats", "library.state", "photo.allMetadata", "albums.list", "photo.inspect", "develop.get",
      "develop.controls", "presets.list", "profiles.list", "profiles.menu", "history.list", "app.gpu",
      "library.memory", "app.memoryBudget", "journal.list", "photo.saveMetadataToFile",
      "photo.readMetadataFromFile", "library.xmpPreferences", "library.toggleAutoWriteXmp", "preset.import",
      "preset.export", "library.preferences", "export.contactSheet", "export.presets", "export.savePreset",
      "export.deletePreset", "export.checkTarget", "export.addToPhotos", "export.photosImports",
      "beforeAfter.setBefore", "beforeAfter.copyAfterToBefore", "beforeAfter.copyBeforeToAfter", "beforeAfter.swap",
      "beforeAfter.resetBefore", "folder.rename", "folder.move", "folder.create", "photo.moveToFolder",
      "library.browse", "library.forgetLocal", "photo.addToLibrary", "library.missing", "photo.relink",
      "library.findMissing", "folder.scanChanges", "folder.synchronize", "metadata.presets", "metadata.savePreset",
      "metadata.deletePreset", "metadata.applyPreset", "metadata.reverseGeocode", "metadata.placeNamesStatus",
      "metadata.downloadPlaceNames", "filter.presets", "filter.savePreset", "filter.applyPreset",
      "filter.deletePreset", "denoise.models.list", "denoise.models.inspect", "denoise.models.install",
      "denoise.models.download", "denoise.models.downloads", "denoise.models.downloadCancel", "denoise.models.test",
      "denoise.models.remove", "denoise.models.select", "denoise.settings", "denoise.toggle", "denoise.queue",
      "denoise.cancel", "denoise.status", "denoise.pump", "denoise.clear", "faces.models.list",
      "faces.models.inspect", "faces.models.install", "faces.models.download", "faces.models.downloads",
      "faces.models.downloadCancel", "faces.models.test", "faces.models.remove", "faces.models.select",
      "faces.enable", "faces.detect", "faces.index", "faces.suggest", "faces.pump", "faces.evaluate",
      "faces.unnamed", "faces.nameFaces", "faces.person", "faces.setName", "activity.list", "activity.cancel",
  };
  // Checked at compile time, so an entry lost from the list shows up before the test runs.
  static_assert(std::size(kIds) == 312);
  const auto& rows = cmd::command_specs();
  // This has to stop the test: with more rows than ids the loop would read past the end of kIds.
  ASSERT_EQ(rows.size(), std::size(kIds));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, kIds[i]) << "row " << i;
}

TEST(CommandTable, RowsCarryTheirMenusShortcutsAndPredicates) {
  auto row = [](std::string_view id) { return cmd::find_command(id); };
  EXPECT_EQ(row("photo.reject")->menu, (std::vector<std::string_view>{"Photo", "Set Flag"}));
  // shortcut is an optional, so a row without one compares unequal to the text and fails the check
  // cleanly.
  EXPECT_EQ(row("develop.autoSync")->shortcut, "Cmd+Alt+Shift+A");
  EXPECT_EQ(row("photo.virtualCopy")->shortcut, "Cmd+'");
  EXPECT_EQ(row("beforeAfter.swap")->menu, (std::vector<std::string_view>{"View", "Before/After Settings"}));
  EXPECT_EQ(row("library.sort")->menu, (std::vector<std::string_view>{"View", "Sort"}));
  // Predicates are plain function pointers, so the row's link can be compared by address.
  EXPECT_EQ(row("edit.undo")->enabled, &cmd::can_undo);
  EXPECT_EQ(row("develop.paste")->enabled, &cmd::has_clipboard);
  EXPECT_EQ(row("album.addPhotos")->enabled, &cmd::has_library_selection);
  EXPECT_EQ(row("stack.toggle")->enabled, &cmd::organize::in_stack);
  EXPECT_EQ(row("export.addToPhotos")->enabled, &cmd::exports::photos_enabled);
  EXPECT_EQ(row("filter.savePreset")->params, "{name} — the current filter (library.filter), saved with the library");
  EXPECT_EQ(row("activity.list")->label, "Background Tasks");
  EXPECT_EQ(row("library.preferences")->label, "Library Preferences");

  std::map<cmd::Predicate, int> counts;
  for (const auto& r : cmd::command_specs()) ++counts[r.enabled];
  // 174 + 79 + 37 = 290, which leaves 22 rows on other predicates.
  EXPECT_EQ(counts[&cmd::always], 174);
  EXPECT_EQ(counts[&cmd::has_active], 79);
  EXPECT_EQ(counts[&cmd::has_selection], 37);
}

TEST(CommandTable, CommandInfoJson) {
  // A fresh session has nothing to undo, so the first row is disabled and shows its reason.
  Session s;
  auto infos = s.commands();
  ASSERT_EQ(infos.size(), 312u);
  // The keys come out in alphabetical order, not in the order to_json inserts them.
  EXPECT_EQ(json::to_text(infos[0].to_json()),
            R"({"disabled_reason":"nothing to undo","enabled":false,"id":"edit.undo","label":"Undo",)"
            R"("menu":["Edit"],"params":"{}","shortcut":"Cmd+Z"})");
  auto select_all = cmd::find_command("library.selectAll")->info(s);
  EXPECT_TRUE(select_all.enabled);
  // The two kinds of absence differ: disabled_reason is left out, while shortcut below is present
  // as null.
  EXPECT_FALSE(select_all.to_json().find("disabled_reason"));
  auto clear = cmd::find_command("library.clearFilter")->info(s).to_json();
  EXPECT_TRUE(clear.find("shortcut")->is_null());
}

TEST(CommandTable, AvailabilityPredicates) {
  auto s = engine::testing::session_with(3);
  // The catalog has 3 photos but none is selected, so the selection predicates refuse while
  // can_merge, which counts the catalog, allows.
  EXPECT_EQ(cmd::has_active(s).error(), "no photo selected");
  EXPECT_EQ(cmd::has_selection(s).error(), "no photos selected");
  EXPECT_EQ(cmd::has_clipboard(s).error(), "no photos selected");
  EXPECT_EQ(cmd::has_library_selection(s).error(), "no photos selected");
  EXPECT_EQ(cmd::can_redo(s).error(), "nothing to redo");
  EXPECT_EQ(cmd::organize::has_stacks(s).error(), "no stacks");
  EXPECT_TRUE(cmd::merge::can_merge(s));
  EXPECT_EQ(cmd::library::has_library(s).error(), "no library is open (in-memory session)");
  EXPECT_EQ(cmd::develop::has_outdated_process(s).error(), "no photos selected");

  s.selection.active = P(42);  // not in the catalog
  EXPECT_TRUE(cmd::has_selection(s));
  // has_active refuses though has_selection allows: the first goes through active(), the second
  // looks only at whether an id is set.
  EXPECT_EQ(cmd::has_active(s).error(), "no photo selected");
  EXPECT_TRUE(cmd::has_library_selection(s));  // a missing photo counts as a library photo
  EXPECT_EQ(cmd::has_clipboard(s).error(), "no settings copied");
  // has_clipboard asks only whether something has been copied, so an empty object will do.
  s.clipboard = j("{}");
  EXPECT_TRUE(cmd::has_clipboard(s));

  auto local = *s.catalog.photo(P(1));
  local.local = true;
  catalog::testing::must(s.catalog, catalog::ops::SetLocal{P(1), true});
  catalog::testing::must(s.catalog, catalog::ops::SetLocal{P(2), true});
  // Every target is now Local, so the predicate walks the whole list and refuses; adding photo 3
  // below is enough to turn the answer.
  s.selection = {P(1), {P(1), P(2)}};
  EXPECT_EQ(cmd::has_library_selection(s).error(),
            "only Local photos: albums hold library photos (Add to My Photos first)");
  s.selection.ids.push_back(P(3));
  EXPECT_TRUE(cmd::has_library_selection(s));
  EXPECT_EQ(cmd::organize::in_stack(s).error(), "no stacked photo selected");
  // Photo 1 is active and has no step before its current one.
  EXPECT_EQ(cmd::develop::has_history_before(s).error(), "at the first History step");
}

TEST(CommandParams, NumbersAndTexts) {
  // One value for each case: whole, negative, fractional, numeric text and null.
  auto p = j(R"({"a":2,"b":-2,"c":2.5,"d":"2","e":null})");
  EXPECT_EQ(cmd::f64_req(p, "a", "x.y").value(), 2.0);
  EXPECT_EQ(cmd::f64_req(p, "b", "x.y").value(), -2.0);
  EXPECT_EQ(cmd::f64_req(p, "c", "x.y").value(), 2.5);
  // Numeric text is not converted and null is not read as 0; both are reported as missing.
  EXPECT_EQ(cmd::f64_req(p, "d", "x.y").error().message(), "invalid parameters for `x.y`: missing number `d`");
  EXPECT_EQ(cmd::f64_req(p, "e", "x.y").error().message(), "invalid parameters for `x.y`: missing number `e`");
  EXPECT_EQ(cmd::f64_req(p, "zz", "x.y").error().kind(), EngineError::Kind::InvalidParams);
  EXPECT_EQ(cmd::str_param(p, "d"), "2");
  EXPECT_EQ(cmd::str_param(p, "a"), std::nullopt);
}

TEST(Execute, UnknownUnavailableAndNotYetBuilt) {
  Session s;
  EXPECT_EQ(s.execute("photo.fly", j("{}")).error().message(), "unknown command `photo.fly`");
  auto undo = s.execute("edit.undo", json::Value());
  EXPECT_EQ(undo.error().message(), "command `edit.undo` is not available right now: nothing to undo");
  EXPECT_EQ(undo.error().kind(), EngineError::Kind::NotAvailable);
  // A row without a handler yet, always available.
  std::string unbuilt;
  // The unbuilt row is looked for at run time, so the test holds as handlers are added and passes
  // over this part once none is left. The always predicate matters: another one could refuse
  // before the not_built handler is reached.
  for (const auto& row : cmd::internal::row_texts()) {
    if (!cmd::internal::handler_for(row.id) && row.enabled == &cmd::always) {
      unbuilt = std::string(row.id);
      break;
    }
  }
  if (!unbuilt.empty()) {
    auto later = s.execute(unbuilt, j("{}"));
    EXPECT_EQ(later.error().kind(), EngineError::Kind::Other);
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(later.error().message().rfind("`" + unbuilt + "` is not available yet", 0), 0u);
  }
  // None of the failed runs above is journaled.
  EXPECT_TRUE(s.journal.empty());
}

TEST(Execute, ExplicitIdsSkipThePredicateOnlyWhereTheRowSaysSo) {
  auto s = engine::testing::session_with(2);
  // develop.updateProcess: the predicate would refuse (nothing selected).
  auto old = *s.catalog.photo(P(1))->develop;
  // A process value below 2 is what has_outdated_process looks for; with nothing selected it would
  // still refuse, because it reads the selection and not the ids given.
  old.process.value = 1;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(old), "x", {}});
  auto with_ids = s.execute("develop.updateProcess", j(R"({"ids":[1]})"));
  EXPECT_TRUE(with_ids);
  // Null ids count as not given, so the predicate runs and refuses.
  auto null_ids = s.execute("develop.updateProcess", j(R"({"ids":null})"));
  EXPECT_EQ(null_ids.error().kind(), EngineError::Kind::NotAvailable);
  // photo.rate has no ids_override, so its ids do not get it past the predicate.
  auto rate = s.execute("photo.rate", j(R"({"ids":[1],"rating":3})"));
  EXPECT_EQ(rate.error().message(), "command `photo.rate` is not available right now: no photos selected");
}

TEST(Execute, NullParametersActAsAnEmptyObject) {
  auto s = engine::testing::session_with(2);
  ASSERT_TRUE(s.execute("library.selectAll", json::Value()).has_value());
  ASSERT_EQ(s.journal.size(), 1u);
  // The journal stores the empty object, not the null that was passed in.
  EXPECT_EQ(json::to_text(s.journal[0].params), "{}");
}

TEST(Execute, JournalKeepsOuterSuccessfulJournaledRunsAndTrims) {
  auto s = engine::testing::session_with(2);
  ASSERT_TRUE(s.execute("activity.list", j("{}")));  // not journaled
  EXPECT_TRUE(s.journal.empty());
  EXPECT_FALSE(s.execute("activity.cancel", j("{}")));  // failed
  EXPECT_TRUE(s.journal.empty());
  // Each run has its own seed, so the entries left after trimming can be told apart.
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_TRUE(s.execute("library.shuffle", j(R"({"seed":)" + std::to_string(i) + "}")));
  }
  EXPECT_EQ(s.journal.size(), 10'000u);
  ASSERT_TRUE(s.execute("library.shuffle", j(R"({"seed":10000})")));
  // One more run takes the journal past 10,000 entries and trims the oldest 1,000: seeds 1000 to
  // 10000 stay, which is 9,001.
  EXPECT_EQ(s.journal.size(), 9'001u);
  EXPECT_EQ(json::to_text(s.journal.front().params), R"({"seed":1000})");
}

TEST(Execute, APanicInsideAHandlerBecomesTheCommandsError) {
  auto s = engine::testing::session_with(2);
  // run_command takes the callable directly, so a panic can be raised under any command name.
  auto r = s.run_command("library.import", [](Session&) -> Result { base::panic("walked off the end"); });
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Failed);
  EXPECT_EQ(r.error().message(), "`library.import` failed unexpectedly: walked off the end");
  // The depth must return to 0 on the failure path too; otherwise the next command would be
  // treated as nested and neither journaled nor persisted.
  EXPECT_EQ(s.depth, 0u);
  // An int carries no message, so the error falls back to "unknown panic".
  auto thrown = s.run_command("x.y", [](Session&) -> Result { throw 42; });
  EXPECT_EQ(thrown.error().message(), "`x.y` failed unexpectedly: unknown panic");
  EXPECT_EQ(s.depth, 0u);
}

TEST(Execute, NestedFramesNeitherJournalNorPersist) {
  auto s = engine::testing::session_with(3);
  auto lib = std::make_unique<library::MemoryLibrary>();
  // The raw pointer is taken before the move; the library stays at the same address while the
  // session owns it.
  auto* disk = lib.get();
  s.library = std::move(lib);
  auto r = s.run_command("outer", [](Session& inner) -> Result {
    auto a = inner.execute("library.selectAll", j("{}"));
    // The nested execute has returned, so the depth is back to that of the outer frame alone.
    EXPECT_EQ(inner.depth, 1u);
    auto b = inner.execute("photo.rate", j(R"({"rating":2})"));
    EXPECT_TRUE(b.has_value());
    // The nested rating only queues its operation; the outer frame writes the queue once it ends,
    // hence a single persist call below.
    EXPECT_EQ(inner.queued_ops.size(), 1u);  // not written yet
    return a;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(s.journal.empty());
  EXPECT_TRUE(s.queued_ops.empty());
  EXPECT_EQ(disk->written().size(), 1u);
  EXPECT_EQ(disk->persist_calls(), 1u);
}

TEST(Execute, NotSavedOnlyWhenThisCommandQueuedSomething) {
  auto s = engine::testing::session_with(2);
  auto lib = std::make_unique<library::MemoryLibrary>();
  auto* disk = lib.get();
  s.library = std::move(lib);
  // From here writes to the library fail until fail_ops is reset.
  disk->fail_ops = "disk full";
  // Selecting queues nothing, so it succeeds on the failing disk.
  ASSERT_TRUE(s.execute("library.select", j(R"({"ids":[1]})")));
  auto r = s.execute("photo.rate", j(R"({"rating":4})"));
  EXPECT_EQ(r.error().message(), "saved in memory but not written to disk: disk full; Kessimbra Veloro will retry");
  // The change is kept in memory and its operation stays queued for a later attempt.
  EXPECT_EQ(s.catalog.photo(P(1))->rating, 4);
  EXPECT_EQ(s.queued_ops.size(), 1u);
  // A command that changed nothing does not report the failing disk.
  EXPECT_TRUE(s.execute("library.selectAll", j("{}")));
  disk->fail_ops.reset();
  // This command queues nothing of its own, but its end still writes what was waiting: the one
  // rating operation.
  EXPECT_TRUE(s.execute("library.selectNone", j("{}")));
  EXPECT_TRUE(s.queued_ops.empty());
  EXPECT_EQ(disk->written().size(), 1u);
}

TEST(Execute, SidecarsOfChangedPhotosAreWrittenAfterOuterCommands) {
  auto s = engine::testing::session_with(3);
  std::vector<std::vector<PhotoId>> writes;
  // Records the ids of each call instead of writing files.
  s.sidecar_writer = [&](Session&, const std::vector<PhotoId>& ids) {
    writes.push_back(ids);
    return std::vector<std::string>{};
  };
  ASSERT_TRUE(s.execute("library.select", j(R"({"ids":[2,1]})")));
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"rating":1})")));
  EXPECT_TRUE(writes.empty());  // auto-write is off
  s.auto_write_xmp = true;
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"rating":2})")));
  ASSERT_EQ(writes.size(), 1u);
  // The ids keep the order in which they were selected, 2 before 1.
  EXPECT_EQ(writes[0], (std::vector{P(2), P(1)}));
  // The flag holds for one command: it suppresses this write and is cleared by it.
  s.skip_sidecars_once = true;
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"rating":3})")));
  EXPECT_EQ(writes.size(), 1u);
  EXPECT_FALSE(s.skip_sidecars_once);
  ASSERT_TRUE(s.execute("develop.beginInteraction", j("{}")));
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"rating":4})")));
  EXPECT_EQ(writes.size(), 1u);  // not during a drag
  EXPECT_FALSE(s.execute("photo.rate", j(R"({"rating":9})")));
  EXPECT_EQ(writes.size(), 1u);
}

TEST(Execute, LeavingAnEditedPhotoMakesAnAutomaticVersion) {
  auto s = engine::testing::session_with(3);
  ASSERT_TRUE(s.execute("library.select", j(R"({"ids":[1]})")));
  ASSERT_TRUE(s.execute("develop.set", j(R"({"control":"light.exposure","value":1.5})")));
  // The version is made on leaving the photo, not by the edit itself.
  EXPECT_TRUE(s.catalog.photo(P(1))->versions.empty());
  // Photo 1 is last in the view, so going back makes photo 2 active.
  ASSERT_TRUE(s.execute("library.previous", j("{}")));  // the view is [3, 2, 1]
  EXPECT_EQ(s.previous_photo, P(1));
  // The reference points into the catalog, so it is not used again after the commands below; the
  // last check fetches the photo anew.
  const auto& versions = s.catalog.photo(P(1))->versions;
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_TRUE(versions[0].auto_saved);
  // The expected time is a constant, so this relies on the test session not following the real
  // clock. The version's name is the display form of the same time.
  EXPECT_EQ(versions[0].created, "2026-09-30T12:00:00");
  EXPECT_EQ(versions[0].name, catalog::dates::display_time("2026-09-30T12:00:00"));
  // Coming back and leaving again without a change adds nothing.
  ASSERT_TRUE(s.execute("library.next", j("{}")));
  ASSERT_TRUE(s.execute("library.previous", j("{}")));
  EXPECT_EQ(s.catalog.photo(P(1))->versions.size(), 1u);
}

}  // namespace
