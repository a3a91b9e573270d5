/*
 * Builds the descriptions of font files and fallback families, and packs glyph images into one
 * texture that grows downwards. The atlas is a stack of full-width slabs, each with its own
 * rectangle packer, and new rectangles go into the last one. A caller reserves a place with
 * allocate and fills it with write, which widens a single dirty rectangle. take_delta then turns
 * that rectangle, or the whole image after growth, into a texture update and resets the record, so
 * each change is handed out once.
 */
#include "gui/fonts.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>

#define STB_RECT_PACK_IMPLEMENTATION
#define STBRP_STATIC
#include <stb/stb_rect_pack.h>

#include "base/font_files.hpp"
#include "builtin_fonts/inter.hpp"

namespace gui {

// Leaves owner empty, so the bytes must outlive every copy of the result.
FontData FontData::from_static(std::span<const std::uint8_t> bytes, std::uint32_t index) {
  FontData d;
  d.data = bytes.data();
  d.size = bytes.size();
  d.index = index;
  return d;
}

FontData FontData::from_owned(std::vector<std::uint8_t> bytes, std::uint32_t index) {
  // The vector lives behind a shared pointer, so the address in data stays valid however often the
  // FontData is copied. Both data and size must be read before owner is moved away.
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  FontData d;
  d.data = owner->data();
  d.size = owner->size();
  d.owner = std::move(owner);
  d.index = index;
  return d;
}

std::optional<FontData> FontData::from_file(const std::filesystem::path& path, std::uint32_t index) {
  // Opening at the end makes tellg give the file size. A failed tellg gives -1, which the size
  // check turns away together with empty files.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  auto size = static_cast<std::streamoff>(in.tellg());
  // Font files beyond 256 MB are not fonts this program reads.
  if (size <= 0 || size > (std::streamoff(1) << 28)) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return from_owned(std::move(bytes), index);
}

FontData FontData::with_axis(std::string tag, float value) const {
  FontData d = *this;
  d.axes.emplace_back(std::move(tag), value);
  return d;
}

FontDefinitions FontDefinitions::empty() {
  FontDefinitions d;
  d.families[std::string(PROPORTIONAL)] = {};
  d.families[std::string(MONOSPACE)] = {};
  return d;
}

FontDefinitions FontDefinitions::default_fonts() {
  FontDefinitions d;
  d.font_data["Inter"] = FontData::from_static(builtin_fonts::inter_regular());
  d.font_data["Inter-SemiBold"] = FontData::from_static(builtin_fonts::inter_semibold());
  // The fallback faces are the installed files of fonts-dejavu-core and
  // fonts-noto-color-emoji; a face whose file is missing is left out.
  struct Installed {
    const char* name;
    const char* file;
    const char* package_dir;
  };
  static constexpr Installed kInstalled[] = {
      {"DejaVu Sans", "DejaVuSans.ttf", "truetype/dejavu"},
      {"DejaVu Sans Mono", "DejaVuSansMono.ttf", "truetype/dejavu"},
      {"Noto Color Emoji", "NotoColorEmoji.ttf", "truetype/noto"},
  };
  for (const Installed& f : kInstalled) {
    if (auto file = base::font_files::open(f.file, f.package_dir))
      d.font_data[f.name] = FontData::from_static(file->bytes);
  }
  // Keeps the given order and drops names without font data, so it has to run after the loading
  // above. Without DejaVu Sans Mono, for example, the monospace family starts with Inter.
  auto family = [&](std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names)
      if (d.font_data.contains(n)) out.emplace_back(n);
    return out;
  };
  d.families[std::string(PROPORTIONAL)] = family({"Inter", "DejaVu Sans", "Noto Color Emoji"});
  d.families[std::string(MONOSPACE)] = family({"DejaVu Sans Mono", "Inter", "DejaVu Sans", "Noto Color Emoji"});
  d.families["semibold"] = family({"Inter-SemiBold", "DejaVu Sans", "Noto Color Emoji"});
  return d;
}

// ---------------------------------------------------------------------------
// Atlas

struct FontAtlas::Slab {
  std::size_t y0 = 0, height = 0;
  stbrp_context ctx{};
  // The packer keeps pointers into nodes and into ctx itself, so a Slab must stay at one address;
  // that is why slabs are held by unique_ptr. One node per texel of width is enough for the packer
  // never to run out.
  std::vector<stbrp_node> nodes;
  Slab(std::size_t width, std::size_t y, std::size_t h) : y0(y), height(h), nodes(width) {
    stbrp_init_target(&ctx, static_cast<int>(width), static_cast<int>(h), nodes.data(), static_cast<int>(nodes.size()));
  }
};

