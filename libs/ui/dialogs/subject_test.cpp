#include "ui/dialogs/subject.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <utility>

#include "base/testing.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/app/tasks.hpp"
#include "ui/dialogs/confirm.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/dialogs/merge/testing.hpp"
#include "ui/i18n/i18n.hpp"
#include "gui/containers.hpp"
#include "ui/menus/level.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using catalog::model::PhotoId;

json::Value subject_json(std::string_view text) { return *json::parse(text); }

std::size_t kind_of_prompt() { return state::Dialog{state::dialogs::Prompt{}}.index(); }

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
  // frame: one logic pass of the window (its jobs, imports, drops,
  // merges), and with `grid` the photo grid drawn, its menus too.
  void frame(gui::RawInput raw = {}) {
    raw.time = time += 0.02;
    raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1200, 1000));
    (void)ctx.run(std::move(raw), [&](gui::Context& c) {
      app.logic(c);
      if (dialog) dialogs::show(app, c);
      if (!grid) return;
      gui::Ui root = gui::Ui::root(c);
      widgets::take_registry(c);
      gui::set_menu_body(c, &menu_level::popup_body);
      panels::grid::show(app, root);
      registry = widgets::take_registry(c);
    });
  }
  // answer_file_dialogs_later: the file dialogs asked for stay open until
  // a test sends their answers.
  std::vector<Sender<Paths>> answers;
  void answer_file_dialogs_later() {
    app.services.pick = [this](const pick::PickRequest&) -> std::expected<Receiver<Paths>, std::string> {
      auto [tx, rx] = channel<Paths>();
      answers.push_back(std::move(tx));
      return std::move(rx);
    };
  }
  bool grid = false;
  bool dialog = false;
  widgets::Registry registry;
  // shown: the texts the open dialog draws, once it has settled.
  std::vector<std::string> shown() {
    dialog = true;
    ctx.set_texts_wanted(true);
    std::vector<std::string> out;
    // A dialog is drawn once its size holds from one frame to the next.
    for (int i = 0; i < 40 && ctx.drawn_texts().empty(); ++i) frame();
    for (int i = 0; i < 2; ++i) frame();
    for (const auto& t : ctx.drawn_texts()) out.push_back(t.text);
    dialog = false;
    return out;
  }
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
  // click: a click on the widget `name` drawn in the last frame, one
  // pointer event a frame.
  void click(std::string_view name, gui::PointerButton button = gui::PointerButton::Primary) {
    const auto at = rect(name);
    ASSERT_TRUE(at) << name << " is not drawn";
    const gui::Pos2 p = at->center();
    for (gui::Event e : {gui::Event(gui::Event::PointerMoved{p}), gui::Event(gui::Event::PointerButton{p, button, true, {}}),
                         gui::Event(gui::Event::PointerButton{p, button, false, {}, 1})}) {
      gui::RawInput raw;
      raw.events.push_back(std::move(e));
      frame(std::move(raw));
    }
    // A popup laid out anew is drawn and listed a frame or two later.
    for (int i = 0; i < 3; ++i) frame();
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
    {"the selection taken away over the channel", [](Library& l) { l.select({}); }},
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

template <std::size_t... I>
std::vector<state::Dialog> every_kind(std::index_sequence<I...>) {
  return {state::Dialog{state::Dialog::Kind(std::in_place_index<I>)}...};
}

// Every kind of dialog whose confirmation runs a command on photos (one
// taking photo ids, or one working on the active photo), its fields set
// to act on them, is in the table of those that name photos: the table
// the walk below opens every dialog from.
TEST(DialogSubject, EveryKindWhoseCommandWorksOnPhotosIsInTheTable) {
  std::size_t on_photos = 0;
  for (state::Dialog dialog : every_kind(std::make_index_sequence<state::kDialogKinds>())) {
    if (auto* d = dialog.get<state::dialogs::NewAlbum>()) d->addSelected = true;
    if (auto* d = dialog.get<state::dialogs::KeywordTag>()) d->addToSelected = true;
    const auto call = call_for(dialog, {});
    if (!call || call->command.empty()) continue;
    if (!takes_photo_ids(call->command) && !reads_active_photo(call->command)) continue;
    ++on_photos;
    EXPECT_TRUE(std::ranges::any_of(naming_rows(), [&](const NamingRow& row) { return row.kind == dialog.index(); }))
        << dialog.kind_name() << " runs " << call->command << " and is not in the table";
    EXPECT_NE(names(dialog), Names::nothing) << dialog.kind_name();
  }
  EXPECT_GE(on_photos, 12u);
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
      if (row.open) {
        row.open(l.app);
      } else {
        auto opened = menubar::run_item(l.app, row.opener, subject_json(row.opener_args));
        ASSERT_TRUE(opened) << opened.error();
      }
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
      // What it shows counts the photos it acts on (those left once it
      // asked again), whatever is selected now, and never names one gone.
      {
        const std::vector<std::string> texts = l.shown();
        EXPECT_FALSE(texts.empty()) << "the dialog is drawn";
        const std::string gone = l.app.session.catalog.photo(l.photos[1])->file_name;
        const std::regex counted("(^|[^0-9])([0-9]+) ([a-z]+ )?[Pp]hotos?\\b");
        for (const std::string& text : texts) {
          if (l.app.state.toast && text == l.app.state.toast->text) continue;
          if (std::smatch m; std::regex_search(text, m, counted))
            EXPECT_EQ(m[2].str(), std::to_string(left.size())) << "shows " << text;
          if (left.size() < named.size()) EXPECT_EQ(text.find(gone), std::string::npos) << "shows " << text;
        }
      }
      // The merge and the model dialog hand over to a flow of their own,
      // which takes the photos they hold.
      if (l.app.state.dialog->get<state::dialogs::Merge>() || l.app.state.dialog->get<state::dialogs::SamModel>()) {
        EXPECT_EQ(held(l.app, *l.app.state.dialog).photos, left);
        continue;
      }
      const auto call = call_for(*l.app.state.dialog, {});
      ASSERT_TRUE(call) << call.error();
      EXPECT_EQ(sent(l, *call), left) << call->command << " " << json::to_text(call->args);
    }
  }
}

