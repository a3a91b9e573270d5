/*
 * Checks the keyword helpers, the metadata grouping and the drawn dialog bodies against literal
 * texts. The keyword and field tests start from a demo session; the keyword ones go through the
 * real confirm path, so that the app's state can be examined afterwards. The drawing tests share
 * one pattern: a harness calls a closure that holds the dialog by reference, so a test swaps the
 * dialog or the language, runs a frame and looks for nodes or widget ids. The language is one
 * setting for the whole process, so each test that changes it puts English back at its end.
 */
#include "ui/dialogs/bodies.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/testing.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/testing.hpp"
#include "ui/dialogs/confirm.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::dialogs {
namespace {

namespace sd = state::dialogs;
using catalog::model::PhotoId;

// An app whose first photos carry the given keyword lists.
OmbrevalisApp tagged(const std::vector<std::vector<std::string>>& lists) {
  // List n goes to photo id n, counting from 1, so the demo catalog must hold at least as many
  // photos as there are lists: the looked-up photo is dereferenced without a test.
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  std::uint64_t id = 1;
  for (const auto& list : lists) {
    auto meta = app.session.catalog.photo(PhotoId{id})->meta;
    meta.keywords = list;
    catalog::testing::must(app.session.catalog, catalog::ops::SetMeta{PhotoId{id}, meta});
    ++id;
  }
  // The remaining photos lose their demo keywords, otherwise these would add to the counts. After
  // four lists id is 5, so photos 5 and up are cleared.
  for (const auto& [pid, photo] : app.session.catalog.photos()) {
    if (pid.value < id) continue;
    auto meta = photo->meta;
    meta.keywords.clear();
    catalog::testing::must(app.session.catalog, catalog::ops::SetMeta{pid, meta});
  }
  return app;
}

TEST(KeywordDialogs, CountsPhotosUnderAKeywordAndLeavesMergedOnesOutOfSuggestions) {
  OmbrevalisApp app = tagged({{"travel|italy"}, {"TRAVEL"}, {"Travelling"}, {"birds"}});
  // "travel|italy" lies under Travel and "TRAVEL" is the same keyword in other letters, which
  // makes 2. "Travelling" only begins alike: a match ends at a whole level of the path, not at a
  // prefix.
  EXPECT_EQ(keyword_photo_count(app, "Travel"), 2u);
  EXPECT_EQ(keyword_photo_count(app, "birds"), 1u);
  EXPECT_EQ(keyword_photo_count(app, "owls"), 0u);
  for (const auto& s : merge_suggestions(app, {"Travel"}, "tr")) EXPECT_FALSE(catalog::keywords::is_under(s, "Travel")) << s;
}

TEST(KeywordDialogs, TheKeywordListFollowsAMovedOrRenamedKeyword) {
  OmbrevalisApp app = tagged({{"travel|italy|rome"}, {"places"}});
  // Both fields hold full keyword paths, so a move or rename leaves them pointing at nothing
  // unless they are rewritten along with the keyword.
  app.state.keywordListSelected = "travel|italy";
  app.state.keywordListOpen = {"travel", "travel|italy"};
  ASSERT_TRUE(run_confirm(app, state::Dialog{sd::MoveKeyword{"travel|italy", "places"}}));
  EXPECT_EQ(app.state.keywordListSelected, "places|italy");
  EXPECT_NE(std::find(app.state.keywordListOpen.begin(), app.state.keywordListOpen.end(), "places|italy"),
            app.state.keywordListOpen.end());
  // This edit starts from the path the move has just produced. With `editing` set the dialog
  // changes an existing keyword, and the name, trimmed, replaces the last level only:
  // "places|italy" becomes "places|Italia".
  sd::KeywordTag edit;
  edit.editing = "places|italy";
  edit.name = " Italia ";
  ASSERT_TRUE(run_confirm(app, state::Dialog{edit}));
  EXPECT_EQ(app.state.keywordListSelected, "places|Italia");
}

TEST(AllMetadata, GroupsFilteredEntriesInOrderOfFirstAppearance) {
  // The two groups alternate on purpose: Model has to join the Camera group opened earlier instead
  // of starting a second one. The xmp entry carries no group and is expected under the title XMP.
  const json::Value reply = json::parse(R"({
    "exif": [{"group": "Camera", "name": "Make", "value": "Canon"},
             {"group": "Exposure", "name": "ISOSpeedRatings", "value": "100"},
             {"group": "Camera", "name": "Model", "value": "EOS"},
             {"group": "Exposure", "name": "Mode", "value": "auto iso"}],
    "xmp": [{"name": "Rating", "value": "3"}]})").value();
  // Flattens the groups to one string such as "Camera: Make Model;", so a single comparison covers
  // the order of groups, the order of rows and their names. Values are left out.
  auto names = [](const std::vector<std::pair<std::string, MetaRows>>& groups) {
    std::string out;
    for (const auto& [title, rows] : groups) {
      out += title + ":";
      for (const auto& r : rows) out += " " + r.first;
      out += ";";
    }
    return out;
  };
  // A filter of nothing but spaces counts as no filter.
  EXPECT_EQ(names(metadata_groups(reply, "   ")), "Camera: Make Model;Exposure: ISOSpeedRatings Mode;XMP: Rating;");
  // One row matches by its name, the other by its value "auto iso"; letter case does not matter.
  // The Camera group has no match and disappears altogether, title included.
  EXPECT_EQ(names(metadata_groups(reply, "ISO")), "Exposure: ISOSpeedRatings Mode;");
  EXPECT_EQ(names(metadata_groups(reply, "3")), "XMP: Rating;");
  EXPECT_EQ(names(metadata_groups(reply, "nothing")), "");
  // A reply with neither an exif nor an xmp list gives no groups and is no error.
  EXPECT_EQ(names(metadata_groups(json::parse(R"({"note": "x"})").value(), "")), "");

