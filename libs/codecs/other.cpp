/*
 * Decodes the first frame of a GIF, or a BMP, into 8-bit samples and hands them to convert::finish
 * with their memory reservation. Both paths check the pixel limit, then reserve, then allocate the
 * picture, so an oversized claim is refused before its buffer exists. For GIF, first_frame leaves
 * giflib at the image data and read_frame must follow on the same handle; decode_gif and
 * gif_header share the two. BMP is parsed straight from the byte span: run-length data serially,
 * plain rows through raster::par_rows. Cancellation is looked at between rows or runs.
 */
#include "codecs/other.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "base/decode_bound.hpp"
#include "base/ledger.hpp"
#include "codecs/convert.hpp"
#include "codecs/limits.hpp"

namespace codecs::other {
namespace {

using sniff::Format;

// ---- GIF through giflib

struct Source {
  Bytes data;
  std::size_t pos = 0;
};

// giflib's read callback. It copies at most what is left and returns that count; a short count is
// how giflib learns that the data has ended.
int read_gif(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<Source*>(gif->UserData);
  // pos grows only by what was taken, so it never passes the size and the subtraction cannot wrap.
  // A negative n counts as 0.
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), s->data.size() - s->pos);
  std::memcpy(out, s->data.data() + s->pos, take);
  s->pos += take;
  return static_cast<int>(take);
}

// unique_ptr does not call its deleter on null, so a handle that failed to open is never closed
// here.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int error = 0;
    DGifCloseFile(g, &error);
  }
};

Error gif_error(int code) {
  // GifErrorString returns null for a code it does not know, hence the fallback text.
  const char* text = GifErrorString(code);
  return Error::malformed(Format::Gif, text ? text : "decoding failed");
}

// Frame: the first image of a GIF, its palette and transparent index, and
// the picture it makes: the frame where it lies on the logical screen. The
// rest of the screen would stay transparent, so it is left out: a file may
// claim a screen of a gigapixel for a frame of one pixel.
struct Frame {
  GifImageDesc desc{};
  // Borrowed from the giflib handle, so it is valid only while that handle stays open.
  const ColorMapObject* map = nullptr;
  // -1 means no transparent index; it can match no pixel, since those are 0..255.
  int transparent = -1;
  std::optional<std::vector<std::uint8_t>> icc;
  std::uint32_t screen_width = 0, screen_height = 0;
  std::uint32_t left = 0, top = 0, width = 0, height = 0;  // the picture, on the screen
};

using Gif = std::unique_ptr<GifFileType, GifCloser>;

