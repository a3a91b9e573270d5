/*
 * Merges metadata records field by field and builds the camera name shown to people. Two small
 * helper families carry the merge: one writes only where the target has nothing, the other
 * replaces wherever the source has something. The block merge applies them in a fixed order, and
 * that order alone decides which source wins. The camera name uses ICU character classes to judge
 * where a word ends.
 */
#include "meta/metadata.hpp"

#include <unicode/uchar.h>

namespace meta {

namespace {

template <class T>
void fill(std::optional<T>& mine, const std::optional<T>& theirs) {
  if (!mine && theirs) mine = theirs;
}
// A list has no absent state, so emptiness stands for it; lists are never joined element by
// element.
template <class T>
void fill(std::vector<T>& mine, const std::vector<T>& theirs) {
  if (mine.empty() && !theirs.empty()) mine = theirs;
}
template <class T>
void overlay(std::optional<T>& mine, const std::optional<T>& theirs) {
  if (theirs) mine = theirs;
}
template <class T>
void overlay(std::vector<T>& mine, const std::vector<T>& theirs) {
  if (!theirs.empty()) mine = theirs;
}

}  // namespace

std::string_view kind_name(const RegionKind& kind) {
  // The names are picked by the variant's index, so they must stay in the order of RegionKind's
  // alternatives.
  static constexpr std::string_view names[] = {"Face", "Pet", "Focus", "BarCode", "Other"};
  return names[kind.index()];
}

// Present values are never overwritten, so among successive calls the earliest source wins. A
// field added to the record needs a line here too, or merges silently drop it.
void Metadata::fill_missing(const Metadata& o) {
  fill(make, o.make);
  fill(model, o.model);
  fill(body_serial, o.body_serial);
  fill(software, o.software);
  fill(lens_make, o.lens_make);
  fill(lens_model, o.lens_model);
  fill(lens_serial, o.lens_serial);
  fill(lens_spec, o.lens_spec);
  fill(captured, o.captured);
  fill(exposure_time, o.exposure_time);
  fill(f_number, o.f_number);
  fill(iso, o.iso);
  fill(focal_mm, o.focal_mm);
  fill(focal_35mm, o.focal_35mm);
  fill(flash, o.flash);
  fill(exposure_bias, o.exposure_bias);
  fill(exposure_program, o.exposure_program);
  fill(metering_mode, o.metering_mode);
  fill(white_balance, o.white_balance);
  fill(orientation, o.orientation);
  fill(gps, o.gps);
  fill(width, o.width);
  fill(height, o.height);
  fill(creator, o.creator);
  fill(copyright, o.copyright);
  fill(copyright_marked, o.copyright_marked);
  fill(usage_terms, o.usage_terms);
  fill(copyright_url, o.copyright_url);
  fill(title, o.title);
  fill(caption, o.caption);
  fill(alt_text, o.alt_text);
  fill(extended_description, o.extended_description);
  fill(location, o.location);
  fill(city, o.city);
  fill(state, o.state);
  fill(country, o.country);
  fill(rating, o.rating);
  fill(label, o.label);
  fill(keywords, o.keywords);
  fill(hierarchical_keywords, o.hierarchical_keywords);
  fill(regions, o.regions);
}

// The four place fields are not replaced here, so another record can only fill them through
// fill_missing.
void Metadata::overlay_user_fields(const Metadata& o) {
  overlay(rating, o.rating);
  overlay(label, o.label);
  overlay(title, o.title);
  overlay(caption, o.caption);
  overlay(creator, o.creator);
  overlay(copyright, o.copyright);
  overlay(copyright_marked, o.copyright_marked);
  overlay(usage_terms, o.usage_terms);
  overlay(copyright_url, o.copyright_url);
  overlay(gps, o.gps);
  overlay(keywords, o.keywords);
  overlay(hierarchical_keywords, o.hierarchical_keywords);
  overlay(regions, o.regions);
}

// Comparing with a default record uses the defaulted equality, so a newly added field is covered
// without a change here.
bool Metadata::empty() const { return *this == Metadata{}; }

namespace {

// code_point_at reads one UTF-8 code point (U+FFFD for a broken sequence).
char32_t code_point_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // Bytes past the end count as zero bits, so a cut sequence is never read beyond the text.
  auto cont = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3Fu : 0u; };
  if (b < 0x80) return b;
  if ((b & 0xE0) == 0xC0) return ((b & 0x1Fu) << 6) | cont(1);
  if ((b & 0xF0) == 0xE0) return ((b & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
  if ((b & 0xF8) == 0xF0) return ((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  return 0xFFFD;
}

// word_character: a letter, a digit or "_": what keeps a word going.
bool word_character(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  const auto type = u_charType(u);
  // The number classes go beyond 0-9 and include characters such as superscript digits; a space or
  // hyphen ends a word.
  return c == U'_' || u_isUAlphabetic(u) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

}  // namespace

void combine_blocks(Metadata& m, const Metadata* iptc, const Metadata* xmp) {
  Metadata place;
  if (iptc) {
    // The copy lets the place be taken out while the caller's IPTC record stays unchanged.
    Metadata rest = *iptc;
    place.location = std::move(rest.location);
    place.city = std::move(rest.city);
    place.state = std::move(rest.state);
    place.country = std::move(rest.country);
    // A moved-from optional still holds a value, so without this reset fill_missing would see the
    // place fields as present and copy the leftover strings into m.
    rest.location = rest.city = rest.state = rest.country = std::nullopt;
    m.fill_missing(rest);
  }
  if (xmp) {
    // Overlaying first lets XMP win: an IPTC title "A" already filled in gives way to an XMP title
    // "B". The fill then adds what is still absent, such as the city.
    m.overlay_user_fields(*xmp);
    m.fill_missing(*xmp);
  }
  // The IPTC place comes last, so it reaches only fields that neither EXIF nor XMP set.
  m.fill_missing(place);
}

std::string camera_name(std::string_view make, std::string_view model) {
  if (make.empty()) return std::string(model);
  if (model.empty()) return std::string(make);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The size test also keeps model[i] in range in the loop below.
  bool prefix = model.size() >= make.size();
  for (std::size_t i = 0; prefix && i < make.size(); ++i) prefix = lower(model[i]) == lower(make[i]);
  // Equal sizes are tested first because code_point_at needs an index inside the text. "Canonet"
  // continues with a letter after "Canon", so the make is still put in front; "Canon EOS R5"
  // continues with a space and stands alone.
  if (prefix && (model.size() == make.size() || !word_character(code_point_at(model, make.size()))))
    return std::string(model);
  return std::string(make) + " " + std::string(model);
}

}  // namespace meta
