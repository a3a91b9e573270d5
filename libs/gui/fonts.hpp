// Fonts: font files, families, and the glyph atlas of one context.
//
// FontDefinitions say which font files exist (by name) and which faces make
// up each family, in fallback order. Fonts loads them (FreeType for
// rasterising, HarfBuzz for shaping), rasterises glyphs on demand at the
// exact pixel size into a growing atlas texture, and lays out text into
// cached Galleys (see text_layout.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/image.hpp"
#include "gui/texture.hpp"
#include "gui/types.hpp"

namespace gui {

// FontData: the bytes of one font file (shared, never copied), the face
// index inside a collection, and variable-axis settings.
struct FontData {
  std::shared_ptr<const void> owner;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint32_t index = 0;
  std::vector<std::pair<std::string, float>> axes;  // "wght" → 600

  static FontData from_static(std::span<const std::uint8_t> bytes, std::uint32_t index = 0);
  static FontData from_owned(std::vector<std::uint8_t> bytes, std::uint32_t index = 0);
  // from_file reads a whole font file; none when it cannot be read.
  static std::optional<FontData> from_file(const std::filesystem::path& path, std::uint32_t index = 0);
  FontData with_axis(std::string tag, float value) const;
};

// Family names: the two standard families; any other name is a family of
// its own ("semibold").
inline constexpr std::string_view PROPORTIONAL = "proportional";
inline constexpr std::string_view MONOSPACE = "monospace";

struct FontId {
  float size = 13.0f;  // points
  std::string family = std::string(PROPORTIONAL);
  bool operator==(const FontId&) const = default;
  static FontId proportional(float size) { return {size, std::string(PROPORTIONAL)}; }
  static FontId monospace(float size) { return {size, std::string(MONOSPACE)}; }
};

struct FontDefinitions {
  std::map<std::string, FontData> font_data;
  std::map<std::string, std::vector<std::string>> families;
  // language: the tag of the language whose words a line too narrow for
  // them breaks with a hyphen ("de", "pt-br"); empty: at any letter.
  std::string language;

  // default_fonts: Inter (regular, in "proportional"), Inter-SemiBold,
  // DejaVu Sans and DejaVu Sans Mono as fallbacks and monospace, and Noto
  // Color Emoji last in every family. Inter is built into the program; the
  // others are the installed font files (base/font_files.hpp), and a face
  // whose file is missing is left out of the families.
  static FontDefinitions default_fonts();
  // empty: no fonts at all (every character draws as a box).
  static FontDefinitions empty();
};

// FontAtlas: one RGBA texture that grows downwards as glyphs are added. A
// glyph keeps its texel rectangle for the atlas' life, so older layouts stay
// valid when it grows. Its top-left corner holds a white block that plain
// shapes sample.
class FontAtlas {
 public:
  FontAtlas(std::size_t width, std::size_t max_height);
  ~FontAtlas();
  FontAtlas(const FontAtlas&) = delete;
  FontAtlas& operator=(const FontAtlas&) = delete;

  // allocate: a free rectangle of w × h texels (with a 1-texel gap), or
  // none when the atlas cannot grow any more.
  std::optional<std::array<std::size_t, 2>> allocate(std::size_t w, std::size_t h);
  // write: copies pixels into the atlas and marks them changed.
  void write(std::size_t x, std::size_t y, const ColorImage& pixels);
  std::array<std::size_t, 2> size() const { return {image_.width, image_.height}; }
  // white_uv: the centre of a white texel, normalised to the current size.
  Pos2 white_uv() const;
  const ColorImage& image() const { return image_; }
  // take_delta: the changes since the last call: the whole image after a
  // resize (or the first time), else one patch covering what changed.
  std::optional<ImageDelta> take_delta();
  std::size_t generation() const { return growths_; }

 private:
  struct Slab;
  void grow();
  ColorImage image_;
  std::size_t max_height_;
  std::vector<std::unique_ptr<Slab>> slabs_;
  bool whole_dirty_ = true;
  Rect dirty_ = Rect::nothing();
  std::size_t growths_ = 0;
};

}  // namespace gui
