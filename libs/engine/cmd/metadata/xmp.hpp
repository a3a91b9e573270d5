// The XMP commands: write the target photos' sidecars now, read sidecars
// (or the XMP inside raw files) back into the library as one undo step,
// show or change the sidecar preferences, and switch automatic writing.
// The first two read their files away from the session
// (engine::cmd::reads: plan_save_metadata answers {written, merged,
// backups, failed, cancelled?}, plan_read_metadata {read, failed,
// warnings?, cancelled?}).
#pragma once

#include <expected>
#include <string_view>

#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::xmp {

using R = std::expected<json::Value, EngineError>;

// What a read says of a photo without a sidecar whose own file holds XMP
// it does not read (a JPEG's, TIFF's or PSD's: the import read it).
inline constexpr std::string_view kEmbeddedNotRead =
    "no XMP sidecar: the XMP inside the file itself is read back only from raw and DNG files";
// kNoXmp: what it says of one without either.
inline constexpr std::string_view kNoXmp = "no XMP sidecar or embedded XMP";

// prefs: library.xmpPreferences → {autoWrite, naming}.
R prefs(Session& session, const json::Value& params);
// toggle: library.toggleAutoWriteXmp → {autoWrite, naming}.
R toggle(Session& session, const json::Value& params);

}  // namespace engine::cmd::xmp
