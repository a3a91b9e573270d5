// Early returns for std::expected.
//
//   OV_TRY(name, expression);  binds the value of the expression to `name`,
//                              or returns its error from the enclosing function
//   OV_CHECK(expression);      returns the error of an expected<void, E>
//
// The enclosing function returns some std::expected<T, E> with the same E.
#pragma once

#include <expected>
#include <utility>

#define OV_TRY(name, ...)                                                  \
  auto name##_result_ = (__VA_ARGS__);                                     \
  if (!name##_result_) return std::unexpected(std::move(name##_result_).error()); \
  auto name = std::move(*name##_result_)

#define OV_CHECK(...)                                                      \
  do {                                                                     \
    if (auto ov_check_ = (__VA_ARGS__); !ov_check_)                        \
      return std::unexpected(std::move(ov_check_).error());                \
  } while (false)
