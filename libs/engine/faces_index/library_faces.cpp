// LibraryFaces: the library's face regions, followed through the photos
// the catalog and the index change.
#include <algorithm>

#include "catalog/catalog.hpp"
#include "engine/faces_index/faces_index.hpp"

namespace engine::faces_index {

// Brings photos_ up to date with what the catalog and the index report as changed since the last
// call, then rebuilds the derived lists through gather. The first call, a call after clear, or a
// source that gives no list of changes leads to a full reread. When nothing changed, the lists
// stay untouched.
const LibraryFaces& LibraryFaces::update(const catalog::Catalog& catalog, const Index& index) {
  bool whole = !ready_;
  std::vector<PhotoId> changed;
  if (!whole && catalog_state_ != catalog.state()) {
    // Stacks do not matter to faces.
    if (auto c = catalog.changed_since(catalog_state_, false)) changed = std::move(*c);
    else whole = true;
  }
  if (!whole && index_revision_ != index.revision()) {
    if (auto c = index.changed_since(index_revision_)) changed.insert(changed.end(), c->begin(), c->end());
    else whole = true;
  }
  catalog_state_ = catalog.state();
  index_revision_ = index.revision();
  ready_ = true;
  if (whole) {
    photos_.clear();
    lacking_.clear();
    for (const auto& [id, photo] : catalog.photos()) read_photo(id, catalog, index);
  } else {
    if (changed.empty()) return *this;
    // A photo can be reported by both the catalog and the index; sorting puts equal ids side by
    // side so that unique leaves one reread for each.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const PhotoId id : changed) {
      // The old records must go first, because read_photo only adds: a photo that is now deleted,
      // local or without faces drops out this way.
      photos_.erase(id.value);
      lacking_.erase(id.value);
      read_photo(id, catalog, index);
    }
  }
  gather();
  return *this;
}

void LibraryFaces::clear() {
  // Clearing ready_ alone forces a full reread, so the stored catalog state and index revision can
  // stay.
  ready_ = false;
  photos_.clear();
  lacking_.clear();
  names_.clear();
  gallery_.clear();
  unnamed_.clear();
}

const LibraryFace* LibraryFaces::find(PhotoId photo, std::uint64_t region) const {
  const auto it = photos_.find(photo.value);
  if (it == photos_.end()) return nullptr;
  for (const LibraryFace& f : it->second.faces)
    if (f.region == region) return &f;
  return nullptr;
}

void LibraryFaces::read_photo(PhotoId id, const catalog::Catalog& catalog, const Index& index) {
  const catalog::model::Photo* photo = catalog.photo(id);
  if (photo == nullptr || photo->deleted || photo->local) return;
  PhotoFaces faces;
  const auto& regions = photo->meta.regions;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const meta::Region& r = regions[i];
    if (!std::holds_alternative<meta::region::Face>(r.kind)) continue;
    // The region number counts all regions of the photo, not just faces: if a non-face comes
    // first, the first face gets 1.
    LibraryFace f{static_cast<std::uint32_t>(i), r.rect, r.name, {}, false};
    if (const Entry* e = index.get(id, r.rect)) f.entry = *e;
    else f.needed = index.needs(id, r.rect);
    faces.named = faces.named || f.name.has_value();
    faces.lacking = faces.lacking || f.needed;
    faces.faces.push_back(std::move(f));
  }
  if (faces.faces.empty()) return;
  if (faces.lacking) lacking_.emplace(id.value, faces.named);
  photos_.emplace(id.value, std::move(faces));
}

void LibraryFaces::gather() {
  gallery_.clear();
  unnamed_.clear();
  names_.clear();
  const std::string* last = nullptr;
  for (const auto& [id, photo] : photos_) {
    for (const LibraryFace& f : photo.faces) {
      if (!f.name) {
        // These pointers lead into photos_, so the list has to be rebuilt after photos_ changes.
        unnamed_.push_back({PhotoId{id}, &f});
        continue;
      }
      if (!f.entry.vector) continue;
      // Consecutive faces often carry the same name: the last text is
      // tried before the set.
      if (last == nullptr || *last != *f.name) last = &*names_.insert(*f.name).first;
      gallery_.push_back({*last, *f.entry.vector});
    }
  }
}

}  // namespace engine::faces_index
