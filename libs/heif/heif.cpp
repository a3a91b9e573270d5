/*
 * Decodes still images from a HEIF container into interleaved 16-bit RGB or RGBA samples, with
 * libde265 doing the HEVC work. decode_item settles size, grid, alpha and colour, then converts
 * tiles straight from the decoder, or in bands of tile rows, or after decoding the whole picture.
 * These routes meet in with_picture, which runs a fresh decoder and lends its planes to a
 * callback. Coded carries the tile list, the first tile's properties and the frames: prepare comes
 * before decode_tiles, and that before planes. The footprint functions mirror decode_item's
 * choices without decoding, so a change to one needs the other changed.
 */
#include "heif/heif.hpp"

#include <libde265/de265.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/decode_bound.hpp"
#include "base/parallel.hpp"
#include "heif/orient.hpp"
#include "heif/vui.hpp"

namespace heif {
namespace {

constexpr const char* kNotHevc = "the image is an overlay, an identity derivation or not HEVC-coded";
constexpr const char* kSequence = "this file holds an image sequence; only HEIF still images can be opened";

std::expected<void, Error> check_size(std::uint64_t w, std::uint64_t h, std::uint64_t max_pixels) {
  if (w == 0 || h == 0) return std::unexpected(Error::zero_dimension());
  std::uint64_t p = 0;
  // The product is formed with an overflow test because two 64-bit sides can wrap: 2^33 x 2^33
  // would come out as 0 and slip under the limit. A picture of exactly max_pixels is accepted.
  if (__builtin_mul_overflow(w, h, &p) || p > max_pixels) return std::unexpected(Error::pixel_limit(p, max_pixels));
  return {};
}

bool hevc_item(const Container& c, std::uint32_t id) {
  // An id the container does not know gives a null item, which counts as not HEVC rather than
  // being dereferenced.
  const Item* it = c.item(id);
  return it && it->type == "hvc1";
}

// coded_picture: the size of a coded picture's item as its sequence
// parameter set codes it, else as its "ispe" property says. The decoder
// makes the picture the stream codes: a size property that claims another
// (a few hundred bytes claiming 8000 x 8000) is not believed; one of no
// width or height is malformed whatever the stream codes.
std::optional<std::pair<std::uint32_t, std::uint32_t>> coded_picture(const Properties& props) {
  // The pair is handed back with its zero kept, so that check_size in decode_item answers with the
  // zero dimension error even where the parameter sets code a usable size.
  if (props.ispe && (props.ispe->first == 0 || props.ispe->second == 0)) return props.ispe;
  if (props.hvcc)
    if (auto s = vui::picture_size(props.hvcc->parameter_sets)) return s;
  // Can be empty, when neither the stream nor the properties tell a size; callers have to test for
  // it.
  return props.ispe;
}

// picture_size: the size of an item's picture: a grid's output size, or
// the item's coded picture's.
std::expected<std::pair<std::uint32_t, std::uint32_t>, Error> picture_size(const Container& c, std::uint32_t id,
                                                                           const Properties& props) {
  auto g = c.grid(id);
  if (!g) return std::unexpected(g.error());
  // g is an expected around an optional: the test above is for a grid that could not be read, this
  // one for an item that is no grid. Grids, and items without an hvcC or a known coded size, take
  // the container's answer.
  if (!*g)
    if (auto s = coded_picture(props); s && props.hvcc) return *s;
  return c.coded_size(id);
}

// Lets a unique_ptr own the decoder context, so the many early returns of with_picture free it.
struct DecoderDeleter {
  void operator()(de265_decoder_context* d) const { de265_free_decoder(d); }
};

// The verbosity is a setting of the whole library, while tiles are decoded on several threads, so
// it is set once under call_once instead of by each decode.
void quiet_decoder() {
  static std::once_flag once;
  std::call_once(once, [] { de265_set_verbosity(0); });
}

}  // namespace

// Splits an item's data, a run of units each preceded by its big-endian length, into the bare
// units. With a length size of 2, the bytes 00 03 AA BB CC give the one unit AA BB CC. Empty data
// gives an empty list, and a length of zero an empty unit; neither is an error here.
std::expected<std::vector<std::vector<std::uint8_t>>, Error> split_nal_units(Bytes data, std::uint8_t length_size) {
  if (length_size < 1 || length_size > 4) return std::unexpected(Error::malformed("bad NAL unit length size"));
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  while (at < data.size()) {
    // `at` never passes data.size(), so the subtraction cannot wrap; comparing what remains,
    // instead of adding to `at`, keeps the test exact for large lengths too.
    if (data.size() - at < length_size) return std::unexpected(Error::malformed("NAL unit header runs past the data"));
    std::uint64_t n = 0;
    // The shift binds before the or: bytes 01 02 give 1 << 8 | 2 = 258. Four bytes at most fit
    // easily in 64 bits.
    for (std::size_t k = 0; k < length_size; ++k) n = n << 8 | data[at + k];
    at += length_size;
    if (n > data.size() - at) return std::unexpected(Error::malformed("NAL unit runs past the data"));
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

// Decodes one picture and calls `use` on it at most once. The planes in the view belong to the
// decoder, which dies when this returns, so `use` must finish with them or copy them. Each call
// has its own context, which is what lets tiles decode side by side.
std::expected<void, Error> with_picture(const std::vector<std::vector<std::uint8_t>>& sets,
                                        const std::vector<std::vector<std::uint8_t>>& units, const PictureUse& use) {
  quiet_decoder();
  std::unique_ptr<de265_decoder_context, DecoderDeleter> ctx(de265_new_decoder());
  if (!ctx) return std::unexpected(Error::malformed("HEVC decoder unavailable"));
  auto push = [&](const std::vector<std::uint8_t>& nal) -> de265_error {
    // de265_push_NAL takes a unit without start code or length prefix, the form split_nal_units
    // leaves. The 0 and the null are the time stamp and user pointer, which nothing here reads.
    return de265_push_NAL(ctx.get(), nal.data(), static_cast<int>(nal.size()), 0, nullptr);
  };
  // The parameter sets go in ahead of the picture's units because the slices refer to them.
  for (const auto& s : sets)
    if (de265_error e = push(s); !de265_isOK(e)) return std::unexpected(Error::malformed(de265_get_error_text(e)));
  for (const auto& u : units)
    if (de265_error e = push(u); !de265_isOK(e)) return std::unexpected(Error::malformed(de265_get_error_text(e)));
  // Tells the decoder that no more data will come; without it the decoder would hold back the last
  // picture, waiting for a following unit to end it.
  de265_flush_data(ctx.get());
  // The decoder keeps asking to be called while a finished picture waits
  // in its output queue; the first picture ends the loop.
  // Between the decoder's steps (a slice, a picture's end) its processor
  // time is looked at, and its work's cancel.
  const auto size = vui::picture_size(sets);
  // The bound is told the coded pixel count, widened to 64 bits before multiplying, or 0 when the
  // parameter sets do not tell the size.
  base::decode_bound::Bound bound(size ? std::uint64_t{size->first} * size->second : 0);
  int more = 1;
  while (more && de265_peek_next_picture(ctx.get()) == nullptr) {
    // Asked before each step, so a stop takes effect between two calls of de265_decode and not
    // inside one. A cancel and a spent time allowance become different error kinds, which callers
    // can tell apart.
    if (auto stop = bound.stop())
      return std::unexpected(stop->cancelled ? Error::cancelled() : Error::refused(stop->reason()));
    const de265_error e = de265_decode(ctx.get(), &more);
    // Not a failure at this point: all the input is already in, so the loop ends and the null test
    // below decides whether a picture came out.
    if (e == DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
    if (!de265_isOK(e)) return std::unexpected(Error::malformed(de265_get_error_text(e)));
  }
  const de265_image* img = de265_get_next_picture(ctx.get());
  if (img == nullptr) return std::unexpected(Error::malformed("the HEVC stream holds no picture"));
  ycc::View v;
  // The library answers with signed sizes; a negative one becomes 0 here instead of a huge
  // unsigned number, and the plane loop below then refuses it.
  v.width = static_cast<std::uint32_t>(std::max(de265_get_image_width(img, 0), 0));
  v.height = static_cast<std::uint32_t>(std::max(de265_get_image_height(img, 0), 0));
  v.chroma_format = static_cast<std::uint8_t>(de265_get_chroma_format(img));
  // The depth of the luma plane stands for the whole picture; the loop below refuses a chroma
  // plane of another depth, since the view has room for one depth.
  const int depth = de265_get_bits_per_pixel(img, 0);
  if (depth < 8 || depth > 16) return std::unexpected(Error::malformed("unsupported HEVC bit depth"));
  v.bit_depth = static_cast<std::uint8_t>(depth);
  const Error incomplete = Error::malformed("the decoded picture is incomplete");
  // Chroma format 0 is a grey picture, which has its luma plane and no others.
  for (int channel = 0; channel < (v.chroma_format != 0 ? 3 : 1); ++channel) {
    int bytes_stride = 0;
    const std::uint8_t* data = de265_get_image_plane(img, channel, &bytes_stride);
    const int w = de265_get_image_width(img, channel), h = de265_get_image_height(img, channel);
    if (data == nullptr || w <= 0 || h <= 0 || bytes_stride <= 0) return std::unexpected(incomplete);
    if (de265_get_bits_per_pixel(img, channel) != depth) return std::unexpected(incomplete);
    v.plane[channel] = data;
    // Counted in bytes, whatever the depth, and possibly longer than a row's samples; picture_of's
    // strides count samples instead.
    v.stride[channel] = static_cast<std::size_t>(bytes_stride);
    v.plane_width[channel] = static_cast<std::uint32_t>(w);
    v.plane_height[channel] = static_cast<std::uint32_t>(h);
  }
  // Cb and Cr must be equally wide because ycc::Picture keeps a single chroma stride for both.
  if (v.chroma_format != 0 && v.plane_width[1] != v.plane_width[2]) return std::unexpected(incomplete);
  auto used = use(v);
  de265_release_next_picture(ctx.get());
  return used;
}

namespace {

// picture_of: a decoded picture's planes copied out of the decoder.
ycc::Picture picture_of(const ycc::View& v) {
  ycc::Picture p;
  p.width = v.width;
  p.height = v.height;
  p.chroma_format = v.chroma_format;
  p.bit_depth = v.bit_depth;
  // Each plane is packed as it is copied: the stride becomes the plane's width in samples,
  // dropping any padding the decoder put at the ends of rows.
  auto copy = [&](int channel, std::vector<std::uint16_t>& out, std::size_t& stride) {
    const std::uint32_t w = v.plane_width[channel], h = v.plane_height[channel];
    stride = w;
    out.resize(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* row = v.plane[channel] + std::size_t{y} * v.stride[channel];
      std::uint16_t* o = out.data() + std::size_t{y} * stride;
      // Above 8 bits the decoder stores a sample in two bytes, so a row is copied as it is, w * 2
      // bytes. At 8 bits each byte is widened to 16 bits but not scaled: 255 stays 255, and
      // bit_depth tells the reader what full scale is.
      if (v.bit_depth > 8) {
        std::memcpy(o, row, std::size_t{w} * 2);
      } else {
        for (std::uint32_t x = 0; x < w; ++x) o[x] = row[x];
      }
    }
  };
  copy(0, p.luma, p.luma_stride);
  if (p.chroma_format != 0) {
    // Thrown away after the copy: with_picture has made sure that Cb is as wide as Cr, so
    // chroma_stride, set by the Cr copy, holds for both.
    std::size_t cb_stride = 0;
    copy(1, p.cb, cb_stride);
    copy(2, p.cr, p.chroma_stride);
  }
  return p;
}

}  // namespace

std::expected<ycc::Picture, Error> decode_picture(const std::vector<std::vector<std::uint8_t>>& sets,
                                                  const std::vector<std::vector<std::uint8_t>>& units) {
  ycc::Picture p;
  // The view's planes end with the decoder, so the callback makes an owned copy to return.
  auto done = with_picture(sets, units, [&](const ycc::View& v) -> std::expected<void, Error> {
    p = picture_of(v);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return p;
}

// Works out what has to be decoded, without decoding. `props` must be the properties of `id`; they
// are reused when the item is its own single tile.
std::expected<Coded, Error> Coded::prepare(const Container& c, std::uint32_t id, const Properties& props) {
  Coded out;
  auto g = c.grid(id);
  if (!g) return std::unexpected(g.error());
  // A lone picture is treated as a list of one tile, itself, so the decoding code needs no
  // separate case for it.
  out.tiles = {id};
  if (*g) {
    if ((*g)->tiles.empty()) return std::unexpected(Error::malformed("grid lists no tiles"));
    out.tiles = (*g)->tiles;
    out.grid = **g;
  }
  // In a grid, the properties describing the coded stream are read from the first tile, as the
  // stream belongs to the tiles and not to the grid item.
  if (out.tiles.front() != id) {
    auto tp = c.properties(out.tiles.front());
    if (!tp) return std::unexpected(tp.error());
    out.tile_props = std::move(*tp);
  } else {
    out.tile_props = props;
  }
  // Without an hvcC the format is taken as 1, 4:2:0. It serves the wording of errors; the pictures
  // carry the format the decoder reports.
  out.chroma_format = out.tile_props.hvcc ? out.tile_props.hvcc->chroma_format : 1;
  // Sized before any decoding, so that decode_tiles can fill the slots from several threads
  // without the vector ever moving.
  out.frames.resize(out.tiles.size());
  return out;
}

namespace {

// with_tile decodes grid tile (or lone picture) `tile` and hands its planes
// to `use`, once the picture is known to be within `max_pixels`.
std::expected<void, Error> with_tile(const Container& c, std::uint32_t tile, std::uint64_t max_pixels,
                                     const PictureUse& use) {
  auto tp = c.properties(tile);
  if (!tp) return std::unexpected(tp.error());
  // Both are needed: the item type says the data is HEVC, and the hvcC gives the length size and
  // parameter sets used to feed the decoder.
  if (!tp->hvcc || !hevc_item(c, tile)) return std::unexpected(Error::unsupported(kNotHevc));
  auto data = c.data(tile);
  if (!data) return std::unexpected(data.error());
  auto units = split_nal_units(*data, tp->hvcc->nal_length_size);
  if (!units) return std::unexpected(units.error());
  if (tp->hvcc->parameter_sets.empty()) return std::unexpected(Error::malformed("hvcC carries no parameter sets"));
  return with_picture(tp->hvcc->parameter_sets, *units, [&](const ycc::View& v) -> std::expected<void, Error> {
    // The size is tested again on the picture that was really decoded, before any plane is copied
    // or converted. The limit applies to this one tile here; the whole picture is checked in
    // decode_item.
    if (auto ok = check_size(v.width, v.height, max_pixels); !ok) return std::unexpected(ok.error());
    return use(v);
  });
}

// tile_failure: the error a tile's decode reports, where a 4:2:2 or 4:4:4
// stream the decoder cannot take says so.
Error tile_failure(const Error& e, std::uint8_t chroma_format) {
  // Formats 2 and 3 are 4:2:2 and 4:4:4. Limit, refused and cancelled errors pass through
  // unchanged, so a cancelled decode is not reported as an unsupported format.
  if (e.kind() == Error::Kind::Malformed && chroma_format >= 2)
    return Error::unsupported("4:2:2 and 4:4:4 HEIF images (as some Canon and Sony cameras write) can't be decoded yet");
  return e;
}

}  // namespace

// Decodes the tiles from `first` up to but not including `last` into frames, at the same index as
// in the tile list. `last` may lie past the end and is cut to it.
std::expected<void, Error> Coded::decode_tiles(const Container& c, std::size_t first, std::size_t last,
                                               std::uint64_t max_pixels) {
  last = std::min(last, tiles.size());
  std::mutex mutex;
  std::optional<Error> failure;
  // The comparison keeps the unsigned subtraction from wrapping when the range is empty or
  // reversed. begin and end count from `first`, not from the start of the tile list.
  base::parallel_for(last > first ? last - first : 0, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = first + begin; k < first + end; ++k) {
      auto done = with_tile(c, tiles[k], max_pixels, [&](const ycc::View& v) -> std::expected<void, Error> {
        // Needs no lock: each index is handled by one thread and writes its own slot. The mutex
        // guards `failure` alone.
        frames[k] = picture_of(v);
        return {};
      });
      if (!done) {
        std::lock_guard lock(mutex);
        // Keeps the first error to arrive, which with several threads need not be that of the
        // lowest tile; the other tiles of the range still run.
        if (!failure) failure = done.error();
      }
    }
  });
  if (failure) return std::unexpected(tile_failure(*failure, chroma_format));
  return {};
}

std::expected<Coded, Error> Coded::decode(const Container& c, std::uint32_t id, const Properties& props,
                                          std::uint64_t max_pixels) {
  auto out = prepare(c, id, props);
  if (!out) return out;
  if (auto ok = out->decode_tiles(c, 0, out->tiles.size(), max_pixels); !ok) return std::unexpected(ok.error());
  return out;
}

// The planes refer to the frames rather than owning samples, so this Coded has to stay alive, with
// its frames in place, for as long as the result is read.
std::expected<ycc::Planes, Error> Coded::planes() const {
  if (grid) {
    auto m = ycc::Planes::mosaic(frames, grid->rows, grid->columns, grid->output_width, grid->output_height);
    if (!m) return std::unexpected(Error::malformed("the grid's tiles don't fit together"));
    return *m;
  }
  if (frames.size() != 1)
    return std::unexpected(Error::malformed("expected one coded picture (chroma format " + std::to_string(chroma_format) + ")"));
  return ycc::Planes::single(frames);
}

// Gives primaries, transfer, matrix and full range from the nearest source that has them: the
// item's nclx, then the first tile's, then the signal coded in the parameter sets. The last resort
// is 2, 2, 2, the code for unspecified, with limited range.
std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, bool> colour(const Properties& item, const Properties& tile) {
  if (item.nclx) return {item.nclx->primaries, item.nclx->transfer, item.nclx->matrix, item.nclx->full_range};
  if (tile.nclx) return {tile.nclx->primaries, tile.nclx->transfer, tile.nclx->matrix, tile.nclx->full_range};
  if (tile.hvcc) {
    const auto s = vui::signal(tile.hvcc->parameter_sets);
    // A first value of 2 means the stream's values are passed over; otherwise 1 stands for full
    // range.
    if (s[0] != 2) return {s[1], s[2], s[3], s[0] == 1};
  }
  return {2, 2, 2, false};
}

// Reads the Exif and XMP of the primary image. An XMP item that cannot be read or is not valid
// text is left out, without an error, so the picture itself still opens.
std::pair<std::optional<std::vector<std::uint8_t>>, std::optional<std::string>> metadata(const Container& c) {
  std::optional<std::string> xmp;
  if (auto id = c.xmp_item(c.primary())) {
    if (auto d = c.data(*id)) {
      // Valid UTF-8 only.
      std::size_t i = 0;
      bool valid = true;
      while (i < d->size() && valid) {
        const std::uint8_t b = (*d)[i];
        // The lead byte's high bits give the length: 0xC3 >> 5 is 6, two bytes; 0xE2 >> 4 is 14,
        // three; 0xF0 >> 3 is 30, four. A stray continuation byte such as 0x80 matches none and
        // gives 0, which ends the check.
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > d->size()) {
          valid = false;
          break;
        }
        // Each byte after the lead must have the form 10xxxxxx.
        for (std::size_t k = 1; k < n; ++k)
          if (((*d)[i + k] & 0xC0) != 0x80) valid = false;
        i += n;
      }
      if (valid) {
        // NUL bytes at the end pass the check as one-byte characters, so they are removed here;
        // those in the middle stay.
        std::string text(d->begin(), d->end());
        while (!text.empty() && text.back() == '\0') text.pop_back();
        xmp = std::move(text);
      }
    }
  }
  return {c.exif(c.primary()), std::move(xmp)};
}

// Checks the container's structure and gives the displayed size without decoding a picture. Each
// tile must be HEVC and have readable data, so a broken grid is refused before decode spends any
// work on it.
std::expected<Info, Error> probe_unguarded(Bytes file) {
  auto c = Container::open(file);
  if (!c) {
    // The sequence case is recognised by the text of the error, so the container must report a
    // missing meta box with exactly kMetaMissing.
    if (c.error().message() == kMetaMissing) return std::unexpected(Error::unsupported(kSequence));
    return std::unexpected(c.error());
  }
  const std::uint32_t primary = c->primary();
  auto g = c->grid(primary);
  if (!g) return std::unexpected(g.error());
  const std::vector<std::uint32_t> check = *g ? (*g)->tiles : std::vector<std::uint32_t>{primary};
  // Stays 0 x 0 when the first tile's size is unknown, which skips the cover test below. With
  // tiles 512 wide, 8 columns reach 4096 and cover a picture of 4032; 7 reach 3584 and are
  // refused. The 64-bit sides keep those products from wrapping.
  std::pair<std::uint64_t, std::uint64_t> first_tile{0, 0};
  for (std::uint32_t id : check) {
    auto p = c->properties(id);
    if (!p) return std::unexpected(p.error());
    if (!hevc_item(*c, id) || !p->hvcc) return std::unexpected(Error::unsupported(kNotHevc));
    if (auto d = c->data(id); !d) return std::unexpected(d.error());
    if (id == check.front()) first_tile = coded_picture(*p).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
  }
  // A grid's tiles (all of the first one's size) must cover its picture.
  if (*g && first_tile.first != 0 &&
      (first_tile.first * (*g)->columns < (*g)->output_width || first_tile.second * (*g)->rows < (*g)->output_height))
    return std::unexpected(Error::malformed("the grid's tiles don't fit together"));
  auto props = c->properties(primary);
  if (!props) return std::unexpected(props.error());
  auto size = picture_size(*c, primary, *props);
  if (!size) return std::unexpected(size.error());
  auto shown = orient::displayed_size(size->first, size->second, props->transforms);
  if (!shown) return std::unexpected(shown.error());
  if (shown->first > 0xFFFFFFFFu || shown->second > 0xFFFFFFFFu) return std::unexpected(Error::limit("image too large"));
  return Info{static_cast<std::uint32_t>(shown->first), static_cast<std::uint32_t>(shown->second)};
}

// Turns an exception, a failed allocation included, into an error value, so none leaves this
// function.
std::expected<Info, Error> probe(Bytes file) {
  try {
    return probe_unguarded(file);
  } catch (...) {
    return std::unexpected(Error::malformed("the HEIF decoder failed on this file"));
  }
}

namespace {

// tiles_in_flight: how many of a grid's tiles of `tile_pixels` are decoded
// at once, at most one per thread. Each tile in flight holds the decoder's
// picture and working state, about 6 bytes a pixel at 8 bits and 9 above
// (a 512 x 512 tile of a phone's photo: 1.5 MiB), and together they stay
// within a 16th of the RGB picture's size, at least one: a 12-megapixel
// photo takes its tiles two at a time, larger pictures more at once. (A
// 32nd, one tile at a time, holds 3 % less but decodes at one core's pace.)
std::size_t tiles_in_flight(std::uint64_t tile_pixels, std::uint8_t bit_depth, std::uint64_t picture_bytes) {
  // The lower bound of 1 keeps the division below from dividing by zero. For 4032 x 3024 the RGB
  // samples take 73156608 bytes, a 16th is 4572288, and a 512 x 512 tile at 8 bits takes 1572864,
  // so two fit; at 10 bits a tile takes 2359296 and one fits.
  const std::uint64_t each = std::max<std::uint64_t>(tile_pixels * (bit_depth > 8 ? 9 : 6), 1);
  const std::uint64_t fit = std::max<std::uint64_t>(picture_bytes / 16 / each, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(base::thread_count(), 1), fit));
}

// convert_tiles converts a grid tile by tile straight from the decoder into
// `out`, each tile's decoder let go as soon as its pixels are placed, a
// bounded number of tiles in flight: no copy of a tile's planes is made.
// Answers the bit depth, or none when the banded conversion must take the
// grid: the first tile's properties do not tell its coded size and format,
// a tile turns out otherwise, or the tiles' sides are odd where their
// chroma is subsampled.
std::expected<std::optional<std::uint8_t>, Error> convert_tiles(const Container& c, Coded& coded, std::uint16_t matrix,
                                                                bool full, std::uint8_t turns, std::uint64_t max_pixels,
                                                                Samples& out) {
  // The caller must have checked that there is a grid with rows and columns above zero and exactly
  // rows * columns tiles: the columns divide below, and a tile's index gives its place.
  const Grid& g = *coded.grid;
  const std::uint32_t W = g.output_width, H = g.output_height;
  const Properties& tp = coded.tile_props;
  const auto tile = coded_picture(tp);
  // An empty optional is not a failure: it sends decode_item on to convert_in_bands, which goes by
  // the decoded pictures instead of the declared properties.
  if (!tile || !tp.hvcc || W == 0 || H == 0) return std::optional<std::uint8_t>{};
  const auto [tw, th] = *tile;
  const std::uint8_t format = tp.hvcc->chroma_format, depth = tp.hvcc->bit_depth_luma;
  if (tw == 0 || th == 0 || std::uint64_t{tw} * g.columns < W || std::uint64_t{th} * g.rows < H)
    return std::optional<std::uint8_t>{};
  if (((format == 1 || format == 2) && tw % 2 == 1) || (format == 1 && th % 2 == 1))
    return std::optional<std::uint8_t>{};
  // Left unwritten: every pixel is some tile's, so the picture is written
  // once, tile by tile, not cleared first.
  out.clear();
  out.resize(std::size_t{W} * H * 3);
  const std::size_t n = coded.tiles.size();
  const std::size_t slots = tiles_in_flight(std::uint64_t{tw} * th, depth, std::uint64_t{W} * H * 3 * sizeof(std::uint16_t));
  // Shared by the slots: each takes the next tile as soon as it is free, so a slow tile holds up
  // one slot and not the rest.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> otherwise{false}, failed{false};
  std::mutex mutex;
  std::optional<std::pair<std::size_t, Error>> failure;  // the earliest failed tile's
  // The parallel loop runs over slots, not tiles, and this is what bounds the number of decoders
  // alive at once.
  base::parallel_for(std::min(slots, n), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t slot = begin; slot < end; ++slot) {
      for (std::size_t k = next++; k < n && !otherwise.load(std::memory_order_relaxed) && !failed.load(); k = next++) {
        auto done = with_tile(c, coded.tiles[k], max_pixels, [&](const ycc::View& v) -> std::expected<void, Error> {
          // The offsets and the split into slots were worked out from the declared size, so a tile
          // that decodes to another cannot be placed. It returns success on purpose: the flag asks
          // for the other route, while an error would fail the picture.
          if (v.width != tw || v.height != th || v.chroma_format != format || v.bit_depth != depth) {
            otherwise.store(true);
            return {};
          }
          // The operators run left to right: with 8 columns of 512 x 512 tiles, tile 11 lies at x
          // = 11 % 8 * 512 = 1536 and y = 11 / 8 * 512 = 512. Tiles do not overlap, so threads
          // write to `out` without a lock.
          const auto x0 = static_cast<std::uint32_t>(k % g.columns * tw);
          const auto y0 = static_cast<std::uint32_t>(k / g.columns * th);
          if (!ycc::view_rgb16(v, x0, y0, W, H, matrix, full, turns, out))
            return std::unexpected(Error::malformed("the decoded pictures don't cover the image"));
          return {};
        });
        if (!done) {
          std::lock_guard lock(mutex);
          // The lowest failing index wins over the first to arrive, so the reported error depends
          // less on thread timing.
          if (!failure || k < failure->first) failure.emplace(k, done.error());
          failed.store(true);
        }
      }
    }
  });
  // Looked at before the failure, since the banded route decodes the tiles again and reports
  // errors of its own. Both are read after parallel_for has returned, so no lock is needed.
  if (otherwise.load()) return std::optional<std::uint8_t>{};
  if (failure) return std::unexpected(tile_failure(failure->second, coded.chroma_format));
  return std::optional<std::uint8_t>{depth};
}

}  // namespace

