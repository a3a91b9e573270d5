// One photo in full: its catalog record with albums, history labels and
// stack (photo.inspect), and every tag and XMP property of its file
// (photo.allMetadata).

#include <algorithm>
#include <filesystem>

#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/path_text.hpp"
#include "engine/cmd/command.hpp"
#include "engine/files/regular.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/query/query.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/read.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "json/json.hpp"
#include "meta/container.hpp"
#include "meta/parts.hpp"
#include "meta/tags.hpp"
#include "meta/xmp.hpp"

namespace engine::cmd::query {
namespace {

using R = std::expected<json::Value, EngineError>;

R inspect(Session& s, const json::Value& params) {
  auto id = photo_arg(s, params, "photo.inspect");
  if (!id) return std::unexpected(std::move(id.error()));
  const auto& photo = *s.catalog.photo(*id);
  json::Value out = json::to_value(photo);
  json::Array albums;
  auto of = s.catalog.albums_of(*id);
  std::sort(of.begin(), of.end());
  for (auto a : of) albums.push_back(json::to_value(a));
  out["albums"] = json::Value(std::move(albums));
  json::Array history;
  for (const auto& step : photo.history) history.emplace_back(step.label);
  out["history"] = json::Value(std::move(history));
  if (const auto* stack = s.catalog.stack_of(*id)) {
    json::Object st;
    st.insert_or_assign("collapsed", stack->collapsed);
    st.insert_or_assign("id", json::to_value(stack->id));
    json::Array photos;
    for (auto p : stack->photos) photos.push_back(json::to_value(p));
    st.insert_or_assign("photos", json::Value(std::move(photos)));
    st.insert_or_assign("position", static_cast<std::uint64_t>(stack->position(*id).value_or(0)));
    out["stack"] = json::Value(std::move(st));
  }
  return out;
}

// metadata_of: every tag of the file's metadata, and its XMP: the
// sidecar's when it has one, else the one embedded in the file.
json::Value metadata_of(const meta::parts::Parts& parts, std::optional<std::string> packet) {
  json::Array exif;
  for (const auto& row : meta::tags::file_tag_rows(parts)) {
    json::Object o;
    o.insert_or_assign("group", std::string(row.group));
    o.insert_or_assign("name", row.name);
    o.insert_or_assign("tag", static_cast<std::uint64_t>(row.tag));
    o.insert_or_assign("value", row.value);
    exif.push_back(json::Value(std::move(o)));
  }
  if (!packet) packet = parts.embedded().xmp;
  json::Array xmp;
  if (packet) {
    if (auto parsed = meta::xmp::parse_xmp(*packet)) {
      for (const auto& [name, values] : parsed->props) {
        if (name.starts_with("zv:")) continue;
        std::string joined;
        for (std::size_t i = 0; i < values.size(); ++i) joined += (i ? "; " : "") + values[i];
        json::Object o;
        o.insert_or_assign("name", name);
        o.insert_or_assign("value", joined);
        xmp.push_back(json::Value(std::move(o)));
      }
    }
  }
  json::Object o;
  o.insert_or_assign("exif", json::Value(std::move(exif)));
  o.insert_or_assign("xmp", json::Value(std::move(xmp)));
  return json::Value(std::move(o));
}

}  // namespace
}  // namespace engine::cmd::query

namespace engine::cmd::reads {

// photo.allMetadata: the file's metadata is read by its parts on the
// reading half (never its pixels, inside the memory budget), once: its
// sidecar apart, the XMP a raw embeds is taken from the same parts; a
// sidecar is parsed inside the room it reserves.
Planned plan_all_metadata(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "photo.allMetadata";
  auto id = query::photo_arg(s, params, kId);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto& photo = *s.catalog.photo(*id);
  const auto* file = std::get_if<catalog::model::FileSource>(&photo.source);
  if (file == nullptr) {
    json::Object o;
    o.insert_or_assign("exif", json::Value(json::Array{}));
    o.insert_or_assign("note", "a generated demo photo has no file");
    o.insert_or_assign("xmp", json::Value(json::Array{}));
    return Read{1, [answer = json::Value(std::move(o))](Progress&) { return answered(answer); }};
  }
  // The file by its bytes (a name that is not UTF-8 is kept in the catalog
  // as text that stands for them), opened as every read of a photo is.
  return Read{1, [path = file->path, name = photo.file_name, naming = s.sidecar_naming(*id)](Progress& progress) -> Take {
                progress.at(0, name);
                auto opened = regular::open_photo(path);
                if (!opened) return answered(std::unexpected(bad(kId, std::move(opened.error()))));
                auto read = regular::read_metadata(*opened);
                if (!read) return answered(std::unexpected(bad(kId, std::move(read.error()))));
                std::optional<std::string> packet;
                base::ledger::SharedHold parse;
                if (auto p = sidecar::read_packet_within(std::filesystem::path(catalog::native_path(path)), false, naming)) {
                  if (!*p) return answered(std::unexpected(bad(kId, std::move(p->error()))));
                  auto room = sidecar::reserve_parse(sidecar::parse_room((*p)->text));
                  if (!room) return answered(std::unexpected(bad(kId, sidecar::display((*p)->from) + ": " + room.error())));
                  parse = std::move(*room);
                  packet = std::move((*p)->text);
                }
                return answered(query::metadata_of(read->parts, std::move(packet)));
              }};
}

}  // namespace engine::cmd::reads

namespace engine::cmd::internal {

void add_query_photo_handlers(HandlerMap& map) {
  map.emplace("photo.inspect", &query::inspect);
  map.emplace("photo.allMetadata", reads::handler(reads::plan_all_metadata));
}

}  // namespace engine::cmd::internal
