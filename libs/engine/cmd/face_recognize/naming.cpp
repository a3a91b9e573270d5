/*
 * Sets or clears the names of face regions, for one region or for many across several photos. Both
 * commands pass the name through the same check and the same region update, edit a copy of a
 * photo's metadata, and hand the result to the session as a commit. Nothing in the catalog changes
 * before that commit, so an early error return leaves it as it was. After a successful commit they
 * set a session flag that holds back the sidecar write.
 */
#include <map>
#include <vector>

#include "catalog/text.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::face_recognize {

namespace {

// allowed: at most 200 code points and none of C0, DEL or C1.
bool name_allowed(std::string_view s) {
  std::size_t count = 0;
  // Walks UTF-8 by lead byte, so the limit counts code points, not bytes. U+0085 arrives as C2 85:
  // the lead gives 2, and (2 << 6) | 5 is 0x85, which falls in the refused C1 range.
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t c = b;
    std::size_t len = 1;
    if (b >= 0xF0) len = 4, c = b & 0x07;
    else if (b >= 0xE0) len = 3, c = b & 0x0F;
    else if (b >= 0xC0) len = 2, c = b & 0x1F;
    // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    if (++count > kMaxNameChars) return false;
    i += len;
  }
  return true;
}

std::optional<std::uint64_t> whole_number(const json::Value* v) {
  if (v && v->if_u64()) return *v->if_u64();
  return std::nullopt;
}

json::Value name_value(const std::optional<std::string>& name) { return name ? json::Value(*name) : json::Value(); }

}  // namespace

// The outer layer carries a refusal, the inner optional the name. A missing, null or blank name
// yields an empty optional, which callers treat as a request to clear.
std::expected<std::optional<std::string>, EngineError> name_param(const json::Value& p, std::string_view id) {
  const json::Value* v = p.find("name");
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->if_string()) return std::unexpected(bad(id, "`name` must be text or null"));
  // Trimming comes before the check, so a tab at either end is dropped while one inside the name
  // is refused.
  const std::string_view t = catalog::text::trim(*v->if_string());
  if (t.empty()) return std::optional<std::string>();
  if (!name_allowed(t)) return std::unexpected(bad(id, "a name is at most 200 characters, without control characters"));
  return std::optional<std::string>(std::string(t));
}

void apply_name(meta::Region& region, const std::optional<std::string>& name) {
  region.name = name;
  // A description that starts with the detector's prefix goes once the face has a name. Clearing a
  // name later does not bring it back, and other descriptions stay.
  if (name && region.description && region.description->starts_with(face_detect::kDetectedBy)) {
    region.description.reset();
  }
}

json::Value rect_json(const geom::Rect& r) {
  return json::Value(json::Object{{"x0", r.x0}, {"y0", r.y0}, {"x1", r.x1}, {"y1", r.y1}});
}

std::expected<json::Value, EngineError> set_name(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.setName";
  std::optional<PhotoId> id;
  if (auto n = whole_number(p.find("id"))) id = PhotoId{*n};
  else id = s.active();
  if (!id) return std::unexpected(bad(kId, "no photo"));
  const auto index = whole_number(p.find("index"));
  if (!index) return std::unexpected(bad(kId, "missing or invalid `index`"));
  auto name = name_param(p, kId);
  if (!name) return std::unexpected(std::move(name.error()));
  const auto* photo = s.catalog.photo(*id);
  if (photo == nullptr) return std::unexpected(bad(kId, "no such photo"));
  // Work on a copy: the catalog's own metadata must change only through the commit.
  catalog::model::Meta meta = photo->meta;
  if (*index >= meta.regions.size()) return std::unexpected(bad(kId, "no such region"));
  apply_name(meta.regions[*index], *name);
  if (auto r = s.commit(*name ? "Name Face" : "Clear Face Name", catalog::Op(catalog::ops::SetMeta{*id, std::move(meta)}));
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  s.skip_sidecars_once = true;
  return json::Value(json::Object{{"id", id->value}, {"index", *index}, {"name", name_value(*name)}});
}

std::expected<json::Value, EngineError> name_faces(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.nameFaces";
  auto name = name_param(p, kId);
  if (!name) return std::unexpected(std::move(name.error()));
  const json::Value* list = p.find("faces");
  if (list == nullptr || !list->if_array()) return std::unexpected(bad(kId, "missing `faces`"));
  if (list->if_array()->size() > kMaxNamedAtOnce) return std::unexpected(bad(kId, "at most 5000 faces at a time"));
  // Grouping gives one metadata change per photo. With one per face, each would start from the
  // same stored copy and the last would wipe out the names set before it.
  std::map<std::uint64_t, std::vector<std::uint64_t>> by_photo;
  for (const json::Value& f : *list->if_array()) {
    const auto photo = f.is_object() ? whole_number(f.find("photo")) : std::nullopt;
    const auto index = f.is_object() ? whole_number(f.find("index")) : std::nullopt;
    // A malformed entry refuses the whole request, whereas a well-formed one that points at no
    // face is skipped further down.
    if (!photo || !index) return std::unexpected(bad(kId, "each face needs a `photo` and an `index`"));
    by_photo[*photo].push_back(*index);
  }
  std::vector<catalog::Op> ops;
  std::uint64_t named = 0;
  for (const auto& [id, indices] : by_photo) {
    const auto* photo = s.catalog.photo(PhotoId{id});
    if (photo == nullptr) continue;
    catalog::model::Meta meta = photo->meta;
    std::uint64_t here = 0;
    for (const std::uint64_t i : indices) {
      if (i >= meta.regions.size() || !std::holds_alternative<meta::region::Face>(meta.regions[i].kind)) continue;
      apply_name(meta.regions[i], *name);
      ++here;
    }
    // Photos without a match add no operation, so an empty list below means that nothing matched.
    if (here == 0) continue;
    named += here;
    ops.push_back(catalog::Op(catalog::ops::SetMeta{PhotoId{id}, std::move(meta)}));
  }
  if (ops.empty()) return std::unexpected(bad(kId, "none of those faces exist"));
  // Taken before the operations are moved into the batch.
  const std::uint64_t photos = ops.size();
  if (auto r = s.commit(*name ? "Name Faces" : "Clear Face Names", catalog::Op(catalog::ops::Batch{std::move(ops)})); !r) {
    return std::unexpected(std::move(r.error()));
  }
  s.skip_sidecars_once = true;
  return json::Value(json::Object{{"named", named}, {"photos", photos}, {"name", name_value(*name)}});
}

}  // namespace engine::cmd::face_recognize
