// The built-in creative profiles: the 22-row table of id, name and group.
// Ids have the form "zv.<name>"; imported (LUT) profiles are not listed.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace engine::presets {

struct ProfileRow {
  std::string_view id;
  std::string_view name;
  std::string_view group;
  bool operator==(const ProfileRow&) const = default;
};

// profiles: the table in its order.
std::span<const ProfileRow> profiles();
// profile: the row of a built-in profile id, or nothing.
std::optional<ProfileRow> profile(std::string_view id);
// profile_groups: "Basic", "Film", "Cinematic", "Muted", "B&W".
std::span<const std::string_view> profile_groups();

}  // namespace engine::presets
