// The static texts and flags of the command table's rows (internal to the
// command table).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/cmd/command.hpp"

namespace engine::cmd::internal {

inline constexpr std::size_t kRowCount = 312;

struct RowText {
  std::string_view id;
  std::string_view label;
  std::array<std::string_view, 2> menu;
  std::size_t menu_len;
  std::optional<std::string_view> shortcut;
  std::string_view params;
  Predicate enabled;
  bool journaled;
  bool ids_override;
};

const std::array<RowText, kRowCount>& row_texts();

// handler_for: the handler built into this program for a command id, or
// none (the row then answers that it is not available yet).
std::optional<Handler> handler_for(std::string_view id);

}  // namespace engine::cmd::internal
