/*
 * Turns an error into the text a user sees: the kind picks the wording and the stored text fills
 * it in.
 */
#include "segment/error.hpp"

#include <fmt/format.h>

namespace segment {

std::string Error::display() const {
  switch (kind) {
    case Kind::Tensor:
      return text;
    case Kind::Message:
      return "SAM 3 model: " + text;
    case Kind::MissingFiles:
      return fmt::format("SAM 3 model files not found in {} (expected model.safetensors, vocab.json, merges.txt)",
                         text);
  }
  return text;
}

}  // namespace segment
