/*
 * Runs an interface without a window: scripted events wait in InputQueue, step() feeds one batch
 * of them to the context and keeps the output, and image() paints that kept output. Time comes
 * from the number of passes, not from a clock. Replies to screenshot and paste requests go through
 * `immediate_` and arrive one pass later. check_golden() compares the painted image with a PNG
 * file, so at least one step() has to come before it.
 */
#include "gui/harness.hpp"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace gui::testing {

void InputQueue::push_move(Pos2 pos) { queue_.push_back(Event::PointerMoved{pos}); }

// A count of 2 queues move, press, release (1), press, release (2). The five events are delivered
// over five passes.
void InputQueue::push_click(Pos2 pos, PointerButton button, Modifiers mods, std::size_t count) {
  push_move(pos);
  for (std::size_t i = 0; i < count; ++i) {
    queue_.push_back(Event::PointerButton{pos, button, true, mods});
    // Capped at 255 so that the count does not wrap in its eight bits.
    const auto click_of = static_cast<std::uint8_t>(std::min<std::size_t>(i + 1, 255));
    queue_.push_back(Event::PointerButton{pos, button, false, mods, click_of});
  }
}

void InputQueue::push_drag(std::size_t steps, Modifiers mods, Pos2 from, Pos2 to) {
  push_move(from);
  queue_.push_back(Event::PointerButton{from, PointerButton::Primary, true, mods});
  std::size_t n = steps == 0 ? 1 : steps;
  for (std::size_t i = 1; i <= n; ++i) {
    // With 4 steps from x = 0 to x = 100 the moves go to 25, 50, 75 and 100.
    float t = static_cast<float>(i) / static_cast<float>(n);
    queue_.push_back(Event::PointerMoved{pos2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t)});
  }
  queue_.push_back(Event::PointerButton{to, PointerButton::Primary, false, mods});
}

// Both events fit into one batch, since feed() cuts a batch after the first key release.
void InputQueue::push_key(Key key, Modifiers mods) {
  queue_.push_back(Event::Key{key, std::nullopt, true, false, mods});
  queue_.push_back(Event::Key{key, std::nullopt, false, false, mods});
}

