// Meta: the descriptive metadata the catalog keeps for one photo (camera and
// exposure facts, place, texts, rights, creator, keywords and regions).
//
// A plain value with 24 fields in the order of its JSON form. Texts are never
// absent: an empty text means "not set". Equality compares texts byte for
// byte and numbers under IEEE rules (NaN equals nothing, 0.0 == −0.0);
// keyword order matters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meta/region.hpp"

namespace catalog::model {

enum class CopyrightStatus : std::uint8_t { Unknown, Copyrighted, PublicDomain };

// json_name: "unknown", "copyrighted", "publicDomain".
std::string_view json_name(CopyrightStatus status);

// parse_copyright_status: lenient words: trimmed (Unicode white space), A–Z
// lower-cased, every space, "-" and "_" removed; then "" or "unknown",
// "copyrighted", "publicdomain". Anything else gives nothing.
std::optional<CopyrightStatus> parse_copyright_status(std::string_view text);

struct Meta {
  // The camera's name as the program shows it and the rename tokens write it
  // (meta::camera_name of make and model); `make` and `model` are the file's
  // own tags as read, which exports write back unchanged.
  std::string camera;
  std::string make;
  std::string model;
  std::string lens;
  std::optional<float> focal_mm;
  std::optional<float> aperture;
  std::string shutter;
  std::optional<std::uint32_t> iso;
  std::string location;
  std::string city;
  std::string state;
  std::string country;
  // Latitude, then longitude, in degrees; both finite when present.
  std::optional<std::pair<double, double>> gps;
  std::string title;
  std::string caption;
  std::string alt_text;
  std::string extended_description;
  std::string copyright;
  CopyrightStatus copyright_status = CopyrightStatus::Unknown;
  std::string usage_terms;
  std::string copyright_url;
  std::string creator;
  // Keyword paths in clean form ("Places|France|Paris"), in stored order.
  std::vector<std::string> keywords;
  std::vector<meta::Region> regions;

  bool operator==(const Meta&) const = default;
};

}  // namespace catalog::model
