// The Lightroom import index of a library (Interop/lightroom-index.json):
// which photo and which album earlier imports made from which catalog image
// and collection, so that a later import updates them in place.
//
//   auto index = engine::lightroom_catalog::load_index(folder / "Interop/lightroom-index.json");
//   index->photos[engine::lightroom_catalog::identity(model.source, photo)] = id;
//   std::string bytes = engine::lightroom_catalog::index_bytes(*index);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/lightroom/read.hpp"

namespace engine::lightroom_catalog {

inline constexpr std::uint64_t kMaxIndexBytes = 16u << 20;

struct ImportIndex {
  std::map<std::string, std::uint64_t> photos;
  std::map<std::string, std::uint64_t> collections;
  bool operator==(const ImportIndex&) const = default;
};

// identity: the catalog image's uuid, else "{source}:{id}" with the
// source's backslashes made slashes.
std::string identity(std::string_view source, const CatalogPhoto& photo);

// load_index: the index at `path` (empty without a path or a file); the
// error texts are the messages of the import's invalid-parameters error.
std::expected<ImportIndex, std::string> load_index(const std::optional<std::filesystem::path>& path);
// parse_index / index_bytes: the file's compact JSON form.
std::expected<ImportIndex, std::string> parse_index(std::string_view text);
std::expected<std::string, std::string> index_bytes(const ImportIndex& index);

}  // namespace engine::lightroom_catalog
