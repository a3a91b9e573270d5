// A denoise model's description, `denoise-model.json` beside its
// `model.onnx`: what the model is, its licence, where it came from, the
// tile geometry its network runs on and the gain rule applied to its
// output. Read with `parse` (size cap, byte-order mark, the JSON reader,
// then `validate`), written with json::to_pretty in declared key order.
//
//   auto m = denoise_core::manifest::parse(bytes);  // or a ManifestError
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "denoise_core/licence.hpp"
#include "json/json.hpp"

namespace denoise_core::manifest {

inline constexpr std::size_t MAX_BYTES = 65536;

// Domain: what the network maps: a packed Bayer mosaic to RGB.
enum class Domain : std::uint8_t { BayerToRgb };

// Gain: the rule that sets the scale of the network's output.
struct Gain {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct MatchMean {
    float nominal = 1.0f;
    float max_deviation = 0.0f;
    bool operator==(const MatchMean&) const = default;
  };
  using Variant = std::variant<None, MatchMean>;
  Variant rule;
  const MatchMean* match_mean() const { return std::get_if<MatchMean>(&rule); }
  bool operator==(const Gain&) const = default;
};

struct DenoiserManifest {
  std::string id;
  std::string name;
  std::string version;
  licence::Licence licence;
  std::optional<std::string> source;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> sizeBytes;
  std::string provenance;
  Domain domain = Domain::BayerToRgb;
  std::uint32_t tile = 0;
  std::uint32_t overlap = 0;
  Gain gain;
  DenoiserManifest clone() const { return *this; }
  bool operator==(const DenoiserManifest&) const = default;
};

// ManifestError: a field that fails its rule, text that is not a manifest,
// or a file over the size cap.
class ManifestError {
 public:
  enum class Kind : std::uint8_t { Field, Json, TooLarge };
  static ManifestError field(std::string_view label, std::string message) {
    return ManifestError(Kind::Field, std::string(label), std::move(message));
  }
  static ManifestError json(std::string message) { return ManifestError(Kind::Json, {}, std::move(message)); }
  static ManifestError too_large() { return ManifestError(Kind::TooLarge, {}, {}); }
  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  const std::string& message() const { return message_; }
  // text: "`{label}` is not valid: {message}", "not a denoise-model
  // manifest: {message}" or "a manifest may be at most 65536 bytes".
  std::string text() const;
  bool operator==(const ManifestError&) const = default;

 private:
  ManifestError(Kind kind, std::string label, std::string message)
      : kind_(kind), label_(std::move(label)), message_(std::move(message)) {}
  Kind kind_;
  std::string label_;
  std::string message_;
};

std::expected<DenoiserManifest, ManifestError> parse(std::string_view bytes);
std::expected<void, ManifestError> validate(const DenoiserManifest& manifest);
// text: length in code points from `min` to `max`, no control characters
// but the line feed.
std::expected<void, ManifestError> text(std::string_view label, std::string_view value, std::size_t min,
                                        std::size_t max);
// url: absent, or an https address of at most 500 bytes without spaces or
// control characters.
std::expected<void, ManifestError> url(std::string_view label, const std::optional<std::string>& value);

const json::Enum<Domain>& json_describe(json::tag<Domain>);
const json::Record<Gain::MatchMean>& json_describe(json::tag<Gain::MatchMean>);
const json::Tagged<Gain, Gain::Variant>& json_describe(json::tag<Gain>);
const json::Record<DenoiserManifest>& json_describe(json::tag<DenoiserManifest>);

}  // namespace denoise_core::manifest
