/*
 * Manages a caller-owned list of named presets and turns a chosen one into command parameters.
 * find, save and remove share same_name, so they agree on which preset a name means, and save's
 * replace-or-append adds no second entry for a name already listed. check_fields is a separate
 * step: save stores whatever value it is given, so a caller that wants only known keys runs the
 * check first.
 */
#include "meta/preset.hpp"

#include <algorithm>

#include "meta/internal/text.hpp"

namespace meta::preset {

const json::Record<MetadataPreset>& json_describe(json::tag<MetadataPreset>) {
  static const auto r = json::Record<MetadataPreset>("MetadataPreset")
                            .field("name", &MetadataPreset::name, json::required)
                            .field("fields", &MetadataPreset::fields, json::required);
  return r;
}

bool same_name(std::string_view a, std::string_view b) { return internal::iequals(a, b); }

std::optional<std::size_t> find(const std::vector<MetadataPreset>& presets, std::string_view name) {
  for (std::size_t k = 0; k < presets.size(); ++k) {
    if (same_name(presets[k].name, name)) return k;
  }
  return std::nullopt;
}

bool save(std::vector<MetadataPreset>& presets, std::string_view name, json::Value fields) {
  // find compares the name as given, so trimming comes first; otherwise "  Studio  " would miss a
  // stored "Studio" and be appended beside it.
  const std::string trimmed(internal::trim(name));
  if (trimmed.empty()) return false;
  if (auto k = find(presets, trimmed)) {
    presets[*k] = MetadataPreset{trimmed, std::move(fields)};
  } else {
    presets.push_back(MetadataPreset{trimmed, std::move(fields)});
  }
  return true;
}

bool remove(std::vector<MetadataPreset>& presets, std::string_view name) {
  auto k = find(presets, name);
  if (!k) return false;
  presets.erase(presets.begin() + static_cast<std::ptrdiff_t>(*k));
  return true;
}

bool copyright_status_known(std::string_view text) {
  std::string s;
  for (char c : internal::ascii_lower(internal::trim(text))) {
    // Separators are dropped wherever they stand, so "Public Domain" and "PUBLIC_DOMAIN" both
    // become "publicdomain".
    if (c != ' ' && c != '-' && c != '_') s.push_back(c);
  }
  return s.empty() || s == "unknown" || s == "copyrighted" || s == "publicdomain";
}

std::expected<void, std::string> check_fields(const json::Value& fields) {
  const json::Object* obj = fields.if_object();
  if (!obj) return std::unexpected("`fields` must be an object");
  for (const json::Member& m : *obj) {  // members are in ascending key order
    // The first unknown key ends the check, so {"zeta":1,"alpha":2} reports `alpha`.
    if (std::find(FIELDS.begin(), FIELDS.end(), m.key) == FIELDS.end()) {
      std::string list;
      for (std::string_view f : FIELDS) {
        if (!list.empty()) list += ", ";
        list += f;
      }
      return std::unexpected("unknown field `" + m.key + "` (" + list + ")");
    }
  }
  if (const json::Value* status = obj->find("copyrightStatus")) {
    const std::string* text = status->if_string();
    if (!text || !copyright_status_known(*text)) {
      return std::unexpected("copyrightStatus " + json::to_text(*status) + ": unknown, copyrighted or publicDomain");
    }
  }
  return {};
}

json::Value setmeta_params(const MetadataPreset& preset, const json::Value& params) {
  json::Value out = json::Value::object();
  if (const json::Object* obj = preset.fields.if_object()) {
    for (const json::Member& m : *obj) out[m.key == "keywords" ? std::string_view("addKeywords") : m.key] = m.value;
  }
  // Written after the fields, so the command's own ids replace a field of that name.
  if (const json::Value* ids = params.find("ids")) out["ids"] = *ids;
  return out;
}

}  // namespace meta::preset
