// Opening a kept copy of a session's catalog: the copy's catalog with what
// a newer catalog changed since a common base taken over it, value by
// value.
//
// Every record is merged per value: each metadata field of a photo, each
// keyword added or removed, each develop control, rating, flag and label,
// each album's name, parent and members, each stack's members. A value the
// newer side changed wins; every other value stays the copy's. Lists that
// are sets (keywords, an album's or a stack's photos, a keyword's
// synonyms) take the newer side's additions and removals into the copy's
// list; lists of items (masks, spots, versions, face regions) are merged
// item by item while both sides keep their number, else as sets of whole
// items. A photo's edit history takes the newer side's steps after the
// copy's, each set on the copy's settings.
//
// Records are told apart by their identity: a photo, album or stack the
// copy made and one the newer side made apart are two records, even when
// both got the same number; the copy's is numbered anew then, and every
// reference to it in the copy (album members and covers, stack members,
// virtual copies' masters, album parents, smart albums' album rules)
// follows.
#pragma once

#include <cstddef>

#include "catalog/catalog.hpp"

namespace engine::library {

// Merged: a kept copy with what changed since the base taken over it.
struct Merged {
  catalog::CatalogData data;
  // from_copy: the photos the copy changed.
  std::size_t from_copy = 0;
  // since: the values the newer side changed since the base, all of them
  // kept; over_copy: those of them the copy had changed too, to another
  // value (the copy's value gave way).
  std::size_t since = 0;
  std::size_t over_copy = 0;
  // renumbered: records of the copy numbered anew.
  std::size_t renumbered = 0;
};

// merge_kept: the copy's catalog `theirs` with every value that `ours`
// changed since `base` taken over it.
Merged merge_kept(const catalog::Catalog& base, const catalog::Catalog& ours, catalog::CatalogData theirs);

}  // namespace engine::library
