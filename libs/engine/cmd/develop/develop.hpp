// The develop command family's shared steps: the single-photo edit, the
// settings-group parameter, the photo's frame size and source facts, the
// rule that applies control updates (white balance against the source,
// straightening the crop), and the readers several handlers share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "develop/groups.hpp"
#include "develop/settings.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace catalog::model {
struct Photo;
}
namespace pipeline {
struct SourceInfo;
}
namespace develop::presets {
struct Preset;
}

namespace engine {
class Session;
}

namespace engine::cmd::develop {

using Settings = ::develop::settings::DevelopSettings;
using R = std::expected<json::Value, EngineError>;

// edit: the active photo's settings copied, changed by `change` (which may
// refuse) and recorded with set_develop under `label`; "no active photo"
// under `id` without one.
R edit(Session& s, std::string_view id, std::string_view label,
       const std::function<std::expected<void, EngineError>(Settings&)>& change);

// groups_param: the `groups` list (none when absent or null), or
// "invalid `groups`: …".
std::expected<std::optional<std::vector<::develop::presets::SettingsGroup>>, EngineError> groups_param(
    const json::Value& params, std::string_view id);

// frame_size: the photo's stored size (each at least 1) as shown by the
// settings' orientation.
std::pair<double, double> frame_size(const catalog::model::Photo& photo, const Settings& settings);

// source_facts: the render facts of the photo (the cached source's, else
// the record's).
pipeline::SourceInfo source_facts(const Session& s, const catalog::model::Photo& photo);

// Update: one control set to a value.
struct Update {
  std::string control;
  double value = 0.0;
};

// apply_updates: the updates in order on `settings` (white balance made
// custom from the source's as-shot values, the crop refitted after a
// straighten).
void apply_updates(Settings& settings, const std::vector<Update>& updates, const catalog::model::Photo& photo,
                   const pipeline::SourceInfo& facts);

// nudge_control: `delta` added to one control as develop.adjust and quick
// develop do.
void nudge_control(Settings& settings, std::string_view control, double delta, const catalog::model::Photo& photo,
                   const pipeline::SourceInfo& facts);

// straighten: the crop turned to the settings' angle, from `kept`.
void straighten(Settings& settings, const geom::crop::CropGeometry& kept, const catalog::model::Photo& photo);

// number: a JSON number (integers converted), else none.
std::optional<double> number(const json::Value& params, std::string_view key);

// aspect_tuple: the aspect pair of two numbers (× 100, rounded), or why not.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> aspect_tuple(double w, double h);

// go_to_history_step: the photo's settings of step `i` with the cursor
// there, as one undo step.
R go_to_history_step(Session& s, std::string_view id, catalog::model::PhotoId photo, std::size_t i);

}  // namespace engine::cmd::develop
