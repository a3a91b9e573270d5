// The merge commands' preview mode in two halves, for a window that runs
// the merge on a thread of its own: the merge's answer and its PNG made on
// any thread, the PNG then written where the command asked (after the
// session's check of the path) on the session's thread.
//
//   auto previewed = engine::cmd::merge::encode_preview("merge.hdr", std::move(output), true);  // any thread
//   auto answer = engine::cmd::merge::finish_preview(session, "merge.hdr", params, std::move(*previewed));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/merge/merge.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::merge {

// Previewed: a preview merge's info, the size of its picture, and the
// picture as PNG when one is to be written.
struct Previewed {
  json::Value info;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  std::optional<std::vector<std::uint8_t>> png;
};

// encode_preview: the output's info and picture size, and with `png` the
// picture encoded (the encoder's failure in its own words).
[[nodiscard]] std::expected<Previewed, EngineError> encode_preview(std::string_view id, engine::merge::MergeOutput output,
                                                                   bool png);
// finish_preview: the answer of the preview command: the PNG written to the
// "previewPath" it names (refused paths are the command's invalid-parameters
// error, a write that fails on the disk the disk's), with "previewPath" and
// "previewSize" set.
[[nodiscard]] std::expected<json::Value, EngineError> finish_preview(Session& session, std::string_view id,
                                                                     const json::Value& params, Previewed previewed);

}  // namespace engine::cmd::merge
