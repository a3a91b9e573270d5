#include "codecs/tiff_codec.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "codecs/internal/inflate.hpp"
#include "codecs/internal/text.hpp"
#include "codecs/limits.hpp"

namespace codecs::tiff_codec {
namespace {

constexpr sniff::Format kTiff = sniff::Format::Tiff;
constexpr std::uint64_t kTagLimit = 33'554'432;
constexpr std::uint64_t kIntermediateLimit = 134'217'728;

Error malformed(std::string message) { return Error::malformed(kTiff, std::move(message)); }
Error unsupported(std::string reason) { return Error::unsupported(kTiff, std::move(reason)); }

// ---- libtiff over the bytes in memory

struct Memory {
  Bytes data;
  std::uint64_t pos = 0;
  std::string error;
};

tsize_t read_proc(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (n <= 0 || m->pos >= m->data.size()) return 0;
  const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->data.size() - m->pos);
  std::memcpy(buf, m->data.data() + m->pos, take);
  m->pos += take;
  return static_cast<tsize_t>(take);
}
tsize_t write_proc(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  if (whence == SEEK_END) base = m->data.size();
  std::uint64_t to = 0;
  if (__builtin_add_overflow(base, off, &to)) return static_cast<toff_t>(-1);
  m->pos = to;
  return to;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Memory*>(h)->data.size(); }
int map_proc(thandle_t h, tdata_t* base, toff_t* size) {
  auto* m = static_cast<Memory*>(h);
  *base = const_cast<std::uint8_t*>(m->data.data());
  *size = m->data.size();
  return 1;
}
void unmap_proc(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* m = static_cast<Memory*>(user);
  if (m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->error = buf;
  }
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using Handle = std::unique_ptr<TIFF, Closer>;

// Opened: a libtiff handle over the bytes, with its error text.
struct Opened {
  std::unique_ptr<Memory> memory;
  Handle tif;
  Error err() const { return malformed(memory->error.empty() ? "unreadable TIFF" : memory->error); }
};

std::expected<Opened, Error> open(Bytes data) {
  auto memory = std::make_unique<Memory>();
  memory->data = data;
  Opened o{std::move(memory), nullptr};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kIntermediateLimit));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, o.memory.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, o.memory.get());
  o.tif.reset(TIFFClientOpenExt("memory", "r", o.memory.get(), read_proc, write_proc, seek_proc, close_proc,
                                size_proc, map_proc, unmap_proc, options.get()));
  if (!o.tif) return std::unexpected(o.err());
  return o;
}

// ---- the colour layout

enum class Layout { Gray, Rgb, Palette, GrayAlpha, RgbAlpha, Cmyk, CmykAlpha, YCbCr, Lab, Multiband };

struct Shape {
  Layout layout = Layout::Gray;
  std::uint32_t spp = 1;     // samples per pixel in the data
  std::uint32_t colour = 1;  // colour samples
  convert::ColorModel model = convert::ColorModel::Gray;
  std::uint16_t bits = 1;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
};

template <class T>
std::optional<T> field(TIFF* tif, ttag_t tag) {
  T v{};
  if (TIFFGetField(tif, tag, &v) != 1) return std::nullopt;
  return v;
}

std::expected<Shape, Error> shape(TIFF* tif, const Opened& o) {
  Shape s;
  std::uint16_t spp16 = 1;
  if (TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp16) == 1) s.spp = spp16;
  if (TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s.bits) != 1) return std::unexpected(o.err());
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &s.format);
  auto photometric = field<std::uint16_t>(tif, TIFFTAG_PHOTOMETRIC);
  s.photometric = photometric.value_or(s.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  auto multiband = [&] {
    s.layout = Layout::Multiband;
    s.colour = s.spp >= 3 ? 3 : 1;
    s.model = s.spp >= 3 ? convert::ColorModel::Rgb : convert::ColorModel::Gray;
  };
  auto set = [&](Layout l, std::uint32_t colour, convert::ColorModel m) {
    s.layout = l;
    s.colour = colour;
    s.model = m;
  };
  switch (s.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      if (s.spp == 1) set(Layout::Gray, 1, convert::ColorModel::Gray);
      else if (s.spp == 2) set(Layout::GrayAlpha, 1, convert::ColorModel::Gray);
      else multiband();
      break;
    case PHOTOMETRIC_RGB:
      if (s.spp == 3) set(Layout::Rgb, 3, convert::ColorModel::Rgb);
      else if (s.spp == 4) set(Layout::RgbAlpha, 3, convert::ColorModel::Rgb);
      else multiband();
      break;
    case PHOTOMETRIC_PALETTE:
      if (s.spp == 1) set(Layout::Palette, 1, convert::ColorModel::Rgb);
      else multiband();
      break;
    case PHOTOMETRIC_SEPARATED:
      if (s.spp == 4) set(Layout::Cmyk, 4, convert::ColorModel::Cmyk);
      else if (s.spp == 5) set(Layout::CmykAlpha, 4, convert::ColorModel::Cmyk);
      else multiband();
      break;
    case PHOTOMETRIC_YCBCR:
      if (s.spp == 3) set(Layout::YCbCr, 3, convert::ColorModel::Rgb);
      else multiband();
      break;
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      s.layout = Layout::Lab;
      break;
    default:
      multiband();
      break;
  }
  return s;
}