// convert_in_bands decodes a grid's tiles a few rows of tiles at a time
// (as many as keep the pool's threads busy) and converts each band's rows
// into `out` as it comes, letting the band's tiles go after: the decoded
// tiles of the whole picture are never held beside its RGB samples. Tiles
// whose chroma rows reach into the next band (an odd tile height with
// 4:2:0) are all decoded before any row is converted. Answers the bit depth.
std::expected<std::uint8_t, Error> convert_in_bands(const Container& c, Coded& coded, std::uint16_t matrix, bool full,
                                                    std::uint8_t turns, std::uint64_t max_pixels,
                                                    Samples& out) {
  const Grid& g = *coded.grid;
  const std::size_t columns = g.columns, rows = g.rows;
  const std::size_t threads = std::max<std::size_t>(base::thread_count(), 1);
  // Rounds up to whole rows of tiles: 8 threads and 3 columns give (8 + 3 - 1) / 3 = 3 rows, 9
  // tiles, enough for each thread to have one.
  std::size_t window = std::max<std::size_t>((threads + columns - 1) / columns, 1);
  const Error misfit = Error::malformed("the grid's tiles don't fit together");
  std::size_t decoded = 0;  // rows of tiles decoded
  // Decodes the rows of tiles still missing up to `upto`. Asking again for rows already done does
  // nothing, so the calls below may overlap, and no tile is decoded twice after its samples were
  // let go.
  auto decode_rows = [&](std::size_t upto) -> std::expected<void, Error> {
    upto = std::min(upto, rows);
    if (upto <= decoded) return {};
    if (auto ok = coded.decode_tiles(c, decoded * columns, upto * columns, max_pixels); !ok) return ok;
    // Each tile is held against the first, because the planes take size, chroma format and depth
    // for the whole grid from that one.
    const ycc::Picture& t = coded.frames.front();
    for (std::size_t k = decoded * columns; k < upto * columns; ++k) {
      const ycc::Picture& p = coded.frames[k];
      if (p.width != t.width || p.height != t.height || p.chroma_format != t.chroma_format || p.bit_depth != t.bit_depth)
        return std::unexpected(misfit);
    }
    decoded = upto;
    return {};
  };
  // A first window is decoded before `out` is allocated, as the tiles' real size is known from a
  // decoded picture alone.
  if (auto ok = decode_rows(window); !ok) return std::unexpected(ok.error());
  const ycc::Picture& t = coded.frames.front();
  if (std::uint64_t{t.width} * columns < g.output_width || std::uint64_t{t.height} * rows < g.output_height ||
      t.height == 0)
    return std::unexpected(misfit);
  // Taking all rows as one window makes the band loop run once, with the neighbouring chroma rows
  // still in memory.
  if (t.chroma_format == 1 && t.height % 2 == 1) window = rows;
  if (auto ok = decode_rows(window); !ok) return std::unexpected(ok.error());
  // Points at coded.frames without copying, so bands decoded later show through it. The frames
  // vector must not be resized while it is in use.
  const ycc::Planes planes{&coded.frames, g.rows, g.columns, g.output_width, g.output_height, t.chroma_format,
                           t.bit_depth};
  const std::uint8_t depth = t.bit_depth;
  const std::uint32_t th = t.height;
  if (g.output_width == 0 || g.output_height == 0 || depth < 8 || depth > 16)
    return std::unexpected(Error::malformed("the decoded pictures don't cover the image"));
  out.assign(std::size_t{g.output_width} * g.output_height * 3, 0);
  for (std::size_t band = 0; band < rows; band += window) {
    if (auto ok = decode_rows(band + window); !ok) return std::unexpected(ok.error());
    // Tiles may reach below the picture: with tiles 512 high and an output of 3024, a band of row
    // 5 runs from 2560 to 3072 and is cut to 3024. A band that would begin at or past the bottom
    // ends the loop.
    const std::uint64_t y0 = std::uint64_t{th} * band, y1 = std::uint64_t{th} * std::min(band + window, rows);
    if (y0 >= g.output_height) break;
    if (!ycc::rgb16_rows(planes, matrix, full, false, false, turns, static_cast<std::uint32_t>(y0),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(y1, g.output_height)), out))
      return std::unexpected(Error::malformed("the decoded pictures don't cover the image"));
    // The band's samples go; each tile keeps its size, which the planes
    // read from the first.
    for (std::size_t k = band * columns; k < std::min(band + window, rows) * columns; ++k) {
      ycc::Picture& p = coded.frames[k];
      // Swapping with an empty vector gives the memory back, where clear would keep the capacity.
      std::vector<std::uint16_t>().swap(p.luma);
      std::vector<std::uint16_t>().swap(p.cb);
      std::vector<std::uint16_t>().swap(p.cr);
    }
  }
  return depth;
}

