/*
 * Reserves memory for 16-bit decoded pictures and later turns them into the final Decoded.
 * signal_reserve runs first, and the hold it returns is passed to finish_signal, which gives it on
 * to convert::finish. Both take the HDR path on the same test, a PQ or HLG transfer with primaries
 * that named_primaries knows, so the two conditions must change together or the reservation will
 * not fit the work.
 */
#include "codecs/internal/signal.hpp"

#include <algorithm>

#include "base/parallel.hpp"
#include "codecs/convert.hpp"
#include "codecs/internal/hdr.hpp"

namespace codecs::internal {
namespace {

// Maps CICP primaries codes. Any other code gives none, which keeps even a PQ or HLG picture on
// the integer path.
std::optional<space::NamedSpace> named_primaries(std::uint16_t primaries) {
  switch (primaries) {
    case 1: return space::NamedSpace::Srgb;
    case 9: return space::NamedSpace::Rec2020;
    case 12: return space::NamedSpace::DisplayP3;
    default: return std::nullopt;
  }
}

// hdr_linear turns PQ or HLG samples into linear light, alpha kept.
raster::Pixels<float> hdr_linear(const raster::Pixels<std::uint16_t>& in, std::uint64_t pixels, bool gray, bool alpha,
                                 bool pq) {
  const std::uint64_t colours = gray ? 1 : 3, spp = colours + (alpha ? 1 : 0);
  raster::Pixels<float> out(in.size(), 0.0f);
  // Built once, on the first call. It has an entry for each 16-bit value, so samples index it
  // without a bounds check; 65535 maps to 10000 / 203, about 49.26.
  static const std::vector<float> pq_table = [] {
    std::vector<float> t(65536);
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = pq_linear(static_cast<float>(k) / 65535.0f);
    return t;
  }();
  base::parallel_for(pixels, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint16_t* s = in.data() + i * spp;
      float* o = out.data() + i * spp;
      if (pq) {
        for (std::uint64_t k = 0; k < colours; ++k) o[k] = pq_table[s[k]];
      } else {
        // HLG needs all three channels for its luminance, so a grey sample is fed in three times
        // and only the first result is kept.
        const auto at = [&](std::uint64_t k) { return static_cast<float>(s[gray ? 0 : k]) / 65535.0f; };
        const auto rgb = hlg_linear({at(0), at(1), at(2)});
        std::copy(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(colours), o);
      }
      // Alpha is only scaled to 0..1; it does not go through the transfer function.
      if (alpha) o[colours] = static_cast<float>(s[colours]) / 65535.0f;
    }
  });
  return out;
}

}  // namespace

std::expected<limits::SharedHold, Error> signal_reserve(std::uint64_t width, std::uint64_t height, bool gray, bool alpha,
                                                        std::uint16_t primaries, std::uint16_t transfer,
                                                        const std::optional<std::vector<std::uint8_t>>& icc,
                                                        std::uint64_t decoder, const DecodeOptions& options,
                                                        std::uint64_t source_width, std::uint64_t source_height) {
  convert::Plan plan;
  plan.width = width;
  plan.height = height;
  plan.model = gray ? convert::ColorModel::Gray : convert::ColorModel::Rgb;
  plan.alpha = alpha ? 1 : 0;
  plan.sample_bytes = 2;
  if (icc) plan.icc = std::span<const std::uint8_t>(*icc);
  if (named_primaries(primaries) && (transfer == 16 || transfer == 18)) {
    // Read while sample_bytes is still 2, then added to the figure for 4-byte samples, because
    // hdr_linear holds the integers and the floats at once. The larger of that sum and the
    // decoder's own need is reserved.
    const std::uint64_t integers = plan.samples();
    plan.sample_bytes = 4;
    plan.linear_space = true;
    plan.icc.reset();
    decoder = std::max(decoder, integers + plan.samples());
  }
  return convert::reserve(plan, options, decoder, source_width, source_height);
}

// Takes signal by value so that its buffers can be moved on or freed along the way.
std::expected<Decoded, Error> finish_signal(sniff::Format format, Signal signal, std::uint32_t source_width,
                                            std::uint32_t source_height, const DecodeOptions& options,
                                            limits::SharedHold hold) {
  convert::Meta meta;
  meta.icc = std::move(signal.icc);
  meta.exif = std::move(signal.exif);
  meta.xmp = std::move(signal.xmp);
  meta.orientation = 1;
  convert::Buf buf;
  buf.width = signal.width;
  buf.height = signal.height;
  buf.alpha = signal.alpha ? 1 : 0;
  buf.model = signal.gray ? convert::ColorModel::Gray : convert::ColorModel::Rgb;
  buf.bit_depth = signal.bit_depth;
  const auto named = named_primaries(signal.primaries);
  const bool pq = signal.transfer == 16, hlg = signal.transfer == 18;
  // PQ or HLG with unknown primaries falls to the else branch, where the samples stay integers and
  // the codes are passed on as the declared space.
  if (named && (pq || hlg)) {
    buf.samples = hdr_linear(signal.samples, std::uint64_t{buf.width} * buf.height, signal.gray, signal.alpha, pq);
    meta.linear_space = space::SourceSpace::from_named(*named, convert::kSignalled);
  } else {
    buf.samples = std::move(signal.samples);
    meta.declared_space = space::SourceSpace::from_cicp(signal.primaries, signal.transfer);
  }
  // The swap gives the storage to a temporary that dies with this statement. On the integer path
  // the samples have already been moved out.
  raster::Pixels<std::uint16_t>().swap(signal.samples);  // the integers go before finish
  auto out = convert::finish(format, std::move(buf), std::move(meta), source_width, source_height, options,
                             std::move(hold));
  if (out) out->float_samples = false;  // integer samples, linearised here
  return out;
}

}  // namespace codecs::internal
