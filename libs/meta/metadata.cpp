#include "meta/metadata.hpp"

namespace meta {

namespace {

template <class T>
void fill(std::optional<T>& mine, const std::optional<T>& theirs) {
  if (!mine && theirs) mine = theirs;
}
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
  static constexpr std::string_view names[] = {"Face", "Pet", "Focus", "BarCode", "Other"};
  return names[kind.index()];
}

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

bool Metadata::empty() const { return *this == Metadata{}; }

}  // namespace meta
