// engine::demo: seeding a library with the 24 demo photos.
//
// A new library (unless the user asked for none) and every throwaway
// in-memory session start with the demo photos: one catalog photo per
// demo scene, named "ZV%05d.JPG" (scene n × 7 + 1200), with ratings, pick
// and reject flags, develop edits on scenes 3, 4 and 9, and seven albums.
// The operations are applied straight to the catalog: no undo step, no
// log entry, no command journal. The library store writes a snapshot right
// after seeding a library on disk. Pixels are painted when first needed.
#pragma once

#include <string>

#include "catalog/catalog.hpp"

namespace engine {
class Session;
}

namespace engine::demo {

inline constexpr std::string_view kImported = "2026-09-28T09:30:00";
inline constexpr std::string_view kCreator = "Kessimbra Veloro Demo";

// file_name: "ZV" and n × 7 + 1200 in five digits, ".JPG".
std::string file_name(std::uint32_t scene);

// seed_catalog adds the demo photos and albums to `catalog`. Operations
// the catalog refuses are skipped.
void seed_catalog(catalog::Catalog& catalog);

// load seeds the session's catalog and makes the first visible photo the
// active and only selected one.
void load(Session& session);

}  // namespace engine::demo
