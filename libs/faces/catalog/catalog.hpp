// The downloadable-model catalogue: catalog.json in the face-model folder
// lists further recognition models with their download address, digest
// and size. Reading it never fails: what it refuses is explained, one line
// per problem.
//
//   auto c = faces::catalog::parse(bytes);  // c.entries, c.errors
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faces/known.hpp"
#include "faces/manifest/manifest.hpp"

namespace faces::catalog {

inline constexpr std::size_t kMaxCatalogBytes = 262'144;
inline constexpr std::size_t kMaxModels = 50;

// Raw: one element as read: the manifest's keys and `url` in one object.
struct Raw : manifest::ModelManifest {
  std::string url;
};
const json::Record<Raw>& json_describe(json::tag<Raw>);

struct Entry {
  manifest::ModelManifest manifest;
  std::string url;
  std::string file_name;
  std::optional<known::Download> download() const;
};

struct Catalog {
  std::vector<Entry> entries;
  std::vector<std::string> errors;
};

Catalog parse(std::string_view bytes);
// parse with another table of known models (tests pin one).
Catalog parse(std::string_view bytes, const known::Table& known);
std::string file_name_of(std::string_view url);

}  // namespace faces::catalog
