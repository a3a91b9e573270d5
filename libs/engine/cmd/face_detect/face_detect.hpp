// engine::cmd::face_detect: the face detector the commands that look for
// faces use. This version of the program has no face detector built in, so
// asking for it always answers why there is none.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/session/error.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::face_detect {

inline constexpr std::string_view kNotAvailable =
    "finding faces is not available yet: this version of Kessimbra Veloro does not include the face detector";

// Detector: a loaded face detector (none can be loaded in this version).
struct Detector {};

// NoDetector: why no detector can be used.
struct NoDetector {
  std::string reason;
  // into_error: the error a command answers with.
  EngineError into_error(std::string_view id) const;
};

std::expected<Detector, NoDetector> detector(const Session& session);

}  // namespace engine::cmd::face_detect
