// engine::media::ProbeInfo: what probing one photo file found without
// decoding its pixels, and the prober hook through which import, relinking
// and reloading ask for it.
//
// The session holds at most one prober (a shared, thread-safe function
// object). Without one nothing is read: callers make a placeholder probe
// that knows only the format (the file's extension in upper case).
//
//   media::SharedProber p = std::make_shared<const media::Prober>(
//       [](const std::string& path) -> media::ProbeResult { ... });
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "catalog/meta.hpp"
#include "catalog/photo.hpp"
#include "develop/settings.hpp"

namespace engine::media {

struct ProbeInfo {
  // meta: the descriptive metadata (camera, lens, exposure, rights …).
  catalog::model::Meta meta;
  // as_shot_wb: (kelvin, tint) of a decoded raw.
  std::optional<std::pair<double, double>> as_shot_wb;
  std::optional<develop::settings::EmbeddedLens> embedded_lens;
  // format: the upper-case format label ("JPEG", "CR3", "DNG" …).
  std::string format;
  catalog::model::MediaKind kind = catalog::model::MediaKind::Image;
  // captured: the capture date-time from the metadata ("YYYY-MM-DDTHH:MM:SS").
  std::optional<std::string> captured;
  // file_time: the file's own time, the last resort for a capture date.
  std::optional<std::string> file_time;
  // content_hash: 32 lower-case hexadecimal digits of the file's Hash128.
  std::optional<std::string> content_hash;
  // rating and label: what the file's own metadata says (xmp:Rating or the
  // EXIF rating, -1 for rejected; xmp:Label, a label's name as written).
  std::optional<std::int8_t> rating;
  std::optional<std::string> label;
  // xmp: the XMP packet embedded in a raw.
  std::optional<std::string> xmp;
  // preview_only_reason: why a raw can only be shown from its preview.
  std::optional<std::string> preview_only_reason;
  // raw_warning: what is wrong with a raw that still develops ("raw data
  // cut short: {held} of {needed} bytes").
  std::optional<std::string> raw_warning;
  std::uint64_t file_size = 0;
  // probed_mtime_ns: the file's modification time (nanoseconds since 1970)
  // read just before it was probed; a kept probe is reused only while the
  // file still has this time and its size.
  std::optional<std::int64_t> probed_mtime_ns;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_raw = false;

  bool operator==(const ProbeInfo&) const = default;
};

// ProbeResult: the probe, or the reason the file could not be probed.
using ProbeResult = std::expected<ProbeInfo, std::string>;
// Prober: probes the file at a path text; callable from any thread.
using Prober = std::function<ProbeResult(const std::string& path)>;
using SharedProber = std::shared_ptr<const Prober>;

// placeholder_probe: the probe of a file nobody read: only the format, the
// extension of the path's file name in upper case (empty without one).
ProbeInfo placeholder_probe(const std::string& path);

}  // namespace engine::media
