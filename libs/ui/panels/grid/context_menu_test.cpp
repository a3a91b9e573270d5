/*
 * Tests the photo context menu's texts, its conditions and its behaviour in a headless window. The
 * text tests call plain functions, and the condition tests change a demo session directly and ask
 * menu_conditions again at once, with nothing drawn. The window tests go through Grid, whose
 * registry holds the rectangles listed in the latest pass; a click or hover looks its row up
 * there, so the row must have been listed before it can be aimed at. State written straight into
 * the session shows in the registry only after the harness has run again.
 */
#include "ui/panels/grid/context_menu.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "catalog/op.hpp"
#include "engine/media/probe.hpp"
#include "gui/containers.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/menus/level.hpp"
#include "ui/panels/grid/cell.hpp"
#include "ui/panels/grid/skipped.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::grid {
namespace {

using catalog::model::AlbumId;
using catalog::model::ColorLabel;
using catalog::model::PhotoId;
using L = i18n::Locale;

// The parse is unwrapped at once, so the text passed in must be valid JSON.
json::Value j(std::string_view text) { return json::parse(text).value(); }

// A count is judged by its value, not by how it is written: 2.0 reads as 2, while 1.5, -2, the
// string "3", a missing key and a null result give no toast.
TEST(GridMenuTexts, SkippedToastOnlyForAWholeCountAboveZero) {
  struct Case {
    std::string_view result;
    // Empty means that no toast at all is expected, which is different from an empty text.
    std::optional<std::string_view> toast;
  };
  const Case cases[] = {
      {R"({"skipped":1})", "1 Local photo skipped: albums hold library photos (Add to My Photos first)"},
      {R"({"skipped":3})", "3 Local photos skipped: albums hold library photos (Add to My Photos first)"},
      {R"({"skipped":2.0})", "2 Local photos skipped: albums hold library photos (Add to My Photos first)"},
      {R"({"skipped":0})", std::nullopt},     {R"({"skipped":-2})", std::nullopt},
      {R"({"skipped":1.5})", std::nullopt},   {R"({"skipped":"3"})", std::nullopt},
      {R"({"added":2})", std::nullopt},       {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = skipped_toast(L::En, j(c.result));
    // The expected view is turned into an optional string so that both sides have one type and "no
    // toast" can be compared directly.
    EXPECT_EQ(got, c.toast ? std::optional<std::string>(*c.toast) : std::nullopt) << c.result;
  }
  EXPECT_EQ(skipped_toast(L::Fr, j(R"({"skipped":1})")),
            "Photos locales ignor\u00E9es : 1 \u2014 les albums contiennent des photos de la biblioth\u00E8que "
            "(ajoutez-les d\u2019abord \u00E0 Mes photos)");
  // A translation that lost its placeholder would show no number; a single digit is looked for
  // because digit grouping cannot change it.
  for (L locale : i18n::ALL_LOCALES) {
    const auto text = skipped_toast(locale, j(R"({"skipped":7})"));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find('7'), std::string::npos) << static_cast<int>(locale);
  }
}

TEST(GridMenuTexts, ResultToastsAndTheirPlurals) {
  EXPECT_EQ(similar_toast(L::En, 1), "1 similar photo \u00B7 View \u25B8 Clear Filters to see all");
  EXPECT_EQ(similar_toast(L::En, 4), "4 similar photos \u00B7 View \u25B8 Clear Filters to see all");
  EXPECT_EQ(similar_toast(L::PtBr, 1), "1 foto semelhante \u00B7 Exibir \u2192 Limpar filtros para ver todas");
  EXPECT_EQ(similar_toast(L::Fr, 1), "1 photo similaire \u00B7 Affichage \u2192 Effacer les filtres pour tout voir");
  EXPECT_EQ(similar_toast(L::De, 2), "\u00C4hnliche Fotos: 2 \u00B7 Ansicht \u2192 Filter l\u00F6schen zeigt alle Fotos");
  EXPECT_EQ(moved_toast(L::En, json::Value(std::uint64_t{3})), "Moved 3 photos");
  EXPECT_EQ(moved_toast(L::En, json::Value(std::uint64_t{1})), "Moved 1 photo");
  // A null is not an unsigned number, so moved_toast counts it as 0, and English uses the plural
  // for 0. move_to_folder passes such a null when the result has no "moved" key.
  EXPECT_EQ(moved_toast(L::En, json::Value()), "Moved 0 photos");
  EXPECT_EQ(exported_toast(L::En, 1), "Exported 1 photo");
  EXPECT_EQ(exported_toast(L::Es, 2), "2 fotos exportadas");
  EXPECT_EQ(exported_toast(L::Ja, 2), "2\u679A\u3092\u66F8\u304D\u51FA\u3057\u307E\u3057\u305F");
}

TEST(GridMenuTexts, LabelParams) {
  EXPECT_EQ(label_param(std::nullopt), "none");
  const std::string_view names[] = {"red", "yellow", "green", "blue", "purple"};
  // Names are paired with kColorLabels by index, so this holds the order of the labels too;
  // label_block draws its rows in that order.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(label_param(catalog::model::kColorLabels[i]), names[i]);
}

// FakeChecker: every file is missing, or every file is there.
struct FakeChecker : engine::availability::Checker {
  // A test can flip this while the session holds the checker through its shared pointer.
  bool missing = true;
  // The answer is always a known one. An empty optional would mean "not known", which
  // menu_conditions does not treat as missing, since it compares the answer with false.
  std::optional<bool> exists(const std::string&) override { return !missing; }
  // The count stays the same even when `missing` is flipped; menu_conditions still sees the flip
  // because it calls exists on each evaluation.
  std::uint64_t changes() const override { return 0; }
};

// add_file_photo: a photo of the file IMG_1.JPG in /gone (the `folder`th
// one in /gone/{folder} past the first).
PhotoId add_file_photo(engine::Session& s, bool local = false, std::size_t folder = 0) {
  const PhotoId id = s.catalog.alloc_photo_id();
  // Folder 0 gives /gone/IMG_1.JPG and folder 1 gives /gone/1/IMG_1.JPG: different files whose
  // photos share one display name.
  const std::string path = folder == 0 ? "/gone/IMG_1.JPG" : "/gone/" + std::to_string(folder) + "/IMG_1.JPG";
  auto p = catalog::model::Photo::create(id, catalog::model::FileSource{path}, "IMG_1.JPG", "JPEG", 600, 400,
                                         "2026-01-20T10:00:00");
  // This flag is what decides Add to Album: a target that is not local enables it.
  p.local = local;
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(s.catalog.apply(catalog::ops::AddPhoto{std::move(p)}));
  return id;
}

// Sets the selection without running a command. The last id becomes the active photo, so {4, 5}
// makes 5 active; an empty list clears both. In a Grid test the harness has to run afterwards for
// the window to show it.
void select(engine::Session& s, std::vector<PhotoId> ids) {
  s.selection.ids = ids;
  s.selection.active = ids.empty() ? std::nullopt : std::optional(ids.back());
}

// One session is carried through the whole test, so each step builds on the selection, clipboard,
// stack and deletions left by the steps before it.
TEST(GridMenuConditions, FollowSourceSelectionClipboardAndFiles) {
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  engine::Session& s = app.session;
  const PhotoId a(1), b(2), c(3);

  select(s, {a});
  // With a single target both group and merge are off, as they need more than one.
  MenuConditions one = menu_conditions(app, a);
  EXPECT_FALSE(one.album) << "All Photos holds no album items";
  EXPECT_FALSE(one.paste);
  EXPECT_FALSE(one.group);
  EXPECT_FALSE(one.merge);
  EXPECT_FALSE(one.in_stack);
  EXPECT_FALSE(one.deleted);
  EXPECT_FALSE(one.locate) << "a demo photo has no file";
  EXPECT_TRUE(one.add_to_album);

  // Albums: a plain one gives the items, the album folder does not, nor a
  // smart album.
  s.source = engine::view::LibrarySource::album_of(AlbumId(2));
  EXPECT_EQ(menu_conditions(app, a).album, AlbumId(2));
  s.source = engine::view::LibrarySource::album_of(AlbumId(1));
  EXPECT_FALSE(menu_conditions(app, a).album);
  catalog::model::Album smart;
  smart.id = s.catalog.alloc_album_id();
  smart.name = "Best";
  smart.smart = catalog::query::Filter{};
  ASSERT_TRUE(s.catalog.apply(catalog::ops::AddAlbum{smart}));
  s.source = engine::view::LibrarySource::album_of(smart.id);
  EXPECT_FALSE(menu_conditions(app, a).album);
  // Back to the default source, so that the checks below are not made inside an album.
  s.source = engine::view::LibrarySource{};

  // The command fills the session's clipboard, and menu_conditions reads just whether it holds
  // something.
  ASSERT_TRUE(app.run_typed("develop.copy", json::Value::object()));
  EXPECT_TRUE(menu_conditions(app, a).paste) << "the frame after Copy Edit Settings";

  select(s, {a, b, c});
  const MenuConditions three = menu_conditions(app, a);
  EXPECT_TRUE(three.group);
  EXPECT_TRUE(three.merge);
  // No ids are given, so the command works on the selection, which puts photos 1, 2 and 3 into one
  // stack.
  ASSERT_TRUE(app.run_typed("stack.group", json::Value::object()));
  EXPECT_TRUE(menu_conditions(app, a).in_stack);
  // The question is about the clicked photo alone: photo 5 is in no stack even though the selected
  // photos are.
  EXPECT_FALSE(menu_conditions(app, PhotoId(5)).in_stack);

  // One deleted photo among the selection.
  select(s, {PhotoId(4)});
  ASSERT_TRUE(app.run_typed("photo.delete", json::Value::object()));
  select(s, {PhotoId(4), PhotoId(5)});
  // The clicked and active photo 5 is not deleted; photo 4 elsewhere in the selection is enough to
  // turn the menu to Restore and Delete Permanently.
  EXPECT_TRUE(menu_conditions(app, PhotoId(5)).deleted);

  // Local photos only: Add to Album is disabled; one library photo with
  // them enables it.
  const PhotoId l1 = add_file_photo(s, true), l2 = add_file_photo(s, true);
  select(s, {l1, l2});
  EXPECT_FALSE(menu_conditions(app, l1).add_to_album);
  select(s, {l1, l2, a});
  // The clicked photo is still a local one; the condition looks at the targets together, and photo
  // 1 among them is not local.
  EXPECT_TRUE(menu_conditions(app, l1).add_to_album);

  // A file photo is offered Locate only when its file is known missing.
  const PhotoId file = add_file_photo(s);
  auto checker = std::make_shared<FakeChecker>();
  s.availability = checker;
  // The file photo is not in the selection here: locate depends on the clicked photo, not on the
  // targets.
  EXPECT_TRUE(menu_conditions(app, file).locate);
  checker->missing = false;
  EXPECT_FALSE(menu_conditions(app, file).locate);
  EXPECT_FALSE(menu_conditions(app, a).locate);
}

// Grid: the photo grid of a demo library in a headless window.
struct Grid {
  // The app and the registry are declared before the harness because its callback uses both
  // through `this`; members are destroyed in reverse order, so the harness goes first.
  OmbrevalisApp app;
  widgets::Registry registry;
  gui::testing::Harness h;