FontAtlas::FontAtlas(std::size_t width, std::size_t max_height)
    : image_(width, std::min<std::size_t>(256, max_height)), max_height_(max_height) {
  slabs_.push_back(std::make_unique<Slab>(image_.width, 0, image_.height));
  // The white block sampled by untextured shapes: 3 × 3 so that linear
  // filtering at the centre texel reads white only.
  auto pos = allocate(3, 3);
  if (pos) write((*pos)[0], (*pos)[1], ColorImage(3, 3, colors::WHITE));
}

FontAtlas::~FontAtlas() = default;

Pos2 FontAtlas::white_uv() const {
  // Texel 1 has its centre at 1.5. The result depends on the height, so it changes when the atlas
  // grows.
  return {1.5f / static_cast<float>(image_.width), 1.5f / static_cast<float>(image_.height)};
}

void FontAtlas::grow() {
  std::size_t old_h = image_.height;
  std::size_t new_h = std::min(old_h * 2, max_height_);
  // The width stays the same, so the existing rows keep their places in the pixel array. Growing
  // from 256 to 512 rows adds a slab with y0 = 256 and height 256.
  image_.pixels.resize(image_.width * new_h);
  image_.height = new_h;
  slabs_.push_back(std::make_unique<Slab>(image_.width, old_h, new_h - old_h));
  whole_dirty_ = true;
  ++growths_;
}

std::optional<std::array<std::size_t, 2>> FontAtlas::allocate(std::size_t w, std::size_t h) {
  // An empty glyph, such as a space, succeeds without taking room.
  if (w == 0 || h == 0) return std::array<std::size_t, 2>{0, 0};
  if (w + 1 > image_.width || h + 1 > max_height_) return std::nullopt;
  for (;;) {
    Slab& s = *slabs_.back();
    stbrp_rect r{};
    r.w = static_cast<stbrp_coord>(w + 1);
    r.h = static_cast<stbrp_coord>(h + 1);
    // A rectangle too tall for the slab leads to further growth: with h = 300 and a large enough
    // maximum, heights go 256, 512, 1024, and the 512-row slab takes it.
    if (h + 1 <= s.height && stbrp_pack_rects(&s.ctx, &r, 1) && r.was_packed) {
      return std::array<std::size_t, 2>{static_cast<std::size_t>(r.x), s.y0 + static_cast<std::size_t>(r.y)};
    }
    if (image_.height >= max_height_) return std::nullopt;
    grow();
  }
}

void FontAtlas::write(std::size_t x, std::size_t y, const ColorImage& pixels) {
  // Pixels that would not fit entirely are dropped without a change to the image.
  if (x + pixels.width > image_.width || y + pixels.height > image_.height) return;
  for (std::size_t r = 0; r < pixels.height; ++r) {
    std::memcpy(&image_.pixels[(y + r) * image_.width + x], &pixels.pixels[r * pixels.width], pixels.width * sizeof(Color32));
  }
  dirty_ = dirty_.union_with(Rect::from_min_size(pos2(float(x), float(y)), vec2(float(pixels.width), float(pixels.height))));
}

std::optional<ImageDelta> FontAtlas::take_delta() {
  if (whole_dirty_) {
    whole_dirty_ = false;
    // The full image already contains the pending patches.
    dirty_ = Rect::nothing();
    return ImageDelta{std::make_shared<const ColorImage>(image_), TextureOptions::linear(), std::nullopt};
  }
  if (!dirty_.is_positive()) return std::nullopt;
  // Writes of 8 × 12 at (10, 20) and 6 × 6 at (30, 24) give one patch of 26 × 12 at (10, 20),
  // including the unchanged texels between them.
  auto x0 = static_cast<std::size_t>(dirty_.min.x), y0 = static_cast<std::size_t>(dirty_.min.y);
  auto x1 = static_cast<std::size_t>(dirty_.max.x), y1 = static_cast<std::size_t>(dirty_.max.y);
  dirty_ = Rect::nothing();
  ColorImage patch(x1 - x0, y1 - y0);
  for (std::size_t r = y0; r < y1; ++r) {
    std::memcpy(&patch.pixels[(r - y0) * patch.width], &image_.pixels[r * image_.width + x0], patch.width * sizeof(Color32));
  }
  return ImageDelta{std::make_shared<const ColorImage>(std::move(patch)), TextureOptions::linear(),
                    std::array<std::size_t, 2>{x0, y0}};
}

}  // namespace gui
