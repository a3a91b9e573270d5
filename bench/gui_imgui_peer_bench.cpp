// The reference for the toolkit's frame costs: Debian's Dear ImGui building
// the same frames headless on one core (no renderer: ImGui::Render makes
// the draw lists, the counterpart of our tessellation). The 1,000-widget
// frame of gui_bench, and the three frames of gui_containers_bench: a
// 100,000-row list, a 200-item menu open, a keystroke in a 10,000-character
// multi-line field; the library sidebar's tree of ui_sidebar_bench; and the
// thumbnail grid of ui_grid_bench: the visible cells of 100,000 photos at
// 1600 × 1000, scrolling 40 points a frame; and the smart-album rules
// editor of ui_dialogs_bench (60 rules, three levels of groups); the New
// Album dialog of ui_dialogs_bench, the settings window's Interface tab
// of ui_shortcuts_bench, and the Keyword List of ui_right_bench while a
// filter is typed; and the import window's grid of ui_import_bench: 48
// candidate cells of 10,000 in view, each a picture, a check box and a
// file name.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Peer: one ImGui context with its font atlas built, a 1280 × 800 screen
// unless told otherwise.
class Peer {
 public:
  explicit Peer(ImVec2 size = ImVec2(1280, 800)) : size_(size) {
    IMGUI_CHECKVERSION();
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = size;
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    io.KeyMap[ImGuiKey_Backspace] = 8;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
    io.MousePos = ImVec2(300, 300);
  }
  ~Peer() { ImGui::DestroyContext(ctx_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // frame: one whole frame; `fn` builds the window's content.
  template <class Fn>
  std::size_t frame(Fn&& fn) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size_);
    ImGui::Begin("peer", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    fn();
    ImGui::End();
    ImGui::Render();
    ImDrawData* d = ImGui::GetDrawData();
    return d ? static_cast<std::size_t>(d->TotalVtxCount) : 0;
  }

 private:
  ImVec2 size_;
  ImGuiContext* ctx_;
};

void BM_PeerFrame1000Widgets(benchmark::State& state) {
  Peer peer;
  std::vector<std::string> labels, buttons;
  for (int i = 0; i < 500; ++i) {
    labels.push_back("L" + std::to_string(i));
    buttons.push_back("B" + std::to_string(i));
  }
  // Wrapped rows, as the toolkit's horizontal_wrapped lays them out.
  auto app = [&] {
    ImGuiStyle& s = ImGui::GetStyle();
    s.ItemSpacing = ImVec2(4, 2);
    float right = ImGui::GetWindowContentRegionMax().x;
    bool first = true;
    auto place = [&](float w) {
      if (!first) {
        ImGui::SameLine();
        if (ImGui::GetCursorPosX() + w > right) ImGui::NewLine();
      }
      first = false;
    };
    for (int i = 0; i < 500; ++i) {
      place(ImGui::CalcTextSize(labels[i].c_str()).x);
      ImGui::TextUnformatted(labels[i].c_str());
      place(ImGui::CalcTextSize(buttons[i].c_str()).x + 2 * s.FramePadding.x);
      ImGui::Button(buttons[i].c_str());
    }
  };
  for (int i = 0; i < 3; ++i) peer.frame(app);
  std::size_t vertices = 0;
  for (auto _ : state) vertices = peer.frame(app);
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_PeerFrame1000Widgets)->Unit(benchmark::kMicrosecond);

// The window's bars as ui_bars_bench draws them: a top bar (three
// navigation buttons, six menu titles, a search field, seven icon
// buttons), a tool strip of eleven buttons, twelve chips with "Clear all",
// a bottom bar (seven view buttons, five stars, three flags, two cluster
// buttons, a slider), an activity card of eight rows with progress bars,
// and a toast.
void BM_PeerBarsFrame(benchmark::State& state) {
  Peer peer;
  std::string search = "Alpen";
  float thumb = 220;
  std::vector<std::string> chips;
  for (int i = 0; i < 12; ++i) chips.push_back("Chip " + std::to_string(i) + " x");
  auto app = [&] {
    for (const char* b : {"<", ">", "|"}) {
      ImGui::Button(b);
      ImGui::SameLine();
    }
    for (const char* m : {"File", "Edit", "View", "Photo", "Window", "Help"}) {
      ImGui::Button(m);
      ImGui::SameLine();
    }
    ImGui::SetNextItemWidth(640);
    ImGui::InputText("##search", &search);
    for (int i = 0; i < 7; ++i) {
      ImGui::SameLine();
      ImGui::PushID(i);
      ImGui::Button("o");
      ImGui::PopID();
    }
    for (int i = 0; i < 12; ++i) {
      if (i) ImGui::SameLine();
      ImGui::SmallButton(chips[static_cast<std::size_t>(i)].c_str());
    }
    ImGui::SameLine();
    ImGui::SmallButton("Clear all");
    for (int i = 0; i < 11; ++i) {
      ImGui::PushID(100 + i);
      ImGui::Button("t");
      ImGui::PopID();
    }
    for (int i = 0; i < 8; ++i) {
      ImGui::PushID(200 + i);
      ImGui::TextUnformatted("Building previews");
      ImGui::SameLine();
      ImGui::SmallButton("x");
      ImGui::ProgressBar(static_cast<float>(i) / 8.0f, ImVec2(262, 5), "");
      ImGui::TextUnformatted("3 of 24 · IMG_0001.JPG");
      ImGui::PopID();
    }
    for (int i = 0; i < 7; ++i) {
      ImGui::PushID(300 + i);
      ImGui::Button("v");
      ImGui::SameLine();
      ImGui::PopID();
    }
    for (int i = 0; i < 8; ++i) {
      ImGui::PushID(400 + i);
      ImGui::SmallButton("*");
      ImGui::SameLine();
      ImGui::PopID();
    }
    ImGui::Button("Paste Edit Settings");
    ImGui::SameLine();
    ImGui::Button("g");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(110);
    ImGui::SliderFloat("##thumb", &thumb, 90, 480);
    ImGui::TextUnformatted("Settings pasted");
  };
  for (int i = 0; i < 3; ++i) peer.frame(app);
  for (auto _ : state) benchmark::DoNotOptimize(peer.frame(app));
}
BENCHMARK(BM_PeerBarsFrame)->Unit(benchmark::kMicrosecond);

void BM_PeerList100kRows(benchmark::State& state) {
  Peer peer;
  auto app = [] {
    ImGui::BeginChild("list", ImVec2(0, 0));
    ImGuiListClipper clipper;
    clipper.Begin(100000);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) ImGui::Text("Row %d", i);
    }
    ImGui::EndChild();
  };
  for (int i = 0; i < 3; ++i) peer.frame(app);
  for (auto _ : state) benchmark::DoNotOptimize(peer.frame(app));
}
BENCHMARK(BM_PeerList100kRows)->Unit(benchmark::kMicrosecond);