// refusals common to the decoder and the header reader.
std::expected<void, Error> refuse(const Shape& s, std::optional<std::uint16_t> compression, bool planar) {
  if (s.layout == Layout::YCbCr && compression != COMPRESSION_JPEG)
    return std::unexpected(unsupported("uncompressed YCbCr TIFF"));
  if (s.layout == Layout::Lab) return std::unexpected(unsupported("CIE L*a*b* TIFF"));
  if (s.layout == Layout::Multiband && s.spp == 0) return std::unexpected(unsupported("colour type"));
  if (s.layout != Layout::Gray && s.layout != Layout::Palette && s.bits < 8 && planar && s.spp >= 2)
    return std::unexpected(unsupported("planar TIFF with samples narrower than a byte"));
  return {};
}

std::optional<std::vector<std::uint8_t>> counted_bytes(TIFF* tif, ttag_t tag) {
  std::uint32_t count = 0;
  void* data = nullptr;
  if (TIFFGetField(tif, tag, &count, &data) != 1 || data == nullptr || count > kTagLimit) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(p, p + count);
}

// ---- reading the first image

// Samples: how the first image's samples lie in the list read_image makes.
struct Samples {
  std::uint32_t per_plane = 1;  // samples per pixel in one plane
  std::uint32_t planes = 1;
  std::uint64_t row_bytes = 0;  // one row of one plane, padded to a byte
  std::uint64_t plane_bytes = 0;
  std::uint64_t total = 0;      // the whole list
  bool fits = true;             // false: the list would not fit 64 bits
};

Samples samples_of(std::uint32_t w, std::uint32_t h, std::uint32_t spp, std::uint32_t bits, bool planar) {
  Samples s;
  s.per_plane = planar ? 1 : spp;
  s.planes = planar ? spp : 1;
  s.row_bytes = (std::uint64_t{w} * s.per_plane * bits + 7) / 8;
  if (__builtin_mul_overflow(s.row_bytes, h, &s.plane_bytes) ||
      __builtin_mul_overflow(s.plane_bytes, s.planes, &s.total))
    s.fits = false;
  return s;
}

// kTileSlack: what the buffer of one tile may take beyond four times the
// image's own samples. A tile's rows are read whole, however far past the
// image's right edge they reach (only its rows past the bottom edge are
// left out), so a tile far wider than its image would have a picture of a
// few pixels take up to the intermediate limit. A tile no wider than the
// image takes at most the image's samples; a picture smaller than one tile
// of 512 x 512 pixels of 8 bytes, or 1024 x 1024 of 2, stays within the
// slack; a tile of megabytes for a few pixels does not.
constexpr std::uint64_t kTileSlack = 2u << 20;

// Tiles: the first image's tile grid and what is read of each tile.
struct Tiles {
  std::uint32_t width = 0, length = 0;
  std::uint64_t row = 0;     // one row of a tile, of one plane
  std::uint64_t wanted = 0;  // the bytes read of each tile: its rows inside the image
};

std::expected<Tiles, Error> tiles(const Opened& o, std::uint32_t h, std::uint32_t bits, const Samples& s) {
  TIFF* tif = o.tif.get();
  Tiles t;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &t.width);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &t.length);
  const tmsize_t tile_size = TIFFTileSize(tif);
  if (t.width == 0 || t.length == 0 || tile_size <= 0) return std::unexpected(o.err());
  if (static_cast<std::uint64_t>(tile_size) > kIntermediateLimit) return std::unexpected(malformed("tile too large"));
  t.row = (std::uint64_t{t.width} * s.per_plane * bits + 7) / 8;
  std::uint64_t whole = 0;
  if (__builtin_mul_overflow(t.row, t.length, &whole) || whole > static_cast<std::uint64_t>(tile_size))
    return std::unexpected(malformed("bad tile size"));
  // Only a tile's rows inside the image are decoded: a tile may claim far
  // more rows than the image (and the file) have.
  t.wanted = t.row * std::min(t.length, h);
  if (!s.fits || t.wanted > kTileSlack + 4 * std::min(s.total, kIntermediateLimit))
    return std::unexpected(malformed("tile far wider than the image"));
  return t;
}

