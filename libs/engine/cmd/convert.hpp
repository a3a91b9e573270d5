// The file-conversion commands: what they share with relinking (whether a
// photo's recorded content facts differ from a fresh probe of its file) and
// the edit copies made for another program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "catalog/catalog.hpp"
#include "engine/error.hpp"
#include "engine/exports.hpp"
#include "engine/probe.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::convert {

// content_op: a setContent with the probe's width, height, file size,
// content hash and preview-only reason when any differs from the record;
// none when all are equal.
std::optional<catalog::Op> content_op(catalog::model::PhotoId id, const catalog::model::Photo& photo,
                                      const media::ProbeInfo& probe);

// edit_copy_options: the export options of an edit copy: full size, no
// sharpening or watermark, all metadata, Deflate, 240 ppi, "{name}-Edit",
// never replacing a file.
::engine::exports::ExportOptions edit_copy_options(::engine::exports::ExportFormat format, pipeline::output::OutputSpace space,
                                         std::uint8_t bit_depth);
// edit_external: the handler of photo.editExternal: each target (at most
// 50) rendered next to its file (a demo photo into `dir`, an existing
// folder), added to the library, stacked on top of its original; the
// copies become the selection.
[[nodiscard]] std::expected<json::Value, EngineError> edit_external(Session& s, const json::Value& params);

}  // namespace engine::cmd::convert
