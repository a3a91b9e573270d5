#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/testing.hpp"
#include "catalog/op.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/left/left.hpp"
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
  for (const Case& c : {Case{"/a/b/", "/a/b", true}, Case{"/a/./b", "/a/b", true}, Case{"/A", "/a", false},
                        Case{"/a/b", "/a/c", false}, Case{"/x", "/x", true}})
    EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(SidebarPure, AutoScrollSpeedAndStep) {
  // Clip area 100…500: 10 points above the bottom, far below, inside, above.
  EXPECT_NEAR(auto_scroll_speed(490, 100, 500), 26.0f / 36.0f * 700.0f, 0.01f);
  EXPECT_NEAR(auto_scroll_speed(490, 100, 500), 505.6f, 0.1f);
  EXPECT_FLOAT_EQ(auto_scroll_speed(5000, 100, 500), 700);
  EXPECT_FLOAT_EQ(auto_scroll_speed(300, 100, 500), 0);
  EXPECT_FLOAT_EQ(auto_scroll_speed(-500, 100, 500), -700);
  EXPECT_FLOAT_EQ(auto_scroll_step(700, 0.5f), 70);
  EXPECT_FLOAT_EQ(auto_scroll_step(700, 0.05f), 35);
}

TEST(SidebarPure, RowWidthAndNames) {
  EXPECT_FLOAT_EQ(row_width(0, 100, false, std::nullopt), 42 + 100 + 18);
  EXPECT_FLOAT_EQ(row_width(16, 500, true, 20.0f), 16 + 42 + 140 + 18 + 12 + 36);
  EXPECT_EQ(accessible_name("Trips", 12), "Trips, 12 photos");
  EXPECT_EQ(accessible_name("Trips", std::nullopt), "Trips");
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(accessible_name("Trips", 12), "Trips, Fotos: 12");
  i18n::set_language(i18n::Locale::Ja);
  EXPECT_EQ(accessible_name("Trips", 12), "Trips、12枚");
  i18n::set_language(i18n::Locale::En);
  for (auto [path, name] : {std::pair{"/home/me/Photos", "Photos"}, {"/home/me/Lib/", "Lib"}, {"/", "/"}})
    EXPECT_EQ(settings::library_name(path), name) << path;
  EXPECT_EQ(folder_label("/a/Trips"), "Trips");
  EXPECT_EQ(folder_label("/"), "/");
}

TEST(SidebarPure, MoveUpDownFollowShownSections) {
  sidebar::SidebarLayout layout = sidebar::SidebarLayout::default_layout();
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
    p.id = catalog::model::PhotoId{i + 1};
    p.file_name = std::to_string(i) + ".jpg";
    p.deleted = photos[i].deleted;
    p.local = photos[i].local;
    p.flag = photos[i].flag;
    ASSERT_TRUE(c.apply(catalog::ops::AddPhoto{p}));
  }
  EXPECT_EQ(count_library(c), (LibraryCounts{3, 1, 1}));
  Caches caches;
  auto first = caches.library_counts(c);
  EXPECT_EQ(caches.library_counts(c), first);  // same revision: the same entry
}

// Sidebar: the panel of a demo library drawn alone in a headless window.
struct Sidebar {
  OmbrevalisApp app;
  widgets::Registry registry;
  gui::testing::Harness h;

  Sidebar()
      : h(gui::testing::HarnessOptions{{300, 1400}, 1, std::nullopt, true, gui::Color32::from_rgb(12, 12, 12),
                                       base::testing::source_dir().string() + "/libs/ui/testdata"},
          [this](gui::Ui& root) {
            widgets::take_registry(root.ctx());
            show(app, root);
            registry = widgets::take_registry(root.ctx());
          }) {
    app.session = engine::Session::with_demo();
    h.run();
  }
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
  std::vector<std::string> names(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& [id, r] : registry)
      if (id.starts_with(prefix)) out.push_back(id);
    return out;
  }
  void click(std::string_view name, gui::PointerButton button = gui::PointerButton::Primary) {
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
  EXPECT_FALSE(s.rect("source:missing"));
  EXPECT_TRUE(s.rect("count:all"));
  EXPECT_FALSE(s.rect("count:recentlyAdded"));
  EXPECT_TRUE(s.rect("sidebarTitle"));
  float last = -1;
  for (std::string_view id : {"albums", "local", "byDate", "folders", "keywords"}) {
    auto r = s.rect("sidebarSection:" + std::string(id));
    ASSERT_TRUE(r) << id;
    EXPECT_GT(r->min.y, last) << id;
    last = r->min.y;
  }
  EXPECT_FALSE(s.names("source:album:").empty());
  EXPECT_TRUE(s.rect("sidebarEmpty:folders"));
}

TEST(SidebarFrame, SourceAndAlbumClicksChangeTheSource) {
  Sidebar s;
  s.click("source:picks");
  EXPECT_EQ(s.app.session.source.kind, Kind::Picks);
  EXPECT_TRUE(s.rect("highlight:picks"));
  const std::string album = s.names("source:album:").front();
  s.click(album);
  EXPECT_EQ(s.app.session.source.kind, Kind::Album);
  EXPECT_EQ("source:album:" + std::to_string(s.app.session.source.album.value), album);
  EXPECT_TRUE(s.rect("highlight:" + album.substr(7)));
}

