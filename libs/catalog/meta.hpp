// Meta: the descriptive metadata the catalog keeps for one photo (camera and
// exposure facts, place, texts, rights, creator, keywords and regions).
//
// A plain value with 24 fields in the order of its JSON form. Texts are never
// absent: an empty text means "not set"; the long ones (caption, alt text,
// extended description, usage terms) are shared between copies. Equality compares texts byte for
// byte and numbers under IEEE rules (NaN equals nothing, 0.0 == −0.0);
// keyword order matters.
#pragma once

#include <cstdint>
#include <memory>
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

// SharedText: a text held apart and shared between copies, for the long
// texts of a photo's metadata: one change's caption on many photos is one
// text in its operation, its undo step and every photo's record, not one per
// photo and copy. It reads like a const std::string and is replaced whole,
// so the sharing is never seen; the empty text holds nothing.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text);
  SharedText(std::string_view text) : SharedText(std::string(text)) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}
  SharedText& operator=(std::string text) { return *this = SharedText(std::move(text)); }
  SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
  SharedText& operator=(const char* text) { return *this = SharedText(text); }
  SharedText(const SharedText&) = default;
  SharedText(SharedText&&) noexcept = default;
  SharedText& operator=(const SharedText&) = default;
  SharedText& operator=(SharedText&&) noexcept = default;

  operator const std::string&() const { return str(); }
  const std::string& str() const;
  std::string_view view() const { return str(); }
  bool empty() const { return !p_; }
  std::size_t size() const { return p_ ? p_->size() : 0; }
  // shares: both hold the one stored text (for tests of the sharing).
  bool shares(const SharedText& other) const { return p_ && p_ == other.p_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.p_ == b.p_ || a.str() == b.str(); }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

 private:
  std::shared_ptr<const std::string> p_;
};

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
  SharedText caption;
  SharedText alt_text;
  SharedText extended_description;
  std::string copyright;
  CopyrightStatus copyright_status = CopyrightStatus::Unknown;
  SharedText usage_terms;
  std::string copyright_url;
  std::string creator;
  // Keyword paths in clean form ("Places|France|Paris"), in stored order.
  std::vector<std::string> keywords;
  std::vector<meta::Region> regions;

  bool operator==(const Meta&) const = default;
};

}  // namespace catalog::model