// read_image reads every strip or tile into one list: row-major, whole
// planes one after another for planar data, sub-byte rows padded to bytes;
// a list of T (floats of the samples' own width, in the machine's order as
// libtiff gives them) holds them as they lie.
template <class T = std::uint8_t>
std::expected<raster::Pixels<T>, Error> read_image(const Opened& o, std::uint32_t w, std::uint32_t h,
                                                   std::uint32_t spp, std::uint32_t bits, bool planar,
                                                   std::uint64_t limit) {
  TIFF* tif = o.tif.get();
  const Samples layout = samples_of(w, h, spp, bits, planar);
  const std::uint32_t per_plane = layout.per_plane, planes = layout.planes;
  const std::uint64_t row_bytes = layout.row_bytes, plane_bytes = layout.plane_bytes;
  if (!layout.fits || layout.total > limit) return std::unexpected(Error::too_large(w, h));
  std::optional<Tiles> t;
  if (TIFFIsTiled(tif)) {
    auto grid = tiles(o, h, bits, layout);
    if (!grid) return std::unexpected(grid.error());
    t = *grid;
  }
  raster::Pixels<T> list((layout.total + sizeof(T) - 1) / sizeof(T), T{});
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(list.data());
  // Each strip or tile decoded counts against the decode's processor time.
  base::decode_bound::Bound bound(std::uint64_t{w} * h);
  if (t) {
    const std::uint32_t tw = t->width, th = t->length;
    const std::uint64_t tile_row = t->row;
    const tmsize_t wanted = static_cast<tmsize_t>(t->wanted);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(wanted));
    for (std::uint32_t p = 0; p < planes; ++p)
      for (std::uint32_t y0 = 0; y0 < h; y0 += th)
        for (std::uint32_t x0 = 0; x0 < w; x0 += tw) {
          const ttile_t index = TIFFComputeTile(tif, x0, y0, 0, static_cast<tsample_t>(p));
          if (auto stop = bound.stop()) return std::unexpected(limits::stopped(kTiff, *stop));
          if (TIFFReadEncodedTile(tif, index, tile.data(), wanted) < 0) return std::unexpected(o.err());
          const std::uint64_t x_byte = std::uint64_t{x0} * per_plane * bits / 8;
          const std::uint64_t copy = std::min<std::uint64_t>(tile_row, row_bytes - x_byte);
          for (std::uint32_t r = 0; r < th && y0 + r < h; ++r)
            std::memcpy(out + p * plane_bytes + (std::uint64_t{y0} + r) * row_bytes + x_byte,
                        tile.data() + std::uint64_t{r} * tile_row, copy);
        }
  } else {
    std::uint32_t rows_per_strip = h;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, h);
    const std::uint32_t strips_per_plane = (h + rows_per_strip - 1) / rows_per_strip;
    const tmsize_t strip_size = TIFFStripSize(tif);
    if (strip_size <= 0) return std::unexpected(o.err());
    if (static_cast<std::uint64_t>(strip_size) > kIntermediateLimit) return std::unexpected(malformed("strip too large"));
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(strip_size));
    for (std::uint32_t p = 0; p < planes; ++p)
      for (std::uint32_t s = 0; s < strips_per_plane; ++s) {
        const std::uint32_t y0 = s * rows_per_strip;
        const std::uint32_t rows = std::min(rows_per_strip, h - y0);
        if (auto stop = bound.stop()) return std::unexpected(limits::stopped(kTiff, *stop));
        const tmsize_t got =
            TIFFReadEncodedStrip(tif, p * strips_per_plane + s, strip.data(), static_cast<tmsize_t>(rows * row_bytes));
        if (got < 0) return std::unexpected(o.err());
        std::memcpy(out + p * plane_bytes + std::uint64_t{y0} * row_bytes, strip.data(),
                    std::min<std::uint64_t>(static_cast<std::uint64_t>(got), std::uint64_t{rows} * row_bytes));
      }
  }
  return list;
}

