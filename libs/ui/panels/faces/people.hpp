// The People view: named people as cards, the unnamed faces below them,
// and one person's page.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/faces/faces.hpp"

namespace ui::panels {
namespace people {
// Layout: the card width W and face size F for the thumbnail size t.
struct Layout {
  float card = 0, face = 0;
};
Layout layout(float thumb_size);
// columns: how many items of `item` points fit across `available`.
std::size_t columns(float available, float item);
// badge: a photo count as the card shows it ("999+" from 1000).
std::string badge(std::uint64_t count);
std::string fit(gui::Context& ctx, std::string_view text, float width, float size);
// photo_line, card_hover: a card's photo count and hover text in the
// user interface's language.
std::string photo_line(i18n::Locale locale, std::uint64_t count);
std::string card_hover(i18n::Locale locale, const std::string& name);
// visible_rows: the rows [from, to) of a grid whose rows start `first`
// below its top, `pitch` apart, that meet the view from `view_top` to
// `view_bottom` (relative to the grid's top).
struct Rows {
  std::size_t from = 0, to = 0;
  bool operator==(const Rows&) const = default;
};
Rows visible_rows(float view_top, float view_bottom, float first, float pitch, std::size_t rows);
}  // namespace people

namespace unnamed {
std::shared_ptr<const faces::Unnamed> faces(OmbrevalisApp& app, double now);
// click: a plain click toggles the face and makes it the anchor; with
// Shift, the faces from the anchor's face to this one join the selection.
void click(faces::FaceUi& f, const faces::Unnamed& list, std::size_t at, bool shift);
// name: faces.nameFaces for the faces; false (with the toast) when refused.
bool name(OmbrevalisApp& app, const std::vector<faces::FaceKey>& faces, const std::string& name);
void section_header(OmbrevalisApp& app, gui::Ui& ui, const faces::Unnamed& list, float left, float y, float right);
void tile(OmbrevalisApp& app, gui::Ui& ui, const faces::Unnamed& list, std::size_t at, gui::Rect rect,
          const faces::UnnamedFace& face, float scale);
void naming_bar(OmbrevalisApp& app, gui::Ui& ui);
}  // namespace unnamed

namespace person {
void show(OmbrevalisApp& app, gui::Ui& ui, const std::string& name);
}
}  // namespace ui::panels
