// Catalog queries: the records of the people list and of the capture-date
// tree, the photo order of a Sort, and the diagnostic texts of the query
// records.
//
// The questions themselves are methods of Catalog (query.cpp):
//   auto ids = catalog.query(filter, sort);     // filtered, in sort order
//   auto people = catalog.people_in(filter);    // names with counts and covers
//   auto years = catalog.date_groups();         // newest year first
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalog/filter.hpp"
#include "catalog/ids.hpp"
#include "geom/geom.hpp"

namespace catalog::query {

// Person: one person of the people list.
struct Person {
  std::string name;            // trimmed, as first met (lowest photo id, region order)
  std::uint64_t count = 0;     // photos showing the person
  model::PhotoId cover;        // the photo with the person's largest face
  geom::Rect face;             // that face, as stored in the region
  bool operator==(const Person&) const = default;
};

// DateGroup: one year of the capture-date tree.
struct DateGroup {
  std::string year;
  std::uint64_t count = 0;
  std::vector<std::pair<std::string, std::uint64_t>> months;  // "2021-06", newest first
  std::vector<std::pair<std::string, std::uint64_t>> days;    // "2021-06-01", newest first
  bool operator==(const DateGroup&) const = default;
};

// shuffle_key: the order key of `Random` sorting: SplitMix64 of the
// SplitMix64 of the seed XOR the photo id.
std::uint64_t shuffle_key(std::uint64_t seed, model::PhotoId id);

// compare_photos: the ascending order of a sort key with its tie chain
// (file names ignoring case, then ids); a total order.
std::strong_ordering compare_photos(const model::Photo& a, const model::Photo& b, SortKey key, std::uint64_t seed);

// library_root: the folder key of a filter's library folder, or none when
// it is absent or blank.
std::optional<std::string> library_root(const Filter& filter);

// Diagnostic texts: variant names ("AtLeast", "CaptureDate") and the
// records field by field ("Filter { text: \"\", rating: 0, … }").
std::string to_string(RatingOp op);
std::string to_string(SortKey key);
std::string to_string(const Filter& filter);
std::string to_string(const Sort& sort);

}  // namespace catalog::query
