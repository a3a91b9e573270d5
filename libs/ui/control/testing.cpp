/*
 * Wraps the headless harness and keeps the widget registry of the latest pass of the app callback,
 * so queries and pointer input by id resolve against what was last drawn; run a pass before aiming
 * at an id.
 */
#include "ui/control/testing.hpp"

#include "base/panic.hpp"

namespace ui::testing {

Harness::Harness(gui::testing::HarnessOptions options, gui::testing::Harness::App app)
    : h_(std::move(options), [this, app = std::move(app)](gui::Ui& ui) {
        app(ui);
        last_ = widgets::take_registry(ui.ctx());
      }) {}

bool Harness::has(const std::string& id) const {
  for (const auto& [k, r] : last_)
    if (k == id) return true;
  return false;
}

gui::Rect Harness::rect(const std::string& id) const {
  // The search runs from the back, so an id registered twice in one pass yields its later
  // rectangle.
  for (auto it = last_.rbegin(); it != last_.rend(); ++it)
    if (it->first == id) return it->second;
  base::panic("no widget registered as " + id);
}

void Harness::click(const std::string& id, gui::PointerButton button, gui::Modifiers mods) {
  h_.click_at(rect(id).center(), button, mods);
}
void Harness::double_click(const std::string& id) {
  h_.click_at(rect(id).center(), gui::PointerButton::Primary, {}, 2);
}
void Harness::hover(const std::string& id) { h_.move_to(rect(id).center()); }
void Harness::drag(const std::string& id, gui::Pos2 to, std::size_t steps, gui::Modifiers mods) {
  h_.drag(rect(id).center(), to, steps, mods);
}

}  // namespace ui::testing
