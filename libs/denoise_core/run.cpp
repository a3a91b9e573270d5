#include "denoise_core/run.hpp"

namespace denoise_core::run {

std::string Error::text() const {
  switch (kind_) {
    case Kind::Plain: return detail_;
    case Kind::ModelOutput: return "the model gave " + detail_;
    case Kind::CouldNotRun: return "the model could not run: " + detail_;
    case Kind::CouldNotBeLoaded: return "the model could not be loaded: " + detail_;
    case Kind::Cancelled: break;
  }
  return "cancelled";
}

}  // namespace denoise_core::run
