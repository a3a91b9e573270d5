#include "codecs/webp.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "codecs/convert.hpp"
#include "codecs/exif.hpp"
#include "codecs/internal/text.hpp"
#include "base/decode_bound.hpp"
#include "base/ledger.hpp"
#include "codecs/limits.hpp"

namespace codecs::webp {
namespace {

constexpr sniff::Format kWebP = sniff::Format::WebP;

Error malformed(std::string message) { return Error::malformed(kWebP, std::move(message)); }

// err: the decoder's status as an error.
Error err(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return malformed("out of memory");
    case VP8_STATUS_INVALID_PARAM: return malformed("invalid parameter");
    case VP8_STATUS_BITSTREAM_ERROR: return malformed("bitstream error");
    case VP8_STATUS_UNSUPPORTED_FEATURE: return malformed("unsupported feature");
    case VP8_STATUS_SUSPENDED: return malformed("suspended");
    case VP8_STATUS_USER_ABORT: return malformed("aborted");
    case VP8_STATUS_NOT_ENOUGH_DATA: return malformed("not enough data");
    default: return malformed("decoding failed");
  }
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
struct IncrementalDeleter {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

// decode_in_steps: a still picture decoded into `out` as its bytes are
// handed over a window at a time (libwebp reads them in place, never
// copied), the decode's bound looked at between the windows: a cancel, or
// a decode past its processor time, ends it there.
std::expected<void, Error> decode_in_steps(Bytes d, bool alpha, std::uint8_t* out, std::size_t size, int stride) {
  constexpr std::size_t kWindow = std::size_t{64} << 10;
  std::unique_ptr<WebPIDecoder, IncrementalDeleter> dec(
      WebPINewRGB(alpha ? MODE_RGBA : MODE_RGB, out, size, stride));
  if (!dec) return std::unexpected(malformed("decoder unavailable"));
  WebPBitstreamFeatures f;
  const std::uint64_t pixels =
      WebPGetFeatures(d.data(), d.size(), &f) == VP8_STATUS_OK ? std::uint64_t(f.width) * std::uint64_t(f.height) : 0;
  base::decode_bound::Bound bound(pixels);
  for (std::size_t given = 0; given < d.size();) {
    if (auto stop = bound.stop()) return std::unexpected(limits::stopped(kWebP, *stop));
    given = std::min(d.size(), given + kWindow);
    const VP8StatusCode status = WebPIUpdate(dec.get(), d.data(), given);
    if (status == VP8_STATUS_OK) return {};
    if (status != VP8_STATUS_SUSPENDED) break;
  }
  return std::unexpected(malformed("bitstream error"));
}

// chunk returns the data of the first chunk with that FourCC, or none.
std::optional<std::vector<std::uint8_t>> chunk(WebPDemuxer* demux, const char fourcc[4]) {
  if (demux == nullptr) return std::nullopt;
  WebPChunkIterator it;
  if (!WebPDemuxGetChunk(demux, fourcc, 1, &it)) return std::nullopt;
  std::vector<std::uint8_t> out(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return out;
}

std::unique_ptr<WebPDemuxer, DemuxDeleter> demuxer(Bytes d) {
  WebPData data{d.data(), d.size()};
  return std::unique_ptr<WebPDemuxer, DemuxDeleter>(WebPDemux(&data));
}

std::optional<std::vector<std::uint8_t>> exif_of(WebPDemuxer* demux) {
  auto e = chunk(demux, "EXIF");
  if (e && e->size() > 5 && std::memcmp(e->data(), "Exif\0\0", 6) == 0) e->erase(e->begin(), e->begin() + 6);
  return e;
}

std::uint32_t le32(Bytes d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}

// frame_holds_macroblocks: a still lossy picture's frame holds at least
// half a bit a macroblock. A key frame codes each macroblock's luma and
// chroma modes at fixed odds (1.6 bits at the least, whatever the
// picture), so a few bytes that claim millions of macroblocks are no
// picture: refused before anything is decoded or allocated. Lossless and
// animated pictures can take next to nothing a pixel; nothing is said of
// them, nor of a frame whose header does not read.
std::expected<void, Error> frame_holds_macroblocks(Bytes d) {
  std::size_t at = 12;
  while (d.size() >= 8 && at <= d.size() - 8) {
    const std::uint64_t size = le32(d, at + 4);
    if (std::memcmp(d.data() + at, "ANMF", 4) == 0 || std::memcmp(d.data() + at, "VP8L", 4) == 0) return {};
    if (std::memcmp(d.data() + at, "VP8 ", 4) == 0) {
      const std::uint64_t held = std::min<std::uint64_t>(size, d.size() - at - 8);
      if (held < 10) return {};
      const std::uint8_t* f = d.data() + at + 8;
      if (f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) return {};
      const std::uint32_t w = (f[6] | std::uint32_t{f[7]} << 8) & 0x3fff, h = (f[8] | std::uint32_t{f[9]} << 8) & 0x3fff;
      const std::uint64_t macroblocks = std::uint64_t{(w + 15) / 16} * ((h + 15) / 16);
      if ((held - 10) * 16 >= macroblocks) return {};
      return std::unexpected(Error::cannot_hold(kWebP, held - 10, w, h));
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

std::expected<Dims, Error> header(Bytes d) {
  std::size_t at = 12;
  bool found = false;
  std::uint64_t size = 0;
  while (d.size() >= 8 && at <= d.size() - 8) {
    size = le32(d, at + 4);
    if (std::memcmp(d.data() + at, "VP8 ", 4) == 0 || std::memcmp(d.data() + at, "VP8L", 4) == 0 ||
        std::memcmp(d.data() + at, "ANMF", 4) == 0) {
      found = true;
      break;
    }
    at += 8 + size + (size & 1);
  }
  if (!found) return std::unexpected(malformed("no image data"));
  if (at + 8 + size > d.size()) return std::unexpected(malformed("truncated image data"));
  WebPBitstreamFeatures f;
  if (VP8StatusCode s = WebPGetFeatures(d.data(), d.size(), &f); s != VP8_STATUS_OK) return std::unexpected(err(s));
  if (f.width <= 0 || f.height <= 0) return std::unexpected(malformed("zero dimension"));
  const auto w = static_cast<std::uint32_t>(f.width), h = static_cast<std::uint32_t>(f.height);
  if (std::uint64_t{w} * h > kMaxPixels) return std::unexpected(Error::too_large(w, h));
  if (auto ok = frame_holds_macroblocks(d); !ok) return std::unexpected(ok.error());
  Dims out{w, h, 1};
  auto demux = demuxer(d);
  if (auto e = exif_of(demux.get()))
    if (auto o = exif::summarize(*e).orientation) out.orientation = *o;
  return out;
}

std::expected<Decoded, Error> decode(Bytes d, const DecodeOptions& options) {
  WebPBitstreamFeatures f;
  if (VP8StatusCode s = WebPGetFeatures(d.data(), d.size(), &f); s != VP8_STATUS_OK) return std::unexpected(err(s));
  if (f.width <= 0 || f.height <= 0) return std::unexpected(malformed("zero dimension"));
  const auto w = static_cast<std::uint32_t>(f.width), h = static_cast<std::uint32_t>(f.height);
  if (auto ok = frame_holds_macroblocks(d); !ok) return std::unexpected(ok.error());
  if (std::uint64_t{w} * h > options.max_pixels) return std::unexpected(Error::too_large(w, h));
  const int channels = f.has_alpha ? 4 : 3;
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(std::uint64_t{w} * h, static_cast<std::uint64_t>(channels), &size))
    return std::unexpected(malformed("buffer size overflow"));
  convert::Meta meta;
  auto demux = demuxer(d);
  meta.icc = chunk(demux.get(), "ICCP");
  // The samples, and what the library holds besides: a lossless picture
  // whole as 32-bit pixels, a lossy one's alpha plane; an animation its
  // canvas and the one before it besides the frame it decodes.
  const std::uint64_t pixels = std::uint64_t{w} * h;
  std::uint64_t library = f.format == 2 ? 4 * pixels : (f.has_alpha ? pixels : 0);
  if (f.has_animation) library = 12 * pixels;
  convert::Plan plan;
  plan.width = w;
  plan.height = h;
  plan.alpha = f.has_alpha ? 1 : 0;
  if (meta.icc) plan.icc = std::span<const std::uint8_t>(*meta.icc);
  auto hold = convert::reserve(plan, options, size + library, w, h);
  if (!hold) return std::unexpected(hold.error());
  raster::Pixels<std::uint8_t> samples(size, 0);
  const int stride = f.width * channels;
  if (f.has_animation) {
    WebPData data{d.data(), d.size()};
    WebPAnimDecoderOptions o;
    if (!WebPAnimDecoderOptionsInit(&o)) return std::unexpected(malformed("decoder unavailable"));
    o.color_mode = MODE_RGBA;
    o.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, AnimDeleter> anim(WebPAnimDecoderNew(&data, &o));
    if (!anim) return std::unexpected(malformed("bitstream error"));
    // The first frame is decoded in one call: its work's cancel is looked
    // at before it.
    if (base::ledger::cancelled()) return std::unexpected(Error::cancelled());
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(anim.get(), &frame, &timestamp) || frame == nullptr)
      return std::unexpected(malformed("bitstream error"));
    for (std::uint64_t i = 0; i < std::uint64_t{w} * h; ++i)
      std::memcpy(samples.data() + i * channels, frame + i * 4, static_cast<std::size_t>(channels));
  } else {
    if (auto ok = decode_in_steps(d, channels == 4, samples.data(), samples.size(), stride); !ok)
      return std::unexpected(ok.error());
  }

  meta.exif = exif_of(demux.get());
  if (auto x = chunk(demux.get(), "XMP ")) {
    const std::string text = internal::xmp_text(*x);
    meta.xmp = std::vector<std::uint8_t>(text.begin(), text.end());
  }
  convert::Buf buf;
  buf.samples = std::move(samples);
  buf.width = w;
  buf.height = h;
  buf.alpha = f.has_alpha ? 1 : 0;
  buf.model = convert::ColorModel::Rgb;
  buf.bit_depth = 8;
  return convert::finish(kWebP, std::move(buf), std::move(meta), w, h, options, std::move(*hold));
}

}  // namespace codecs::webp
