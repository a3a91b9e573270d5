// Face-model manifests: what a model is, where it came from, how a face
// picture is prepared for it and what it gives. Stored as face-model.json
// beside the model file, carried by catalogue entries and built in for the
// known models.
//
//   auto m = faces::manifest::parse(text);        // or a ManifestError
//   std::string file = faces::manifest::to_text(*m);  // pretty, declared order
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"

namespace faces::manifest {

enum class Role : std::uint8_t { detector, embedder };
enum class Commercial : std::uint8_t { yes, no, unknown };
enum class Colour : std::uint8_t { rgb, bgr };
enum class Resize : std::uint8_t { stretch, letterbox };

struct Licence {
  std::string name;
  Commercial commercial = Commercial::unknown;
  std::optional<std::string> url;
  std::string notice;
  bool operator==(const Licence&) const = default;
};

struct InputSpec {
  std::uint32_t width = 112;
  std::uint32_t height = 112;
  Colour colour = Colour::rgb;
  std::array<float, 3> mean{127.5f, 127.5f, 127.5f};
  std::array<float, 3> std{127.5f, 127.5f, 127.5f};
  Resize resize = Resize::stretch;
  bool operator==(const InputSpec&) const = default;
};

struct Embedding {
  std::uint32_t dim = 0;
  bool operator==(const Embedding&) const = default;
};
struct Detector {
  std::string decoder;
  bool operator==(const Detector&) const = default;
};
struct OutputSpec {
  using Variant = std::variant<Embedding, Detector>;
  Variant v;
  bool operator==(const OutputSpec&) const = default;
};

struct Thresholds {
  std::optional<float> match_cosine;
  std::optional<float> score;
  std::optional<float> nms_iou;
  bool operator==(const Thresholds&) const = default;
};

struct ModelManifest {
  std::string id;
  std::string name;
  std::string version;
  Role role = Role::embedder;
  Licence licence;
  std::optional<std::string> source;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::string provenance;
  InputSpec input;
  OutputSpec output;
  Thresholds thresholds;
  std::optional<float> speed;
  bool operator==(const ModelManifest&) const = default;
};

const json::Enum<Role>& json_describe(json::tag<Role>);
const json::Enum<Commercial>& json_describe(json::tag<Commercial>);
const json::Enum<Colour>& json_describe(json::tag<Colour>);
const json::Enum<Resize>& json_describe(json::tag<Resize>);
const json::Record<Licence>& json_describe(json::tag<Licence>);
const json::Record<InputSpec>& json_describe(json::tag<InputSpec>);
const json::Record<Embedding>& json_describe(json::tag<Embedding>);
const json::Record<Detector>& json_describe(json::tag<Detector>);
const json::Record<Thresholds>& json_describe(json::tag<Thresholds>);
// The output spec is written "kind" first; the kind may stand anywhere
// when read.
const json::Tagged<OutputSpec, OutputSpec::Variant>& json_describe(json::tag<OutputSpec>);
const json::Record<ModelManifest>& json_describe(json::tag<ModelManifest>);

// manifest_fields: the manifest's fields on a record of T, a type derived
// from ModelManifest (the catalogue's elements add their address).
template <class T>
json::Record<T>& manifest_fields(json::Record<T>& r);

inline constexpr std::size_t kMaxManifestBytes = 65'536;
inline constexpr std::uint64_t kMaxModelBytes = 536'870'912;

// FieldError: the first rule a manifest breaks, as (field name, message).
struct FieldError {
  std::string field;
  std::string message;
  bool operator==(const FieldError&) const = default;
};
using Check = std::expected<void, FieldError>;

struct ManifestError {
  enum class Kind : std::uint8_t { Invalid, NotManifest, TooLarge };
  Kind kind = Kind::Invalid;
  std::string field;    // Invalid
  std::string message;  // Invalid: the rule's message; NotManifest: the reader's text
  std::string display() const;
  bool operator==(const ManifestError&) const = default;
};

// read: the record from JSON text, without the checks; errors are the JSON
// reader's texts with their positions.
std::expected<ModelManifest, json::Error> read(std::string_view text);
// parse: at most 65,536 bytes, read, then validate.
std::expected<ModelManifest, ManifestError> parse(std::string_view text);
Check validate(const ModelManifest& m);
// valid_id: 1 to 64 of a-z, 0-9, ".", "_", "-", not starting with a
// punctuation mark; "sam3", the AI object-mask model's folder, is not one.
bool valid_id(std::string_view id);

// The rules validate applies: a text of min to max code points without
// control characters other than the line feed; an optional https address;
// an optional number within [lo, hi].
Check text(std::string_view field, std::string_view value, std::size_t min, std::size_t max);
Check url(std::string_view field, const std::optional<std::string>& value);
Check ratio(std::string_view field, std::optional<float> value, float lo, float hi);
// https_address: 8 to 500 bytes, "https://" first, no control character
// and no white space (the address rule; catalogue entries share it).
bool https_address(std::string_view value);

// to_text: the pretty form of face-model.json (no final line break).
std::string to_text(const ModelManifest& m);
// licence_value: the licence as a JSON object.
json::Value licence_value(const Licence& l);

// short_name: the model's name without what it says in brackets
// ("YuNet (face detector)" is "YuNet").
std::string short_name(const ModelManifest& m);
// changed_text: why an installed model file whose digest is not the one
// its manifest names is refused ("the installed YuNet file has changed
// since it was installed: install it again").
std::string changed_text(const ModelManifest& m);

// describe_speed: the sentence for a speed figure; empty when there is none
// to tell.
std::string describe_speed(float speed);
// SpeedPhrase: which of those sentences a speed figure takes, with the
// figure it shows ("2.5") where it has one; the window words it in its
// own language.
struct SpeedPhrase {
  enum class Kind : std::uint8_t { none, faster, same, slower };
  Kind kind = Kind::none;
  std::string figure;
};
SpeedPhrase speed_phrase(float speed);

template <class T>
json::Record<T>& manifest_fields(json::Record<T>& r) {
  using M = ModelManifest;
  using Str = std::string;
  using OptStr = std::optional<std::string>;
  r.template field<void, Str>("id", static_cast<Str T::*>(&M::id))
      .template field<void, Str>("name", static_cast<Str T::*>(&M::name))
      .template field<void, Str>("version", static_cast<Str T::*>(&M::version))
      .template field<void, Role>("role", static_cast<Role T::*>(&M::role))
      .template field<void, Licence>("licence", static_cast<Licence T::*>(&M::licence), json::use_default)
      .template field<void, OptStr>("source", static_cast<OptStr T::*>(&M::source))
      .template field<void, OptStr>("sha256", static_cast<OptStr T::*>(&M::sha256))
      .template field<void, std::optional<std::uint64_t>>(
          "sizeBytes", static_cast<std::optional<std::uint64_t> T::*>(&M::size_bytes))
      .template field<void, Str>("provenance", static_cast<Str T::*>(&M::provenance), json::use_default)
      .template field<void, InputSpec>("input", static_cast<InputSpec T::*>(&M::input), json::use_default)
      .template field<void, OutputSpec>("output", static_cast<OutputSpec T::*>(&M::output))
      .template field<void, Thresholds>("thresholds", static_cast<Thresholds T::*>(&M::thresholds),
                                        json::use_default)
      .template field<void, std::optional<float>>("speed", static_cast<std::optional<float> T::*>(&M::speed),
                                                  json::skip_if_none);
  return r;
}

}  // namespace faces::manifest
