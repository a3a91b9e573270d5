// The font files built into the program (copied from the system's font
// packages when the program is built).
#pragma once

#include <cstdint>
#include <span>

namespace gui::internal {

enum class EmbeddedFont { InterRegular, InterSemiBold, DejaVuSans, DejaVuSansMono, NotoColorEmoji };

std::span<const std::uint8_t> embedded_font(EmbeddedFont font);

}  // namespace gui::internal