void BM_PeerMenu200ItemsOpen(benchmark::State& state) {
  Peer peer;
  bool open = true;
  auto app = [&] {
    if (std::exchange(open, false)) ImGui::OpenPopup("File");
    if (ImGui::BeginPopup("File")) {
      char name[32];
      for (int i = 0; i < 200; ++i) {
        std::snprintf(name, sizeof name, "Item %d", i);
        ImGui::MenuItem(name);
      }
      ImGui::EndPopup();
    }
  };
  for (int i = 0; i < 3; ++i) peer.frame(app);
  std::size_t vertices = 0;
  for (auto _ : state) vertices = peer.frame(app);
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_PeerMenu200ItemsOpen)->Unit(benchmark::kMicrosecond);

void BM_PeerKeystroke10kField(benchmark::State& state) {
  Peer peer;
  std::string text;
  const std::string words = "The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs now. ";
  for (int p = 0; p < 100; ++p) {
    std::string line;
    while (line.size() < 99) line += words;
    line.resize(99);
    text += line + "\n";
  }
  text.pop_back();
  bool focus = true;
  auto app = [&] {
    if (std::exchange(focus, false)) ImGui::SetKeyboardFocusHere();
    ImGui::InputTextMultiline("##field", &text, ImVec2(-1, -1));
  };
  for (int i = 0; i < 3; ++i) peer.frame(app);
  ImGuiIO& io = ImGui::GetIO();
  bool type = true;
  for (auto _ : state) {
    // Typing and erasing in turn keeps the text at its size.
    io.KeysDown[8] = !type;
    if (type) io.AddInputCharacter('x');
    type = !type;
    benchmark::DoNotOptimize(peer.frame(app));
  }
  state.counters["chars"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PeerKeystroke10kField)->Unit(benchmark::kMicrosecond);

// The rows of ui_sidebar_bench's sidebar (a 100,000-photo library: 1,000
// albums in 10 folders, the capture dates, a 2,000-folder tree under one
// disk, 5,000 keywords in 50 groups), every tree open, drawn as nested tree
// nodes with their counts; the clipper lays out only the rows in view of a
// 300 × 1,000 panel.
struct SidebarRow {
  int depth;
  std::string label, count;
  bool leaf;
};

std::vector<SidebarRow> sidebar_rows() {
  std::vector<SidebarRow> rows;
  auto add = [&](int depth, std::string label, std::uint64_t count, bool leaf) {
    rows.push_back({depth, std::move(label), std::to_string(count), leaf});
  };
  for (const char* s : {"All Photos", "Recently Added", "Picks", "Recently Deleted"}) add(0, s, 100000, true);
  for (int f = 0; f < 10; ++f) {
    add(0, "Folder " + std::to_string(f), 0, false);
    for (int a = 0; a < 100; ++a) add(1, "Album " + std::to_string(f) + "." + std::to_string(a), 50, true);
  }
  for (int y = 0; y < 12; ++y) {
    add(0, std::to_string(2010 + y), 8333, false);
    for (int m = 0; m < 9; ++m) {
      add(1, "Month " + std::to_string(m + 1), 926, false);
      for (int d = 0; d < 10; ++d) add(2, "Day " + std::to_string(d), 92, true);
    }
  }
  add(0, "Disk", 100000, false);
  add(1, "media", 100000, false);
  add(2, "bench", 100000, false);
  for (int y = 0; y < 40; ++y) {
    add(3, "y" + std::to_string(y), 2500, false);
    for (int f = 0; f < 50; ++f) add(4, "f" + std::to_string(f), 50, true);
  }
  for (int g = 0; g < 50; ++g) {
    add(0, "Group " + std::to_string(g), 2000, false);
    for (int k = 0; k < 100; ++k) add(1, "Key " + std::to_string(g + 50 * k), 20, true);
  }
  return rows;
}

void BM_PeerSidebarTree(benchmark::State& state) {
  Peer peer;
  const std::vector<SidebarRow> rows = sidebar_rows();
  auto app = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::BeginChild("sidebar", ImVec2(300, 800), true);
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()));
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const SidebarRow& r = rows[static_cast<std::size_t>(i)];
        ImGui::PushID(i);
        ImGui::SetCursorPosX(8.0f + 16.0f * static_cast<float>(r.depth));
        ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_NoTreePushOnOpen | ImGuiTreeNodeFlags_SpanAvailWidth;
        flags |= r.leaf ? ImGuiTreeNodeFlags_Leaf : ImGuiTreeNodeFlags_DefaultOpen;
        ImGui::TreeNodeEx("##row", flags, "%s", r.label.c_str());
        ImGui::SameLine(260.0f - ImGui::CalcTextSize(r.count.c_str()).x);
        ImGui::TextUnformatted(r.count.c_str());
        ImGui::PopID();
      }
    }
    ImGui::EndChild();
  };
  for (int i = 0; i < 3; ++i) peer.frame(app);
  std::size_t vertices = 0;
  for (auto _ : state) vertices = peer.frame(app);
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_PeerSidebarTree)->Unit(benchmark::kMicrosecond);

