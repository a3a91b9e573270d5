/*
 * Gives each kind of op its tag and walks the photo ids an op carries. Both depend on the Variant
 * in the header: tag_of on its order, photo_ids on the payload type that visit hands over unboxed.
 * A batch recurses into its own ops.
 */
#include "catalog/op.hpp"

#include <array>

namespace catalog {

namespace ops {
// Defined here because Op is still incomplete where the header declares Batch.
bool Batch::operator==(const Batch& other) const { return ops == other.ops; }
}  // namespace ops

std::string_view Op::tag_of(std::size_t kind) {
  // Indexed by Variant position, so a new kind needs its tag at the same place; a missing entry
  // would silently become an empty view.
  static constexpr std::array<std::string_view, kKinds> tags{
      "addPhoto",      "removePhoto",    "setRating",       "setFlag",         "setLabel",      "setDevelop",
      "setMeta",       "setDeleted",     "setLocal",        "setVersions",     "setHistory",    "pushHistory",
      "setHistoryCursor", "addAlbum",    "removeAlbum",     "renameAlbum",     "moveAlbum",     "setAlbumOrder",
      "setAlbumPhotos", "setAlbumCover", "setAlbumRules",   "addStack",        "removeStack",   "setStack",
      "setCaptured",   "setAnalysis",    "setFile",         "relink",          "setContent",    "setEmbeddedLens",
      "setAsShotWb",   "setLabelName",   "setBrowsed",      "setKeyword",      "setFolderRecord", "batch"};
  return kind < tags.size() ? tags[kind] : std::string_view();
}

void Op::photo_ids(const std::function<void(model::PhotoId)>& f) const {
  visit([&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ops::AddPhoto>) {
          f(k.photo.id);
        } else if constexpr (std::is_same_v<K, ops::AddAlbum>) {
          for (auto id : k.album.photos) f(id);
          // A cover that is also listed is reported again: photos 3, 5 with cover 5 give 3, 5, 5.
          if (k.album.cover) f(*k.album.cover);
        } else if constexpr (std::is_same_v<K, ops::SetAlbumPhotos> || std::is_same_v<K, ops::SetStack>) {
          for (auto id : k.photos) f(id);
        } else if constexpr (std::is_same_v<K, ops::AddStack>) {
          for (auto id : k.stack.photos) f(id);
        } else if constexpr (std::is_same_v<K, ops::SetAlbumCover>) {
          if (k.cover) f(*k.cover);
        } else if constexpr (std::is_same_v<K, ops::Batch>) {
          for (const auto& op : k.ops) op.photo_ids(f);
        } else if constexpr (requires { k.id; }) {
          // Album and stack ids are also named id; the type test keeps them out.
          if constexpr (std::is_same_v<std::decay_t<decltype(k.id)>, model::PhotoId>) f(k.id);
        }
      });
}

}  // namespace catalog
