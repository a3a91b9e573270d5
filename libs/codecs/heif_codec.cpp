#include "codecs/heif_codec.hpp"

#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"
#include "codecs/convert.hpp"
#include "codecs/internal/hdr.hpp"
#include "codecs/limits.hpp"
#include "heif/heif.hpp"

namespace codecs::heif {
namespace {

using sniff::Format;

Error err(const ::heif::Error& e) {
  if (e.kind() == ::heif::Error::Kind::Unsupported) return Error::unsupported(Format::Heif, e.message());
  return Error::malformed(Format::Heif, e.message());
}

std::optional<space::NamedSpace> named_primaries(std::uint16_t primaries) {
  switch (primaries) {
    case 1: return space::NamedSpace::Srgb;
    case 9: return space::NamedSpace::Rec2020;
    case 12: return space::NamedSpace::DisplayP3;
    default: return std::nullopt;
  }
}

// hdr_linear turns PQ or HLG samples into linear light, alpha kept.
raster::Pixels<float> hdr_linear(const std::vector<std::uint16_t>& in, std::uint64_t pixels, std::uint64_t spp,
                                 bool pq) {
  raster::Pixels<float> out(in.size(), 0.0f);
  static const std::vector<float> pq_table = [] {
    std::vector<float> t(65536);
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = internal::pq_linear(static_cast<float>(k) / 65535.0f);
    return t;
  }();
  base::parallel_for(pixels, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint16_t* s = in.data() + i * spp;
      float* o = out.data() + i * spp;
      if (pq) {
        for (int k = 0; k < 3; ++k) o[k] = pq_table[s[k]];
      } else {
        const auto rgb = internal::hlg_linear(
            {static_cast<float>(s[0]) / 65535.0f, static_cast<float>(s[1]) / 65535.0f, static_cast<float>(s[2]) / 65535.0f});
        std::copy(rgb.begin(), rgb.end(), o);
      }
      if (spp == 4) o[3] = static_cast<float>(s[3]) / 65535.0f;
    }
  });
  return out;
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

  std::optional<::heif::Decoded> picture;
  if (options.max_size && options.max_size->first != 0 && options.max_size->second != 0) {
    const std::uint32_t target = std::max(options.max_size->first, options.max_size->second);
    if (target < std::max(w, h)) {
      if (auto t = ::heif::decode_thumbnail(data, target, heif_options); t && *t) {
        const double a = static_cast<double>((*t)->width) / std::max<std::uint32_t>((*t)->height, 1);
        const double image = static_cast<double>(w) / std::max<std::uint32_t>(h, 1);
        if (std::abs(a / image - 1.0) < 0.01) picture = std::move(**t);
      }
    }
  }
  if (!picture) {
    // The whole image: its 16-bit planes, RGB samples and transformed copy.
    if (auto ok = limits::check_memory(w, h, 24); !ok) return std::unexpected(ok.error());
    auto d = ::heif::decode(data, heif_options);
    if (!d) return std::unexpected(err(d.error()));
    picture = std::move(*d);
  }

  convert::Meta meta;
  meta.icc = std::move(picture->icc);
  meta.exif = std::move(picture->exif);
  if (picture->xmp) meta.xmp = std::vector<std::uint8_t>(picture->xmp->begin(), picture->xmp->end());
  meta.orientation = 1;
  convert::Buf buf;
  buf.width = picture->width;
  buf.height = picture->height;
  buf.alpha = picture->has_alpha ? 1 : 0;
  buf.model = convert::ColorModel::Rgb;
  buf.bit_depth = picture->bit_depth;
  const auto named = named_primaries(picture->primaries);
  const bool pq = picture->transfer == 16, hlg = picture->transfer == 18;
  if (named && (pq || hlg)) {
    const std::uint64_t spp = picture->has_alpha ? 4 : 3;
    buf.samples = hdr_linear(picture->pixels, std::uint64_t{buf.width} * buf.height, spp, pq);
    meta.linear_space = space::SourceSpace::from_named(*named, convert::kSignalled);
  } else {
    buf.samples = raster::Pixels<std::uint16_t>(picture->pixels.begin(), picture->pixels.end());
    meta.declared_space = space::SourceSpace::from_cicp(picture->primaries, picture->transfer);
  }
  picture->pixels = {};
  auto out = convert::finish(Format::Heif, std::move(buf), std::move(meta), w, h, options);
  if (out) out->float_samples = false;  // integer samples, linearised here
  return out;
}

}  // namespace codecs::heif
