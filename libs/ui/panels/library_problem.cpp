/*
 * Handles a library that could not be opened, from the message to the way out. The state is
 * app.library_problem: while it is set, show puts up a modal window, or banner draws a strip once
 * the user has gone on without a library, with temporary_session deciding between the two. A
 * button in the window leads through choose to open, which runs the command and either clears the
 * problem or stores the new error. Files waiting for import stay in the problem until a library
 * opens or a temporary session starts, and are then handed over once.
 */
#include "ui/panels/library_problem.hpp"

#include "base/log.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/command_error.hpp"
#include "ui/panels/notices.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::library_problem {
namespace {

constexpr std::string_view kTarget = "ui::panels::library_problem";
constexpr float kBannerHeight = 30;

std::string tr(std::string_view s) { return std::string(i18n::tr(s)); }

// hand_over: the files named at start go to the import, added where they
// lie.
void hand_over(OmbrevalisApp& app, std::vector<std::string> paths) {
  if (paths.empty()) return;
  // A failed import is only logged; the library stays open or the session goes on regardless.
  if (auto r = dialogs::import::start_paths(app, std::move(paths)); !r) base::log::warn(kTarget, "import: " + r.error());
}

// Choosing needs a picker. The no_file_dialog check is optional, and when it is not set dialogs
// count as available.
bool can_choose(const OmbrevalisApp& app) {
  if (!app.services.pick) return false;
  return !(app.services.no_file_dialog && app.services.no_file_dialog());
}

}  // namespace

// Starts with no files waiting and temporary_session false, so show puts up the window.
LibraryProblem LibraryProblem::make(std::string path, std::string error) {
  return LibraryProblem{std::move(path), std::move(error), {}, false};
}

// Drops the part of the error that repeats the path, which show prints on a line of its own: for
// path "/a", "can't open library /a: locked" becomes "locked". An error that differs, or has
// nothing after the lead, is returned whole.
std::string LibraryProblem::reason() const {
  const std::string lead = "can't open library " + path + ": ";
  if (!path.empty() && error.starts_with(lead) && error.size() > lead.size()) return error.substr(lead.size());
  return error;
}

json::Value LibraryProblem::to_json() const {
  return json::Value(json::Object{{"path", json::Value(path)},
                                  {"error", json::Value(error)},
                                  {"temporarySession", json::Value(temporary_session)},
                                  {"pendingImport", json::Value(static_cast<std::uint64_t>(pending_import.size()))}});
}

// Tries `path`, or lets the command ask for a folder when there is none. Failure updates the
// problem, a question still open leaves it as it is, and success clears it and starts the waiting
// import.
void open(OmbrevalisApp& app, const std::optional<std::string>& path) {
  json::Value params = json::Value::object();
  if (path) params["path"] = json::Value(*path);
  auto r = app.run_typed("app.openLibrary", std::move(params));
  // Tested after the command, which may itself have cleared the problem; the lines below write to
  // it.
  if (!app.library_problem) return;
  if (!r) {
    if (path) app.library_problem->path = *path;
    app.library_problem->error = r.error().message;
    // Brings the window back with the new error if the attempt was made from a temporary session.
    app.library_problem->temporary_session = false;
    return;
  }
  if (r->is_null()) return;  // a folder is being asked for
  if (r->find("switchPrompt")) return;  // the session's changes are asked about first
  // Taken out before the reset, which destroys the list along with the problem.
  std::vector<std::string> pending = std::move(app.library_problem->pending_import);
  app.library_problem.reset();
  hand_over(app, std::move(pending));
}

void choose(OmbrevalisApp& app, Choice choice) {
  if (!app.library_problem) return;
  switch (choice) {
    // The path is copied into a temporary optional for the call, so it outlives the reset of the
    // problem inside open.
    case Choice::Retry: open(app, app.library_problem->path); break;
    case Choice::Choose: open(app, std::nullopt); break;
    case Choice::Temporary: {
      app.library_problem->temporary_session = true;
      std::vector<std::string> pending = std::move(app.library_problem->pending_import);
      // A moved-from vector has no promised content; clearing it makes sure to_json reports no
      // files waiting and a later open does not import them again.
      app.library_problem->pending_import.clear();
      hand_over(app, std::move(pending));
      break;
    }
    case Choice::Quit: app.state.quitRequested = true; break;
  }
}

