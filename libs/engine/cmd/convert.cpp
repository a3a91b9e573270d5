/*
 * Compares a photo's five recorded content facts with a fresh probe, sizes before the hash, so
 * that an unchanged file yields no catalog operation.
 */
#include "engine/cmd/convert.hpp"

namespace engine::cmd::convert {

std::optional<catalog::Op> content_op(catalog::model::PhotoId id, const catalog::model::Photo& photo,
                                      const media::ProbeInfo& probe) {
  if (photo.width == probe.width && photo.height == probe.height && photo.file_size == probe.file_size &&
      photo.content_hash == probe.content_hash && photo.preview_only == probe.preview_only_reason) {
    return std::nullopt;
  }
  // One difference is enough to send the whole set.
  return catalog::Op(catalog::ops::SetContent{id, probe.width, probe.height, probe.file_size, probe.content_hash,
                                              probe.preview_only_reason});
}

}  // namespace engine::cmd::convert
