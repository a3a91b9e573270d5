/*
 * Reads the merged image of a Photoshop document into interleaved samples, and writes flat
 * documents back. Reading starts with one pass over the sections, shared by the header reader and
 * the decoder, which yields the layout and the offset of the pixel data. The decoder then reserves
 * memory, allocates the samples, and places one row of one plane at a time, raw or run-length
 * coded, before handing everything to the shared finishing step. The header reader only compares
 * the lengths with the bytes present. Writing builds the resource section first, because its
 * length precedes it in the file.
 */
#include "codecs/psd.hpp"

#include <cstring>
#include <limits>

#include "base/decode_bound.hpp"
#include "base/try.hpp"
#include "codecs/convert.hpp"
#include "codecs/exif.hpp"
#include "codecs/internal/text.hpp"
#include "codecs/limits.hpp"
#include "meta/container.hpp"

namespace codecs::psd {
namespace {

constexpr sniff::Format kPsd = sniff::Format::Psd;

Error err(std::string text) { return Error::malformed(kPsd, std::move(text)); }

// Rd reads big-endian numbers and byte runs, failing with "truncated".
struct Rd {
  Bytes data;
  std::size_t pos = 0;

  // Cannot wrap below zero, because pos starts inside the data and take never moves it past the
  // end.
  std::size_t left() const { return data.size() - pos; }
  // Returns a view into the input, not a copy. Comparing n with what is left, instead of adding it
  // to pos, keeps a huge 64-bit length from overflowing. On failure pos stays where it was.
  std::expected<Bytes, Error> take(std::uint64_t n) {
    if (n > left()) return std::unexpected(err("truncated"));
    Bytes out = data.subspan(pos, n);
    pos += n;
    return out;
  }
  // The first byte is the most significant: 01 02 gives 258. n must be at most 8, or the leading
  // bytes are shifted out.
  std::expected<std::uint64_t, Error> be(std::size_t n) {
    auto b = take(n);
    if (!b) return std::unexpected(b.error());
    std::uint64_t v = 0;
    for (std::uint8_t c : *b) v = v << 8 | c;
    return v;
  }
  std::expected<std::uint64_t, Error> u16() { return be(2); }
  std::expected<std::uint64_t, Error> u32() { return be(4); }
  std::expected<std::uint64_t, Error> u64() { return be(8); }
};

// What the section pass learns about a document. colour_data is a view, so the input must outlive
// the layout, while resources holds its own copies.
struct Layout {
  std::uint32_t version = 1;
  std::uint32_t channels = 0;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t depth = 0;
  std::uint32_t mode = 0;
  Bytes colour_data;
  Resources resources;
  // Set when the layer count is negative. The decoder still needs a channel beyond the colour ones
  // before it produces alpha.
  bool transparency = false;
  std::uint32_t compression = 0;
  std::uint32_t base = 0;  // colour channels read
  // Offset of the first byte after the compression field: the row-length table for run-length
  // data, otherwise the samples.
  std::size_t data_at = 0;
};

// read_layout: the steps both the decoder and the header reader take.
std::expected<Layout, Error> read_layout(Bytes data, const DecodeOptions& options) {
  if (data.size() < 4) return std::unexpected(err("truncated"));
  if (std::memcmp(data.data(), "8BPS", 4) != 0) return std::unexpected(err("bad signature"));
  Layout l;
  // The version is judged as soon as its two bytes exist, so a six-byte input with version 3
  // reports a bad version and not truncation.
  if (data.size() >= 6) {
    l.version = static_cast<std::uint32_t>(data[4] << 8 | data[5]);
    if (l.version != 1 && l.version != 2) return std::unexpected(err("bad version"));
  }
  if (data.size() < 14) return std::unexpected(err("truncated"));
  // Skips the signature, the version and six reserved bytes, whose values are not checked. The 14
  // bytes required above cover the channel count, and later reads check their own length.
  Rd rd{data, 12};
  OV_TRY(channels, rd.u16());
  OV_TRY(height, rd.u32());
  OV_TRY(width, rd.u32());
  OV_TRY(depth, rd.u16());
  OV_TRY(mode, rd.u16());
  l.channels = static_cast<std::uint32_t>(channels);
  l.height = static_cast<std::uint32_t>(height);
  l.width = static_cast<std::uint32_t>(width);
  l.depth = static_cast<std::uint32_t>(depth);
  l.mode = static_cast<std::uint32_t>(mode);
  if (auto ok = convert::check_size(kPsd, l.width, l.height, options); !ok) return std::unexpected(ok.error());
  if (l.channels < 1 || l.channels > 56) return std::unexpected(err("bad channel count"));
  OV_TRY(colour_len, rd.u32());
  OV_TRY(colour, rd.take(colour_len));
  l.colour_data = colour;
  OV_TRY(resources_len, rd.u32());
  OV_TRY(res, rd.take(resources_len));
  l.resources = resources(res);
  // Version 2 stores this length, and the layer info length inside the section, in 8 bytes instead
  // of 4.
  OV_TRY(layers_len, l.version == 1 ? rd.u32() : rd.u64());
  OV_TRY(layers, rd.take(layers_len));
  const std::size_t info_len = l.version == 1 ? 4 : 8;
  // The layer count follows the layer info length as a signed 16-bit number. A negative count says
  // that the first extra channel is the merged image's transparency: FF FF is -1 and sets the
  // flag. An empty or very short section leaves it off.
  if (layers.size() >= info_len + 2) {
    const auto count = static_cast<std::int16_t>(layers[info_len] << 8 | layers[info_len + 1]);
    l.transparency = count < 0;
  }
  // Read before depth and mode are judged, so a file that ends earlier is reported as truncated
  // whatever its depth or mode.
  OV_TRY(compression, rd.u16());
  l.compression = static_cast<std::uint32_t>(compression);
  if (l.depth == 1) return std::unexpected(Error::unsupported(kPsd, "1-bit bitmap PSD"));
  if (l.depth != 8 && l.depth != 16 && l.depth != 32) return std::unexpected(err("bad depth"));
  switch (l.mode) {
    // Grey, indexed, multichannel and duotone documents are all read from their first channel
    // alone. An indexed one gets its colours from the palette later.
    case 1: case 2: case 7: case 8: l.base = 1; break;
    case 3: l.base = 3; break;
    case 4: l.base = 4; break;
    case 9: return std::unexpected(Error::unsupported(kPsd, "Lab PSD"));
    default: return std::unexpected(err("unknown colour mode"));
  }
  if (l.channels < l.base) return std::unexpected(err("too few channels"));
  l.data_at = rd.pos;
  return l;
}

// The fewest bytes PackBits needs for a row: two for each started group of 128, since a two-byte
// run yields at most 128. For 100 bytes, 227 / 64 is 3, and clearing the low bit gives 2; for 129
// it is 4.
std::uint64_t rle_minimum(std::uint64_t row_bytes) { return ((row_bytes + 127) / 64) & ~std::uint64_t{1}; }

// Stays at the maximum instead of wrapping, so a sum of row lengths that overflows still fails the
// comparison with the bytes left.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace

// Copies each block out of the section, so the result does not depend on the input's lifetime. If
// an id occurs twice, the later block replaces the earlier one.
Resources resources(Bytes s) {
  Resources out;
  for (const meta::container::Resource& r : meta::container::photoshop_resources(s)) {
    if (r.id == 0x040F) {
      out.icc = std::vector<std::uint8_t>(r.data.begin(), r.data.end());
    } else if (r.id == 0x0422) {
      Bytes e = r.data;
      // Some blocks carry the six-byte prefix known from JPEG. It is dropped, so callers get the
      // same bytes with or without it.
      if (e.size() > 5 && std::memcmp(e.data(), "Exif\0\0", 6) == 0) e = e.subspan(6);
      out.exif = std::vector<std::uint8_t>(e.begin(), e.end());
    } else if (r.id == 0x0424) {
      out.xmp = internal::xmp_text(r.data);
    }
  }
  return out;
}

// A control byte of 0 to 127 copies that many bytes plus one, a negative one repeats the next
// byte, and -128 does nothing. 0xFD is -3 and gives 1 + 3 = 4 copies. Input that ends early is not
// an error: the rest of the row keeps its former content, so the caller must clear it first.
std::expected<void, Error> unpackbits(Bytes in, std::span<std::uint8_t> row) {
  std::size_t i = 0, o = 0;
  while (o < row.size() && i < in.size()) {
    const auto h = static_cast<std::int8_t>(in[i++]);
    if (h >= 0) {
      // A literal that promises more than the input holds is cut to what is there: 0x7F with one
      // byte left copies one byte, not 128.
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(h) + 1, in.size() - i);
      if (n > row.size() - o) return std::unexpected(err("RLE row overruns its width"));
      std::memcpy(row.data() + o, in.data() + i, n);
      i += n;
      o += n;
    } else if (h != -128) {
      if (i >= in.size()) break;
      const std::size_t n = 1 - static_cast<int>(h);
      if (n > row.size() - o) return std::unexpected(err("RLE row overruns its width"));
      std::memset(row.data() + o, in[i++], n);
      o += n;
    }
  }
  return {};
}

// Checks sizes without unpacking a row. It counts every stored channel, while the decoder needs
// only the planes it uses, so a file cut short in an unused channel fails here and still decodes.
std::expected<Dims, Error> header(Bytes data) {
  auto l = read_layout(data, DecodeOptions{});
  if (!l) return std::unexpected(l.error());
  // The palette is three tables of 256 bytes, hence 768.
  if (l->mode == 2 && (l->depth != 8 || l->colour_data.size() < 768)) return std::unexpected(err("bad indexed palette"));
  const std::uint64_t bytes = l->depth / 8;
  Rd rd{data, l->data_at};
  if (l->compression == 1) {
    const std::uint64_t entry = l->version == 1 ? 2 : 4;
    const std::uint64_t rows = std::uint64_t{l->channels} * l->height;
    OV_TRY(table, rd.take(rows * entry));
    std::uint64_t sum = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
      std::uint64_t v = 0;
      // The table holds big-endian lengths, two bytes each in version 1 and four in version 2.
      for (std::uint64_t k = 0; k < entry; ++k) v = v << 8 | table[r * entry + k];
      sum = saturating_add(sum, v);
    }
    if (sum > rd.left()) return std::unexpected(err("truncated"));
  } else if (l->compression == 0) {
    // Width times height fits in 64 bits, but the factor for depth and channels may push it over.
    // No input could hold that much, so overflow counts as truncation.
    std::uint64_t need = 0;
    if (__builtin_mul_overflow(std::uint64_t{l->width} * l->height, bytes * l->channels, &need) || need > rd.left())
      return std::unexpected(err("truncated"));
  } else {
    return std::unexpected(Error::unsupported(kPsd, "ZIP-compressed merged image data"));
  }
  Dims out{l->width, l->height, 1};
  if (l->resources.exif)
    if (auto o = exif::summarize(*l->resources.exif).orientation) out.orientation = *o;
  return out;
}