void show(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.library_problem || app.library_problem->temporary_session) return;
  const LibraryProblem problem = *app.library_problem;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  // The choice is carried out after the modal is drawn, because it may clear the problem or start
  // an import.
  std::optional<Choice> picked;
  notices::modal(ctx, "library-problem", 160, 440, 800, [&](gui::Ui& ui) {
    auto text = [&](std::string s, gui::Color32 colour, std::optional<gui::FontId> font = std::nullopt) {
      gui::widgets::LabelOptions o;
      o.wrap = true;
      o.color = colour;
      o.font = font;
      gui::widgets::label(ui, std::move(s), o);
    };
    text(tr("Your library couldn't be opened"), t.text_strong, theme::Tokens::semibold(14));
    if (!problem.path.empty()) {
      text(tr("Kessimbra Veloro couldn't open the library at"), t.text);
      text(problem.path, t.text_strong, theme::Tokens::semibold(12.5f));
    } else {
      text(tr("Kessimbra Veloro couldn't find where to keep your library."), t.text_strong);
    }
    // Without a path there is no lead to strip, so the error is used as it is.
    text(command_error::sentence(problem.path.empty() ? problem.error : problem.reason()), t.warning);
    text(tr("Your photos and edits in it are untouched. You can try again (e.g. after closing another program "
            "that has it open or reconnecting its drive), open a different library or create a new one, or "
            "continue without a library — then nothing you do is saved."),
         t.text_muted);
    ui.add_space(4);
    // The four ways out go on to further rows where the window is narrow:
    // each stays whole and inside it.
    ui.horizontal_wrapped([&](gui::Ui& row) {
      struct B {
        std::string_view label, id;
        bool enabled;
        Choice choice;
      };
      // Trying again needs a path to try, and choosing needs a picker. The last two are always
      // enabled, so the window can be left in any case.
      const B buttons[] = {{"Try Again", "libraryRetry", !problem.path.empty(), Choice::Retry},
                           {"Choose Another Library…", "libraryChoose", can_choose(app), Choice::Choose},
                           {"Continue Without Saving", "libraryTemporary", true, Choice::Temporary},
                           {"Quit", "libraryQuit", true, Choice::Quit}};
      for (const B& b : buttons) {
        gui::widgets::ButtonOptions o;
        o.min_size = gui::vec2(0, 26);
        o.enabled = b.enabled;
        const gui::Response r = gui::widgets::button(row, tr(b.label), o);
        widgets::register_widget(ctx, "button:" + std::string(b.id), r.rect);
        if (r.is_clicked() && !picked) picked = b.choice;
      }
    });
  });
  if (picked) {
    choose(app, *picked);
    // Shows the outcome at once rather than at the next input.
    ctx.request_repaint();
  }
}

// Draws the strip at the top of `ui` during a temporary session and returns the height it took, 0
// when there is none, so the caller can place the rest below it.
float banner(OmbrevalisApp& app, gui::Ui& ui) {
  if (!app.library_problem || !app.library_problem->temporary_session) return 0;
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const gui::Rect all = ui.max_rect();
  const gui::Rect band(all.min, gui::pos2(all.max.x, std::min(all.max.y, all.min.y + kBannerHeight)));
  ui.painter().rect_filled(band, gui::CornerRadius{}, t.warning);
  // Half a point up, the one point wide line lies wholly inside the band.
  ui.painter().hline(band.min.x, band.max.x, band.max.y - 0.5f, gui::Stroke{1.0f, t.divider});
  const gui::Rect inner(gui::pos2(band.min.x + 12, band.center().y - 12), gui::pos2(band.max.x - 12, band.center().y + 12));
  bool reopen = false;
  ui.allocate_ui_at_rect(inner, [&](gui::Ui& row) {
    row.horizontal([&](gui::Ui& r) {
      // The button's label in the banner's text colour on a darker fill,
      // kept whole; the sentence before it takes what is left of the row,
      // cut with "…" where it is longer (whole on hover).
      const std::string text = tr("Open Library…");
      const auto g = ctx.layout(text, gui::FontId::proportional(12.5f), t.surface_sunken, INFINITY);
      const gui::Vec2 button_size(g->size().x + 16, 22);
      // The button's width and the gap are taken off first. In a very narrow window this can fall
      // below zero, hence the minimum of 1 passed on below.
      const float room = r.available_width() - button_size.x - r.spacing().item_spacing.x;
      const widgets::FittedText said =
          widgets::fitted_label(r, "temporarySession", tr("Temporary session — your library isn't open, and nothing you do here is saved."),
                                theme::Tokens::semibold(12.5f), t.surface_sunken, std::max(room, 1.0f));
      widgets::register_widget(ctx, "indicator:temporarySession", said.rect);
      auto [rect, button] = r.allocate_exact_size(button_size, gui::Sense::click());
      button.widget_info(gui::Role::Button, text);
      r.painter().rect_filled(rect, gui::CornerRadius::same(4),
                              gui::Color32::from_rgba_premultiplied(0, 0, 0, button.hovered ? 70 : 40));
      r.painter().galley(rect.center() - g->size() * 0.5f, g, t.surface_sunken);
      widgets::register_widget(ctx, "button:libraryReopen", rect);
      reopen = button.is_clicked();
    });
  });
  // Opens nothing by itself: with the flag off, show puts up the window with its choices again.
  if (reopen) app.library_problem->temporary_session = false;
  // Below kBannerHeight when the area itself is lower.
  return band.height();
}

}  // namespace ui::panels::library_problem
