// The interface every denoise network runner implements (on the CPU, on
// the GPU, through a remote server) and the error of a denoise run.
//
// A tile is the packed Bayer tile of one square side: 4 planes of side ×
// side floats, plane after plane, row-major; the result is 3 planes (red,
// green, blue) of (2·side) × (2·side), plane after plane, row-major.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace denoise_core::run {

// Error: what stopped a denoise run; text() is what the user reads.
class Error {
 public:
  enum class Kind : std::uint8_t { Plain, ModelOutput, CouldNotRun, CouldNotBeLoaded, Cancelled };
  static Error plain(std::string text) { return Error(Kind::Plain, std::move(text)); }
  static Error model_output(std::string text) { return Error(Kind::ModelOutput, std::move(text)); }
  static Error could_not_run(std::string text) { return Error(Kind::CouldNotRun, std::move(text)); }
  static Error could_not_be_loaded(std::string text) { return Error(Kind::CouldNotBeLoaded, std::move(text)); }
  static Error cancelled() { return Error(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  // detail: the text the error carries (empty for cancellation).
  const std::string& detail() const { return detail_; }
  std::string text() const;
  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// TileRunner: runs a denoise network on one tile; callable from several
// threads at once.
class TileRunner {
 public:
  virtual ~TileRunner() = default;
  virtual std::expected<std::vector<float>, Error> run(std::span<const float> tile) const = 0;
};

}  // namespace denoise_core::run