// Decodes one item to finished samples. `transform` applies the item's rotations, mirrors and
// crops; `with_alpha` looks for an alpha image and, if there is one, makes the result four
// channels.
std::expected<Decoded, Error> decode_item(const Container& c, std::uint32_t id, std::uint64_t max_pixels,
                                          bool transform, bool with_alpha) {
  auto props = c.properties(id);
  if (!props) return std::unexpected(props.error());
  auto size = picture_size(c, id, *props);
  if (!size) return std::unexpected(size.error());
  // The size is checked before any decoding, and again below as displayed, since the transforms
  // can change it.
  if (auto ok = check_size(size->first, size->second, max_pixels); !ok) return std::unexpected(ok.error());
  auto shown = orient::displayed_size(size->first, size->second, props->transforms);
  if (!shown) return std::unexpected(shown.error());
  if (auto ok = check_size(shown->first, shown->second, max_pixels); !ok) return std::unexpected(ok.error());
  std::optional<std::uint32_t> alpha_id;
  if (with_alpha) alpha_id = c.alpha(id);
  auto coded = Coded::prepare(c, id, *props);
  if (!coded) return std::unexpected(coded.error());
  const auto [primaries, transfer, matrix, full] = colour(*props, coded->tile_props);
  // A lone rotation (as phones write) is laid out by the conversion itself,
  // so the picture is never held twice.
  std::uint8_t turns = 0;
  // The angle counts quarter turns. A picture with alpha keeps turns at 0, and its rotation is
  // left to orient::apply, which moves the four channels together.
  if (transform && !alpha_id && props->transforms.size() == 1)
    if (const auto* rot = std::get_if<Irot>(&props->transforms.front())) turns = static_cast<std::uint8_t>(rot->angle % 4);
  Samples samples;
  std::uint32_t pw = 0, ph = 0;
  std::uint8_t bit_depth = 8;
  bool converted = false;
  // The two tile-wise routes write three channels, so a grid with an alpha image goes through the
  // whole-picture route below.
  if (coded->grid && !alpha_id) {
    const Grid& g = *coded->grid;
    bool odd = false;
    if (transform) {
      auto o = orient::odd_crop(g.output_width, g.output_height, props->transforms);
      if (!o) return std::unexpected(o.error());
      odd = *o;
    }
    // These tests are the precondition of both converters. A crop that odd_crop reports as odd
    // also goes to the whole-picture route, where to_rgb16 is told of it.
    if (!odd && g.rows > 0 && g.columns > 0 && coded->tiles.size() == std::size_t{g.rows} * g.columns) {
      auto tiled = convert_tiles(c, *coded, matrix, full, turns, max_pixels, samples);
      if (!tiled) return std::unexpected(tiled.error());
      std::optional<std::uint8_t> depth = *tiled;
      if (!depth) {
        // Starts `samples` afresh, so whatever convert_tiles had already written before giving up
        // is overwritten.
        auto banded = convert_in_bands(c, *coded, matrix, full, turns, max_pixels, samples);
        if (!banded) return std::unexpected(banded.error());
        depth = *banded;
      }
      pw = g.output_width;
      ph = g.output_height;
      bit_depth = *depth;
      converted = true;
    }
  }
  if (!converted) {
    if (auto ok = coded->decode_tiles(c, 0, coded->tiles.size(), max_pixels); !ok) return std::unexpected(ok.error());
    auto planes = coded->planes();
    if (!planes) return std::unexpected(planes.error());
    bool odd = false;
    if (transform) {
      auto o = orient::odd_crop(planes->width, planes->height, props->transforms);
      if (!o) return std::unexpected(o.error());
      odd = *o;
    }
    auto rgb = ycc::to_rgb16(*planes, matrix, full, alpha_id.has_value(), odd, turns);
    if (!rgb) return std::unexpected(Error::malformed("the decoded pictures don't cover the image"));
    if (alpha_id) {
      auto ap = c.properties(*alpha_id);
      if (!ap) return std::unexpected(ap.error());
      // The alpha image is an item of its own and may itself be a grid, so it goes through the
      // same prepare, decode and planes steps.
      auto ac = Coded::decode(c, *alpha_id, *ap, max_pixels);
      if (!ac) return std::unexpected(ac.error());
      auto aplanes = ac->planes();
      if (!aplanes) return std::unexpected(aplanes.error());
      // Alpha is put in pixel by pixel with no scaling, so the sides must agree, compared before
      // any transform.
      if (aplanes->width != planes->width || aplanes->height != planes->height)
        return std::unexpected(Error::unsupported("an alpha image of a different size than the picture"));
      if (!ycc::put_alpha(*aplanes, *rgb)) return std::unexpected(Error::malformed("the alpha image is incomplete"));
    }
    samples = std::move(*rgb);
    pw = planes->width;
    ph = planes->height;
    bit_depth = planes->bit_depth;
  }
  // An odd number of quarter turns swaps the sides: 4032 x 3024 laid out with one turn is 3024 x
  // 4032. pw and ph are the sides before the turn.
  const bool sideways = turns % 2 == 1;
  orient::Image image{std::move(samples), sideways ? ph : pw, sideways ? pw : ph, alpha_id ? 4u : 3u};
  // The decoded tiles are done with: gone before the transforms copy.
  std::vector<ycc::Picture>().swap(coded->frames);
  // With turns above 0 the sole transform is already in the samples, and applying it here would
  // rotate the picture twice.
  if (transform && turns == 0) {
    auto t = orient::apply(std::move(image), props->transforms);
    if (!t) return std::unexpected(t.error());
    image = std::move(*t);
  }
  if (image.width > 0xFFFFFFFFu) return std::unexpected(Error::limit("image too wide"));
  if (image.height > 0xFFFFFFFFu) return std::unexpected(Error::limit("image too tall"));
  Decoded out;
  out.pixels = std::move(image.samples);
  out.width = static_cast<std::uint32_t>(image.width);
  out.height = static_cast<std::uint32_t>(image.height);
  // The item's own profile goes before the one of its first tile, the same order colour uses for
  // nclx.
  if (props->icc) {
    out.icc = props->icc;
  } else if (coded->tile_props.icc) {
    out.icc = coded->tile_props.icc;
  }
  out.primaries = primaries;
  out.transfer = transfer;
  out.matrix = matrix;
  out.full_range = full;
  out.has_alpha = alpha_id.has_value();
  out.bit_depth = bit_depth;
  return out;
}

