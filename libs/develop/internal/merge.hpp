// merged_tree: DevelopSettings::merged on the JSON tree of the settings
// (their to_json), for callers that already hold it.
#pragma once

#include <expected>

#include "develop/settings.hpp"
#include "json/value.hpp"

namespace develop::internal {

[[nodiscard]] std::expected<settings::DevelopSettings, json::Error> merged_tree(json::Value tree, const json::Value& patch);

}  // namespace develop::internal
