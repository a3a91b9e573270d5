#include "codecs/avif.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/panic.hpp"
#include "codecs/convert.hpp"
#include "codecs/internal/avif_library.hpp"
#include "base/decode_bound.hpp"
#include "codecs/limits.hpp"
#include "heif/bmff.hpp"
#include "heif/heif.hpp"
#include "heif/orient.hpp"
#include "heif/vui.hpp"

namespace codecs::avif {
namespace {

using sniff::Format;

// lib: libavif, once a decoder was made (so it is loaded).
const internal::AvifLibrary& lib() {
  const internal::AvifLibrary* l = internal::avif_library();
  if (!l) base::panic("codecs::avif: libavif used before it was loaded");
  return *l;
}

struct AvifDecoderDeleter {
  void operator()(avifDecoder* d) const { lib().decoder_destroy(d); }
};
using AvifDecoder = std::unique_ptr<avifDecoder, AvifDecoderDeleter>;

Error avif_failure(avifResult r, const avifDecoder& d) {
  std::string text = lib().result_to_string(r);
  if (d.diag.error[0] != '\0') text += " (" + std::string(d.diag.error) + ")";
  if (r == AVIF_RESULT_NOT_IMPLEMENTED || r == AVIF_RESULT_NO_CODEC_AVAILABLE || r == AVIF_RESULT_UNSUPPORTED_DEPTH)
    return Error::unsupported(Format::Avif, std::move(text));
  return Error::malformed(Format::Avif, std::move(text));
}

Error heif_failure(const ::heif::Error& e) {
  if (e.kind() == ::heif::Error::Kind::Unsupported) return Error::unsupported(Format::Avif, e.message());
  if (e.kind() == ::heif::Error::Kind::Cancelled) return Error::cancelled();
  if (e.kind() == ::heif::Error::Kind::Refused) return Error::refused(Format::Avif, e.message());
  return Error::malformed(Format::Avif, e.message());
}

// parsed: a decoder that has read the file's structure (no picture yet).
// The strict checks are off: files other programs write without a pixel
// information property (or with a clean aperture libavif finds odd) open
// as they do elsewhere; the clean aperture is checked here.
// size_limit: the pixel limit libavif takes (at most its own default, 2^28;
// it refuses a larger one).
std::uint32_t size_limit(std::uint64_t max_pixels) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(max_pixels, 1, AVIF_DEFAULT_IMAGE_SIZE_LIMIT));
}

// av1_frame_size: the largest frame the first sequence header among an AV1
// item's OBUs allows (max_frame_width_minus_1 + 1 and its height), or none
// when there is none or it does not read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> av1_frame_size(Bytes obus) {
  std::size_t at = 0;
  while (at < obus.size()) {
    const std::uint8_t head = obus[at++];
    const unsigned type = (head >> 3) & 15;
    if (head & 4) ++at;  // the extension byte
    std::uint64_t size = 0;
    if (head & 2) {
      for (int k = 0;; ++k) {
        if (at >= obus.size() || k == 8) return std::nullopt;
        const std::uint8_t b = obus[at++];
        size |= std::uint64_t{b & 0x7Fu} << (7 * k);
        if ((b & 0x80) == 0) break;
      }
    } else {
      size = at <= obus.size() ? obus.size() - at : 0;
    }
    if (at > obus.size() || size > obus.size() - at) return std::nullopt;
    if (type != 1) {
      at += size;
      continue;
    }
    ::heif::vui::Bits b{obus.subspan(at, size)};
    auto take = [&](unsigned n) { return b.bits(n).value_or(0); };
    b.skip(3);  // seq_profile
    b.skip(1);  // still_picture
    const bool reduced = take(1) == 1;
    if (reduced) {
      b.skip(5);  // seq_level_idx
    } else {
      bool decoder_model = false;
      std::uint32_t delay_bits = 0;
      if (take(1) == 1) {  // timing_info_present_flag
        b.skip(64);       // num_units_in_display_tick, time_scale
        if (take(1) == 1) {  // equal_picture_interval: num_ticks_per_picture_minus_1, uvlc
          unsigned zeros = 0;
          while (take(1) == 0 && zeros < 32) ++zeros;
          b.skip(zeros);
        }
        decoder_model = take(1) == 1;
        if (decoder_model) {
          delay_bits = take(5) + 1;
          b.skip(32 + 5 + 5);
        }
      }
      const bool display_delay = take(1) == 1;
      const std::uint32_t points = take(5) + 1;
      for (std::uint32_t i = 0; i < points; ++i) {
        b.skip(12);  // operating_point_idc
        if (take(5) > 7) b.skip(1);  // seq_level_idx, seq_tier
        if (decoder_model && take(1) == 1) b.skip(2 * std::uint64_t{delay_bits} + 1);
        if (display_delay && take(1) == 1) b.skip(4);
      }
    }
    const unsigned wbits = take(4) + 1, hbits = take(4) + 1;
    auto w = b.bits(wbits), h = b.bits(hbits);
    if (!w || !h) return std::nullopt;
    return std::pair{*w + 1, *h + 1};
  }
  return std::nullopt;
}

