/*
 * Finds a photo's place in its stack by a linear scan, and turns date text into whole seconds by
 * reading digits at fixed offsets. The characters between the digit groups are not checked, so any
 * separator passes.
 */
#include "catalog/stacks.hpp"

#include <algorithm>

#include "catalog/internal/calendar.hpp"
#include "catalog/text.hpp"

namespace catalog::model {

std::optional<std::size_t> Stack::position(PhotoId photo) const {
  const auto it = std::find(photos.begin(), photos.end(), photo);
  if (it == photos.end()) return std::nullopt;
  return static_cast<std::size_t>(it - photos.begin());
}

}  // namespace catalog::model

namespace catalog::stacks {

namespace {
// Writes out only when all n digits are there, so a failed read leaves the caller's value alone.
bool digits(std::string_view s, std::size_t at, std::size_t n, std::int64_t& out) {
  if (at + n > s.size()) return false;
  std::int64_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::optional<std::int64_t> iso_seconds(std::string_view text) {
  // Stored times are mostly already trimmed: a printable ASCII byte at
  // each end needs no look at the white space of other scripts.
  const auto bare = [](unsigned char c) { return c > 0x20 && c < 0x7f; };
  const std::string_view t =
      !text.empty() && bare(static_cast<unsigned char>(text.front())) && bare(static_cast<unsigned char>(text.back()))
          ? text
          : text::trim(text);
  if (t.size() < 10) return std::nullopt;
  std::int64_t y = 0, m = 0, d = 0;
  if (!digits(t, 0, 4, y) || !digits(t, 5, 2, m) || !digits(t, 8, 2, d)) return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const std::int64_t date = internal::days_from_civil(y, m, d) * 86400;
  // Text of 10 to 15 bytes counts as midnight, even when it holds part of a time.
  if (t.size() < 16) return date;
  std::int64_t hh = 0, mm = 0, ss = 0;
  if (!digits(t, 11, 2, hh) || !digits(t, 14, 2, mm)) return std::nullopt;
  if (!digits(t, 17, 2, ss)) ss = 0;
  // 1970-01-02T01:02:03 gives 86400 + 3600 + 120 + 3 = 90123.
  return date + hh * 3600 + mm * 60 + ss;
}

}  // namespace catalog::stacks