// decode_rows: a chunky picture of 8- or 16-bit unsigned grey or RGB
// samples without extra samples, its strips (or rows of tiles) read one
// after another as its reduction to the size box takes their rows: only a
// strip or a row of tiles is held.
std::expected<Decoded, Error> decode_rows(const Opened& o, const Shape& s, std::uint32_t w, std::uint32_t h,
                                          convert::Meta meta, const DecodeOptions& options) {
  TIFF* tif = o.tif.get();
  const Samples layout = samples_of(w, h, s.spp, s.bits, false);
  if (!layout.fits) return std::unexpected(Error::too_large(w, h));
  const std::uint64_t row_bytes = layout.row_bytes;
  std::optional<Tiles> t;
  std::uint32_t band_rows = 0;
  if (TIFFIsTiled(tif)) {
    auto grid = tiles(o, h, s.bits, layout);
    if (!grid) return std::unexpected(grid.error());
    t = *grid;
    band_rows = t->length;
  } else {
    std::uint32_t rows_per_strip = h;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    band_rows = std::clamp<std::uint32_t>(rows_per_strip, 1, h);
    const tmsize_t strip_size = TIFFStripSize(tif);
    if (strip_size <= 0) return std::unexpected(o.err());
    if (static_cast<std::uint64_t>(strip_size) > kIntermediateLimit) return std::unexpected(malformed("strip too large"));
  }
  // A tile may be far taller than the picture: only its rows inside are held.
  std::uint64_t band_bytes = 0;
  if (__builtin_mul_overflow(row_bytes, std::uint64_t{std::min(band_rows, h)}, &band_bytes) ||
      band_bytes > kIntermediateLimit)
    return std::unexpected(malformed(t ? "tile too large" : "strip too large"));
  std::vector<std::uint8_t> band(static_cast<std::size_t>(band_bytes));
  std::vector<std::uint8_t> tile(t ? static_cast<std::size_t>(t->wanted) : 0);
  std::uint32_t band_y0 = 0;
  bool held = false;
  base::decode_bound::Bound bound(std::uint64_t{w} * h);
  // load: the strip or row of tiles that holds row y, as read_image lays
  // it out (what a short strip leaves out stays 0).
  auto load = [&](std::uint32_t y) -> std::expected<void, Error> {
    if (auto stop = bound.stop()) return std::unexpected(limits::stopped(kTiff, *stop));
    band_y0 = y / band_rows * band_rows;
    const std::uint32_t rows = std::min(band_rows, h - band_y0);
    std::fill(band.begin(), band.end(), std::uint8_t{0});
    if (t) {
      for (std::uint32_t x0 = 0; x0 < w; x0 += t->width) {
        const ttile_t index = TIFFComputeTile(tif, x0, band_y0, 0, 0);
        if (TIFFReadEncodedTile(tif, index, tile.data(), static_cast<tmsize_t>(t->wanted)) < 0)
          return std::unexpected(o.err());
        const std::uint64_t x_byte = std::uint64_t{x0} * s.spp * s.bits / 8;
        const std::uint64_t copy = std::min<std::uint64_t>(t->row, row_bytes - x_byte);
        for (std::uint32_t r = 0; r < rows; ++r)
          std::memcpy(band.data() + std::uint64_t{r} * row_bytes + x_byte, tile.data() + std::uint64_t{r} * t->row, copy);
      }
    } else {
      const tmsize_t got = TIFFReadEncodedStrip(tif, band_y0 / band_rows, band.data(), static_cast<tmsize_t>(rows * row_bytes));
      if (got < 0) return std::unexpected(o.err());
    }
    held = true;
    return {};
  };
  std::uint32_t next = 0;
  auto row = [&]() -> std::expected<const std::uint8_t*, Error> {
    const std::uint32_t y = next++;
    if (!held || y >= band_y0 + band_rows) {
      if (auto ok = load(y); !ok) return std::unexpected(ok.error());
    }
    return band.data() + std::uint64_t{y - band_y0} * row_bytes;
  };
  convert::Rows rows;
  rows.width = w;
  rows.height = h;
  rows.model = s.model;
  rows.bit_depth = static_cast<std::uint8_t>(s.bits);
  rows.sixteen = s.bits == 16;
  rows.read8 = [&](std::span<std::uint8_t> out) -> std::expected<void, Error> {
    auto p = row();
    if (!p) return std::unexpected(p.error());
    std::memcpy(out.data(), *p, out.size());
    return {};
  };
  rows.read16 = [&](std::span<std::uint16_t> out) -> std::expected<void, Error> {
    auto p = row();
    if (!p) return std::unexpected(p.error());
    std::memcpy(out.data(), *p, out.size() * 2);  // libtiff gives them in the machine's order
    return {};
  };
  return convert::finish_rows(kTiff, std::move(rows), std::move(meta), w, h, options);
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  float v;
  if (exp == 0) {
    v = std::ldexp(static_cast<float>(mant), -24);
  } else if (exp == 31) {
    v = mant == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
  } else {
    v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  }
  return sign ? -v : v;
}

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// to_raw maps the facility's samples onto the three sample widths.
std::expected<convert::Raw, Error> to_raw(raster::Pixels<std::uint8_t> data, const Shape& s, std::uint64_t count) {
  const std::uint32_t bytes = s.bits / 8;
  if (data.size() < count * bytes) return std::unexpected(malformed("sample buffer too short"));
  const std::uint8_t* d = data.data();
  auto map16 = [&](auto f) {
    raster::Pixels<std::uint16_t> out(count);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = f(d + i * bytes);
    return convert::Raw(std::move(out));
  };
  auto mapf = [&](auto f) {
    raster::Pixels<float> out(count);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = f(d + i * bytes);
    return convert::Raw(std::move(out));
  };
  if (s.format == SAMPLEFORMAT_IEEEFP) {
    if (s.bits == 16) return mapf([](const std::uint8_t* p) { return half_to_float(load<std::uint16_t>(p)); });
    if (s.bits == 32) return mapf([](const std::uint8_t* p) { return load<float>(p); });
    if (s.bits == 64) return mapf([](const std::uint8_t* p) { return static_cast<float>(load<double>(p)); });
    return std::unexpected(unsupported("floating-point samples of " + std::to_string(s.bits) + " bits"));
  }
  if (s.format == SAMPLEFORMAT_INT) {
    switch (s.bits) {
      case 8: {
        raster::Pixels<std::uint8_t> out(count);
        for (std::uint64_t i = 0; i < count; ++i) {
          const auto v = static_cast<std::int8_t>(d[i]);
          out[i] = static_cast<std::uint8_t>(v > 0 ? v * 2 : 0);
        }
        return convert::Raw(std::move(out));
      }
      case 16:
        return map16([](const std::uint8_t* p) {
          const auto v = load<std::int16_t>(p);
          return static_cast<std::uint16_t>(v > 0 ? v * 2 : 0);
        });
      case 32:
        return map16([](const std::uint8_t* p) {
          const auto v = load<std::int32_t>(p);
          return static_cast<std::uint16_t>(v > 0 ? v >> 15 : 0);
        });
      case 64:
        return map16([](const std::uint8_t* p) {
          const auto v = load<std::int64_t>(p);
          return static_cast<std::uint16_t>(v > 0 ? v >> 47 : 0);
        });
      default:
        break;
    }
  } else {
    switch (s.bits) {
      case 8:
        // The samples as read: no copy.
        data.resize(count);
        return convert::Raw(std::move(data));
      case 16:
        return map16([](const std::uint8_t* p) { return load<std::uint16_t>(p); });
      case 32:
        return map16([](const std::uint8_t* p) { return static_cast<std::uint16_t>(load<std::uint32_t>(p) >> 16); });
      case 64:
        return map16([](const std::uint8_t* p) { return static_cast<std::uint16_t>(load<std::uint64_t>(p) >> 48); });
      default:
        break;
    }
  }
  return std::unexpected(unsupported("TIFF samples of " + std::to_string(s.bits) + " bits"));
}

