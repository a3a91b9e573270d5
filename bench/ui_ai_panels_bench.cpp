// The face panels on one core: a People view frame at 1600 × 1000 over a
// 100,000-photo library with 2,000 named people and 600 unnamed faces (the
// panel, then the tessellation; thumbnails are not rendered), the faces
// pump's cost in a frame where it has nothing to do, and a person page of
// 5,000 confirmed faces, which lays out only the rows in view. With
// Debian's Dear ImGui (libimgui-dev) the same cards and tiles are built by
// ImGui as BM_PeerPeopleFrame, only the rows in view, as the peer benches
// of gui_imgui_peer_bench do.
//
// Smoke bounds: the People frame under 2 ms and at most 1.5× the peer; the
// pumps at most 20 µs a frame; the person page at most 1 ms.
//
// Medians of three runs on one core (taskset) of a machine with a load
// average near 50:
//   BM_PeopleFrame2000People600Faces  0.57 ms before, 0.13 ms now (54 cards
//                              in view); the peer 0.033 ms (3.8×). What it
//                              cost: every card made its face tile's render
//                              job again each frame, hashing the photo's
//                              develop settings; the jobs are now kept per
//                              catalog revision. Later, five alternated
//                              runs on one pinned core: 0.097 -> 0.083 ms
//                              against the peer's 0.028 ms (3.5× -> 3.0×):
//                              the cards keep their badge, name and photo
//                              line laid out; the filter chips are made
//                              once per filter. Left: the tessellation of
//                              the frame (about a third) and the cards'
//                              picture requests. Now 86–88 -> 78–86 us
//                              against the peer's 28–29 us (seven
//                              alternated rounds, median ratio 3.1× ->
//                              3.0×): card tooltips are made only while
//                              hovered, the unnamed faces' header is skipped
//                              while out of sight, the face jobs are read in
//                              place. Left: tessellation (about 30 %), the
//                              renderer's request path, which copies each
//                              card's render job every frame while its
//                              picture is pending (always, here: the bench
//                              renders none), and the kept texts' lookups.
//                              Later, alternated on one pinned core:
//                              66-67 -> 31.5-33 us against the peer's
//                              27.2-28.5 us (2.4x -> 1.15x). The cards'
//                              squares (corner radius 3) and count badges
//                              (radius 4) alternated, so the tessellator
//                              could never keep one rounded-rectangle
//                              pattern; the squares and pictures are now
//                              painted first and the badges and texts
//                              after (cards do not overlap: the same
//                              pixels). Each card's id and laid-out texts
//                              are kept for the list of people, and a face
//                              picture on its way no longer copies its
//                              render job every frame.
//   BM_FacesPumpIdleFrame      2.7 us
//   BM_PersonPage5000Faces     2.7 ms before, 39 us now (126 tiles in view):
//                              the page's 5,000 faces were copied and read
//                              again every frame; they are read once per
//                              answer.
#include <benchmark/benchmark.h>

#include <string>

#include "catalog/catalog.hpp"
#include "catalog/op.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/panels/faces/people.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/widgets.hpp"

#if defined(OV_BENCH_IMGUI)
#include <imgui.h>
#endif

namespace {

namespace model = catalog::model;
using model::PhotoId;

constexpr std::uint64_t kPhotos = 100000, kPeople = 2000, kUnnamed = 600, kConfirmed = 5000;

// library: 100,000 photos; the first 20,000 show one named face each, ten
// photos per person.
catalog::Catalog library() {
  catalog::Catalog c;
  for (std::uint64_t i = 0; i < kPhotos; ++i) {
    const PhotoId id = c.alloc_photo_id();
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    model::Photo p = model::Photo::create(id, model::FileSource{"/Photos/" + name}, name, "JPG", 6000, 4000,
                                          "2024-05-01T10:00:00");
    if (i < kPeople * 10) {
      meta::Region r;
      r.rect = geom::Rect{0.3, 0.2, 0.5, 0.5};
      r.name = "Person " + std::to_string(i % kPeople);
      p.meta.regions.push_back(std::move(r));
    }
    if (!c.apply(catalog::ops::AddPhoto{std::move(p)})) std::abort();
  }
  return c;
}

gui::RawInput input(double t) {
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1600, 1000));
  raw.time = t;
  raw.events.push_back(gui::Event::PointerMoved{gui::pos2(1590, 990)});
  return raw;
}

