// The library family's album creation and smart-album rule commands:
// albums and album folders (optionally holding the selected photos), smart
// albums from rules or from the view, the published rule vocabulary, and
// editing a smart album's rules and name as one step.

#include "catalog/rule_check.hpp"
#include "catalog/rule_fields.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
using catalog::Op;
using catalog::model::AlbumId;
namespace ops = catalog::ops;

// A missing key and a value that is not an unsigned integer both come back as nullopt, so callers
// read such a `parent` as the top level and such an `id` as missing.
std::optional<AlbumId> album_param(const json::Value& params, std::string_view key) {
  const auto* v = params.find(key);
  if (v == nullptr || !v->if_u64()) return std::nullopt;
  return AlbumId{*v->if_u64()};
}

bool bool_param(const json::Value& params, std::string_view key) {
  const auto* v = params.find(key);
  // Both steps are needed: if_bool() tells whether the value is a boolean at all, and the
  // dereference reads it. Anything but a real true counts as false.
  return v != nullptr && v->if_bool() && *v->if_bool();
}

// name_param: the trimmed name (the fallback when none is given), or the
// "empty name" refusal.
std::expected<std::string, EngineError> name_param(const json::Value& params, std::string_view fallback,
                                                   std::string_view id) {
  const auto* v = params.find("name");
  // A `name` that is not text also takes the fallback. A blank one does not: "   " is text, trims
  // to nothing and is refused below.
  const std::string raw = v && v->if_string() ? *v->if_string() : std::string(fallback);
  std::string name(catalog::text::trim(raw));
  if (name.empty()) return std::unexpected(bad(id, "empty name"));
  return name;
}

R create(Session& s, const json::Value& params) {
  // An album is made with the name it is given (a request whose
  // parameters went astray makes none).
  const auto* given = params.find("name");
  // Checked ahead of name_param, whose empty fallback would otherwise turn a missing name into the
  // "empty name" refusal.
  if (!given || !given->is_string()) return std::unexpected(bad("album.create", "missing `name`"));
  auto name = name_param(params, "", "album.create");
  if (!name) return std::unexpected(std::move(name.error()));
  const bool folder = bool_param(params, "folder");
  catalog::model::Album album;
  album.name = std::move(*name);
  album.parent = album_param(params, "parent");
  album.folder = folder;
  std::uint64_t skipped = 0;
  // A folder takes no photos, so `addSelected` is ignored for it and `skipped` stays 0.
  if (bool_param(params, "addSelected") && !folder) {
    for (auto p : s.targets()) {
      const auto* photo = s.catalog.photo(p);
      // Ids that name no photo are dropped: albums hold only the catalog's photos.
      if (photo == nullptr) continue;
      // Local photos are left out and counted, while the unknown ids above go uncounted. With
      // targets 4, 2, 9, 5, 3, where 4 and 5 are Local and 9 is unknown, the album gets 2 and 3
      // and `skipped` is 2.
      if (photo->local) {
        ++skipped;
        continue;
      }
      album.photos.push_back(p);
    }
  }
  // The cover is the first photo that was kept, which need not be the first target. Without photos
  // it stays unset.
  if (!album.photos.empty()) album.cover = album.photos.front();
  album.id = s.catalog.alloc_album_id();
  // Copied out because `album` is moved into the operation below, and the reply still needs the
  // id.
  const AlbumId id = album.id;
  if (auto r = s.commit(folder ? "New Folder" : "New Album", Op(ops::AddAlbum{std::move(album)})); !r) {
    return std::unexpected(std::move(r.error()));
  }
  json::Object o;
  o.insert_or_assign("id", id.value);
  o.insert_or_assign("skipped", skipped);
  return json::Value(std::move(o));
}

// Reads the catalog as it stands, so callers run it after their commit to count with the new
// rules.
json::Value count_of(const Session& s, AlbumId id) {
  json::Object o;
  o.insert_or_assign("count", s.catalog.album_count(id));
  return json::Value(std::move(o));
}

