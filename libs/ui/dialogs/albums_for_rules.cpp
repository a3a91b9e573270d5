// The album choices of album rules: every album in depth-first order of
// the album tree, with why a folder or the album being edited cannot be
// picked.
#include <map>
#include <set>

#include "catalog/catalog.hpp"
#include "ui/dialogs/smart.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::dialogs {

namespace {

constexpr std::size_t kMaxLevels = 64;

}  // namespace

std::vector<panels::rules_editor::AlbumEntry> album_entries(const catalog::Catalog& catalog,
                                                            std::optional<catalog::model::AlbumId> editing) {
  // Children by parent; albums whose parent is missing or lies on a cycle
  // go to the top level.
  std::map<std::uint64_t, std::vector<const catalog::model::Album*>> below;
  std::vector<const catalog::model::Album*> top;
  for (const auto& [id, album] : catalog.albums()) {
    bool rooted = album.parent && catalog.album(*album.parent) != nullptr;
    if (rooted) {
      // A parent chain that comes back to the album has no root.
      std::set<std::uint64_t> seen{album.id.value};
      std::optional<catalog::model::AlbumId> up = album.parent;
      for (std::size_t step = 0; up && step < kMaxLevels; ++step) {
        if (!seen.insert(up->value).second) {
          rooted = false;
          break;
        }
        const catalog::model::Album* parent = catalog.album(*up);
        up = parent ? parent->parent : std::nullopt;
      }
    }
    (rooted ? below[album.parent->value] : top).push_back(&album);
  }
  std::vector<panels::rules_editor::AlbumEntry> out;
  std::set<std::uint64_t> visited;
  const auto walk = [&](auto& self, const catalog::model::Album& album, std::size_t depth) -> void {
    if (depth > kMaxLevels || !visited.insert(album.id.value).second) return;
    panels::rules_editor::AlbumEntry e;
    e.id = album.id.value;
    e.name = std::string(depth * 2, ' ') + album.name;
    if (album.folder) e.unavailable = std::string(i18n::tr("Album folders cannot be chosen"));
    else if (editing && *editing == album.id) e.unavailable = std::string(i18n::tr("This is the album being edited"));
    out.push_back(std::move(e));
    if (auto it = below.find(album.id.value); it != below.end())
      for (const catalog::model::Album* child : it->second) self(self, *child, depth + 1);
  };
  for (const catalog::model::Album* album : top) walk(walk, *album, 0);
  return out;
}

}  // namespace ui::dialogs
