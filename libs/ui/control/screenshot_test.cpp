#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "gui/context.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/control.hpp"
#include "ui/control/headless.hpp"

namespace {

namespace fs = std::filesystem;

// ShotWindow: the application object behind a toolkit context whose
// frames run the request and screenshot steps, with a clock the test sets.
struct ShotWindow {
  ui::OmbrevalisApp app;
  gui::Context ctx;
  ui::Sender<ui::control::ControlRequest> requests;
  double now_ms = 1000;
  double t = 0;
  gui::Vec2 size = gui::vec2(1280, 800);
  float native_ppp = 1;
  std::vector<gui::Event> platform;  // events the window delivers next frame
  gui::FullOutput out;

  ShotWindow() {
    auto [tx, rx] = ui::channel<ui::control::ControlRequest>();
    requests = std::move(tx);
    app.with_control(std::move(rx));
    app.shot_clock = [this] { return now_ms; };
    // The frame's budget for requests on the same clock: a loaded machine
    // that stalls one request does not put the next off to a later frame.
    app.control_clock = [this] { return now_ms; };
    app.services.encode_png = [](const raster::Image<raster::Rgba8>& image) {
      return std::vector<std::uint8_t>{'P', 'N', 'G', static_cast<std::uint8_t>(image.width)};
    };
    app.services.write_file = [](const std::string& path, std::span<const std::uint8_t> bytes) -> ui::Written {
      std::ofstream f(path, std::ios::binary);
      if (!f) return std::unexpected("cannot write " + path);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      return {};
    };
  }
  ui::Receiver<json::Value> ask(std::string_view params) {
    auto [req, reply] = ui::control::ControlRequest::make("ui.screenshot", *json::parse(params));
    EXPECT_TRUE(requests.send(std::move(req)));
    return std::move(reply);
  }
  void frame() {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(size.x, size.y));
    raw.viewport.native_pixels_per_point = native_ppp;
    raw.time = t;
    t += 1.0 / 60.0;
    for (auto& e : platform) raw.events.push_back(std::move(e));
    platform.clear();
    out = ctx.run(std::move(raw), [&](gui::Context& c) {
      app.control_step(c);
      app.issue_screenshots(c);
    });
  }
  // window_asks: the screenshot numbers the last frame asked of the window.
  std::vector<std::uint64_t> window_asks() const {
    std::vector<std::uint64_t> v;
    for (const auto& c : out.viewport_commands) {
      if (auto* s = c.get<gui::ViewportCommand::Screenshot>()) v.push_back(s->user_data);
    }
    return v;
  }
};

std::string reply_text(ui::Receiver<json::Value>& r) {
  json::Value v;
  if (r.recv_for(std::chrono::milliseconds(0), v) != ui::Recv::value) return "<none>";
  return json::to_text(v);
}

