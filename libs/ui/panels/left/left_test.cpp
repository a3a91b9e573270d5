/*
 * Drives the library sidebar through its pure helpers and through whole headless frames, checking
 * what is drawn, what each click or drag does to the session, and what survives between frames.
 * The frame tests share one fixture that draws the panel alone over a demo library and keeps the
 * widget registry of the last frame, so a test finds a row by its text id, aims the pointer at its
 * rectangle, lets frames run and then reads the session, the UI state or the new registry.
 * Rectangles hold for the frame they came from, so they are looked up again after anything that
 * moves rows. The interface language is shared by the whole process, so tests that change it set
 * English again before they end.
 */
#include <gtest/gtest.h>

#include "ui/dialogs/host.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <cmath>
#include <filesystem>
#include <functional>

#include "base/testing.hpp"
#include "catalog/folders.hpp"
#include "catalog/op.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/left/fs_cached.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/app/channel.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::left {
namespace {

using Kind = engine::view::LibrarySource::Kind;

TEST(SidebarPure, SameFolder) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // A trailing slash and a "." component make no difference, so "/a/b/" and "/a/./b" are both
  // "/a/b"; letter case does, so "/A" and "/a" stay two folders.
  for (const Case& c : {Case{"/a/b/", "/a/b", true}, Case{"/a/./b", "/a/b", true}, Case{"/A", "/a", false},
                        Case{"/a/b", "/a/c", false}, Case{"/x", "/x", true}})
    EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(SidebarPure, AutoScrollSpeedAndStep) {
  // Clip area 100…500: 10 points above the bottom, far below, inside, above.
  EXPECT_NEAR(auto_scroll_speed(490, 100, 500), 26.0f / 36.0f * 700.0f, 0.01f);
  // The scrolling zone is 36 points deep at each end. At y = 490 the bottom edge at 500 is 10
  // points away, so the pointer is 26 points into the zone and gets 26/36 of the top speed of 700.
  EXPECT_NEAR(auto_scroll_speed(490, 100, 500), 505.6f, 0.1f);
  // Past the edge the depth is capped: 4500 points below the area still gives 700, and far above
  // it gives -700, the sign being the direction. At 300, clear of both zones, nothing scrolls.
  EXPECT_FLOAT_EQ(auto_scroll_speed(5000, 100, 500), 700);
  EXPECT_FLOAT_EQ(auto_scroll_speed(300, 100, 500), 0);
  EXPECT_FLOAT_EQ(auto_scroll_speed(-500, 100, 500), -700);
  // A frame counts for at most 0.1 seconds, so a stall of half a second moves the list 700 * 0.1 =
  // 70 points and not 350. A time step of 0.05 lies under the cap and is used as it is, giving 35.
  EXPECT_FLOAT_EQ(auto_scroll_step(700, 0.5f), 70);
  EXPECT_FLOAT_EQ(auto_scroll_step(700, 0.05f), 35);
}

TEST(SidebarPure, RowWidthAndNames) {
  EXPECT_FLOAT_EQ(row_width(0, 100, false, std::nullopt), 42 + 100 + 18);
  // The label of 500 is counted as 140, the mark takes 12 and a count 20 wide takes a slot of 36,
  // so the row asks for 264 points. Without mark and count, as in the line before, neither adds
  // anything.
  EXPECT_FLOAT_EQ(row_width(16, 500, true, 20.0f), 16 + 42 + 140 + 18 + 12 + 36);
  EXPECT_EQ(accessible_name("Trips", 12), "Trips, 12 photos");
  EXPECT_EQ(accessible_name("Trips", 1), "Trips, 1 photo");
  EXPECT_EQ(accessible_name("Trips", std::nullopt), "Trips");
  // The wording, the plural and the separator all come from the current language: German keeps the
  // comma and changes the noun, Japanese uses its own comma and a counter with no plural. A row
  // without a count is just its name in the English case above.
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(accessible_name("Trips", 12), "Trips, 12 Fotos");
  EXPECT_EQ(accessible_name("Trips", 1), "Trips, 1 Foto");
  i18n::set_language(i18n::Locale::Ja);
  EXPECT_EQ(accessible_name("Trips", 12), "Trips、12枚");
  // Back to English before anything else runs, since later tests compare English texts.
  i18n::set_language(i18n::Locale::En);
  for (auto [path, name] : {std::pair{"/home/me/Photos", "Photos"}, {"/home/me/Lib/", "Lib"}, {"/", "/"}})
    EXPECT_EQ(settings::library_name(path), name) << path;
  EXPECT_EQ(folder_label("/a/Trips"), "Trips");
  EXPECT_EQ(folder_label("/"), "/");
}

TEST(SidebarPure, MoveUpDownFollowShownSections) {
  sidebar::SidebarLayout layout = sidebar::SidebarLayout::default_layout();
  // Index 0 is Albums in the default layout. Hidden sections are passed over when looking for a
  // neighbour, so Local has nothing above it to change places with, though it is second in the
  // list. A hidden section itself can't move, and Keywords, the last one shown, can't go down.
  layout.sections[0].hidden = true;  // albums hidden: local is the first shown
  EXPECT_FALSE(can_move(layout, SidebarSection::local, true));
  EXPECT_TRUE(can_move(layout, SidebarSection::local, false));
  EXPECT_FALSE(can_move(layout, SidebarSection::albums, true));
  EXPECT_FALSE(can_move(layout, SidebarSection::keywords, false));
}

TEST(SidebarCounts, DeletedLocalAndRejectedPhotos) {
  engine::Session s;
  EXPECT_EQ(count_library(s.catalog), (LibraryCounts{0, 0, 0}));
  struct P {
    bool deleted, local;
    catalog::model::Flag flag;
  };
  using F = catalog::model::Flag;
  // all: the plain, pick and reject ones; picks: one; deleted: one (the
  // deleted Local photo and the Local one count nowhere).
  const std::vector<P> photos = {{false, false, F::None}, {false, false, F::Pick}, {false, false, F::Reject},
                                 {true, false, F::Pick},  {true, true, F::None},   {false, true, F::Pick}};
  catalog::Catalog c;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    catalog::model::Photo p;
    // Ids run from 1 to 6, one above the index in the list.
    p.id = catalog::model::PhotoId{i + 1};
    p.file_name = std::to_string(i) + ".jpg";
    p.deleted = photos[i].deleted;
    p.local = photos[i].local;
    p.flag = photos[i].flag;
    ASSERT_TRUE(c.apply(catalog::ops::AddPhoto{p}));
  }
  // The three numbers are all, picks and deleted. The deleted pick (the fourth photo) counts as
  // deleted only, so picks stays at 1 although three of the six photos carry the pick flag.
  EXPECT_EQ(count_library(c), (LibraryCounts{3, 1, 1}));
  Caches caches;
  auto first = caches.library_counts(c);
  EXPECT_EQ(caches.library_counts(c), first);  // same revision: the same entry
}

