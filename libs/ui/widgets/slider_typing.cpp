#include "ui/widgets/internal/slider_typing.hpp"

#include <algorithm>
#include <cmath>

#include "develop/controls.hpp"
#include "ui/widgets/text_field.hpp"

namespace ui::widgets::internal {
namespace {

// Typing: the text being typed into a slider's number.
struct Typing {
  std::string text;
  std::uint8_t counter = 0;  // protected frames so far, saturating
  bool press = false;        // the press that opened the field is still held
};

}  // namespace

bool slider_typing(gui::Ui& ui, const develop::controls::ControlSpec& spec, bool enabled, gui::Id id,
                   gui::Rect number_rect, const gui::Response& number, double value, SliderOut& out) {
  gui::Context& ctx = ui.ctx();
  const gui::Id typing_id = id.with("typing");
  const std::string salt = "sliderField:" + std::string(spec.id);
  const gui::Id field = text_field::field_id(salt);
  const auto& ptr = ctx.input().pointer;
  std::optional<Typing> typing = ctx.data().get<Typing>(typing_id);

  // 5. A click, a press or a keyboard activation on the number opens the field.
  bool pressed_on = number.is_pointer_button_down_on && ptr.primary_pressed();
  if (enabled && !typing && (number.is_clicked() || pressed_on)) {
    std::string shown = shown_value(spec, value);
    shown.erase(0, shown.find_first_not_of('+'));
    typing = Typing{std::move(shown), 0, pressed_on && !number.is_clicked()};
  }
  // 6. The opening press released somewhere else: no field stays open.
  if (typing && typing->press && ptr.primary_released() && !number.is_clicked()) {
    ctx.data().remove<Typing>(typing_id);
    ctx.memory().surrender_focus(field);
    return false;
  }
  if (!typing) return false;

  // The typing step.
  const bool released = typing->press && ptr.primary_released();
  if (released) ctx.memory().request_focus(field);
  typing->press = typing->press && ptr.primary_down();

  // The field lies over the number inside the slider's row: the layout
  // does not move, so the rows below keep their places.
  gui::Ui child = ui.child_ui(number_rect, ui.layout());
  text_field::TextField f(salt, typing->text);
  f.framed = true;
  f.select_on_focus = true;
  f.width = number_rect.width();
  f.font = gui::FontId::proportional(12.5f);
  f.margin = gui::Margin{};
  f.alignment = gui::Align::Max;
  f.focus_now = typing->counter == 0;
  const text_field::TextFieldResponse r = f.show(child);

  bool finish = false;
  if (typing->counter >= 2 && !released) {
    finish = !(!r.outcome && r.engaged && enabled);
  } else if (!r.outcome || r.outcome == text_field::Outcome::FocusLost) {
    ctx.memory().request_focus(field);
    if (typing->counter < 255) ++typing->counter;
  } else {
    finish = true;
  }

  if (!finish) {
    ctx.data().insert(typing_id, *typing);
    return true;
  }
  if (r.outcome != text_field::Outcome::Cancelled) {
    if (auto v = typed_value(spec, typing->text); v && enabled && std::abs(*v - value) > 1e-12) {
      out.value = *v;
      out.began = out.ended = true;
    }
  }
  ctx.data().remove<Typing>(typing_id);
  return true;
}

}  // namespace ui::widgets::internal