std::expected<Decoded, Error> decode(Bytes file, const Options& options) {
  // Runs the structural checks first, so that a file probe refuses fails here with the same error
  // before any tile is decoded.
  if (auto p = probe_unguarded(file); !p) return std::unexpected(p.error());
  auto c = Container::open(file);
  if (!c) return std::unexpected(c.error());
  auto d = decode_item(*c, c->primary(), options.max_pixels, options.transform, true);
  if (!d) return std::unexpected(d.error());
  auto [exif, xmp] = metadata(*c);
  d->exif = std::move(exif);
  d->xmp = std::move(xmp);
  return d;
}

namespace {

// best_thumbnail: the smallest thumbnail of the primary image at least
// `target` on its longer side.
std::optional<std::uint32_t> best_thumbnail(const Container& c, std::uint32_t target) {
  std::optional<std::uint32_t> best;
  std::uint64_t best_side = 0;
  for (std::uint32_t id : c.thumbnails(c.primary())) {
    auto props = c.properties(id);
    // A thumbnail that cannot be read is passed over instead of failing the search, as another may
    // still serve.
    if (!props) continue;
    auto size = picture_size(c, id, *props);
    if (!size) continue;
    const std::uint64_t s = std::max(size->first, size->second);
    // With a target of 256 and longer sides of 160, 320 and 512, the one of 320 is chosen. The
    // strict comparison keeps the first listed of two equal sizes. If none reaches the target the
    // answer is empty.
    if (s >= target && (!best || s < best_side)) {
      best = id;
      best_side = s;
    }
  }
  return best;
}

// item_footprint: decode_item's footprint (see Footprint).
std::expected<Footprint, Error> item_footprint(const Container& c, std::uint32_t id, bool with_alpha) {
  auto props = c.properties(id);
  if (!props) return std::unexpected(props.error());
  auto size = picture_size(c, id, *props);
  if (!size) return std::unexpected(size.error());
  auto shown = orient::displayed_size(size->first, size->second, props->transforms);
  if (!shown) return std::unexpected(shown.error());
  auto grid = c.grid(id);
  if (!grid) return std::unexpected(grid.error());
  const std::optional<std::uint32_t> alpha_id = with_alpha ? c.alpha(id) : std::nullopt;
  const Properties* tile = &*props;
  // Declared outside the condition because `tile` may point into it for the rest of the function.
  std::optional<Properties> first_tile;
  if (*grid && !(*grid)->tiles.empty())
    if (auto tp = c.properties((*grid)->tiles.front())) tile = &first_tile.emplace(std::move(*tp));
  const std::uint8_t chroma = tile->hvcc ? tile->hvcc->chroma_format : 1;
  const std::uint8_t depth = tile->hvcc ? tile->hvcc->bit_depth_luma : 8;
  const auto [primaries, transfer, matrix, full] = colour(*props, *tile);
  (void)matrix;
  (void)full;
  const std::uint64_t pixels = std::uint64_t{size->first} * size->second;
  const std::uint64_t channels = alpha_id ? 4 : 3;
  const std::uint64_t samples = pixels * channels * 2;
  // The 16-bit planes of a whole picture (grey, 4:2:0, 4:2:2, 4:4:4: two,
  // three, four or six halves of a sample a pixel, a byte each), beside the
  // decoder's own picture while they are copied from it, then beside the
  // RGB samples.
  const std::uint64_t halves = chroma == 0 ? 2 : chroma == 1 ? 3 : chroma == 2 ? 4 : 6;
  // For 4:2:0 at 8 bits a pixel takes 3 bytes in the 16-bit planes, 1.5 in the decoder and 6 as
  // RGB, so the peak is the larger of 4.5 and 9 bytes. The halving comes last, so the integer
  // division loses less than one byte.
  const std::uint64_t planes = pixels * halves, decoder = pixels * halves * (depth > 8 ? 2 : 1) / 2;
  std::uint64_t bytes = std::max(planes + decoder, planes + samples);
  if (const auto tile_side = coded_picture(*tile); *grid && !alpha_id && tile_side && tile->hvcc) {
    // Converted tile by tile as they are decoded, a few in flight.
    const auto [tw, th] = *tile_side;
    // Repeats convert_tiles' test for odd sides with subsampled chroma. Grids that fail it keep
    // the whole-picture estimate above.
    const bool even = !((chroma == 1 || chroma == 2) && tw % 2 == 1) && !(chroma == 1 && th % 2 == 1);
    if (even)
      bytes = samples + tiles_in_flight(std::uint64_t{tw} * th, depth, pixels * 3 * 2) * std::uint64_t{tw} * th *
                            (depth > 8 ? 9 : 6);
  }
  if (alpha_id) bytes += pixels * 4;  // the alpha image's plane, as decoded and as copied
  // The same condition under which decode_item lets the conversion lay out the rotation. Other
  // transforms have a source and a result in memory together, hence twice the samples.
  const bool lone_turn = !alpha_id && props->transforms.size() == 1 && std::holds_alternative<Irot>(props->transforms.front());
  if (!props->transforms.empty() && !lone_turn) bytes = std::max(bytes, 2 * samples);
  Footprint f;
  // Too large a side is cut to the 32-bit maximum instead of being refused, as this is an
  // estimate.
  f.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(shown->first, 0xFFFFFFFFu));
  f.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(shown->second, 0xFFFFFFFFu));
  f.alpha = alpha_id.has_value();
  f.primaries = primaries;
  f.transfer = transfer;
  f.bytes = bytes;
  return f;
}

}  // namespace