// InlineMemo: the sidebar's file-system memo answers within the frame that asks, so no
// answer arriving from a worker moves the rows between a frame and the click aimed by it.
struct InlineMemo {
  // fs_spawn() hands out a reference to the hook shared by the process, so the old value is kept
  // here and put back by the destructor. Nested instances work as long as they end in reverse
  // order, as two panels in one scope do.
  Spawn saved = fs_spawn();
  InlineMemo() {
    // The job runs to its end before the call returns, and true reports it as started, so its
    // answer is already there when the asking code goes on.
    fs_spawn() = [](std::function<void()> job) {
      job();
      return true;
    };
  }
  ~InlineMemo() { fs_spawn() = saved; }
};

// Sidebar: the panel of a demo library drawn alone in a headless window.
struct Sidebar {
  // Declared first, so the inline hook is in place before the app and the harness are built and is
  // taken away only after both are gone.
  InlineMemo memo;
  OmbrevalisApp app;
  widgets::Registry registry;
  // Declared after the app and the registry because the drawing callback uses both through `this`;
  // members are destroyed in reverse order, so the harness goes before what its callback refers
  // to.
  gui::testing::Harness h;

  // With `draw` false no frame runs in the constructor, so a test can change the library first and
  // have the very first frame show the changed state.
  explicit Sidebar(bool draw = true)
      : h(gui::testing::HarnessOptions{{300, 1400}, 1, std::nullopt, true, gui::Color32::from_rgb(12, 12, 12),
                                       base::testing::source_dir().string() + "/libs/ui/testdata"},
          [this](gui::Ui& root) {
            // The first take empties whatever was registered before this frame; the second, after
            // the panel is drawn, collects just the names this frame put on screen. Without the
            // first, stale rectangles could be found by name.
            widgets::take_registry(root.ctx());
            show(app, root);
            registry = widgets::take_registry(root.ctx());
          }) {
    app.session = engine::Session::with_demo();
    // The fixed Local places appear once their existence answers arrive
    // from a worker, which would move the rows below them between frames.
    if (const std::string home = home_folder(); !home.empty())
      for (const char* sub : {"", "/Pictures", "/Desktop", "/Downloads"}) app.state.hiddenLocations.push_back(home + sub);
    if (draw) h.run();
  }
  // The rectangle a name had in the last frame drawn, or none when the widget was not registered
  // then, which is how the tests check that a row is gone or out of sight.
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
  // Copies of the names, so they stay valid when the next frame replaces the registry.
  std::vector<std::string> names(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& [id, r] : registry)
      if (id.starts_with(prefix)) out.push_back(id);
    return out;
  }
  // Clicks the middle of a named widget and runs frames, so the registry already shows the result
  // on return. When the name is not on screen, the assertion leaves only this function: the test
  // is marked as failed but its next line still runs.
  void click(std::string_view name, gui::PointerButton button = gui::PointerButton::Primary) {
    // A missing-photo count still running may add or drop its row when it answers: it is
    // waited for (by the clock) and drawn first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The counting job is looked up anew on each call, and its flag is atomic because a worker
    // thread writes it. No job at all counts as not running.
    auto counting = [&] {
      auto job = h.ctx().data().get<MissingJob>(gui::Id("missing-count"));
      return job && job->running->load();
    };
    if (counting()) {
      while (counting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      h.run();
    }
    // Read after the wait above, so a row that has just come or gone has already shifted the
    // rectangle to where the click must land.
    auto r = rect(name);
    ASSERT_TRUE(r) << name;
    h.click_at(r->center(), button);
    h.run();
  }
};

TEST(SidebarFrame, LibraryRowsSectionsInOrderAndAlbums) {
  Sidebar s;
  for (std::string_view row : {"source:all", "source:recentlyAdded", "source:picks", "source:recentlyDeleted"})
    EXPECT_TRUE(s.rect(row)) << row;
  // No missing photo has been counted in the demo library, so its row stays away; Recently Added
  // has a row but shows no number.
  EXPECT_FALSE(s.rect("source:missing"));
  EXPECT_TRUE(s.rect("count:all"));
  EXPECT_FALSE(s.rect("count:recentlyAdded"));
  EXPECT_TRUE(s.rect("sidebarTitle"));
  // Starts below any position on screen, so the first header passes; from then on each header must
  // lie strictly lower than the one before.
  float last = -1;
  for (std::string_view id : {"albums", "local", "byDate", "folders", "keywords"}) {
    auto r = s.rect("sidebarSection:" + std::string(id));
    ASSERT_TRUE(r) << id;
    EXPECT_GT(r->min.y, last) << id;
    last = r->min.y;
  }
  EXPECT_FALSE(s.names("source:album:").empty());
  // The demo library has no library folders, so the open Folders section shows its hint row
  // instead.
  EXPECT_TRUE(s.rect("sidebarEmpty:folders"));
}

TEST(SidebarFrame, SourceAndAlbumClicksChangeTheSource) {
  Sidebar s;
  s.click("source:picks");
  EXPECT_EQ(s.app.session.source.kind, Kind::Picks);
  EXPECT_TRUE(s.rect("highlight:picks"));
  // The name is copied out of the registry, since the click replaces the registry it came from.
  const std::string album = s.names("source:album:").front();
  s.click(album);
  EXPECT_EQ(s.app.session.source.kind, Kind::Album);
  EXPECT_EQ("source:album:" + std::to_string(s.app.session.source.album.value), album);
  // Dropping the 7 characters of "source:" leaves the part that the highlight shares with its row:
  // "source:album:3" is paired with "highlight:album:3".
  EXPECT_TRUE(s.rect("highlight:" + album.substr(7)));
}

TEST(SidebarFrame, HeaderClickCollapsesAndMenuHides) {
  Sidebar s;
  s.click("sidebarSection:albums");
  // In the default order index 0 is Albums and index 2, used below, is By Date. A collapsed
  // section keeps its header and shows its count there; a hidden one loses the header as well.
  EXPECT_TRUE(s.app.state.sidebar.sections[0].collapsed);
  EXPECT_TRUE(s.names("source:album:").empty());
  EXPECT_TRUE(s.rect("sidebarSectionCount:albums"));
  s.click("sidebarSection:byDate", gui::PointerButton::Secondary);
  ASSERT_TRUE(s.rect("sidebarMenu:hide"));
  s.click("sidebarMenu:hide");
  EXPECT_TRUE(s.app.state.sidebar.sections[2].hidden);
  EXPECT_FALSE(s.rect("sidebarSection:byDate"));
}

