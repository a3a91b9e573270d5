/*
 * Limits image sizes to MAX_PIXELS; the overflow test comes first because a product that wrapped
 * past 64 bits could look small enough.
 */
#include "raster/error.hpp"

namespace raster {

std::string Error::message() const {
  switch (kind_) {
    case Kind::TooLarge:
      return "image too large";
  }
  return "image error";
}

std::expected<void, Error> check_size(std::uint64_t width, std::uint64_t height) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(width, height, &n) || n > MAX_PIXELS) {
    return std::unexpected(Error(Error::Kind::TooLarge));
  }
  return {};
}

}  // namespace raster
