// The XMP commands: write the target photos' sidecars now, read sidecars
// (or the XMP inside raw files) back into the library as one undo step,
// show or change the sidecar preferences, and switch automatic writing.
#pragma once

#include <expected>

#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::xmp {

using R = std::expected<json::Value, EngineError>;

// save: photo.saveMetadataToFile → {written, merged, backups, failed}.
R save(Session& session, const json::Value& params);
// read: photo.readMetadataFromFile → {read, failed, warnings?}.
R read(Session& session, const json::Value& params);
// prefs: library.xmpPreferences → {autoWrite, naming}.
R prefs(Session& session, const json::Value& params);
// toggle: library.toggleAutoWriteXmp → {autoWrite, naming}.
R toggle(Session& session, const json::Value& params);

}  // namespace engine::cmd::xmp
