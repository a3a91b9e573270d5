#include "ui/dialogs/subject.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/testing.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/app/tasks.hpp"
#include "ui/dialogs/confirm.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/dialogs/merge/testing.hpp"
#include "ui/menus/menubar.hpp"

namespace ui::dialogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using catalog::model::PhotoId;

json::Value subject_json(std::string_view text) { return *json::parse(text); }

void paint(const fs::path& path, float gain) { merge::painted::frame(path, gain); }

json::Value ids_of(const std::vector<PhotoId>& photos) {
  json::Array a;
  for (const auto id : photos) a.emplace_back(id.value);
  return json::Value(std::move(a));
}

// A library on disk of five painted photos (the first three selected, the
// last two a bracket to merge) and a card of three more to import.
struct Library {
  base::testing::TempDir dir{"ov-subject"};
  OmbrevalisApp app;
  gui::Context ctx;
  std::vector<PhotoId> photos;
  double time = 1;

  Library() {
    app.session.with_fs();
    const float gains[] = {1.0f, 1.5f, 0.7f, 0.5f, 2.0f};
    json::Array paths;
    for (std::size_t i = 0; i < std::size(gains); ++i) {
      const fs::path p = dir / ("IMG_" + std::to_string(i + 1) + ".png");
      paint(p, gains[i]);
      paths.emplace_back(p.string());
    }
    auto added = app.session.execute("library.import",
                                     json::Value(json::Object{{"mode", json::Value("add")}, {"paths", json::Value(paths)}}));
    if (!added) base::panic("the library's photos were not imported: " + added.error().message());
    for (const auto& v : added->find("imported")->as_array()) photos.push_back(PhotoId{*v.if_u64()});
    fs::create_directories(dir / "card");
    for (int i = 0; i < 3; ++i) paint(dir / "card" / ("CARD_" + std::to_string(i) + ".png"), 1.2f + 0.1f * i);
    base::testing::write_file(dir / "track.gpx", "<gpx></gpx>");
    frame();
    select({photos[0], photos[1], photos[2]});
  }
  void select(const std::vector<PhotoId>& ids) {
    auto r = app.session.execute("library.select", json::Value(json::Object{{"ids", ids_of(ids)}}));
    if (!r) base::panic("library.select: " + r.error().message());
  }
  // frame: one logic pass of the window (its jobs, imports, drops, merges).
  void frame(gui::RawInput raw = {}) {
    raw.time = time += 0.02;
    raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1200, 800));
    (void)ctx.run(std::move(raw), [&](gui::Context& c) { app.logic(c); });
  }
  // until: frames until `done` holds; false after a minute.
  bool until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      frame();
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool idle() {
    return !app.import_task && app.tasks.running.empty() && !app.merge.task && !app.import_scan;
  }
  std::string card() const { return (dir / "card").string(); }
};

// Landing: something that changes the selection or the library while a
// dialog is open; `gone` is the named photo it takes away, if any.
struct Landing {
  std::string_view name;
  std::function<void(Library&)> land;
  bool other_library = false;
  bool takes_one = false;
};