TEST(SidebarFrame, FilterRowsToggle) {
  Sidebar s;
  // Records a failure and returns an empty string when there is no such row, since calling front()
  // on an empty vector is undefined.
  auto first_of = [&](std::string_view prefix) {
    auto names = s.names(prefix);
    EXPECT_FALSE(names.empty()) << prefix;
    return names.empty() ? std::string() : names.front();
  };
  // Starts from Picks so that the keyword click has something to change: choosing a keyword sets
  // the filter and also takes the source back to All.
  s.click("source:picks");
  const std::string kw = first_of("source:keyword:");
  s.click(kw);
  EXPECT_EQ(s.app.session.source.kind, Kind::All);
  // "source:keyword:" is 15 characters and "source:date:" is 12, so what follows is the value the
  // filter must hold. A second click on the same row clears the filter again.
  EXPECT_EQ(s.app.session.filter.keyword, kw.substr(15));
  s.click(kw);
  EXPECT_FALSE(s.app.session.filter.keyword);
  const std::string year = first_of("source:date:");
  s.click(year);
  EXPECT_EQ(s.app.session.filter.date, year.substr(12));
  s.click(year);
  EXPECT_FALSE(s.app.session.filter.date);
}

TEST(SidebarDrop, AlbumDropPositions) {
  // Demo: folder 1 holds albums 3, 4, 2; the top level lists 1, 6, 5, 7.
  // Folder 8 is made inside folder 1.
  engine::Session s = engine::Session::with_demo();
  // The demo uses ids 1 to 7, so the new folder becomes 8, and the one made at the end of the test
  // becomes 9.
  ASSERT_TRUE(s.execute("album.create", json::parse(R"({"name":"Inner","folder":true,"parent":1})").value()));
  const std::uint64_t inner = 8;
  ASSERT_TRUE(s.catalog.album(catalog::model::AlbumId{inner}));
  using P = DropPlace;
  struct Case {
    std::uint64_t dragged, target;
    float f;
    bool open;
    std::optional<AlbumDrop> want;
  };
  // `f` is the height within the target row, 0 at its top and 1 at its bottom. Order is kept per
  // kind, albums among albums and folders among folders: dropping album 3 after album 4 means
  // going before album 2, while dropping folder 8 after folder 1 leaves no sibling to name,
  // because 6, 5 and 7 are albums. A drop that would leave everything in place answers none, just
  // like a refused one.
  const std::vector<Case> cases = {
      {6, 1, 0.05f, false, AlbumDrop{P::inside, 1, std::nullopt}},      // an album over a folder: inside
      {3, 1, 0.5f, false, std::nullopt},                                // already directly in it
      {2, 3, 0.2f, false, AlbumDrop{P::before, 1, 3}},                  // upper half: before
      {3, 4, 0.2f, false, std::nullopt},                                // already right before it
      {3, 4, 0.8f, false, AlbumDrop{P::after, 1, 2}},                   // after: before the next album
      {6, 7, 0.8f, false, AlbumDrop{P::after, std::nullopt, std::nullopt}},  // last of its kind
      {5, 6, 0.8f, false, std::nullopt},                                // already right after it
      {1, 6, 0.5f, false, std::nullopt},                                // a folder over an album row
      {1, 1, 0.5f, false, std::nullopt},                                // itself
      {1, inner, 0.5f, false, std::nullopt},                            // into its own subtree
      {1, inner, 0.1f, false, std::nullopt},                            // next to its own descendant
      {inner, 1, 0.1f, false, AlbumDrop{P::before, std::nullopt, 1}},    // folder rows: upper 30 % before
      {inner, 1, 0.8f, false, AlbumDrop{P::after, std::nullopt, std::nullopt}},  // lower 30 % of a closed one
      {99, 1, 0.5f, false, std::nullopt},                               // no such album
  };
  for (const Case& c : cases)
    EXPECT_EQ(album_drop_position(s.catalog, c.dragged, c.target, c.f, c.open), c.want)
        << c.dragged << " over " << c.target << " at " << c.f;
  // An open folder row takes everything from 30 % down inside.
  ASSERT_TRUE(s.execute("album.create", json::parse(R"({"name":"Box","folder":true})").value()));
  // The same point at 0.9 goes inside while the folder is open, because its children follow right
  // below the row, and after it while it is closed. "Before" is empty since 9 is the last
  // top-level folder.
  EXPECT_EQ(album_drop_position(s.catalog, inner, 9, 0.9f, true), (AlbumDrop{P::inside, 9, std::nullopt}));
  EXPECT_EQ(album_drop_position(s.catalog, inner, 9, 0.9f, false), (AlbumDrop{P::after, std::nullopt, std::nullopt}));
}

TEST(SidebarFrame, DraggingAnAlbumOntoAFolderMovesIt) {
  Sidebar s;
  // Album 6 lies at the top level and folder 1 is its new parent, so both the drop and the later
  // move back change something that can be read from the catalog.
  auto from = s.rect("source:album:6");
  auto onto = s.rect("source:folder:1");
  ASSERT_TRUE(from && onto);
  s.h.drag(from->center(), onto->center());
  s.h.run();
  EXPECT_EQ(s.app.session.catalog.album(catalog::model::AlbumId{6})->parent, catalog::model::AlbumId{1});
  EXPECT_FALSE(s.app.state.albumDrag);
  // Back out through the "Top Level" box of the Albums header.
  from = s.rect("source:album:6");
  auto header = s.rect("sidebarSection:albums");
  ASSERT_TRUE(from && header);
  s.h.drag(from->center(), header->center());
  s.h.run();
  EXPECT_FALSE(s.app.session.catalog.album(catalog::model::AlbumId{6})->parent);
  // Undo takes back just the last move, so the album is in folder 1 again and not at the top level
  // where it began.
  ASSERT_TRUE(s.app.session.execute("edit.undo", json::Value::object()));
  EXPECT_EQ(s.app.session.catalog.album(catalog::model::AlbumId{6})->parent, catalog::model::AlbumId{1});
}

TEST(SidebarFrame, AlbumMenuMovesDeletesAndGatesDialogs) {
  Sidebar s;
  // Folder 1 holds 3, 4, 2; a new folder inside it is no target for folder 1.
  ASSERT_TRUE(s.app.session.execute("album.create", json::parse(R"({"name":"Inner","folder":true,"parent":1})").value()));
  using V = std::vector<std::pair<std::uint64_t, std::string>>;
  // Folder 1 can't go into itself, nor into folder 8, which lies inside it, and there is no other
  // folder, so the list is empty.
  EXPECT_EQ(move_targets(s.app.session.catalog, 1), V{});
  // Sorted by lower-cased name and not by id: "inner" comes before "travel 2026", so 8 stands
  // ahead of 1.
  EXPECT_EQ(move_targets(s.app.session.catalog, 6), (V{{8, "Inner"}, {1, "Travel 2026"}}));
  // The new folder was made through the session, behind the panel's back; frames must run before
  // the rectangles match the rows again.
  s.h.run();
  s.click("source:album:6", gui::PointerButton::Secondary);
  ASSERT_TRUE(s.rect("albumDelete:6"));
  s.click("albumDelete:6");
  EXPECT_FALSE(s.app.session.catalog.album(catalog::model::AlbumId{6}));
  EXPECT_FALSE(s.rect("source:album:6"));
  // The album menu opens the album dialog.
  s.click("albumNew");
  s.click("albumNewMenu:dialog.newAlbum");
  // Stops the test when no dialog opened, because the next line reads through the optional.
  ASSERT_TRUE(s.app.state.dialog);
  EXPECT_TRUE(s.app.state.dialog->get<state::dialogs::NewAlbum>());
}

