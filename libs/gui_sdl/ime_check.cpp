// gui_ime_check: a window with two text fields for checking an input
// method by hand (the steps are in libs/gui/README.md). The multi-line
// field has the focus from the start; when the window closes, both texts
// are printed, one per line, so a script can compare them.
#include <cstdio>
#include <span>

#include "base/command_line.hpp"
#include "gui/containers.hpp"
#include "gui/text_edit.hpp"
#include "gui_sdl/shell.hpp"

namespace {

class ImeCheck : public gui_sdl::App {
 public:
  std::string single, multi;
  bool first = true;
  void ui(gui::Context& ctx) override {
    if (first) ctx.memory().request_focus(gui::Id("multi"));
    first = false;
    gui::central_panel(ctx, [&](gui::Ui& ui) {
      ui.label("Type with the input method; close the window to print the texts.");
      gui::TextEdit::singleline(single).id(gui::Id("single")).hint_text("One line").desired_width(440).show(ui);
      gui::TextEdit::multiline(multi).id(gui::Id("multi")).hint_text("Several lines").desired_width(440).show(ui);
    }, std::nullopt, gui::Margin::same(12));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = base::command_line::names_checked(
          std::span(argv + 1, argv + argc),
          {"gui_ime_check",
           "usage: gui_ime_check\n"
           "Opens a window with two text fields for checking an input method by hand (libs/gui/README.md);\n"
           "when it closes, both texts are printed, one per line.\n",
           0, 0}))
    return *status;
  ImeCheck app;
  gui_sdl::Options o;
  o.title = "Input method check";
  o.inner_size = gui::vec2(480, 220);
  auto ran = gui_sdl::run(o, app);
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().message().c_str());
    return 1;
  }
  std::printf("%s\n%s\n", app.single.c_str(), app.multi.c_str());
  return 0;
}
