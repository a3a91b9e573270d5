// pipeline::output: where a render ends: the five output colour spaces and
// their transfer curves, the monitor's space, soft proofing with its table
// registry, and the high-precision export image with its 8-bit conversion.
// Their JSON forms are in pipeline/output_json.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "color/matrix.hpp"
#include "pipeline/tone.hpp"
#include "raster/image.hpp"

namespace pipeline::output {

enum class OutputSpace : std::uint8_t { Srgb = 0, DisplayP3 = 1, AdobeRgb = 2, ProPhoto = 3, Rec2020 = 4 };

// name: "srgb", "displayP3", "adobeRgb", "proPhoto", "rec2020".
std::string_view name(OutputSpace s);
// parse: the lenient form of user-typed names (letters and digits only,
// lower-cased): "Adobe RGB (1998)", "Display-P3", "ITU-R 2020" …
std::optional<OutputSpace> parse(std::string_view text);
// luma: the space's luminance weights (sRGB exactly 0.2126, 0.7152, 0.0722).
std::array<float, 3> luma(OutputSpace s);
// to_space: linear Rec.2020 → the space's linear RGB.
color::Mat3 from_rec2020(OutputSpace s);

// OutputTrc: 0 sRGB curve, 1 pure gamma, 2 Rec.709 curve.
struct OutputTrc {
  std::uint32_t kind = 0;
  float gamma = 1.0f;
  static OutputTrc of(OutputSpace s);
  // encode / decode clamp the input to 0 … 1.
  float encode(float v) const;
  float decode(float v) const;
  bool operator==(const OutputTrc&) const = default;
};

// DisplaySpace: the monitor's colour space for the output stage.
struct DisplaySpace {
  std::uint64_t id = 0;
  color::Mat3F to_display{};    // linear Rec.2020 → monitor linear RGB
  color::Mat3F from_display{};  // monitor linear RGB → linear Rec.2020
  std::array<float, 3> luma{};

  // make: none when the matrix is singular, not finite, or its luminance
  // weights do not sum to 1 within 0.001.
  static std::optional<DisplaySpace> make(const color::Mat3& monitor_to_rec2020, std::uint64_t id);
};

// ProofLut: an n × n × n grid (red slowest) over the sRGB-encoded cube of
// four values: the proofed colour (linear Rec.2020) and a gamut measure.
class ProofLut {
 public:
  static std::optional<ProofLut> make(std::uint32_t n, std::vector<std::array<float, 4>> entries);
  std::array<float, 4> sample(const std::array<float, 3>& rgb) const;
  std::uint32_t size() const { return n_; }

 private:
  std::uint32_t n_ = 0;
  std::vector<std::array<float, 4>> entries_;
};

// register_proof_profile stores a table under an id (0 becomes 1); the 8
// most recent stay. Returns the id used.
std::uint64_t register_proof_profile(std::uint64_t id, ProofLut table);
std::shared_ptr<const ProofLut> proof_profile(std::uint64_t id);

struct ProofParams {
  std::shared_ptr<const ProofLut> table;
  color::Mat3F to_proof{};
  std::array<float, 3> proof_luma{};
  color::Mat3F from_proof{};
  bool dest_warning = false;
  bool display_warning = false;
};

// Proof: the soft-proof request.
struct Proof {
  OutputSpace space = OutputSpace::Srgb;
  bool dest_warning = false;
  bool display_warning = false;
  std::uint64_t profile = 0;  // a registered table, 0 = none
  bool operator==(const Proof&) const = default;

  ProofParams params(OutputSpace output) const;
  ProofParams params_display(const DisplaySpace& display) const;
};

// DeepImage: export pixels, three per pixel, row-major: floats (linear in
// the output space, 0 … 1 or up to the HDR peak) or 16-bit values already
// encoded with the space's curve.
struct DeepImage {
  std::variant<std::vector<float>, std::vector<std::uint16_t>> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  OutputSpace space = OutputSpace::Srgb;

  raster::Image<raster::Rgba8> to_rgba8() const;
};

// deep_pixel_to_rgb8: one linear float pixel through an output curve to
// three bytes.
std::array<std::uint8_t, 3> deep_pixel_to_rgb8(const std::array<float, 3>& v, OutputTrc trc);

// AutoTone: the automatic tone values (written only).
struct AutoTone {
  double exposure = 0.0;
  double contrast = 0.0;
  double highlights = 0.0;
  double shadows = 0.0;
  double whites = 0.0;
  double blacks = 0.0;
  double vibrance = 0.0;
  double saturation = 0.0;
  bool operator==(const AutoTone&) const = default;
};

// CameraToneWire: the JSON form of a camera tone curve ("knots" and
// "chroma"); to_camera_tone validates it.
// The 32-bit values travel as the 64-bit numbers they equal.
struct CameraToneWire {
  std::array<std::array<double, 2>, 32> knots{};
  std::optional<std::array<double, 8>> chroma;
};
CameraToneWire to_wire(const tone::CameraTone& t);
// to_camera_tone: "invalid camera tone curve" or "invalid camera chroma
// curve" when the values are refused.
std::expected<tone::CameraTone, std::string> to_camera_tone(const CameraToneWire& wire);

}  // namespace pipeline::output
