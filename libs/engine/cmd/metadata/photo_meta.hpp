// photo.setMeta: the descriptive metadata of the target photos (texts,
// copyright status, position, keywords) set as one undo step "Edit Info";
// and the recent-keywords list it feeds.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::library {

// set_meta: photo.setMeta → {"changed": photos given an operation}.
std::expected<json::Value, EngineError> set_meta(Session& session, const json::Value& params);

// parse_coordinates reads "51.5072, -0.1276", "51°30′26″N 0°7′39″W",
// "40.7128 N 74.0060 W" and the like as (latitude, longitude) in degrees.
std::optional<std::pair<double, double>> parse_coordinates(std::string_view text);

}  // namespace engine::cmd::library

namespace engine::cmd::keywords {

// kMaxRecent: the length of the recent-keywords list.
inline constexpr std::size_t kMaxRecent = 9;

// note_recent puts the keywords (cleaned; empty ones skipped) at the front
// of the library's recent keywords, the first given ending first, and saves
// the preferences (a failed save is ignored).
void note_recent(Session& session, const std::vector<std::string>& names);

}  // namespace engine::cmd::keywords
