// XMP sidecars: where a photo's sidecar lives.
//
// A sidecar is named after its photo's file in one of two ways
// (SidecarNaming): "stem" replaces the extension (IMG_1.CR3 → IMG_1.xmp),
// "full" appends to the whole name (IMG_1.CR3.xmp). The stem naming is
// ambiguous when two files of one folder share a stem (a raw and a JPEG of
// one shot): StemOwners settles such groups, letting exactly one photo of
// the group (a raw before anything else, then the path that sorts first,
// then the older id) use the stem name while the others fall back to the
// full naming. Every reader and writer of sidecars takes its names from
// here.
//
//   auto owners = engine::sidecar::StemOwners::among(catalog, ids);
//   auto naming = owners.naming(*photo, preferred);
//   auto found = engine::sidecar::find_sidecar(file, naming);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.hpp"
#include "engine/importing/defaults.hpp"

namespace engine::sidecar {

// other_naming: the naming that is not `n`.
inline SidecarNaming other_naming(SidecarNaming n) {
  return n == SidecarNaming::Stem ? SidecarNaming::Full : SidecarNaming::Stem;
}

// sidecar_path: the sidecar of a photo file for a naming. Stem: the
// extension (after the file name's last dot; a leading dot starts none)
// replaced by "xmp", or ".xmp" appended to a name without one. Full: the
// whole path followed by ".xmp".
std::filesystem::path sidecar_path(const std::filesystem::path& photo, SidecarNaming naming);

// upper_variant: the same path with its final extension "XMP".
std::filesystem::path upper_variant(const std::filesystem::path& sidecar);

// stem_key: the stem-naming sidecar path of a photo path (catalog text),
// lower-cased with full Unicode lower-casing. Two files share a stem
// exactly when their keys are equal.
std::string stem_key(std::string_view photo_path);

// eligible: a photo that can have a sidecar of its own: a file on disk that
// is not a virtual copy (photos in Recently Deleted included).
bool eligible(const catalog::model::Photo& photo);

// StemMember: one member of a stem group: an eligible photo, or a file
// about to join the library (an import's), which counts as a photo with an
// id after every photo's.
struct StemMember {
  std::string path;  // as the catalog writes it
  bool raw = false;
  catalog::model::PhotoId id;
};

// StemOwners: the owner of every stem shared by two or more eligible
// photos, for the stems of one batch of photos. A short-lived value: build
// it once per batch.
class StemOwners {
 public:
  // among: the owners of the stems of the given photos (one scan of the
  // catalog; ids not in the catalog are skipped).
  static StemOwners among(const catalog::Catalog& catalog, const std::vector<catalog::model::PhotoId>& ids);
  // of: the owners among the given members (each stem's members, however
  // many, are judged together; a stem with one member has no owner).
  static StemOwners of(const std::vector<StemMember>& members);

  // naming: the naming this photo's sidecar uses under the preference.
  SidecarNaming naming(const catalog::model::Photo& photo, SidecarNaming preferred) const;
  // naming_of: the same for the member at `path` (a file about to join).
  SidecarNaming naming_of(std::string_view path, SidecarNaming preferred) const;

  // owner: the owner of a shared stem, none when the stem is not shared.
  std::optional<catalog::model::PhotoId> owner(std::string_view key) const;
  std::size_t size() const { return owners_.size(); }

 private:
  struct Owner {
    catalog::model::PhotoId id;
    std::string path;
  };
  std::unordered_map<std::string, Owner> owners_;
};

// stem_taken: the photo at `photo` read its packet from `from`, the
// stem-named sidecar of a stem another photo owns (`naming` is full while
// the preference is not): that sidecar describes the owner's development.
bool stem_taken(const std::filesystem::path& photo, const std::filesystem::path& from, bool owned_by_another);

// Lookup: where a photo's sidecar is looked for: the naming the stem
// owners give it, and whether another photo owns its stem (the stem-named
// sidecar it then falls back to describes the owner's development).
struct Lookup {
  SidecarNaming naming = SidecarNaming::Stem;
  bool stem_of_another = false;
};
// lookups_in: the lookup of each id, in order (namings_in's namings).
std::vector<Lookup> lookups_in(const catalog::Catalog& catalog, SidecarNaming preferred,
                               const std::vector<catalog::model::PhotoId>& ids);

// namings_in: the naming of each id, in order (the preference for ids not
// in the catalog). Keeps no state; runs on any thread over a catalog copy.
std::vector<SidecarNaming> namings_in(const catalog::Catalog& catalog, SidecarNaming preferred,
                                      const std::vector<catalog::model::PhotoId>& ids);

// candidates: the names a sidecar of the photo file may have, for the
// preferred naming and then the other one, each followed by its upper-case
// variant.
std::vector<std::filesystem::path> candidates(const std::filesystem::path& photo, SidecarNaming preferred);

// find_sidecar: the first candidate that exists as a regular file
// (symbolic links followed), or none. It does not consult the stem owners:
// a reader that must respect them passes the naming StemOwners::naming
// gives.
std::optional<std::filesystem::path> find_sidecar(const std::filesystem::path& photo, SidecarNaming preferred);

// file_of: the native path of a photo's file, or none for a demo photo.
std::optional<std::filesystem::path> file_of(const catalog::model::Photo& photo);

// display: a path as text for results and messages (valid UTF-8).
std::string display(const std::filesystem::path& path);

}  // namespace engine::sidecar