TEST(SidebarFrame, LibraryFolderRowsChooseTheSourceAndOfferTheirMenu) {
  const std::filesystem::path jpeg = base::testing::corpus_dir() / "jpeg/exif-samples/Canon_40D.jpg";
  if (!std::filesystem::exists(jpeg)) GTEST_SKIP() << "corpus absent";
  base::testing::TempDir dir("sidebar-lib");
  std::filesystem::create_directory(dir.path() / "Trips");
  std::filesystem::copy_file(jpeg, dir.path() / "Trips" / "a.jpg");
  Sidebar s;
  // The import is given the parent directory, yet the photo lies in "Trips": the row looked for
  // below belongs to the folder that holds it.
  ASSERT_TRUE(s.app.session.execute("library.import", json::Object{{"paths", json::Array{json::Value(dir.path().string())}}}));
  s.h.run();
  const std::string row = "source:libfolder:" + (dir.path() / "Trips").string();
  ASSERT_TRUE(s.rect(row)) << "the single-child chain is open down to the folder";
  s.click(row);
  EXPECT_EQ(s.app.session.source.kind, Kind::LibraryFolder);
  EXPECT_TRUE(s.rect("highlight:" + row.substr(7)));
  s.click(row, gui::PointerButton::Secondary);
  ASSERT_TRUE(s.rect("folderLabelMenu"));
  // A submenu opens on hover, so the pointer is only moved onto its entry; the frames that follow
  // draw the colour rows and register their names.
  s.h.move_to(s.rect("folderLabelMenu")->center());
  s.h.run();
  EXPECT_TRUE(s.rect("folderLabel:red")) << "the colour submenu opens beside its entry";
  EXPECT_TRUE(s.rect("folderLocateMissing"));
  EXPECT_TRUE(s.rect("folderSynchronize"));
  EXPECT_TRUE(s.rect("folderLabel:none"));
  s.click("folderLabel:red");
  EXPECT_FALSE(s.rect("folderLabel:red")) << "a chosen label closes the menu";
  // The colour is drawn on the row as a mark of its own, named after the row without "source:".
  EXPECT_TRUE(s.rect("labelMark:" + row.substr(7)));
}

TEST(SidebarFrame, DraggingASectionHeaderMovesIt) {
  Sidebar s;
  auto from = s.rect("sidebarSection:keywords");
  auto onto = s.rect("sidebarSection:albums");
  ASSERT_TRUE(from && onto);
  // Ten points above the middle of the Albums header is in its upper half, so Keywords is put
  // before Albums and becomes the first section shown.
  s.h.drag(from->center(), onto->center() + gui::vec2(0, -10));
  s.h.run();
  EXPECT_EQ(s.app.state.sidebar.shown().front(), SidebarSection::keywords);
  EXPECT_FALSE(s.app.state.sectionDrag);
}


// A Local photo (browsed, not in the library) added to the session's catalog.
catalog::model::PhotoId add_local_photo(engine::Session& s) {
  catalog::model::Photo p;
  // A fresh id from the catalog can't collide with the demo photos.
  p.id = s.catalog.alloc_photo_id();
  p.file_name = "local.jpg";
  p.local = true;
  // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
  // that returns one.
  EXPECT_TRUE(s.catalog.apply(catalog::ops::AddPhoto{p}));
  return p.id;
}

TEST(SidebarFrame, SectionDragEndsAndResetFollowsTheLayout) {
  Sidebar s;
  // Presses on a header and moves the pointer by `by` in five equal steps, one frame each, so that
  // the panel sees a drag under way. The button is still down on return: the caller must cancel or
  // release.
  auto press_and_move = [&](std::string_view header, gui::Vec2 by) {
    auto from = s.rect(header);
    ASSERT_TRUE(from) << header;
    s.h.push_now(gui::Event::PointerMoved{from->center()});
    s.h.push_now(gui::Event::PointerButton{from->center(), gui::PointerButton::Primary, true, {}});
    s.h.step();
    for (int i = 1; i <= 5; ++i) {
      s.h.push_now(gui::Event::PointerMoved{from->center() + by * (i / 5.0f)});
      s.h.step();
    }
  };
  const auto layout = s.app.state.sidebar;
  // Escape cancels: nothing moves, and no other handler sees the key.
  press_and_move("sidebarSection:albums", gui::vec2(0, 300));
  ASSERT_EQ(s.app.state.sectionDrag, SidebarSection::albums);
  // Begins as true so that only a frame in which the panel has claimed the key can turn it false.
  bool escape_seen_by_others = true;
  // Replaces the drawing callback for the rest of the test. The question whether Escape was taken
  // is asked after the panel is drawn, because the panel claims the key while it draws.
  s.h.set_app([&](gui::Ui& root) {
    widgets::take_registry(root.ctx());
    show(s.app, root);
    s.registry = widgets::take_registry(root.ctx());
    escape_seen_by_others = !widgets::escape_taken(root.ctx());
  });
  s.h.key(gui::Key::Escape);
  s.h.step();
  EXPECT_FALSE(s.app.state.sectionDrag);
  EXPECT_FALSE(escape_seen_by_others);
  // Escape ended the drag but the button is still held; letting it go must not count as a drop, so
  // the layout is compared after this release.
  s.h.push_now(gui::Event::PointerButton{s.rect("sidebarTitle")->center(), gui::PointerButton::Primary, false, {}});
  s.h.run();
  EXPECT_EQ(s.app.state.sidebar, layout);
  // Released below the middle of every section: to the end ("before": null).
  const float below = 1390 - s.rect("sidebarSection:albums")->center().y;  // the panel's bottom edge
  press_and_move("sidebarSection:albums", gui::vec2(0, below));
  s.h.push_now(gui::Event::PointerButton{s.rect("sidebarSection:albums")->center() + gui::vec2(0, below),
                                         gui::PointerButton::Primary, false, {}});
  s.h.run();
  EXPECT_EQ(s.app.state.sidebar.shown().back(), SidebarSection::albums);
  // Reset applies to any layout other than the default one.
  s.click("sidebarTitle", gui::PointerButton::Secondary);
  s.click("sidebarMenu:reset");
  EXPECT_EQ(s.app.state.sidebar, sidebar::SidebarLayout::default_layout());
  // Here the order is already the default one and only the collapsed flag differs, which is enough
  // for Reset to be offered and to do its work.
  s.click("sidebarSection:folders");
  s.click("sidebarTitle", gui::PointerButton::Secondary);
  s.click("sidebarMenu:reset");
  EXPECT_EQ(s.app.state.sidebar, sidebar::SidebarLayout::default_layout()) << "a collapsed section is reset too";
}