// The order matters: sizes are checked for overflow, then memory is reserved, then the samples are
// allocated, and only then are rows read. Compression other than raw or run-length is refused.
std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options) {
  auto layout = read_layout(data, options);
  if (!layout) return std::unexpected(layout.error());
  Layout& l = *layout;
  const std::uint64_t bytes = l.depth / 8;
  const bool indexed = l.mode == 2;
  // An extra channel becomes alpha only if the layer count was negative. Without that flag it is
  // ignored, and an indexed image never gets alpha.
  const bool alpha = l.transparency && !indexed && l.channels > l.base;
  const std::uint32_t planes = l.base + (alpha ? 1 : 0);
  const std::uint64_t pixels = std::uint64_t{l.width} * l.height;
  std::uint64_t row_bytes = 0, plane_bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{l.width}, bytes, &row_bytes) ||
      __builtin_mul_overflow(pixels, bytes, &plane_bytes))
    return std::unexpected(Error::too_large(l.width, l.height));
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(pixels, std::uint64_t{planes}, &total)) return std::unexpected(Error::too_large(l.width, l.height));
  if (planes == 0) return std::unexpected(err("missing plane"));
  if (indexed && (l.depth != 8 || l.colour_data.size() < 768)) return std::unexpected(err("bad indexed palette"));
  // The interleaved samples, written as each plane's rows are read (the
  // planes are never held whole), then finish.
  convert::Plan plan;
  plan.width = l.width;
  plan.height = l.height;
  plan.alpha = alpha ? 1 : 0;
  plan.model = indexed || l.base == 3 ? convert::ColorModel::Rgb
                                      : (l.base == 4 ? convert::ColorModel::Cmyk : convert::ColorModel::Gray);
  plan.sample_bytes = indexed ? 1 : bytes;
  if (l.resources.icc) plan.icc = std::span<const std::uint8_t>(*l.resources.icc);
  // Asks for the finished samples plus one row, which covers the line buffer of the run-length
  // path. It must come before the allocations below, and the hold is passed on to finish with the
  // samples.
  auto hold = convert::reserve(plan, options, plan.samples() + row_bytes, l.width, l.height);
  if (!hold) return std::unexpected(hold.error());

  const bool cmyk = l.mode == 4;
  convert::Raw out;
  // An indexed image has one plane but three output samples a pixel, so its size comes from pixels
  // and not from total.
  if (indexed || bytes == 1) out = raster::Pixels<std::uint8_t>(indexed ? pixels * 3 : total);
  else if (bytes == 2) out = raster::Pixels<std::uint16_t>(total);
  else out = raster::Pixels<float>(total);
  // put: row y of plane p into the samples.
  auto put = [&](std::uint32_t p, std::uint32_t y, std::span<const std::uint8_t> row) {
    const std::uint64_t first = std::uint64_t{y} * l.width;
    if (indexed) {
      auto& rgb = std::get<raster::Pixels<std::uint8_t>>(out);
      const Bytes pal = l.colour_data;
      for (std::uint64_t x = 0; x < l.width; ++x) {
        // The palette stores all reds, then all greens, then all blues, so index 7 reads bytes 7,
        // 263 and 519.
        const std::uint8_t k = row[x];
        rgb[3 * (first + x)] = pal[k];
        rgb[3 * (first + x) + 1] = pal[256 + k];
        rgb[3 * (first + x) + 2] = pal[512 + k];
      }
    } else if (bytes == 1) {
      auto& o = std::get<raster::Pixels<std::uint8_t>>(out);
      // CMYK files store 255 for no ink, so the four inks are flipped. A fifth plane is alpha and
      // stays as stored; the wider depths below follow the same rule.
      for (std::uint64_t x = 0; x < l.width; ++x)
        o[(first + x) * planes + p] = (cmyk && p < 4) ? static_cast<std::uint8_t>(255 - row[x]) : row[x];
    } else if (bytes == 2) {
      auto& o = std::get<raster::Pixels<std::uint16_t>>(out);
      for (std::uint64_t x = 0; x < l.width; ++x) {
        const auto v = static_cast<std::uint16_t>(row[2 * x] << 8 | row[2 * x + 1]);
        o[(first + x) * planes + p] = (cmyk && p < 4) ? static_cast<std::uint16_t>(65535 - v) : v;
      }
    } else {
      auto& o = std::get<raster::Pixels<float>>(out);
      for (std::uint64_t x = 0; x < l.width; ++x) {
        const std::uint8_t* b = row.data() + 4 * x;
        // The bits are assembled from big-endian bytes and then copied into a float, which works
        // for any host byte order.
        const std::uint32_t u = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
        float v;
        std::memcpy(&v, &u, 4);
        o[(first + x) * planes + p] = (cmyk && p < 4) ? 1.0f - v : v;
      }
    }
  };

  Rd rd{data, l.data_at};
  // Each plane's row read counts against the decode's processor time, and
  // its work's cancel ends it.
  base::decode_bound::Bound bound(pixels);
  if (l.compression == 1) {
    const std::uint64_t entry = l.version == 1 ? 2 : 4;
    // The table lists the rows of every stored channel, including unused ones. All of it must be
    // skipped to reach the first packed row.
    const std::uint64_t table_rows = std::uint64_t{l.channels} * l.height;
    OV_TRY(table, rd.take(table_rows * entry));
    auto count = [&](std::uint64_t r) -> std::uint64_t {
      if (r >= table_rows) return 0;
      std::uint64_t v = 0;
      for (std::uint64_t k = 0; k < entry; ++k) v = v << 8 | table[r * entry + k];
      return v;
    };
    // All lengths are checked before a row is unpacked, so a small file that claims a large image
    // is refused early. Only the rows of the planes in use count, as later channels are not read.
    const std::uint64_t minimum = rle_minimum(row_bytes);
    std::uint64_t sum = 0;
    for (std::uint64_t r = 0; r < std::uint64_t{planes} * l.height; ++r) {
      if (count(r) < minimum) return std::unexpected(err("RLE row too short for its width"));
      sum = saturating_add(sum, count(r));
    }
    if (sum > rd.left()) return std::unexpected(err("truncated"));
    std::vector<std::uint8_t> line(row_bytes);
    for (std::uint32_t p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < l.height; ++y) {
        if (auto stop = bound.stop()) return std::unexpected(limits::stopped(kPsd, *stop));
        OV_TRY(row, rd.take(count(std::uint64_t{p} * l.height + y)));
        // The buffer is reused and a short packed row leaves its tail untouched. Without the
        // clearing, pixels of the previous row would show through.
        std::fill(line.begin(), line.end(), std::uint8_t{0});
        if (auto ok = unpackbits(row, line); !ok) return std::unexpected(ok.error());
        put(p, y, line);
      }
  } else if (l.compression == 0) {
    for (std::uint32_t p = 0; p < planes; ++p) {
      OV_TRY(raw, rd.take(plane_bytes));
      for (std::uint32_t y = 0; y < l.height; ++y) {
        if (auto stop = bound.stop()) return std::unexpected(limits::stopped(kPsd, *stop));
        put(p, y, raw.subspan(std::uint64_t{y} * row_bytes, row_bytes));
      }
    }
  } else {
    return std::unexpected(Error::unsupported(kPsd, "ZIP-compressed merged image data"));
  }

  convert::Buf buf;
  buf.width = l.width;
  buf.height = l.height;
  buf.alpha = alpha ? 1 : 0;
  buf.bit_depth = static_cast<std::uint8_t>(indexed ? 8 : l.depth);
  buf.model = plan.model;
  buf.samples = std::move(out);
  convert::Meta meta;
  // The metadata is moved out of the layout, so its resources must not be read after this point.
  meta.icc = std::move(l.resources.icc);
  meta.exif = std::move(l.resources.exif);
  if (l.resources.xmp) meta.xmp = std::vector<std::uint8_t>(l.resources.xmp->begin(), l.resources.xmp->end());
  return convert::finish(kPsd, std::move(buf), std::move(meta), l.width, l.height, options, std::move(*hold));
}