TEST(ControlScreenshot, WindowShotAskedOnTheThirdFrameAndAfter120Ms) {
  ShotWindow w;
  auto reply = w.ask("{}");
  w.frame();  // queued and considered: frame 1
  w.frame();
  EXPECT_TRUE(w.window_asks().empty());
  w.frame();  // the third frame, but only 0 ms later
  EXPECT_TRUE(w.window_asks().empty());
  w.now_ms += 119;
  w.frame();
  EXPECT_TRUE(w.window_asks().empty());
  w.now_ms += 1;
  w.frame();
  EXPECT_EQ(w.window_asks(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(reply_text(reply), "<none>");

  // A picture for no queued shot changes nothing; the right one answers.
  auto image = std::make_shared<const gui::ColorImage>(4, 3);
  w.platform.emplace_back(gui::Event::Screenshot{7, image});
  w.frame();
  EXPECT_EQ(w.app.shots.size(), 1u);
  w.platform.emplace_back(gui::Event::Screenshot{1, image});
  w.frame();
  EXPECT_EQ(reply_text(reply), R"({"ok":true,"result":{"height":3,"width":4}})");
  EXPECT_TRUE(w.app.shots.empty());

  // Queued 200 ms before its third frame: asked on that frame.
  auto second = w.ask("{}");
  w.frame();
  w.now_ms += 200;
  w.frame();
  EXPECT_TRUE(w.window_asks().empty());
  w.frame();
  EXPECT_EQ(w.window_asks(), std::vector<std::uint64_t>{2});
}

TEST(ControlScreenshot, SilentWindowFallsBackToTheOffScreenPictureAfter2000Ms) {
  ShotWindow w;
  auto reply = w.ask("{}");
  w.frame();
  w.now_ms += 500;
  w.frame();
  w.frame();
  ASSERT_EQ(w.window_asks(), std::vector<std::uint64_t>{1});
  base::log::Capture log;
  w.now_ms += 1999;
  w.frame();
  EXPECT_EQ(reply_text(reply), "<none>");
  w.now_ms += 1;
  w.frame();  // retaken off-screen
  EXPECT_EQ(log.with_target("ombrevalis_ui"),
            std::vector<std::string>{"ui.screenshot: no frame from the compositor after 2000 ms; rendering headlessly"});
  for (int i = 0; i < 3 && !w.app.shots.empty(); ++i) w.frame();
  EXPECT_EQ(reply_text(reply), R"({"ok":true,"result":{"height":800,"width":1280}})");
}

TEST(ControlScreenshot, TwoOffScreenShotsSettleOncePerFrameThenPaintTogether) {
  ShotWindow w;
  auto first = w.ask(R"({"headless": true})");
  auto second = w.ask(R"({"headless": true})");
  w.frame();  // the warm-up and one settling pass
  ASSERT_TRUE(w.app.headless_view);
  EXPECT_EQ(w.app.headless_view->frames(), 2u);
  w.frame();
  EXPECT_EQ(w.app.headless_view->frames(), 3u);
  w.now_ms += 120;
  w.frame();  // both ready on an idle display: both painted now
  EXPECT_EQ(w.app.headless_view->frames(), 5u);
  EXPECT_EQ(reply_text(first), R"({"ok":true,"result":{"height":800,"width":1280}})");
  EXPECT_EQ(reply_text(second), R"({"ok":true,"result":{"height":800,"width":1280}})");
  EXPECT_EQ(w.app.shot_sequence, 2u);
}

TEST(ControlScreenshot, OffScreenPictureSizes) {
  struct Case {
    gui::Vec2 window;
    float native_ppp, zoom;
    std::size_t w, h;
  };
  const Case cases[] = {
      {gui::vec2(1280, 800), 2, 1, 2560, 1600},
      {gui::vec2(1280, 800), 1, 1.5f, 1280, 800},  // the window's pixels, drawn at its zoom
      {gui::vec2(1280, 800), 2, 1.5f, 2560, 1600},
      {gui::vec2(0, 0), 1, 1, 1600, 1000},  // minimised
  };
  for (const auto& c : cases) {
    ShotWindow w;
    w.size = c.window;
    w.native_ppp = c.native_ppp;
    w.frame();
    w.ctx.set_zoom_factor(c.zoom);
    w.frame();
    std::optional<gui::ColorImage> image;
    (void)w.ctx.run({}, [&](gui::Context& ctx) { image = w.app.headless_screenshot(ctx, true); });
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.w) << c.window.x << " zoom " << c.zoom;
    EXPECT_EQ(image->height, c.h) << c.window.x << " zoom " << c.zoom;
    if (c.zoom != 1) {
      EXPECT_FLOAT_EQ(w.app.headless_view->context().zoom_factor(), c.zoom);
    }
  }
}

TEST(ControlScreenshot, SavingWritesThePngOrSaysWhy) {
  ShotWindow w;
  const fs::path dir = fs::temp_directory_path() / ("ov-shot-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const gui::ColorImage image(5, 2, gui::Color32(1, 2, 3, 255));
  const std::string ok_path = (dir / "a.png").string();
  EXPECT_EQ(json::to_text(ui::control::save_screenshot(w.app, image, ok_path)),
            R"({"ok":true,"result":{"height":2,"path":")" + ok_path + R"(","width":5}})");
  EXPECT_EQ(fs::file_size(ok_path), 4u);
  EXPECT_EQ(json::to_text(ui::control::save_screenshot(w.app, image, std::nullopt)),
            R"({"ok":true,"result":{"height":2,"width":5}})");
  const std::string bad = (dir / "missing" / "b.png").string();
  EXPECT_EQ(json::to_text(ui::control::save_screenshot(w.app, image, bad)),
            R"({"error":"cannot write )" + bad + R"(","ok":false})");
  gui::ColorImage broken(5, 2);
  broken.pixels.pop_back();
  EXPECT_EQ(json::to_text(ui::control::save_screenshot(w.app, broken, ok_path)),
            R"({"error":"bad screenshot buffer","ok":false})");
  w.app.services.write_file = nullptr;
  EXPECT_EQ(json::to_text(ui::control::save_screenshot(w.app, image, ok_path)),
            R"({"error":"no writer configured","ok":false})");
  w.app.services.encode_png = nullptr;
  EXPECT_EQ(json::to_text(ui::control::save_screenshot(w.app, image, ok_path)), R"({"error":"no encoder","ok":false})");
  fs::remove_all(dir);

  // A shot into a folder that cannot be written is answered and removed.
  ShotWindow v;
  auto reply = v.ask(R"({"headless": true, "path": "/nonexistent-dir/x.png"})");
  v.frame();
  v.now_ms += 200;
  for (int i = 0; i < 3; ++i) v.frame();
  EXPECT_EQ(reply_text(reply), R"({"error":"cannot write /nonexistent-dir/x.png","ok":false})");
  EXPECT_TRUE(v.app.shots.empty());
}

TEST(ControlScreenshot, OffScreenClipboardStaysPrivate) {
  ui::headless::HeadlessView view;
  const auto input = [&] { return view.raw_input(400, 300, 1, 0); };
  (void)view.run(input(), [](gui::Context& c) {
    c.platform_output().copied_text = "secret";
    c.send_viewport_cmd(gui::ViewportCommand{gui::ViewportCommand::RequestPaste{}});
  });
  EXPECT_EQ(view.clipboard(), "secret");
  std::vector<std::string> pasted;
  (void)view.run(input(), [&](gui::Context& c) {
    for (const auto* p : c.input().events_of<gui::Event::Paste>()) pasted.push_back(p->text);
  });
  EXPECT_EQ(pasted, std::vector<std::string>{"secret"});
  EXPECT_EQ(view.pixel_size(), std::make_pair(std::uint32_t{400}, std::uint32_t{300}));
  // An unusable size falls back to 1600 × 1000 points at 1.
  const gui::RawInput fallback = view.raw_input(0.1f, 300, 1, 0);
  EXPECT_EQ(fallback.screen_rect->width(), 1600);
  EXPECT_EQ(fallback.viewport.native_pixels_per_point, 1.0f);
}

}  // namespace