TEST(SidebarFrame, MissingPhotosRowFollowsTheCountAndTheSource) {
  Sidebar s;
  // A photo whose file is there is not counted.
  base::testing::TempDir dir;
  // The content is no real picture: what matters for the count is that a file exists at the path.
  base::testing::write_file(dir.path() / "here.jpg", std::string_view("x"));
  ASSERT_TRUE(s.app.session.catalog.apply(catalog::ops::AddPhoto{catalog::model::Photo::create(
      s.app.session.catalog.alloc_photo_id(), catalog::model::FileSource{(dir.path() / "here.jpg").string()},
      "here.jpg", "JPG", 10, 10, "2026-01-20T10:00:00")}));
  catalog::model::Photo p = catalog::model::Photo::create(
      s.app.session.catalog.alloc_photo_id(), catalog::model::FileSource{"/nonexistent/ombrevalis/gone.jpg"}, "gone.jpg",
      "JPG", 10, 10, "2026-01-20T10:00:00");
  const auto id = p.id;
  ASSERT_TRUE(s.app.session.catalog.apply(catalog::ops::AddPhoto{p}));
  // The count comes from a worker thread of the lowest priority: frames until it has answered,
  // by the clock (a busy machine is waited for).
  auto frames_until = [&](auto done) {
    // Steps frames until the condition holds or 60 seconds have passed. The condition is asked
    // once more at the end and returned, so a count that does not arrive fails the caller's
    // assertion instead of hanging the run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      s.h.step();
    }
    return done();
  };
  ASSERT_TRUE(frames_until([&] { return s.rect("source:missing").has_value(); }));
  EXPECT_TRUE(s.rect("count:missing"));
  s.click("source:missing");
  EXPECT_EQ(s.app.session.source.kind, Kind::Missing);
  // The file's photo goes to Recently Deleted: the count drops to 0, the
  // row stays while it is the source.
  ASSERT_TRUE(s.app.session.execute("library.select", json::Object{{"ids", json::Array{json::Value(id.value)}}}));
  // Deletes the selection, which is why the photo is selected first.
  auto deleted = s.app.session.execute("photo.delete", json::Value::object());
  ASSERT_TRUE(deleted) << deleted.error().message();
  // Reads the result straight from the job in the toolkit's memory, because the row alone can't
  // tell a count of 1 from a count of 0 while Missing is the source. Empty when no job has been
  // started.
  auto counted = [&] {
    auto job = s.h.ctx().data().get<MissingJob>(gui::Id("missing-count"));
    return job ? std::optional(job->count->load()) : std::nullopt;
  };
  // No frame has run since the deletion, so the old answer still stands; this makes the wait for 0
  // below a wait for a new count.
  EXPECT_EQ(counted(), 1u);
  ASSERT_TRUE(frames_until([&] { return counted() == 0u; }));
  s.h.run();
  EXPECT_TRUE(s.rect("source:missing"));
  // Once another source is chosen, nothing keeps a row with a count of 0, and it goes.
  s.click("source:all");
  EXPECT_FALSE(s.rect("source:missing"));
}

TEST(SidebarDrop, PhotosDroppedOnAnAlbumRow) {
  using catalog::model::AlbumId;
  using catalog::model::PhotoId;
  Sidebar s;
  ASSERT_TRUE(s.app.session.execute("album.create", json::parse(R"({"name":"Trips"})").value()));
  // The eighth album record, after the seven of the demo; the assertion below makes sure the id is
  // the right one.
  const AlbumId trips{8};
  ASSERT_EQ(s.app.session.catalog.album(trips)->name, "Trips");
  const PhotoId local = add_local_photo(s.app.session);
  s.h.run();
  // Fills in the dragged photos by hand, as the grid they would come from is not drawn here. The
  // pointer starts on the title strip, so no album row or section header begins a drag of its own
  // on the way.
  auto drop = [&](std::vector<PhotoId> photos) {
    s.app.dragged = std::move(photos);
    auto from = s.rect("sidebarTitle");
    auto onto = s.rect("source:album:8");
    ASSERT_TRUE(from && onto);
    s.h.drag(from->center(), onto->center());
    s.h.run();
  };
  // Three library photos and a Local one: the Local one is skipped.
  drop({PhotoId(1), PhotoId(2), local, PhotoId(3)});
  EXPECT_FALSE(s.app.dragged) << "a drop ends the photo drag";
  ASSERT_TRUE(s.app.state.toast);
  EXPECT_EQ(s.app.state.toast->text,
            "Added 3 photos to “Trips” · 1 Local photo skipped: albums hold library photos (Add to My Photos first)");
  EXPECT_EQ(s.app.session.catalog.album_count(trips), 3u);
  // Only Local photos: no command runs.
  const auto undone = s.app.session.execute("edit.undo", json::Value::object());
  ASSERT_TRUE(undone) << "the drop was one undo step";
  EXPECT_EQ(s.app.session.catalog.album_count(trips), 0u);
  drop({local});
  EXPECT_FALSE(s.app.dragged);
  EXPECT_EQ(s.app.state.toast->text, "Albums hold library photos: Add to My Photos first");
  EXPECT_EQ(s.app.session.catalog.album_count(trips), 0u);
  // Redo must still find the first drop: it puts the three photos back, which shows that the
  // refused drop left the undo history alone.
  ASSERT_TRUE(s.app.session.execute("edit.redo", json::Value::object()));
  EXPECT_EQ(s.app.session.catalog.album_count(trips), 3u) << "the Local-only drop left no undo step of its own";
}

TEST(SidebarDrop, DropToastsInOtherLanguages) {
  struct Case {
    i18n::Locale locale;
    std::uint64_t added, skipped;
    std::string want;
  };
  const std::vector<Case> cases = {
      {i18n::Locale::En, 1, 0, "Added 1 photo to “Trips”"},
      {i18n::Locale::Fr, 2, 1,
       "2 photos ajoutées à « Trips » · Photos locales ignorées : 1 — les albums contiennent des photos de la "
       "bibliothèque (ajoutez-les d’abord à Mes photos)"},
      {i18n::Locale::PtBr, 2, 0, "2 fotos adicionadas a “Trips”"},
      {i18n::Locale::Ja, 4, 0, "「Trips」に4枚を追加しました"},
  };
  for (const Case& c : cases) {
    i18n::set_language(c.locale);
    // Stands for the answer of the add command: `added` and `skipped` are the two numbers the
    // toast is made from. With nothing skipped, the second half and its separator are left out.
    json::Value result = json::Object{{"added", c.added}, {"skipped", c.skipped}};
    EXPECT_EQ(drop_outcome(result, "Trips"), c.want);
  }
  i18n::set_language(i18n::Locale::En);
  // An error is shown word for word, and the album's name plays no part in it.
  EXPECT_EQ(drop_outcome(std::unexpected(std::string("only Local photos")), "Trips"), "only Local photos");
}

