// What the user is told outside any command: the notices of start-up and
// of the shell's services (queued for their dialog), the line
// saying that changes are not saved when the library could not be opened,
// and the question asked before a quit would lose those changes.
#include <algorithm>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/notices.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui {
void OmbrevalisApp::notify(std::string text, state::ToastKind kind, std::string title) {
  notices.push_back(Notice{base::utf8_excerpt(text, kToastChars), kind, std::move(title), false, {}});
}

void OmbrevalisApp::notify_library(std::string text, std::string title) {
  notices.push_back(Notice{std::move(text), state::ToastKind::warning, std::move(title), true, {}});
}

void OmbrevalisApp::set_library_problem(panels::library_problem::LibraryProblem problem) {
  library_problem = std::move(problem);
  problem_revision = session.catalog.revision();
}

std::optional<std::string> OmbrevalisApp::not_saved_text() const {
  if (!library_problem) return std::nullopt;
  const std::string why = i18n::tr_filled(library_problem->reason());
  if (library_problem->path.empty()) return i18n::fill(i18n::tr("Changes are not saved: {}"), {why});
  return i18n::fill(i18n::tr("Changes are not saved: the library at {} couldn't be opened: {}"),
                    {library_problem->path, why});
}

bool OmbrevalisApp::changes_at_risk() const {
  return library_problem && session.catalog.revision() != problem_revision;
}

bool OmbrevalisApp::may_close() { return panels::notices::may_close(*this); }

void OmbrevalisApp::answer_quit_prompt(gui::Context& ctx, bool quit) {
  // The prompt's own button that quits, or the one that stays.
  panels::notices::answer_quit_prompt(*this, quit ? "quitAnyway" : "quitCancel");
  if (state.quitRequested) {
    state.quitRequested = false;
    ctx.send_viewport_cmd(gui::ViewportCommand{gui::ViewportCommand::Close{}});
  }
  ctx.request_repaint();
}

void OmbrevalisApp::quit_prompt_ui(gui::Context& ctx) {
  const auto kind = quit_prompt ? quit_prompt->kind : QuitPrompt::Kind::Tasks;
  if (kind != QuitPrompt::Kind::NotSaved && kind != QuitPrompt::Kind::Switch && kind != QuitPrompt::Kind::Anew &&
      kind != QuitPrompt::Kind::Older)
    return;
  const std::string text = quit_prompt->text;
  // Leaving the session for a library asks as quitting does; a new library
  // where one was asks too.
  const std::string_view title = kind == QuitPrompt::Kind::Switch ? "Open a Library Without Saving?"
                                 : kind == QuitPrompt::Kind::Anew ? "Make a New Library Here?"
                                 : kind == QuitPrompt::Kind::Older ? "Open the Older Copy?"
                                                                  : "Quit Without Saving?";
  const std::string_view yes = kind == QuitPrompt::Kind::Switch ? "Open Without Saving"
                               : kind == QuitPrompt::Kind::Anew ? "Make a New Library Here"
                               : kind == QuitPrompt::Kind::Older ? "Open the Older Copy"
                                                                : "Quit Without Saving";
  std::optional<bool> answer;
  const gui::Response shown = gui::modal(ctx, gui::Id("quit-prompt"), [&](gui::Ui& outer) {
    const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
    const float width = panels::notices::modal_width(ctx.screen_rect(), 420);
    gui::Ui ui = outer.child_ui(gui::Rect::from_min_size(outer.cursor(), gui::vec2(width, 400)), gui::Layout::top_down());
    gui::widgets::LabelOptions heading;
    heading.font = theme::Tokens::semibold(14);
    heading.color = t.text_strong;
    gui::widgets::label(ui, std::string(i18n::tr(title)), heading);
    ui.add_space(6);
    gui::widgets::LabelOptions body;
    body.wrap = true;
    body.color = t.text;
    gui::widgets::label(ui, text, body);
    ui.add_space(10);
    // The buttons go on to a further row where the window is narrow.
    ui.horizontal_wrapped([&](gui::Ui& row) {
      gui::widgets::ButtonOptions danger;
      danger.stroke = gui::Stroke{1, t.danger};
      gui::Response quit = gui::widgets::button(row, std::string(i18n::tr(yes)), danger);
      widgets::register_widget(ctx, "quitPrompt:quit", quit.rect);
      if (quit.is_clicked()) answer = true;
      gui::Response stay = gui::widgets::button(row, std::string(i18n::tr("Cancel")));
      widgets::register_widget(ctx, "quitPrompt:cancel", stay.rect);
      if (stay.is_clicked()) answer = false;
    });
    outer.advance_cursor_after_rect(ui.min_rect());
  });
  widgets::register_widget(ctx, "popup:quit-prompt", shown.rect);
  if (answer) answer_quit_prompt(ctx, *answer);
}

}  // namespace ui