const Landing kLandings[] = {
    {"an import", [](Library& l) {
       ASSERT_TRUE(l.app.run_typed("library.import", json::Value(json::Object{{"mode", json::Value("add")},
                                                                              {"paths", json::Value(json::Array{json::Value(l.card())})}})));
       ASSERT_TRUE(l.until([&] { return l.idle(); }));
       EXPECT_EQ(l.app.session.catalog.photos().size(), 8u);
     }},
    {"an import into an album", [](Library& l) {
       ASSERT_TRUE(l.app.run_typed(
           "library.import", json::Value(json::Object{{"mode", json::Value("add")},
                                                      {"albumName", json::Value("Card")},
                                                      {"paths", json::Value(json::Array{json::Value(l.card())})}})));
       ASSERT_TRUE(l.until([&] { return l.idle(); }));
       EXPECT_EQ(l.app.session.catalog.photos().size(), 8u);
     }},
    {"a drop", [](Library& l) {
       gui::RawInput raw;
       const fs::path p = l.dir / "card" / "CARD_0.png";
       raw.dropped_files.push_back(gui::DroppedFile{p, p.filename().string()});
       l.frame(std::move(raw));
       ASSERT_TRUE(l.until([&] { return l.idle(); }));
       EXPECT_EQ(l.app.session.catalog.photos().size(), 6u);
     }},
    {"a merge", [](Library& l) {
       ASSERT_TRUE(l.app.run_typed("merge.hdr", json::Value(json::Object{{"ids", ids_of({l.photos[3], l.photos[4]})}})));
       ASSERT_TRUE(l.until([&] { return l.idle(); }));
       EXPECT_EQ(l.app.session.catalog.photos().size(), 6u) << (l.app.state.toast ? l.app.state.toast->text : "");
     }},
    {"an edit copy", [](Library& l) {
       ASSERT_TRUE(l.app.run_typed("photo.editExternal", json::Value(json::Object{{"ids", ids_of({l.photos[3]})}})));
       ASSERT_TRUE(l.until([&] { return l.idle(); }));
       EXPECT_EQ(l.app.session.catalog.photos().size(), 6u) << (l.app.state.toast ? l.app.state.toast->text : "");
     }},
    {"a delete over the channel",
     [](Library& l) {
       ASSERT_TRUE(l.app.session.execute("photo.delete", json::Value(json::Object{{"ids", ids_of({l.photos[1]})}})));
     },
     false, true},
    {"a selection over the channel", [](Library& l) { l.select({l.photos[4]}); }},
    {"another library opened",
     [](Library& l) {
       const std::uint64_t before = l.app.session.library_gen;
       ASSERT_TRUE(l.app.run_typed("app.newLibrary", json::Value(json::Object{{"path", json::Value(l.dir.path().string())},
                                                                             {"name", json::Value("Other")}})));
       ASSERT_TRUE(l.until([&] { return l.app.session.library_gen != before && l.idle(); }));
     },
     true},
};

// The photos a row names when opened on the three selected photos (the
// first active).
std::vector<PhotoId> named_by(const Library& l, const NamingRow& row) {
  switch (row.names) {
    case Names::active: return {l.photos[0]};
    case Names::recently_deleted: return {l.photos[0], l.photos[1], l.photos[2]};
    default: return {l.photos[0], l.photos[1], l.photos[2]};
  }
}

// The photos a call acts on: the ids it sends, those it selects for a
// command that works on the selection, or all in Recently Deleted for the
// command that empties it.
std::vector<PhotoId> sent(const Library& l, const Call& call) {
  std::vector<PhotoId> out;
  if (call.selected) return *call.selected;
  if (call.command == "library.emptyRecentlyDeleted") {
    for (const auto& [id, photo] : l.app.session.catalog.photos())
      if (photo->deleted) out.push_back(id);
    std::ranges::sort(out, [](PhotoId a, PhotoId b) { return a.value < b.value; });
    return out;
  }
  if (const json::Value* ids = call.args.find("ids"); ids && ids->is_array())
    for (const auto& v : ids->as_array()) out.push_back(PhotoId{*v.if_u64()});
  if (const json::Value* id = call.args.find("id"); id && id->if_u64()) out.push_back(PhotoId{*id->if_u64()});
  return out;
}

