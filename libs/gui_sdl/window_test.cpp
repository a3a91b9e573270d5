// Window tests: the OpenGL renderer against the software painter, texture
// updates, screenshots through the frame loop, and (under Xvfb) clipboard,
// text input and hit testing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/harness.hpp"
#include "gui/test_scenes.hpp"
#include "gui_sdl/sdl_backend.hpp"

namespace gui_sdl {
namespace {

// Returns null after recording a failure, so callers check the pointer before using it. The window
// is hidden unless asked otherwise, and vsync is off so that swaps need not wait for the display.
std::unique_ptr<SdlBackend> open_window(gui::Vec2 size, bool hidden = true) {
  Options o;
  o.inner_size = size;
  o.hidden = hidden;
  o.vsync = false;
  // A display connection right after the previous window closed is
  // sometimes refused by a busy X server: try again a few times.
  std::string error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto b = std::make_unique<SdlBackend>();
    auto opened = b->open(o);
    if (opened) return b;
    error = opened.error().message();
    // Drops the failed backend before the pause, so that its resources are released by the time of
    // the next attempt.
    b.reset();
    SDL_Delay(100);
  }
  // Records the failure without leaving the function, which has to return a value; the caller's
  // ASSERT_TRUE then ends the test.
  ADD_FAILURE() << error;
  return nullptr;
}

struct Diff {
  double close_share = 0;  // share of pixels within 3 on every channel
  // The largest difference found on one channel of one pixel.
  int max = 0;
};

// Images of different size, or empty ones, give the worst result, 0 and 255, so they fail both
// limits and there is no division by zero. For 90000 pixels of which 89900 are close, close_share
// is about 0.9989.
Diff compare(const gui::ColorImage& a, const gui::ColorImage& b) {
  Diff d;
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return {0, 255};
  std::size_t close = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const auto& p = a.pixels[i];
    const auto& q = b.pixels[i];
    // The worst of the four channels decides for the pixel: differences of 1, 0, 5 and 0 give 5,
    // which is not close.
    int m = std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b), std::abs(p.a - q.a)});
    d.max = std::max(d.max, m);
    close += m <= 3;
  }
  d.close_share = double(close) / double(a.pixels.size());
  return d;
}

// Paints a harness scene through OpenGL and through the software painter.
template <class Scene>
void expect_gl_matches_software(gui::Vec2 size, float ppp, bool fonts, const char* name) {
  gui::testing::HarnessOptions o;
  o.size = size;
  o.pixels_per_point = ppp;
  if (fonts) o.fonts = gui::test::all_script_fonts();
  Scene scene;
  gui::testing::Harness h(o, [&](gui::Ui& ui) { scene(ui); });
  // The window is as large as the picture in pixels: a scene of 300 x 300 points at 2 pixels per
  // point opens 600 x 600.
  auto win = open_window(size * ppp);
  ASSERT_TRUE(win);
  std::array<std::uint32_t, 2> px{static_cast<std::uint32_t>(size.x * ppp), static_cast<std::uint32_t>(size.y * ppp)};
  // Each step is painted, not just the last, because a step's texture changes come with that step
  // alone. Skipping one would leave the renderer without glyphs that later meshes refer to.
  for (int i = 0; i < 4; ++i) {
    h.step();
    auto prims = h.ctx().tessellate(h.output().shapes, h.output().pixels_per_point);
    win->painter().paint_and_update_textures(px, ppp, o.background, prims, h.output().textures_delta);
  }
  // Reads what the fourth step painted; h.image() below is the software picture of the same state.
  gui::ColorImage gl = win->painter().read_pixels(px);
  gui::ColorImage soft = h.image();
  Diff d = compare(gl, soft);
  // Two limits together: at 300 x 300 up to 450 of the 90000 pixels may differ by more than 3,
  // which leaves room for rounding at edges, but none by more than 32, so a small area of plainly
  // wrong colour still fails.
  EXPECT_GE(d.close_share, 0.995) << name << " @" << ppp;
  EXPECT_LE(d.max, 32) << name << " @" << ppp;
  if (d.close_share < 0.995 || d.max > 32) {
    auto stem = std::string(name) + "@" + std::to_string(static_cast<int>(ppp)) + "x";
    gui::testing::write_png(std::filesystem::temp_directory_path() / (stem + ".gl.png"), gl);
    gui::testing::write_png(std::filesystem::temp_directory_path() / (stem + ".soft.png"), soft);
  }
}