TEST(SidebarFrame, ExportAlbumOpensTheExportDialogOverTheAlbum) {
  Sidebar s;
  // A photo is selected beforehand, so the dialog is opened from the album's menu while another
  // selection exists.
  ASSERT_TRUE(s.app.session.execute("library.select", json::parse(R"({"ids":[1]})").value()));
  const auto source = s.app.session.source.kind;
  s.h.run();
  s.click("source:album:6", gui::PointerButton::Secondary);
  ASSERT_TRUE(s.rect("albumMenu:export"));
  s.click("albumMenu:export");
  ASSERT_TRUE(s.app.state.dialog);
  EXPECT_TRUE(s.app.state.dialog->get<ui::state::dialogs::Export>());
  EXPECT_FALSE(s.app.state.toast);
  // The menu entry also changes the source, so the kind noted before the click must no longer be
  // the current one.
  EXPECT_NE(s.app.session.source.kind, source);
}

TEST(SidebarFrame, RevealedAlbumOpensItsFolderAndSection) {
  Sidebar s;
  s.click("source:folder:1");  // a row click closes the folder
  EXPECT_FALSE(s.rect("source:album:3"));
  s.click("sidebarSection:albums");
  EXPECT_TRUE(s.app.state.sidebar.sections[0].collapsed);
  // Asks the panel to reveal album 3 while two things hide it: its folder is closed and the
  // section around it is collapsed. Both must be opened for the row to appear.
  s.app.state.createdAlbum = catalog::model::AlbumId{3};
  s.h.run();
  EXPECT_FALSE(s.app.state.sidebar.sections[0].collapsed);
  EXPECT_TRUE(s.rect("source:album:3"));
  // The request is used up once it has been served.
  EXPECT_FALSE(s.app.state.createdAlbum);
}

TEST(SidebarPure, RevealListStopsAtLoopsAndTheTop) {
  engine::Session s = engine::Session::with_demo();
  // Album 3 lies directly in folder 1, which is at the top level, so the list is just 1. An album
  // at the top level, an unknown id and no album at all each give an empty list.
  EXPECT_EQ(reveal_list(s.catalog, 3), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(reveal_list(s.catalog, 6).empty());
  EXPECT_TRUE(reveal_list(s.catalog, 99).empty());
  EXPECT_TRUE(reveal_list(s.catalog, std::nullopt).empty());
}

TEST(SidebarPure, LibraryNodeForADiskFolder) {
  using catalog::folders::FolderNode;
  // Sets `own` and `count` to the same number. For "/d" that makes 2, equal to the photos of its
  // child "Trips", so the folder counts as holding photos.
  auto node = [](std::string name, std::string path, std::uint64_t count, std::vector<FolderNode> children) {
    FolderNode n;
    n.name = std::move(name);
    n.path = std::move(path);
    n.count = n.own = count;
    n.children = std::move(children);
    return n;
  };
  const FolderNode d = node("d", "/d", 2, {node("Trips", "/d/Trips", 2, {}), node("Empty", "/d/Empty", 0, {})});
  const std::vector<FolderNode> tree = {d};
  // Asked for with a trailing slash, the folder is still found, and the node returned carries the
  // path as the library has it.
  auto exact = library_node_for(tree, "/d/Trips/");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->first.path, "/d/Trips");
  EXPECT_EQ(exact->second, catalog::folders::folder_label("/d/Trips"));
  EXPECT_FALSE(library_node_for(tree, "/d/Empty")) << "a library folder without photos, nothing below it";
  EXPECT_FALSE(library_node_for(tree, "/elsewhere"));
  // "/" is not in the tree, but "/d" with its 2 photos lies inside it. The answer is a node made
  // for the occasion: it has the asked path, counts no photos of its own and can't be chosen as a
  // source.
  auto above = library_node_for(tree, "/");
  ASSERT_TRUE(above) << "library folders with photos lie inside it";
  EXPECT_EQ(above->first.path, "/");
  EXPECT_FALSE(above->first.selectable);
  EXPECT_EQ(above->first.count, 0u);
  EXPECT_EQ(above->second, "/");
}

// Sections wholly out of sight are taken whole once their rows were laid
// out: the rows after them land where a walk over every row puts them, the
// widest row still widens the content, and rows out of sight are not
// listed as on screen.
TEST(SidebarFrame, SectionsOutOfSightTakenWhole) {
  // Built by hand and not with the fixture, because this test needs a low window and the content
  // width of each frame. All that the callback refers to is declared before the harness.
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  if (const std::string home = home_folder(); !home.empty())
    for (const char* sub : {"", "/Pictures", "/Desktop", "/Downloads"}) app.state.hiddenLocations.push_back(home + sub);
  widgets::Registry registry;
  std::optional<float> width;
  gui::testing::HarnessOptions options;
  // At 420 points high the sections don't all fit, so some of their rows start out of sight.
  options.size = {300, 420};
  gui::testing::Harness h(options, [&](gui::Ui& root) {
    widgets::take_registry(root.ctx());
    show(app, root);
    registry = widgets::take_registry(root.ctx());
    width = content_width(root);
  });
  using Rows = std::vector<std::tuple<std::string, float, float>>;
  // Name, top and right edge of each source row on screen; comparing whole lists catches a row
  // that is missing, out of order, shifted or of another width.
  const auto rows = [&] {
    Rows out;
    for (const auto& [id, r] : registry)
      if (id.starts_with("source:")) out.emplace_back(id, r.min.y, r.max.x);
    return out;
  };
  h.run();
  const Rows first = rows();
  // The tree rows listed are those on screen (the library block's and the
  // Local rows are always laid out).
  const auto tree_rows_on_screen = [&] {
    for (const auto& [id, top, right] : rows())
      for (std::string_view tree : {"source:album:", "source:folder:", "source:date:", "source:libfolder:", "source:keyword:"})
        if (id.starts_with(tree)) {
          // A row cut by the upper edge is still on screen, so its top may lie a little above 0,
          // by less than 29 points.
          EXPECT_GT(top, -29) << id;
          EXPECT_LT(top, 420) << id;
        }
  };
  tree_rows_on_screen();
  // The wheel goes to what lies under the pointer, so the pointer must rest on the panel before
  // scrolling.
  h.move_to(gui::pos2(150, 300));
  h.run();
  // Far more than the content is high, so the view stops at its end, where the Keywords rows are.
  h.scroll(gui::vec2(0, -100000));
  h.run();
  const Rows skipped = rows();
  const std::optional<float> skipped_width = width;
  ASSERT_FALSE(skipped.empty());
  EXPECT_TRUE(std::any_of(skipped.begin(), skipped.end(),
                          [](const auto& r) { return std::get<0>(r).starts_with("source:keyword:"); }));
  tree_rows_on_screen();
  // The id belongs to no row. Setting any open state raises the shared epoch, so what was kept
  // about hidden runs no longer applies, and the full walk must give the same rows and the same
  // width.
  set_open_state(h.ctx(), gui::Id("another-open-state"), true);  // the next frame walks every row
  h.step();
  EXPECT_EQ(rows(), skipped);
  EXPECT_EQ(width, skipped_width);
  // Back at the top, the album rows taken whole out of sight are laid out
  // where they were.
  h.scroll(gui::vec2(0, 100000));
  h.run();
  h.step();
  EXPECT_EQ(rows(), first);
}