// The prompts that send a name, each as its road opens it: its command,
// the arguments it is opened with and the field its text goes in.
struct NamePrompt {
  std::string_view command, args, key;
};
const NamePrompt kNamePrompts[] = {
    {"metadata.savePreset", "{}", "name"},
    {"curve.savePreset", "{}", "name"},
    {"version.rename", R"({"index": 0})", "name"},
    {"keyword.saveSet", "{}", "name"},
    {"filter.savePreset", "{}", "name"},
    {"preset.rename", R"({"id": "x"})", "name"},
    {"preset.move", R"({"id": "x"})", "group"},
    {"app.newLibrary", "{}", "name"},
    {"folder.rename", R"({"path": "/nowhere/a"})", "name"},
    {"folder.create", R"({"parent": "/nowhere"})", "name"},
};

// Every dialog confirmed with its fields as they open (names empty), and
// every prompt that sends a name confirmed empty or blank, in German: what
// the window says is in German; a prompt refuses its empty name as New
// Album does, before its command runs.
TEST(DialogSubject, AnEmptyNameIsRefusedInTheWindowsLanguageByEveryDialog) {
  i18n::set_language(i18n::Locale::De);
  const auto toast_of = [](state::Dialog dialog) -> std::optional<std::string> {
    Library l;
    l.app.state.language = i18n::Locale::De;
    i18n::set_language(i18n::Locale::De);
    dialogs::open(l.app, std::move(dialog));
    const auto journal = l.app.session.journal.size();
    const auto revision = l.app.session.catalog.revision();
    (void)confirm_open(l.app, &l.ctx);
    if (!l.app.state.toast) return std::nullopt;
    if (l.app.state.toast->kind == state::ToastKind::error) {
      EXPECT_EQ(l.app.session.journal.size(), journal);
      EXPECT_EQ(l.app.session.catalog.revision(), revision);
    }
    return l.app.state.toast->text;
  };
  const std::optional<std::string> new_album = toast_of(state::Dialog{state::dialogs::NewAlbum{}});
  ASSERT_TRUE(new_album);
  EXPECT_EQ(*new_album, "Leerer Name");
  // Every kind whose confirmation sends a name, its name left empty.
  std::size_t sending = 0;
  for (state::Dialog dialog : every_kind(std::make_index_sequence<state::kDialogKinds>())) {
    if (auto* d = dialog.get<state::dialogs::KeywordTag>()) d->addToSelected = true;
    const auto call = call_for(dialog, {});
    if (!call || !call->hand_over.empty() || call->command.empty()) continue;
    const json::Value* name = call->args.is_object() ? call->args.find("name") : nullptr;
    if (!name || !name->is_string() || !name->as_string().empty()) continue;
    SCOPED_TRACE(std::string(dialog.kind_name()) + " runs " + call->command);
    ++sending;
    EXPECT_EQ(toast_of(std::move(dialog)), new_album);
  }
  EXPECT_GE(sending, 3u);
  for (const NamePrompt& p : kNamePrompts) {
    for (const std::string_view typed : {"", "   "}) {
      SCOPED_TRACE(std::string(p.command) + " with \"" + std::string(typed) + "\"");
      state::dialogs::Prompt prompt;
      prompt.title = "Name";
      prompt.command = std::string(p.command);
      prompt.args = subject_json(p.args);
      prompt.key = std::string(p.key);
      prompt.text = std::string(typed);
      EXPECT_EQ(toast_of(state::Dialog{std::move(prompt)}), new_album);
    }
  }
  // A prompt whose empty text means something (a time zone: UTC) sends it.
  state::dialogs::Prompt zone;
  zone.command = "photo.autoTagTracklog";
  zone.key = "offset";
  zone.may_be_empty = true;
  const state::Dialog zone_dialog{zone};
  const auto zone_call = call_for(zone_dialog, {});
  ASSERT_TRUE(zone_call);
  EXPECT_FALSE(empty_name(zone_dialog, *zone_call));
  i18n::set_language(i18n::Locale::En);
}