void invert_white_is_zero(raster::Pixels<std::uint8_t>& data, const Shape& s) {
  if (s.format == SAMPLEFORMAT_IEEEFP) {
    if (s.bits == 32)
      for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
        float v = load<float>(data.data() + i);
        v = 1.0f - v;
        std::memcpy(data.data() + i, &v, 4);
      }
    return;
  }
  if (s.bits <= 8) {
    for (auto& b : data) b = static_cast<std::uint8_t>(~b);
  } else if (s.bits == 16) {
    for (std::size_t i = 0; i + 2 <= data.size(); i += 2) {
      const auto v = static_cast<std::uint16_t>(~load<std::uint16_t>(data.data() + i));
      std::memcpy(data.data() + i, &v, 2);
    }
  }
}

// raw_width: the bytes of one sample as to_raw hands it on.
std::uint64_t raw_width(const Shape& s) {
  if (s.format == SAMPLEFORMAT_IEEEFP) return 4;
  return s.bits <= 8 ? 1 : 2;
}

// reserve: what the decode of the first image holds at once: the samples as
// read beside one strip or tile, then beside their sample widths, their
// interleaving, their palette colours or the channels kept, then finish.
std::expected<limits::SharedHold, Error> reserve(const Opened& o, const Shape& s, bool planar, bool palette,
                                                 const convert::Buf& buf, const convert::Meta& meta, std::uint32_t w,
                                                 std::uint32_t h, const DecodeOptions& options) {
  TIFF* tif = o.tif.get();
  const Samples layout = samples_of(w, h, s.spp, s.bits, planar);
  if (!layout.fits) return std::unexpected(Error::too_large(w, h));
  std::uint64_t chunk = 0;
  if (TIFFIsTiled(tif)) {
    auto t = tiles(o, h, s.bits, layout);
    if (!t) return std::unexpected(t.error());
    chunk = t->wanted;
  } else {
    const tmsize_t strip = TIFFStripSize(tif);
    chunk = strip > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(strip), kIntermediateLimit) : 0;
  }
  const std::uint64_t pixels = std::uint64_t{w} * h;
  const std::uint64_t file = layout.total;
  const std::uint64_t raw = pixels * s.spp * raw_width(s);
  // 8-bit unsigned samples and chunky 32-bit floats are handed on as read;
  // others are mapped.
  const bool moved = (s.bits == 8 && s.format != SAMPLEFORMAT_IEEEFP && s.format != SAMPLEFORMAT_INT) ||
                     (s.bits == 32 && s.format == SAMPLEFORMAT_IEEEFP && !planar);
  std::uint64_t decoder = std::max(file + chunk, moved ? file : file + raw);
  if (s.spp >= 2 && planar) decoder = std::max(decoder, 2 * raw);
  const std::uint64_t keep = palette ? 3 : s.colour + buf.alpha;
  const std::uint64_t kept_width = palette ? 2 : raw_width(s);
  if (palette || keep != s.spp) decoder = std::max(decoder, raw + pixels * keep * kept_width);
  convert::Plan plan;
  plan.width = w;
  plan.height = h;
  plan.model = buf.model;
  plan.alpha = buf.alpha;
  plan.premultiplied = buf.premultiplied;
  plan.sample_bytes = kept_width;
  if (meta.icc) plan.icc = std::span<const std::uint8_t>(*meta.icc);
  return convert::reserve(plan, options, decoder, w, h);
}