// Every dialog that names photos, opened by its command on three selected
// photos, with each kind of landing under it: confirmed, it acts on the
// photos it named; where one of them went, it says so and asks again for
// the two left; where another library is open, it says so and runs
// nothing.
TEST(DialogSubject, EveryDialogThatNamesPhotosActsOnThemWhateverLandsUnderIt) {
  for (const NamingRow& row : naming_rows()) {
    for (const Landing& landing : kLandings) {
      SCOPED_TRACE(std::string(row.opener) + " under " + std::string(landing.name));
      Library l;
      const std::vector<PhotoId> three = {l.photos[0], l.photos[1], l.photos[2]};
      if (row.names == Names::recently_deleted || row.opener == "photo.deletePermanently") {
        ASSERT_TRUE(l.app.session.execute("photo.delete", json::Value(json::Object{{"ids", ids_of(three)}})));
        l.select(three);
      }
      auto opened = menubar::run_item(l.app, row.opener, subject_json(row.opener_args));
      ASSERT_TRUE(opened) << opened.error();
      ASSERT_TRUE(l.until([&] { return l.app.state.dialog.has_value(); }));
      ASSERT_EQ(l.app.state.dialog->index(), row.kind);
      if (auto* k = l.app.state.dialog->get<state::dialogs::KeywordTag>()) {
        k->name = "Tagged";
        k->addToSelected = true;
      }
      ASSERT_TRUE(l.app.state.dialog->subject) << "taken as it opened";
      const std::vector<PhotoId> named = named_by(l, row);
      EXPECT_EQ(l.app.state.dialog->subject->photos, named);
      ASSERT_TRUE(acts_on_photos(*l.app.state.dialog));

      const engine::view::Selection before = l.app.session.selection;
      landing.land(l);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(l.app.state.dialog) << "the landing leaves the dialog open";
      EXPECT_FALSE(l.app.session.selection == before) << "the landing moved the selection";
      std::vector<PhotoId> left = named;
      const bool takes_one = landing.takes_one && std::ranges::find(named, l.photos[1]) != named.end() &&
                             row.names != Names::recently_deleted && row.opener != "photo.deletePermanently";
      if (landing.other_library || takes_one) {
        const std::uint64_t revision = l.app.session.catalog.revision();
        const auto journal = l.app.session.journal.size();
        const Reply first = confirm_open(l.app, &l.ctx);
        ASSERT_FALSE(first);
        ASSERT_TRUE(l.app.state.toast);
        EXPECT_EQ(l.app.state.toast->text, first.error());
        EXPECT_EQ(l.app.session.catalog.revision(), revision) << "nothing was done";
        EXPECT_EQ(l.app.session.journal.size(), journal);
        if (landing.other_library) {
          EXPECT_EQ(first.error(), "Another library was opened while this dialog was open: nothing was done");
          EXPECT_FALSE(l.app.state.dialog) << "closed";
          continue;
        }
        EXPECT_EQ(first.error(),
                  "1 of the " + std::to_string(named.size()) +
                      " photos this dialog named is no longer in the library: confirm again to go on with the " +
                      std::to_string(named.size() - 1) + " left");
        ASSERT_TRUE(l.app.state.dialog) << "asks again";
        std::erase(left, l.photos[1]);
        EXPECT_EQ(l.app.state.dialog->subject->photos, left);
      }
      if (const auto* merge = l.app.state.dialog->get<state::dialogs::Merge>()) {
        (void)merge;
        EXPECT_EQ(held(l.app, *l.app.state.dialog).photos, left);
        continue;
      }
      const auto call = call_for(*l.app.state.dialog, {});
      ASSERT_TRUE(call) << call.error();
      EXPECT_EQ(sent(l, *call), left) << call->command << " " << json::to_text(call->args);
    }
  }
}

// What the dialogs do under an import that lands and selects its first
// photo: Delete moves the three named photos to Recently Deleted, New
// Album holds them, Rename renames their files and Export writes them.
TEST(DialogSubject, UnderALandedImportTheDialogsChangeTheThreePhotosTheyNamed) {
  for (const std::string_view opener : {"photo.delete", "dialog.newAlbum", "dialog.rename", "dialog.export"}) {
    SCOPED_TRACE(opener);
    Library l;
    const std::vector<PhotoId> three = {l.photos[0], l.photos[1], l.photos[2]};
    l.app.gui = &l.ctx;
    l.app.services.write_file_shared =
        std::make_shared<const WriteFile>([](const std::string& path, std::span<const std::uint8_t> bytes) -> Written {
          base::testing::write_file(path, std::string(bytes.begin(), bytes.end()));
          return {};
        });
    l.app.services.write_file = *l.app.services.write_file_shared;
    ASSERT_TRUE(menubar::run_item(l.app, opener, std::nullopt));
    ASSERT_TRUE(l.app.state.dialog);
    if (auto* r = l.app.state.dialog->get<state::dialogs::RenamePhotos>()) r->templ = "Named-{seq}";
    if (auto* e = l.app.state.dialog->get<state::dialogs::Export>()) e->dir = (l.dir / "out").string();
    if (auto* a = l.app.state.dialog->get<state::dialogs::NewAlbum>()) a->name = "Three";
    kLandings[0].land(l);
    ASSERT_NE(l.app.session.selection.ids, three);
    const Reply done = confirm_open(l.app, &l.ctx);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(l.until([&] { return l.idle() && !l.app.exporting; }));
    const auto& catalog = l.app.session.catalog;
    if (opener == "photo.delete") {
      for (const auto& [id, photo] : catalog.photos())
        EXPECT_EQ(photo->deleted, std::ranges::find(three, id) != three.end()) << id.value;
    } else if (opener == "dialog.newAlbum") {
      const auto album = catalog::model::AlbumId(*done->find("id")->if_u64());
      EXPECT_EQ(catalog.album(album)->photos, three);
    } else if (opener == "dialog.rename") {
      for (const auto& [id, photo] : catalog.photos())
        EXPECT_EQ(photo->file_name.starts_with("Named-"), std::ranges::find(three, id) != three.end()) << photo->file_name;
    } else {
      std::vector<std::string> written;
      for (const auto& f : fs::directory_iterator(l.dir / "out")) written.push_back(f.path().stem().string());
      std::ranges::sort(written);
      EXPECT_EQ(written, (std::vector<std::string>{"IMG_1", "IMG_2", "IMG_3"}));
    }
  }
}