TEST(GlPainter, ScenesMatchTheSoftwarePainter) {
  for (float ppp : {1.0f, 2.0f}) {
    expect_gl_matches_software<gui::test::ShapesScene>(gui::vec2(300, 300), ppp, false, "shapes");
    // Without the script fonts the language scene is left out and the test goes on with the shapes
    // alone.
    if (gui::test::have_script_fonts()) {
      expect_gl_matches_software<gui::test::LanguagesScene>(gui::vec2(320, 420), ppp, true, "languages");
    }
  }
}

TEST(GlPainter, TextureUpdatesAndFrees) {
  auto win = open_window(gui::vec2(16, 16));
  ASSERT_TRUE(win);
  auto& p = win->painter();
  gui::TextureId id = gui::TextureId::next();
  gui::TexturesDelta d;
  // No position, so this is a whole image and creates the texture.
  d.set.emplace_back(id, gui::ImageDelta{std::make_shared<const gui::ColorImage>(gui::ColorImage(4, 4, gui::colors::RED)),
                                         gui::TextureOptions::nearest(), std::nullopt});
  gui::Mesh m;
  m.texture = id;
  // Stretches the 4 x 4 texture over 16 x 16 pixels, so each texel covers a block of 4 x 4.
  // Nearest filtering keeps the blocks sharp, which is why single pixels can be compared exactly.
  m.add_rect_with_uv(gui::Rect(gui::pos2(0, 0), gui::pos2(16, 16)), gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)), gui::colors::WHITE);
  std::vector<gui::ClippedPrimitive> prims{{gui::Rect::everything(), m}};
  p.paint_and_update_textures({16, 16}, 1, gui::colors::BLACK, prims, d);
  EXPECT_EQ(p.read_pixels({16, 16}).at(1, 1), gui::colors::RED);
  // A patch shows in the next frame.
  gui::TexturesDelta patch;
  // The position {0, 0} makes this a patch of the top left 2 x 2 texels, which cover pixels 0 to 7
  // in each direction. Pixel (1, 1) turns green, while (12, 12) lies in texel 3 and stays red.
  patch.set.emplace_back(id, gui::ImageDelta{std::make_shared<const gui::ColorImage>(gui::ColorImage(2, 2, gui::colors::GREEN)),
                                             gui::TextureOptions::nearest(), std::array<std::size_t, 2>{0, 0}});
  p.paint_and_update_textures({16, 16}, 1, gui::colors::BLACK, prims, patch);
  auto img = p.read_pixels({16, 16});
  EXPECT_EQ(img.at(1, 1), gui::colors::GREEN);
  EXPECT_EQ(img.at(12, 12), gui::colors::RED);
  // A freed texture is deleted after the frame that frees it.
  gui::TexturesDelta freed;
  freed.free.push_back(id);
  EXPECT_TRUE(p.has_texture(id));
  // The same frame still draws with the texture it frees, so the deletion has to come after the
  // drawing.
  p.paint_and_update_textures({16, 16}, 1, gui::colors::BLACK, prims, freed);
  EXPECT_FALSE(p.has_texture(id));
  EXPECT_GE(p.max_texture_side(), 2048u);
}

TEST(Shell, ScreenshotWithUserValueArrivesInTheNextPass) {
  auto win = open_window(gui::vec2(64, 48));
  ASSERT_TRUE(win);
  struct ShotApp : App {
    std::optional<gui::Event::Screenshot> shot;
    int frames = 0;
    void ui(gui::Context& c) override {
      // Covers the whole window with one colour, so each pixel of the screenshot has a known
      // value.
      c.layer_painter(gui::LayerId::background()).rect_filled(c.screen_rect(), {}, gui::Color32::from_rgb(10, 200, 30));
      for (const auto& e : c.input().events) {
        if (auto* s = e.get<gui::Event::Screenshot>()) shot = *s;
      }
      if (frames++ == 0) c.send_viewport_cmd(gui::ViewportCommand::Screenshot{7});
      // Ends the run as soon as the picture is in; this is what makes r.run() return.
      if (shot) c.send_viewport_cmd(gui::ViewportCommand::Close{});
    }
  } app;
  Runner r(*win, app, gui::Context());
  r.run();
  ASSERT_TRUE(app.shot);
  EXPECT_EQ(app.shot->user_data, 7u);
  // One frame asks and the next receives. A third would mean that the picture came late or that
  // the close did not take effect at once.
  EXPECT_EQ(app.frames, 2);
  // The picture is measured in pixels, which need not be 64 x 48 on a scaled display.
  auto size = win->drawable_size();
  ASSERT_EQ(app.shot->image->width, size[0]);
  ASSERT_EQ(app.shot->image->height, size[1]);
  for (auto px : app.shot->image->pixels) ASSERT_EQ(px, gui::Color32::from_rgb(10, 200, 30));
}