// believed: the file with each AV1 item's size property set to the size of
// its coded frames where it claims another, else none (the file is read as
// it is). libavif scales a decoded frame to its item's size property: a few
// hundred bytes claiming 8000 x 8000 over a frame of 64 x 64 would become a
// picture of 64 megapixels; the frame is the picture there is.
std::optional<std::vector<std::uint8_t>> believed(Bytes data) {
  auto c = ::heif::Container::open(data);
  if (!c) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  for (const ::heif::Item& item : c->items()) {
    if (item.type != "av01") continue;
    const std::vector<std::uint64_t> fields = c->size_fields(item.id);
    if (fields.empty()) continue;
    auto head = c->data(item.id, 4096);  // the sequence header leads the item's data
    if (!head) continue;
    const auto frame = av1_frame_size(*head);
    if (!frame) continue;
    for (const std::uint64_t at : fields) {
      const Bytes in = out ? Bytes(*out) : data;
      auto be32 = [&](std::uint64_t k) {
        return std::uint32_t{in[k]} << 24 | std::uint32_t{in[k + 1]} << 16 | std::uint32_t{in[k + 2]} << 8 | in[k + 3];
      };
      if (be32(at) == frame->first && be32(at + 4) == frame->second) continue;
      if (!out) out.emplace(data.begin(), data.end());
      for (int k = 0; k < 4; ++k) {
        (*out)[at + k] = static_cast<std::uint8_t>(frame->first >> (24 - 8 * k));
        (*out)[at + 4 + k] = static_cast<std::uint8_t>(frame->second >> (24 - 8 * k));
      }
    }
  }
  return out;
}

// BoundRead: libavif's reads of the file's bytes, in place as its memory
// reader gives them; once the decode's bound is set, each read looks at it
// (libavif reads an item's bytes before it decodes it: a grid's tiles one
// by one), and a cancel, or a decode past its processor time, fails the
// read and is kept. The decoder owns it (its destroy).
struct BoundRead {
  avifIO io{};
  Bytes data;
  std::optional<base::decode_bound::Bound> bound;
  std::optional<base::decode_bound::Stop> stopped;
};

avifResult bound_read(avifIO* io, std::uint32_t flags, std::uint64_t offset, std::size_t size, avifROData* out) {
  auto* self = reinterpret_cast<BoundRead*>(io);
  if (flags != 0 || offset > self->data.size()) return AVIF_RESULT_IO_ERROR;
  if (self->bound)
    if (auto stop = self->bound->stop()) {
      self->stopped = *stop;
      return AVIF_RESULT_IO_ERROR;
    }
  out->data = self->data.data() + offset;
  out->size = std::min<std::uint64_t>(size, self->data.size() - offset);
  return AVIF_RESULT_OK;
}

void bound_read_destroy(avifIO* io) { delete reinterpret_cast<BoundRead*>(io); }

BoundRead& read_of(avifDecoder* d) { return *reinterpret_cast<BoundRead*>(d->io); }