TEST(SidebarFrame, HeaderClickCollapsesAndMenuHides) {
  Sidebar s;
  s.click("sidebarSection:albums");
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
  auto first_of = [&](std::string_view prefix) {
    auto names = s.names(prefix);
    EXPECT_FALSE(names.empty()) << prefix;
    return names.empty() ? std::string() : names.front();
  };
  s.click("source:picks");
  const std::string kw = first_of("source:keyword:");
  s.click(kw);
  EXPECT_EQ(s.app.session.source.kind, Kind::All);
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
  EXPECT_EQ(album_drop_position(s.catalog, inner, 9, 0.9f, true), (AlbumDrop{P::inside, 9, std::nullopt}));
  EXPECT_EQ(album_drop_position(s.catalog, inner, 9, 0.9f, false), (AlbumDrop{P::after, std::nullopt, std::nullopt}));
}

TEST(SidebarFrame, DraggingAnAlbumOntoAFolderMovesIt) {
  Sidebar s;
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
  ASSERT_TRUE(s.app.session.execute("edit.undo", json::Value::object()));
  EXPECT_EQ(s.app.session.catalog.album(catalog::model::AlbumId{6})->parent, catalog::model::AlbumId{1});
}

TEST(SidebarFrame, AlbumMenuMovesDeletesAndGatesDialogs) {
  Sidebar s;
  // Folder 1 holds 3, 4, 2; a new folder inside it is no target for folder 1.
  ASSERT_TRUE(s.app.session.execute("album.create", json::parse(R"({"name":"Inner","folder":true,"parent":1})").value()));
  using V = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ(move_targets(s.app.session.catalog, 1), V{});
  EXPECT_EQ(move_targets(s.app.session.catalog, 6), (V{{8, "Inner"}, {1, "Travel 2026"}}));
  s.h.run();
  s.click("source:album:6", gui::PointerButton::Secondary);
  ASSERT_TRUE(s.rect("albumDelete:6"));
  s.click("albumDelete:6");
  EXPECT_FALSE(s.app.session.catalog.album(catalog::model::AlbumId{6}));
  EXPECT_FALSE(s.rect("source:album:6"));
  // The album dialogs are not drawn yet: their openers say so.
  s.click("albumNew");
  s.click("albumNewMenu:dialog.newAlbum");
  ASSERT_TRUE(s.app.state.toast);
  EXPECT_EQ(s.app.state.toast->text, "dialog.newAlbum: not available yet");
}

TEST(SidebarFrame, LibraryFolderRowsChooseTheSourceAndOfferTheirMenu) {
  const std::filesystem::path jpeg = "/work/shared/corpus/jpeg/exif-samples/Canon_40D.jpg";
  if (!std::filesystem::exists(jpeg)) GTEST_SKIP() << "corpus absent";
  base::testing::TempDir dir("sidebar-lib");
  std::filesystem::create_directory(dir.path() / "Trips");
  std::filesystem::copy_file(jpeg, dir.path() / "Trips" / "a.jpg");
  Sidebar s;
  ASSERT_TRUE(s.app.session.execute("library.import", json::Object{{"paths", json::Array{json::Value(dir.path().string())}}}));
  s.h.run();
  const std::string row = "source:libfolder:" + (dir.path() / "Trips").string();
  ASSERT_TRUE(s.rect(row)) << "the single-child chain is open down to the folder";
  s.click(row);
  EXPECT_EQ(s.app.session.source.kind, Kind::LibraryFolder);
  EXPECT_TRUE(s.rect("highlight:" + row.substr(7)));
  s.click(row, gui::PointerButton::Secondary);
  ASSERT_TRUE(s.rect("folderLabelMenu"));
  s.h.move_to(s.rect("folderLabelMenu")->center());
  s.h.run();
  EXPECT_TRUE(s.rect("folderLabel:red")) << "the colour submenu opens beside its entry";
  EXPECT_TRUE(s.rect("folderLocateMissing"));
  EXPECT_TRUE(s.rect("folderSynchronize"));
  EXPECT_TRUE(s.rect("folderLabel:none"));
  s.click("folderLabel:red");
  EXPECT_FALSE(s.rect("folderLabel:red")) << "a chosen label closes the menu";
  EXPECT_TRUE(s.rect("labelMark:" + row.substr(7)));
}

TEST(SidebarFrame, DraggingASectionHeaderMovesIt) {
  Sidebar s;
  auto from = s.rect("sidebarSection:keywords");
  auto onto = s.rect("sidebarSection:albums");
  ASSERT_TRUE(from && onto);
  s.h.drag(from->center(), onto->center() + gui::vec2(0, -10));
  s.h.run();
  EXPECT_EQ(s.app.state.sidebar.shown().front(), SidebarSection::keywords);
  EXPECT_FALSE(s.app.state.sectionDrag);
}

}  // namespace
}  // namespace ui::panels::left