// ---- writing

void resource_section(std::vector<std::uint8_t>& out, std::uint16_t id, std::span<const std::uint8_t> data) {
  out.insert(out.end(), {'8', 'B', 'I', 'M', static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0});
  const std::uint64_t n = data.size();
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  if (n % 2) out.push_back(0);
}

// Alternates between runs and literals of at most 128 bytes. {5, 5, 5, 9} becomes FE 05 for the
// run and 00 09 for the single byte. The longest run gives -127, so the no-op code -128 is never
// written, and an empty row gives no output.
std::vector<std::uint8_t> packbits(std::span<const std::uint8_t> row) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < row.size()) {
    std::size_t n = 1;
    while (n < 128 && i + n < row.size() && row[i + n] == row[i]) ++n;
    if (n >= 2) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(1 - static_cast<int>(n))));
      out.push_back(row[i]);
      i += n;
      continue;
    }
    // The byte at i differs from its successor or is the last one, so a literal of one is certain.
    // It grows until the next two bytes are equal, leaving that pair to start a run.
    std::size_t l = 1;
    while (l < 128 && i + l < row.size() && !(i + l + 1 < row.size() && row[i + l] == row[i + l + 1])) ++l;
    out.push_back(static_cast<std::uint8_t>(l - 1));
    out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(i), row.begin() + static_cast<std::ptrdiff_t>(i + l));
    i += l;
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> encode(const encode::EncodeImage& image,
                                                       const encode::EncodeMeta& meta) {
  if (auto ok = image.validate(); !ok) return std::unexpected(ok.error());
  constexpr std::uint32_t kMaxSide = 30000;
  if (image.width > kMaxSide || image.height > kMaxSide)
    return std::unexpected(Error::encode(std::to_string(image.width) + " \u00d7 " + std::to_string(image.height) +
                                         " is larger than a PSD can hold (" + std::to_string(kMaxSide) +
                                         " px a side): use TIFF"));
  if (std::holds_alternative<std::span<const float>>(image.samples))
    return std::unexpected(Error::encode("32-bit float PSD is not supported: use TIFF"));
  const bool wide = std::holds_alternative<std::span<const std::uint16_t>>(image.samples);
  // Alpha is dropped here: 4 channels become 3 and 2 become 1. Reads below must still step by
  // image.channels.
  const std::uint32_t channels = image.channels >= 3 ? 3 : 1;
  const std::size_t w = image.width, h = image.height, n = w * h;

  std::vector<std::uint8_t> res;
  // A missing or zero resolution writes no block.
  if (meta.ppi && *meta.ppi != 0) {
    const auto hi = static_cast<std::uint8_t>(*meta.ppi >> 8), lo = static_cast<std::uint8_t>(*meta.ppi);
    // The same eight bytes serve the horizontal and the vertical resolution. 300 gives hi 1 and lo
    // 44.
    const std::uint8_t block[16] = {hi, lo, 0, 0, 0, 1, 0, 1, hi, lo, 0, 0, 0, 1, 0, 1};
    resource_section(res, 0x03ED, block);
  }
  if (meta.icc) resource_section(res, 0x040F, *meta.icc);
  if (meta.exif) resource_section(res, 0x0422, *meta.exif);
  if (meta.xmp) resource_section(res, 0x0424, *meta.xmp);
  // The section's length field has only four bytes.
  if (res.size() >= (std::uint64_t{1} << 32)) return std::unexpected(Error::encode("metadata too large for PSD"));

  std::vector<std::uint8_t> out;
  auto be = [&out](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  out.insert(out.end(), {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0});
  be(channels, 2);
  be(h, 4);
  be(w, 4);
  be(wide ? 16 : 8, 2);
  be(channels == 3 ? 3 : 1, 2);
  be(0, 4);
  be(res.size(), 4);
  out.insert(out.end(), res.begin(), res.end());
  // An empty layer section has no layer count, so a reader finds no transparency flag, which fits
  // the missing alpha.
  be(0, 4);
  // 16-bit samples are stored raw and 8-bit ones run-length coded.
  be(wide ? 0 : 1, 2);
  if (wide) {
    const auto& s = std::get<std::span<const std::uint16_t>>(image.samples);
    out.reserve(out.size() + n * channels * 2);
    for (std::uint32_t c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < n; ++i) be(s[i * image.channels + c], 2);
    return out;
  }
  const auto& s = std::get<std::span<const std::uint8_t>>(image.samples);
  // The lengths of all rows must precede the first packed row, so table and data grow separately
  // and are joined at the end.
  std::vector<std::uint8_t> table, data, row(w);
  for (std::uint32_t c = 0; c < channels; ++c)
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) row[x] = s[(y * w + x) * image.channels + c];
      const auto packed = packbits(row);
      // Version 1 has two bytes for each row length.
      if (packed.size() > 65535) return std::unexpected(Error::encode("PSD row too long"));
      table.push_back(static_cast<std::uint8_t>(packed.size() >> 8));
      table.push_back(static_cast<std::uint8_t>(packed.size()));
      data.insert(data.end(), packed.begin(), packed.end());
    }
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace codecs::psd
