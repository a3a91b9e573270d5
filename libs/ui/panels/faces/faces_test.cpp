// The face panels' rules: the next set-up step, the pump's pace, reading
// the unnamed faces, click and Shift-click, the People view's sizes and the
// model size labels.
#include "ui/panels/faces/faces.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/session/session.hpp"
#include "gui/context.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "meta/region.hpp"
#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/faces/people.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::faces {
namespace {

json::Value j(std::string_view text) { return json::parse(text).value(); }

TEST(FacePanels, SetupStep) {
  const std::string models = R"("models":[{"id":"a","role":"embedder","installed":true},{"id":"b","installed":false}])";
  struct Case {
    bool active;
    std::string list;
    SetupStep want;
  } cases[] = {
      {true, "null", SetupStep::Ready},
      {false, "null", SetupStep::Unavailable},
      {false, R"({"dir":null,"runtime":true})", SetupStep::Unavailable},
      {false, R"({"dir":"/m","runtime":"true","embedder":"a",)" + models + "}", SetupStep::Unavailable},
      {false, R"({"dir":"/m","runtime":true,"embedder":"b","enabled":true,)" + models + "}", SetupStep::SetUp},
      {false, R"({"dir":"/m","runtime":true,"embedder":null,)" + models + "}", SetupStep::SetUp},
      {false, R"({"dir":"/m","runtime":true,"embedder":"a",)" + models + "}", SetupStep::TurnOn},
      {false, R"({"dir":"/m","runtime":true,"embedder":"a","enabled":"yes",)" + models + "}", SetupStep::TurnOn},
      {false, R"({"dir":"/m","runtime":true,"embedder":"a","enabled":true,)" + models + "}", SetupStep::Ready},
  };
  for (const Case& c : cases) EXPECT_EQ(setup_of(c.active, j(c.list)), c.want) << c.list;
}

TEST(FacePanels, PumpTiming) {
  EXPECT_EQ(pump_timing(10, j(R"({"active":false})")).next, 10);
  EXPECT_FALSE(pump_timing(10, j(R"({"active":false})")).repaint_after);
  const PumpTiming busy = pump_timing(10, j(R"({"active":true,"pendingPhotos":3})"));
  EXPECT_DOUBLE_EQ(busy.next, 10.05);
  const PumpTiming idle = pump_timing(10, j(R"({"active":true,"pendingPhotos":0,"inFlight":0})"));
  EXPECT_DOUBLE_EQ(idle.next, 11);
  EXPECT_EQ(idle.repaint_after, 5.0);
  // Whatever the input, the window comes back when the engine asks for the
  // model again, and when what waits to be saved is due.
  const PumpTiming backing_off = pump_timing(10, j(R"({"active":false,"retryIn":2.5})"));
  EXPECT_EQ(backing_off.next, 10);
  EXPECT_DOUBLE_EQ(*backing_off.repaint_after, 2.55);
  const PumpTiming saving = pump_timing(10, j(R"({"active":true,"pendingPhotos":0,"inFlight":0,"saveIn":1.5})"));
  EXPECT_DOUBLE_EQ(saving.next, 11);
  EXPECT_DOUBLE_EQ(*saving.repaint_after, 1.55);
  EXPECT_EQ(pump_timing(10, j(R"({"active":true,"pendingPhotos":0,"saveIn":9})")).repaint_after, 5.0);
  EXPECT_EQ(pump_timing(10, j(R"({"active":true,"pendingPhotos":0,"saveIn":"soon"})")).repaint_after, 5.0);
  // Photos waiting for a model that cannot be used: asked about again in
  // a second, not every frame.
  const PumpTiming stopped = pump_timing(10, j(R"({"active":true,"pendingPhotos":7,"inFlight":0,"error":"x"})"));
  EXPECT_DOUBLE_EQ(stopped.next, 11);
  EXPECT_EQ(stopped.repaint_after, 1.0);
  EXPECT_DOUBLE_EQ(pump_timing(10, j(R"({"active":true,"pendingPhotos":7,"inFlight":1,"error":"x"})")).next, 10.05);
}

// The People view says what the scan does besides finding faces: a search
// again for a new detector, the photos it could not read; in German too.
TEST(FacePanels, ScanNotes) {
  FaceUi f;
  EXPECT_TRUE(scan_notes(f).empty());
  f.face_active = true;
  f.face_pending = 5;
  f.face_again = true;
  f.face_unreadable = 1;
  EXPECT_EQ(scan_notes(f), (std::vector<std::string>{"Searching your photos again with the new face detector: 5 left",
                                                     "1 photo could not be read to look for faces"}));
  f.face_pending = 0;
  f.face_unreadable = 2;
  EXPECT_EQ(scan_notes(f), (std::vector<std::string>{"2 photos could not be read to look for faces"}));
  i18n::set_language(i18n::Locale::De);
  f.face_pending = 21;
  EXPECT_EQ(scan_notes(f), (std::vector<std::string>{
                               "Deine Fotos werden mit dem neuen Gesichtsdetektor erneut durchsucht: noch 21",
                               "2 Fotos konnten für die Gesichtersuche nicht gelesen werden"}));
  i18n::set_language(i18n::Locale::En);
  f.face_active = false;
  EXPECT_TRUE(scan_notes(f).empty());
  // Why the scan cannot go on is said whether it runs or not, in the
  // window's language.
  EXPECT_EQ(stopped_note(f), "");
  f.face_error = "the installed YuNet file has changed since it was installed: install it again";
  EXPECT_EQ(stopped_note(f), "The installed YuNet file has changed since it was installed: install it again.");
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(stopped_note(f), "Die installierte YuNet-Datei hat sich seit der Installation verändert: Installiere sie erneut.");
  i18n::set_language(i18n::Locale::En);
}

TEST(FacePanels, ReadsUnnamedFaces) {
  const Unnamed u = read_unnamed(j(R"({"total":9,"ordered":true,"ready":"yes","faces":[
    {"photo":3,"index":1,"rect":{"x0":0,"y0":0,"x1":1,"y1":1},"view":{"x0":0.25,"y0":0,"x1":1,"y1":1},
     "suggestion":{"name":"Ada","score":0.9}},
    {"photo":4,"index":0,"rect":{"x0":0,"y0":0,"x1":1}},
    {"photo":-1,"index":0,"rect":{"x0":0,"y0":0,"x1":1,"y1":1}},
    {"photo":5,"index":2,"rect":{"x0":0,"y0":0,"x1":1,"y1":1},"suggestion":{"name":7}}]})"));
  EXPECT_EQ(u.total, 9u);
  EXPECT_TRUE(u.ordered);
  EXPECT_FALSE(u.ready);
  ASSERT_EQ(u.faces.size(), 2u);
  EXPECT_EQ(u.faces[0].x0, 0.25);  // the view box before the face's own
  EXPECT_EQ(u.faces[0].suggestion, "Ada");
  EXPECT_EQ(u.faces[1].photo, 5u);
  EXPECT_FALSE(u.faces[1].suggestion);
  EXPECT_TRUE(read_unnamed(j("[]")).faces.empty());
}

