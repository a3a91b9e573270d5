// The metadata record: what a file's embedded EXIF, IPTC and XMP say about
// it, in 41 optional fields, with the two merge operations that decide the
// precedence between the sources.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/datetime.hpp"
#include "meta/region.hpp"

namespace meta {

// Flash is the EXIF Flash bit field (bit 0 fired, bits 1-2 return, bits 3-4
// mode, bit 5 no flash function, bit 6 red-eye reduction) with its bit 0.
struct Flash {
  std::uint16_t value = 0;
  bool fired = false;
  bool operator==(const Flash&) const = default;
};

// Metadata: every field is absent when the file does not say; lists may be
// empty. The fields are in their declaration order, which the merge
// operations follow.
struct Metadata {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> body_serial;
  std::optional<std::string> software;
  std::optional<std::string> lens_make;
  std::optional<std::string> lens_model;
  std::optional<std::string> lens_serial;
  // lens_spec: shortest and longest focal length (mm), smallest f-number at
  // each of them.
  std::optional<std::array<double, 4>> lens_spec;
  std::optional<datetime::DateTime> captured;
  std::optional<double> exposure_time;  // seconds
  std::optional<double> f_number;
  std::optional<std::uint32_t> iso;
  std::optional<double> focal_mm;
  std::optional<double> focal_35mm;
  std::optional<Flash> flash;
  std::optional<double> exposure_bias;  // EV
  std::optional<std::uint16_t> exposure_program;
  std::optional<std::uint16_t> metering_mode;
  std::optional<std::uint16_t> white_balance;
  // orientation is the EXIF orientation minus one (0..7).
  std::optional<std::uint8_t> orientation;
  std::optional<Gps> gps;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> creator;
  std::optional<std::string> copyright;
  // copyright_marked: true under copyright, false public domain.
  std::optional<bool> copyright_marked;
  std::optional<std::string> usage_terms;
  std::optional<std::string> copyright_url;
  std::optional<std::string> title;
  std::optional<std::string> caption;
  std::optional<std::string> alt_text;
  std::optional<std::string> extended_description;
  std::optional<std::string> location;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> country;
  std::optional<std::int8_t> rating;  // -1 (rejected) to 5
  std::optional<std::string> label;
  std::vector<std::string> keywords;
  std::vector<std::string> hierarchical_keywords;
  std::vector<Region> regions;

  // fill_missing gives every absent field of this record the value of the
  // same field of `other`, and every empty list a copy of other's list.
  // Composite fields are taken whole.
  void fill_missing(const Metadata& other);
  // overlay_user_fields replaces the thirteen user fields (rating, label,
  // title, caption, creator, copyright, copyright_marked, usage_terms,
  // copyright_url, gps, keywords, hierarchical_keywords, regions) with the
  // values `other` has; an absent value or empty list there clears nothing.
  void overlay_user_fields(const Metadata& other);
  // empty tells whether every field is absent and every list empty.
  bool empty() const;

  bool operator==(const Metadata&) const = default;
};

// combine_blocks: one file's EXIF record (`m`) with what its IPTC-IIM and
// XMP blocks say (either may be absent): IPTC fills what EXIF left absent;
// XMP then wins the user fields and fills the rest. The place (location,
// city, state, country) IPTC gives only where XMP gives none: IIM is the
// older copy of what XMP holds.
void combine_blocks(Metadata& m, const Metadata* iptc, const Metadata* xmp);

// camera_name: a camera's make and model as one text for people to read:
// the model alone when it already begins with the make as a word of its own
// (A-Z letter case ignored: "Canon", "Canon EOS R5" give "Canon EOS R5"),
// else the make, a space and the model ("Google", "Pixel" give "Google
// Pixel"); either alone when the other is empty, nothing when both are.
// Files carry the two tags as they are: this text is for display only.
std::string camera_name(std::string_view make, std::string_view model);

}  // namespace meta