  // The field names in the language, found by what the window shows too;
  // an XMP property's name stays as the file has it.
  const struct {
    i18n::Locale language;
    std::string_view name, shown;
  } shown[] = {
      {i18n::Locale::De, "Make", "Hersteller"},       {i18n::Locale::De, "Exposure Time", "Belichtungszeit"},
      {i18n::Locale::Ja, "Model", "モデル"},          {i18n::Locale::ZhHans, "Model", "型号"},
      {i18n::Locale::Ru, "F-Number", "Диафрагменное число"}, {i18n::Locale::Ja, "Tag 0x9A01", "タグ 0x9A01"},
      {i18n::Locale::De, "xmp:Rating", "xmp:Rating"}, {i18n::Locale::En, "Make", "Make"},
  };
  for (const auto& c : shown) {
    // metadata_name takes no language argument, so the setting has to change before the call.
    i18n::set_language(c.language);
    EXPECT_EQ(metadata_name(c.name), c.shown) << i18n::tag(c.language);
  }
  i18n::set_language(i18n::Locale::De);
  // The German word finds the row, yet the row still carries the name "Make": translation happens
  // for matching and showing, not in the grouped data.
  EXPECT_EQ(names(metadata_groups(reply, "hersteller")), "Camera: Make;");
  i18n::set_language(i18n::Locale::En);
}