TEST(FacePanels, ClickAndShiftClick) {
  Unnamed list;
  for (std::uint32_t i = 0; i < 10; ++i) list.faces.push_back({100, i, 0, 0, 1, 1, std::nullopt});
  FaceUi f;
  auto keys = [&] { return std::vector<FaceKey>(f.selection.begin(), f.selection.end()); };
  unnamed::click(f, list, 3, true);  // no anchor yet: a plain toggle
  EXPECT_EQ(keys(), (std::vector<FaceKey>{{100, 3}}));
  unnamed::click(f, list, 3, false);
  EXPECT_TRUE(f.selection.empty());
  EXPECT_FALSE(f.focus_name);
  unnamed::click(f, list, 5, false);
  unnamed::click(f, list, 2, true);
  EXPECT_EQ(keys(), (std::vector<FaceKey>{{100, 2}, {100, 3}, {100, 4}, {100, 5}}));
  unnamed::click(f, list, 8, true);
  EXPECT_EQ(f.selection.size(), 7u);
  EXPECT_TRUE(f.focus_name);
  // The list comes back reordered: the anchor is the face, not its place.
  f.selection.clear();
  std::swap(list.faces[5], list.faces[0]);
  unnamed::click(f, list, 1, true);
  EXPECT_EQ(keys(), (std::vector<FaceKey>{{100, 1}, {100, 5}}));
}

