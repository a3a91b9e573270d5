// The library's query records: Filter (which photos pass) and Sort (in which
// order they are listed and how the grid groups them by date).
//
// A smart album is an album whose `smart` holds a Filter; the filter's
// `rule_set` carries its rule tree. Absent optional fields, empty lists, a
// rating of 0 and an empty text test nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/dates.hpp"
#include "catalog/ids.hpp"
#include "catalog/labels.hpp"
#include "catalog/photo.hpp"
#include "catalog/rules.hpp"

namespace catalog {
class Catalog;
}

namespace catalog::query {

enum class RatingOp : std::uint8_t { AtLeast, Exactly, AtMost };

enum class SortKey : std::uint8_t { CaptureDate, ImportDate, EditDate, FileName, Rating, FileSize, Random };

struct Filter {
  std::string text;
  std::uint8_t rating = 0;
  RatingOp rating_op = RatingOp::AtLeast;
  std::optional<model::Flag> flag;
  std::optional<model::ColorLabel> label;
  std::vector<model::PhotoId> only;
  std::vector<model::ColorLabel> labels;
  std::optional<model::MediaKind> kind;
  std::optional<bool> edited;
  std::optional<model::AlbumId> album;
  bool deleted = false;
  std::optional<std::string> date;
  std::optional<std::string> library_folder;
  std::optional<std::string> keyword;
  std::optional<std::string> person;
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> imported;
  std::optional<std::string> imported_from;
  std::optional<std::string> merged;
  std::optional<std::string> folder;
  bool subfolders = false;
  std::optional<rules::RuleSet> rule_set;

  // matches: whether the photo passes every criterion (the library-folder
  // key computed from `library_folder`).
  bool matches(const model::Photo& photo, const Catalog& catalog) const;
  // matches_in: the same with the library-folder key given by the caller.
  bool matches_in(const model::Photo& photo, const Catalog& catalog, const std::optional<std::string>& root) const;
  // albums_tested: `album` when present, then the albums of the rule set.
  std::vector<model::AlbumId> albums_tested() const;
  // describe_in: the filter in words ("rating ≥ 4, flag pick, “dog”", or
  // "all photos"); the catalog names the albums of the rule set
  // (query.cpp). describe_with gives the same text.
  std::string describe_in(const Catalog* catalog) const;
  std::string describe_with(const Catalog* catalog) const;
  // depends_on_now: the rule set uses a date relative to the clock.
  bool depends_on_now() const;

  bool operator==(const Filter&) const = default;
};

struct Sort {
  SortKey key = SortKey::CaptureDate;
  bool ascending = false;
  dates::GroupBy group = dates::GroupBy::Auto;
  std::uint64_t seed = 0;
  bool operator==(const Sort&) const = default;
};

// Photo tests the filter is built from.
// in_folder: the path lies in `folder` (directly, or below it with
// `subfolders`), compared byte for byte.
bool in_folder(std::string_view path, std::string_view folder, bool subfolders);
// photo_in_root: a non-local file photo whose folder lies at or below the
// folder key `root`.
bool photo_in_root(const model::Photo& photo, std::string_view root);
// has_person: a person of the photo has the lower-case form of `name`.
bool has_person(const model::Photo& photo, std::string_view name);
// merged_kind: "hdr", "panorama" or "hdrPanorama" for merge results named
// "…-HDR", "…-Pano", "…-HDR-Pano" (with trailing counters).
std::optional<std::string> merged_kind(std::string_view file_name);
// token_matches: one search word (or "field:value") against a photo.
bool token_matches(std::string_view token, const model::Photo& photo);

}  // namespace catalog::query
