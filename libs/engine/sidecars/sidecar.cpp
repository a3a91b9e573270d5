/*
 * Works out which names a photo's XMP sidecar may have on disk and settles who may use a name that
 * several files would share. Photos are grouped by stem_key; StemOwners keeps a winner for each
 * group of two or more, and naming turns that winner into Stem or Full for a given photo. The
 * batch functions build StemOwners once and then ask it for each id, so their answers reflect the
 * catalog as it was during that scan. Building names is pure text work; find_sidecar is the step
 * that asks the file system.
 */
#include "engine/sidecars/sidecar.hpp"

#include <system_error>
#include <tuple>
#include <unordered_set>

#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "engine/session/session.hpp"

namespace engine::sidecar {
namespace fs = std::filesystem;
using catalog::model::MediaKind;
using catalog::model::Photo;
using catalog::model::PhotoId;

namespace {

// stem_text: the stem-naming sidecar of a path given as bytes.
std::string stem_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  std::string out;
  // A dot counts only after the first character of the file name. In "/ph.otos/img" the last dot
  // is at 3 and the name starts at 9; in "/photos/.hidden" both are at 8. Either way ".xmp" is
  // appended.
  if (dot == std::string_view::npos || dot <= name_at) {
    out.reserve(path.size() + 4);
    out.append(path);
    out += ".xmp";
  } else {
    out.reserve(dot + 4);
    out.append(path.substr(0, dot + 1));
    out += "xmp";
  }
  return out;
}

}  // namespace

fs::path sidecar_path(const fs::path& photo, SidecarNaming naming) {
  if (naming == SidecarNaming::Full) return fs::path(photo.native() + ".xmp");
  return fs::path(stem_text(photo.native()));
}

// Only the last three characters change, so the dot and everything before it keep their case; a
// shorter path comes back as it was.
fs::path upper_variant(const fs::path& sidecar) {
  std::string s = sidecar.native();
  // Every sidecar path ends in ".xmp".
  if (s.size() >= 3) s.replace(s.size() - 3, 3, "XMP");
  return fs::path(std::move(s));
}

// The folders are lower-cased too, after the extension is replaced: "/A/x.JPG" and "/a/X.cr3" both
// give "/a/x.xmp".
std::string stem_key(std::string_view photo_path) { return catalog::text::lower(stem_text(photo_path)); }

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

bool eligible(const Photo& photo) { return catalog::model::file_path(photo.source) != nullptr && !photo.copy_of; }

namespace {

// Best: a stem group while it is counted: its members so far and the one
// that owns it (a raw before anything else, then the path that sorts first
// lower-cased, then the older id).
struct Best {
  std::size_t count = 0;
  // The smallest tuple wins. Its first part is !raw, so a raw holds false and sorts before the
  // rest.
  std::tuple<bool, std::string, PhotoId> best;
  std::string path;
  void add(const std::string& p, bool raw, PhotoId id) {
    auto triple = std::make_tuple(!raw, catalog::text::lower(p), id);
    // The count check is needed because the default tuple, false with an empty path, would sort
    // before any real path and never be replaced.
    if (count == 0 || triple < best) {
      best = std::move(triple);
      // Kept in its own letter case, because naming_of compares it byte for byte.
      path = p;
    }
    ++count;
  }
};

}  // namespace

StemOwners StemOwners::among(const catalog::Catalog& catalog, const std::vector<PhotoId>& ids) {
  StemOwners out;
  std::unordered_set<std::string> wanted;
  for (PhotoId id : ids) {
    const Photo* p = catalog.photo(id);
    if (!p) continue;
    // A virtual copy's stem is wanted as well, although the copy itself is not counted as a member
    // below.
    if (const std::string* path = catalog::model::file_path(p->source)) wanted.insert(stem_key(*path));
  }
  if (wanted.empty()) return out;

  // With one ASCII key (the sidecar of one photo), a path in ASCII can
  // share it only when the key without its ".xmp" or "xmp" starts the path
  // in any letter case: the others are passed over without making their
  // keys.
  std::string_view only;
  // `only` is a view into the string held by `wanted`, so `wanted` must not change before the scan
  // ends. With several wanted keys it stays empty and no path is passed over early.
  if (wanted.size() == 1 && is_ascii(*wanted.begin()) && wanted.begin()->size() >= 4)
    only = std::string_view(*wanted.begin()).substr(0, wanted.begin()->size() - 4);
  std::unordered_map<std::string, Best> groups;
  for (const auto& [id, shared] : catalog.photos()) {
    const Photo& p = *shared;
    if (!eligible(p)) continue;
    const std::string& path = *catalog::model::file_path(p.source);
    // Paths with other bytes get their full key, since Unicode lower-casing can turn a non-ASCII
    // letter into an ASCII one (the Kelvin sign becomes k). Passing this check proves nothing yet:
    // "/photos/img_10.jpg" also starts with "/photos/img_1" and is dropped by its key.
    if (!only.empty() && is_ascii(path) &&
        (path.size() < only.size() || !catalog::text::ascii_iequal(std::string_view(path).substr(0, only.size()), only)))
      continue;
    std::string key = stem_key(path);
    if (!wanted.contains(key)) continue;
    groups[std::move(key)].add(path, p.kind == MediaKind::Raw, p.id);
  }
  for (auto& [key, g] : groups) {
    if (g.count >= 2) out.owners_.emplace(key, Owner{std::get<2>(g.best), std::move(g.path)});
  }
  return out;
}

