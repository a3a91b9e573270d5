// The library family's metadata clipboard and face-region commands:
// copying the active photo's descriptive metadata and pasting it (whole or
// some fields) through photo.setMeta; removing or resizing one region of a
// photo, in the catalog only (its sidecar keeps the regions it has).

#include <cmath>

#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
using catalog::Op;
namespace ops = catalog::ops;

// The keys are the parameter names `photo.setMeta` reads, so paste_metadata can hand the clipboard
// over as it is; a key spelled differently here would no longer reach its field. Position data and
// face regions are not copied.
R copy_metadata(Session& s, const json::Value&) {
  const auto* photo = s.selection.active ? s.catalog.photo(*s.selection.active) : nullptr;
  // With no active photo, or one the catalog no longer holds, the command fails before line
  // `s.metadata_clipboard = out`, so an earlier copy stays available.
  if (photo == nullptr) return std::unexpected(bad("photo.copyMetadata", "no active photo"));
  const auto& m = photo->meta;
  json::Object o;
  o.insert_or_assign("title", m.title);
  o.insert_or_assign("caption", m.caption.str());
  o.insert_or_assign("altText", m.alt_text.str());
  o.insert_or_assign("extendedDescription", m.extended_description.str());
  o.insert_or_assign("copyright", m.copyright);
  o.insert_or_assign("copyrightStatus", std::string(catalog::model::json_name(m.copyright_status)));
  o.insert_or_assign("usageTerms", m.usage_terms.str());
  o.insert_or_assign("copyrightUrl", m.copyright_url);
  o.insert_or_assign("creator", m.creator);
  o.insert_or_assign("location", m.location);
  o.insert_or_assign("city", m.city);
  o.insert_or_assign("state", m.state);
  o.insert_or_assign("country", m.country);
  // Keywords go in under `keywords`, which replaces a photo's list, not `addKeywords`. Pasting a
  // copy with an empty list therefore clears the target's keywords, just as an empty title
  // overwrites its title.
  json::Array keywords;
  for (const auto& k : m.keywords) keywords.emplace_back(k);
  o.insert_or_assign("keywords", json::Value(std::move(keywords)));
  json::Value out(std::move(o));
  s.metadata_clipboard = out;
  return out;
}

R paste_metadata(Session& s, const json::Value& params) {
  if (!s.metadata_clipboard || !s.metadata_clipboard->is_object()) {
    return std::unexpected(bad("photo.pasteMetadata", "nothing copied (photo.copyMetadata)"));
  }
  const auto* fields = params.find("fields");
  // Unset means paste everything, while set but empty means nothing was asked for. A missing or
  // non-array `fields` leaves it unset; `"fields":[]` sets it empty and ends in the error below.
  std::optional<std::vector<std::string>> wanted;
  if (fields && fields->is_array()) {
    wanted.emplace();
    for (const auto& f : fields->as_array()) {
      if (const auto* t = f.if_string()) wanted->push_back(*t);
    }
  }
  json::Object next;
  for (const auto& m : s.metadata_clipboard->as_object()) {
    // Names in `fields` that match no clipboard key drop out silently, as long as at least one
    // other name matches.
    if (!wanted || std::find(wanted->begin(), wanted->end(), m.key) != wanted->end()) {
      next.insert_or_assign(m.key, m.value);
    }
  }
  if (next.empty()) {
    return std::unexpected(bad("photo.pasteMetadata", "nothing to paste: none of the `fields` asked for was copied"));
  }
  // Added after the emptiness check, so that `ids` alone never passes for a field to paste. An
  // `id` is not forwarded; without `ids`, `photo.setMeta` picks its own targets.
  if (const auto* ids = params.find("ids")) next.insert_or_assign("ids", *ids);
  return s.execute("photo.setMeta", json::Value(std::move(next)));
}

// RegionTarget: the photo a region command works on.
std::expected<PhotoId, EngineError> region_photo(const Session& s, const json::Value& params, std::string_view cmd) {
  // An explicit id is taken without looking it up; regions_of later reports one the catalog lacks.
  // The active photo, by contrast, has to exist already to be used.
  if (const auto* v = params.find("id"); v && v->if_u64()) return PhotoId{*v->if_u64()};
  if (s.selection.active && s.catalog.photo(*s.selection.active)) return *s.selection.active;
  return std::unexpected(bad(cmd, "no photo"));
}

std::expected<std::size_t, EngineError> region_index(const json::Value& params, std::string_view cmd) {
  const auto* v = params.find("index");
  // Checks only that the value reads as an unsigned integer. The upper bound depends on the photo,
  // so it is left to regions_of, which must run before the index is used.
  if (v == nullptr || !v->if_u64()) return std::unexpected(bad(cmd, "missing or invalid `index`"));
  return static_cast<std::size_t>(*v->if_u64());
}

// regions_of: the photo's metadata with `index` checked against its regions.
std::expected<catalog::model::Meta, EngineError> regions_of(const Session& s, PhotoId id, std::size_t index,
                                                            std::string_view cmd) {
  const auto* photo = s.catalog.photo(id);
  if (photo == nullptr) return std::unexpected(bad(cmd, "no such photo"));
  if (index >= photo->meta.regions.size()) return std::unexpected(bad(cmd, "no such region"));
  // Returns a copy, so callers can edit regions freely: the catalog sees nothing until the whole
  // Meta is committed with SetMeta.
  return photo->meta;
}

