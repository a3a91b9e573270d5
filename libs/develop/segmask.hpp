// SegMask: the stored form of an AI segmentation grid.
//
// A square grid of model logits, quantised to one signed byte per cell
// (logit × 8), compressed as one raw deflate stream and encoded as padded
// standard base64, so that it fits inside the develop settings JSON and
// renders again without the model.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace develop::segmask {

// Grids larger than this many cells per side are never decoded.
inline constexpr std::uint32_t kMaxSide = 1024;
// A detail list keeps at most this many grids when read.
inline constexpr std::size_t kMaxDetail = 4;

struct SegMask {
  // Width and height of the square grid, in cells.
  std::uint32_t side = 0;
  // side × side signed bytes, raw-deflated and base64-encoded.
  std::string data;
  // The region the grid covers (x0, y0, x1, y1), normalised; absent = the
  // whole image.
  std::optional<std::array<double, 4>> rect;

  // from_logits quantises the first side × side logits (fewer when fewer are
  // given) and stores them; the result has no rect.
  static SegMask from_logits(std::uint32_t side, std::span<const float> logits);
  // from_logits_in is from_logits with the given rect, unchecked.
  static SegMask from_logits_in(std::uint32_t side, std::span<const float> logits,
                                const std::array<double, 4>& rect);

  // logits decodes the grid: side × side values, or nothing when the side
  // is outside 1..1024, the text is not base64, the stream does not inflate
  // or inflates to another length than side × side.
  std::optional<std::vector<float>> logits() const;
  // bounds is rect (or the whole image) when all four numbers are finite
  // and x0 < x1, y0 < y1; otherwise nothing.
  std::optional<std::array<double, 4>> bounds() const;

  bool operator==(const SegMask&) const = default;
};

// quantize_logit maps one logit to its stored byte: round(l × 8) with halves
// away from zero, clamped to −127..127; NaN gives 0.
std::int8_t quantize_logit(float logit);

}  // namespace develop::segmask
