/*
 * Runs one fuzz input through one image reader and aborts when a result contradicts itself or
 * costs more memory than it reserved. run_one picks the reader by kind; for most kinds it tries
 * the header reader first, then hands a decode lambda to both, which runs it at two sizes and
 * passes each result to check. The canvas kind goes through canvas_costs and cost instead, with
 * raw files taking raw_picture. Memory budget, reservation ledger and heap meter are process-wide
 * state, so the budget is set before any decode and the peaks are reset before each measurement.
 */
#include "codecs/fuzz/target.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/buffers.hpp"
#include "base/heap_meter.hpp"
#include "codecs/avif.hpp"
#include "codecs/codecs.hpp"
#include "codecs/display.hpp"
#include "codecs/heif_codec.hpp"
#include "codecs/icc.hpp"
#include "codecs/jpeg.hpp"
#include "codecs/jxl.hpp"
#include "codecs/limits.hpp"
#include "codecs/other.hpp"
#include "codecs/png_codec.hpp"
#include "codecs/proof.hpp"
#include "codecs/psd.hpp"
#include "codecs/sniff.hpp"
#include "codecs/tiff_codec.hpp"
#include "codecs/webp.hpp"
#include "heif/heif.hpp"
#include "raster/resample.hpp"
#include "raw/binned.hpp"
#include "raw/develop.hpp"
#include "raw/highlight.hpp"
#include "raw/jxl_extent.hpp"
#include "raw/probe.hpp"

