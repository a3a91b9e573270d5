// Screenshots asked over the control channel: the queue of pictures
// waiting, served once per frame from the window (through the shell's
// screenshot command) or from the off-screen view, and the reply that
// measures the picture or writes it as PNG.
#include <chrono>
#include <cstring>

#include "base/log.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/ui.hpp"
#include "raster/image.hpp"
#include "ui/app/app.hpp"
#include "ui/control/control.hpp"
#include "ui/control/headless.hpp"

namespace ui {
namespace {

constexpr double kNotBeforeMs = 120;
constexpr double kDeadlineMs = 3000;
constexpr double kWindowWaitMs = 2000;

double shot_wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void OmbrevalisApp::queue_screenshot(const control::Screenshot& shot, Sender<json::Value> reply) {
  const double now = shot_clock ? shot_clock() : shot_wall_ms();
  PendingShot p;
  p.reply = std::move(reply);
  p.path = shot.path;
  p.sequence = ++shot_sequence;
  p.not_before = now + kNotBeforeMs;
  p.deadline = now + kDeadlineMs;
  p.offscreen = shot.headless;
  shots.push_back(std::move(p));
}

void OmbrevalisApp::issue_screenshots(gui::Context& ctx) {
  // Pictures the window delivered for shots asked from it.
  for (const auto* s : ctx.input().events_of<gui::Event::Screenshot>()) {
    auto it = std::find_if(shots.begin(), shots.end(), [&](const PendingShot& p) { return p.sequence == s->user_data; });
    if (it == shots.end() || !s->image) continue;
    it->reply.send(control::save_screenshot(*this, *s->image, it->path));
    shots.erase(it);
  }
  if (shots.empty()) return;

  const bool busy = !renderer.pending.empty();
  std::vector<PendingShot> walking = std::move(shots);
  shots.clear();
  std::vector<PendingShot> kept;
  bool settled = false;  // an off-screen pass ran in this frame
  for (auto& shot : walking) {
    const double now = shot_clock ? shot_clock() : shot_wall_ms();
    if (shot.state == PendingShot::State::window_requested) {
      const double waited = now - shot.requested_at;
      if (waited < kWindowWaitMs) {
        kept.push_back(std::move(shot));
        continue;
      }
      base::log::warn("ombrevalis_ui", "ui.screenshot: no frame from the compositor after " +
                                           std::to_string(static_cast<long long>(waited)) +
                                           " ms; rendering headlessly");
      shot.state = PendingShot::State::waiting;
      shot.offscreen = true;
      shot.deadline = now + kDeadlineMs;
    }
    ++shot.frames;
    const bool early = shot.frames < 3 || now < shot.not_before;
    bool paint = false;
    if (!shot.offscreen) {
      if (!early && (!busy || now > shot.deadline)) {
        ctx.send_viewport_cmd(gui::ViewportCommand{gui::ViewportCommand::Screenshot{shot.sequence}});
        shot.state = PendingShot::State::window_requested;
        shot.requested_at = now;
      }
      kept.push_back(std::move(shot));
      continue;
    }
    paint = !early && (!busy || now > shot.deadline);
    if (!paint) {
      if (!settled) {
        (void)headless_screenshot(ctx, false);
        settled = true;
      }
      kept.push_back(std::move(shot));
      continue;
    }
    std::optional<gui::ColorImage> image = headless_screenshot(ctx, true);
    settled = true;
    if (!image) {
      kept.push_back(std::move(shot));
      continue;
    }
    shot.reply.send(control::save_screenshot(*this, *image, shot.path));
  }
  for (auto& s : shots) kept.push_back(std::move(s));  // queued during the walk
  shots = std::move(kept);
  if (!shots.empty()) ctx.request_repaint_after(0.016);
}

std::optional<gui::ColorImage> OmbrevalisApp::headless_screenshot(gui::Context& live, bool paint) {
  std::shared_ptr<headless::HeadlessView> view = std::move(headless_view);
  if (!view) view = std::make_shared<headless::HeadlessView>();
  gui::Rect screen = live.screen_rect();
  float w = screen.width(), h = screen.height();
  if (!(w >= 1) || !(h >= 1)) {
    w = 1600;
    h = 1000;
  }
  const float z = live.zoom_factor();
  const float p = live.pixels_per_point();
  const double t = live.input().time;
  const auto input = [&] { return view->raw_input(w * z, h * z, p / z, t); };
  if (view->frames() == 0) (void)view->run(input(), [](gui::Context&) {});
  view->context().set_memory(live.memory());
  // Taken part way through the window's frame: its open menu as drawn last.
  gui::popups_as_last_drawn(view->context());
  // The theme's tokens come with the memory; the toolkit's style it built
  // (the dialogs' frames, the popups', the plain widgets') is the live
  // window's too, so that the picture shows the window's theme.
  view->context().set_style(live.style());
  // The drawing half writes into the app's per-frame records; the live
  // frame's records are kept.
  gui::Context* live_gui = gui;
  widgets::Registry registry = std::move(widget_registry);
  const std::optional<std::string> tooltip_before = tooltip;
  const std::optional<std::string> copied_before = copied;
  const double times[5] = {ui_ms, frame_ms, peak_frame_ms, frame_cpu_ms, peak_frame_cpu_ms};
  const bool keyboard = wants_keyboard;
  const std::optional<std::uint64_t> titled = title_generation;
  (void)view->run(input(), [this](gui::Context& c) {
    gui::central_panel(c, [this](gui::Ui& root) { this->ui(root); });
  });
  widget_registry = std::move(registry);
  tooltip = tooltip_before;
  copied = copied_before;
  gui = live_gui;
  ui_ms = times[0];
  frame_ms = times[1];
  peak_frame_ms = times[2];
  frame_cpu_ms = times[3];
  peak_frame_cpu_ms = times[4];
  wants_keyboard = keyboard;
  title_generation = titled;  // the window's title is the live window's business
  std::optional<gui::ColorImage> image;
  if (paint) {
    // The merge dialog's preview is painted from the pixels kept with it.
    gui::softpaint::TextureMap textures = renderer.cpu_textures();
    if (merge.preview && merge.preview_image) {
      textures.emplace(merge.preview->texture.id().value, gui::softpaint::CpuTexture{merge.preview_image, 1, 1});
    }
    image = view->paint(textures);
  }
  headless_view = std::move(view);
  return image;
}

namespace control {

std::optional<std::string> write_png(const Services& services, const raster::Image<raster::Rgba8>& picture,
                                     const std::string& path, std::string_view no_writer) {
  const std::vector<std::uint8_t> png = services.encode_png(picture);
  if (png.empty()) return "the picture could not be encoded as PNG";
  if (!services.write_file) return std::string(no_writer);
  if (auto written = services.write_file(path, png); !written) return written.error();
  return std::nullopt;
}

json::Value save_screenshot(const OmbrevalisApp& app, const gui::ColorImage& image, const std::optional<std::string>& path) {
  const auto w = json::Value(static_cast<std::uint64_t>(image.width));
  const auto h = json::Value(static_cast<std::uint64_t>(image.height));
  if (!path) return ok(json::Value(json::Object{{"height", h}, {"width", w}}));
  std::vector<std::uint8_t> bytes(image.pixels.size() * 4);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const gui::Color32 c = image.pixels[i];
    bytes[i * 4 + 0] = c.r;
    bytes[i * 4 + 1] = c.g;
    bytes[i * 4 + 2] = c.b;
    bytes[i * 4 + 3] = c.a;
  }
  auto picture = raster::Image<raster::Rgba8>::from_bytes(image.width, image.height, std::move(bytes));
  if (!picture) return err("bad screenshot buffer");
  if (!app.services.encode_png) return err("no encoder");
  if (auto failed = write_png(app.services, *picture, *path, "no writer configured")) return err(std::move(*failed));
  return ok(json::Value(json::Object{{"height", h}, {"path", json::Value(*path)}, {"width", w}}));
}

}  // namespace control
}  // namespace ui
