#include "engine/cmd/face_detect/face_detect.hpp"

namespace engine::cmd::face_detect {

EngineError NoDetector::into_error(std::string_view) const { return EngineError::message_text(reason); }

std::expected<Detector, NoDetector> detector(const Session&) {
  return std::unexpected(NoDetector{std::string(kNotAvailable)});
}

}  // namespace engine::cmd::face_detect
