// What the file-conversion commands share with relinking: whether a photo's
// recorded content facts differ from a fresh probe of its file.
#pragma once

#include <optional>

#include "catalog/catalog.hpp"
#include "engine/probe.hpp"

namespace engine::cmd::convert {

// content_op: a setContent with the probe's width, height, file size,
// content hash and preview-only reason when any differs from the record;
// none when all are equal.
std::optional<catalog::Op> content_op(catalog::model::PhotoId id, const catalog::model::Photo& photo,
                                      const media::ProbeInfo& probe);

}  // namespace engine::cmd::convert
