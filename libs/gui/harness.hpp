// testing::Harness: runs a user interface headless, frame by frame, with
// scripted input, and paints it with the software painter.
//
// Input helpers queue events the way the control channel's input methods
// do: each pass takes one pointer event (a move before every press or
// release), or every text-like event up to the first key release, and
// modifier keys are announced before the events that use them and
// released in the pass after.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/context.hpp"
#include "gui/softpaint.hpp"
#include "gui/ui.hpp"

namespace gui::testing {

// InputQueue: injected events and the modifier state they announced.
class InputQueue {
 public:
  void push(Event e) { queue_.push_back(std::move(e)); }
  void push_move(Pos2 pos);
  void push_click(Pos2 pos, PointerButton button, Modifiers mods, std::size_t count);
  // push_drag: move, press, `steps` moves (at least one) ending on `to`,
  // release.
  void push_drag(std::size_t steps, Modifiers mods, Pos2 from, Pos2 to);
  void push_key(Key key, Modifiers mods);
  // feed: moves this frame's batch into the raw input.
  void feed(RawInput& raw);
  bool empty() const { return queue_.empty(); }
  bool release_pending() const { return release_pending_; }
  Modifiers announced() const { return announced_; }

 private:
  std::deque<Event> queue_;
  Modifiers announced_;
  bool release_pending_ = false;
};

struct HarnessOptions {
  Vec2 size{800, 600};  // points
  float pixels_per_point = 1;
  std::optional<FontDefinitions> fonts;  // none: the built-in fonts
  bool dark = true;
  Color32 background = Color32::from_rgb(12, 12, 12);
  std::filesystem::path golden_dir;
  // accessibility: the frames build the accessibility tree (tests read it;
  // a benchmark of what the window does without a reader turns it off).
  bool accessibility = true;
};

class Harness {
 public:
  using App = std::function<void(Ui&)>;
  Harness(HarnessOptions options, App app);

  // step: one pass of 1/60 s with the next batch of queued input.
  void step();
  // run: passes until the queue is empty and nothing asks for an
  // immediate repaint (at most max_steps); returns the passes run.
  std::size_t run(std::size_t max_steps = 64);

  // Input, queued.
  void move_to(Pos2 pos) { queue_.push_move(pos); }
  void click_at(Pos2 pos, PointerButton button = PointerButton::Primary, Modifiers mods = {}, std::size_t count = 1) {
    queue_.push_click(pos, button, mods, count);
  }
  void drag(Pos2 from, Pos2 to, std::size_t steps = 10, Modifiers mods = {}) { queue_.push_drag(steps, mods, from, to); }
  void key(Key key, Modifiers mods = {}) { queue_.push_key(key, mods); }
  void text(std::string text) { queue_.push(Event::Text{std::move(text)}); }
  void copy() { queue_.push(Event::Copy{}); }
  void cut() { queue_.push(Event::Cut{}); }
  void paste(std::string text) { queue_.push(Event::Paste{std::move(text)}); }
  void scroll(Vec2 delta, Modifiers mods = {}, MouseWheelUnit unit = MouseWheelUnit::Point) {
    queue_.push(Event::MouseWheel{unit, delta, mods, TouchPhase::Move});
  }
  void zoom(float factor) { queue_.push(Event::Zoom{factor}); }
  // ime: an input-method event, batched like text.
  void ime(Event::Ime::Kind kind, std::string text) { queue_.push(Event::Ime{kind, std::move(text)}); }
  // push_now: an event delivered in the next pass, outside the batching.
  void push_now(Event e) { immediate_.push_back(std::move(e)); }

  Context& ctx() { return ctx_; }
  const FullOutput& output() const { return output_; }
  std::size_t passes() const { return passes_; }
  // clipboard: the last text the interface copied.
  const std::string& clipboard() const { return clipboard_; }
  void set_app(App app) { app_ = std::move(app); }
  void set_size(Vec2 size) { options_.size = size; }
  void set_pixels_per_point(float ppp) { options_.pixels_per_point = ppp; }

  // image: the last pass painted by the software painter.
  ColorImage image();
  // check_golden: compares image() with golden_dir/NAME.png; with
  // OMBREVALIS_UPDATE_GOLDEN=1 it rewrites the file instead. Returns an
  // error text, or nothing when they match.
  std::optional<std::string> check_golden(const std::string& name);

  // Widgets by accessibility label (last pass).
  std::optional<AccessNode> node(const std::string& label) const;
  const softpaint::TextureStore& textures() const { return store_; }

 private:
  HarnessOptions options_;
  App app_;
  Context ctx_;
  InputQueue queue_;
  std::vector<Event> immediate_;
  FullOutput output_;
  softpaint::TextureStore store_;
  std::size_t passes_ = 0;
  std::string clipboard_;
};

// PNG files of RGBA8 images (the bytes as held, premultiplied).
bool write_png(const std::filesystem::path& path, const ColorImage& image);
std::optional<ColorImage> read_png(const std::filesystem::path& path);

}  // namespace gui::testing