TEST(Shell, SecondWindowDrawsAndReportsItsClose) {
  auto win = open_window(gui::vec2(64, 48));
  ASSERT_TRUE(win);
  const auto green = gui::Color32::from_rgb(10, 200, 30), blue = gui::Color32::from_rgb(20, 40, 220);
  struct TwoApp : App {
    gui::Color32 green, blue;
    std::optional<gui::TextureHandle> picture;
    std::optional<gui::Event::Screenshot> main_shot, second_shot;
    bool second_closed = false;
    int passes = 0;
    void ui(gui::Context& c) override {
      ++passes;
      if (!picture) picture = c.load_texture("picture", gui::ColorImage(2, 2, gui::colors::RED), gui::TextureOptions::nearest());
      // Draws the same content through either context. Only the background differs, and that tells
      // the two pictures apart later.
      auto fill = [&](gui::Context& x, gui::Color32 bg) {
        auto p = x.layer_painter(gui::LayerId::background());
        p.rect_filled(x.screen_rect(), {}, bg);
        // The picture loaded by the main window, in both.
        p.image(picture->id(), gui::Rect(gui::pos2(0, 0), gui::pos2(8, 8)), gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)),
                gui::colors::WHITE);
        // Text: each window has its own glyph atlas.
        p.text(gui::pos2(10, 10), gui::Align2::left_top(), "Ag", gui::FontId::proportional(14), gui::colors::WHITE);
      };
      fill(c, green);
      for (const auto& e : c.input().events) {
        if (auto* s = e.get<gui::Event::Screenshot>()) main_shot = *s;
      }
      // Both windows ask in the same pass, with the values 1 and 2, so the pictures of two windows
      // are under way together.
      if (passes == 2) c.send_viewport_cmd(gui::ViewportCommand::Screenshot{1});
      // Set inside the second window's callback. From the following pass on the viewport is no
      // longer shown, which is what removes the window.
      if (second_closed) {
        if (main_shot && second_shot) c.send_viewport_cmd(gui::ViewportCommand::Close{});
        // Keeps the loop running without user input. With nothing requested, step() would wait for
        // an event that may not come.
        c.request_repaint();
        return;
      }
      c.show_viewport_immediate(gui::Id("second"), gui::ViewportBuilder{"Second window", gui::vec2(40, 30)},
                                [&](gui::Context& sc, gui::ViewportClass) {
                                  fill(sc, blue);
                                  for (const auto& e : sc.input().events) {
                                    if (auto* s = e.get<gui::Event::Screenshot>()) second_shot = *s;
                                  }
                                  if (passes == 2) sc.send_viewport_cmd(gui::ViewportCommand::Screenshot{2});
                                  if (sc.close_requested()) second_closed = true;
                                });
      c.request_repaint();
    }
  } app;
  app.green = green;
  app.blue = blue;
  // Once both pictures are in, the user closes the second window.
  Runner r(*win, app, gui::Context());
  // The limit turns a run that does not end into a failed check below instead of an endless test.
  for (int i = 0; i < 200 && !r.exited(); ++i) {
    r.step();
    if (app.main_shot && app.second_shot && !app.second_closed) {
      // The runner does not give out the extra window's id, so it is looked up by title among the
      // low ids that SDL hands out.
      for (Uint32 id = 1; id < 64; ++id) {
        SDL_Window* w = SDL_GetWindowFromID(id);
        if (w && std::string(SDL_GetWindowTitle(w)) == "Second window") {
          SDL_Event e{};
          e.type = SDL_WINDOWEVENT;
          e.window.event = SDL_WINDOWEVENT_CLOSE;
          e.window.windowID = id;
          // SDL copies the event into its queue, so the local one may go out of scope. The next
          // step() picks it up as if the user had closed the window.
          SDL_PushEvent(&e);
        }
      }
    }
  }
  EXPECT_TRUE(r.exited());
  ASSERT_TRUE(app.main_shot);
  ASSERT_TRUE(app.second_shot);
  EXPECT_TRUE(app.second_closed);
  const auto& m = *app.main_shot->image;
  const auto& s = *app.second_shot->image;
  ASSERT_EQ(m.width, win->drawable_size()[0]);
  // Scales the 40 points by the main window's ratio of pixels to points: a main picture 64 wide
  // expects 40, one 128 wide expects 80.
  ASSERT_EQ(s.width, 40u * m.width / 64u);
  // Both show their own background, the shared picture, and text.
  EXPECT_EQ(m.at(m.width - 2, m.height - 2), green);
  EXPECT_EQ(s.at(s.width - 2, s.height - 2), blue);
  EXPECT_EQ(m.at(2, 2), gui::colors::RED);
  EXPECT_EQ(s.at(2, 2), gui::colors::RED);
  // Counts the pixels that are neither background nor picture, which leaves those of the text. A
  // window without its glyph atlas would have close to none.
  auto text_pixels = [](const gui::ColorImage& img, gui::Color32 bg) {
    int n = 0;
    for (auto px : img.pixels) n += px != bg && px != gui::colors::RED;
    return n;
  };
  EXPECT_GT(text_pixels(m, green), 10);
  EXPECT_GT(text_pixels(s, blue), 10);
  // Closed, the second window is gone; the main one runs on.
  for (Uint32 id = 1; id < 64; ++id) {
    SDL_Window* w = SDL_GetWindowFromID(id);
    EXPECT_FALSE(w && std::string(SDL_GetWindowTitle(w)) == "Second window");
  }
}

