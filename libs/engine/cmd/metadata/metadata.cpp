#include "engine/cmd/metadata/metadata.hpp"

#include <algorithm>
#include <variant>

#include "catalog/text.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/session/session.hpp"
#include "meta/preset.hpp"

namespace engine::cmd::metadata {
namespace {

using Presets = std::vector<meta::preset::MetadataPreset>;

// Returned by value: `save` and `remove` edit their copy, and the session sees nothing until
// `store`, so a refusal in between leaves its list as it was.
Presets presets_of(const Session& s) { return s.metadata_presets; }

void store(Session& s, Presets list) { s.metadata_presets = std::move(list); }

json::Value list_value(const Session& s) {
  json::Array out;
  for (const auto& p : s.metadata_presets) {
    json::Object o;
    o.insert_or_assign("name", p.name);
    o.insert_or_assign("fields", p.fields);
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// capture: the preset fields of the active photo for the wanted keys.
json::Value capture(const catalog::model::Meta& meta, const json::Value* only) {
  std::vector<std::string> names;
  if (only && only->is_array()) {
    for (const auto& v : only->as_array()) {
      if (const auto* t = v.if_string()) names.push_back(*t);
    }
  } else {
    names.assign(meta::preset::DEFAULT_CAPTURE.begin(), meta::preset::DEFAULT_CAPTURE.end());
  }
  json::Object out;
  for (const auto& name : names) {
    if (const std::string* text = text_field(meta, name)) {
      // Trimming only decides whether the text counts as blank; the stored text keeps its spaces.
      // A city of " Lyon " is captured as " Lyon ", a creator of three spaces is left out.
      if (!catalog::text::trim(*text).empty()) out.insert_or_assign(name, *text);
    } else if (name == "keywords") {
      if (!meta.keywords.empty()) {
        json::Array list;
        for (const auto& k : meta.keywords) list.emplace_back(k);
        out.insert_or_assign(name, std::move(list));
      }
    } else if (name == "copyrightStatus") {
      // Unknown is treated like an empty field and left out, so applying the captured preset does
      // not reset a photo's status.
      if (meta.copyright_status != catalog::model::CopyrightStatus::Unknown) {
        out.insert_or_assign(name, std::string(catalog::model::json_name(meta.copyright_status)));
      }
    }
  }
  return json::Value(std::move(out));
}

}  // namespace

namespace {

// text_slot: where one of the ten texts is kept.
std::variant<std::monostate, std::string*, catalog::model::SharedText*> text_slot(catalog::model::Meta& m,
                                                                                  std::string_view key) {
  if (key == "caption") return &m.caption;
  if (key == "usageTerms") return &m.usage_terms;
  if (key == "title") return &m.title;
  if (key == "copyright") return &m.copyright;
  if (key == "copyrightUrl") return &m.copyright_url;
  if (key == "creator") return &m.creator;
  if (key == "location") return &m.location;
  if (key == "city") return &m.city;
  if (key == "state") return &m.state;
  if (key == "country") return &m.country;
  return std::monostate{};
}

}  // namespace

const std::string* text_field(const catalog::model::Meta& m, std::string_view key) {
  // The cast lets reading and writing share one table; the slot is only read here, and the caller
  // gets a pointer to const. That pointer refers into `m`'s own text, so it must not outlive the
  // record or a change of that text.
  const auto slot = text_slot(const_cast<catalog::model::Meta&>(m), key);
  if (auto* plain = std::get_if<std::string*>(&slot)) return *plain;
  if (auto* shared = std::get_if<catalog::model::SharedText*>(&slot)) return &(*shared)->str();
  return nullptr;
}

bool set_text_field(catalog::model::Meta& m, std::string_view key, std::string text) {
  const auto slot = text_slot(m, key);
  if (auto* plain = std::get_if<std::string*>(&slot)) **plain = std::move(text);
  else if (auto* shared = std::get_if<catalog::model::SharedText*>(&slot)) **shared = std::move(text);
  else return false;
  return true;
}

void apply_to(catalog::model::Meta& m, const json::Value& fields) {
  const json::Object* obj = fields.if_object();
  if (!obj) return;
  for (const json::Member& f : *obj) {  // ascending key order
    if (f.key == "keywords") {
      const auto* list = f.value.if_array();
      if (!list) continue;
      for (const auto& k : *list) {
        const std::string* text = k.if_string();
        if (!text) continue;
        // The check runs against the growing list, so it also catches repeats within the preset.
        // With "Dog" present, the list "dog", "cat", "CAT" adds just "cat".
        bool there = std::any_of(m.keywords.begin(), m.keywords.end(),
                                 [&](const std::string& have) { return catalog::text::ascii_iequal(have, *text); });
        if (!there) m.keywords.push_back(*text);
      }
    } else if (f.key == "copyrightStatus") {
      if (const std::string* text = f.value.if_string()) {
        // A status that does not parse leaves the present one alone.
        if (auto status = catalog::model::parse_copyright_status(*text)) m.copyright_status = *status;
      }
    } else if (const std::string* text = f.value.if_string()) {
      // The result is ignored on purpose of the skip rule: a key such as `gps` has no slot and
      // changes nothing. An empty text does replace the old one.
      set_text_field(m, f.key, *text);
    }
  }
}

R list(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "metadata.presets"); !ok) return std::unexpected(std::move(ok.error()));
  return list_value(s);
}

R save(Session& s, const json::Value& params) {
  constexpr std::string_view id = "metadata.savePreset";
  if (auto ok = check_params(params, id); !ok) return std::unexpected(std::move(ok.error()));
  auto name = str_param(params, "name");
  if (!name || catalog::text::trim(*name).empty()) return std::unexpected(bad(id, "missing `name`"));
  // `only` is checked even when `fields` is given and capture will not run. A null counts as
  // absent, and `capture` then falls back to the default names.
  if (const json::Value* only = params.find("only"); only && !only->is_null()) {
    if (!only->is_array() || !std::all_of(only->as_array().begin(), only->as_array().end(),
                                          [](const json::Value& e) { return e.is_string(); }))
      return std::unexpected(bad(id, "`only` must be a list of field names"));
  }
  json::Value fields;
  // Presence of the key decides, not its value: `"fields": null` goes to `check_fields` and is
  // refused rather than starting a capture.
  if (const json::Value* given = params.find("fields")) {
    if (auto ok = meta::preset::check_fields(*given); !ok) return std::unexpected(bad(id, ok.error()));
    fields = *given;
  } else {
    auto active = s.active();
    if (!active) return std::unexpected(bad(id, "no `fields` and no active photo"));
    fields = capture(s.catalog.photo(*active)->meta, params.find("only"));
  }
  Presets list = presets_of(s);
  (void)meta::preset::save(list, *name, std::move(fields));
  // The session is updated before the preferences are written, so when the write fails the caller
  // gets the error but the new preset stays in memory.
  store(s, std::move(list));
  if (auto saved = s.save_prefs(); !saved) return std::unexpected(std::move(saved.error()));
  return list_value(s);
}

R remove(Session& s, const json::Value& params) {
  constexpr std::string_view id = "metadata.deletePreset";
  auto name = str_param(params, "name");
  if (!name) return std::unexpected(bad(id, "missing `name`"));
  Presets list = presets_of(s);
  bool removed = false;
  while (meta::preset::remove(list, *name)) removed = true;
  if (!removed) return std::unexpected(bad(id, "no metadata preset `" + *name + "`"));
  store(s, std::move(list));
  // The import default refers to a preset by name, so it is cleared with the preset or it would
  // name one that is gone. This comes before `save_prefs`, so one write follows both changes.
  if (s.import_defaults.metadata_preset && meta::preset::same_name(*s.import_defaults.metadata_preset, *name)) {
    s.import_defaults.metadata_preset.reset();
  }
  if (auto saved = s.save_prefs(); !saved) return std::unexpected(std::move(saved.error()));
  return list_value(s);
}

R apply(Session& s, const json::Value& params) {
  constexpr std::string_view id = "metadata.applyPreset";
  auto name = str_param(params, "name");
  if (!name) return std::unexpected(bad(id, "missing `name`"));
  const Presets list = presets_of(s);
  auto k = meta::preset::find(list, *name);
  if (!k) return std::unexpected(bad(id, "no metadata preset `" + *name + "`"));
  // Running it as a command leaves target choice, checks and the undo step to `photo.setMeta`. Its
  // errors come back unchanged and therefore name `photo.setMeta`, not this command.
  return s.execute("photo.setMeta", meta::preset::setmeta_params(list[*k], params));
}

}  // namespace engine::cmd::metadata

namespace engine::cmd::internal {

// The same ids are spelled out in the handlers, which put them into their error texts, so a
// renamed command has to change in both places.
void add_metadata_handlers(HandlerMap& map) {
  map.emplace("metadata.presets", metadata::list);
  map.emplace("metadata.savePreset", metadata::save);
  map.emplace("metadata.deletePreset", metadata::remove);
  map.emplace("metadata.applyPreset", metadata::apply);
}

}  // namespace engine::cmd::internal