// Delete on photos in Recently Deleted, and the right-click menu's Delete
// Permanently, ask before the photos leave the library, whatever "ask
// before deleting" says, as emptying Recently Deleted asks; confirmed,
// exactly those photos leave it.
TEST(DialogSubject, PhotosInRecentlyDeletedAreAskedAboutBeforeTheyLeaveTheLibrary) {
  for (const std::string_view opener : {"photo.delete", "photo.deletePermanently"}) {
    for (const bool ask : {true, false}) {
      SCOPED_TRACE(std::string(opener) + (ask ? " asking" : " not asking"));
      Library l;
      l.app.state.settings.askBeforeDelete = ask;
      const std::vector<PhotoId> two = {l.photos[0], l.photos[1]};
      ASSERT_TRUE(l.app.session.execute("photo.delete", json::Value(json::Object{{"ids", ids_of(l.photos)}})));
      l.select(two);
      ASSERT_TRUE(menubar::run_item(l.app, opener, std::nullopt));
      ASSERT_TRUE(l.app.state.dialog) << "asked first";
      const auto* d = l.app.state.dialog->get<state::dialogs::DeletePhotos>();
      ASSERT_TRUE(d);
      EXPECT_TRUE(d->permanently);
      EXPECT_EQ(d->count, 2u);
      EXPECT_EQ(l.app.state.dialog->title(), "Delete Permanently");
      EXPECT_EQ(l.app.session.catalog.photos().size(), 5u) << "nothing left the library before the answer";
      ASSERT_TRUE(confirm_open(l.app, &l.ctx));
      EXPECT_EQ(l.app.session.catalog.photos().size(), 3u);
      for (const PhotoId id : two) EXPECT_FALSE(l.app.session.catalog.photo(id)) << id.value;
    }
  }
}

// Move to Folder's folder picker holds the photos it was asked for: the
// answer moves those three, whatever was selected meanwhile (a landing
// merge, a selection over the channel); with another library open by
// then it moves nothing and says so.
TEST(DialogSubject, AFolderPickerActsOnThePhotosItWasAskedFor) {
  for (const bool other_library : {false, true}) {
    SCOPED_TRACE(other_library ? "another library opened" : "a selection meanwhile");
    Library l;
    std::vector<Sender<Paths>> answers;
    l.app.services.pick = [&](const pick::PickRequest&) -> std::expected<Receiver<Paths>, std::string> {
      auto [tx, rx] = channel<Paths>();
      answers.push_back(std::move(tx));
      return std::move(rx);
    };
    const auto asked = pick::ask(l.app, "photo.moveToFolder", json::Value::object(), "folder",
                                 pick::PickRequest::folder("Move to Folder"), {});
    ASSERT_TRUE(std::holds_alternative<pick::AskedPending>(asked));
    ASSERT_EQ(answers.size(), 1u);
    l.select({l.photos[4]});
    if (other_library) kLandings[7].land(l);
    if (HasFatalFailure()) return;
    const fs::path into = l.dir / "moved";
    fs::create_directories(into);
    answers[0].send(Paths{into.string()});
    l.frame();
    std::vector<std::string> there;
    for (const auto& f : fs::directory_iterator(into)) there.push_back(f.path().filename().string());
    std::ranges::sort(there);
    if (other_library) {
      EXPECT_TRUE(there.empty());
      ASSERT_TRUE(l.app.state.toast);
      EXPECT_EQ(l.app.state.toast->text, "Another library was opened while this dialog was open: nothing was done");
    } else {
      EXPECT_EQ(there, (std::vector<std::string>{"IMG_1.png", "IMG_2.png", "IMG_3.png"}));
    }
  }
}

}  // namespace
}  // namespace ui::dialogs