// unnamed: the section's list, kept as the cache would keep it.
void give_unnamed(ui::OmbrevalisApp& app, std::uint64_t count) {
  auto list = std::make_shared<ui::panels::faces::Unnamed>();
  for (std::uint64_t i = 0; i < count; ++i)
    list->faces.push_back({20000 + i, 0, 0.3, 0.2, 0.5, 0.5, std::nullopt, 0});
  list->total = count;
  list->ready = true;
  app.faces.unnamed = std::move(list);
  app.faces.unnamed_generation = app.session.catalog.revision();
  app.faces.unnamed_indexed = app.faces.face_indexed;
}

void BM_PeopleFrame2000People600Faces(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.session.catalog = library();
  app.state.view = ui::state::ViewMode::people;
  app.state.thumbSize = 220;
  give_unnamed(app, kUnnamed);
  gui::Context ctx;
  const auto frame = [&](gui::Context& c) {
    gui::Ui ui = gui::Ui::root(c);
    ui::widgets::take_registry(c);
    ui::panels::people::show(app, ui);
  };
  double t = 0;
  for (int i = 0; i < 30; ++i) ctx.run(input(t += 1.0 / 60), frame);
  std::size_t cards = 0, tiles = 0;
  for (auto _ : state) {
    auto out = ctx.run(input(t += 1.0 / 60), frame);
    auto prims = ctx.tessellate(out.shapes, out.pixels_per_point);
    benchmark::DoNotOptimize(prims.data());
    cards = tiles = 0;
    for (const auto& [id, r] : ui::widgets::take_registry(ctx)) {
      cards += id.starts_with("person:") ? 1 : 0;
      tiles += id.starts_with("unnamed-face:") ? 1 : 0;
    }
  }
  state.counters["people"] = static_cast<double>(app.caches.people(app.session.catalog, app.session.filter)->size());
  state.counters["cardsDrawn"] = static_cast<double>(cards);
  state.counters["tilesDrawn"] = static_cast<double>(tiles);
}
BENCHMARK(BM_PeopleFrame2000People600Faces)->Unit(benchmark::kMicrosecond);

// The faces pump between its asks: every frame checks its clock and its
// watched downloads; recognition is on and idle, so it asks once a second.
void BM_FacesPumpIdleFrame(benchmark::State& state) {
  ui::OmbrevalisApp app;
  double t = 0;
  ui::panels::faces::pump(app, t);
  app.faces.face_active = true;
  app.faces.pump_next = 1e18;  // the next ask lies ahead
  for (auto _ : state) {
    ui::panels::faces::pump(app, t += 1.0 / 60);
    benchmark::DoNotOptimize(app.faces.pump_next);
  }
}
BENCHMARK(BM_FacesPumpIdleFrame)->Unit(benchmark::kMicrosecond);

// A person page of 5,000 confirmed faces and 200 look-alikes, kept as the
// page cache keeps it.
void BM_PersonPage5000Faces(benchmark::State& state) {
  ui::OmbrevalisApp app;
  app.state.thumbSize = 220;
  app.state.personShown = "Ada";
  json::Array confirmed, more;
  const json::Value rect(json::Object{{"x0", 0.3}, {"y0", 0.2}, {"x1", 0.5}, {"y1", 0.5}});
  for (std::uint64_t i = 0; i < kConfirmed; ++i)
    confirmed.push_back(json::Value(json::Object{{"photo", i + 1}, {"index", 0}, {"rect", rect}}));
  for (std::uint64_t i = 0; i < 200; ++i)
    more.push_back(json::Value(json::Object{{"photo", kConfirmed + i + 1}, {"index", 0}, {"rect", rect}, {"score", 0.8}}));
  app.faces.person_page = json::Value(json::Object{{"name", "Ada"},
                                                   {"total", kConfirmed},
                                                   {"confirmed", json::Value(std::move(confirmed))},
                                                   {"more", json::Value(std::move(more))},
                                                   {"ready", true}});
  app.faces.person_name = "Ada";
  app.faces.person_generation = app.session.catalog.revision();
  app.faces.person_indexed = app.faces.face_indexed;
  gui::Context ctx;
  const auto frame = [&](gui::Context& c) {
    gui::Ui ui = gui::Ui::root(c);
    ui::widgets::take_registry(c);
    ui::panels::people::show(app, ui);
  };
  double t = 0;
  for (int i = 0; i < 30; ++i) ctx.run(input(t += 1.0 / 60), frame);
  std::size_t drawn = 0;
  for (auto _ : state) {
    auto out = ctx.run(input(t += 1.0 / 60), frame);
    benchmark::DoNotOptimize(out.shapes.data());
    drawn = 0;
    for (const auto& [id, r] : ui::widgets::take_registry(ctx)) drawn += id.starts_with("person-face:") ? 1 : 0;
  }
  state.counters["tilesDrawn"] = static_cast<double>(drawn);
}
BENCHMARK(BM_PersonPage5000Faces)->Unit(benchmark::kMicrosecond);