// Without a target this estimates the primary image with its alpha, as decode does. With one it
// estimates the item decode_thumbnail would pick, without alpha, and an empty answer means that no
// thumbnail is large enough.
std::expected<std::optional<Footprint>, Error> footprint(Bytes file, std::optional<std::uint32_t> thumbnail_target) {
  auto c = Container::open(file);
  if (!c) return std::unexpected(c.error());
  if (!thumbnail_target) {
    auto f = item_footprint(*c, c->primary(), true);
    if (!f) return std::unexpected(f.error());
    return std::optional<Footprint>(*f);
  }
  const auto best = best_thumbnail(*c, *thumbnail_target);
  if (!best) return std::optional<Footprint>{};
  auto f = item_footprint(*c, *best, false);
  if (!f) return std::unexpected(f.error());
  return std::optional<Footprint>(*f);
}

std::expected<std::optional<Decoded>, Error> decode_thumbnail(Bytes file, std::uint32_t target,
                                                              const Options& options) {
  auto c = Container::open(file);
  if (!c) return std::unexpected(c.error());
  const std::optional<std::uint32_t> best = best_thumbnail(*c, target);
  // Empty, not an error, so the caller can tell a file without a fitting thumbnail from one that
  // fails to decode.
  if (!best) return std::optional<Decoded>{};
  auto d = decode_item(*c, *best, options.max_pixels, options.transform, false);
  if (!d) return std::unexpected(d.error());
  // A thumbnail without a profile takes the primary image's, or failing that the one of the
  // primary grid's first tile. Failures on the way are ignored and leave the profile unset.
  if (!d->icc) {
    if (auto pp = c->properties(c->primary()); pp && pp->icc) {
      d->icc = pp->icc;
    } else if (auto g = c->grid(c->primary()); g && *g && !(*g)->tiles.empty()) {
      if (auto tp = c->properties((*g)->tiles.front()); tp && tp->icc) d->icc = tp->icc;
    }
  }
  // The metadata is that of the primary image, not of the thumbnail item.
  auto [exif, xmp] = metadata(*c);
  d->exif = std::move(exif);
  d->xmp = std::move(xmp);
  return std::optional<Decoded>(std::move(*d));
}

}  // namespace heif