R remove_region(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "photo.removeRegion";
  auto id = region_photo(s, params, cmd);
  if (!id) return std::unexpected(std::move(id.error()));
  auto index = region_index(params, cmd);
  if (!index) return std::unexpected(std::move(index.error()));
  auto meta = regions_of(s, *id, *index, cmd);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Name and region are copied out before the erase, which moves later regions down one place;
  // after it, the same index means the next region or none.
  auto removed = meta->regions[*index].name;
  const meta::Region gone = meta->regions[*index];
  meta->regions.erase(meta->regions.begin() + static_cast<std::ptrdiff_t>(*index));
  // No face detector puts a face back where the user removed one (the box
  // is kept before the removal is).
  if (std::holds_alternative<meta::region::Face>(gone.kind))
    if (auto kept = face_recognize::imp::note_removed(s, *id, gone.rect); !kept) return std::unexpected(std::move(kept.error()));
  if (auto r = s.commit("Remove Face Box", Op(ops::SetMeta{*id, std::move(*meta)})); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Reached only when the commit went through, so a refused edit does not leave the flag set for
  // some later command whose sidecar should be written.
  s.skip_sidecars_once = true;
  json::Object o;
  // An unnamed region answers `{"removed":null}`, which still tells success from an error.
  o.insert_or_assign("removed", removed ? json::Value(*removed) : json::Value());
  return json::Value(std::move(o));
}

R set_region(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "photo.setRegion";
  auto id = region_photo(s, params, cmd);
  if (!id) return std::unexpected(std::move(id.error()));
  auto index = region_index(params, cmd);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto* rect = params.find("rect");
  if (rect == nullptr) return std::unexpected(bad(cmd, "missing `rect`"));
  std::array<double, 4> v{};
  constexpr std::array<std::string_view, 4> keys{"x0", "y0", "x1", "y1"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto* k = rect->find(keys[i]);
    const auto n = k ? k->number() : std::nullopt;
    // NaN has to be stopped here: each comparison with it is false, so it would slip past the size
    // check below.
    if (!n || !std::isfinite(*n)) {
      return std::unexpected(bad(cmd, "`rect." + std::string(keys[i]) + "` must be a finite number"));
    }
    v[i] = *n;
  }
  // Corners may come in either order and lie outside the photo. From x 0.8 to 0.2 and y 0.5 to
  // -0.1, min and max sort the pairs and the clamp gives x0 0.2, y0 0, x1 0.8, y1 0.5.
  const geom::Rect box{std::clamp(std::min(v[0], v[2]), 0.0, 1.0), std::clamp(std::min(v[1], v[3]), 0.0, 1.0),
                       std::clamp(std::max(v[0], v[2]), 0.0, 1.0), std::clamp(std::max(v[1], v[3]), 0.0, 1.0)};
  // Measured after clamping, so a box wholly outside the photo counts as empty: x from 1.2 to 1.5
  // becomes 1 to 1, width 0. A side of 0.005 from 0 is still accepted.
  if (box.x1 - box.x0 < 0.005 || box.y1 - box.y0 < 0.005) {
    return std::unexpected(bad(cmd, "the box would be too small"));
  }
  auto meta = regions_of(s, *id, *index, cmd);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // A reference into the local copy `meta`; it must not be used once `meta` is moved into the
  // commit.
  meta::Region& region = meta->regions[*index];
  // The old region is kept because note_removed needs the place the face was moved from, and
  // `region.rect` is overwritten next.
  const meta::Region was = region;
  region.rect = box;
  // A box moved by hand is the user's: another detection no longer
  // replaces it.
  if (region.description && region.description->starts_with(face_detect::kDetectedBy)) region.description.reset();
  // Nor does a detector put a face where the user moved one from (a box
  // moved a little still covers that place).
  if (std::holds_alternative<meta::region::Face>(was.kind))
    if (auto kept = face_recognize::imp::note_removed(s, *id, was.rect); !kept) return std::unexpected(std::move(kept.error()));
  if (auto r = s.commit("Resize Face Box", Op(ops::SetMeta{*id, std::move(*meta)})); !r) {
    return std::unexpected(std::move(r.error()));
  }
  s.skip_sidecars_once = true;
  json::Object r;
  // The answer carries the sorted and clamped box that was stored, which can differ from the one
  // sent.
  r.insert_or_assign("x0", box.x0);
  r.insert_or_assign("y0", box.y0);
  r.insert_or_assign("x1", box.x1);
  r.insert_or_assign("y1", box.y1);
  json::Object o;
  o.insert_or_assign("rect", json::Value(std::move(r)));
  return json::Value(std::move(o));
}

}  // namespace

// The ids are repeated as literals in each command's error messages, so a rename has to be made in
// both places.
void add_photo_info_handlers(HandlerMap& map) {
  map.emplace("photo.copyMetadata", copy_metadata);
  map.emplace("photo.pasteMetadata", paste_metadata);
  map.emplace("photo.removeRegion", remove_region);
  map.emplace("photo.setRegion", set_region);
}

}  // namespace engine::cmd::internal