void InputQueue::feed(RawInput& raw) {
  // Comes before the check for an empty queue, so held modifiers are let go even when no further
  // input waits. Two Ctrl shortcuts in a row therefore give Ctrl down, key, Ctrl up, Ctrl down,
  // key.
  if (release_pending_) {
    release_pending_ = false;
    if (announced_.any()) {
      announced_ = {};
      raw.events.push_back(Event::ModifiersChanged{{}});
    }
  }
  if (queue_.empty()) return;
  const Event& first = queue_.front();
  bool pointer = first.get<Event::PointerMoved>() || first.get<Event::PointerButton>() || first.get<Event::MouseWheel>();
  std::size_t n = 1;
  if (!pointer) {
    n = queue_.size();
    // For text, key press, key release, text the batch is the first three events; the last text
    // waits for the next pass.
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      if (auto* k = queue_[i].get<Event::Key>(); k && !k->pressed) {
        n = i + 1;
        break;
      }
    }
  }
  if (auto* m = first.get<Event::PointerMoved>()) raw.events.push_back(Event::PointerMoved{m->pos});
  // Puts the pointer at the button's position within the same pass, also when no move was queued
  // before it.
  if (auto* b = first.get<Event::PointerButton>()) raw.events.push_back(Event::PointerMoved{b->pos});
  // Only announces: the first key or button in the batch decides the modifiers, and the change
  // goes out ahead of the events themselves.
  for (std::size_t i = 0; i < n; ++i) {
    const Event& e = queue_[i];
    if (auto* k = e.get<Event::Key>()) {
      if (k->modifiers != announced_) {
        announced_ = k->modifiers;
        raw.events.push_back(Event::ModifiersChanged{announced_});
      }
      release_pending_ = true;
      break;
    }
    if (auto* b = e.get<Event::PointerButton>()) {
      if (b->modifiers != announced_) {
        announced_ = b->modifiers;
        raw.events.push_back(Event::ModifiersChanged{announced_});
      }
      // A press keeps its modifiers announced, so they stay held through the moves of a drag until
      // the pass after its release.
      release_pending_ = !b->pressed;
      break;
    }
  }
  // `first` refers to the front of the queue and must not be used once this loop has popped it.
  for (std::size_t i = 0; i < n; ++i) {
    raw.events.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

Harness::Harness(HarnessOptions options, App app) : options_(std::move(options)), app_(std::move(app)) {
  ctx_.set_accessibility_wanted(options_.accessibility);
  if (options_.fonts) ctx_.set_fonts(*options_.fonts);
  if (!options_.dark) ctx_.set_visuals(Visuals::light());
}

void Harness::step() {
  RawInput raw;
  raw.screen_rect = Rect(pos2(0, 0), pos2(options_.size.x, options_.size.y));
  raw.viewport.native_pixels_per_point = options_.pixels_per_point;
  raw.max_texture_side = 8192;
  raw.time = static_cast<double>(passes_) / 60.0;
  raw.predicted_dt = 1.0f / 60.0f;
  for (auto& e : immediate_) raw.events.push_back(std::move(e));
  // Emptied before the pass runs, because the commands handled below append events meant for the
  // next one.
  immediate_.clear();
  queue_.feed(raw);
  output_ = ctx_.run(std::move(raw), [this](Context& c) {
    Ui ui = Ui::root(c);
    if (app_) app_(ui);
  });
  ++passes_;
  TexturesDelta d = output_.textures_delta;
  // Applied in every pass, painted or not, since later deltas build on earlier ones; it must also
  // precede the image() call for a screenshot below.
  store_.apply(d);
  if (!output_.platform_output.copied_text.empty()) clipboard_ = output_.platform_output.copied_text;
  for (const auto& cmd : output_.viewport_commands) {
    if (auto* s = cmd.get<ViewportCommand::Screenshot>()) {
      immediate_.push_back(Event::Screenshot{s->user_data, std::make_shared<const ColorImage>(image())});
    } else if (cmd.get<ViewportCommand::RequestPaste>()) {
      immediate_.push_back(Event::Paste{clipboard_});
    }
  }
}

// Takes one step even when max_steps is 0. A result equal to max_steps can mean that the interface
// had not settled, as with an endless animation.
std::size_t Harness::run(std::size_t max_steps) {
  std::size_t n = 0;
  do {
    step();
    ++n;
  } while (n < max_steps && (!queue_.empty() || queue_.release_pending() || !immediate_.empty() || output_.repaint_delay <= 0));
  return n;
}

ColorImage Harness::image() {
  float ppp = output_.pixels_per_point;
  auto prims = ctx_.tessellate(output_.shapes, ppp);
  // The size comes from the current options but the shapes from the last pass, so step again after
  // changing size or scale. 101 points at 1.5 give 151.5, rounded to 152 pixels.
  auto w = static_cast<std::uint32_t>(std::lround(options_.size.x * options_.pixels_per_point));
  auto h = static_cast<std::uint32_t>(std::lround(options_.size.y * options_.pixels_per_point));
  return softpaint::paint(prims, store_, w, h, ppp, options_.background);
}

std::optional<std::string> Harness::check_golden(const std::string& name) {
  ColorImage img = image();
  auto path = options_.golden_dir / (name + ".png");
  const char* update = std::getenv("OMBREVALIS_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    if (!write_png(path, img)) return "could not write " + path.string();
    return std::nullopt;
  }
  auto golden = read_png(path);
  if (!golden) return "no golden image " + path.string() + " (run with OMBREVALIS_UPDATE_GOLDEN=1 to create it)";
  auto actual = std::filesystem::temp_directory_path() / (name + ".actual.png");
  // Equal sizes are also what lets the loop below index both images with one counter.
  if (golden->width != img.width || golden->height != img.height) {
    write_png(actual, img);
    return "size " + std::to_string(img.width) + "x" + std::to_string(img.height) + " differs from the golden's " +
           std::to_string(golden->width) + "x" + std::to_string(golden->height) + "; actual written to " + actual.string();
  }
  std::size_t diff = 0;
  // Counts pixels, not channels: a pixel differing in all four channels adds 1.
  for (std::size_t i = 0; i < img.pixels.size(); ++i) diff += img.pixels[i] != golden->pixels[i];
  if (diff == 0) return std::nullopt;
  write_png(actual, img);
  return std::to_string(diff) + " pixels differ from " + path.string() + "; actual written to " + actual.string();
}

// Returns a copy of the first match, which stays valid after further steps.
std::optional<AccessNode> Harness::node(const std::string& label) const {
  for (const auto& n : output_.platform_output.access_nodes) {
    if (n.label == label) return n;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// PNG

bool write_png(const std::filesystem::path& path, const ColorImage& image) {
  if (image.width == 0 || image.height == 0) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // libpng reports an error in the calls below by jumping back here. The jump runs no destructors,
  // so objects that need one must not be created after this point; the file is closed when `f`
  // goes out of scope.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::size_t y = 0; y < image.height; ++y) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(&image.pixels[y * image.width]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::optional<ColorImage> read_png(const std::filesystem::path& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return std::nullopt;
  // Checked before the pixels are allocated: at 4 bytes each, the largest image accepted takes 1
  // GiB.
  if (img.width > 16384 || img.height > 16384) {
    png_image_free(&img);
    return std::nullopt;
  }
  // Has libpng convert whatever layout the file holds to 8-bit RGBA, so the pixels compare
  // directly.
  img.format = PNG_FORMAT_RGBA;
  ColorImage out(img.width, img.height);
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

}  // namespace gui::testing