// first_frame opens the file and reads its records up to the first image,
// the screen checked against the pixel limit first.
std::expected<Frame, Error> first_frame(Source& source, Gif& gif, const DecodeOptions& options) {
  int error = 0;
  // giflib keeps the address of source as its UserData, so source must outlive gif. The callers
  // declare source first, which destroys it last.
  gif.reset(DGifOpen(&source, read_gif, &error));
  if (!gif) return std::unexpected(gif_error(error));
  Frame f;
  f.screen_width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  f.screen_height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  const std::uint32_t w = f.screen_width, h = f.screen_height;
  if (w == 0 || h == 0) return std::unexpected(Error::malformed(Format::Gif, "zero dimension"));
  // Widened before multiplying, since a 32-bit product could wrap: 65535 x 65535 fits in 32 bits,
  // but the sizes here are held as plain 32-bit numbers.
  if (std::uint64_t{w} * h > options.max_pixels) return std::unexpected(Error::too_large(w, h));
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    if (record == TERMINATE_RECORD_TYPE) return std::unexpected(Error::malformed(Format::Gif, "no image data"));
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      bool icc_block = false;
      std::vector<std::uint8_t> profile;
      // ext[0] is the block's length and its data starts at ext[1]. Bit 0 of the packed byte says
      // whether the index in ext[4] counts; a block without it clears an earlier index, so the
      // last block before the image decides.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        f.transparent = (ext[1] & 1) ? ext[4] : -1;
      } else if (code == APPLICATION_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 11 &&
                 std::memcmp(ext + 1, "ICCRGBG1012", 11) == 0) {
        icc_block = true;
      }
      // The sub-blocks are read until giflib reports null, even for extensions of no interest, so
      // that the next record is looked for in the right place. A profile is split over sub-blocks
      // of up to 255 bytes, joined here without their length bytes.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
        if (ext != nullptr && icc_block) profile.insert(profile.end(), ext + 1, ext + 1 + ext[0]);
      }
      // The first profile wins; later ones are read past and dropped.
      if (icc_block && !f.icc) f.icc = std::move(profile);
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    f.desc = gif->Image;
    // A frame's own colour map goes before the screen's. Both may be absent, which leaves map null
    // and the decoded pixels transparent.
    f.map = f.desc.ColorMap ? f.desc.ColorMap : gif->SColorMap;
    if (f.desc.Width <= 0 || f.desc.Height <= 0) return std::unexpected(Error::malformed(Format::Gif, "zero dimension"));
    // The frame is cut to the screen. On a screen 4 wide, a frame at Left 3 with Width 5 gives x0
    // = 3 and x1 = min(8, 4) = 4, so one column remains. The sums are made in 64 bits so that they
    // cannot overflow an int.
    const std::int64_t x0 = std::clamp<std::int64_t>(f.desc.Left, 0, w), y0 = std::clamp<std::int64_t>(f.desc.Top, 0, h);
    const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t{f.desc.Left} + f.desc.Width, 0, w);
    const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t{f.desc.Top} + f.desc.Height, 0, h);
    if (x1 <= x0 || y1 <= y0) return std::unexpected(Error::malformed(Format::Gif, "first frame outside the screen"));
    f.left = static_cast<std::uint32_t>(x0);
    f.top = static_cast<std::uint32_t>(y0);
    f.width = static_cast<std::uint32_t>(x1 - x0);
    f.height = static_cast<std::uint32_t>(y1 - y0);
    return f;
  }
}

// read_frame reads the frame's rows in the order they are stored (the four
// passes of an interlaced frame) and hands each, with its row in the frame,
// to put_row.
template <class PutRow>
std::expected<void, Error> read_frame(GifFileType* gif, const Frame& f, PutRow&& put_row) {
  // One buffer serves every row. It has the frame's full stored width, not the cut one, because
  // giflib must decode whole rows even where they leave the screen.
  std::vector<GifPixelType> line(static_cast<std::size_t>(f.desc.Width));
  base::decode_bound::Bound bound(std::uint64_t{f.desc.Width > 0 ? static_cast<std::uint64_t>(f.desc.Width) : 0} *
                                  static_cast<std::uint64_t>(std::max(f.desc.Height, 0)));
  std::optional<Error> stopped;
  // Reads one stored row. False means either the bound stopped the decode, with the reason kept in
  // stopped, or giflib failed; failed() tells the two apart.
  auto one = [&](int row) -> bool {
    if (auto stop = bound.stop()) {
      stopped = limits::stopped(Format::Gif, *stop);
      return false;
    }
    if (DGifGetLine(gif, line.data(), f.desc.Width) == GIF_ERROR) return false;
    put_row(row, line);
    return true;
  };
  const auto failed = [&] { return std::unexpected(stopped ? *stopped : gif_error(gif->Error)); };
  if (f.desc.Interlace) {
    // Each pass starts at kStart and moves by kStep. A frame 5 rows high is stored as row 0, then
    // 4, then 2, then 1 and 3.
    static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int row = kStart[pass]; row < f.desc.Height; row += kStep[pass])
        if (!one(row)) return failed();
  } else {
    for (int row = 0; row < f.desc.Height; ++row)
      if (!one(row)) return failed();
  }
  return {};
}

// gif_plan: what finish is handed, 8-bit RGBA of the picture.
convert::Plan gif_plan(const Frame& f) {
  convert::Plan plan;
  plan.width = f.width;
  plan.height = f.height;
  // Alpha is always planned for, since transparent or unmapped pixels may turn up in any frame.
  plan.alpha = 1;
  // The span points into f.icc, so the Frame must outlive the plan.
  if (f.icc) plan.icc = std::span<const std::uint8_t>(*f.icc);
  return plan;
}