  explicit Grid(gui::Vec2 window = {1200, 900})
      : h(gui::testing::HarnessOptions{window, 1, std::nullopt, true, gui::Color32::from_rgb(12, 12, 12), {}},
          [this](gui::Ui& root) {
            // Whatever was registered before this pass is dropped, so that the registry taken
            // after show lists only what this pass drew. A row that is gone from the menu is then
            // gone from the registry as well.
            widgets::take_registry(root.ctx());
            // The menus' levels, as the window lays them out.
            gui::set_menu_body(root.ctx(), &menu_level::popup_body);
            show(app, root);
            registry = widgets::take_registry(root.ctx());
          }) {
    // The session and view are set before the first run below, so a new Grid already has the demo
    // library's cells in its registry.
    app.session = engine::Session::with_demo();
    app.state.view = state::ViewMode::photoGrid;
    // Small cells in one run, so that every photo is in view.
    app.state.thumbSize = 90;
    EXPECT_TRUE(app.run_typed("library.sort", json::parse(R"({"group":"none"})").value()));
    h.run();
  }
  // Gives the first rectangle registered under the name, or nothing when the latest pass did not
  // list it. This is how the tests tell whether a menu row is shown.
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
  bool has(std::string_view name) const { return rect(name).has_value(); }
  // PhotoId(5) gives "thumb:5", the name the cells are registered under.
  static std::string cell(PhotoId id) { return "thumb:" + std::to_string(id.value); }
  // Aims at the centre of the place listed last, then runs the window so that the effect is in the
  // registry on return. When the name is missing, the assertion leaves only this method; the
  // calling test is marked failed but goes on.
  void click(std::string_view name, gui::PointerButton button = gui::PointerButton::Primary) {
    auto r = rect(name);
    ASSERT_TRUE(r) << name;
    h.click_at(r->center(), button);
    h.run();
  }
  // Moves the pointer without pressing a button, which is how the tests open a submenu.
  void hover(std::string_view name) {
    auto r = rect(name);
    ASSERT_TRUE(r) << name;
    h.move_to(r->center());
    h.run();
  }
  std::vector<PhotoId> selection() const { return app.session.selection.ids; }
};

TEST(GridMenuConditions, ReloadFromDiskSaysAnOriginalIsMissingOrWhyItWasNotRead) {
  // Reloaded from the menus (or asked for over the control channel), a file
  // that is gone is an error toast naming it, and one that is there but
  // refused names the photo and why, in the user's language.
  const std::string gone = ": No such file or directory";
  const std::string beyond = ": too large to read within the memory budget";
  const struct {
    i18n::Locale language;
    std::size_t photos;
    std::string reason;
    const char* toast;
    std::string second_reason;  // the second photo's, when it differs
  } cases[] = {
      {i18n::Locale::En, 1, gone, "The original of IMG_1.JPG is missing: it was moved, renamed or removed", ""},
      {i18n::Locale::De, 1, gone, "Das Original von IMG_1.JPG fehlt: Es wurde verschoben, umbenannt oder gelöscht", ""},
      {i18n::Locale::En, 2, gone, "The originals of IMG_1.JPG, IMG_1.JPG are missing: they were moved, renamed or removed",
       ""},
      {i18n::Locale::En, 1, beyond, "Couldn't reload IMG_1.JPG: too large to read within the memory budget", ""},
      {i18n::Locale::De, 2, beyond,
       "IMG_1.JPG konnte nicht neu geladen werden: zu groß, um innerhalb des Speicherbudgets gelesen zu werden · "
       "IMG_1.JPG konnte nicht neu geladen werden: zu groß, um innerhalb des Speicherbudgets gelesen zu werden",
       ""},
      // Both in one toast: a photo refused and one gone.
      {i18n::Locale::De, 2, beyond,
       "IMG_1.JPG konnte nicht neu geladen werden: zu groß, um innerhalb des Speicherbudgets gelesen zu werden · "
       "Das Original von IMG_1.JPG fehlt: Es wurde verschoben, umbenannt oder gelöscht",
       gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toast);
    // The language is shared by the whole process, which is why it is set back to English after
    // the loop; other tests here compare English texts.
    i18n::set_language(c.language);
    OmbrevalisApp app;
    std::vector<PhotoId> ids;
    // The index serves as the folder, so two photos have separate files but the same name, and
    // IMG_1.JPG appears twice in the toasts for two.
    for (std::size_t i = 0; i < c.photos; ++i) ids.push_back(add_file_photo(app.session, false, i));
    // The case is captured by copy because the prober is called on the job's thread and should own
    // the texts it uses.
    app.session.prober = std::make_shared<const engine::media::Prober>(
        [c](const std::string& path) -> engine::media::ProbeResult {
          // Only the photo in folder 1 can differ, and only when a second reason is given: in the
          // last case /gone/IMG_1.JPG is refused as too large and /gone/1/IMG_1.JPG is gone.
          const bool second = path.ends_with("/1/IMG_1.JPG") && !c.second_reason.empty();
          return std::unexpected(path + (second ? c.second_reason : c.reason));
        });
    select(app.session, ids);
    const auto r = app.run_typed("photo.reload", json::Value::object());
    // The command itself succeeds although no file can be read: it starts the job, and the
    // failures arrive later in the toast.
    ASSERT_TRUE(r) << r.error().message;
    // The files are read on a job's thread; the toast comes when it ends.
    gui::Context ctx;
    EXPECT_TRUE(tasks::wait_for(app, ctx, "Reload from Disk", std::chrono::seconds(30)));
    ASSERT_TRUE(app.state.toast) << c.toast;
    EXPECT_EQ(app.state.toast->kind, state::ToastKind::error);
    EXPECT_EQ(app.state.toast->text, c.toast);
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(GridMenuFrame, RightClickSelectsAnUnselectedPhotoAndKeepsASelectedOne) {
  Grid g;
  engine::Session& s = g.app.session;
  select(s, {PhotoId(1), PhotoId(2), PhotoId(3)});
  g.h.run();
  // Photo 5 is outside the selection, so the menu's first pass runs library.select with just that
  // id, replacing the three.
  g.click(Grid::cell(PhotoId(5)), gui::PointerButton::Secondary);
  EXPECT_EQ(g.selection(), std::vector<PhotoId>{PhotoId(5)});
  EXPECT_TRUE(g.has("contextItem:view.detail"));
  EXPECT_TRUE(g.has("button:contextDeletePhoto"));
  EXPECT_FALSE(g.has("contextItem:album.removePhotos"));
  EXPECT_FALSE(g.has("contextItem:photo.restore"));

  // One of three selected: all three stay, and Rotate Left turns them all.
  g.h.key(gui::Key::Escape);  // the menu closes
  g.h.run();
  EXPECT_FALSE(g.has("contextItem:view.detail"));
  select(s, {PhotoId(1), PhotoId(2), PhotoId(3)});
  g.h.run();
  g.click(Grid::cell(PhotoId(2)), gui::PointerButton::Secondary);
  EXPECT_EQ(g.selection(), (std::vector<PhotoId>{PhotoId(1), PhotoId(2), PhotoId(3)}));
  // The photo's orientation as a number, or -1 when it has no develop settings, so a turn that
  // first creates settings still counts as a change.
  const auto turn = [&](std::uint64_t i) {
    const auto d = s.develop_of(PhotoId(i));
    return d ? static_cast<int>(d->orientation) : -1;
  };
  std::vector<int> before;
  // Photo i is kept at index i - 1. Photo 4 is not selected and serves as the control: its value
  // at index 3 must stay the same.
  for (std::uint64_t i = 1; i <= 4; ++i) before.push_back(turn(i));
  g.click("contextItem:photo.rotateLeft");
  for (std::uint64_t i = 1; i <= 3; ++i) EXPECT_NE(turn(i), before[i - 1]) << i;
  EXPECT_EQ(turn(4), before[3]);
  EXPECT_FALSE(g.has("contextItem:view.detail")) << "a click on an item closes the menu";
}

TEST(GridMenuFrame, InTheSmallestWindowTheMenuStaysInsideAndTheKeysReachEveryRow) {
  // 340 x 560, the window's least size: the menu's 30 rows do not fit.
  Grid g(gui::vec2(340, 560));
  engine::Session& s = g.app.session;
  select(s, {PhotoId(1)});
  g.h.run();
  g.click(Grid::cell(PhotoId(1)), gui::PointerButton::Secondary);
  g.h.run();
  const auto level = g.rect("menu-level:1");
  ASSERT_TRUE(level);
  const gui::Rect window(gui::pos2(0, 0), gui::pos2(340, 560));
  EXPECT_TRUE(window.contains_rect(*level)) << level->min.x << "," << level->min.y << " " << level->max.x << ","
                                            << level->max.y;
  // True only when the row is listed and lies wholly inside the menu's level; being listed alone
  // would also let a partly scrolled row pass.
  const auto seen = [&](std::string_view row) {
    const auto r = g.rect(row);
    return r && level->contains_rect(*r);
  };
  EXPECT_TRUE(seen("contextItem:view.detail"));
  EXPECT_FALSE(g.has("button:contextDeletePhoto")) << "the last row, scrolled out of the level, is not listed";
  for (const auto& [name, rect] : g.registry)
    if (name.starts_with("contextItem:")) {
      EXPECT_TRUE(window.contains_rect(rect)) << name << " is listed outside";
    }
  // End goes to the last row and brings it into view; Home back up.
  g.h.key(gui::Key::End);
  // Several runs give the scrolling time to settle before the rows are looked up.
  for (int i = 0; i < 4; ++i) g.h.run();
  EXPECT_TRUE(seen("button:contextDeletePhoto"));
  EXPECT_FALSE(seen("contextItem:view.detail"));
  g.h.key(gui::Key::Home);
  for (int i = 0; i < 4; ++i) g.h.run();
  EXPECT_TRUE(seen("contextItem:view.detail"));
  // Up from the first row goes round to the last; Enter chooses it: the
  // question before deleting opens.
  g.h.key(gui::Key::ArrowUp);
  for (int i = 0; i < 4; ++i) g.h.run();
  EXPECT_TRUE(seen("button:contextDeletePhoto"));
  g.h.key(gui::Key::Enter);
  g.h.run();
  EXPECT_FALSE(g.has("menu-level:1")) << "the menu closed";
  // Delete Photo goes through menubar::run_item, which here puts up a question instead of deleting
  // at once.
  ASSERT_TRUE(g.app.state.dialog);
  EXPECT_TRUE(std::holds_alternative<state::dialogs::DeletePhotos>(g.app.state.dialog->kind));
}

TEST(GridMenuFrame, ColourLabelsLabelTheTargetsAndClose) {
  Grid g;
  engine::Session& s = g.app.session;
  // The ids are given, so photo 2 becomes blue without being selected.
  ASSERT_TRUE(g.app.run_typed("photo.label", j(R"({"ids":[2],"label":"blue"})")));
  ASSERT_TRUE(s.catalog.apply(catalog::ops::SetLabelName{ColorLabel::Green, "Keepers"}));
  select(s, {PhotoId(1)});
  g.h.run();
  g.click(Grid::cell(PhotoId(1)), gui::PointerButton::Secondary);
  g.hover("contextMenu:labels");
  for (std::string_view row : {"photoLabel:red", "photoLabel:yellow", "photoLabel:green", "photoLabel:blue",
                               "photoLabel:purple", "photoLabel:none", "photoLabel:editNames"})
    EXPECT_TRUE(g.has(row)) << row;
  EXPECT_TRUE(g.h.node("Keepers")) << "green shows the library's name for it";
  // Edit Label Names… sends no label.
  g.click("photoLabel:editNames");
  // label_block answers this click with an empty outer value, meaning that nothing was chosen, so
  // label_menu returns before it runs photo.label.
  EXPECT_FALSE(s.catalog.photo(PhotoId(1))->label);

  g.click(Grid::cell(PhotoId(1)), gui::PointerButton::Secondary);
  g.hover("contextMenu:labels");
  g.click("photoLabel:green");
  EXPECT_EQ(s.catalog.photo(PhotoId(1))->label, ColorLabel::Green);
  EXPECT_FALSE(g.has("photoLabel:green")) << "the menu closed";
  // A single undo takes the label away again.
  ASSERT_TRUE(g.app.run_typed("edit.undo", json::Value::object()));
  EXPECT_FALSE(s.catalog.photo(PhotoId(1))->label);

  // On the blue photo, "None" takes its label away.
  g.click(Grid::cell(PhotoId(2)), gui::PointerButton::Secondary);
  g.hover("contextMenu:labels");
  // Here the outer value is set and the inner one empty, which label_param turns into "none"; that
  // is what separates clearing a label from choosing nothing.
  g.click("photoLabel:none");
  EXPECT_FALSE(s.catalog.photo(PhotoId(2))->label);
}

TEST(GridMenuFrame, LocateAsksForTheClickedPhotosFile) {
  Grid g;
  engine::Session& s = g.app.session;
  const PhotoId file = add_file_photo(s);
  s.availability = std::make_shared<FakeChecker>();
  // The receiver is handed back without any paths being sent, so the request can be examined among
  // the pending picks.
  g.app.services.pick = [](const pick::PickRequest&) -> std::expected<Receiver<Paths>, std::string> {
    return channel<Paths>().second;
  };
  // The missing photo among a selection whose active photo is another one.
  select(s, {file, PhotoId(1)});
  g.h.run();
  g.click(Grid::cell(PhotoId(1)), gui::PointerButton::Secondary);
  EXPECT_FALSE(g.has("contextItem:photo.locate")) << "a demo photo has no file to miss";
  g.h.key(gui::Key::Escape);
  g.h.run();
  g.click(Grid::cell(file), gui::PointerButton::Secondary);
  ASSERT_TRUE(g.has("contextItem:photo.locate"));
  // The clicked photo was already selected, so opening the menu left the active photo as it was.
  EXPECT_EQ(s.selection.active, PhotoId(1));
  g.click("contextItem:photo.locate");
  ASSERT_EQ(g.app.pending_picks.size(), 1u);
  EXPECT_EQ(g.app.pending_picks[0].command, "photo.locate");
  // The row passes the clicked photo's id explicitly; a command that fell back on the active photo
  // would ask for photo 1's file.
  EXPECT_EQ(g.app.pending_picks[0].args.find("id")->unsigned_integer(), file.value);
}

TEST(GridMenuFrame, CellsShowAChangedRecordInTheNextFrame) {
  Grid g;
  // Builds the cell's accessible text from the record as it stands at the call, so it must be
  // called again after a change.
  const auto spoken = [&] {
    const auto* p = g.app.session.catalog.photo(PhotoId(1));
    return accessible_label(*p, p->label ? i18n::color_label(g.app.session.catalog, *p->label) : "");
  };
  ASSERT_TRUE(g.h.node(spoken()));
  ASSERT_TRUE(g.app.run_typed("photo.label", j(R"({"ids":[1],"label":"purple"})")));
  g.h.run();
  // Makes sure that the text itself changed; otherwise the next check could pass on the old one.
  EXPECT_NE(spoken().find("Purple"), std::string::npos);
  EXPECT_TRUE(g.h.node(spoken())) << "the cell reads the record as it is now";
}

TEST(GridMenuFrame, MoveToFolderNeedsAFolderDialogAskedForOncePerOpening) {
  Grid g;
  int asked = 0;
  // An empty answer means that nothing stands in the way of a file dialog; a text would make
  // native_folder_dialog say no.
  g.app.services.no_file_dialog = [&] {
    ++asked;
    return std::optional<std::string>();
  };
  g.click(Grid::cell(PhotoId(1)), gui::PointerButton::Secondary);
  // Without a pick service native_folder_dialog returns before it calls no_file_dialog, so the
  // counter is still 0 after this opening.
  EXPECT_FALSE(g.has("contextItem:photo.moveToFolder")) << "no dialog service";
  g.h.key(gui::Key::Escape);
  g.h.run();
  g.app.services.pick = [](const pick::PickRequest&) -> std::expected<Receiver<Paths>, std::string> {
    return channel<Paths>().second;
  };
  g.click(Grid::cell(PhotoId(1)), gui::PointerButton::Secondary);
  g.hover("contextItem:view.detail");
  EXPECT_TRUE(g.has("contextItem:photo.moveToFolder"));
  // The menu is drawn in more than one pass, yet the platform is asked once: an answer stored in
  // frame 10 is reused in frame 11 and stored again under 11.
  EXPECT_EQ(asked, 1);
  g.h.key(gui::Key::Escape);
  // Passes without the menu let the stored answer go stale: one from frame 10 no longer holds in
  // frame 12, so the next opening asks again.
  g.h.run();
  g.click(Grid::cell(PhotoId(2)), gui::PointerButton::Secondary);
  EXPECT_EQ(asked, 2);
}

TEST(GridMenuFrame, AFailingSelectClosesTheMenu) {
  Grid g;
  engine::Session& s = g.app.session;
  select(s, {PhotoId(1)});
  g.h.run();
  g.click(Grid::cell(PhotoId(3)), gui::PointerButton::Secondary);
  ASSERT_TRUE(g.has("contextItem:view.detail"));
  // The photo goes away while its menu is open, and the selection is elsewhere.
  ASSERT_TRUE(s.catalog.apply(catalog::ops::RemovePhoto{PhotoId(3)}));
  // The photo is removed behind the menu's back and another is selected, so the menu must neither
  // stay open nor bring its own selection back.
  select(s, {PhotoId(1)});
  g.h.run();
  EXPECT_FALSE(g.has("contextItem:view.detail"));
  EXPECT_EQ(g.selection(), std::vector<PhotoId>{PhotoId(1)});
}

TEST(GridMenuFrame, DeletedPhotosOfferRestoreAndUnavailableItemsSaySo) {
  Grid g;
  engine::Session& s = g.app.session;
  select(s, {PhotoId(4)});
  ASSERT_TRUE(g.app.run_typed("photo.delete", json::Value::object()));
  // The source is switched to Recently Deleted so that photo 4 has a cell to click.
  s.source = engine::view::LibrarySource{engine::view::LibrarySource::Kind::RecentlyDeleted, {}};
  g.h.run();
  g.click(Grid::cell(PhotoId(4)), gui::PointerButton::Secondary);
  EXPECT_TRUE(g.has("contextItem:photo.restore"));
  EXPECT_TRUE(g.has("contextItem:photo.deletePermanently"));
  EXPECT_FALSE(g.has("button:contextDeletePhoto"));
  // Rename is one of the rows that do not depend on the photo being deleted.
  g.click("contextItem:dialog.rename");
  ASSERT_TRUE(g.app.state.dialog);
  EXPECT_TRUE(g.app.state.dialog->get<state::dialogs::RenamePhotos>());
}

TEST(GridMenuFrame, TheMenuAndItsSubmenuAreListedWhereTheyStay) {
  // From the first frame that lists a row of the menu or of its Labels
  // submenu, the row is where it stays (a click aimed at it there lands on
  // it): in a roomy window, in the smallest (the menu taller than it,
  // scrolling) and in a wide and low one, from the first cell in view and
  // from the last.
  const struct {
    gui::Vec2 window;
    bool last;
  } cases[] = {{{1200, 900}, false}, {{340, 560}, false}, {{340, 560}, true}, {{1366, 560}, false}, {{1366, 560}, true}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(int(c.window.x)) + "x" + std::to_string(int(c.window.y)) +
                             (c.last ? " last cell" : " first cell");
    Grid g(c.window);
    g.h.run();
    std::optional<PhotoId> photo;
    // Without `last` the first cell found is kept; with it each later cell replaces the one
    // before, leaving the last in the registry. Dropping the six characters of "thumb:" leaves the
    // id.
    for (const auto& [name, r] : g.registry)
      if (name.starts_with("thumb:") && (c.last || !photo)) photo = PhotoId(std::stoull(name.substr(6)));
    ASSERT_TRUE(photo) << what;
    std::map<std::string, std::vector<gui::Rect>> listed;
    // The frames after an input, one by one, as the window lists them.
    const auto watch = [&](std::initializer_list<std::string_view> names) {
      for (int pass = 0; pass < 16; ++pass) {
        // One pass at a time, so that a row listed briefly in another place is recorded and not
        // passed over.
        g.h.step();
        for (std::string_view name : names)
          if (const auto r = g.rect(name)) listed[std::string(name)].push_back(*r);
      }
    };
    const auto cell = g.rect(Grid::cell(*photo));
    ASSERT_TRUE(cell) << what;
    g.h.click_at(cell->center(), gui::PointerButton::Secondary);
    watch({"menu-level:1", "contextMenu:labels"});
    // Needed before front() below: indexing the map with an absent name would add an empty list,
    // and an empty list has no first element.
    ASSERT_TRUE(listed.count("contextMenu:labels")) << what;
    g.h.move_to(listed["contextMenu:labels"].front().center());
    // The first level is watched again, so its rectangles from before and after the submenu opens
    // are compared together.
    watch({"menu-level:1", "menu-level:2", "photoLabel:red"});
    ASSERT_TRUE(listed.count("photoLabel:red")) << what;
    // Each recorded rectangle must equal the last one of the same name, that is, the place where
    // the row or level came to rest.
    for (const auto& [name, rects] : listed)
      for (const gui::Rect& r : rects)
        EXPECT_EQ(r, rects.back()) << what << ": " << name << " listed at " << r.min.x << "," << r.min.y
                                   << ", then at " << rects.back().min.x << "," << rects.back().min.y;
    // The click goes to the place where the row was first listed; the red label below shows that
    // it landed on that row.
    g.h.click_at(listed["photoLabel:red"].front().center());
    g.h.run();
    EXPECT_EQ(g.app.session.catalog.photo(*photo)->label, ColorLabel::Red) << what;
  }
}

TEST(GridMenuFrame, AMenuTallerThanTheWindowOpensAgainAsWide) {
  // A wide and low window: the menu scrolls between its arrows. Opened
  // again (its height known from the last time), it is as wide as its
  // rows, not as the room right of the pointer.
  Grid g(gui::vec2(1366, 560));
  std::vector<float> widths;
  // The second opening is the one of interest, since by then the menu has been measured once.
  for (int i = 0; i < 2; ++i) {
    g.click(Grid::cell(PhotoId(1)), gui::PointerButton::Secondary);
    const auto level = g.rect("menu-level:1");
    ASSERT_TRUE(level) << i;
    widths.push_back(level->width());
    g.h.key(gui::Key::Escape);
    g.h.run();
  }
  // The rows are laid out 250 wide, so 400 leaves room for the frame around them while staying far
  // below the window's 1366.
  EXPECT_LT(widths[0], 400);
  EXPECT_EQ(widths[1], widths[0]);
}

}  // namespace
}  // namespace ui::panels::grid
