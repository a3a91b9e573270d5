// Textures: images the renderer keeps for the toolkit, and the changes of
// one frame (TexturesDelta) that the renderer applies before painting.
//
// A texture is created through the context's TextureManager and lives as
// long as a TextureHandle to it: the last handle's destruction queues the
// free, which reaches the renderer with the next frame's delta.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/image.hpp"
#include "gui/mesh.hpp"

namespace gui {

enum class TextureFilter : std::uint8_t { Nearest = 0, Linear = 1 };

struct TextureOptions {
  TextureFilter magnification = TextureFilter::Linear;
  TextureFilter minification = TextureFilter::Linear;
  constexpr bool operator==(const TextureOptions&) const = default;
  static constexpr TextureOptions linear() { return {}; }
  static constexpr TextureOptions nearest() { return {TextureFilter::Nearest, TextureFilter::Nearest}; }
};

// ImageDelta: a whole new image (no position) or a patch at (x, y).
struct ImageDelta {
  std::shared_ptr<const ColorImage> image;
  TextureOptions options;
  std::optional<std::array<std::size_t, 2>> pos;
  bool is_whole() const { return !pos.has_value(); }
};

// TexturesDelta: in order, the updates to apply, then the ids to free once
// the frame has been painted.
struct TexturesDelta {
  std::vector<std::pair<TextureId, ImageDelta>> set;
  std::vector<TextureId> free;
  bool empty() const { return set.empty() && free.empty(); }
  void append(TexturesDelta&& later);
  void clear() { set.clear(); free.clear(); }
};

// TextureManager: the textures of one context. Thread-safe: handles may be
// dropped and images replaced from any thread.
class TextureManager {
 public:
  struct Meta {
    std::string name;
    std::array<std::size_t, 2> size{};
    TextureOptions options;
    std::size_t retain_count = 0;
  };

  // alloc registers a new texture with a fresh process-wide id.
  TextureId alloc(std::string name, std::shared_ptr<const ColorImage> image, TextureOptions options);
  // set replaces the whole image or patches part of it. An unknown id is
  // ignored.
  void set(TextureId id, ImageDelta delta);
  // free forgets the texture; the renderer deletes it after the next frame.
  void free(TextureId id);
  std::optional<Meta> meta(TextureId id) const;
  std::size_t count() const;
  // take_delta hands over everything changed since the last call.
  TexturesDelta take_delta();
  // take_sets hands over the updates only, leaving the frees for the next
  // take_delta (a second window painting through the same renderer).
  TexturesDelta take_sets();

 private:
  mutable std::mutex mutex_;
  std::map<TextureId, Meta> metas_;
  TexturesDelta delta_;
};

// TextureHandle: shared ownership of one texture; the texture is freed when
// the last copy goes.
class TextureHandle {
 public:
  TextureHandle() = default;
  TextureHandle(std::shared_ptr<TextureManager> manager, TextureId id);
  TextureId id() const { return inner_ ? inner_->id : TextureId{}; }
  bool valid() const { return inner_ != nullptr; }
  std::array<std::size_t, 2> size() const;
  Vec2 size_vec2() const { auto s = size(); return {float(s[0]), float(s[1])}; }
  // set replaces the whole image; set_partial patches the rectangle at pos.
  void set(ColorImage image, TextureOptions options = {});
  void set_partial(std::array<std::size_t, 2> pos, ColorImage image, TextureOptions options = {});
  long use_count() const { return inner_.use_count(); }

 private:
  struct Inner {
    std::shared_ptr<TextureManager> manager;
    TextureId id;
    Inner(std::shared_ptr<TextureManager> m, TextureId i) : manager(std::move(m)), id(i) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    ~Inner();
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace gui