// Rows keep what they laid out between frames: after each change a panel
// that drew the library before draws exactly what a new panel draws.
TEST(SidebarFrame, KeptRowsDrawAsANewPanel) {
  using Change = std::function<void(OmbrevalisApp&)>;
  // The first album row drawn.
  std::uint64_t album = 0;
  {
    Sidebar probe;
    for (const auto& [name, r] : probe.registry)
      if (name.starts_with("source:album:")) {
        // "source:album:" is 13 characters, so the rest is the album's id: "source:album:3" gives
        // 3. The id stays 0 when no album row was drawn, which the assertion below catches.
        album = std::stoull(name.substr(13));
        break;
      }
  }
  ASSERT_NE(album, 0u);
  const auto first_album = [&](OmbrevalisApp&) { return album; };
  const auto run = [](OmbrevalisApp& app, std::string_view id, std::string_view params) {
    ASSERT_TRUE(app.session.execute(id, json::parse(params).value())) << id;
  };
  // The changes build on each other in this order: the long name is still in force when the album
  // is chosen, and the short name comes while it is selected.
  const std::vector<std::pair<std::string, Change>> changes = {
      {"a long name, cut to its room",
       [&](OmbrevalisApp& app) {
         run(app, "album.rename",
             R"({"id":)" + std::to_string(first_album(app)) +
                 R"(,"name":"A very long album name that cannot fit in the sidebar at all"})");
       }},
      {"the album chosen",
       [&](OmbrevalisApp& app) {
         run(app, "library.source", R"({"kind":"album","id":)" + std::to_string(first_album(app)) + "}");
       }},
      {"a short name again",
       [&](OmbrevalisApp& app) {
         run(app, "album.rename", R"({"id":)" + std::to_string(first_album(app)) + R"(,"name":"Trip"})");
       }},
      {"a pick more",
       [](OmbrevalisApp& app) {
         // Picks the first photo that will raise the Picks count, so deleted, Local and already
         // picked ones are passed over. The function returns right after the change, so the loop
         // does not go on over a list that has just been altered.
         for (const auto& [id, photo] : app.session.catalog.photos())
           if (photo->flag != catalog::model::Flag::Pick && !photo->deleted && !photo->local) {
             ASSERT_TRUE(app.session.catalog.apply(catalog::ops::SetFlag{id, catalog::model::Flag::Pick}));
             return;
           }
       }},
      {"counts hidden", [](OmbrevalisApp& app) { app.state.showCounts = false; }},
      {"counts shown", [](OmbrevalisApp& app) { app.state.showCounts = true; }},
  };
  // One panel lives through all the changes and so carries what it kept from each earlier state
  // into the next.
  Sidebar kept;
  for (std::size_t n = 0; n < changes.size(); ++n) {
    SCOPED_TRACE(changes[n].first);
    changes[n].second(kept.app);
    kept.h.run();
    kept.h.step();
    // A panel whose first frame shows the changed library.
    Sidebar fresh(false);
    // Replays the changes up to and including the current one before any frame is drawn: for n = 2
    // that is the long name, the choice and the short name. The new panel thus reaches the same
    // library with nothing kept from before.
    for (std::size_t k = 0; k <= n; ++k) changes[k].second(fresh.app);
    fresh.h.run();
    fresh.h.step();
    EXPECT_EQ(kept.names("label:"), fresh.names("label:"));
    const gui::ColorImage a = kept.h.image(), b = fresh.h.image();
    // Sizes are compared first, so a differing picture below means differing pixels and not
    // another format.
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_TRUE(a.pixels == b.pixels);
  }
}

TEST(SidebarFrame, FolderPromptsMakeAndRenameFoldersOnDisk) {
  const std::filesystem::path jpeg = base::testing::corpus_dir() / "jpeg/exif-samples/Canon_40D.jpg";
  if (!std::filesystem::exists(jpeg)) GTEST_SKIP() << "corpus absent";
  base::testing::TempDir dir("sidebar-prompts");
  std::filesystem::create_directory(dir.path() / "Trips");
  std::filesystem::copy_file(jpeg, dir.path() / "Trips" / "a.jpg");
  Sidebar s;
  ASSERT_TRUE(s.app.session.execute("library.import", json::Object{{"paths", json::Array{json::Value(dir.path().string())}}}));
  s.h.run();
  const std::string trips = (dir.path() / "Trips").string();
  const std::string shown = catalog::folders::folder_label(trips);
  // Points into the open dialog, so it is asked for anew each time and not kept across a
  // confirmation. Null when no dialog is open or when it is of another kind.
  auto prompt = [&]() -> state::dialogs::Prompt* {
    return s.app.state.dialog ? s.app.state.dialog->get<state::dialogs::Prompt>() : nullptr;
  };
  // Fills in the field, confirms and runs frames so the rows follow. It reads through prompt()
  // unchecked, so the caller must have made sure that a prompt is open.
  auto confirm = [&](std::string text) {
    prompt()->text = std::move(text);
    auto r = ui::dialogs::confirm_open(s.app, &s.h.ctx());
    ASSERT_TRUE(r) << r.error();
    s.h.run();
  };

  s.click("source:libfolder:" + trips, gui::PointerButton::Secondary);
  s.click("folderCreate");
  ASSERT_TRUE(prompt()) << (s.app.state.toast ? s.app.state.toast->text : "");
  EXPECT_EQ(prompt()->title, "New Folder in “" + shown + "”");
  EXPECT_EQ(prompt()->label, "Folder name (created on disk)");
  EXPECT_EQ(prompt()->text, "");
  // The blanks around the name are trimmed: the folder made on disk is "Day 2".
  confirm(" Day 2 ");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Trips" / "Day 2"));

  s.click("source:libfolder:" + trips, gui::PointerButton::Secondary);
  s.click("folderRename");
  ASSERT_TRUE(prompt());
  EXPECT_EQ(prompt()->title, "Rename “" + shown + "”");
  EXPECT_EQ(prompt()->label, "Folder name (renamed on disk; its photos follow)");
  EXPECT_EQ(prompt()->text, "Trips");
  confirm("Voyages");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Voyages" / "a.jpg"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Trips"));
  ASSERT_FALSE(s.app.session.undo.empty());
  // The rename is an undo step labelled with the new name, on top of the list.
  EXPECT_EQ(s.app.session.undo.back().label, "Rename Folder to “Voyages”");
  EXPECT_TRUE(s.rect("source:libfolder:" + (dir.path() / "Voyages").string())) << "its photos follow";

  // A place in Local renames the same way, titled with its own label; the
  // German title is worded in German.
  s.app.state.localRoots = {(dir.path() / "Voyages").string()};
  i18n::set_language(i18n::Locale::De);
  s.h.run();
  s.click("source:local:" + (dir.path() / "Voyages").string(), gui::PointerButton::Secondary);
  s.click("localMenu:rename");
  // English is back before the checks, yet the title below is still German: its text was put
  // together when the menu entry was chosen.
  i18n::set_language(i18n::Locale::En);
  ASSERT_TRUE(prompt());
  EXPECT_EQ(prompt()->title, "„Voyages“ umbenennen");
  EXPECT_EQ(prompt()->text, "Voyages");
  EXPECT_EQ(prompt()->command, "folder.rename");
}

