// SEG_TRY(name, expression): binds the value of a std::expected expression
// to `name`, or returns its error from the enclosing function.
#pragma once

#include <expected>
#include <utility>

#define SEG_TRY(name, ...)                                              \
  auto name##_result_ = (__VA_ARGS__);                                  \
  if (!name##_result_) return std::unexpected(name##_result_.error()); \
  auto name = std::move(*name##_result_)

// SEG_CHECK(expression): returns the error of a std::expected<void, ...>.
#define SEG_CHECK(...)                                       \
  do {                                                       \
    auto seg_check_ = (__VA_ARGS__);                         \
    if (!seg_check_) return std::unexpected(seg_check_.error()); \
  } while (false)
