/*
 * Drives Runner without a real window or real time. FakeBackend replays scripted events on its own
 * clock and logs what the loop paints, swaps, uploads and sets, while TestApp runs a body that a
 * test can swap between steps. A test puts events in the script or asks for a repaint, calls
 * step() until it answers Idle, then compares the logs with the counts it took before. Backend,
 * app and captured variables are declared ahead of the runner, so they outlive it and the
 * references it holds stay valid.
 */
#include "gui_sdl/shell.hpp"

#include "gui/containers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace gui_sdl {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A window whose clock only moves when the loop waits.
class FakeBackend : public Backend {
 public:
  double t = 0;
  // Keyed by the time an event is due. A multimap lets several events share a time, and they come
  // out in the order they were put in.
  std::multimap<double, SDL_Event> script;
  // The timeout of each wait() call. The last one shows what the loop was waiting for: a finite
  // number is the time left to a requested frame, infinity means none is due.
  std::vector<double> waits;
  // Atomic because worker threads in the tests reach wake(). wait() takes the count back to zero,
  // so several wakes end one wait, not several.
  std::atomic<int> wakes{0};
  int painted = 0, swapped = 0;
  std::vector<std::string> titles;
  std::string clip = "clipboard text";
  gui::CursorIcon cursor = gui::CursorIcon::Default;
  std::optional<gui::ImeOutput> ime;

  void at(double when, Uint32 type) {
    SDL_Event e{};
    e.type = type;
    script.emplace(when, e);
  }
  double now() override { return t; }
  // Tries four outcomes in order: a wake returns at once with no events; a scripted event within
  // the timeout moves the clock to it; an endless wait with nothing scripted reports would_block;
  // otherwise the timeout passes. At t = 0.05 with an empty script, a timeout of 0.2 returns
  // nothing and leaves t at 0.25.
  std::vector<SDL_Event> wait(double timeout, bool& would_block) override {
    waits.push_back(timeout);
    would_block = false;
    // Comes before the script, so a wake leaves the clock alone and keeps due events for the next
    // call.
    if (wakes.exchange(0) > 0) return {};
    double next = script.empty() ? kInf : script.begin()->first;
    // The empty check is needed: with an endless timeout, infinity <= infinity holds and begin()
    // would be read from an empty map.
    if (!script.empty() && next <= t + timeout) {
      // An event scripted for a time already past is delivered now; the clock does not go back to
      // it.
      t = std::max(t, next);
      std::vector<SDL_Event> out;
      // Hands out what is due at the new time as one batch. Later events stay, so events with
      // different times ahead of the clock arrive in separate waits.
      while (!script.empty() && script.begin()->first <= t) {
        out.push_back(script.begin()->second);
        script.erase(script.begin());
      }
      return out;
    }
    // Reached with an endless timeout only when the script is empty. Adding the timeout instead
    // would leave the clock at infinity for the rest of the test.
    if (std::isinf(timeout)) {
      would_block = true;
      return {};
    }
    t += timeout;
    return {};
  }
  void wake() override { ++wakes; }
  gui::Vec2 size_points() override { return gui::vec2(200, 100); }
  float pixels_per_point() override { return 2; }
  std::size_t max_texture_side() override { return 4096; }
  void paint(const std::vector<gui::ClippedPrimitive>&, const gui::TexturesDelta& d, float) override {
    ++painted;
    // Logged under 1, the id that window_id() gives the main window.
    record(d, 1);
  }
  // 400 x 200 pixels is the size of 200 x 100 points at 2 pixels per point.
  gui::ColorImage read_back() override { return gui::ColorImage(400, 200, gui::colors::RED); }
  void swap() override { ++swapped; }
  void set_cursor(gui::CursorIcon icon) override { cursor = icon; }
  void set_clipboard(const std::string& text) override { clip = text; }
  // Reads the same string that set_clipboard() writes, so a paste after a copy sees the copied
  // text.
  std::string clipboard() override { return clip; }
  void set_text_input(const std::optional<gui::ImeOutput>& i) override { ime = i; }
  void set_drag_rects(const std::vector<gui::Rect>&) override {}
  void apply(const gui::ViewportCommand& cmd) override {
    if (auto* t = cmd.get<gui::ViewportCommand::Title>()) titles.push_back(t->title);
  }
  void open_url(const std::string&) override {}

