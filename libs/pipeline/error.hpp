// Errors of the render pipeline, and the bound on the memory one render's
// buffers may take.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace pipeline {

class Error {
 public:
  enum class Kind : std::uint8_t { TooLarge, OverBudget };

  Error(Kind kind, std::uint64_t bytes = 0, std::uint64_t budget = 0) : kind_(kind), bytes_(bytes), budget_(budget) {}
  Kind kind() const { return kind_; }
  // message: "image too large", or "render needs {n} MiB, more than the work
  // budget of {b} MiB".
  std::string message() const;
  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::uint64_t bytes_;
  std::uint64_t budget_;
};

// work_budget: the most bytes one render's pixel buffers may take together;
// set_work_budget changes it for the process (the engine passes twice its
// memory budget). The default is 3 GiB.
std::uint64_t work_budget();
void set_work_budget(std::uint64_t bytes);

// check_buffers accepts an output of width × height pixels of `pixel_bytes`
// each, plus `other_bytes`, when the pixel count is at most
// raster::MAX_PIXELS and the bytes fit the work budget.
[[nodiscard]] std::expected<void, Error> check_buffers(std::uint64_t width, std::uint64_t height,
                                                       std::uint64_t pixel_bytes, std::uint64_t other_bytes = 0);

}  // namespace pipeline
