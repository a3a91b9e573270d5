// Catalog::repair: brings a catalog read from a snapshot back to the
// invariants the rest of the program relies on, one report line per fix.
#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "base/parallel.hpp"
#include "catalog/catalog.hpp"
#include "catalog/internal/id_runs.hpp"

namespace catalog {

namespace {

std::string n(std::uint64_t v) { return std::to_string(v); }

template <class Map>
std::uint64_t bound_of(const Map& map) {
  if (map.empty()) return 1;
  const std::uint64_t top = map.rbegin()->first.value;
  return top == std::numeric_limits<std::uint64_t>::max() ? top : top + 1;
}

// misfiled: the keys of the photos filed under another id than their own,
// in key order; looked for in runs on the pool, a large library's records
// being many.
std::vector<model::PhotoId> misfiled(const Catalog::PhotoMap& photos) {
  constexpr std::size_t kRun = 8192;
  const auto bounds = internal::id_bounds(photos, (photos.size() + kRun - 1) / kRun);
  std::vector<std::vector<model::PhotoId>> runs(bounds.size() - 1);
  base::parallel_for(runs.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k)
      for (auto it = bounds[k]; it != bounds[k + 1]; ++it)
        if (it->second->id != it->first) runs[k].push_back(it->first);
  });
  std::vector<model::PhotoId> out;
  for (const auto& run : runs) out.insert(out.end(), run.begin(), run.end());
  return out;
}

}  // namespace

std::vector<std::string> Catalog::repair() {
  std::vector<std::string> lines;
  // Records may be changed in place below.
  order_state_ = next_state();

  // 1. Photos filed under another id than their own.
  for (const model::PhotoId key : misfiled(d_->photos)) {
    auto& record = d_->photos.find(key)->second;
    lines.push_back("photo " + n(record->id.value) + " was filed as " + n(key.value));
    auto fixed = std::make_shared<model::Photo>(*record);
    fixed->id = key;
    record = std::move(fixed);
  }

  // 2. Albums likewise.
  for (auto& [key, a] : d_->albums) {
    if (a.id == key) continue;
    lines.push_back("album " + n(a.id.value) + " was filed as " + n(key.value));
    a.id = key;
  }

  // 3. Each stack on its own: its id, missing or repeated members, size.
  for (auto it = d_->stacks.begin(); it != d_->stacks.end();) {
    auto& [key, s] = *it;
    if (s.id != key) {
      lines.push_back("stack " + n(s.id.value) + " was filed as " + n(key.value));
      s.id = key;
    }
    std::vector<model::PhotoId> kept;
    std::unordered_set<model::PhotoId> seen;
    for (const auto p : s.photos)
      if (d_->photos.contains(p) && seen.insert(p).second) kept.push_back(p);
    if (const std::size_t dropped = s.photos.size() - kept.size(); dropped > 0)
      lines.push_back("stack " + n(key.value) + ": " + n(dropped) + " missing or repeated photo(s) left out");
    s.photos = std::move(kept);
    if (s.photos.size() < 2) {
      lines.push_back("stack " + n(key.value) + " had fewer than two photos: removed");
      it = d_->stacks.erase(it);
    } else {
      ++it;
    }
  }

  // 4. Stacks against each other: the stack with the lowest id keeps a photo.
  std::unordered_set<model::PhotoId> stacked;
  for (auto it = d_->stacks.begin(); it != d_->stacks.end();) {
    auto& [key, s] = *it;
    std::vector<model::PhotoId> kept;
    for (const auto p : s.photos)
      if (stacked.insert(p).second) kept.push_back(p);
    if (const std::size_t dropped = s.photos.size() - kept.size(); dropped > 0)
      lines.push_back("stack " + n(key.value) + ": " + n(dropped) + " photo(s) already in another stack left out");
    s.photos = std::move(kept);
    if (s.photos.size() < 2)
      it = d_->stacks.erase(it);
    else
      ++it;
  }

  // 5. Album entries and covers that name photos the catalog no longer holds.
  for (auto& [key, a] : d_->albums) {
    const auto before = a.photos.size();
    std::erase_if(a.photos, [&](model::PhotoId p) { return !d_->photos.contains(p); });
    if (const std::size_t dropped = before - a.photos.size(); dropped > 0)
      lines.push_back("album " + n(key.value) + ": " + n(dropped) + " missing photo(s) left out");
    if (a.cover && !d_->photos.contains(*a.cover)) {
      lines.push_back("album " + n(key.value) + ": its cover " + n(a.cover->value) + " is missing: cleared");
      a.cover.reset();
    }
  }

  // 6. Album parents must lead up through existing album folders to the top.
  for (auto& [key, a] : d_->albums) {
    if (!a.parent) continue;
    const model::AlbumId parent = *a.parent;
    bool ok = false;
    model::AlbumId current = parent;
    for (std::size_t steps = 0; steps <= d_->albums.size(); ++steps) {
      if (current == key) break;
      const auto up = d_->albums.find(current);
      if (up == d_->albums.end() || !up->second.folder) break;
      if (!up->second.parent) {
        ok = true;
        break;
      }
      current = *up->second.parent;
    }
    if (!ok) {
      lines.push_back("album " + n(key.value) + ": its folder " + n(parent.value) +
                      " is missing, not a folder or inside it: moved to the top level");
      a.parent.reset();
    }
  }

  // 7. Counters ahead of every id in use.
  const std::uint64_t photo_bound = bound_of(d_->photos);
  const std::uint64_t album_bound = bound_of(d_->albums);
  const std::uint64_t stack_bound = bound_of(d_->stacks);
  if (d_->next_photo < photo_bound || d_->next_album < album_bound || d_->next_stack < stack_bound) {
    lines.push_back("id counters behind the ids in use: moved past them");
    d_->next_photo = std::max(d_->next_photo, photo_bound);
    d_->next_album = std::max(d_->next_album, album_bound);
    d_->next_stack = std::max(d_->next_stack, stack_bound);
  }
  index_stacks();
  state_ = next_state();
  forget_changes();
  retally();
  return lines;
}

}  // namespace catalog