  // Extra windows: every one opened, and the texture ids each painter saw.
  struct Window : Surface {
    FakeBackend* owner;
    Uint32 id;
    // Points into the owner's array, not into this object, so a test can still learn that the
    // window was destroyed once the object is gone.
    bool* alive;
    int painted = 0, swapped = 0;
    std::vector<std::string> titles;
    Window(FakeBackend* o, Uint32 i, bool* a) : owner(o), id(i), alive(a) {}
    ~Window() override { *alive = false; }
    Uint32 window_id() override { return id; }
    gui::Vec2 size_points() override { return gui::vec2(120, 80); }
    float pixels_per_point() override { return 1; }
    void paint(const std::vector<gui::ClippedPrimitive>&, const gui::TexturesDelta& d, float) override {
      ++painted;
      owner->record(d, id);
    }
    gui::ColorImage read_back() override { return gui::ColorImage(120, 80, gui::colors::BLUE); }
    void swap() override { ++swapped; }
    void set_title(const std::string& t) override { titles.push_back(t); }
    void apply(const gui::ViewportCommand&) override {}
    bool has_mouse_focus() override { return false; }
    bool has_keyboard_focus() override { return false; }
  };
  bool can_open = true;
  // Pointers without ownership: the caller of open_surface() owns the windows. An entry dangles
  // once its window is destroyed, and the list never shrinks, so its size counts the windows
  // opened so far.
  std::vector<Window*> opened;
  // One flag for each opened window, at the same index as in `opened`. The array has a fixed place
  // in memory because the windows keep pointers into it, and its size limits a test to eight
  // windows.
  bool alive[8] = {};
  // texture id -> (window that first uploaded it, uploads, frees)
  struct TexLog {
    Uint32 window = 0;
    int whole = 0, frees = 0;
  };
  std::map<std::uint64_t, TexLog> textures;
  // A delta without a position is a whole image; one with a position patches part of a texture.
  // Only whole images count as uploads, so an atlas that grows by patches still counts one. The
  // log is shared by the windows, which shows whether a texture was sent twice.
  void record(const gui::TexturesDelta& d, Uint32 window) {
    for (const auto& [id, delta] : d.set) {
      auto& t = textures[id.value];
      // Must run before the count goes up: `whole` is still 0 only for the first upload, and that
      // one names the window.
      if (t.whole == 0 && !delta.pos) t.window = window;
      if (!delta.pos) ++t.whole;
    }
    for (auto id : d.free) ++textures[id.value].frees;
  }
  Uint32 window_id() override { return 1; }
  std::unique_ptr<Surface> open_surface(const gui::ViewportBuilder&) override {
    if (!can_open) return nullptr;
    // Ids start at 2 because the main window has 1. The first extra window gets id 2 and flag 0,
    // and since `opened` never shrinks, an id is not used again after its window closes.
    auto id = static_cast<Uint32>(2 + opened.size());
    alive[opened.size()] = true;
    auto w = std::make_unique<Window>(this, id, &alive[opened.size()]);
    opened.push_back(w.get());
    return w;
  }
};

// SDL_Event is a union, so the fields must go through the member that belongs to the type. Types
// other than motion are filled in as a left button event, pressed for SDL_MOUSEBUTTONDOWN and
// released otherwise, always with a click count of 1.
SDL_Event mouse(Uint32 type, Uint32 window, int x, int y) {
  SDL_Event e{};
  e.type = type;
  if (type == SDL_MOUSEMOTION) {
    e.motion.windowID = window;
    e.motion.x = x;
    e.motion.y = y;
  } else {
    e.button.windowID = window;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
  }
  return e;
}