std::expected<AvifDecoder, Error> parsed(Bytes data, avifCodecChoice codec = AVIF_CODEC_CHOICE_AUTO) {
  if (!internal::avif_library()) return std::unexpected(Error::unsupported(Format::Avif, internal::kAvifMissing));
  AvifDecoder d(lib().decoder_create());
  if (!d) return std::unexpected(Error::malformed(Format::Avif, "out of memory"));
  d->codecChoice = codec;
  d->strictFlags = AVIF_STRICT_DISABLED;
  // The caller's own limit is checked on the parsed size (too large, not
  // malformed); the decoder gets it before it decodes.
  d->imageSizeLimit = size_limit(kMaxPixels);
  d->imageDimensionLimit = AVIF_DEFAULT_IMAGE_DIMENSION_LIMIT;
  d->ignoreExif = AVIF_TRUE;  // the metadata comes from the container reader, as for HEIF
  d->ignoreXMP = AVIF_TRUE;
  auto* read = new BoundRead;
  read->io.destroy = bound_read_destroy;
  read->io.read = bound_read;
  read->io.sizeHint = data.size();
  read->io.persistent = AVIF_TRUE;
  read->data = data;
  lib().decoder_set_io(d.get(), &read->io);
  if (avifResult r = lib().decoder_parse(d.get()); r != AVIF_RESULT_OK) return std::unexpected(avif_failure(r, *d));
  return d;
}

