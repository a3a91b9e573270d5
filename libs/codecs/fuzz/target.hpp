// Fuzz targets of the image codecs: one per reader, each driving the
// reader's header check, its decoder at full and at reduced size, and the
// parts of it that outside bytes reach directly (the JPEG marker walk, the
// PSD resource blocks, ICC profiles as image, display and proof profiles);
// and "canvas", every reader through the sniffing entry points at the
// program's own pixel limit, what each decode really takes on the heap
// measured against what it reserved and against the budget (small files
// that claim large pictures).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/decoded.hpp"

namespace codecs::fuzz {

enum class Kind { Jpeg, Png, Tiff, WebP, GifBmp, Psd, Icc, Heif, Jxl, Avif, Canvas };

// kind_named: the kind of a target name ("jpeg", "png", "imagetiff",
// "webp", "gifbmp", "psd", "icc", "heif", "jxl", "avif", "canvas").
Kind kind_named(std::string_view name);

int run_one(Kind kind, const std::uint8_t* data, std::size_t size);

// kCanvasBudget: the memory budget of the canvas kind, below the fuzz
// runs' limit of one allocation (64 MB): a picture that fits it is decoded
// and measured, a larger claim must be refused before it is allocated.
inline constexpr std::uint64_t kCanvasBudget = std::uint64_t{48} << 20;
// kCanvasSlack: what a decode may take beyond its reservation (the
// libraries' own state; a decoder of small tiles keeps a few megabytes).
inline constexpr std::uint64_t kCanvasSlack = std::uint64_t{12} << 20;

// CanvasCost: what one decode took.
struct CanvasCost {
  std::uint64_t heap = 0;      // the most it took at once on the heap
  std::uint64_t reserved = 0;  // the most its reservations held at once
  bool decoded = false;
  std::string error;           // the refusal's text when not decoded
  std::uint32_t width = 0;     // the decoded picture's
  std::uint32_t height = 0;
};
// cost: the bytes decoded with the options (codecs::decode, then the
// loader's conversion in place), measured under the current budget: the
// kept pixel buffers given back first, the heap's and the reservations'
// peaks from there. Aborts when a reservation outlives its decode.
CanvasCost cost(std::span<const std::uint8_t> bytes, const DecodeOptions& options);
// canvas_costs: the input decoded at full size, at the probe's 64 x 64
// and at the previews' 2560 x 2560, each measured; run_one of Canvas
// aborts when one took more than it reserved (beside the slack) or more
// than the budget.
std::vector<CanvasCost> canvas_costs(const std::uint8_t* data, std::size_t size);

}  // namespace codecs::fuzz
