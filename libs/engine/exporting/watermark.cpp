// Watermark drawing: the mark's size, place and turn, the passes of a text
// (shadow, then text), the logo and its cache, and the blend into 8-bit,
// 16-bit and float pictures.
#include "engine/exporting/watermark.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>

#include "base/log.hpp"
#include "catalog/path_text.hpp"
#include "codecs/codecs.hpp"
#include "engine/files/regular.hpp"
#include "engine/exporting/run.hpp"
#include "raster/resample.hpp"

namespace engine::exports {
namespace {

using pipeline::output::OutputSpace;

// to_index: a pixel coordinate truncated toward zero (not a number is 0,
// values beyond the 32-bit range saturate); none when outside 0 … limit − 1.
std::optional<std::uint64_t> to_index(double v, std::uint64_t limit) {
  // Conversion of a NaN or an out-of-range double to an integer is undefined in C++, so both are
  // dealt with before the cast below.
  if (std::isnan(v)) v = 0;
  v = std::clamp(std::trunc(v), static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                 static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  // Truncation comes first, so with a limit of 100 a value of -0.4 becomes column 0, -1.0 gives
  // none, 99.9 gives 99 and 100.0 gives none.
  if (v < 0 || v >= static_cast<double>(limit)) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The turns run clockwise with y pointing down. Values other than 90, 180 and 270 leave the mark
// upright.
int quarter_turns(std::uint16_t rotation) {
  switch (rotation) {
    case 90: return 1;
    case 180: return 2;
    case 270: return 3;
    default: return 0;
  }
}

// anchor_origin: the top-left corner of a w × h box placed in a picture.
std::pair<double, double> anchor_origin(Anchor anchor, double pw, double ph, double w, double h, double ix, double iy) {
  // The two switches settle the axes apart from each other, and an inset counts only on an axis
  // that is not centred. With pw 1000, w 200 and ix 30, x is 30 at the left, 400 in the middle and
  // 770 at the right. A box larger than the picture can give a negative corner, which the callers
  // have to handle.
  double x = 0, y = 0;
  switch (anchor) {
    case Anchor::TopLeft:
    case Anchor::Left:
    case Anchor::BottomLeft: x = ix; break;
    case Anchor::Top:
    case Anchor::Center:
    case Anchor::Bottom: x = (pw - w) / 2; break;
    case Anchor::TopRight:
    case Anchor::Right:
    case Anchor::BottomRight: x = pw - ix - w; break;
  }
  switch (anchor) {
    case Anchor::TopLeft:
    case Anchor::Top:
    case Anchor::TopRight: y = iy; break;
    case Anchor::Left:
    case Anchor::Center:
    case Anchor::Right: y = (ph - h) / 2; break;
    case Anchor::BottomLeft:
    case Anchor::Bottom:
    case Anchor::BottomRight: y = ph - iy - h; break;
  }
  return {x, y};
}

// Both axes measure against the short edge, so equal fractions give equal distances: 0.05 of 2000
// is 100 pixels, and 0.9 is held at 0.4, which is 800.
double inset(float v, double short_edge) { return std::clamp(static_cast<double>(v), 0.0, 0.4) * short_edge; }


// Halves go away from zero whatever the current rounding mode is: 2.5 becomes 3.
float round_half_away(float v) { return std::round(v); }

// An entry is valid for one path at one modification time. The pixels are const and shared, so
// dropping an entry does not free an image that a drawing thread still holds.
struct Logo {
  std::string path;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::shared_ptr<const raster::Image<raster::Rgba8>> image;
};

// Guards g_logos and g_refused. It is not recursive, and cached_logo takes it itself, so that
// function must be called without it held.
std::mutex g_logo_mutex;
std::list<Logo> g_logos;  // most recently used first
// Refused: a logo file that did not decode, by its version: a file that
// takes its decoder long to refuse (a picture of thousands of scans) is
// not decoded again by every export worker and each opening of the export
// dialog until it changes.
struct Refused {
  std::string path;
  std::int64_t sec = 0, nsec = 0;
  // The size is compared besides the time, so a file rewritten under the same timestamp but with
  // another length is tried again.
  std::uint64_t size = 0;
  std::string why;
};
std::list<Refused> g_refused;  // under g_logo_mutex, most recent first
// Atomic because it is read and raised without the cache's lock.
std::atomic<std::uint64_t> g_logo_decodes{0};

}  // namespace

// ---- text

float watermark_text_px(const Watermark& w, std::uint64_t short_edge, float scale) {
  // The size is a fraction of the short edge: 0.03 of 2000 gives 60 pixels.
  float px = static_cast<float>(std::clamp(static_cast<double>(w.size), 0.005, 0.5) * static_cast<double>(short_edge));
  // The smallest size shrinks with the scale, so a preview keeps the export's proportions. At size
  // 0.005 an 800-pixel edge gives 4, raised to 6; its 200-pixel preview at scale 0.25 gives 1,
  // raised to 1.5.
  const float least = 6.0f * scale;
  if (!std::isnan(least)) px = std::max(px, least);
  return px;
}

// Walks the glyph cells and hands each visible one to `plot`. The same pixel can come more than
// once, from the shadow and the text or from overlapping glyphs, so `plot` has to blend onto what
// is already there, in call order.
void watermark_coverage(const Watermark& w, std::uint64_t width, std::uint64_t height, float scale,
                        const WatermarkPlot& plot) {
  if (width == 0 || height == 0) return;
  const std::string_view text = trim_space(w.text);
  if (text.empty()) return;
  WatermarkFonts fonts;
  if (fonts.empty()) return;
  const double short_edge = static_cast<double>(std::min(width, height));
  const float px = watermark_text_px(w, std::min(width, height), scale);
  const TextBlock block = layout_watermark_text(text, w.vertical, px, fonts);
  const int q = quarter_turns(w.rotation);
  const double bw = block.width, bh = block.height;
  // A quarter turn swaps the sides, and the anchor has to work on the box as it will appear.
  const double tw = (q % 2 == 0) ? bw : bh, th = (q % 2 == 0) ? bh : bw;
  const auto [bx, by] = anchor_origin(w.anchor, static_cast<double>(width), static_cast<double>(height), tw, th,
                                      inset(w.inset_x, short_edge), inset(w.inset_y, short_edge));
  const float opacity = std::clamp(w.opacity, 0.0f, 1.0f);
  struct Pass {
    double offset;
    std::array<std::uint8_t, 3> colour;
    float strength;
  };
  std::vector<Pass> passes;
  // The shadow lies 5% of the text size away, but at least one export pixel: 60 pixels give 3,
  // while 12 give 0.6, raised to 1 at scale 1. It is queued first so that the text covers it.
  if (w.shadow) passes.push_back({std::max(0.05 * px, static_cast<double>(scale)), {0, 0, 0}, 0.45f});
  passes.push_back({0.0, w.color, 1.0f});
  // Rasterise each glyph once; every pass reuses its grid.
  std::vector<std::optional<CoverageGrid>> grids;
  grids.reserve(block.glyphs.size());
  // A glyph with an unknown font index still gets an empty entry, because grids and block.glyphs
  // are read with the same index.
  for (const auto& g : block.glyphs) grids.push_back(g.font < fonts.size() ? fonts.coverage(g) : std::nullopt);
  for (const Pass& pass : passes) {
    for (std::size_t i = 0; i < block.glyphs.size(); ++i) {
      const auto& grid = grids[i];
      if (!grid) continue;
      const auto& pivot = block.glyphs[i].pivot;
      for (std::uint32_t gy = 0; gy < grid->height; ++gy) {
        for (std::uint32_t gx = 0; gx < grid->width; ++gx) {
          const float cov = grid->at(gx, gy);
          const float k = std::clamp(pass.strength * opacity * cov, 0.0f, 1.0f);
          // Cells outside the outline keep a rounding residue of the
          // accumulated area; they are not drawn.
          if (!(k > 1e-6f)) continue;
          double x = static_cast<double>(grid->left + gx), y = static_cast<double>(grid->top + gy);
          if (pivot) {
            // A glyph with a pivot is first turned a quarter clockwise about it, within the
            // unturned block: with the pivot at (10, 20), cell (13, 20) moves to (10, 23).
            const double px0 = pivot->first, py0 = pivot->second;
            const double nx = px0 - (y - py0), ny = py0 + (x - px0);
            x = nx;
            y = ny;
          }
          double tx = x, ty = y;
          // Now the whole block turns. The minus one maps the last cell to index 0: in a 100 × 20
          // block, case 1 sends (0, 0) to (19, 0) and (99, 19) to (0, 99).
          switch (q) {
            case 1: tx = bh - 1 - y; ty = x; break;
            case 2: tx = bw - 1 - x; ty = bh - 1 - y; break;
            case 3: tx = y; ty = bw - 1 - x; break;
            default: break;
          }
          // The offset is added after the turn, so the shadow falls to the lower right at every
          // rotation. Cells beyond the picture are dropped, not moved to its edge.
          const auto cx = to_index(bx + pass.offset + tx, width);
          const auto cy = to_index(by + pass.offset + ty, height);
          if (!cx || !cy) continue;
          plot(*cx, *cy, pass.colour, k);
        }
      }
    }
  }
}

// ---- logo

namespace {

// The limit is spelled out as fixed text, so a change of kMaxLogoBytes needs a change here too.
std::string logo_too_large(std::uint64_t) { return "larger than 64 MB, too large for a watermark graphic"; }
constexpr regular::NamedKind kLogoFile{kMaxLogoBytes, logo_too_large};

// cached_logo: the cache's logo of `path` when it was decoded from the file
// as it was at `sec`.`nsec` (moved to the front), else none. Takes the
// cache's lock, which is held only while the list is looked at or changed.
std::shared_ptr<const raster::Image<raster::Rgba8>> cached_logo(const std::string& path, std::int64_t sec,
                                                                std::int64_t nsec) {
  std::lock_guard lock(g_logo_mutex);
  for (auto it = g_logos.begin(); it != g_logos.end(); ++it) {
    if (it->path != path) continue;
    // A path has at most one entry, since read_watermark_logo erases the old one before it adds
    // another. An entry with a different time therefore ends the search.
    if (it->sec != sec || it->nsec != nsec) return nullptr;
    // Splicing relinks the node without copying it, and afterwards the hit is the front entry.
    g_logos.splice(g_logos.begin(), g_logos, it);
    return g_logos.front().image;
  }
  return nullptr;
}

// logo_time: the modification time of the file at `path` (a look at the
// name, which opens nothing).
std::optional<std::pair<std::int64_t, std::int64_t>> logo_time(const std::string& path) {
  struct stat st{};
  if (::stat(catalog::native_path(path).c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

// Looks in the cache, then opens the file, looks again, asks the refusals, and only then reads and
// decodes. Locks are taken in one order, `loading` before g_logo_mutex; the reverse order
// elsewhere could deadlock.
std::expected<std::shared_ptr<const raster::Image<raster::Rgba8>>, std::string> read_watermark_logo(
    std::string_view path_text) {
  const std::string path(path_text);
  // A hit here needs neither the loading lock nor an open. If the time can't be had, the open
  // below supplies the error message.
  if (const auto time = logo_time(path))
    if (auto image = cached_logo(path, time->first, time->second)) return image;
  // One logo read at a time, so that workers asking for it together decode
  // it once; the cache itself stays free for the window meanwhile.
  static std::mutex loading;
  // Held until the function returns, decode included, so a waiting thread finds the finished logo
  // at the second look.
  std::lock_guard load(loading);
  auto file = regular::open_named(path, kLogoFile);
  if (!file) return std::unexpected(file.error().message());
  // The time is taken from the open descriptor, so it belongs to the file whose bytes are read
  // even if the name was given to another file since the first look.
  struct stat st{};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(path + ": " + std::strerror(errno));
  const std::int64_t sec = st.st_mtim.tv_sec, nsec = st.st_mtim.tv_nsec;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Another thread may have stored this logo while this one waited for the lock.
  if (auto image = cached_logo(path, sec, nsec)) return image;
  {
    // The block ends the cache lock before the slow read and decode.
    std::lock_guard lock(g_logo_mutex);
    for (const Refused& r : g_refused)
      if (r.path == path && r.sec == sec && r.nsec == nsec && r.size == size) return std::unexpected(r.why);
  }
  // The file's bytes and their decode are held inside the memory budget.
  auto bytes = regular::read_reserved(*file);
  // A failed read is not remembered as a refusal, so the next call tries again.
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto decoded = codecs::decode(bytes->bytes, codecs::DecodeOptions{});
  if (!decoded) {
    std::string why = path + ": " + decoded.error().message();
    // A cancelled decode says nothing of the file.
    if (decoded.error().kind() != codecs::Error::Kind::Cancelled) {
      std::lock_guard lock(g_logo_mutex);
      // Removing the path's older refusal keeps one per path, so a file that changes often can't
      // push the others out.
      std::erase_if(g_refused, [&](const Refused& r) { return r.path == path; });
      g_refused.push_front({path, sec, nsec, size, why});
      while (g_refused.size() > kLogoCacheSize) g_refused.pop_back();
    }
    return std::unexpected(std::move(why));
  }
  // Counts successful decodes; cache hits and refusals leave it alone. Relaxed order is enough
  // because no other data depends on the count.
  g_logo_decodes.fetch_add(1, std::memory_order_relaxed);
  // The conversion to 8-bit sRGB happens before the cache lock is taken, so lookups don't wait for
  // it.
  auto image = std::make_shared<const raster::Image<raster::Rgba8>>(decoded->to_srgb8());
  std::lock_guard lock(g_logo_mutex);
  // Drops the version decoded from an earlier state of the file, which keeps the single entry per
  // path that cached_logo counts on.
  std::erase_if(g_logos, [&](const Logo& l) { return l.path == path; });
  g_logos.push_front({path, sec, nsec, image});
  while (g_logos.size() > kLogoCacheSize) g_logos.pop_back();
  return image;
}

// For callers that need no reason: a failure becomes a null pointer.
std::shared_ptr<const raster::Image<raster::Rgba8>> watermark_logo(std::string_view path) {
  auto logo = read_watermark_logo(path);
  return logo ? std::move(*logo) : nullptr;
}

// Costs one look at the file's time and does not decode. Null means not cached, changed since it
// was cached, or not found.
std::shared_ptr<const raster::Image<raster::Rgba8>> watermark_logo_cached(std::string_view path_text) {
  const std::string path(path_text);
  const auto time = logo_time(path);
  return time ? cached_logo(path, time->first, time->second) : nullptr;
}

std::uint64_t watermark_logo_decodes() { return g_logo_decodes.load(std::memory_order_relaxed); }

std::string logo_refusal(std::string_view why) {
  std::string out(kLogoRefused);
  // kLogoRefused has to contain "{}": without it find returns npos and replace throws
  // std::out_of_range. Only the first pair is filled.
  out.replace(out.find("{}"), 2, why);
  return out;
}

// Opens the file under the same size limit as the real read but decodes nothing, so a file that is
// no picture can pass here and still fail in ready_watermark. A mark without a graphic succeeds.
std::expected<void, std::string> check_watermark_file(const Watermark& w) {
  const std::string path(trim_space(w.image));
  if (path.empty()) return {};
  auto file = regular::open_named(path, kLogoFile);
  if (!file) return std::unexpected(logo_refusal(file.error().message()));
  return {};
}

std::expected<void, std::string> ready_watermark(const Watermark& w) {
  const std::string_view path = trim_space(w.image);
  if (path.empty()) return {};
  // A success also leaves the logo in the cache, where the drawing that follows can find it.
  auto logo = read_watermark_logo(path);
  if (!logo) return std::unexpected(logo_refusal(logo.error()));
  return {};
}

std::expected<void, std::string> logo_coverage(const Watermark& w, std::uint64_t width, std::uint64_t height,
                                               const WatermarkPlot& plot, LogoRead read) {
  if (width == 0 || height == 0) return {};
  const std::string_view path = trim_space(w.image);
  std::shared_ptr<const raster::Image<raster::Rgba8>> logo;
  if (read == LogoRead::cached) {
    logo = watermark_logo_cached(path);
    // Counts as success with nothing drawn, so the caller can't tell it from a drawn mark by the
    // result.
    if (!logo) return {};  // not read yet: the caller has it read elsewhere
  } else {
    auto loaded = read_watermark_logo(path);
    if (!loaded) {
      base::log::warn("engine::export", "watermark: can't read " + w.image + ": " + loaded.error());
      return std::unexpected(std::move(loaded.error()));
    }
    logo = std::move(*loaded);
  }
  if (logo->width == 0 || logo->height == 0) return {};
  // The logo is measured against the picture's width, not its short edge: 0.15 of 4000 is 600
  // pixels.
  const double fw = std::clamp(static_cast<double>(w.image_width), 0.01, 1.0) * static_cast<double>(width);
  const auto tw = static_cast<std::uint64_t>(std::clamp(std::round(fw), 1.0, static_cast<double>(width)));
  // The height follows from the rounded width, so a 300 × 100 logo at 600 wide becomes 200 high.
  // Rounding can't bring it below one row.
  const double fh = static_cast<double>(logo->height) * static_cast<double>(tw) / static_cast<double>(logo->width);
  const auto th = static_cast<std::uint64_t>(std::clamp(std::round(fh), 1.0, static_cast<double>(height)));
  // Colours are multiplied by their alpha before resizing, otherwise the hidden colour of
  // transparent pixels would bleed into the edges. A value of 200 at alpha 128 is stored as about
  // 100.4 with a = 0.502.
  auto pre = raster::Image<raster::Rgba>::uninitialized(logo->width, logo->height);
  for (std::size_t i = 0; i < logo->pixels.size(); ++i) {
    const auto& p = logo->pixels[i];
    const float a = static_cast<float>(p[3]) / 255.0f;
    pre.pixels[i] = {p[0] * a, p[1] * a, p[2] * a, a};
  }
  auto sized = raster::resample::resize(pre, tw, th, raster::resample::Kernel::Mitchell);
  if (!sized) return std::unexpected(std::string(path) + ": " + sized.error().message());
  const int q = quarter_turns(w.rotation);
  // Sides as they appear after the turn, used for placing only; tw and th stay the unturned sides
  // that the loops walk.
  const double bw = (q % 2 == 0) ? static_cast<double>(tw) : static_cast<double>(th);
  const double bh = (q % 2 == 0) ? static_cast<double>(th) : static_cast<double>(tw);
  const double short_edge = static_cast<double>(std::min(width, height));
  const auto [fx, fy] = anchor_origin(w.anchor, static_cast<double>(width), static_cast<double>(height), bw, bh,
                                      inset(w.inset_x, short_edge), inset(w.inset_y, short_edge));
  // A negative corner is moved to 0, so an oversized logo starts at the picture's edge and is cut
  // at the right or bottom.
  const auto x0 = static_cast<std::int64_t>(std::max(0.0, std::trunc(fx)));
  const auto y0 = static_cast<std::int64_t>(std::max(0.0, std::trunc(fy)));
  const float opacity = std::clamp(w.opacity, 0.0f, 1.0f);
  // Without a chosen space the colours are taken as sRGB.
  const OutputSpace space = w.output_space == kNoSpace ? OutputSpace::Srgb : static_cast<OutputSpace>(w.output_space);
  const auto itw = static_cast<std::int64_t>(tw), ith = static_cast<std::int64_t>(th);
  for (std::int64_t j = 0; j < ith; ++j) {
    for (std::int64_t i = 0; i < itw; ++i) {
      std::int64_t bx = i, by = j;
      // The same clockwise turns as for text, from the unturned sides.
      switch (q) {
        case 1: bx = ith - 1 - j; by = i; break;
        case 2: bx = itw - 1 - i; by = ith - 1 - j; break;
        case 3: bx = j; by = itw - 1 - i; break;
        default: break;
      }
      const std::int64_t x = x0 + bx, y = y0 + by;
      if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(width) || y >= static_cast<std::int64_t>(height)) continue;
      const auto& p = sized->pixels[static_cast<std::size_t>(j * itw + i)];
      // The Mitchell kernel has negative lobes, so resized values can overshoot their range. Alpha
      // is limited here and the colour after the division.
      const float a = std::clamp(p[3], 0.0f, 1.0f);
      if (a <= 0.0001f) continue;
      // Undoes the multiplication by alpha: 100.4 / 0.502 gives 200 again. Nearly transparent
      // pixels were skipped above, which also keeps the divisor away from zero.
      std::array<std::uint8_t, 3> c{};
      for (int ch = 0; ch < 3; ++ch)
        c[ch] = static_cast<std::uint8_t>(std::clamp(round_half_away(p[ch] / a), 0.0f, 255.0f));
      plot(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), srgb8_in(space, c), a * opacity);
    }
  }
  return {};
}

// ---- drawing

void blend_pixel(raster::Rgba8& p, std::array<std::uint8_t, 3> c, float k) {
  // Moves each colour the share k towards the mark: 100 towards 200 at k 0.25 gives 125. The
  // picture's own alpha, p[3], is left as it is.
  for (int ch = 0; ch < 3; ++ch) {
    const float d = p[ch];
    p[ch] = static_cast<std::uint8_t>(std::clamp(round_half_away(d + (static_cast<float>(c[ch]) - d) * k), 0.0f, 255.0f));
  }
}

void blend_pixel(std::uint16_t* rgb, std::array<std::uint8_t, 3> c, float k) {
  for (int ch = 0; ch < 3; ++ch) {
    const float d = rgb[ch];
    // The factor 257 stretches 8 bits exactly over 16, as 255 × 257 = 65535; 200 becomes 51400.
    const float v = d + (static_cast<float>(c[ch]) * 257.0f - d) * k;
    rgb[ch] = static_cast<std::uint16_t>(std::clamp(round_half_away(v), 0.0f, 65535.0f));
  }
}

void blend_pixel(float* rgb, std::array<std::uint8_t, 3> c, float k, pipeline::output::OutputTrc trc) {
  for (int ch = 0; ch < 3; ++ch) {
    // The mark's colour is decoded through the curve first, so `rgb` must hold decoded values too.
    // The result is not clamped, so picture values above 1 are kept in the mix.
    const float target = trc.decode(static_cast<float>(c[ch]) / 255.0f);
    rgb[ch] = rgb[ch] + (target - rgb[ch]) * k;
  }
}

namespace {

// A graphic takes precedence: once w.image is set the text is not drawn, even when the logo fails
// or is not cached yet. The scale goes to the text alone, since the logo's size follows from the
// picture's width.
std::expected<void, std::string> cover(const Watermark& w, std::uint64_t width, std::uint64_t height, float scale,
                                       const WatermarkPlot& plot, LogoRead read = LogoRead::load) {
  if (width == 0 || height == 0) return {};
  if (!trim_space(w.image).empty()) return logo_coverage(w, width, height, plot, read);
  if (!trim_space(w.text).empty()) watermark_coverage(w, width, height, scale, plot);
  return {};
}

}  // namespace

std::expected<void, std::string> blend_watermark(raster::Image<raster::Rgba8>& picture, const Watermark& w,
                                                 float scale, LogoRead read) {
  const std::uint64_t width = picture.width;
  // A buffer shorter than its stated size is left undrawn and reported as success; the index y *
  // width + x below relies on this test.
  if (picture.pixels.size() < width * picture.height) return {};
  return cover(
      w, width, picture.height, scale,
      [&](std::uint64_t x, std::uint64_t y, std::array<std::uint8_t, 3> c, float k) {
        blend_pixel(picture.pixels[y * width + x], c, k);
      },
      read);
}

std::expected<void, std::string> draw_watermark_deep(pipeline::output::DeepImage& picture, const Watermark& w) {
  const std::uint64_t width = picture.width, height = picture.height;
  const auto trc = pipeline::output::OutputTrc::of(picture.space);
  return std::visit(
      [&](auto& samples) -> std::expected<void, std::string> {
        using T = typename std::remove_cvref_t<decltype(samples)>::value_type;
        // Samples lie interleaved, three to a pixel, with no alpha.
        if (samples.size() < width * height * 3) return {};
        // The colour's linear value, kept while the colour stays the same.
        std::array<std::uint8_t, 3> last{};
        // Starts as the decoded value of black to match `last`, which starts as zeros; otherwise a
        // first black pixel, such as a shadow's, would use a wrong value.
        std::array<float, 3> linear{trc.decode(0.0f), trc.decode(0.0f), trc.decode(0.0f)};
        // The deep picture is the export itself, hence scale 1, and the logo is loaded if it is
        // not cached.
        return cover(w, width, height, 1.0f, [&](std::uint64_t x, std::uint64_t y, std::array<std::uint8_t, 3> c, float k) {
          T* p = samples.data() + (y * width + x) * 3;
          if constexpr (std::is_same_v<T, float>) {
            // A text pass has a single colour, so the curve is evaluated once per pass instead of
            // once per pixel.
            if (c != last) {
              for (int ch = 0; ch < 3; ++ch) linear[ch] = trc.decode(static_cast<float>(c[ch]) / 255.0f);
              last = c;
            }
            // The same mix as the float blend_pixel, with the decoded colour reused.
            for (int ch = 0; ch < 3; ++ch) p[ch] = p[ch] + (linear[ch] - p[ch]) * k;
          } else {
            blend_pixel(p, c, k);
          }
        });
      },
      picture.pixels);
}

std::expected<void, std::string> draw_watermark_preview(raster::Image<raster::Rgba8>& preview, const Watermark& w,
                                                        std::uint32_t export_short_edge, LogoRead read) {
  // The ratio of the short edges: a 500-pixel preview of a 2000-pixel export gives 0.25, which
  // shrinks the text's smallest size and shadow distance alike. An export edge of 0 gives 1 and
  // avoids the division.
  const float scale = export_short_edge == 0
                          ? 1.0f
                          : static_cast<float>(std::min(preview.width, preview.height)) / static_cast<float>(export_short_edge);
  return blend_watermark(preview, w, scale, read);
}

}  // namespace engine::exports