// transforms: the image's clean aperture, rotation and mirror, in the one
// order files may list them.
std::vector<::heif::Transform> transforms(const avifImage& im) {
  std::vector<::heif::Transform> out;
  if (im.transformFlags & AVIF_TRANSFORM_CLAP) {
    const avifCleanApertureBox& c = im.clap;
    out.push_back(::heif::Clap{c.widthN, c.widthD, c.heightN, c.heightD, static_cast<std::int32_t>(c.horizOffN),
                               c.horizOffD, static_cast<std::int32_t>(c.vertOffN), c.vertOffD});
  }
  if (im.transformFlags & AVIF_TRANSFORM_IROT) out.push_back(::heif::Irot{static_cast<std::uint8_t>(im.irot.angle & 3)});
  if (im.transformFlags & AVIF_TRANSFORM_IMIR) out.push_back(::heif::Imir{static_cast<std::uint8_t>(im.imir.mode & 1)});
  return out;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, Error> shown_size(const avifImage& im) {
  if (im.width == 0 || im.height == 0) return std::unexpected(Error::malformed(Format::Avif, "zero dimension"));
  auto shown = ::heif::orient::displayed_size(im.width, im.height, transforms(im));
  if (!shown) return std::unexpected(heif_failure(shown.error()));
  return std::pair{static_cast<std::uint32_t>(shown->first), static_cast<std::uint32_t>(shown->second)};
}

// Matrix coefficients of the reversible YCgCo codings: YCgCo-Re codes the
// RGB samples with two more bits, YCgCo-Ro with one more.
constexpr int kYcgcoRe = 16;
constexpr int kYcgcoRo = 17;

// plane_sample: one sample of a plane, 8 or 16 bits wide as the picture's.
std::uint32_t plane_sample(const avifImage& im, const std::uint8_t* plane, std::uint32_t row_bytes, std::uint32_t x,
                           std::uint32_t y) {
  const std::uint8_t* row = plane + std::size_t{y} * row_bytes;
  if (im.depth > 8) return reinterpret_cast<const std::uint16_t*>(row)[x];
  return row[x];
}

// The largest frame AV1's levels allow (level 6.3: 8192 x 4352); dav1d
// refuses larger ones.
constexpr std::uint64_t kLargestLevelPixels = 35'651'584;

// aom_planes: what libaom's decoder holds on one thread for a picture of
// `pixels`, 16-bit frame buffers with their borders: about sixteen bytes a
// pixel (measured; fifteen threads took thirty).
std::uint64_t aom_planes(std::uint64_t pixels) { return 16 * pixels + (std::uint64_t{256} << 10); }

// decoder_threads: one for small pictures, up to eight for large ones.
int decoder_threads(std::uint64_t pixels) {
  if (pixels < (std::uint64_t{1} << 20)) return 1;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

}  // namespace

std::expected<::heif::Samples, Error> ycgco_r_rgb(const avifImage& im, std::uint8_t& rgb_depth) {
  const int extra = im.matrixCoefficients == kYcgcoRe ? 2 : 1;
  if (im.yuvFormat != AVIF_PIXEL_FORMAT_YUV444 || im.yuvRange != AVIF_RANGE_FULL || static_cast<int>(im.depth) <= extra ||
      !im.yuvPlanes[0] || !im.yuvPlanes[1] || !im.yuvPlanes[2])
    return std::unexpected(Error::unsupported(
        Format::Avif, "pictures coded with matrix coefficients " + std::to_string(im.matrixCoefficients) +
                          " other than full-range 4:4:4 can't be converted to RGB"));
  rgb_depth = static_cast<std::uint8_t>(im.depth - extra);
  const std::int32_t top = (1 << rgb_depth) - 1;
  const std::int32_t middle = 1 << (im.depth - 1);
  const std::uint32_t alpha_top = (1u << im.depth) - 1;
  const bool alpha = im.alphaPlane != nullptr;
  const std::uint32_t channels = alpha ? 4 : 3;
  const auto wide = [&](std::int32_t v) {
    v = std::clamp(v, 0, top);
    return static_cast<std::uint16_t>((static_cast<std::uint32_t>(v) * 65535u + static_cast<std::uint32_t>(top) / 2) /
                                      static_cast<std::uint32_t>(top));
  };
  ::heif::Samples out(std::size_t{im.width} * im.height * channels, 0);
  for (std::uint32_t y = 0; y < im.height; ++y) {
    for (std::uint32_t x = 0; x < im.width; ++x) {
      const auto luma = static_cast<std::int32_t>(plane_sample(im, im.yuvPlanes[0], im.yuvRowBytes[0], x, y));
      const auto cg = static_cast<std::int32_t>(plane_sample(im, im.yuvPlanes[1], im.yuvRowBytes[1], x, y)) - middle;
      const auto co = static_cast<std::int32_t>(plane_sample(im, im.yuvPlanes[2], im.yuvRowBytes[2], x, y)) - middle;
      // The lifting steps of the coding, undone in reverse order (>> on a
      // negative number rounds towards minus infinity, as they require).
      const std::int32_t t = luma - (cg >> 1);
      const std::int32_t g = cg + t;
      const std::int32_t b = t - (co >> 1);
      const std::int32_t r = b + co;
      std::uint16_t* px = &out[(std::size_t{y} * im.width + x) * channels];
      px[0] = wide(r);
      px[1] = wide(g);
      px[2] = wide(b);
      if (alpha) {
        const std::uint32_t a = std::min(plane_sample(im, im.alphaPlane, im.alphaRowBytes, x, y), alpha_top);
        px[3] = static_cast<std::uint16_t>((a * 65535u + alpha_top / 2) / alpha_top);
      }
    }
  }
  return out;
}

std::expected<Dims, Error> header(Bytes file) {
  const std::optional<std::vector<std::uint8_t>> fixed = believed(file);
  const Bytes data = fixed ? Bytes(*fixed) : file;
  auto d = parsed(data);
  if (!d) return std::unexpected(d.error());
  auto shown = shown_size(*(*d)->image);
  if (!shown) return std::unexpected(shown.error());
  return Dims{shown->first, shown->second, 1};
}

namespace {

// signal_held is signal with the decode's reservation, made before the
// picture is decoded: the coded planes (as the library keeps them, twice:
// its picture and the frame it decodes into), the alpha plane, the 16-bit
// samples and their transformed copy, then finish_signal.
std::expected<internal::Signal, Error> signal_held(Bytes file, const DecodeOptions& options, limits::SharedHold& hold) {
  // (libavif reads the bytes it is given until the decode is done.)
  const std::optional<std::vector<std::uint8_t>> fixed = believed(file);
  const Bytes data = fixed ? Bytes(*fixed) : file;
  auto parse = parsed(data);
  if (!parse) return std::unexpected(parse.error());
  avifDecoder* d = parse->get();
  {
    const avifImage& im = *d->image;
    if (auto ok = convert::check_size(Format::Avif, im.width, im.height, options); !ok)
      return std::unexpected(ok.error());
    auto shown = shown_size(im);
    if (!shown) return std::unexpected(shown.error());
    const std::uint64_t pixels = std::uint64_t{im.width} * im.height, wide = im.depth > 8 ? 2 : 1;
    const std::uint64_t halves = im.yuvFormat == AVIF_PIXEL_FORMAT_YUV444   ? 6
                                 : im.yuvFormat == AVIF_PIXEL_FORMAT_YUV422 ? 4
                                 : im.yuvFormat == AVIF_PIXEL_FORMAT_YUV420 ? 3
                                                                            : 2;
    const bool alpha = d->alphaPresent;
    const std::uint64_t planes = 2 * pixels * halves * wide / 2 + (alpha ? 2 * pixels * wide : 0);
    const std::uint64_t samples = pixels * (alpha ? 4 : 3) * 2;
    const std::uint64_t converted = samples * (transforms(im).empty() ? 1 : 2);
    // dav1d refuses frames larger than AV1's levels allow; libaom decodes
    // them (below) and holds more: a picture that large reserves what
    // libaom holds from the start, so that a decode side by side with
    // others waits for that room instead of taking it at once on the way.
    const std::uint64_t decoder = pixels > kLargestLevelPixels ? std::max(planes, aom_planes(pixels)) + converted
                                                                : planes + converted;
    auto held = internal::signal_reserve(shown->first, shown->second, false, alpha,
                                         static_cast<std::uint16_t>(im.colorPrimaries),
                                         static_cast<std::uint16_t>(im.transferCharacteristics), std::nullopt, decoder,
                                         options, shown->first, shown->second);
    if (!held) return std::unexpected(held.error());
    hold = std::move(*held);
    d->maxThreads = decoder_threads(std::uint64_t{im.width} * im.height);
    d->imageSizeLimit = size_limit(options.max_pixels);
    read_of(d).bound.emplace(pixels);
  }
  if (avifResult r = lib().decoder_next_image(d); r != AVIF_RESULT_OK) {
    if (const auto& stop = read_of(d).stopped) return std::unexpected(limits::stopped(Format::Avif, *stop));
    // The first choice of decoder (dav1d) refuses pictures past its frame
    // limit (64 megapixels did not decode); libaom's decoder takes them.
    const Error failure = avif_failure(r, *d);
    if (r != AVIF_RESULT_DECODE_COLOR_FAILED) return std::unexpected(failure);
    parse->reset();  // the first decoder's memory goes before the second one's comes
    auto again = parsed(data, AVIF_CODEC_CHOICE_AOM);
    if (!again) return std::unexpected(failure);
    *parse = std::move(*again);
    d = parse->get();
    // libaom's frame buffers (aom_planes) in place of dav1d's planes,
    // beside the samples (the hold covers finish's stage already; a picture
    // past AV1's levels reserved them from the start).
    const avifImage& coded = *d->image;
    const std::uint64_t pixels = std::uint64_t{coded.width} * coded.height;
    const std::uint64_t samples = pixels * (d->alphaPresent ? 4 : 3) * 2 * (transforms(coded).empty() ? 1 : 2);
    if (auto ok = hold->at_least(aom_planes(pixels) + samples); !ok)
      return std::unexpected(limits::error(ok.error()));
    d->maxThreads = 1;
    d->imageSizeLimit = size_limit(options.max_pixels);
    read_of(d).bound.emplace(pixels);
    if (lib().decoder_next_image(d) != AVIF_RESULT_OK) {
      if (const auto& stop = read_of(d).stopped) return std::unexpected(limits::stopped(Format::Avif, *stop));
      return std::unexpected(failure);
    }
  }
  const avifImage& im = *d->image;
  if (auto ok = convert::check_size(Format::Avif, im.width, im.height, options); !ok) return std::unexpected(ok.error());
  if (im.depth != 8 && im.depth != 10 && im.depth != 12)
    return std::unexpected(Error::unsupported(Format::Avif, std::to_string(im.depth) + "-bit pictures"));

  const bool alpha = im.alphaPlane != nullptr;
  const bool ycgco_r = im.matrixCoefficients == kYcgcoRe || im.matrixCoefficients == kYcgcoRo;
  const bool gray = im.yuvFormat == AVIF_PIXEL_FORMAT_YUV400 && !ycgco_r;
  const std::uint32_t rgb_channels = alpha ? 4 : 3;
  std::uint8_t depth = static_cast<std::uint8_t>(im.depth);
  ::heif::Samples samples;
  if (ycgco_r) {
    // The reversible YCgCo codings are undone here (the library converts
    // them to nothing).
    auto rgb = ycgco_r_rgb(im, depth);
    if (!rgb) return std::unexpected(rgb.error());
    samples = std::move(*rgb);
  } else {
    avifRGBImage rgb;
    lib().rgb_image_set_defaults(&rgb, &im);
    rgb.depth = 16;
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    samples.resize(std::size_t{im.width} * im.height * rgb_channels);
    rgb.pixels = reinterpret_cast<std::uint8_t*>(samples.data());
    rgb.rowBytes = im.width * rgb_channels * 2;
    if (avifResult r = lib().image_yuv_to_rgb(&im, &rgb); r != AVIF_RESULT_OK) {
      if (r == AVIF_RESULT_REFORMAT_FAILED || r == AVIF_RESULT_NOT_IMPLEMENTED)
        return std::unexpected(Error::unsupported(
            Format::Avif, "pictures coded with matrix coefficients " + std::to_string(im.matrixCoefficients) +
                              " can't be converted to RGB yet"));
      return std::unexpected(avif_failure(r, *d));
    }
  }

  // Grey pictures keep one colour sample (libavif repeats it).
  std::uint32_t channels = rgb_channels;
  if (gray) {
    channels = alpha ? 2 : 1;
    const std::size_t pixels = std::size_t{im.width} * im.height;
    for (std::size_t i = 0; i < pixels; ++i) {
      samples[i * channels] = samples[i * rgb_channels];
      if (alpha) samples[i * channels + 1] = samples[i * rgb_channels + 3];
    }
    samples.resize(pixels * channels);
  }
  auto image = ::heif::orient::apply(::heif::orient::Image{std::move(samples), im.width, im.height, channels},
                                     transforms(im));
  if (!image) return std::unexpected(heif_failure(image.error()));

  internal::Signal out;
  out.samples = std::move(image->samples);
  out.width = static_cast<std::uint32_t>(image->width);
  out.height = static_cast<std::uint32_t>(image->height);
  out.gray = gray;
  out.alpha = alpha;
  out.bit_depth = depth;
  out.primaries = static_cast<std::uint16_t>(im.colorPrimaries);
  out.transfer = static_cast<std::uint16_t>(im.transferCharacteristics);
  if (im.icc.size > 0) out.icc = std::vector<std::uint8_t>(im.icc.data, im.icc.data + im.icc.size);
  if (auto c = ::heif::Container::open(data)) {
    auto [exif, xmp] = ::heif::metadata(*c);
    out.exif = std::move(exif);
    if (xmp) out.xmp = std::vector<std::uint8_t>(xmp->begin(), xmp->end());
  }
  return out;
}

}  // namespace

std::expected<internal::Signal, Error> signal(Bytes data, const DecodeOptions& options) {
  limits::SharedHold hold;
  return signal_held(data, options, hold);
}

std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options) {
  limits::SharedHold hold;
  auto s = signal_held(data, options, hold);
  if (!s) return std::unexpected(s.error());
  const std::uint32_t w = s->width, h = s->height;
  return internal::finish_signal(Format::Avif, std::move(*s), w, h, options, std::move(hold));
}

}  // namespace codecs::avif