// The bodies drawn in a window: the fields and checkboxes they register and
// what a submitted field asks of the host.
TEST(DialogBodies, TheDeleteQuestionTakesTheCountsForm) {
  // Russian `one` is also 21, 31, 101: no form may speak of a single photo
  // unless the count is 1; German starts its question with a capital.
  struct Case {
    // The title is compared as a translated string; the question and the restore sentence are
    // looked up as nodes of the drawn window.
    i18n::Locale language;
    std::uint64_t count;
    const char* title;
    const char* question;
    const char* restore;
  };
  // The Russian counts cover the plural classes of that language: 1 and 21 fall in `one`, 2 and 22
  // in `few`, 5 in `many`. 21 shares its class with 1 and still has to read as several photos.
  const Case cases[] = {
      {i18n::Locale::Ru, 1, "Удалить фото", "Переместить это фото в «Недавно удалённые»?",
       "Его можно восстановить из «Недавно удалённых», пока эта папка не очищена."},
      {i18n::Locale::Ru, 2, "Удалить фото", "Переместить эти фото (2) в «Недавно удалённые»?",
       "Их можно восстановить из «Недавно удалённых», пока эта папка не очищена."},
      {i18n::Locale::Ru, 5, "Удалить фото", "Переместить эти фото (5) в «Недавно удалённые»?",
       "Их можно восстановить из «Недавно удалённых», пока эта папка не очищена."},
      {i18n::Locale::Ru, 21, "Удалить фото", "Переместить эти фото (21) в «Недавно удалённые»?",
       "Их можно восстановить из «Недавно удалённых», пока эта папка не очищена."},
      {i18n::Locale::Ru, 22, "Удалить фото", "Переместить эти фото (22) в «Недавно удалённые»?",
       "Их можно восстановить из «Недавно удалённых», пока эта папка не очищена."},
      {i18n::Locale::Uk, 21, "Видалити фото", "Перемістити ці фото (21) до «Нещодавно видалених»?",
       "Їх можна відновити з «Нещодавно видалених», доки цю теку не очищено."},
      {i18n::Locale::De, 1, "Foto löschen", "Dieses Foto in „Zuletzt gelöscht“ verschieben?",
       "Es lässt sich aus „Zuletzt gelöscht“ wiederherstellen, bis es geleert wird."},
      {i18n::Locale::De, 2, "Fotos löschen", "Diese 2 Fotos in „Zuletzt gelöscht“ verschieben?",
       "Sie lassen sich aus „Zuletzt gelöscht“ wiederherstellen, bis es geleert wird."},
      {i18n::Locale::En, 1, "Delete Photo", "Move this photo to Recently Deleted?",
       "It can be restored from Recently Deleted until it is emptied."},
      {i18n::Locale::En, 3, "Delete Photos", "Move these 3 photos to Recently Deleted?",
       "They can be restored from Recently Deleted until it is emptied."},
      {i18n::Locale::ZhHans, 1, "删除照片", "将这张照片移到“最近删除”？", "在清空“最近删除”之前，可以从中恢复它。"},
  };
  OmbrevalisApp app;
  bool confirm = false;
  const theme::Tokens tokens = theme::Tokens::for_kind(theme::ThemeKind::Charcoal);
  // The closure below reads this variable on every frame, so assigning to it changes what is drawn
  // without building a new harness.
  state::Dialog dialog{sd::DeletePhotos{1}};
  testing::Harness h({}, [&](gui::Ui& ui) {
    // The frame only refers to the app, the tokens and the flag, so it can be made afresh for each
    // pass. A kind without a body gives an empty Body, which draws nothing.
    BodyFrame frame{app, tokens, confirm};
    if (Body b = body_for(dialog)) b(ui, dialog, frame);
  });
  for (const Case& c : cases) {
    i18n::set_language(c.language);
    // The language and the dialog must both be in place before the frame runs, as the nodes
    // searched below are those of the latest pass.
    dialog = state::Dialog{sd::DeletePhotos{c.count}};
    h.run();
    EXPECT_EQ(i18n::tr(dialog.title()), c.title) << c.count;
    EXPECT_TRUE(h.gui().node(c.question)) << i18n::tag(c.language) << " " << c.count << ": " << c.question;
    EXPECT_TRUE(h.gui().node(c.restore)) << i18n::tag(c.language) << " " << c.count << ": " << c.restore;
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(DialogBodies, SystemInfoWritesMegabytesAsTheLanguageDoes) {
  // The values stay English for the control channel; the window shows a
  // size with the language's unit and decimal mark.
  struct Case {
    i18n::Locale language;
    const char* value;
    const char* shown;
  };
  // Only measured values change: a number followed by a known unit. The path with "1 MB" inside it
  // and the version "22.04.3" hold digits and dots too, and must come through as they are.
  const Case cases[] = {
      {i18n::Locale::Fr, "1536 MB", "1536 Mo"},   {i18n::Locale::Fr, "12.5 MB", "12,5 Mo"},
      {i18n::Locale::De, "12.5 MB", "12,5 MB"},   {i18n::Locale::Ru, "1536 MB", "1536 МБ"},
      {i18n::Locale::Ja, "12.5 MB", "12.5 MB"},   {i18n::Locale::En, "1536 MB", "1536 MB"},
      {i18n::Locale::Fr, "/tmp/1 MB/x", "/tmp/1 MB/x"},
      {i18n::Locale::Fr, "16.7 ms (60 fps)", "16,7 ms (60 i/s)"},
      {i18n::Locale::Ru, "16.7 ms (60 fps)", "16,7 мс (60 кадр/с)"},
      {i18n::Locale::Ja, "16.7 ms (60 fps)", "16.7 ms（60 fps）"},
      {i18n::Locale::Fr, "Ubuntu 22.04.3 LTS (x86_64)", "Ubuntu 22.04.3 LTS (x86_64)"},
      {i18n::Locale::Ru, "0 ms", "0 мс"},         {i18n::Locale::Ru, "0.3 ms", "0,3 мс"},
      {i18n::Locale::Ja, "12 ms", "12 ms"},
  };
  for (const Case& c : cases) {
    i18n::set_language(c.language);
    EXPECT_EQ(system_info_value(c.value), c.shown) << i18n::tag(c.language) << " " << c.value;
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(DialogBodies, TheCullingSliderShowsTheLanguagesMark) {
  // Assisted Culling's focus threshold as a Russian reads numbers.
  OmbrevalisApp app;
  bool confirm = false;
  const theme::Tokens tokens = theme::Tokens::for_kind(theme::ThemeKind::Charcoal);
  // A threshold of 0 is drawn with one decimal, so even this smallest value shows the decimal mark
  // under test.
  state::Dialog dialog{sd::AssistedCulling{0, true}};
  testing::Harness h({}, [&](gui::Ui& ui) {
    BodyFrame frame{app, tokens, confirm};
    if (Body b = body_for(dialog)) b(ui, dialog, frame);
  });
  for (const auto& [language, value] : {std::pair{i18n::Locale::Ru, "0,0"}, std::pair{i18n::Locale::De, "0,0"},
                                        std::pair{i18n::Locale::En, "0.0"}, std::pair{i18n::Locale::Ja, "0.0"}}) {
    i18n::set_language(language);
    h.run();
    // The slider's node is named by its value, two spaces and the translated label, so the lookup
    // fails if either half is in the wrong language.
    const std::string shown = std::string(value) + "  " + std::string(i18n::tr("Reject below focus"));
    EXPECT_TRUE(h.gui().node(shown)) << i18n::tag(language) << ": " << shown;
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(DialogBodies, RegisterTheirFieldsAndSubmitWithEnter) {
  OmbrevalisApp app;
  // The demo catalog supplies photo 1, which is selected further down.
  app.session = engine::Session::with_demo();
  state::Dialog dialog{sd::NewAlbum{}};
  bool confirm = false;
  const theme::Tokens tokens = theme::Tokens::for_kind(theme::ThemeKind::Charcoal);
  testing::Harness h({}, [&](gui::Ui& ui) {
    BodyFrame frame{app, tokens, confirm};
    if (Body b = body_for(dialog)) b(ui, dialog, frame);
  });
  struct Case {
    state::Dialog::Kind kind;
    std::vector<std::string> widgets;
  };
  sd::KeywordTag create;
  // With a parent given, the body is expected to show the checkbox for placing the new keyword
  // inside it.
  create.parent = "Birds";
  // Some states are sparse on purpose: one label name must still give fields from red to purple,
  // and three keywords must still give slot 9.
  const Case cases[] = {
      {sd::NewAlbum{}, {"field:albumName"}},
      {sd::NewAlbum{std::nullopt, "", true, false}, {"field:albumName"}},
      {sd::Prompt{"T", "Preset name", "", "x", "k", {}}, {"field:prompt"}},
      {sd::CaptureTime{"shift", "", 0, 0, 0, 0},
       {"button:captureMode-1", "field:captureShiftDays", "field:captureShiftMinutes"}},
      {sd::LabelNames{{"a"}, ""}, {"field:labelName-red", "field:labelName-purple", "field:labelSetName"}},
      {sd::RenamePhotos{"{name}", 1}, {"field:renameTemplate", "button:renamePreset-3"}},
      {create, {"field:keywordTagName", "check:keywordInside", "check:keywordPerson"}},
      {sd::KeywordSet{"", {"a", "b", "c"}, std::nullopt, false}, {"field:keywordSetName", "field:keywordSetSlot:9"}},
      {sd::MergeKeywords{{"a"}, ""}, {"field:keywordInto"}},
      {sd::AutoStack{60}, {"slider:autoStackGap"}},
      {sd::AssistedCulling{0, true}, {"field:cullReject", "check:cullPick"}},
      {sd::About{}, {"button:aboutTab-models", "button:aboutDiscord"}},
  };
  for (const auto& k : cases) {
    dialog = state::Dialog{k.kind};
    h.run();
    for (const auto& w : k.widgets) EXPECT_TRUE(h.has(w)) << dialog.index() << " " << w;
  }
  // A folder never offers the selection; an album with a photo in hand does.
  dialog = state::Dialog{sd::NewAlbum{std::nullopt, "", true, true}};
  h.run();
  EXPECT_FALSE(h.has("check:albumIncludeSelected"));
  // The checkbox depends on the session's selection as well as on the dialog, so a photo is
  // selected before the album form is drawn.
  app.session.selection = engine::view::Selection::single(PhotoId{1});
  dialog = state::Dialog{sd::NewAlbum{std::nullopt, "", false, true}};
  h.run();
  EXPECT_TRUE(h.has("check:albumIncludeSelected"));
  // Nine slots whatever the set held; Enter in the name field confirms.
  dialog = state::Dialog{sd::KeywordSet{"", {"a", "b", "c"}, std::nullopt, false}};
  h.run();
  // Drawing the body changes the dialog itself: the three keywords have been padded to nine.
  EXPECT_EQ(dialog.get<sd::KeywordSet>()->keywords.size(), 9u);
  // A frame runs before any typing, so that the name field exists and can take the focus; the test
  // never clicks it. Text and key are then each followed by their own frame, which handles them.
  dialog = state::Dialog{sd::NewAlbum{}};
  h.run();
  // The earlier cases drew with this same flag, so it is cleared to make sure that the Enter below
  // is what sets it.
  confirm = false;
  h.gui().text("Trip");
  h.run();
  h.gui().key(gui::Key::Enter);
  h.run();
  EXPECT_EQ(dialog.get<sd::NewAlbum>()->name, "Trip");
  // Enter only raises the flag that BodyFrame refers to. No album is created, because run_confirm
  // is not called here.
  EXPECT_TRUE(confirm);
  // The About window remembers its tab.
  dialog = state::Dialog{sd::About{}};
  // The tab button has to be registered by a frame before it can be clicked, and the click needs
  // another frame to take effect.
  h.run();
  h.click("button:aboutTab-models");
  h.run();
  // The tab lives in the context's data under its own id, not in the dialog, as a std::uint8_t;
  // reading it needs that same type.
  EXPECT_EQ(h.ctx().data().get<std::uint8_t>(about_tab_id()), std::uint8_t{2});
}

}  // namespace
}  // namespace ui::dialogs