R create_smart(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "album.createSmart";
  auto name = name_param(params, "Smart Album", cmd);
  if (!name) return std::unexpected(std::move(name.error()));
  catalog::query::Filter rules;
  // The presence of the key decides, not its value: `"rules":null` goes to merge_rules and can be
  // refused there, and only a request without the key takes the view's rules.
  if (const auto* given = params.find("rules")) {
    // The merge starts from an empty Filter, and the last argument is nullopt because the album
    // has no id yet. set_rules passes the album's own id there.
    auto merged = library::merge_rules(catalog::query::Filter{}, *given, cmd, s.catalog, std::nullopt);
    if (!merged) return std::unexpected(std::move(merged.error()));
    rules = std::move(*merged);
  } else {
    rules = library::view_rules(s);
  }
  catalog::model::Album album;
  album.name = std::move(*name);
  album.parent = album_param(params, "parent");
  album.smart = std::move(rules);
  // Taken only once name and rules have passed, so a refused request uses up no id.
  album.id = s.catalog.alloc_album_id();
  const AlbumId id = album.id;
  if (auto r = s.commit("New Smart Album", Op(ops::AddAlbum{std::move(album)})); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto out = count_of(s, id);
  out["id"] = id.value;
  return out;
}

R rule_fields(Session&, const json::Value&) {
  json::Array out;
  for (const auto& f : catalog::rules::fields()) {
    json::Object o;
    o.insert_or_assign("field", std::string(f.key));
    o.insert_or_assign("label", std::string(f.label));
    o.insert_or_assign("kind", std::string(catalog::rules::kind_name(f.kind)));
    const auto group = catalog::rules::field_group(f.key);
    // Fields outside a group carry an explicit null, so each entry has the `group` key.
    o.insert_or_assign("group", group ? json::Value(std::string(*group)) : json::Value());
    json::Array ops_list;
    // Operators hang on the kind, not the field: two fields of the same kind list the same ones.
    for (const auto& op : catalog::rules::kind_ops(f.kind)) {
      json::Object one;
      one.insert_or_assign("op", std::string(op.key));
      one.insert_or_assign("label", std::string(op.label));
      ops_list.emplace_back(std::move(one));
    }
    o.insert_or_assign("ops", json::Value(std::move(ops_list)));
    if (f.kind == catalog::rules::Kind::Choice) {
      // The array keeps the order of the choices table, which the label object does not promise,
      // so readers need both: the array for order, the object to look up a label by key.
      json::Array choices;
      json::Object labels;
      for (const auto& c : f.choices) {
        choices.emplace_back(std::string(c.key));
        labels.insert_or_assign(std::string(c.key), std::string(c.label));
      }
      o.insert_or_assign("choices", json::Value(std::move(choices)));
      o.insert_or_assign("choiceLabels", json::Value(std::move(labels)));
    }
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

R set_rules(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "album.setRules";
  const auto id = album_param(params, "id");
  if (!id) return std::unexpected(bad(cmd, "missing album `id`"));
  const auto* album = s.catalog.album(*id);
  // One refusal covers an unknown id, an ordinary album and a folder, since none of them has rules
  // to edit.
  if (album == nullptr || !album->smart) return std::unexpected(bad(cmd, "not a smart album"));
  const auto current = *album->smart;
  catalog::query::Filter rules;
  // Tested first, so `fromView` wins when the request carries `rules` as well.
  if (bool_param(params, "fromView")) {
    rules = library::view_rules(s);
    std::vector<catalog::rules::Problem> problems;
    // The album's own id goes along so that a rule pointing back at this album can be recognised.
    if (rules.rule_set) problems = rules.rule_set->check_for(s.catalog, *id);
    if (auto p = s.catalog.album_filter_problem(rules, *id)) problems.push_back(std::move(*p));
    // Other kinds of problem are dropped, so they do not stop the view's rules from being stored.
    // Only self-inclusion refuses the edit.
    std::erase_if(problems, [](const auto& p) { return p.kind != catalog::rules::ProblemKind::AlbumIncludesItself; });
    if (!problems.empty()) {
      std::string text;
      for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p.display();
      return std::unexpected(bad(cmd, text));
    }
  } else if (const auto* given = params.find("rules")) {
    const bool replace = bool_param(params, "replace");
    // Without `replace`, the given keys are laid over the current rules:
    // `{"rating":0,"flag":"pick"}` on an album limited to /Photos keeps that folder.
    auto merged = library::merge_rules(replace ? catalog::query::Filter{} : current, *given, cmd, s.catalog, *id);
    if (!merged) return std::unexpected(std::move(merged.error()));
    rules = std::move(*merged);
    // Replacing starts from an empty Filter, which would lose the library folder, so it is carried
    // over unless the request names `libraryFolder` itself, even as null.
    if (replace && given->find("libraryFolder") == nullptr) rules.library_folder = current.library_folder;
  } else {
    // Without rules (and not from the view) the rules stay: `name` alone renames.
    rules = current;
  }
  // Rename and rules travel in one batch, so a single undo takes back both.
  ops::Batch batch;
  if (auto name = str_param(params, "name")) {
    const std::string trimmed(catalog::text::trim(*name));
    // A blank or unchanged name adds no rename and is no error, unlike in album.create.
    if (!trimmed.empty() && trimmed != album->name) batch.ops.emplace_back(ops::RenameAlbum{*id, trimmed});
  }
  // Added even when the rules are unchanged, so the batch is never empty.
  batch.ops.emplace_back(ops::SetAlbumRules{*id, std::move(rules)});
  if (auto r = s.commit("Edit Smart Album", Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  return count_of(s, *id);
}

}  // namespace

// The ids are repeated by hand in the handlers' refusals (the `cmd` constants and create's bad()
// calls), so renaming a command means changing both places.
void add_album_create_handlers(HandlerMap& map) {
  map.emplace("album.create", create);
  map.emplace("album.createSmart", create_smart);
  map.emplace("album.ruleFields", rule_fields);
  map.emplace("album.setRules", set_rules);
}

}  // namespace engine::cmd::internal