class TestApp : public App {
 public:
  // Replaceable between steps. With no body a frame draws nothing and asks for nothing, which lets
  // the loop come to rest.
  std::function<void(gui::Context&)> body;
  bool allow_close = true;
  int close_asks = 0, exits = 0, frames = 0;
  // A copy of each frame's raw input, kept so that a test can look at it after the step.
  std::vector<gui::RawInput> inputs;
  void raw_input_hook(gui::Context&, gui::RawInput& raw) override { inputs.push_back(raw); }
  void ui(gui::Context& ctx) override {
    ++frames;
    if (body) body(ctx);
  }
  bool on_close_requested(gui::Context&) override {
    ++close_asks;
    return allow_close;
  }
  void on_exit() override { ++exits; }
};

// The clock goes from 0 to 0.05 (motion), to 0.25 (repaint 0.2 later) and at last to 1.25 (a
// worker's request 1.0 later).
TEST(Loop, RunsFramesOnlyWhenAsked) {
  FakeBackend b;
  TestApp app;
  Runner r(b, app, gui::Context());
  EXPECT_EQ(r.step(), Runner::Step::Frame);  // the first frame
  // Nothing asked: the loop would block, no frame, no time passes.
  EXPECT_EQ(r.step(), Runner::Step::Idle);
  EXPECT_EQ(app.frames, 1);
  // An endless timeout shows that the first frame left no repaint scheduled.
  EXPECT_TRUE(std::isinf(b.waits.back()));
  // The wait ends at the earliest requested repaint.
  app.body = [](gui::Context& c) {
    // Two requests in one frame: the earlier one has to win, so the next wait is 0.2 and not 0.5.
    c.request_repaint_after(0.5);
    c.request_repaint_after(0.2);
  };
  b.at(0.05, SDL_MOUSEMOTION);
  EXPECT_EQ(r.step(), Runner::Step::Frame);  // the motion at 0.05
  // Cleared before the timed frame runs; otherwise that frame would ask for another one and the
  // loop would not reach Idle.
  app.body = nullptr;
  EXPECT_EQ(r.step(), Runner::Step::Frame);
  EXPECT_NEAR(b.waits.back(), 0.2, 1e-9);
  EXPECT_NEAR(b.t, 0.25, 1e-9);
  EXPECT_EQ(r.step(), Runner::Step::Idle);
  EXPECT_EQ(app.frames, 3);
  // A repaint asked from a worker thread wakes the waiting loop at once.
  std::thread([&] { r.context().request_repaint(); }).join();
  // The thread has been joined, so its wake is already counted here and the check does not depend
  // on timing.
  EXPECT_GE(b.wakes.load(), 1);
  EXPECT_EQ(r.step(), Runner::Step::Frame);
  EXPECT_EQ(b.t, 0.25);
  // A repaint asked for later from a worker wakes the loop, which then
  // waits until that time.
  std::thread([&] { r.context().request_repaint_after(1.0); }).join();
  // The wake ends this wait with no events while the request is still 1.0 ahead, so the step has
  // no reason to run a frame. The next step waits out the time.
  EXPECT_EQ(r.step(), Runner::Step::Idle);  // woken early: no frame yet
  EXPECT_EQ(r.step(), Runner::Step::Frame);
  EXPECT_NEAR(b.t, 1.25, 1e-9);
  // Every frame after the first drew nothing new: only the first painted.
  EXPECT_EQ(app.frames, 5);
  EXPECT_EQ(b.painted, 1);
  EXPECT_EQ(b.swapped, 1);
  EXPECT_EQ(r.painted(), 1u);
}