// The grid's counterpart: 100,000 photos of aspect 1.5 in rows of seven
// (the justified grid's rows at 1600 points and a 160-point size are 148
// high), each cell one image and its file name, only the rows in view
// built; 40 points further down each frame over 2,000 points, then from the
// top again.
void BM_PeerGrid100kPhotos(benchmark::State& state) {
  Peer peer(ImVec2(1600, 1000));
  constexpr int kPhotos = 100000, kPerRow = 7;
  std::vector<std::string> names;
  for (int i = 0; i < kPhotos; ++i) names.push_back("IMG_" + std::to_string(i));
  const ImTextureID picture = reinterpret_cast<ImTextureID>(2);
  int step = 0, cells = 0;
  auto app = [&] {
    ImGui::BeginChild("grid", ImVec2(0, 0));
    ImGui::SetScrollY(40.0f * static_cast<float>(step % 50));
    ImGuiListClipper clipper;
    clipper.Begin((kPhotos + kPerRow - 1) / kPerRow);
    cells = 0;
    while (clipper.Step()) {
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        for (int k = 0; k < kPerRow && row * kPerRow + k < kPhotos; ++k) {
          if (k > 0) ImGui::SameLine();
          ImGui::BeginGroup();
          ImGui::Image(picture, ImVec2(222, 148));
          ImGui::TextUnformatted(names[static_cast<std::size_t>(row * kPerRow + k)].c_str());
          ImGui::EndGroup();
          ++cells;
        }
      }
    }
    ImGui::EndChild();
  };
  for (int i = 0; i < 60; ++i, ++step) peer.frame(app);
  std::size_t vertices = 0;
  for (auto _ : state) {
    vertices = peer.frame(app);
    ++step;
  }
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_PeerGrid100kPhotos)->Unit(benchmark::kMillisecond);

