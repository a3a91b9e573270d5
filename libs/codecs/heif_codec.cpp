/*
 * Opens HEIF stills by turning the HEIF library's result into the codec layer's own types. decode
 * probes the size, checks the pixel limit and reserves memory before it decodes anything, then
 * takes either a fitting thumbnail or the whole image. The picture and its reservation go together
 * to finish_signal, along with the size of the primary image.
 */
#include "codecs/heif_codec.hpp"

#include <algorithm>
#include <cmath>

#include "codecs/internal/signal.hpp"
#include "codecs/limits.hpp"
#include "heif/heif.hpp"

namespace codecs::heif {
namespace {

using sniff::Format;

// Kinds not named here count as malformed data; a cancellation loses its message.
Error err(const ::heif::Error& e) {
  if (e.kind() == ::heif::Error::Kind::Unsupported) return Error::unsupported(Format::Heif, e.message());
  if (e.kind() == ::heif::Error::Kind::Cancelled) return Error::cancelled();
  if (e.kind() == ::heif::Error::Kind::Refused) return Error::refused(Format::Heif, e.message());
  return Error::malformed(Format::Heif, e.message());
}

}  // namespace

std::expected<Dims, Error> header(Bytes data) {
  auto info = ::heif::probe(data);
  if (!info) return std::unexpected(err(info.error()));
  return Dims{info->width, info->height, 1};
}

std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options) {
  auto info = ::heif::probe(data);
  if (!info) return std::unexpected(err(info.error()));
  const std::uint32_t w = info->width, h = info->height;
  if (std::uint64_t{w} * h > options.max_pixels) return std::unexpected(Error::too_large(w, h));
  const ::heif::Options heif_options{options.max_pixels, true};

  // What the decode of an item holds, through finish.
  auto reserve = [&](const ::heif::Footprint& f) {
    return internal::signal_reserve(f.width, f.height, false, f.alpha, f.primaries, f.transfer, std::nullopt, f.bytes,
                                    options, w, h);
  };
  std::optional<::heif::Decoded> picture;
  limits::SharedHold hold;
  if (options.max_size && options.max_size->first != 0 && options.max_size->second != 0) {
    const std::uint32_t target = std::max(options.max_size->first, options.max_size->second);
    // A thumbnail is considered when the box's longer side is below the image's: 20 for a 64 x 48
    // image.
    if (target < std::max(w, h)) {
      auto f = ::heif::footprint(data, target);
      // Starts as a failure, so a missing footprint skips the thumbnail. Errors in this branch
      // aren't returned; they lead to the full decode.
      std::expected<limits::SharedHold, Error> held = std::unexpected(Error::too_large(w, h));
      if (f && *f) held = reserve(**f);
      if (held) {
        if (auto t = ::heif::decode_thumbnail(data, target, heif_options); t && *t) {
          const double a = static_cast<double>((*t)->width) / std::max<std::uint32_t>((*t)->height, 1);
          const double image = static_cast<double>(w) / std::max<std::uint32_t>(h, 1);
          // Within 1 % of the image's aspect ratio: 32 x 24 fits 64 x 48, while 32 x 32 is off by
          // a quarter. A rejected thumbnail's hold ends with this scope, before the full image is
          // reserved.
          if (std::abs(a / image - 1.0) < 0.01) {
            picture = std::move(**t);
            hold = std::move(*held);
          }
        }
      }
    }
  }
  if (!picture) {
    // The whole image.
    auto f = ::heif::footprint(data, std::nullopt);
    if (!f) return std::unexpected(err(f.error()));
    auto held = reserve(**f);
    if (!held) return std::unexpected(held.error());
    hold = std::move(*held);
    auto d = ::heif::decode(data, heif_options);
    if (!d) return std::unexpected(err(d.error()));
    picture = std::move(*d);
  }

  internal::Signal signal;
  signal.samples = std::move(picture->pixels);
  signal.width = picture->width;
  signal.height = picture->height;
  signal.alpha = picture->has_alpha;
  signal.bit_depth = picture->bit_depth;
  signal.primaries = picture->primaries;
  signal.transfer = picture->transfer;
  signal.icc = std::move(picture->icc);
  signal.exif = std::move(picture->exif);
  if (picture->xmp) signal.xmp = std::vector<std::uint8_t>(picture->xmp->begin(), picture->xmp->end());
  return internal::finish_signal(Format::Heif, std::move(signal), w, h, options, std::move(hold));
}

}  // namespace codecs::heif
