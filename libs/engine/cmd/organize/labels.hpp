// Colour-label names and label sets as the menus and dialogs read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "engine/session/services.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::manage {

// builtin_label_sets: "Colors" (no custom names) and "Review".
const std::vector<LabelSet>& builtin_label_sets();
// name_op: the setLabelName that gives the colour the proposed name: none
// for no text, blank text or the colour's built-in name (any ASCII case),
// else the trimmed text; no operation when that is the current custom name.
std::optional<catalog::Op> name_op(const catalog::Catalog& catalog, catalog::model::ColorLabel label,
                                   std::optional<std::string_view> text);
// set_names_ops: name_op for the five colours in order with the set's names.
std::vector<catalog::Op> set_names_ops(const catalog::Catalog& catalog, const std::vector<std::string>& names);
// current_label_set: the first built-in, then user, set whose names (trimmed)
// equal the custom names (empty where none), or none.
std::optional<std::string> current_label_set(const Session& s);
// label_sets_json: {"current", "sets": [{"builtin", "name", "names"}]}.
json::Value label_sets_json(const Session& s);

}  // namespace engine::cmd::manage