// What the dialogs do under an import that lands and selects its first
// photo, and once the selection is taken away: Delete moves the three
// named photos to Recently Deleted, New Album holds them, Rename renames
// their files and Export writes them.
TEST(DialogSubject, UnderALandingTheDialogsChangeTheThreePhotosTheyNamed) {
  for (const Landing* landing : {&kLandings[0], &kLandings[8]}) {
    for (const std::string_view opener : {"photo.delete", "dialog.newAlbum", "dialog.rename", "dialog.export"}) {
      SCOPED_TRACE(std::string(opener) + " under " + std::string(landing->name));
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
      landing->land(l);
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
}

// The prompts on the active photo under an import that lands and selects
// its first photo: confirmed, each acts on the photo it was opened on
// (Rename Version renames its version, Save Point Curve Preset saves its
// curve, Save Metadata Preset its creator), not on the imported photo.
TEST(DialogSubject, UnderALandedImportThePromptsOnTheActivePhotoActOnTheOneTheyNamed) {
  for (const NamingRow& row : naming_rows()) {
    if (row.kind != kind_of_prompt() || row.names != Names::active) continue;
    SCOPED_TRACE(row.opener);
    Library l;
    const PhotoId first = l.photos[0];
    ASSERT_EQ(l.app.session.active(), first);
    ASSERT_TRUE(l.app.run_typed("version.create", *json::parse(R"({"name": "First"})")));
    ASSERT_TRUE(l.app.run_typed("develop.curve", *json::parse(R"({"channel": "master", "points": [[0, 0], [0.5, 0.7], [1, 1]]})")));
    ASSERT_TRUE(l.app.run_typed("photo.setMeta", json::Value(json::Object{{"ids", ids_of({first})}, {"creator", json::Value("Ana")}})));
    if (row.open) {
      row.open(l.app);
    } else {
      ASSERT_TRUE(menubar::run_item(l.app, row.opener, subject_json(row.opener_args)));
    }
    ASSERT_TRUE(l.app.state.dialog);
    auto* prompt = l.app.state.dialog->get<state::dialogs::Prompt>();
    ASSERT_TRUE(prompt);
    prompt->text = "Named";
    kLandings[0].land(l);
    if (HasFatalFailure()) return;
    ASSERT_NE(l.app.session.active(), first);
    const Reply done = confirm_open(l.app, &l.ctx);
    ASSERT_TRUE(done) << done.error();
    EXPECT_NE(l.app.session.active(), first) << "the selection the import made stays";
    const auto& s = l.app.session;
    if (row.opener == "version.rename") {
      ASSERT_EQ(s.catalog.photo(first)->versions.size(), 1u);
      EXPECT_EQ(s.catalog.photo(first)->versions[0].name, "Named");
    } else if (row.opener == "curve.savePreset") {
      const auto saved = std::ranges::find_if(s.curve_presets, [](const auto& p) { return p.name == "Named"; });
      ASSERT_NE(saved, s.curve_presets.end());
      EXPECT_FALSE(saved->master.empty()) << "the named photo's curve";
    } else {
      const auto saved = std::ranges::find_if(s.metadata_presets, [](const auto& p) { return p.name == "Named"; });
      ASSERT_NE(saved, s.metadata_presets.end());
      EXPECT_EQ(json::to_text(*saved->fields.find("creator")), R"("Ana")");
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
    l.answer_file_dialogs_later();
    const auto asked = pick::ask(l.app, "photo.moveToFolder", json::Value::object(), "folder",
                                 pick::PickRequest::folder("Move to Folder"), {});
    ASSERT_TRUE(std::holds_alternative<pick::AskedPending>(asked));
    ASSERT_EQ(l.answers.size(), 1u);
    l.select({l.photos[4]});
    if (other_library) kLandings[7].land(l);
    if (HasFatalFailure()) return;
    const fs::path into = l.dir / "moved";
    fs::create_directories(into);
    l.answers[0].send(Paths{into.string()});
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

// A file dialog of a command on one photo holds it with its library:
// Locate Missing File answered once another library is open relinks
// nothing there and says so. One whose command's ids are not photos'
// (Export Presets' ids are presets) is given none: its answer writes the
// group's presets whatever is selected.
TEST(DialogSubject, AFileDialogActsOnlyOnThePhotosItWasAskedFor) {
  for (const std::string_view command : {"photo.locate", "file.exportPresets"}) {
    SCOPED_TRACE(command);
    Library l;
    l.answer_file_dialogs_later();
    const fs::path answer = l.dir / (command == "photo.locate" ? "IMG_1.png" : "Mine.zvpreset");
    if (command == "photo.locate") {
      ASSERT_TRUE(menubar::run_item(l.app, command, json::Value(json::Object{{"id", json::Value(l.photos[0].value)}})));
      kLandings[7].land(l);
      if (HasFatalFailure()) return;
    } else {
      ASSERT_TRUE(l.app.run_typed("preset.create", *json::parse(R"({"name": "Warm", "group": "Mine"})")));
      ASSERT_TRUE(menubar::run_item(l.app, command, *json::parse(R"({"group": "Mine"})")));
    }
    ASSERT_EQ(l.answers.size(), 1u);
    l.answers[0].send(Paths{answer.string()});
    l.frame();
    ASSERT_TRUE(l.app.state.toast);
    if (command == "photo.locate") {
      EXPECT_EQ(l.app.state.toast->text, "Another library was opened while this dialog was open: nothing was done");
    } else {
      EXPECT_EQ(l.app.state.toast->text, "Exported 1 preset");
      EXPECT_TRUE(fs::exists(answer));
    }
  }
}

// A right-click menu opened on three selected photos (on the second of
// them), with each kind of landing under it: a row chosen then acts on the
// three (Rotate Left turns them, Delete Photo asks about them), and the
// menu leaves them selected; where one of them went or another library is
// open by then, the menu has closed and nothing was done.
TEST(DialogSubject, ARightClickMenuActsOnThePhotosItWasOpenedOn) {
  const auto turned = [](const Library& l, PhotoId id) {
    const auto d = l.app.session.develop_of(id);
    return d && d->orientation != geom::Orientation::Normal;
  };
  for (const Landing& landing : kLandings) {
    for (const std::string_view row : {"contextItem:photo.rotateLeft", "button:contextDeletePhoto"}) {
      SCOPED_TRACE(std::string(row) + " under " + std::string(landing.name));
      Library l;
      const std::vector<PhotoId> three = {l.photos[0], l.photos[1], l.photos[2]};
      l.grid = true;
      l.frame();
      l.click("thumb:" + std::to_string(l.photos[1].value), gui::PointerButton::Secondary);
      ASSERT_TRUE(l.rect(row)) << "the menu is open";
      const engine::view::Selection before = l.app.session.selection;
      landing.land(l);
      if (HasFatalFailure()) return;
      l.frame();
      if (landing.other_library || landing.takes_one) {
        EXPECT_FALSE(l.rect(row)) << "the menu closed";
        EXPECT_FALSE(l.app.state.dialog);
        if (!landing.other_library) {
          for (const PhotoId id : three) EXPECT_FALSE(turned(l, id)) << id.value;
        }
        continue;
      }
      EXPECT_FALSE(l.app.session.selection == before) << "the landing moved the selection";
      ASSERT_TRUE(l.rect(row)) << "the menu stays open";
      l.click(row);
      EXPECT_FALSE(l.rect(row)) << "the menu closed";
      EXPECT_EQ(l.app.session.selection.ids, three) << "what the menu acted on stays selected";
      if (row == "button:contextDeletePhoto") {
        ASSERT_TRUE(l.app.state.dialog);
        ASSERT_TRUE(l.app.state.dialog->get<state::dialogs::DeletePhotos>());
        EXPECT_EQ(l.app.state.dialog->subject->photos, three);
        continue;
      }
      for (const auto& [id, photo] : l.app.session.catalog.photos())
        EXPECT_EQ(turned(l, id), std::ranges::find(three, id) != three.end()) << photo->file_name;
    }
  }
}

}  // namespace
}  // namespace ui::dialogs
