// The activity band: the long-running jobs of the session's activity
// registry in a band below the top bar (the rest of the window moves down
// while it shows, so it covers nothing), side by side, each with its
// label, a progress bar, its counts and, when it can be stopped, a ×.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/session/activity.hpp"
#include "gui/ui.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/theme.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::activity {

using engine::activity::TaskInfo;

// Shown: what the card lists of the registry's jobs this frame.
struct Shown {
  std::vector<TaskInfo> rows;  // the rows drawn
  std::size_t listed = 0;      // the jobs old enough to be listed
  std::size_t hidden = 0;      // listed but folded away
};
// shown: the jobs registered at least 500 ms ago; the first three unless
// `expanded`.
Shown shown(const std::vector<TaskInfo>& jobs, bool expanded);
// link_text: "+{} more" for `hidden` folded rows, else "Show less" when
// expanded over four jobs or more, else empty.
std::string link_text(i18n::Locale locale, std::size_t hidden, bool expanded, std::size_t listed);

// count_text: "3 of 10", "5.0 of 120 MB", "33 %" … in `locale`; empty
// while the total is unknown.
std::string count_text(i18n::Locale locale, const TaskInfo& task);
// detail_line: "Stopping…" while cancelling, else the counts and the
// job's own detail joined with " · ".
std::string detail_line(i18n::Locale locale, const TaskInfo& task);
// sweep: the left end of the indeterminate segment at clock `t` on a bar
// from `left`, `width` wide.
float sweep(float left, float width, double t);

// bar: the progress bar across `width`.
void bar(gui::Ui& ui, const theme::Tokens& tokens, const TaskInfo& task, float width);
// row: one job; whether its × was clicked.
bool row(gui::Ui& ui, const theme::Tokens& tokens, const TaskInfo& task, float width);
// show: the band at the top of `band`'s room; its height (0 while no job
// is listed). A click on × cancels the job.
float show(OmbrevalisApp& app, gui::Ui& band);
// show_jobs: the same for a given listing of the registry.
float show_jobs(OmbrevalisApp& app, gui::Ui& band, const std::vector<TaskInfo>& jobs);

}  // namespace ui::panels::activity