// most_unpacked: the most bytes `held` bytes of a strip or tile coded with
// `compression` can give, none where no bound is known. Deflate gives at
// most 1,032 bytes a byte; PackBits 128 bytes for two; LZW's codes are
// nine bits or more, and each code gives at most one byte more than the
// one before it since the last clear (4,096 at the most); a JPEG strip
// holds at least a bit for every 8 x 8 block of one component, so at most
// 512 pixels a byte (`pixel_bytes` each); a fax (CCITT Group 3 or 4, in
// any of their modes) codes each row in a bit at least, so at most eight
// rows a byte (`row_bytes` each).
std::optional<std::uint64_t> most_unpacked(std::uint16_t compression, std::uint64_t held, std::uint64_t pixel_bytes,
                                           std::uint64_t row_bytes) {
  switch (compression) {
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return (held * 8 + 1) * std::max<std::uint64_t>(row_bytes, 1);
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return held * internal::kMostInflated;
    case COMPRESSION_PACKBITS: return held * 64 + 128;
    case COMPRESSION_LZW: {
      constexpr std::uint64_t kLongest = 4096;
      const std::uint64_t codes = held * 8 / 9 + 1;
      if (codes <= kLongest) return codes * (codes + 1) / 2;
      return kLongest * (kLongest + 1) / 2 + (codes - kLongest) * kLongest;
    }
    case COMPRESSION_JPEG: return held * 512 * std::max<std::uint64_t>(pixel_bytes, 1);
    default: return std::nullopt;
  }
}

// data_fits: uncompressed data is read as it lies, so each strip or tile
// must hold, inside the file, the bytes the decoder asks of it; compressed
// strips and tiles, unpacked at the most their coding allows
// (most_unpacked), must be able to hold the picture: a file of a few
// hundred bytes that claims millions of pixels is refused before anything
// is unpacked or allocated.
std::expected<void, Error> data_fits(const Opened& o, Bytes data, std::uint32_t w, std::uint32_t h, const Shape& s,
                                     bool planar, std::optional<std::uint16_t> compression) {
  const bool packed = compression && *compression != COMPRESSION_NONE;
  if (packed && !most_unpacked(*compression, 1, 1, 1)) return {};
  TIFF* tif = o.tif.get();
  const bool tiled = TIFFIsTiled(tif);
  const std::uint64_t* offsets = nullptr;
  const std::uint64_t* counts = nullptr;
  if (TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) != 1 ||
      TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 || offsets == nullptr ||
      counts == nullptr)
    return {};
  const Samples layout = samples_of(w, h, s.spp, s.bits, planar);
  std::optional<Tiles> grid;
  if (tiled) {
    auto t = tiles(o, h, s.bits, layout);
    if (!t) return std::unexpected(t.error());
    grid = *t;
  }
  std::uint32_t rows_per_strip = h;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, h);
  const std::uint32_t strips_per_plane = (h + rows_per_strip - 1) / rows_per_strip;
  const std::uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const std::uint64_t pixel_bytes = w == 0 ? 1 : (layout.row_bytes + w - 1) / w;
  std::uint64_t held = 0, most = 0, wanted = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint64_t needed = 0;
    if (grid) {
      needed = grid->wanted;
    } else {
      const std::uint64_t y0 = std::uint64_t{i % strips_per_plane} * rows_per_strip;
      if (i / strips_per_plane >= layout.planes || y0 >= h) continue;
      needed = std::min<std::uint64_t>(rows_per_strip, h - y0) * layout.row_bytes;
    }
    if (packed) {
      const std::uint64_t in = offsets[i] < data.size() ? std::min<std::uint64_t>(counts[i], data.size() - offsets[i]) : 0;
      held += in;
      // Each strip or tile gives at most what its own bytes can: more than
      // it needs counts as what it needs.
      const std::uint64_t row_bytes = grid ? grid->row : layout.row_bytes;
      most += std::min(needed, *most_unpacked(*compression, in, pixel_bytes, row_bytes));
      wanted += needed;
      continue;
    }
    if (counts[i] < needed) return std::unexpected(malformed("image data shorter than its strips and tiles"));
    if (offsets[i] > data.size() || data.size() - offsets[i] < needed)
      return std::unexpected(malformed("truncated: image data past the end of the file"));
  }
  if (!packed || most >= wanted) return {};
  return std::unexpected(Error::cannot_hold(kTiff, held, w, h));
}

}  // namespace

std::expected<raster::Pixels<std::uint8_t>, Error> unpack(Bytes packed, std::uint64_t width, std::uint64_t height,
                                                          std::uint64_t spp, std::uint32_t bits, bool scale) {
  if (bits != 1 && bits != 2 && bits != 4) return std::unexpected(unsupported("TIFF samples of 3, 5, 6 or 7 bits"));
  const std::uint64_t values = width * spp;
  const std::uint64_t row = (values * bits + 7) / 8;
  if (values * bits == 0 || packed.size() / row < height) return std::unexpected(malformed("sample buffer too short"));
  raster::Pixels<std::uint8_t> out(values * height);
  const std::uint32_t mask = (1u << bits) - 1;
  const std::uint32_t factor = scale ? 255 / mask : 1;
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint8_t* src = packed.data() + y * row;
    std::uint8_t* dst = out.data() + y * values;
    for (std::uint64_t i = 0; i < values; ++i) {
      const std::uint64_t bit = i * bits;
      const std::uint32_t v = (src[bit / 8] >> (8 - bits - bit % 8)) & mask;
      dst[i] = static_cast<std::uint8_t>(v * factor);
    }
  }
  return out;
}