namespace codecs::fuzz {
namespace {

using Format = sniff::Format;

// The same bounds for every input: a quarter megapixel, a small budget.
// Bigger pictures take no other paths, only longer: under the sanitizers a
// few megapixels, a step per pixel, took more than the time allowed an input.
DecodeOptions full() {
  DecodeOptions o;
  o.max_pixels = 1u << 18;
  return o;
}
// The box is deliberately uneven, 17 by 9, on top of the pixel limit of full, so the reducing
// paths run under the same bounds.
DecodeOptions reduced() {
  DecodeOptions o = full();
  o.max_size = std::pair<std::uint32_t, std::uint32_t>{17, 9};
  return o;
}

// check: a decoded picture is self-consistent.
void check(const std::expected<Decoded, Error>& d) {
  // A refusal is a valid outcome for arbitrary bytes; only a picture claimed as decoded has to
  // hold together.
  if (!d) return;
  // Widening to 64 bits before multiplying keeps a large width and height from wrapping to a small
  // product that would match by accident. This comes before the conversions below, which work on
  // the same pixels.
  if (d->pixels.pixels.size() != std::uint64_t{d->width} * d->height || d->width == 0 || d->height == 0)
    std::abort();
  if (d->has_alpha != d->alpha.has_value()) std::abort();
  if (d->orientation < 1 || d->orientation > 8) std::abort();
  (void)d->to_srgb8();
  (void)d->to_working();
}

// A template, since every caller passes its own lambda type. The lambda must be callable twice,
// because the same bytes are decoded again with the second options.
template <class Decode>
void both(Decode decode) {
  check(decode(full()));
  check(decode(reduced()));
}

// raw_picture: a camera raw as the media loader takes it
// (engine/media/files.cpp): decoded; binned by the largest factor whose
// picture still covers nine tenths of the size box, else developed whole
// by rows, the samples given back as the demosaic passes them; the
// highlights rebuilt where a pixel is clipped; reduced to the box. Each
// step that needs more than the picture grows the decode's reservation
// first, as the loader does.
void raw_picture(std::span<const std::uint8_t> bytes, const DecodeOptions& options, CanvasCost& c) {
  // The result owns the samples and the reservation, so every early return below gives both back
  // before cost compares the ledger.
  auto r = raw::decode(bytes);
  if (!r) {
    c.error = r.error().message();
    return;
  }
  // The box is a square on the longer side of max_size, so 17 by 9 gives 17; 0 means no reduction
  // was asked for.
  const std::uint64_t box = options.max_size ? std::max(options.max_size->first, options.max_size->second) : 0;
  auto refused = [&](const base::ledger::TooLarge& e) { c.error = e.message(); };
  std::optional<raster::Image<raster::Rgb>> picture;
  std::vector<std::uint8_t> mask;
  if (box != 0) {
    const raw::Rect crop = r->default_crop.clipped(r->width, r->height);
    const std::uint64_t side = std::max(crop.width, crop.height);
    for (std::size_t f : {8, 6, 4, 3, 2}) {
      // Factors are tried from the largest down. With a box of 2560 the threshold is 2304, so a
      // crop 6000 long skips 3 (2000) and takes 2 (3000). The result may thus be slightly smaller
      // than the box.
      if (!r->can_bin(f) || side / f < box * 9 / 10) continue;
      auto binned = r->develop_binned_masked(f, 0.99f);
      if (!binned) {
        c.error = binned.error().message();
        return;
      }
      if (*binned) {
        picture = std::move((*binned)->image);
        mask = std::move((*binned)->mask);
      }
      // Only the first factor that qualifies is tried. If it succeeds without giving a picture,
      // the whole development below takes over, and the mask stays empty.
      break;
    }
  }
  if (!picture) {
    auto whole = r->develop_releasing(box == 0 || box >= 601 ? 2 : 0);
    if (!whole) {
      c.error = whole.error().message();
      return;
    }
    picture = std::move(*whole);
  }
  // The samples are dropped before the sizes are added up, so kept covers just the picture and its
  // mask.
  r->data = raw::RawData{};
  base::ledger::SharedHold& hold = r->hold;
  const std::uint64_t kept = picture->pixels.size() * sizeof(raster::Rgb) + mask.size();
  if (hold) (void)hold->grow_to(kept);
  if (raw::highlight::any_clipped(*picture, 0.99f, mask)) {
    // The rebuild's working memory comes on top of what is kept, so the total is reserved before
    // reconstruct_masked runs. A refusal ends the decode with an error and leaves decoded false.
    if (auto ok = base::ledger::reserve_or_grow(hold, r->width, r->height,
                                                kept + raw::highlight::peak_bytes(picture->width, picture->height));
        !ok)
      return refused(ok.error());
    raw::highlight::reconstruct_masked(*picture, {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, mask, 0.99f);
  }
  if (box != 0 && (picture->width > box || picture->height > box)) {
    const auto fitted = raster::resample::fit_size(picture->width, picture->height, box, box);
    // Source and reduced picture exist side by side during the resize, hence the sum of both. If
    // the resize gives nothing, the larger picture stays and its size is reported.
    if (auto ok = base::ledger::reserve_or_grow(hold, r->width, r->height,
                                                kept + fitted.width * fitted.height * sizeof(raster::Rgb));
        !ok)
      return refused(ok.error());
    auto small = raster::resample::resize(*picture, fitted.width, fitted.height, raster::resample::Kernel::Box);
    if (small) picture = std::move(*small);
  }
  c.decoded = true;
  c.width = static_cast<std::uint32_t>(picture->width);
  c.height = static_cast<std::uint32_t>(picture->height);
}

}  // namespace

// Unmatched names fall through to Jpeg, and "jpeg" itself relies on that. A new kind needs its own
// line here, or its name silently runs the JPEG target.
Kind kind_named(std::string_view name) {
  if (name == "png") return Kind::Png;
  if (name == "imagetiff") return Kind::Tiff;
  if (name == "webp") return Kind::WebP;
  if (name == "gifbmp") return Kind::GifBmp;
  if (name == "psd") return Kind::Psd;
  if (name == "icc") return Kind::Icc;
  if (name == "heif") return Kind::Heif;
  if (name == "jxl") return Kind::Jxl;
  if (name == "avif") return Kind::Avif;
  if (name == "canvas") return Kind::Canvas;
  return Kind::Jpeg;
}

CanvasCost cost(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
  base::buffers::release();  // given-back buffers kept for reuse are not this decode's
  // Both baselines are taken after the release above; taken earlier, the freed buffers would hide
  // part of what the decode uses. Peaks are then reset, so that they belong to this decode alone.
  const std::uint64_t before = base::heap_meter::now();
  const std::uint64_t held = limits::ledger().reserved;
  base::heap_meter::reset_peak();
  limits::reset_peak();
  CanvasCost c;
  if (raw::probe(bytes)) {
    raw_picture(bytes, options, c);
  } else {
    // The decode and the loader's conversion in place, as the program
    // takes a photo.
    auto d = codecs::decode(bytes, options);
    c.decoded = d.has_value();
    if (d) {
      if (d->pixels.pixels.size() != std::uint64_t{d->width} * d->height || d->has_alpha != d->alpha.has_value())
        std::abort();
      // The size is copied out first, since into_working consumes the decoded picture.
      c.width = d->width;
      c.height = d->height;
      (void)std::move(*d).into_working();
    } else {
      c.error = d.error().message();
    }
  }
  c.reserved = limits::ledger().peak - held;
  const std::uint64_t peak = base::heap_meter::peak();
  // (The counting allocator is linked into every program of this target.)
  if (base::heap_meter::counts_malloc()) c.heap = peak > before ? peak - before : 0;
  // By now both branches have left their scopes and destroyed their pictures, so the ledger must
  // be back at its starting value.
  if (limits::ledger().reserved != held) {
    std::fprintf(stderr, "canvas: a reservation outlived its decode\n");
    std::abort();
  }
  return c;
}

std::vector<CanvasCost> canvas_costs(const std::uint8_t* data, std::size_t size) {
  limits::set_memory_budget(kCanvasBudget);
  const Bytes b(data, size);
  DecodeOptions full;
  // These options keep the default pixel limit instead of the small one from full(), as oversized
  // claims are what this kind is about.
  DecodeOptions probe = full, preview = full;
  probe.max_size = std::pair<std::uint32_t, std::uint32_t>{64, 64};
  preview.max_size = std::pair<std::uint32_t, std::uint32_t>{2560, 2560};
  std::vector<CanvasCost> out;
  for (const DecodeOptions* o : {&full, &probe, &preview}) out.push_back(cost(b, *o));
  (void)codecs::read_header(b);
  return out;
}

int run_one(Kind kind, const std::uint8_t* data, std::size_t size) {
  if (kind == Kind::Canvas) {
    for (const CanvasCost& c : canvas_costs(data, size)) {
      // Two limits apply: a decode that reserved 10 MiB may reach 22 MiB, and none may pass 60 MiB
      // (budget 48 plus slack 12), whatever it reserved.
      if (c.heap > c.reserved + kCanvasSlack || c.heap > kCanvasBudget + kCanvasSlack) {
        std::fprintf(stderr, "canvas: the decode took %llu bytes at once, having reserved %llu (budget %llu)\n",
                     static_cast<unsigned long long>(c.heap), static_cast<unsigned long long>(c.reserved),
                     static_cast<unsigned long long>(kCanvasBudget));
        std::abort();
      }
    }
    return 0;
  }
  // Set on each run, since the budget is global and canvas_costs sets a different one.
  limits::set_memory_budget(256u << 20);
  const Bytes b(data, size);
  (void)sniff::sniff(b);
  switch (kind) {
    case Kind::Jpeg:
      (void)jpeg::parse_markers(b);
      (void)jpeg::header(b);
      both([&](const DecodeOptions& o) { return jpeg::decode_with_fallback(b, o, space::NamedSpace::AdobeRgb); });
      break;
    case Kind::Png:
      (void)png_codec::header(b);
      both([&](const DecodeOptions& o) { return png_codec::decode(b, o); });
      break;
    case Kind::Tiff:
      (void)tiff_codec::header(b);
      both([&](const DecodeOptions& o) { return tiff_codec::decode(b, o); });
      break;
    case Kind::WebP:
      (void)webp::header(b);
      both([&](const DecodeOptions& o) { return webp::decode(b, o); });
      break;
    case Kind::GifBmp:
      both([&](const DecodeOptions& o) { return other::decode(b, Format::Gif, o); });
      both([&](const DecodeOptions& o) { return other::decode(b, Format::Bmp, o); });
      break;
    case Kind::Psd:
      (void)psd::header(b);
      (void)psd::resources(b);
      both([&](const DecodeOptions& o) { return psd::decode(b, o); });
      break;
    case Kind::Icc: {
      (void)icc::parse(b);
      // The 64 samples make 64 pixels at one channel and 16 at four; at three they don't divide
      // evenly, which leaves one sample over.
      const std::vector<float> samples(4 * 16, 0.5f);
      for (std::size_t channels : {1u, 3u, 4u}) (void)icc::cms_to_linear_rec2020(b, samples, channels);
      if (auto display = display::DisplayProfile::from_icc(b)) {
        raster::Image<raster::Rgba8> px = raster::Image<raster::Rgba8>::filled(5, 3, {10, 200, 30, 255});
        (void)display->correct(px);
        (void)display->from_srgb(px);
        (void)display->to_srgb(px);
      }
      (void)proof::proof_table(b, proof::ProofIntent::Perceptual, true);
      break;
    }
    case Kind::Heif: {
      // The container reader on its own, then the whole decoder.
      (void)::heif::metadata(b);
      (void)heif::header(b);
      const ::heif::Options o{1u << 22, true};
      if (auto d = ::heif::decode(b, o); d) {
        // The container reader returns interleaved samples, so 8 by 4 with alpha must hold 128 of
        // them and without alpha 96.
        const std::uint64_t n = std::uint64_t{d->width} * d->height * (d->has_alpha ? 4 : 3);
        if (d->pixels.size() != n) std::abort();
      }
      (void)::heif::decode_thumbnail(b, 8, o);
      both([&](const DecodeOptions& o2) { return heif::decode(b, o2); });
      break;
    }
    case Kind::Jxl:
      (void)jxl::header(b);
      // The codestream's extent, read on its own and beside libjxl's
      // landmarks: it must end within the bytes it is given.
      if (const auto e = raw::jxl_extent::extent(b); e && e->held > b.size()) std::abort();
      if (const auto e = jxl::extent(b); e && e->held > b.size()) std::abort();
      both([&](const DecodeOptions& o) { return jxl::decode(b, o); });
      break;
    case Kind::Avif:
      (void)avif::header(b);
      both([&](const DecodeOptions& o) { return avif::decode(b, o); });
      break;
    // Canvas has already returned above; the case keeps the switch complete over Kind.
    case Kind::Canvas:
      break;
  }
  return 0;
}

}  // namespace codecs::fuzz