std::expected<Decoded, Error> decode_gif(Bytes data, const DecodeOptions& options) {
  Source source{data};
  Gif gif;
  auto frame = first_frame(source, gif, options);
  if (!frame) return std::unexpected(frame.error());
  const Frame& f = *frame;
  const std::uint32_t w = f.width, h = f.height;
  const convert::Plan plan = gif_plan(f);
  // Reserved before the canvas is allocated, so that a picture over the budget is refused first.
  // This call may wait while other decodes hold the room.
  auto hold = convert::reserve(plan, options, 0, w, h);
  if (!hold) return std::unexpected(hold.error());

  // Zeroed, so each pixel that put_row skips stays transparent black.
  raster::Pixels<std::uint8_t> canvas(std::uint64_t{w} * h * 4, 0);
  auto put_row = [&](int row, const std::vector<GifPixelType>& line) {
    // Turns a row of the frame into a row of the cut picture. With Top 2 and 3 rows on a screen 3
    // high, the picture is 1 row high: row 0 gives y = 0, while rows 1 and 2 fall outside and are
    // dropped.
    const std::int64_t y = std::int64_t{f.desc.Top} + row - f.top;
    if (y < 0 || y >= h) return;
    for (int x = 0; x < f.desc.Width; ++x) {
      const std::int64_t cx = std::int64_t{f.desc.Left} + x - f.left;
      if (cx < 0 || cx >= w) continue;
      const int index = line[static_cast<std::size_t>(x)];
      // The transparent index, a missing map and an index past the map's end all leave the pixel
      // transparent; the last test also keeps the lookup below inside Colors.
      if (index == f.transparent || f.map == nullptr || index >= f.map->ColorCount) continue;
      std::uint8_t* px = canvas.data() + (static_cast<std::uint64_t>(y) * w + static_cast<std::uint64_t>(cx)) * 4;
      px[0] = f.map->Colors[index].Red;
      px[1] = f.map->Colors[index].Green;
      px[2] = f.map->Colors[index].Blue;
      px[3] = 255;
    }
  };
  if (auto ok = read_frame(gif.get(), f, put_row); !ok) return std::unexpected(ok.error());
  convert::Buf buf;
  buf.samples = std::move(canvas);
  buf.width = w;
  buf.height = h;
  buf.alpha = 1;
  buf.model = convert::ColorModel::Rgb;
  buf.bit_depth = 8;
  convert::Meta meta;
  meta.icc = f.icc;
  return convert::finish(Format::Gif, std::move(buf), std::move(meta), w, h, options, std::move(*hold));
}

// ---- BMP, the program's own reader

Error bmp(std::string message) { return Error::malformed(Format::Bmp, std::move(message)); }

// Does no bounds check: the caller must know that at + 3 lies in the data. The bytes are widened
// before shifting so that a high top byte does not shift into an int's sign bit.
std::uint32_t le32(Bytes d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}
std::uint16_t le16(Bytes d, std::size_t at) { return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8); }

// Field is one colour channel of a bit-field pixel: its mask's shift and width.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  // Finds the lowest run of set bits: 0x07E0 gives shift 5 and bits 6.
  static Field of(std::uint32_t mask) {
    Field f{mask, 0, 0};
    // An empty mask must leave here, as the search for its lowest set bit would find none.
    if (mask == 0) return f;
    while (((mask >> f.shift) & 1) == 0) ++f.shift;
    while (f.shift + f.bits < 32 && ((mask >> (f.shift + f.bits)) & 1) != 0) ++f.bits;
    return f;
  }
  // Scales the channel to 0..255, rounding to nearest: a 5-bit 16 gives (16 * 255 + 15) / 31 =
  // 132, and 31 gives 255. A channel without a mask reads as 0.
  std::uint8_t get(std::uint32_t v) const {
    if (bits == 0) return 0;
    const std::uint32_t x = (v & mask) >> shift;
    // Shifting a 32-bit 1 by 32 is undefined, so a full-width mask is handled apart.
    const std::uint32_t max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    // A mask with gaps can leave bits above the run that was counted; the clamp keeps the result
    // within 255.
    const std::uint32_t value = std::min(x, max);
    return static_cast<std::uint8_t>((static_cast<std::uint64_t>(value) * 255 + max / 2) / max);
  }
};