// Takes every member as given, without asking whether it is eligible, so the caller decides who
// takes part.
StemOwners StemOwners::of(const std::vector<StemMember>& members) {
  StemOwners out;
  std::unordered_map<std::string, Best> groups;
  for (const StemMember& m : members) groups[stem_key(m.path)].add(m.path, m.raw, m.id);
  for (auto& [key, g] : groups) {
    if (g.count >= 2) out.owners_.emplace(key, Owner{std::get<2>(g.best), std::move(g.path)});
  }
  return out;
}

SidecarNaming StemOwners::naming(const Photo& photo, SidecarNaming preferred) const {
  if (preferred == SidecarNaming::Full) return SidecarNaming::Full;
  const std::string* path = catalog::model::file_path(photo.source);
  if (!path) return preferred;
  auto owner = this->owner(stem_key(*path));
  // No owner is read as an unshared stem, so ask only about photos whose ids were in the batch the
  // owners were built from. A virtual copy is never an owner and gets Full once its stem is
  // shared.
  if (!owner || *owner == photo.id) return SidecarNaming::Stem;
  return SidecarNaming::Full;
}

SidecarNaming StemOwners::naming_of(std::string_view path, SidecarNaming preferred) const {
  if (preferred == SidecarNaming::Full) return SidecarNaming::Full;
  const auto it = owners_.find(stem_key(path));
  // If "/a/X.jpg" is the owner, "/a/x.JPG" gets Full: the keys are equal but the paths are not.
  if (it == owners_.end() || it->second.path == path) return SidecarNaming::Stem;
  return SidecarNaming::Full;
}

std::optional<PhotoId> StemOwners::owner(std::string_view key) const {
  if (auto it = owners_.find(std::string(key)); it != owners_.end()) return it->second.id;
  return std::nullopt;
}

bool stem_taken(const fs::path& photo, const fs::path& from, bool owned_by_another) {
  if (!owned_by_another) return false;
  const fs::path stem = sidecar_path(photo, SidecarNaming::Stem);
  return from == stem || from == upper_variant(stem);
}

std::vector<Lookup> lookups_in(const catalog::Catalog& catalog, SidecarNaming preferred,
                               const std::vector<PhotoId>& ids) {
  // Needed even when Full is preferred, because stem_of_another depends on the owners.
  const StemOwners owners = StemOwners::among(catalog, ids);
  std::vector<Lookup> out;
  out.reserve(ids.size());
  for (PhotoId id : ids) {
    const Photo* p = catalog.photo(id);
    if (!p) {
      // An unknown id still gets an entry, so that results line up with `ids`.
      out.push_back(Lookup{preferred, false});
      continue;
    }
    // Asked with Stem, naming gives Full only when another photo owns the stem; under a Full
    // preference the first answer could not tell that.
    out.push_back(Lookup{owners.naming(*p, preferred), owners.naming(*p, SidecarNaming::Stem) == SidecarNaming::Full});
  }
  return out;
}

std::vector<SidecarNaming> namings_in(const catalog::Catalog& catalog, SidecarNaming preferred,
                                      const std::vector<PhotoId>& ids) {
  // Full never depends on the owners, so the catalog scan is skipped.
  if (preferred == SidecarNaming::Full) return std::vector<SidecarNaming>(ids.size(), SidecarNaming::Full);
  const StemOwners owners = StemOwners::among(catalog, ids);
  std::vector<SidecarNaming> out;
  out.reserve(ids.size());
  for (PhotoId id : ids) {
    const Photo* p = catalog.photo(id);
    out.push_back(p ? owners.naming(*p, preferred) : preferred);
  }
  return out;
}

std::vector<fs::path> candidates(const fs::path& photo, SidecarNaming preferred) {
  std::vector<fs::path> out;
  for (SidecarNaming n : {preferred, other_naming(preferred)}) {
    fs::path p = sidecar_path(photo, n);
    fs::path upper = upper_variant(p);
    out.push_back(std::move(p));
    out.push_back(std::move(upper));
  }
  return out;
}

std::optional<fs::path> find_sidecar(const fs::path& photo, SidecarNaming preferred) {
  for (auto& c : candidates(photo, preferred)) {
    std::error_code ec;
    // With an error code nothing is thrown for a name that cannot be examined; the next candidate
    // is tried. Where the file system ignores case, a file ending in ".XMP" is already found under
    // the lower-case name, and that spelling is returned.
    if (fs::is_regular_file(c, ec)) return std::move(c);
  }
  return std::nullopt;
}

std::optional<fs::path> file_of(const Photo& photo) {
  const std::string* path = catalog::model::file_path(photo.source);
  if (!path) return std::nullopt;
  return fs::path(catalog::native_path(*path));
}

std::string display(const fs::path& path) { return catalog::path_text(path.native()); }

}  // namespace engine::sidecar

namespace engine {

sidecar::SidecarNaming Session::sidecar_naming(PhotoId photo) const {
  const sidecar::SidecarNaming preferred = xmp_prefs().naming;
  const auto* p = catalog.photo(photo);
  if (!p || preferred == sidecar::SidecarNaming::Full) return preferred;
  // Scans the whole catalog for one photo; for many photos sidecar_namings does it in a single
  // scan.
  return sidecar::StemOwners::among(catalog, {photo}).naming(*p, preferred);
}

std::vector<sidecar::SidecarNaming> Session::sidecar_namings(const std::vector<PhotoId>& ids) const {
  return sidecar::namings_in(catalog, xmp_prefs().naming, ids);
}

}  // namespace engine