// The People view's frame arranges no faces: it shows the last list while
// a task arranges the next one, once at a time, and takes it when done.
// The tiles of a photo's faces, all shown at once, read the photo's file
// once: one tile reads it, the others are cut from the source it leaves;
// each of the faces read it before.
TEST(FacePanels, TheFacesOfAPhotoReadItsFileOnce) {
  using namespace std::chrono_literals;
  base::testing::TempDir dir("ov-face-tiles");
  auto png = codecs::encode::encode_png(
      codecs::encode::EncodeImage::rgba8(raster::Image<raster::Rgba8>::filled(800, 600, {150, 120, 100, 255})),
      codecs::encode::EncodeMeta{});
  ASSERT_TRUE(png);
  base::testing::write_file(dir / "group.png", std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  OmbrevalisApp app;
  app.session.with_fs();
  auto added = app.session.execute(
      "library.import", j(R"({"mode": "add", "paths": [")" + (dir / "group.png").string() + R"("]})"));
  ASSERT_TRUE(added) << added.error().message();
  const std::uint64_t id = *added->find("imported")->as_array()[0].if_u64();
  std::atomic<int> reads{0};
  const auto inner = app.session.media.file_loader;
  app.session.media.file_loader = std::make_shared<const engine::media::FileLoader>(
      [inner, &reads](const std::string& path, std::uint64_t size) {
        ++reads;
        return (*inner)(path, size);
      });
  std::vector<geom::Rect> faces;
  for (int i = 0; i < 6; ++i) faces.push_back({0.1 + 0.13 * i, 0.4, 0.2 + 0.13 * i, 0.5});
  gui::Context ctx;
  std::size_t made = 0;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       made < faces.size() && std::chrono::steady_clock::now() < until;) {
    made = 0;
    for (const geom::Rect& r : faces) made += face_picture(app, id, r, 96) != nullptr;
    (void)app.renderer.poll(ctx, app.session);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(made, faces.size());
  EXPECT_EQ(reads.load(), 1);
}

TEST(FacePanels, UnnamedFacesAreArrangedOffTheFrame) {
  using namespace std::chrono_literals;
  OmbrevalisApp app;
  gui::Context ctx;
  const auto add_face = [&](std::uint64_t id) {
    auto photo = catalog::testing::photo(id, "/p" + std::to_string(id) + ".png");
    photo.meta.regions.push_back({{0.1, 0.1, 0.4, 0.4}, meta::region::Face{}, std::nullopt, std::nullopt});
    catalog::testing::must(app.session.catalog, catalog::ops::AddPhoto{photo});
  };
  for (std::uint64_t id = 1; id <= 3; ++id) add_face(id);
  const auto first = unnamed::faces(app, 0);
  EXPECT_TRUE(first->faces.empty()) << "the first frame shows no list rather than waiting for one";
  EXPECT_TRUE(app.faces.unnamed_updating);
  EXPECT_TRUE(app.tasks.is_running("Unnamed faces"));
  (void)unnamed::faces(app, 0);
  EXPECT_EQ(app.tasks.labels().size(), 1u) << "one list arranged at a time";
  ASSERT_TRUE(tasks::wait_for(app, ctx, "Unnamed faces", 60s));
  EXPECT_FALSE(app.faces.unnamed_updating);
  EXPECT_EQ(unnamed::faces(app, 0)->faces.size(), 3u);
  EXPECT_TRUE(app.tasks.running.empty()) << "an unchanged library asks for no new list";

  // A change: the last list stays in view, selected faces and all, until
  // the new one comes; then a face gone from it leaves the selection.
  app.faces.selection = {{1, 0}, {9, 0}};
  add_face(4);
  const auto during = unnamed::faces(app, 1);
  EXPECT_EQ(during->faces.size(), 3u);
  EXPECT_TRUE(app.faces.unnamed_updating);
  EXPECT_EQ(app.faces.selection.size(), 2u);
  ASSERT_TRUE(tasks::wait_for(app, ctx, "Unnamed faces", 60s));
  EXPECT_EQ(unnamed::faces(app, 1)->faces.size(), 4u);
  EXPECT_EQ(app.faces.selection, (std::set<FaceKey>{{1, 0}}));
}

TEST(FacePanels, PeopleSizes) {
  const struct {
    float t, card, face;
  } cases[] = {{90, 84, 56}, {480, 260, 180}, {1000, 260, 180}, {0, 84, 56}, {NAN, 154.4f, 105.6f}, {INFINITY, 154.4f, 105.6f}};
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(people::layout(c.t).card, c.card) << c.t;
    EXPECT_FLOAT_EQ(people::layout(c.t).face, c.face) << c.t;
  }
  EXPECT_EQ(people::columns(1000, 142), 6u);
  EXPECT_EQ(people::columns(50, 142), 1u);
  EXPECT_EQ(people::badge(999), "999");
  EXPECT_EQ(people::badge(1000), "999+");
}