convert::Raw interleave(convert::Raw samples, std::uint64_t pixels, std::uint64_t spp) {
  return std::visit(
      [&](auto& in) -> convert::Raw {
        using V = std::decay_t<decltype(in)>;
        if (in.size() < pixels * spp) return std::move(in);
        V out(pixels * spp);
        for (std::uint64_t k = 0; k < spp; ++k)
          for (std::uint64_t j = 0; j < pixels; ++j) out[j * spp + k] = in[k * pixels + j];
        return out;
      },
      samples);
}

convert::Raw select_channels(convert::Raw samples, std::uint64_t pixels, std::uint64_t spp, std::uint64_t keep) {
  return std::visit(
      [&](auto& in) -> convert::Raw {
        using V = std::decay_t<decltype(in)>;
        if (in.size() < pixels * spp) return std::move(in);
        V out(pixels * keep);
        for (std::uint64_t j = 0; j < pixels; ++j)
          for (std::uint64_t k = 0; k < keep; ++k) out[j * keep + k] = in[j * spp + k];
        return out;
      },
      samples);
}

std::expected<Dims, Error> header(Bytes data) {
  auto o = open(data);
  if (!o) return std::unexpected(o.error());
  TIFF* tif = o->tif.get();
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) return std::unexpected(malformed("zero dimension"));
  if (std::uint64_t{w} * h > kMaxPixels) return std::unexpected(Error::too_large(w, h));
  auto s = shape(tif, *o);
  if (!s) return std::unexpected(s.error());
  const auto compression = field<std::uint16_t>(tif, TIFFTAG_COMPRESSION);
  const bool planar = field<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE;
  if (auto ok = refuse(*s, compression, planar); !ok) return std::unexpected(ok.error());
  if (compression) {
    switch (*compression) {
      case 1: case 4: case 5: case 7: case 8: case 32773: case 32946: break;
      default: return std::unexpected(unsupported("compression method"));
    }
  }
  const bool tiled = TIFFIsTiled(tif);
  const std::uint64_t* offsets = nullptr;
  const std::uint64_t* counts = nullptr;
  const bool have = TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) == 1 &&
                    TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) == 1 &&
                    offsets != nullptr && counts != nullptr;
  if (!have) return std::unexpected(malformed("no image data"));
  const std::uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (n == 0) return std::unexpected(malformed("truncated: image data past the end of the file"));
  for (std::uint32_t i = 0; i < n; ++i)
    if (counts[i] != 0 && offsets[i] >= data.size())
      return std::unexpected(malformed("truncated: image data past the end of the file"));
  // Tiles the decoder would refuse to read are refused here, before any
  // pixel is read; the tile size is then counted as the decoder counts it.
  if (tiled) {
    if (s->layout == Layout::YCbCr) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (auto t = tiles(*o, h, s->bits, samples_of(w, h, s->spp, s->bits, planar)); !t) return std::unexpected(t.error());
  }
  if (auto ok = data_fits(*o, data, w, h, *s, planar, compression); !ok) return std::unexpected(ok.error());
  Dims out{w, h, 1};
  if (auto orientation = field<std::uint16_t>(tif, TIFFTAG_ORIENTATION); orientation && *orientation >= 1 && *orientation <= 8)
    out.orientation = *orientation;
  return out;
}