#if defined(OV_BENCH_IMGUI)
// The People frame in Dear ImGui: the title row, 2,000 cards of 142.67
// points (a face image, the name, the photo line, the count badge) ten to a
// row, the section header and 600 face images of 97.33 points fourteen to a
// row; a list clipper builds only the rows in view.
void BM_PeerPeopleFrame(benchmark::State& state) {
  IMGUI_CHECKVERSION();
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1600, 1000);
  io.DeltaTime = 1.0f / 60.0f;
  io.IniFilename = nullptr;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  io.MousePos = ImVec2(1590, 990);
  std::vector<std::string> names, lines, badges;
  for (std::uint64_t i = 0; i < kPeople; ++i) {
    names.push_back("Person " + std::to_string(i));
    lines.push_back("10 photos");
    badges.push_back("10");
  }
  const ImTextureID picture = reinterpret_cast<ImTextureID>(2);
  constexpr int kCardsPerRow = 10, kTilesPerRow = 14;
  constexpr float kCard = 142.67f, kFace = 97.33f;
  std::size_t vertices = 0;
  auto frame = [&] {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("people", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted("Named People");
    ImGui::SameLine(1560);
    ImGui::TextUnformatted("2000");
    ImGui::BeginChild("grid", ImVec2(0, 0));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImGuiListClipper cards;
    cards.Begin(static_cast<int>((kPeople + kCardsPerRow - 1) / kCardsPerRow), kCard + 40);
    while (cards.Step())
      for (int row = cards.DisplayStart; row < cards.DisplayEnd; ++row)
        for (int k = 0; k < kCardsPerRow; ++k) {
          const std::size_t i = static_cast<std::size_t>(row * kCardsPerRow + k);
          if (i >= kPeople) break;
          if (k > 0) ImGui::SameLine();
          ImGui::BeginGroup();
          const ImVec2 at = ImGui::GetCursorScreenPos();
          ImGui::Image(picture, ImVec2(kCard, kCard));
          draw->AddRectFilled(ImVec2(at.x + kCard - 30, at.y + kCard - 25), ImVec2(at.x + kCard - 4, at.y + kCard - 5),
                              IM_COL32(0, 0, 0, 175), 4);
          draw->AddText(ImVec2(at.x + kCard - 25, at.y + kCard - 22), IM_COL32_WHITE, badges[i].c_str());
          ImGui::TextUnformatted(names[i].c_str());
          ImGui::TextUnformatted(lines[i].c_str());
          ImGui::EndGroup();
        }
    ImGui::Separator();
    ImGui::TextUnformatted("Unnamed faces");
    ImGuiListClipper tiles;
    tiles.Begin(static_cast<int>((kUnnamed + kTilesPerRow - 1) / kTilesPerRow), kFace + 14);
    while (tiles.Step())
      for (int row = tiles.DisplayStart; row < tiles.DisplayEnd; ++row)
        for (int k = 0; k < kTilesPerRow; ++k) {
          if (static_cast<std::uint64_t>(row * kTilesPerRow + k) >= kUnnamed) break;
          if (k > 0) ImGui::SameLine();
          ImGui::Image(picture, ImVec2(kFace, kFace));
        }
    ImGui::EndChild();
    ImGui::End();
    ImGui::Render();
    vertices = static_cast<std::size_t>(ImGui::GetDrawData()->TotalVtxCount);
  };
  for (int i = 0; i < 30; ++i) frame();
  for (auto _ : state) frame();
  state.counters["vertices"] = static_cast<double>(vertices);
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_PeerPeopleFrame)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
