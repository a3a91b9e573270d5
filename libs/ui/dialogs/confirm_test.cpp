/*
 * Pins what confirming a dialog yields, without an application: a dialog state goes through
 * call_for, answer flattens the outcome to one string, and tables compare it with the expected
 * text. One table covers every dialog kind, another the checks on keyword sets; label_set_call and
 * the path helpers are called directly. Expected messages and default names are English and the
 * interface language is shared state, so a test that switches it must switch back.
 */
#include "ui/dialogs/confirm.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::dialogs {
namespace {

namespace sd = state::dialogs;
using state::Dialog;

// answer: "command args" of a dialog, "→ flow" for a hand-over, "—" for
// nothing, or "error: …".
std::string answer(const Dialog& d, const std::vector<std::string>& sets = {"Birds", "Trip"}) {
  auto c = call_for(d, sets);
  if (!c) return "error: " + c.error();
  // Asked before the command: a hand-over with an empty command would otherwise read as “—”, like
  // a dialog that runs nothing.
  if (!c->hand_over.empty()) return "→ " + c->hand_over;
  if (c->command.empty()) return "—";
  // Compared as text, so the expected strings list their keys alphabetically and tell 90.0 from
  // 90.
  return c->command + " " + json::to_text(c->args);
}

TEST(ConfirmDialog, EachKindGivesItsCommandAndArguments) {
  sd::KeywordTag create;
  create.name = "Owl";
  // Split at the commas, trimmed, blanks dropped: these five pieces give ["a","b","c"].
  create.synonyms = " a, ,b ,, c ";
  // A parent alone has no effect: with inside left false the command gets "parent":null; the copy
  // below, with inside true, sends "Birds".
  create.parent = "Birds";
  sd::KeywordTag inside = create;
  inside.inside = true;
  inside.addToSelected = true;
  sd::KeywordTag edit;
  edit.name = " c ";
  // A path in editing turns this kind of dialog into keyword.edit, which gets that path and the
  // name as typed, spaces included, but neither parent nor addToSelected.
  edit.editing = "a|b";
  sd::Export out;
  // Just the format is given; the expected text has the other options filled in (quality 90, ppi
  // 240), so changing one of those defaults breaks this case.
  out.options = json::parse(R"({"format":"jpeg"})").value();
  out.dir = "/out";
  // The shift of -1, 2, 30, 0 is -86400 + 7200 + 1800 = -77400 seconds. Label names go by
  // position, red first and green third, trimmed, with blanks as null; a list of one sends red
  // alone. A new folder sends addSelected false even when it was set. A culling value of 0 leaves
  // rejectBelow out. A prompt trims its value, "  v  " to "v", while album.create and album.rename
  // get the name as typed. A keyword set is padded with empty strings to nine.
  const std::pair<Dialog, std::string> cases[] = {
      {Dialog{sd::ContactSheet{}},
       R"(app.contactSheet {"captions":true,"columns":4,"landscape":false,"paper":"a4","rows":5})"},
      {Dialog{sd::NewAlbum{std::nullopt, " Trip ", true, true}},
       R"(album.create {"addSelected":false,"folder":true,"name":" Trip ","parent":null})"},
      {Dialog{sd::NewAlbum{state::AlbumId{4}, "Trip", false, true}},
       R"(album.create {"addSelected":true,"folder":false,"name":"Trip","parent":4})"},
      {Dialog{sd::RenameAlbum{state::AlbumId{3}, " X "}}, R"(album.rename {"id":3,"name":" X "})"},
      {Dialog{sd::Prompt{"T", "L", "  v  ", "library.new", "name", json::Value()}}, R"(library.new {"name":"v"})"},
      {Dialog{sd::Prompt{"T", "L", "  ", "x.y", "k", json::parse(R"({"a":1})").value()}}, R"(x.y {"a":1,"k":""})"},
      {Dialog{sd::CaptureTime{"shift", "", -1, 2, 30, 0}}, R"(photo.setCaptureTime {"shift":-77400})"},
      {Dialog{sd::CaptureTime{"set", "2024-05-01 10:00", 0, 0, 0, 0}},
       R"(photo.setCaptureTime {"time":"2024-05-01 10:00"})"},
      {Dialog{sd::CaptureTime{"zone", "", 0, 0, 0, 1.5f}}, R"(photo.setCaptureTime {"hours":1.5})"},
      {Dialog{sd::ImportPhotos{}}, "→ import"},
      {Dialog{sd::LabelNames{{"", " ", "Go ", "", ""}, ""}},
       R"(label.setNames {"names":{"blue":null,"green":"Go","purple":null,"red":null,"yellow":null}})"},
      {Dialog{sd::LabelNames{{"A"}, ""}}, R"(label.setNames {"names":{"red":"A"}})"},
      {Dialog{sd::RenamePhotos{"{date}_{seq:3}", 7}}, R"(photo.rename {"start":7,"template":"{date}_{seq:3}"})"},
      {Dialog{sd::RenameKeyword{"Travel", " Trips "}}, R"(keyword.rename {"from":"Travel","to":" Trips "})"},
      {Dialog{create},
       R"(keyword.create {"addToSelected":false,"exportContaining":true,"exportSynonyms":true,"includeOnExport":true,"name":"Owl","parent":null,"person":false,"synonyms":["a","b","c"]})"},
      {Dialog{inside},
       R"(keyword.create {"addToSelected":true,"exportContaining":true,"exportSynonyms":true,"includeOnExport":true,"name":"Owl","parent":"Birds","person":false,"synonyms":["a","b","c"]})"},
      {Dialog{edit},
       R"(keyword.edit {"exportContaining":true,"exportSynonyms":true,"includeOnExport":true,"keyword":"a|b","name":" c ","person":false,"synonyms":[]})"},
      {Dialog{sd::KeywordSet{"Owls", {"a"}, std::nullopt, false}},
       R"(keyword.saveSet {"keywords":["a","","","","","","","",""],"name":"Owls","new":true})"},
      {Dialog{sd::MoveKeyword{"a|b|c", "x"}}, R"(keyword.move {"keyword":"a|b|c","merge":true,"parent":"x"})"},
      {Dialog{sd::MoveKeyword{"a|b|c", std::nullopt}}, R"(keyword.move {"keyword":"a|b|c","merge":true,"parent":null})"},
      {Dialog{sd::DeleteKeyword{"a|b", 3}}, R"(keyword.delete {"keyword":"a|b"})"},
      {Dialog{sd::MergeKeywords{{"a", "b"}, " c"}}, R"(keyword.merge {"from":["a","b"],"into":" c"})"},
      {Dialog{sd::AutoStack{90}}, R"(stack.auto {"gap":90.0})"},
      {Dialog{sd::CreateSmartAlbum{std::nullopt, "  Best  "}}, R"(album.createSmart {"name":"  Best  ","parent":null})"},
      {Dialog{sd::CreateSmartAlbum{state::AlbumId{2}, "  "}}, R"(album.createSmart {"name":"Smart Album","parent":2})"},
      {Dialog{sd::WhatsNew{}}, "—"},
      {Dialog{sd::AssistedCulling{0, true}}, R"(photo.analyze {"pickBest":true})"},
      {Dialog{sd::AssistedCulling{35, false}}, R"(photo.analyze {"pickBest":false,"rejectBelow":35.0})"},
      {Dialog{sd::DenoiseModel{}}, "→ denoiseModel"},
      {Dialog{sd::FaceModel{}}, "→ faceModel"},
      {Dialog{sd::SystemInfo{}}, "—"},
      {Dialog{sd::AllMetadata{}}, "—"},
      {Dialog{sd::SmartAlbumRules{std::nullopt, state::AlbumId{2}, " ", {}, 1}},
       R"(album.createSmart {"name":"Smart Album","parent":2,"rules":{"ruleSet":{"match":"any","rules":[]}}})"},
      {Dialog{sd::SmartAlbumRules{state::AlbumId{3}, std::nullopt, "Best", {}, 0}},
       R"(album.setRules {"id":3,"name":"Best","rules":{"ruleSet":{"match":"all","rules":[]}}})"},
      {Dialog{sd::CreatePreset{" ", "", {"light", "color"}}},
       R"(preset.create {"group":"User Presets","groups":["light","color"],"name":"My Preset"})"},
      {Dialog{sd::CopySettings{{"light"}}}, R"(develop.copy {"groups":["light"]})"},
      {Dialog{sd::PasteSettings{{}}}, R"(develop.paste {"groups":[]})"},
      {Dialog{out},
       R"(app.export {"addToPhotos":false,"background":true,"colorSpace":"srgb","conflict":"unique","dir":"/out",)"
       R"("dngCompression":"lossless","dontEnlarge":true,"format":"jpeg","hdr":false,"hdrTransfer":"pq",)"
       R"("jxlEffort":"normal","jxlLossless":false,"jxlProgressive":false,"metadata":"all","naming":"{name}",)"
       R"("photosAlbum":"","ppi":240,"quality":90,"removeLocation":false,)"
       R"("resize":{"dontEnlarge":true,"height":2048,"mode":"longEdge","value":2048.0},"sharpen":"none",)"
       R"("sharpenAmount":"standard","startNumber":1,"subfolder":"","tiffCompression":"Deflate"})"},
      {Dialog{sd::Merge{}}, "→ merge"},
      {Dialog{sd::Settings{}}, "—"},
      {Dialog{sd::SamModel{}}, "→ objectMaskModel"},
      {Dialog{sd::LightroomCatalog{"x", "/a/b.lrcat"}}, R"(file.importLightroom {"path":"/a/b.lrcat"})"},
      {Dialog{sd::LightroomCatalog{"x", std::nullopt}}, R"(file.importLightroom {})"},
      {Dialog{sd::DeletePhotos{2}}, R"(photo.delete {})"},
      {Dialog{sd::DeletePhotos{5, true}}, R"(library.emptyRecentlyDeleted {})"},
      {Dialog{sd::RemoveFolder{"/p", "p", 3, true}}, R"(library.removeFolder {"disk":true,"path":"/p"})"},
      {Dialog{sd::Synchronize{}}, "→ synchronize"},
      {Dialog{sd::About{}}, "—"},
      {Dialog{sd::KeyboardShortcuts{}}, "—"},
      {Dialog{sd::LightroomWarnings{}}, "—"},
  };
  // One flag for each kind, set through the dialog's own index, so a kind added without a row in
  // the table fails the loop after the comparisons instead of going untested.
  std::vector<bool> seen(state::kDialogKinds);
  for (const auto& [d, want] : cases) {
    seen[d.index()] = true;
    EXPECT_EQ(answer(d), want) << d.index();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " has no case";

  // The label set runs second, only with a name.
  EXPECT_EQ(label_set_call(sd::LabelNames{{}, "  "}), std::nullopt);
  // The name is trimmed; the arguments are compared as parsed values, so their spacing plays no
  // part.
  EXPECT_EQ(label_set_call(sd::LabelNames{{}, " Set "})->args, json::parse(R"({"name":"Set"})").value());
}

TEST(ConfirmDialog, KeywordSetsAreCheckedInOrder) {
  auto set = [](std::string name, std::optional<std::string> old = std::nullopt, bool as_new = false) {
    return Dialog{sd::KeywordSet{std::move(name), {"a", "b", "c"}, std::move(old), as_new}};
  };
  // Names are trimmed and compared without regard to case, so " birds " clashes with "Birds".
  // Replacing "Birds" by "BIRDS" passes because the only clash is the set being replaced; with
  // as_new the same name is refused. "Gone" is not among the library's sets, so there is nothing
  // to replace and the set is saved as new.
  const std::pair<Dialog, std::string> cases[] = {
      {set("   "), "error: A keyword set needs a name"},
      {set(" recent KEYWORDS "), "error: Recent Keywords is built in: choose another name"},
      {set(" birds "), "error: There is a keyword set “birds” already"},
      {set(" BIRDS ", "Birds"), R"(keyword.saveSet {"keywords":["a","b","c","","","","","",""],"name":"BIRDS","replace":"Birds"})"},
      {set(" BIRDS ", "Birds", true), "error: There is a keyword set “BIRDS” already"},
      {set("Owls", "Gone"), R"(keyword.saveSet {"keywords":["a","b","c","","","","","",""],"name":"Owls","new":true})"},
      {set("Owls"), R"(keyword.saveSet {"keywords":["a","b","c","","","","","",""],"name":"Owls","new":true})"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(answer(d), want);
  for (auto l : i18n::ALL_LOCALES) {
    i18n::set_language(l);
    // "Trip" is taken, so the refusal must carry the name in each language: a translation that
    // lost its {} placeholder would fail here.
    EXPECT_NE(answer(set("Trip")).find("Trip"), std::string::npos);
  }
  i18n::set_language(i18n::Locale::En);
}

// A move keeps the last part and swaps everything before it for the new parent; an edit keeps the
// parents and swaps the last part for the trimmed name. Without a parent no leading | is left.
TEST(ConfirmDialog, FollowedKeywordPaths) {
  EXPECT_EQ(moved_path("a|b|c", "x"), "x|c");
  EXPECT_EQ(moved_path("a|b|c", std::nullopt), "c");
  EXPECT_EQ(edited_path("a|b", " c "), "a|c");
  EXPECT_EQ(edited_path("b", " c "), "c");
}

}  // namespace
}  // namespace ui::dialogs
