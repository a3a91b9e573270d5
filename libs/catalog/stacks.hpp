// Stacks: a group of photos shown as one, and the date-time reader that
// stack building and the date helpers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog/ids.hpp"

namespace catalog::model {

// Stack: members in display order; the first is the stack's top.
struct Stack {
  StackId id;
  std::vector<PhotoId> photos;
  bool collapsed = false;

  // position: index of the first occurrence of the photo, or nothing.
  std::optional<std::size_t> position(PhotoId photo) const;
  bool operator==(const Stack&) const = default;
};

}  // namespace catalog::model

namespace catalog::stacks {

// iso_seconds: seconds since 1970-01-01T00:00:00 of a date or date-time text
// (trimmed; digits at 0–3, 5–6, 8–9, month 1–12, day 1–31 not checked
// against the month; from 16 bytes on hours at 11–12 and minutes at 14–15,
// seconds at 17–18 when present; no range checks of the time, no zones).
std::optional<std::int64_t> iso_seconds(std::string_view text);

}  // namespace catalog::stacks
