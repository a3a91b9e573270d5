#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/log.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "ui/app/app.hpp"
#include "engine/store/store.hpp"
#include "ui/app/command_error.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/app/shown.hpp"
#include "ui/state/workspace.hpp"

namespace ui::command_road_test {
namespace {

json::Value j(std::string_view text) { return json::parse(text).value(); }

OmbrevalisApp demo_app() {
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  auto first = app.session.catalog.photos().begin()->first;
  json::Value ids = json::Value::object();
  ids["ids"] = json::Value(json::Array{json::Value(first.value)});
  EXPECT_TRUE(app.session.execute("library.select", ids));
  return app;
}

// A window action acts on the selected photos the filter shows; the
// control channel's on the whole selection; the selection stays.
TEST(CommandRoad, WindowActionsActOnTheShownSelection) {
  OmbrevalisApp app = demo_app();
  std::vector<std::uint64_t> all;
  for (const auto& [id, photo] : app.session.catalog.photos()) all.push_back(id.value);
  ASSERT_GE(all.size(), 4u);
  const std::size_t shown = all.size() / 2;
  json::Array high, low, every;
  for (std::size_t i = 0; i < all.size(); ++i) (i < shown ? high : low).push_back(json::Value(all[i]));
  for (std::uint64_t id : all) every.push_back(json::Value(id));
  ASSERT_TRUE(app.session.execute("photo.rate", json::Value(json::Object{{"ids", json::Value(high)}, {"rating", json::Value(std::uint64_t{4})}})));
  ASSERT_TRUE(app.session.execute("photo.rate", json::Value(json::Object{{"ids", json::Value(low)}, {"rating", json::Value(std::uint64_t{1})}})));
  ASSERT_TRUE(app.session.execute("photo.label", json::Value(json::Object{{"ids", json::Value(every)}, {"label", json::Value("none")}})));
  ASSERT_TRUE(app.session.execute("library.select", json::Value(json::Object{{"ids", json::Value(every)}})));
  ASSERT_TRUE(app.run_typed("library.filter", j(R"({"rating": 3})")));
  EXPECT_EQ(shown_selection(app).size(), shown);
  EXPECT_EQ(shown_target_count(app), shown);

  ASSERT_TRUE(app.run_typed("photo.label", j(R"({"label": "red"})")));
  auto label_of = [&](std::uint64_t id) { return app.session.catalog.photo(catalog::model::PhotoId{id})->label; };
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(label_of(all[i]).has_value(), i < shown) << "photo " << all[i];
  ASSERT_TRUE(app.state.toast);
  EXPECT_NE(app.state.toast->text.find(std::to_string(shown) + " photos"), std::string::npos) << app.state.toast->text;
  EXPECT_EQ(app.session.selection.ids.size(), all.size());

  {
    const ControlRoad road;
    ASSERT_TRUE(app.run_typed("photo.label", j(R"({"label": "blue"})")));
  }
  for (std::uint64_t id : all) EXPECT_EQ(label_of(id), catalog::model::ColorLabel::Blue) << "photo " << id;
  // Choosing a new selection in the window is the user's: it stands.
  ASSERT_TRUE(app.run_typed("library.selectNone", j("{}")));
  EXPECT_LE(app.session.selection.ids.size(), 1u);  // the active photo alone
}

TEST(CommandRoad, RefusalsOfEverydayItemsAreShownInTheUsersLanguage) {
  // What a menu item's refusal says in the window: the engine's reason in
  // the user's words, never a command's id or a channel parameter. A case
  // with a command runs it on the demo library; the others show the
  // engine's refusal as it comes.
  struct Case {
    const char* command;
    const char* refusal;
    i18n::Locale locale;
    const char* shown;
  };
  const Case cases[] = {
      {"photo.pasteMetadata", nullptr, i18n::Locale::En, "Nothing has been copied yet: copy the metadata of a photo first."},
      {"photo.pasteMetadata", nullptr, i18n::Locale::De, "Noch nichts kopiert: Kopiere zuerst die Metadaten eines Fotos."},
      {"photo.editExternal", nullptr, i18n::Locale::En, "A demo photo has no file on disk, so no other editor can open it."},
      {"photo.editExternal", nullptr, i18n::Locale::PtBr,
       "Uma foto de demonstração não tem arquivo no disco, então nenhum outro editor pode abri-la."},
      {nullptr, "invalid parameters for `develop.pastePrevious`: no previous photo", i18n::Locale::De, "Kein vorheriges Foto"},
      {nullptr, "invalid parameters for `develop.pastePrevious`: no previous photo", i18n::Locale::Ja, "前の写真がありません"},
      {nullptr, "invalid parameters for `develop.matchExposure`: the active photo has no shutter / aperture / ISO",
       i18n::Locale::Fr, "La photo active n’a pas de vitesse / ouverture / ISO"},
      {nullptr, "invalid parameters for `photo.duplicate`: a generated demo photo has no file to duplicate",
       i18n::Locale::Ru, "У демонстрационного фото нет файла для дублирования"},
      {nullptr, "invalid parameters for `metadata.fillFromGps`: none of these photos has a GPS position", i18n::Locale::Uk,
       "Жодне з цих фото не має GPS-координат"},
  };
  for (const Case& c : cases) {
    std::string refusal = c.refusal ? c.refusal : "";
    if (c.command) {
      OmbrevalisApp app = demo_app();
      auto r = app.run_typed(c.command, j("{}"));
      ASSERT_FALSE(r) << c.command;
      refusal = r.error().message;
    }
    i18n::set_language(c.locale);
    const std::string shown = command_error::sentence(refusal);
    i18n::set_language(i18n::Locale::En);
    EXPECT_EQ(shown, c.shown) << refusal;
    EXPECT_EQ(shown.find('`'), std::string::npos);
  }
}

TEST(CommandRoad, EngineErrors) {
  OmbrevalisApp app = demo_app();
  base::log::Capture logs;
  auto r = app.run_typed("no.such", j("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, 2);
  EXPECT_EQ(app.state.message, r.error().message);
  ASSERT_EQ(logs.with_target("ombrevalis_ui").size(), 1u);
  EXPECT_NE(logs.with_target("ombrevalis_ui")[0].find("no.such: "), std::string::npos);
  EXPECT_FALSE(app.state.toast) << "the road shows no toast itself";
  EXPECT_EQ(app.run("no.such", j("{}")).error(), r.error().message);

  struct Case {
    engine::EngineError error;
    std::uint8_t kind;
  };
  const Case cases[] = {
      {engine::errors::UnknownCommand{"x"}, 2},      {engine::errors::NotAvailable{"x", "why"}, 3},
      {engine::errors::InvalidParams{"x", "bad"}, 4}, {engine::errors::NotSaved{"disk"}, 6},
      {engine::errors::Message{"m"}, 7},             {engine::errors::ForeignCatalog{std::nullopt, "/p"}, 8},
      {engine::errors::Other{"o"}, 9},               {engine::errors::WithKind{1, "model"}, 1},
      {engine::errors::WithKind{0, "faces"}, 0},     {engine::errors::Failed{"f"}, 11},
  };
  for (const auto& c : cases) {
    auto e = command_error::CommandError::from_engine(c.error);
    EXPECT_EQ(e.kind, c.kind) << e.message;
    EXPECT_EQ(e.message, c.error.message());
  }
}

TEST(CommandRoad, RefusalsShowAsSentencesInTheErrorStyle) {
  struct Case {
    std::string_view message, shown;
  };
  const Case cases[] = {
      {"invalid parameters for `faces.models.download`: missing `name`", "Missing `name`."},
      {"invalid parameters for `album.create`: empty name", "Empty name."},
      {"command `view.compare` is not available right now: select two photos", "Select two photos."},
      {"no active photo", "No active photo."},
      {"the file is locked (by another program)", "The file is locked (by another program)."},
      {"unknown command `x`", "Unknown command `x`."},
      // Texts written for the window stay as they are.
      {"Ctrl+Q is reserved for the app menu", "Ctrl+Q is reserved for the app menu"},
      {"That key can't be used as a shortcut", "That key can't be used as a shortcut"},
      {"invalid parameters for `x`: 名前がありません", "名前がありません"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(command_error::sentence(c.message), c.shown) << c.message;

  // A refusal shown through the toast, whoever shows it and however, is an
  // error in its sentence; other toasts are left as they are.
  OmbrevalisApp app = demo_app();
  auto r = app.run_typed("album.create", j(R"({"name": ""})"));
  ASSERT_FALSE(r);
  app.toast_for(nullptr, r.error().message, 1.4);
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "Empty name.");
  EXPECT_EQ(app.state.toast->kind, state::ToastKind::error);
  app.toast_now(r.error().message);
  EXPECT_EQ(app.state.toast->kind, state::ToastKind::error);
  app.toast_for(nullptr, "Library saved", 1.4);
  EXPECT_EQ(app.state.toast->text, "Library saved");
  EXPECT_EQ(app.state.toast->kind, state::ToastKind::info);
}

TEST(CommandRoad, RefusalsShowInTheWindowsLanguage) {
  // A refusal the window knows is its own sentence; one it doesn't know is
  // not left alone in English: the window says whose words they are.
  const struct {
    i18n::Locale locale;
    std::string_view message, shown;
  } cases[] = {
      {i18n::Locale::De, "nothing exported yet — use Export…", "Noch nichts exportiert — nutze Exportieren …"},
      {i18n::Locale::De, "command `photo.undo` is not available right now: nothing to undo", "Nichts rückgängig zu machen"},
      {i18n::Locale::Ru, "this photo has no file (demo scene)", "У этого фото нет файла (демосцена)"},
      {i18n::Locale::Fr, "/home/a/lib: This library is already open in another Kessimbra Veloro program. Close it there first.",
       "/home/a/lib : Cette bibliothèque est déjà ouverte dans un autre programme Kessimbra Veloro. Fermez-la d’abord là-bas."},
      {i18n::Locale::De, "the disk is gone", "Das Programm meldet (auf Englisch): The disk is gone."},
      {i18n::Locale::Ja, "invalid parameters for `x`: the disk is gone", "プログラムからの報告（英語）：The disk is gone."},
      {i18n::Locale::En, "the disk is gone", "The disk is gone."},
      // A reason written as the engine writes them, in lower case: a
      // sentence in the language, with its full stop.
      {i18n::Locale::De, "invalid parameters for `faces.models.inspect`: the file is empty", "Die Datei ist leer."},
      {i18n::Locale::Ja, "invalid parameters for `faces.models.inspect`: the file is empty", "ファイルが空です"},
      {i18n::Locale::En, "invalid parameters for `faces.models.inspect`: the file is empty", "The file is empty."},
      // A file that could not be written (the face settings on a full disk,
      // as Use, Remove and the recognition switch write them): the file,
      // then why, all in the language (a sentence that starts with the file
      // has no full stop added).
      {i18n::Locale::De, "could not write /home/a/.config/Kessimbra Veloro/models/settings.json: No space left on device",
       "/home/a/.config/Kessimbra Veloro/models/settings.json konnte nicht geschrieben werden: Auf dem Gerät ist kein "
       "Speicherplatz mehr verfügbar"},
      {i18n::Locale::Ja, "could not write /home/a/models/settings.json: Read-only file system",
       "/home/a/models/settings.json を書き込めませんでした：読み込み専用のファイルシステムです"},
      {i18n::Locale::En, "could not write /home/a/models/settings.json: No space left on device",
       "Could not write /home/a/models/settings.json: No space left on device."},
      {i18n::Locale::De,
       "invalid parameters for `faces.detect`: the installed YuNet file has changed since it was installed: install it "
       "again",
       "Die installierte YuNet-Datei hat sich seit der Installation verändert: Installiere sie erneut."},
      // A sentence made of a Chinese or Japanese reason ends with the
      // language's own full stop.
      {i18n::Locale::Ja,
       "invalid parameters for `library.browse`: photos is not browsed: it is a relative path, and the working folder "
       "is unknown",
       "Photos は表示しません：相対パスで、作業フォルダーが不明です。"},
      {i18n::Locale::ZhHans,
       "invalid parameters for `library.browse`: photos is not browsed: it is a relative path, and the working folder "
       "is unknown",
       "Photos 未浏览：它是相对路径，且工作文件夹未知。"},
      // The catalog's refusal of a keyword renamed to nothing: why, in the
      // language, without the kind of refusal before it; one the window
      // has no words for, whole in the engine's.
      {i18n::Locale::Ru, "invalid: keyword names can't be empty", "Название ключевого слова не может быть пустым."},
      {i18n::Locale::ZhHans, "invalid: keyword names can't be empty", "关键词名称不能为空"},
      {i18n::Locale::Ja, "invalid: keyword names can't be empty", "キーワード名を空にすることはできません"},
      {i18n::Locale::De, "invalid: keyword names can't be empty", "Stichwortnamen dürfen nicht leer sein"},
      {i18n::Locale::De, "invalid: not a date: 99", "Das Programm meldet (auf Englisch): Invalid: not a date: 99."},
      {i18n::Locale::En, "invalid: keyword names can't be empty", "Invalid: keyword names can't be empty."},
      // The missing detector, the first thing Detect Faces may say: one
      // text of the window's, in each language.
      {i18n::Locale::En, engine::cmd::face_detect::kMissing,
       "Finding faces needs the YuNet face detector (232 KB, MIT): download it in Settings \u25B8 Faces."},
      {i18n::Locale::De, engine::cmd::face_detect::kMissing,
       "Zum Finden von Gesichtern braucht es den Gesichtsdetektor YuNet (232 KB, MIT): Lade ihn unter Einstellungen "
       "\u25B8 Gesichter herunter."},
      {i18n::Locale::Fr, engine::cmd::face_detect::kMissing,
       "Pour trouver les visages, il faut le détecteur de visages YuNet (232 Ko, MIT) : téléchargez-le dans Réglages "
       "\u25B8 Visages."},
  };
  for (const auto& c : cases) {
    i18n::set_language(c.locale);
    EXPECT_EQ(command_error::sentence(c.message), c.shown) << i18n::tag(c.locale) << ": " << c.message;
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(CommandRoad, TheLibraryProblemsAndTheMenusRefusalsShowInTheLanguage) {
  // Why a library doesn't open (its folder refuses writes, it is a file,
  // its catalog is damaged) and the refusals met through the menus (a move
  // into a read-only folder, a date that is none, a relative folder, a
  // file to relink that is not there), as the window shows them.
  std::string unwritable(engine::library::kUnwritableRefusal);
  unwritable.replace(unwritable.find("{}"), 2, "Read-only file system");
  const struct {
    i18n::Locale locale;
    std::string message;
    std::string_view shown;
  } cases[] = {
      {i18n::Locale::De, unwritable,
       "In den Bibliotheksordner kann nicht geschrieben werden (Dateisystem nur lesbar). Kessimbra Veloro speichert die "
       "Änderungen der Bibliothek darin: Mach ihn beschreibbar (oder schließe sein Laufwerk wieder an) oder wähle eine "
       "andere Bibliothek."},
      {i18n::Locale::Ja, unwritable,
       "ライブラリフォルダに書き込めません（読み込み専用のファイルシステムです）。Kessimbra Veloroはライブラリの変更をこのフォ"
       "ルダに保存します。書き込めるようにする（またはドライブをつなぎ直す）か、別のライブラリを選んでください。"},
      {i18n::Locale::De, "/home/a/Fotos is a file; a library is a folder",
       "/home/a/Fotos ist eine Datei; eine Bibliothek ist ein Ordner"},
      {i18n::Locale::De, "corrupt catalog data: catalog.snap: expected `:` at line 1 column 41",
       "Beschädigte Daten der Bibliothek: catalog.snap: „:“ erwartet in Zeile 1, Spalte 41."},
      {i18n::Locale::Ja, "corrupt catalog data: catalog.snap: missing field `photos` at line 1 column 2",
       "ライブラリのデータが壊れています：catalog.snap：フィールド「photos」がありません（1行2列）"},
      {i18n::Locale::De, "rename /p/a-b.jpg: Read-only file system",
       "/p/a-b.jpg kann nicht verschoben oder umbenannt werden: Dateisystem nur lesbar"},
      {i18n::Locale::Ja, "rename /p/a-b.jpg: Read-only file system",
       "/p/a-b.jpg を移動または名前変更できません：読み込み専用のファイルシステムです"},
      {i18n::Locale::De, "invalid parameters for `photo.setCaptureTime`: `2026-13-01` is not a date (YYYY-MM-DDTHH:MM:SS)",
       "„2026-13-01“ ist kein Datum (YYYY-MM-DDTHH:MM:SS)"},
      {i18n::Locale::De, "invalid parameters for `app.export`: `dir` must be an absolute path",
       "Der Exportordner muss als vollständiger Pfad angegeben werden, vom obersten Ordner des Laufwerks an."},
      {i18n::Locale::Ja, "invalid parameters for `photo.relink`: /p/IMG_1.JPG: no such file", "/p/IMG_1.JPG\uFF1Aファイルがありません"},
      // A reason the window has no words for after a file: whose words the
      // whole is, said before it, not halfway through.
      {i18n::Locale::De, "invalid parameters for `photo.relink`: /p/IMG_1.JPG: the disk is gone",
       "Das Programm meldet (auf Englisch): /p/IMG_1.JPG: The disk is gone."},
  };
  for (const auto& c : cases) {
    i18n::set_language(c.locale);
    EXPECT_EQ(command_error::sentence(c.message), c.shown) << i18n::tag(c.locale) << ": " << c.message;
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(CommandRoad, EveryMenuEntryRefusesInTheLanguage) {
  // Every entry of the menus, run as the menus and ui.menu.invoke run it,
  // with no photo to act on and again on one photo: each refusal the
  // window then shows is in German and in Japanese, never the engine's
  // English (nor said to be).
  const auto walk = [](const std::vector<menubar::MenuNode>& nodes, auto&& self, std::vector<menubar::MenuItem>& out)
      -> void {
    for (const auto& n : nodes) {
      if (const auto* it = n.if_item()) out.push_back(*it);
      else if (const auto* sub = n.if_submenu()) self(sub->children, self, out);
    }
  };
  // What a run may not do here: end the program or start what outlives it.
  const std::set<std::string> away = {"app.quit", "app.help", "library.buildPreviews", "library.compact"};
  std::map<std::string, std::string> english;
  for (const bool photo : {false, true}) {
    OmbrevalisApp probe = demo_app();
    if (!photo) probe.session.selection = {};
    std::vector<menubar::MenuItem> items;
    for (const auto& [title, nodes] : menubar::menu_bar(probe)) walk(nodes, walk, items);
    for (const auto& item : items) {
      if (away.contains(item.id)) continue;
      OmbrevalisApp app = demo_app();
      if (!photo) app.session.selection = {};
      const auto r = menubar::run_item(app, item.id, item.params);
      if (r) continue;
      for (const i18n::Locale l : {i18n::Locale::De, i18n::Locale::Ja}) {
        i18n::set_language(l);
        const std::string shown = command_error::sentence(r.error());
        std::string theirs(i18n::tr("The program reported (in English): {}"));
        theirs.resize(theirs.find("{}"));
        i18n::set_language(i18n::Locale::En);
        if (shown.starts_with(theirs) || shown == command_error::sentence(r.error()))
          english.emplace(item.id + (photo ? " on a photo" : ""), std::string(i18n::tag(l)) + ": " + shown);
      }
    }
  }
  std::string list;
  for (const auto& [id, shown] : english) list += "\n  " + id + ": " + shown;
  EXPECT_TRUE(english.empty()) << list;
}

TEST(CommandRoad, TheToastOfARefusalInGerman) {
  // The toast of a refusal in German.
  i18n::set_language(i18n::Locale::De);
  OmbrevalisApp app = demo_app();
  auto r = app.run_typed("app.exportPrevious", j("{}"));
  ASSERT_FALSE(r);
  app.toast_error(nullptr, r.error().message);
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "Noch nichts exportiert — nutze Exportieren …");
  i18n::set_language(i18n::Locale::En);
}

TEST(CommandRoad, FollowUps) {
  OmbrevalisApp app = demo_app();
  app.last_frame_time = 10;
  app.state.search = "beach";
  ASSERT_TRUE(app.run_typed("library.clearFilter", j("{}")));
  EXPECT_EQ(app.state.search, "");

  ASSERT_TRUE(app.run_typed("photo.label", j(R"({"label": "red"})")));
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "Red Label");
  EXPECT_EQ(app.state.toast->label, std::optional<std::uint8_t>(0));
  EXPECT_DOUBLE_EQ(app.state.toast->until, 11.4);

  auto renamed = app.run_typed("label.setNames", j(R"({"green": "Keepers"})"));
  if (renamed) {
    ASSERT_TRUE(app.run_typed("photo.label", j(R"({"label": "green"})")));
    EXPECT_EQ(app.state.toast->text, "Keepers Label");
  }
  i18n::set_language(i18n::Locale::De);
  ASSERT_TRUE(app.run_typed("photo.label", j(R"({"label": "blue"})")));
  EXPECT_EQ(app.state.toast->text.substr(0, 15), "Farbmarkierung ");
  i18n::set_language(i18n::Locale::En);
  ASSERT_TRUE(app.run_typed("photo.label", j(R"({"label": "none"})")));
  EXPECT_EQ(app.state.toast->text, "Color label cleared");
  EXPECT_FALSE(app.state.toast->label);

  // The confirmations of commands the engine carries out here.
  for (auto [id, text] : {std::pair{"library.compact", "✓ Optimize Library"},
                          std::pair{"library.clearPreviews", "✓ Clear Preview Cache"}}) {
    app.state.toast.reset();
    if (app.run_typed(id, j("{}"))) {
      ASSERT_TRUE(app.state.toast) << id;
      EXPECT_EQ(app.state.toast->text, text);
    } else {
      EXPECT_FALSE(app.state.toast) << id;
    }
  }
  app.engine_follow_up("develop.autoSync", j("{}"), j("null"));
  EXPECT_EQ(app.state.toast->text, std::string("Auto Sync: ") + (app.session.auto_sync ? "On" : "Off"));
  app.state.maskOverlay = true;
  app.engine_follow_up("mask.adjust", j("{}"), j("null"));
  EXPECT_FALSE(app.state.maskOverlay);
  app.engine_follow_up("faces.detect", j("{}"), j(R"({"photos": [{"faces": [1]}]})"));
  EXPECT_EQ(app.state.message, "Found 1 face");
}

TEST(CommandRoad, DetectSummary) {
  struct Case {
    const char* result;
    const char* text;
  };
  const Case cases[] = {
      {R"({"photos": [{"faces": [1, 2]}, {"faces": []}, {"faces": [3]}]})", "Found 3 faces in 2 photos"},
      {R"({"photos": [{"faces": [1]}]})", "Found 1 face"},
      {R"({"photos": [{"faces": [1]}, {"faces": []}]})", "Found 1 face in 1 photo"},
      {R"({"photos": [{}, {"faces": 3}]})", "No faces found in 2 photos"},
      {R"({"photos": [{}]})", "No faces found"},
      {R"({})", "No faces found in 0 photos"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_summary(j(c.result)), c.text) << c.result;
}

TEST(CommandRoad, ARefusedDngConversionOfAnImportIsANotice) {
  struct Case {
    std::string result;
    std::optional<std::string> text;
  };
  const std::string one = R"({"code":"dngConversion","path":"/card/IMGP0001.PEF","reason":"no room"})";
  const Case cases[] = {
      {R"({"imported":[1]})", std::nullopt},
      {R"({"warnings":[{"code":"unmappedXmp","path":"/a.CR2"}]})", std::nullopt},
      {R"({"warnings":[)" + one + "]}", "Copy as DNG: IMGP0001.PEF kept as a raw file (no room)"},
      {R"({"warnings":[)" + one + "," + one + "]}", "Copy as DNG: 2 raw files kept as they are (no room)"},
  };
  for (const auto& c : cases) EXPECT_EQ(dng_refusal_summary(j(c.result)), c.text) << c.result;
  OmbrevalisApp app;
  app.engine_follow_up("library.import", j("{}"), j(R"({"warnings":[)" + one + "]}"));
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "Copy as DNG: IMGP0001.PEF kept as a raw file (no room)");
}

TEST(CommandRoad, UiCommandsAndTheWorkspace) {
  OmbrevalisApp app;
  app.state.docking = docking::Workspace::default_workspace();
  docking::publish_visibility(app.state, *app.state.docking);
  auto r = app.run_typed("ui.dock", j(R"({"operation": "close", "panel": "presets"})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(app.state.presets);
  auto bad = app.run_typed("ui.dock", j(R"({"operation": "close", "panel": "canvas"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, 11);
  EXPECT_TRUE(app.state.message.empty());

  // The follow-up: panel.close and tool.none leave the workspace alone;
  // panel.presets acts only while the presets panel is on.
  const auto before = *app.state.docking;
  for (const char* id : {"panel.close", "tool.none", "panel.presets", "view.grid"}) {
    ASSERT_TRUE(app.workspace_follow_up(id)) << id;
    EXPECT_EQ(*app.state.docking, before) << id;
  }
  app.state.presets = true;
  ASSERT_TRUE(app.workspace_follow_up("panel.presets"));
  EXPECT_TRUE(app.state.docking->layout.contains(docking::Panel::Presets));
  // Tools behind another tab come forward.
  ASSERT_TRUE(app.state.docking->apply(docking::Action::Move{docking::Panel::Presets, docking::Panel::Tools,
                                                             quolm_ui::docking::model::Placement<docking::Panel>::tab()}));
  EXPECT_FALSE(app.state.docking->exposed(docking::Panel::Tools));
  ASSERT_TRUE(app.workspace_follow_up("section.light"));
  EXPECT_TRUE(app.state.docking->exposed(docking::Panel::Tools));
  // A workspace that cannot show the tools: the error, the workspace kept.
  docking::Workspace broken = *app.state.docking;
  broken.hidden.push_back({docking::Panel::Canvas, {}});
  app.state.docking = broken;
  auto e = app.workspace_follow_up("tool.crop");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, 11);
  EXPECT_EQ(e.error().message, "A hidden panel has an invalid or duplicate identity");
  EXPECT_EQ(*app.state.docking, broken);
}

}  // namespace
}  // namespace ui::command_road_test
