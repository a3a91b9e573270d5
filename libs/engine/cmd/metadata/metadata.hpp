// Metadata presets of the open library: named sets of descriptive fields
// (copyright, usage terms, creator, place names, title, caption, keywords)
// listed, saved (given, or captured from the active photo), deleted and
// applied to photos through photo.setMeta; apply_to stamps a preset onto a
// photo record being imported. The presets are saved in prefs.json.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "catalog/meta.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::metadata {

using R = std::expected<json::Value, EngineError>;

// list: metadata.presets → [{name, fields}].
R list(Session& session, const json::Value& params);
// save: metadata.savePreset → the whole list.
R save(Session& session, const json::Value& params);
// remove: metadata.deletePreset → the whole list.
R remove(Session& session, const json::Value& params);
// apply: metadata.applyPreset → the result of photo.setMeta.
R apply(Session& session, const json::Value& params);

// text_field: the metadata text of one of the ten text keys of a preset
// (title, caption, copyright, usageTerms, copyrightUrl, creator, location,
// city, state, country), or nullptr.
const std::string* text_field(const catalog::model::Meta& meta, std::string_view key);
// set_text_field: that text replaced; false for another key.
bool set_text_field(catalog::model::Meta& meta, std::string_view key, std::string text);

// apply_to stamps preset fields onto a record: texts replace, a known
// copyright status is set, keywords not there yet (ASCII case folded) are
// added; wrongly typed values are skipped.
void apply_to(catalog::model::Meta& meta, const json::Value& fields);

}  // namespace engine::cmd::metadata
