// The fault guard of the codec entry points.
#pragma once

#include <exception>
#include <expected>
#include <utility>

#include "codecs/error.hpp"

namespace codecs::internal {

// guarded runs fn() and turns anything it throws into Malformed with the
// format and `message` ("decoder panicked", "header reader panicked").
template <class F>
auto guarded(sniff::Format format, const char* message, F&& fn) -> decltype(fn()) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    return std::unexpected(Error::malformed(format, message));
  }
}

}  // namespace codecs::internal
