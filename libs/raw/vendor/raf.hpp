// Fujifilm RAF: the container (header, CFA header records, raw IFD), the
// uncompressed packings, the compressed block with its stripes (Bayer and
// X-Trans), and the lens tables turned into DNG opcodes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "raw/opcodes.hpp"
#include "raw/raw.hpp"
#include "raw/vendor/vendor.hpp"
#include "tiff/tiff.hpp"

namespace raw::vendor::raf {

// camera_name is the header's model text (bytes 28-59 up to a NUL), trimmed.
std::string camera_name(Bytes bytes);
// cfa is the 6x6 pattern of the first 0x131 record (stored in reverse), or
// RGGB.
Cfa cfa(const std::vector<Record>& records);

}  // namespace raw::vendor::raf

namespace raw::vendor::rafc {

// Stripe is one 768-column stripe of a compressed block.
struct Stripe {
  Bytes data;
  std::optional<Bytes> quantisers;  // one step per line group
  std::size_t width = 0;
};

// StepConstants of a quantiser step s: the level count L, the bit count b
// of L - 1, the escape length E and the starting sum of a statistics cell.
struct StepConstants {
  std::int32_t levels = 0;
  std::uint32_t bits = 0;
  std::uint32_t escape = 0;
  std::uint32_t start = 0;
  bool operator==(const StepConstants&) const = default;
};
StepConstants step_constants(std::uint32_t s, std::uint32_t bits);

// decode decodes a compressed block into width x height samples (nothing
// with info_only, after every header and stripe-table check).
[[nodiscard]] std::expected<raw::Samples<std::uint16_t>, RawError> decode(Bytes block, std::size_t width,
                                                                        std::size_t height, std::uint32_t bits,
                                                                        bool xtrans, bool info_only);
// decode_stripe decodes one stripe into height x stripe.width samples.
[[nodiscard]] std::expected<std::vector<std::uint16_t>, RawError> decode_stripe(const Stripe& stripe,
                                                                               std::size_t height,
                                                                               std::uint32_t bits, bool xtrans);

}  // namespace raw::vendor::rafc

namespace raw::vendor::raf_lens {

struct Table {
  std::vector<double> knots;
  std::vector<double> values;

  // at interpolates at table radius r; from the origin (0, c) to the first
  // knot when `from_origin` is set.
  double at(bool from_origin, double r, double c) const;
};

struct Sample {
  std::vector<double> basis;
  double target = 0;
};

struct Fit {
  std::vector<double> x;
  double error = 0;
};

// corrections: the warp and vignetting opcodes of a listed camera's tables.
std::vector<opcodes::Opcode> corrections(std::string_view camera, const tiff::Ifd& raw, const Rect& crop);
// read reads and checks one table; half_diagonal is in pixels.
std::optional<Table> read(const tiff::Ifd& raw, std::uint16_t tag, double half_diagonal);
// minimax fits the basis to the targets, minimising the largest error.
std::optional<Fit> minimax(const std::vector<Sample>& samples);

}  // namespace raw::vendor::raf_lens