// A frame that would paint what the window shows already paints nothing; a
// change of what it draws, a window event, a texture change or a
// screenshot paints.
TEST(Loop, PaintsOnlyWhatChanged) {
  FakeBackend b;
  TestApp app;
  std::string text = "one";
  bool shoot = false;
  std::optional<gui::Event::Screenshot> shot;
  app.body = [&](gui::Context& c) {
    // A screenshot comes back as an input event of a later pass, so the body looks for one each
    // time it runs.
    for (const auto& e : c.input().events) {
      if (auto* s = e.get<gui::Event::Screenshot>()) shot = *s;
    }
    gui::central_panel(c, [&](gui::Ui& ui) { ui.label(text); });
    // exchange clears the flag as it reads it, so one act asks for one picture. Left set, it would
    // ask again in each frame.
    if (std::exchange(shoot, false)) c.send_viewport_cmd(gui::ViewportCommand::Screenshot{3});
  };
  Runner r(b, app, gui::Context());
  // Runs the loop until nothing is due. The limit of 10 steps keeps a loop that goes on asking for
  // frames from hanging the test.
  auto settle = [&] {
    for (int i = 0; i < 10 && r.step() != Runner::Step::Idle; ++i) {
    }
  };
  settle();
  const int first = b.painted;
  EXPECT_GE(first, 1);
  EXPECT_EQ(b.swapped, b.painted);
  struct Case {
    const char* what;
    std::function<void()> act;
    bool paints;
  };
  // The cases share one runner and their order matters: "the same text again" expects no paint
  // only because "other text" has already put "two" on the window.
  const Case cases[] = {
      {"a repaint asked for", [&] { r.context().request_repaint(); }, false},
      {"a pointer move over nothing", [&] { b.script.emplace(b.t + 0.1, mouse(SDL_MOUSEMOTION, 0, 150, 90)); }, false},
      {"other text", [&] {
         text = "two";
         r.context().request_repaint();
       }, true},
      {"the same text again", [&] { r.context().request_repaint(); }, false},
      {"the window exposed", [&] {
         SDL_Event e{};
         e.type = SDL_WINDOWEVENT;
         e.window.event = SDL_WINDOWEVENT_EXPOSED;
         b.script.emplace(b.t + 0.1, e);
       }, true},
      {"a new texture", [&] {
         // Wraps the current body, copied before the assignment replaces it. The handle lives in
         // the closure, so the texture is loaded once and stays for the next case. The picture is
         // not drawn: the upload alone has to cause the paint.
         app.body = [&, old = app.body, picture = std::optional<gui::TextureHandle>()](gui::Context& c) mutable {
           if (!picture) picture = c.load_texture("picture", gui::ColorImage(2, 2, gui::colors::RED));
           old(c);
         };
         r.context().request_repaint();
       }, true},
      {"a screenshot", [&] {
         shoot = true;
         r.context().request_repaint();
       }, true},
  };
  for (const auto& c : cases) {
    const int painted = b.painted;
    const int frames = app.frames;
    c.act();
    settle();
    // A frame must have run in the cases without a paint too; otherwise a loop that did nothing at
    // all would satisfy them.
    EXPECT_GT(app.frames, frames) << c.what;
    if (c.paints) {
      EXPECT_GT(b.painted, painted) << c.what;
    } else {
      EXPECT_EQ(b.painted, painted) << c.what;
    }
    // A skipped paint must skip the swap as well, so the two counts stay equal.
    EXPECT_EQ(b.swapped, b.painted) << c.what;
    EXPECT_EQ(r.painted(), static_cast<std::uint64_t>(b.painted)) << c.what;
  }
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->user_data, 3u);
}

TEST(Loop, CloseCanBeCancelledAndEndsOnce) {
  FakeBackend b;
  TestApp app;
  app.allow_close = false;
  Runner r(b, app, gui::Context());
  r.step();
  b.at(1, SDL_QUIT);
  EXPECT_EQ(r.step(), Runner::Step::Frame);
  EXPECT_EQ(app.close_asks, 1);
  EXPECT_FALSE(r.exited());
  // The refused close was still shown to the interface: the flag was in the frame's input before
  // the app was asked.
  EXPECT_TRUE(app.inputs.back().viewport.close_requested);
  // The interface itself may cancel: on_close_requested is not asked.
  app.body = [](gui::Context& c) {
    // Answers in the same pass that sees the request. The app would now allow the close, so an
    // unchanged close_asks shows that the cancel came first.
    if (c.input().raw.viewport.close_requested) c.send_viewport_cmd(gui::ViewportCommand::CancelClose{});
  };
  app.allow_close = true;
  b.at(2, SDL_QUIT);
  EXPECT_EQ(r.step(), Runner::Step::Frame);
  EXPECT_EQ(app.close_asks, 1);
  EXPECT_FALSE(r.exited());
  // A close command from the interface, allowed: the run ends, on_exit once.
  app.body = [](gui::Context& c) { c.send_viewport_cmd(gui::ViewportCommand::Close{}); };
  // The motion means nothing in itself; it gives the loop a reason to run the frame in which the
  // body sends Close.
  b.at(3, SDL_MOUSEMOTION);
  EXPECT_EQ(r.step(), Runner::Step::Exited);
  // Two questions in all: the refused SDL_QUIT and this command. The cancelled one did not add to
  // them.
  EXPECT_EQ(app.close_asks, 2);
  EXPECT_EQ(app.exits, 1);
  // After the end, step() keeps answering Exited and run() returns, neither calling on_exit again.
  EXPECT_EQ(r.step(), Runner::Step::Exited);
  r.run();
  EXPECT_EQ(app.exits, 1);
}

