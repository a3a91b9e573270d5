/*
 * Turns a CatalogError into text: detail() renders the payload, and message() sets it into the
 * wording chosen by the kind.
 */
#include "catalog/error.hpp"

namespace catalog {

std::string CatalogError::detail() const {
  return std::visit(
      [](const auto& p) -> std::string {
        // The choice is made at compile time for each payload type, so model::to_string is
        // instantiated for the identities but not for std::string.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>)
          return p;
        else
          return model::to_string(p);
      },
      payload_);
}

std::string CatalogError::message() const {
  const std::string d = detail();
  switch (kind_) {
    case Kind::NoSuchPhoto: return "no such photo " + d;
    case Kind::NoSuchAlbum: return "no such album " + d;
    case Kind::NoSuchStack: return "no such stack " + d;
    case Kind::Invalid: return "invalid: " + d;
    case Kind::KeywordExists: return "there is a keyword \u201c" + d + "\u201d already";
    case Kind::Corrupt: return "corrupt catalog data: " + d;
    case Kind::Storage: return "catalog storage: " + d;
    case Kind::NewerVersion:
      return "this library was written by a newer version of Kessimbra Veloro (" + d +
             "); update Kessimbra Veloro to open it. The library was left unchanged.";
  }
  // Reached only if kind_ holds no listed enumerator, since every case returns.
  return d;
}

}  // namespace catalog
