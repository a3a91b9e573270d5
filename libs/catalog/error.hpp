// CatalogError: the error of every catalog operation and of catalog storage.
//
// Eight kinds with fixed display texts; the payload is an identity (shown in
// its diagnostic form) or a text:
//   NoSuchPhoto   "no such photo PhotoId(12)"
//   NoSuchAlbum   "no such album AlbumId(3)"
//   NoSuchStack   "no such stack StackId(7)"
//   Invalid       "invalid: rating must be 0..=5"
//   KeywordExists "there is a keyword “Travel” already"
//   Corrupt       "corrupt catalog data: …"
//   Storage       "catalog storage: …"
//   NewerVersion  "this library was written by a newer version of …"
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "catalog/ids.hpp"

namespace catalog {

class CatalogError {
 public:
  enum class Kind : std::uint8_t {
    NoSuchPhoto,
    NoSuchAlbum,
    NoSuchStack,
    Invalid,
    KeywordExists,
    Corrupt,
    Storage,
    NewerVersion,
  };
  using Payload = std::variant<std::string, model::PhotoId, model::AlbumId, model::StackId>;

  static CatalogError no_such_photo(model::PhotoId id) { return {Kind::NoSuchPhoto, id}; }
  static CatalogError no_such_album(model::AlbumId id) { return {Kind::NoSuchAlbum, id}; }
  static CatalogError no_such_stack(model::StackId id) { return {Kind::NoSuchStack, id}; }
  static CatalogError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static CatalogError keyword_exists(std::string path) { return {Kind::KeywordExists, std::move(path)}; }
  static CatalogError corrupt(std::string text) { return {Kind::Corrupt, std::move(text)}; }
  static CatalogError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static CatalogError newer_version(std::string text) { return {Kind::NewerVersion, std::move(text)}; }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // detail: the payload as text (an identity in its diagnostic form).
  std::string detail() const;
  // message: the display text.
  std::string message() const;

  bool operator==(const CatalogError&) const = default;

 private:
  CatalogError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace catalog