TEST(Loop, ScreenshotsPastesAndPlatformOutput) {
  FakeBackend b;
  TestApp app;
  std::optional<gui::Event::Screenshot> shot;
  std::string pasted;
  app.body = [&](gui::Context& c) {
    for (const auto& e : c.input().events) {
      if (auto* s = e.get<gui::Event::Screenshot>()) shot = *s;
      if (auto* p = e.get<gui::Event::Paste>()) pasted = p->text;
    }
    // Sent in the first pass only, so the second pass shows what carries over and what is dropped.
    if (c.frame_nr() == 0) {
      c.send_viewport_cmd(gui::ViewportCommand::Screenshot{7});
      c.send_viewport_cmd(gui::ViewportCommand::RequestPaste{});
      c.send_viewport_cmd(gui::ViewportCommand::Title{"New title"});
      c.set_cursor_icon(gui::CursorIcon::Grab);
      c.copy_text("copied");
      c.set_ime(gui::ImeOutput{gui::Rect(gui::pos2(1, 2), gui::pos2(3, 4)), gui::Rect(gui::pos2(1, 2), gui::pos2(1, 4))});
    }
  };
  Runner r(b, app, gui::Context());
  EXPECT_EQ(r.step(), Runner::Step::Frame);
  EXPECT_FALSE(shot);
  EXPECT_EQ(b.cursor, gui::CursorIcon::Grab);
  EXPECT_EQ(b.clip, "copied");
  ASSERT_TRUE(b.ime);
  EXPECT_EQ(b.titles, std::vector<std::string>{"New title"});
  // The next pass carries the picture with its user value, and the paste.
  EXPECT_EQ(r.step(), Runner::Step::Frame);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->user_data, 7u);
  EXPECT_EQ(shot->image->width, 400u);
  EXPECT_EQ(shot->image->height, 200u);
  // The paste was requested before copy_text was called, yet it carries the copied text and not
  // the clipboard's initial one: the copy is carried out before the clipboard is read.
  EXPECT_EQ(pasted, "copied");
  // The second pass set no text input area, and that absence has to reach the backend, or text
  // input would stay on.
  EXPECT_FALSE(b.ime);
  // Screen size and scale come from the window.
  EXPECT_EQ(r.context().screen_rect().width(), 200);
  EXPECT_EQ(r.context().pixels_per_point(), 2);
}