// One size for YuNet everywhere, 232 KB as its error says: whole kilobytes
// not exceeded, and less than a kilobyte in bytes.
TEST(FacePanels, ModelSizes) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 bytes"}, {1, "1 byte"}, {131, "131 bytes"}, {999, "999 bytes"}, {1000, "1 KB"},
      {232'000, "232 KB"}, {232'589, "232 KB"}, {999'500, "999 KB"}, {1'250'000, "1.2 MB"},
      {9'999'999, "10.0 MB"}, {10'500'000, "11 MB"}, {38'696'353, "39 MB"}};
  for (const auto& [bytes, want] : cases) EXPECT_EQ(mb(bytes), want) << bytes;
  EXPECT_NE(std::string(engine::cmd::face_detect::kMissing).find("(" + mb(232'589) + ", MIT)"), std::string::npos);
}

// Finding faces and recognising people are told apart in every language:
// Detect Faces and the switch of recognition, one under the other in the
// Faces tab, never read the same.
TEST(FacePanels, DetectionAndRecognitionAreToldApart) {
  for (const i18n::Locale l : i18n::ALL_LOCALES) {
    const std::string detect(i18n::tr(l, "Detect Faces")), recognise(i18n::tr(l, "Recognise faces (experimental)"));
    EXPECT_EQ(recognise.find(detect), std::string::npos) << i18n::tag(l) << ": " << detect << " / " << recognise;
  }
}

// What the texts promise: a download only while one can be had; sizes in
// brackets only while they are known.
TEST(FacePanels, TextsPromiseOnlyWhatCanHappen) {
  EXPECT_EQ(detector_note(j(R"~({"name":"YuNet (face detector)","sizeBytes":126333})~")),
            "Faces are found by YuNet (face detector) (126 KB, not included).");
  EXPECT_EQ(detector_note(j(R"~({"name":"YuNet (face detector)","sizeBytes":null})~")),
            "Faces are found by YuNet (face detector).");
  EXPECT_EQ(detector_note(j(R"({"sizeBytes":"126 KB"})")), "Faces are found by the detector.");
  // Before it is installed, the note says nothing finds faces yet.
  EXPECT_EQ(detector_note(j(R"~({"name":"YuNet (face detector)","sizeBytes":232589,"installed":false})~")),
            "Nothing finds faces yet: install YuNet (face detector) (232 KB) above.");
  EXPECT_EQ(detector_note(j(R"~({"name":"YuNet (face detector)","installed":false})~")),
            "Nothing finds faces yet: install YuNet (face detector) above.");
  EXPECT_EQ(detector_note(j(R"~({"name":"YuNet (face detector)","sizeBytes":232589,"installed":true})~")),
            "Faces are found by YuNet (face detector) (232 KB, not included).");
  // Installed, but its file cannot be used: nothing finds faces until it
  // is installed again.
  EXPECT_EQ(detector_note(j(R"~({"name":"YuNet (face detector)","sizeBytes":232589,"installed":true,)~"
                            R"~("problem":"the installed YuNet file has changed since it was installed"})~")),
            "Nothing finds faces now: install YuNet (face detector) again above.");
  const std::string pinned =
      R"({"models":[{"id":"d","role":"detector","installed":false,"downloadHost":"github.com"},)"
      R"({"id":"e","role":"embedder","installed":false,"downloadHost":"github.com"}]})";
  const std::string unpinned =
      R"({"models":[{"id":"d","role":"detector","installed":false,"downloadHost":null},)"
      R"({"id":"e","role":"embedder","installed":true,"downloadHost":"github.com"},)"
      R"({"id":"f","role":"embedder","installed":false,"downloadHost":""}]})";
  EXPECT_TRUE(offers_download(j(pinned), "detector"));
  EXPECT_TRUE(offers_download(j(pinned), "embedder"));
  EXPECT_FALSE(offers_download(j(unpinned), "detector"));
  EXPECT_FALSE(offers_download(j(unpinned), "embedder"));  // installed, or no host
  EXPECT_FALSE(offers_download(j("null"), "embedder"));
  EXPECT_EQ(setup_message(SetupStep::SetUp, j(pinned)),
            "Face recognition needs a model to suggest names: a one-time download, in Settings.");
  EXPECT_EQ(setup_message(SetupStep::SetUp, j(unpinned)),
            "Face recognition needs a model to suggest names: add a model file in Settings.");
  EXPECT_EQ(setup_message(SetupStep::TurnOn, j(unpinned)),
            "Face recognition is off. Turn it on to get name suggestions and see look-alike faces together.");
  EXPECT_EQ(setup_message(SetupStep::Ready, j(pinned)), "");
  // In German the Faces tab's detector line is one translated sentence
  // around the model's name (a built-in model's in German too) and size.
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(detector_note(j(R"~({"name":"YuNet (face detector)","sizeBytes":126333})~")),
            "Gesichter werden von YuNet (Gesichtsdetektor) gefunden (126 KB, nicht enthalten).");
  EXPECT_EQ(detector_note(j(R"~({"name":"My Detector","sizeBytes":126333})~")),
            "Gesichter werden von My Detector gefunden (126 KB, nicht enthalten).");
  EXPECT_EQ(detector_note(j(R"~({"name":"YuNet (face detector)","installed":true,"problem":"changed"})~")),
            "Gerade findet nichts Gesichter: Installiere oben YuNet (Gesichtsdetektor) erneut.");
  // A draft's name says "your model" in the language, as its row does.
  EXPECT_EQ(detector_note(j(R"~({"name":"test-detector (your model)","sizeBytes":3000})~")),
            "Gesichter werden von test-detector (dein Modell) gefunden (3 KB, nicht enthalten).");
  EXPECT_EQ(tr("Recognise faces (experimental)"), "Personen erkennen (experimentell)");
  EXPECT_EQ(tr("Detect Faces"), "Gesichter finden");
  i18n::set_language(i18n::Locale::En);
}

// A button is listed where it shows: partly scrolled out of its list
// (under the bottom bar), only its part inside; wholly out, nothing of it.
TEST(FacePanels, AButtonIsListedWhereItShows) {
  struct Case {
    float top;  // the button's top; the list shows y 0 to 100
    float listed_height;
  };
  for (const Case c : {Case{10, 24}, Case{90, 10}, Case{120, 0}}) {
    gui::Rect listed(gui::pos2(0, 0), gui::pos2(0, -1));
    gui::testing::Harness h(gui::testing::HarnessOptions{}, [&](gui::Ui& ui) {
      ui.set_clip_rect(gui::Rect(gui::pos2(0, 0), gui::pos2(400, 100)));
      ui.allocate_ui_at_rect(gui::Rect(gui::pos2(20, c.top), gui::pos2(150, c.top + 24)), [&](gui::Ui& in) {
        (void)button(in, "unnamed:selectAll", "Select all");
      });
      for (const auto& [id, rect] : widgets::take_registry(ui.ctx()))
        if (id == "unnamed:selectAll") listed = rect;
    });
    h.step();
    h.step();
    EXPECT_EQ(listed.min.y, c.top) << c.top;
    EXPECT_EQ(std::max(listed.height(), 0.0f), c.listed_height) << c.top;
    EXPECT_LE(listed.max.y, std::max(100.0f, listed.min.y)) << c.top;
  }
}

}  // namespace
}  // namespace ui::panels::faces