std::expected<Decoded, Error> decode_bmp(Bytes d, const DecodeOptions& options) {
  // 26 bytes are the 14-byte file header and the smallest info header, 12 bytes; the fixed reads
  // that follow rely on them.
  if (d.size() < 26) return std::unexpected(bmp("truncated header"));
  const std::uint32_t pixel_offset = le32(d, 10);
  const std::uint32_t header = le32(d, 14);
  // With the whole info header known to be in the file, each field below needs only a test of the
  // header's length: compression ends at byte 34, which is 14 + 20.
  if (header > d.size() - 14) return std::unexpected(bmp("truncated header"));
  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, compression = 0, colors_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  bool have_masks = false;
  std::size_t palette_entry = 4;
  // The old OS/2 header has unsigned 16-bit sizes and palette entries of three bytes instead of
  // four.
  if (header == 12) {
    width = le16(d, 18);
    height = le16(d, 20);
    bpp = le16(d, 24);
    palette_entry = 3;
  } else if (header >= 16) {
    // The sizes are signed, and a negative height marks rows stored from the top down. They are
    // kept in 64 bits so that the lowest 32-bit height can still be negated.
    width = static_cast<std::int32_t>(le32(d, 18));
    height = static_cast<std::int32_t>(le32(d, 22));
    bpp = le16(d, 28);
    if (header >= 20) compression = le32(d, 30);
    if (header >= 36) colors_used = le32(d, 46);
    if (header >= 52) {
      for (int i = 0; i < 3; ++i) masks[i] = le32(d, 54 + 4 * i);
      have_masks = true;
    }
    if (header >= 56) masks[3] = le32(d, 66);
    // In OS/2 headers the codes 3 and 4 name other compressions than in Windows headers, so they
    // are refused before the bit-field test sees them.
    if (header == 16 || header == 64) {
      if (compression == 3 || compression == 4) return std::unexpected(Error::unsupported(Format::Bmp, "OS/2 compressed BMP"));
    }
  } else {
    return std::unexpected(bmp("unknown header"));
  }
  std::size_t after_header = 14 + header;
  const bool bitfields = (compression == 3 || compression == 6) && header != 64 && header != 16;
  if (bitfields && !have_masks) {
    const std::size_t n = compression == 6 ? 4 : 3;
    // Cannot wrap, because the header was found to end within the file.
    if (d.size() - after_header < 4 * n) return std::unexpected(bmp("truncated header"));
    for (std::size_t i = 0; i < n; ++i) masks[i] = le32(d, after_header + 4 * i);
    after_header += 4 * n;
  }
  if (compression == 4 || compression == 5)
    return std::unexpected(Error::unsupported(Format::Bmp, "BMP with embedded JPEG or PNG data"));
  if (compression != 0 && compression != 1 && compression != 2 && !bitfields)
    return std::unexpected(Error::unsupported(Format::Bmp, "compression method"));
  const bool top_down = height < 0;
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0) return std::unexpected(bmp("zero dimension"));
  const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
  if (w * h > options.max_pixels) return std::unexpected(Error::too_large(w, h));
  if (!(bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32))
    return std::unexpected(bmp("bits per pixel"));
  if ((compression == 1 && bpp != 8) || (compression == 2 && bpp != 4)) return std::unexpected(bmp("compression method"));
  if (bitfields && bpp != 16 && bpp != 32) return std::unexpected(bmp("compression method"));

  // Palette.
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    // Zero colours used means the full set for the depth. The count is then held to 256 and to the
    // entries the file has room for. An empty palette is refused because lookups clamp to
    // palette.size() - 1, which would wrap.
    std::uint64_t n = colors_used == 0 ? (1u << bpp) : colors_used;
    if (n > 256) n = 256;
    const std::uint64_t available = (d.size() - after_header) / palette_entry;
    n = std::min(n, available);
    if (n == 0) return std::unexpected(bmp("missing palette"));
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::size_t at = after_header + i * palette_entry;
      // Entries are stored blue, green, red, and kept here as red, green, blue.
      palette.push_back({d[at + 2], d[at + 1], d[at]});
    }
  }

  if (!bitfields) {
    if (bpp == 16) {
      // Without masks, 16-bit pixels are 5-5-5 with the top bit unused.
      masks[0] = 0x7C00;
      masks[1] = 0x03E0;
      masks[2] = 0x001F;
      masks[3] = 0;
    } else if (bpp == 32 || bpp == 24) {
      // Three bytes stored blue, green, red and read low byte first put red in bits 16 to 23, so
      // 24-bit and 32-bit pixels share these masks.
      masks[0] = 0x00FF0000;
      masks[1] = 0x0000FF00;
      masks[2] = 0x000000FF;
      if (!(header >= 56 && masks[3] != 0)) masks[3] = 0;
    }
  }
  const bool alpha = bpp >= 16 && masks[3] != 0;
  const int channels = alpha ? 4 : 3;
  // The data is there before the picture is made: uncompressed rows must
  // all lie in the file (run-length data may end the picture early).
  if (pixel_offset > d.size()) return std::unexpected(bmp("truncated image data"));
  const Bytes px = d.subspan(pixel_offset);
  // Rows are padded to 32 bits: 3 pixels of 24 bits make 72 bits, and (72 + 31) / 32 * 4 = 12
  // bytes.
  const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
  const bool runs = compression == 1 || compression == 2;
  if (!runs && stride * h > px.size()) return std::unexpected(bmp("truncated image data"));
  convert::Plan plan;
  plan.width = w;
  plan.height = h;
  plan.alpha = alpha ? 1 : 0;
  auto hold = convert::reserve(plan, options, 0, w, h);
  if (!hold) return std::unexpected(hold.error());
  raster::Pixels<std::uint8_t> out(w * h * channels, 0);
  // Takes the row in file order and turns it over unless the file is top-down. The caller must
  // keep x and row inside the picture; an index past the palette takes its last colour. Alpha is
  // not written, as indexed pictures have three channels.
  auto set_index = [&](std::uint64_t x, std::uint64_t row, std::uint32_t index) {
    const std::uint64_t y = top_down ? row : h - 1 - row;
    const auto& c = palette[std::min<std::size_t>(index, palette.size() - 1)];
    std::uint8_t* o = out.data() + (y * w + x) * channels;
    o[0] = c[0];
    o[1] = c[1];
    o[2] = c[2];
  };

  // The decode's bound is looked at between its runs or rows: a cancel, or
  // a decode past its processor time, ends it there.
  base::decode_bound::Bound bound(w * h);
  if (runs) {
    // Run-length data; pixels it skips keep the first palette colour.
    for (std::uint64_t row = 0; row < h; ++row)
      for (std::uint64_t x = 0; x < w; ++x) set_index(x, row, 0);
    const bool rle4 = compression == 2;
    std::uint64_t x = 0, row = 0;
    std::size_t i = 0;
    // Codes come in pairs of bytes. Data that ends without an end marker keeps what has been drawn
    // so far.
    while (i + 1 < px.size() && row < h) {
      if (auto stop = bound.stop()) return std::unexpected(limits::stopped(Format::Bmp, *stop));
      const std::uint8_t count = px[i], value = px[i + 1];
      i += 2;
      if (count > 0) {
        // A run that passes the right edge is cut, not carried to the next row. In the 4-bit form
        // the two halves of value alternate, high first: count 3 with value 0x12 draws 1, 2, 1.
        for (std::uint32_t k = 0; k < count && x < w; ++k, ++x)
          set_index(x, row, rle4 ? ((k & 1) ? value & 0x0F : value >> 4) : value);
      } else if (value == 0) {
        // End of line.
        x = 0;
        ++row;
      } else if (value == 1) {
        // End of the picture; later bytes are ignored.
        break;
      } else if (value == 2) {
        // A jump to the right and onward in rows. The new position needs no check here, as the
        // drawing loops test x and the outer loop tests row.
        if (i + 1 >= px.size()) break;
        x += px[i];
        row += px[i + 1];
        i += 2;
      } else {
        // Literal pixels, padded to an even number of bytes: 3 pixels take 3 bytes and one of
        // padding in the 8-bit form, but 2 bytes and no padding in the 4-bit form.
        const std::size_t bytes = rle4 ? (value + 1u) / 2 : value;
        if (px.size() - i < bytes) return std::unexpected(bmp("truncated image data"));
        for (std::uint32_t k = 0; k < value && x < w; ++k, ++x)
          set_index(x, row, rle4 ? ((k & 1) ? px[i + k / 2] & 0x0F : px[i + k / 2] >> 4) : px[i + k]);
        i += bytes + (bytes & 1);
      }
    }
  } else {
    const Field fr = Field::of(masks[0]), fg = Field::of(masks[1]), fb = Field::of(masks[2]), fa = Field::of(masks[3]);
    // The rows are read on the pool: each looks at the work's cancel (the
    // bound's processor time is the calling thread's).
    if (auto stop = bound.stop()) return std::unexpected(limits::stopped(Format::Bmp, *stop));
    // A row's callback cannot return an error from decode_bmp, so it raises this flag, which is
    // tested after the rows.
    std::atomic<bool> cancelled{false};
    raster::par_rows(std::span<std::uint8_t>(out), w * channels, [&](std::uint64_t y, std::span<std::uint8_t> o) {
      if (base::ledger::cancelled()) {
        cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      const std::uint64_t row = top_down ? y : h - 1 - y;
      const std::uint8_t* s = px.data() + row * stride;
      for (std::uint64_t x = 0; x < w; ++x) {
        std::uint8_t* p = o.data() + x * channels;
        if (bpp <= 8) {
          const std::uint64_t bit = x * bpp;
          // Pixels fill each byte from its high bits. At 4 bits, x = 1 gives bit 4 and a shift of
          // 8 - 4 - 4 = 0, which is the low half of byte 0.
          const std::uint32_t index = (s[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          const auto& c = palette[std::min<std::size_t>(index, palette.size() - 1)];
          p[0] = c[0];
          p[1] = c[1];
          p[2] = c[2];
          continue;
        }
        std::uint32_t v = 0;
        if (bpp == 16) {
          v = static_cast<std::uint32_t>(s[2 * x] | s[2 * x + 1] << 8);
        } else if (bpp == 24) {
          v = std::uint32_t{s[3 * x]} | std::uint32_t{s[3 * x + 1]} << 8 | std::uint32_t{s[3 * x + 2]} << 16;
        } else {
          v = std::uint32_t{s[4 * x]} | std::uint32_t{s[4 * x + 1]} << 8 | std::uint32_t{s[4 * x + 2]} << 16 |
              std::uint32_t{s[4 * x + 3]} << 24;
        }
        p[0] = fr.get(v);
        p[1] = fg.get(v);
        p[2] = fb.get(v);
        if (alpha) p[3] = fa.get(v);
      }
    });
    // Rows skipped by a cancel are still zero, so the picture must not be passed on.
    if (cancelled.load()) return std::unexpected(Error::cancelled());
  }
  convert::Buf buf;
  buf.samples = std::move(out);
  buf.width = w;
  buf.height = h;
  buf.alpha = alpha ? 1 : 0;
  buf.model = convert::ColorModel::Rgb;
  buf.bit_depth = 8;
  return convert::finish(Format::Bmp, std::move(buf), {}, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                         options, std::move(*hold));
}

}  // namespace

std::expected<Dims, Error> gif_header(Bytes data) {
  Source source{data};
  Gif gif;
  const DecodeOptions small{kMaxPixels, std::pair<std::uint32_t, std::uint32_t>{64, 64}};
  auto frame = first_frame(source, gif, small);
  if (!frame) return std::unexpected(frame.error());
  // What a decode at the header's size would refuse, and its frame's data
  // read through, as the decode reads it.
  if (convert::peak(gif_plan(*frame), small) > limits::memory_budget())
    return std::unexpected(Error::too_large(frame->width, frame->height));
  // The rows are decoded and thrown away, so broken or truncated image data is reported without a
  // canvas being made.
  if (auto ok = read_frame(gif.get(), *frame, [](int, const std::vector<GifPixelType>&) {}); !ok)
    return std::unexpected(ok.error());
  return Dims{frame->width, frame->height, 1};
}

std::expected<Decoded, Error> decode(Bytes data, sniff::Format format, const DecodeOptions& options) {
  if (format == Format::Gif) return decode_gif(data, options);
  if (format == Format::Bmp) return decode_bmp(data, options);
  return std::unexpected(Error::unsupported(format, "not handled by this decoder"));
}

}  // namespace codecs::other