std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options) {
  auto o = open(data);
  if (!o) return std::unexpected(o.error());
  TIFF* tif = o->tif.get();
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) return std::unexpected(malformed("zero dimension"));
  if (std::uint64_t{w} * h > options.max_pixels) return std::unexpected(Error::too_large(w, h));
  auto shape_or = shape(tif, *o);
  if (!shape_or) return std::unexpected(shape_or.error());
  Shape s = *shape_or;

  convert::Meta meta;
  meta.icc = counted_bytes(tif, TIFFTAG_ICCPROFILE);
  if (auto x = counted_bytes(tif, TIFFTAG_XMLPACKET)) {
    const std::string text = internal::xmp_text(*x);
    meta.xmp = std::vector<std::uint8_t>(text.begin(), text.end());
  }
  if (auto orientation = field<std::uint16_t>(tif, TIFFTAG_ORIENTATION)) meta.orientation = *orientation;
  const bool planar = field<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE;
  std::optional<std::vector<std::uint16_t>> extra;
  {
    std::uint16_t count = 0;
    std::uint16_t* values = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &values) == 1 && values != nullptr)
      extra.emplace(values, values + count);
  }
  const auto compression = field<std::uint16_t>(tif, TIFFTAG_COMPRESSION);

  if (auto ok = refuse(s, compression, planar); !ok) return std::unexpected(ok.error());
  // The JPEG codec converts YCbCr to RGB as it decodes (its tiles are then
  // counted in RGB).
  if (s.layout == Layout::YCbCr) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  if (auto ok = data_fits(*o, data, w, h, s, planar, compression); !ok) return std::unexpected(ok.error());
  const bool palette = s.layout == Layout::Palette;
  convert::Buf buf;
  buf.width = w;
  buf.height = h;
  buf.model = s.model;
  buf.bit_depth = static_cast<std::uint8_t>(std::min<std::uint16_t>(s.bits, 255));
  buf.alpha = (!palette && s.spp > s.colour) ? 1 : 0;
  buf.premultiplied = buf.alpha == 1 && extra && !extra->empty() && (*extra)[0] == EXTRASAMPLE_ASSOCALPHA;

  if (s.bits > 8 && s.bits % 8 != 0)
    return std::unexpected(unsupported("TIFF samples of " + std::to_string(s.bits) + " bits"));
  if (s.bits < 8 && s.bits != 1 && s.bits != 2 && s.bits != 4)
    return std::unexpected(unsupported("TIFF samples of 3, 5, 6 or 7 bits"));
  // A picture the size box reduces is read a strip at a time where its
  // samples allow.
  if (!palette && !planar && s.format == SAMPLEFORMAT_UINT && (s.bits == 8 || s.bits == 16) && s.spp == s.colour &&
      (s.layout == Layout::Gray || s.layout == Layout::Rgb) && s.photometric != PHOTOMETRIC_MINISWHITE &&
      convert::reads_in_rows(meta, s.model, w, h, options)) {
    return decode_rows(*o, s, w, h, std::move(meta), options);
  }
  const std::uint64_t pixels = std::uint64_t{w} * h;
  auto hold = reserve(*o, s, planar, palette, buf, meta, w, h, options);
  if (!hold) return std::unexpected(hold.error());
  std::uint64_t limit = 0;
  if (options.max_pixels >= (std::uint64_t{1} << 59) || __builtin_mul_overflow(options.max_pixels, 32, &limit))
    limit = std::numeric_limits<std::uint64_t>::max();
  convert::Raw raw;
  if (s.format == SAMPLEFORMAT_IEEEFP && s.bits == 32 && !planar) {
    // 32-bit floats are kept as read: no second list of them.
    auto floats = read_image<float>(*o, w, h, s.spp, s.bits, planar, limits::cap(limit));
    if (!floats) return std::unexpected(floats.error());
    if (floats->size() < pixels * s.spp) return std::unexpected(malformed("sample buffer too short"));
    floats->resize(pixels * s.spp);
    raw = convert::Raw(std::move(*floats));
  } else {
    auto bytes = read_image(*o, w, h, s.spp, s.bits, planar, limits::cap(limit));
    if (!bytes) return std::unexpected(bytes.error());
    if (s.photometric == PHOTOMETRIC_MINISWHITE) invert_white_is_zero(*bytes, s);
    if (s.bits < 8) {
      // Planar sub-byte data only reaches here with one sample per pixel.
      auto unpacked = unpack(*bytes, w, h, s.spp, s.bits, !palette);
      if (!unpacked) return std::unexpected(unpacked.error());
      raw = std::move(*unpacked);
    } else {
      auto mapped = to_raw(std::move(*bytes), s, pixels * s.spp);
      if (!mapped) return std::unexpected(mapped.error());
      raw = std::move(*mapped);
    }
  }
  if (s.spp >= 2 && planar) raw = interleave(std::move(raw), pixels, s.spp);

  if (palette) {
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) != 1 || !r || !g || !b)
      return std::unexpected(malformed("palette image without ColorMap"));
    if (std::holds_alternative<raster::Pixels<float>>(raw)) return std::unexpected(malformed("float palette"));
    const std::uint32_t n = 1u << std::min<std::uint16_t>(s.bits, 16);
    raster::Pixels<std::uint16_t> rgb(pixels * 3);
    std::visit(
        [&](const auto& idx) {
          using T = typename std::decay_t<decltype(idx)>::value_type;
          if constexpr (!std::is_same_v<T, float>) {
            for (std::uint64_t i = 0; i < pixels; ++i) {
              const std::uint32_t k = std::min<std::uint32_t>(idx[i], n - 1);
              rgb[3 * i] = r[k];
              rgb[3 * i + 1] = g[k];
              rgb[3 * i + 2] = b[k];
            }
          }
        },
        raw);
    raw = std::move(rgb);
  } else {
    const std::uint64_t keep = s.colour + buf.alpha;
    if (keep != s.spp) raw = select_channels(std::move(raw), pixels, s.spp, keep);
  }
  buf.samples = std::move(raw);
  return convert::finish(kTiff, std::move(buf), std::move(meta), w, h, options, std::move(*hold));
}

}  // namespace codecs::tiff_codec