TEST(SidebarFrame, KeywordMenuAndNewKeyword) {
  Sidebar s;
  const auto rows = s.names("source:keyword:");
  ASSERT_FALSE(rows.empty());
  const std::string keyword = rows.front().substr(15);
  s.click(rows.front(), gui::PointerButton::Secondary);
  ASSERT_TRUE(s.rect("keywordMenu:add"));
  s.click("keywordMenu:rename");
  ASSERT_TRUE(s.app.state.dialog) << (s.app.state.toast ? s.app.state.toast->text : s.app.state.message);
  EXPECT_EQ(s.app.state.dialog->get<state::dialogs::RenameKeyword>()->from, keyword);
  // Closes the rename dialog without confirming it, so the keyword keeps its name and the same row
  // can be clicked again.
  s.app.state.dialog.reset();
  // Deleting asks first; confirming takes the keyword away.
  s.click(rows.front(), gui::PointerButton::Secondary);
  s.click("keywordMenu:delete");
  ASSERT_TRUE(s.app.state.dialog && s.app.state.dialog->get<state::dialogs::DeleteKeyword>());
  // The menu entry only opened the question; the keyword is removed by this confirmation.
  ASSERT_TRUE(ui::dialogs::confirm_open(s.app, &s.h.ctx()));
  s.h.run();
  EXPECT_FALSE(s.rect(rows.front())) << keyword;
  s.click("keywordNew");
  ASSERT_TRUE(s.app.state.dialog);
  EXPECT_TRUE(s.app.state.dialog->get<state::dialogs::KeywordTag>());
}

TEST(SidebarFrame, BrowseFolderAnswersOnALaterFrame) {
  base::testing::TempDir dir("sidebar-browse");
  Sidebar s;
  EXPECT_FALSE(s.rect("source:local:browse")) << "no folder dialog: no row";
  // Holds the sending end of each dialog opened, so the test decides when an answer arrives, and
  // the length of the list tells how many dialogs there were.
  std::vector<Sender<Paths>> dialogs;
  // Stands in for the system's folder dialog: it returns a receiver at once, with no answer in it
  // yet, and the panel goes on drawing while it waits.
  s.app.services.pick = [&](const pick::PickRequest& r) -> std::expected<Receiver<Paths>, std::string> {
    EXPECT_EQ(r.kind, pick::PickKind::Folder);
    auto [tx, rx] = channel<Paths>();
    dialogs.push_back(std::move(tx));
    return std::move(rx);
  };
  s.h.run();
  s.click("source:local:browse");
  ASSERT_EQ(dialogs.size(), 1u);
  s.click("source:local:browse");
  EXPECT_EQ(dialogs.size(), 1u) << "one dialog at a time";
  EXPECT_NE(s.app.session.source.kind, Kind::Folder);
  // The answer is only put into the channel here. The frames that follow take it up, make the
  // folder the source and add it to the places of Local.
  dialogs.front().send(Paths{dir.path().string()});
  s.h.run();
  EXPECT_EQ(s.app.session.source.kind, Kind::Folder);
  EXPECT_EQ(s.app.state.localRoots, std::vector<std::string>{dir.path().string()});
  EXPECT_TRUE(s.rect("source:local:" + dir.path().string()));
  // The place's menu moves its folder into the one chosen next.
  std::filesystem::create_directory(dir.path() / "Archive");
  std::filesystem::create_directory(dir.path() / "Trip");
  ASSERT_TRUE(s.app.session.execute("library.source", json::Object{{"kind", "all"}}));
  // Replaces the places with one folder, whose row and menu are used next. The source went back to
  // All before this, so the folder browsed earlier is no longer in use.
  s.app.state.localRoots = {(dir.path() / "Trip").string()};
  s.h.run();
  s.click("source:local:" + (dir.path() / "Trip").string(), gui::PointerButton::Secondary);
  s.click("localMenu:move");
  ASSERT_EQ(dialogs.size(), 2u);
  dialogs.back().send(Paths{(dir.path() / "Archive").string()});
  s.h.run();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Archive" / "Trip"));
  ASSERT_TRUE(s.app.state.toast);
  // A match at position 0 means that the text starts with these words; what follows them is left
  // open.
  EXPECT_EQ(s.app.state.toast->text.rfind("Moved; ", 0), 0u) << s.app.state.toast->text;
  // A folder that is not there: the browse failure is the toast.
  s.click("source:local:browse");
  ASSERT_EQ(dialogs.size(), 3u);
  dialogs.back().send(Paths{(dir.path() / "gone").string()});
  s.h.run();
  ASSERT_TRUE(s.app.state.toast);
  EXPECT_NE(s.app.state.toast->text.find("gone"), std::string::npos) << s.app.state.toast->text;
  // A folder that could not be browsed is not added to the places.
  EXPECT_EQ(s.app.state.localRoots.size(), 1u);
}

TEST(SidebarDrop, HoveringAClosedFolderOpensIt) {
  Sidebar s;
  s.click("source:folder:1");  // closed by a row click
  ASSERT_FALSE(s.rect("source:album:3"));
  auto from = s.rect("source:album:6");
  auto onto = s.rect("source:folder:1");
  ASSERT_TRUE(from && onto);
  s.h.push_now(gui::Event::PointerMoved{from->center()});
  s.h.push_now(gui::Event::PointerButton{from->center(), gui::PointerButton::Primary, true, {}});
  s.h.step();
  // Six moves bring the pointer onto the closed folder with the button held; it is not released
  // afterwards, so no drop can be what opens the folder.
  for (int i = 1; i <= 6; ++i) {
    s.h.push_now(gui::Event::PointerMoved{from->center() + (onto->center() - from->center()) * (i / 6.0f)});
    s.h.step();
  }
  ASSERT_TRUE(s.app.state.albumDrag);
  for (int i = 0; i < 20; ++i) s.h.step();  // a third of a second
  EXPECT_FALSE(s.rect("source:album:3")) << "not yet";
  // Forty frames in all make about 0.67 seconds, just past the 0.6 the timer asks for, whereas the
  // first twenty made about 0.33. The pointer gets no further events, so the time has to run on
  // while it rests.
  for (int i = 0; i < 20; ++i) s.h.step();  // past 0.6 seconds, the pointer still
  EXPECT_TRUE(s.rect("source:album:3")) << "the folder opened under the dragged album";
}

}  // namespace
}  // namespace ui::panels::left
