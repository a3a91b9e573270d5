// Errors of the image operations, and the bound on image sizes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace raster {

// MAX_PIXELS is the largest pixel count an image made from an outside size
// may have; larger requests are refused as "image too large" rather than
// left to fail in the allocator.
inline constexpr std::uint64_t MAX_PIXELS = (std::uint64_t{1} << 30) - 1;

class Error {
 public:
  enum class Kind : std::uint8_t { TooLarge };

  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // message is the error's text ("image too large").
  std::string message() const;
  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
};

// check_size accepts a width x height whose pixel count is at most
// MAX_PIXELS (and does not overflow).
[[nodiscard]] std::expected<void, Error> check_size(std::uint64_t width, std::uint64_t height);

}  // namespace raster