// The smart-album rules editor of ui_dialogs_bench: 60 rules over three
// levels of groups below the top, each row a field combo, an operator
// combo, a value editor (a drag field for the rating and ISO rules, a text
// field for the others, as the editor draws them) and the remove and add
// buttons; each group framed, with its remove button beside its Match line
// and rules; the add buttons once, at the end of the top level.
void peer_rules(int level, std::vector<std::string>& values, std::vector<int>& numbers) {
  static const char* fields[] = {"Rating", "Camera", "ISO Speed", "Capture Date", "Keywords"};
  static const char* ops[] = {"is at least", "contains", "is at least", "is", "include"};
  ImGui::PushID(level);
  ImGui::BeginGroup();
  ImGui::TextUnformatted("Match");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(80);
  if (ImGui::BeginCombo("##match", level == 0 ? "all" : "any")) ImGui::EndCombo();
  ImGui::SameLine();
  ImGui::TextUnformatted("of the following rules:");
  for (int i = 0; i < 15; ++i) {
    ImGui::PushID(i);
    ImGui::SetNextItemWidth(150);
    if (ImGui::BeginCombo("##field", fields[i % 5])) ImGui::EndCombo();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(110);
    if (ImGui::BeginCombo("##op", ops[i % 5])) ImGui::EndCombo();
    ImGui::SameLine();
    const std::size_t at = static_cast<std::size_t>(level * 15 + i);
    if (i % 5 == 0 || i % 5 == 2) {
      ImGui::SetNextItemWidth(60);
      ImGui::DragInt("##value", &numbers[at], 0.2f, 0, 100000);
    } else {
      ImGui::SetNextItemWidth(i % 5 == 3 ? 120 : 140);
      ImGui::InputText("##value", &values[at]);
    }
    ImGui::SameLine();
    ImGui::SmallButton("-");
    ImGui::SameLine();
    ImGui::SmallButton("+");
    ImGui::PopID();
  }
  if (level < 3) {
    ImGui::BeginGroup();
    ImGui::SmallButton("-");
    ImGui::SameLine();
    peer_rules(level + 1, values, numbers);
    ImGui::EndGroup();
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        IM_COL32(110, 110, 110, 255), 4);
  }
  if (level == 0) {
    ImGui::SmallButton("+ Rule");
    ImGui::SameLine();
    ImGui::SmallButton("+ Group");
  }
  ImGui::EndGroup();
  ImGui::PopID();
}

void BM_PeerRulesTree(benchmark::State& state) {
  Peer peer;
  std::vector<std::string> values(60, "3");
  std::vector<int> numbers(60, 3);
  auto app = [&] { peer_rules(0, values, numbers); };
  for (int i = 0; i < 3; ++i) peer.frame(app);
  std::size_t vertices = 0;
  for (auto _ : state) vertices = peer.frame(app);
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_PeerRulesTree)->Unit(benchmark::kMicrosecond);

