/*
 * Checks the bytes of a render's buffers against one process-wide budget and words the refusal.
 */
#include "pipeline/error.hpp"

#include <atomic>

#include "raster/error.hpp"

namespace pipeline {

namespace {

constexpr std::uint64_t kMiB = 1'048'576;
std::atomic<std::uint64_t> g_budget{3 * 1024 * kMiB};

// Testing the remainder instead of adding first avoids overflow near the top of the range; 1 byte
// gives 1.
std::uint64_t mib_up(std::uint64_t bytes) { return bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0); }

}  // namespace

std::string Error::message() const {
  switch (kind_) {
    case Kind::TooLarge:
      return "image too large";
    case Kind::OverBudget:
      // The need rounds up and the budget down, so 3 GiB plus one byte reads 3073 against 3072.
      return "render needs " + std::to_string(mib_up(bytes_)) + " MiB, more than the work budget of " +
             std::to_string(budget_ / kMiB) + " MiB";
  }
  return "render error";
}

std::uint64_t work_budget() { return g_budget.load(std::memory_order_relaxed); }

void set_work_budget(std::uint64_t bytes) { g_budget.store(bytes, std::memory_order_relaxed); }

std::expected<void, Error> check_buffers(std::uint64_t width, std::uint64_t height, std::uint64_t pixel_bytes,
                                         std::uint64_t other_bytes) {
  if (!raster::check_size(width, height)) return std::unexpected(Error(Error::Kind::TooLarge));
  std::uint64_t bytes = 0;
  // width * height is multiplied unchecked and relies on check_size having passed.
  if (__builtin_mul_overflow(width * height, pixel_bytes, &bytes) ||
      __builtin_add_overflow(bytes, other_bytes, &bytes)) {
    return std::unexpected(Error(Error::Kind::TooLarge));
  }
  // Read once, so the budget compared is the one reported.
  const std::uint64_t budget = work_budget();
  if (bytes > budget) return std::unexpected(Error(Error::Kind::OverBudget, bytes, budget));
  return {};
}

}  // namespace pipeline