TEST(Loop, SecondWindowHasItsOwnInputAndOutput) {
  FakeBackend b;
  TestApp app;
  bool show_second = true;
  int main_clicks = 0, second_clicks = 0, close_reports = 0;
  std::optional<gui::ViewportClass> cls;
  std::optional<gui::TextureHandle> picture;
  std::optional<gui::Event::Screenshot> shot;
  bool ask_shot = false;
  gui::TextureId main_atlas, second_atlas;
  // The same widget ids in both windows: each window's context keeps its own.
  auto body = [&](gui::Context& c, int& clicks) {
    gui::central_panel(c, [&](gui::Ui& ui) {
      if (ui.button("Same id").is_clicked()) ++clicks;
      ui.label("text");
    });
  };
  app.body = [&](gui::Context& c) {
    if (!picture) picture = c.load_texture("picture", gui::ColorImage(2, 2, gui::colors::RED));
    main_atlas = c.fonts().texture_id();
    body(c, main_clicks);
    if (!show_second) return;
    c.show_viewport_immediate(gui::Id("second"), gui::ViewportBuilder{"Second", gui::vec2(120, 80)},
                              [&](gui::Context& sc, gui::ViewportClass k) {
                                // Keeps the class of the latest pass: Immediate for a window of
                                // its own, Embedded when the content is drawn inside the main one.
                                cls = k;
                                second_atlas = sc.fonts().texture_id();
                                body(sc, second_clicks);
                                if (sc.close_requested()) ++close_reports;
                                for (const auto& e : sc.input().events) {
                                  if (auto* s = e.get<gui::Event::Screenshot>()) shot = *s;
                                }
                                if (std::exchange(ask_shot, false)) sc.send_viewport_cmd(gui::ViewportCommand::Screenshot{9});
                              });
  };
  Runner r(b, app, gui::Context());
  auto settle = [&] {
    for (int i = 0; i < 10 && r.step() != Runner::Step::Idle; ++i) {
    }
  };
  settle();
  // Several passes have run, but the window is kept under its id and not opened again for each.
  ASSERT_EQ(b.opened.size(), 1u);
  auto* second = b.opened[0];
  EXPECT_EQ(cls, gui::ViewportClass::Immediate);
  EXPECT_GE(b.painted, 1);
  EXPECT_GE(second->painted, 1);
  EXPECT_EQ(second->swapped, second->painted);
  // Both windows draw; each atlas and the shared picture go up once.
  EXPECT_NE(main_atlas, second_atlas);
  EXPECT_EQ(b.textures[main_atlas.value].window, 1u);
  EXPECT_EQ(b.textures[second_atlas.value].window, 2u);
  // The picture is loaded through the main context and belongs to both windows, so one whole
  // upload has to serve them.
  EXPECT_EQ(b.textures[picture->id().value].whole, 1);
  // A screenshot asked by the second window is its own picture.
  ask_shot = true;
  r.context().request_repaint();
  settle();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->user_data, 9u);
  // 120 is the second window's width; a picture of the main window would be 400 wide.
  EXPECT_EQ(shot->image->width, 120u);
  // A click in the second window reaches only its button, though the main
  // window's button sits at the same place with the same id.
  double t = b.t;
  // The events are 0.1 apart, so the fake clock delivers each in its own wait, and press and
  // release reach the button in separate passes.
  for (Uint32 type : {SDL_MOUSEMOTION, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    t += 0.1;
    b.script.emplace(t, mouse(type, 2, 20, 12));
  }
  settle();
  EXPECT_EQ(second_clicks, 1);
  EXPECT_EQ(main_clicks, 0);
  for (Uint32 type : {SDL_MOUSEMOTION, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    t += 0.1;
    b.script.emplace(t, mouse(type, 1, 20, 12));
  }
  settle();
  EXPECT_EQ(second_clicks, 1);
  EXPECT_EQ(main_clicks, 1);
  // Closing the second window is reported to its content, not to the app.
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  close.window.windowID = 2;
  b.script.emplace(t + 0.1, close);
  settle();
  // One report although settle() may run several passes: the close flag must not stay set after
  // the pass that saw it.
  EXPECT_EQ(close_reports, 1);
  EXPECT_EQ(app.close_asks, 0);
  EXPECT_FALSE(r.exited());
  // The content went on showing itself after the report, so the window stays. Whether it closes is
  // the content's decision.
  EXPECT_TRUE(b.alive[0]);
  // A window not shown in a pass goes, and its atlas is freed.
  show_second = false;
  r.context().request_repaint();
  settle();
  // Looks at the flag because the pointer in `opened` no longer leads to a window.
  EXPECT_FALSE(b.alive[0]);
  EXPECT_EQ(b.textures[second_atlas.value].frees, 1);
  EXPECT_EQ(b.textures[main_atlas.value].frees, 0);
  // `picture` still holds the texture, so it outlives the window that also drew it.
  EXPECT_EQ(b.textures[picture->id().value].frees, 0);
  // Where no window can be opened the content shows inside the main one.
  b.can_open = false;
  show_second = true;
  r.context().request_repaint();
  settle();
  EXPECT_EQ(cls, gui::ViewportClass::Embedded);
  // The count is still the one from the first window, since a refused open adds nothing to the
  // list.
  EXPECT_EQ(b.opened.size(), 1u);
}

}  // namespace
}  // namespace gui_sdl
