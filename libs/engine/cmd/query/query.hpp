// The read-only queries about the open library: photos of the view (or of
// any filter and sort) in pages, the session's state, statistics, the
// album tree and the command journal.
//
//   session.execute("catalog.query", {"sort": {"key": "fileName", "ascending": true}, "limit": 50})
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/photo.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::query {

// photo_arg: the photo a single-photo query acts on: `id` when it is a
// whole number ≥ 0 ("no such photo {id}" when the catalog lacks it), else
// the active photo ("no photo" without one). Errors are the invalid-
// parameters error of `command`.
[[nodiscard]] std::expected<catalog::model::PhotoId, EngineError> photo_arg(const Session& session,
                                                                            const json::Value& params,
                                                                            std::string_view command);

// photo_summary: the eighteen-key summary of a photo in query results.
json::Value photo_summary(const catalog::model::Photo& photo);

// count_param: the value at `key` when it is a JSON number written as a
// whole number ≥ 0 (5.0 and 5e0 do not count), else `fallback`.
std::uint64_t count_param(const json::Value& params, std::string_view key, std::uint64_t fallback);

// opt_text: the text as a JSON string, or null without one.
json::Value opt_text(const std::optional<std::string>& text);

}  // namespace engine::cmd::query