// The New Album dialog of ui_dialogs_bench (BM_DialogHostFrame/0): a modal
// popup with one text field and two buttons over the window.
void BM_PeerNewAlbumModal(benchmark::State& state) {
  Peer peer;
  std::string name = "Trip to Veloro";
  auto app = [&] {
    ImGui::OpenPopup("New Album");
    ImGui::SetNextWindowSize(ImVec2(380, 0));
    if (ImGui::BeginPopupModal("New Album", nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
      ImGui::TextUnformatted("Name");
      ImGui::SameLine();
      ImGui::SetNextItemWidth(-1);
      ImGui::InputText("##albumName", &name);
      ImGui::Button("Cancel");
      ImGui::SameLine();
      ImGui::Button("OK");
      ImGui::EndPopup();
    }
  };
  for (int i = 0; i < 3; ++i) peer.frame(app);
  std::size_t vertices = 0;
  for (auto _ : state) vertices = peer.frame(app);
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_PeerNewAlbumModal)->Unit(benchmark::kMicrosecond);

// The settings window's Interface tab of ui_shortcuts_bench
// (BM_SettingsInterfaceFrame): the tab row, the appearance mode buttons,
// two theme cards (title, miniature, two radio rows with a favourite star),
// and the filmstrip, grid and detail options.
void peer_theme_card(const char* title, int& chosen, int first, bool favourite[2]) {
  ImGui::BeginGroup();
  ImGui::PushID(title);
  ImGui::TextUnformatted(title);
  ImGui::SameLine();
  ImGui::TextUnformatted("In Use");
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(at, ImVec2(at.x + 240, at.y + 130), IM_COL32(40, 40, 40, 255), 6);
  dl->AddRectFilled(at, ImVec2(at.x + 240, at.y + 12), IM_COL32(60, 60, 60, 255), 6);
  dl->AddRectFilled(ImVec2(at.x, at.y + 12), ImVec2(at.x + 50, at.y + 130), IM_COL32(50, 50, 50, 255));
  for (int cell = 0; cell < 4; ++cell) {
    const float x = at.x + 58 + static_cast<float>(cell) * 44;
    dl->AddRectFilled(ImVec2(x, at.y + 20), ImVec2(x + 38, at.y + 58), IM_COL32(90, 90, 90, 255), 2);
  }
  ImGui::Dummy(ImVec2(240, 130));
  for (int v = 0; v < 2; ++v) {
    ImGui::PushID(v);
    if (ImGui::RadioButton(v == 0 ? "First" : "Second", chosen == first + v)) chosen = first + v;
    ImGui::SameLine();
    if (ImGui::SmallButton(favourite[v] ? "*" : "o")) favourite[v] = !favourite[v];
    ImGui::PopID();
  }
  ImGui::PopID();
  ImGui::EndGroup();
}

void BM_PeerSettingsInterfaceTab(benchmark::State& state) {
  Peer peer(ImVec2(1280, 800));
  int mode = 0, light = 0, dark = 2, badges = 0, info = 0;
  bool names = true, flags = true, square = false, navigator = true;
  bool favourites[2][2] = {{false, true}, {false, false}};
  auto app = [&] {
    ImGui::BeginChild("settings", ImVec2(600, 700));
    for (const char* tab : {"General", "Import", "Performance", "Display", "Interface", "Faces", "AI Denoise"}) {
      ImGui::Button(tab);
      ImGui::SameLine();
    }
    ImGui::NewLine();
    ImGui::TextUnformatted("Appearance");
    ImGui::TextUnformatted("Appearance Mode");
    for (int i = 0; i < 3; ++i) {
      const char* m[] = {"Sync with System", "Dark Mode", "Light Mode"};
      if (ImGui::Selectable(m[i], mode == i, 0, ImVec2(120, 0))) mode = i;
      if (i < 2) ImGui::SameLine();
    }
    peer_theme_card("Light Theme", light, 0, favourites[0]);
    ImGui::SameLine();
    peer_theme_card("Dark Theme", dark, 2, favourites[1]);
    ImGui::TextUnformatted("Filmstrip");
    ImGui::Checkbox("Show file names", &names);
    ImGui::Checkbox("Show ratings, flags and edit badges", &flags);
    ImGui::TextUnformatted("Grid");
    ImGui::TextUnformatted("Ratings & flags");
    ImGui::SameLine();
    ImGui::RadioButton("When rated or hovered", &badges, 0);
    ImGui::SameLine();
    ImGui::RadioButton("Always", &badges, 1);
    ImGui::SameLine();
    ImGui::RadioButton("Never", &badges, 2);
    ImGui::Checkbox("Square Grid: show file names and formats", &square);
    ImGui::TextUnformatted("Detail");
    ImGui::Checkbox("Show the Navigator while zoomed in", &navigator);
    ImGui::TextUnformatted("Info overlay");
    ImGui::SameLine();
    ImGui::RadioButton("Off", &info, 0);
    ImGui::SameLine();
    ImGui::RadioButton("File & date", &info, 1);
    ImGui::SameLine();
    ImGui::RadioButton("Exposure", &info, 2);
    ImGui::Button("Close");
    ImGui::EndChild();
  };
  for (int i = 0; i < 3; ++i) peer.frame(app);
  std::size_t vertices = 0;
  for (auto _ : state) vertices = peer.frame(app);
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_PeerSettingsInterfaceTab)->Unit(benchmark::kMicrosecond);
// The Keyword List of ui_right_bench: 20,000 keywords under 40 parents in a
// 300 × 1000 column, the filter text changing every frame ("key 1", then
// "key 12"); the parents holding a match are open, their matching children
// listed.
void BM_PeerKeywordListTyping(benchmark::State& state) {
  Peer peer(ImVec2(300, 1000));
  std::vector<std::string> parents;
  std::vector<std::vector<std::string>> children(40);
  for (int g = 0; g < 40; ++g) parents.push_back("Group " + std::to_string(g));
  for (int n = 0; n < 20000; ++n) children[static_cast<std::size_t>(n % 40)].push_back("Key " + std::to_string(n));
  ImGuiTextFilter filter;
  std::uint64_t frame = 0;
  auto build = [&] {
    const char* text = frame++ % 2 ? "key 1" : "key 12";
    std::snprintf(filter.InputBuf, sizeof filter.InputBuf, "%s", text);
    filter.Build();
    for (std::size_t g = 0; g < parents.size(); ++g) {
      bool any = false;
      for (const std::string& c : children[g])
        if (filter.PassFilter(c.c_str())) {
          any = true;
          break;
        }
      if (!any) continue;
      ImGui::SetNextItemOpen(true);
      if (!ImGui::TreeNode(parents[g].c_str())) continue;
      for (const std::string& c : children[g])
        if (filter.PassFilter(c.c_str()))
          ImGui::TreeNodeEx(c.c_str(), ImGuiTreeNodeFlags_Leaf | ImGuiTreeNodeFlags_NoTreePushOnOpen);
      ImGui::TreePop();
    }
  };
  for (int i = 0; i < 4; ++i) peer.frame(build);
  for (auto _ : state) benchmark::DoNotOptimize(peer.frame(build));
}
BENCHMARK(BM_PeerKeywordListTyping)->Unit(benchmark::kMicrosecond);

// The import window's candidate grid of ui_import_bench (960 × 720, 10,000
// candidates): eight cells a row, six rows in view (48 cells), each a
// picture, a check box and the file name, only the rows in view built.
void BM_PeerImportGrid(benchmark::State& state) {
  Peer peer(ImVec2(960, 720));
  constexpr int kCandidates = 10000, kPerRow = 8;
  std::vector<std::string> names;
  std::vector<char> checked(kCandidates, 1);
  for (int i = 0; i < kCandidates; ++i) names.push_back("IMG_" + std::to_string(i) + (i % 3 ? ".JPG" : ".CR3"));
  const ImTextureID picture = reinterpret_cast<ImTextureID>(2);
  int cells = 0;
  auto app = [&] {
    ImGui::BeginChild("candidates", ImVec2(0, 6 * 118.0f));
    ImGuiListClipper clipper;
    clipper.Begin((kCandidates + kPerRow - 1) / kPerRow, 118.0f);
    cells = 0;
    while (clipper.Step()) {
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        for (int k = 0; k < kPerRow && row * kPerRow + k < kCandidates; ++k) {
          const int i = row * kPerRow + k;
          if (k > 0) ImGui::SameLine();
          ImGui::BeginGroup();
          ImGui::PushID(i);
          ImGui::Image(picture, ImVec2(108, 72));
          bool on = checked[static_cast<std::size_t>(i)] != 0;
          if (ImGui::Checkbox("##c", &on)) checked[static_cast<std::size_t>(i)] = on ? 1 : 0;
          ImGui::SameLine();
          ImGui::TextUnformatted(names[static_cast<std::size_t>(i)].c_str());
          ImGui::PopID();
          ImGui::EndGroup();
          ++cells;
        }
      }
    }
    ImGui::EndChild();
  };
  for (int i = 0; i < 4; ++i) peer.frame(app);
  for (auto _ : state) benchmark::DoNotOptimize(peer.frame(app));
  state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_PeerImportGrid)->Unit(benchmark::kMicrosecond);

}  // namespace