// Declared ahead because the next test uses it before its definition.
bool under_x11();

TEST(Xvfb, WindowLargerThanTheDisplayLiesOnIt) {
  // Opened first so that SDL's video driver is running: both the driver's name and the display
  // bounds depend on it.
  auto probe = open_window(gui::vec2(32, 32));
  ASSERT_TRUE(probe);
  if (!under_x11()) GTEST_SKIP() << "needs a display that someone sees";
  SDL_Rect usable{};
  ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &usable), 0) << SDL_GetError();
  // Closes the probe before the real window opens, so the two do not exist side by side.
  probe.reset();
  // Asks for more than fits: on a usable area of 1280 x 800 this is 1600 x 1000. The window is
  // shown, not hidden, because its place on the display is what matters here.
  auto win = open_window(gui::vec2(float(usable.w + 320), float(usable.h + 200)), false);
  ASSERT_TRUE(win);
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(win->window(), &x, &y);
  SDL_GetWindowSize(win->window(), &w, &h);
  EXPECT_GE(x, usable.x);
  EXPECT_GE(y, usable.y);
  // Together with the checks above this bounds all four edges, so the window must have been made
  // smaller and not just moved.
  EXPECT_LE(x + w, usable.x + usable.w);
  EXPECT_LE(y + h, usable.y + usable.h);
}

// SDL gives null while no video driver is running, so this means something only after a window has
// been opened.
bool under_x11() {
  const char* d = SDL_GetCurrentVideoDriver();
  return d != nullptr && std::string(d) == "x11";
}

TEST(Xvfb, ClipboardRoundTrip) {
  auto win = open_window(gui::vec2(32, 32));
  ASSERT_TRUE(win);
  if (!under_x11()) GTEST_SKIP() << "needs an X server";
  // Accented and Japanese characters take two and three bytes in UTF-8, so a conversion to a
  // narrower encoding on the way would show.
  win->set_clipboard("héllo 日本");
  EXPECT_EQ(win->clipboard(), "héllo 日本");
}

TEST(Xvfb, TextInputFollowsTheImeRectangle) {
  auto win = open_window(gui::vec2(200, 100));
  ASSERT_TRUE(win);
  if (!under_x11()) GTEST_SKIP() << "needs an X server";
  // The first rectangle is 140 wide and the second 1 wide. The expected x of 40 and height of 28 -
  // 12 = 16 belong to the second, so the input method is placed there and not at the start of the
  // first.
  win->set_text_input(gui::ImeOutput{gui::Rect(gui::pos2(10, 10), gui::pos2(150, 30)), gui::Rect(gui::pos2(40, 12), gui::pos2(41, 28))});
  EXPECT_TRUE(SDL_IsTextInputActive());
  EXPECT_EQ(win->ime_rect().x, 40);
  EXPECT_EQ(win->ime_rect().h, 16);
  // No rectangle means that nothing takes text, and text input has to be switched off again.
  win->set_text_input(std::nullopt);
  EXPECT_FALSE(SDL_IsTextInputActive());
}

TEST(Xvfb, TopBarRectanglesDragTheWindow) {
  auto win = open_window(gui::vec2(200, 100));
  ASSERT_TRUE(win);
  if (!under_x11()) GTEST_SKIP() << "needs an X server";
  win->set_drag_rects({gui::Rect(gui::pos2(0, 0), gui::pos2(200, 30))});
  // y = 10 lies inside the bar, which reaches from 0 to 30; y = 60 lies below it and must stay an
  // ordinary part of the window, or clicks there would move it.
  EXPECT_EQ(win->hit_test_at(gui::pos2(100, 10)), SDL_HITTEST_DRAGGABLE);
  EXPECT_EQ(win->hit_test_at(gui::pos2(100, 60)), SDL_HITTEST_NORMAL);
}

}  // namespace
}  // namespace gui_sdl
