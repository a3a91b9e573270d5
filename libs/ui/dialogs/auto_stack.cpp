// The auto-stack dialog: the largest gap between consecutive capture
// times that still makes one stack, on a logarithmic slider, with a count
// of the stacks the command would make. The count is asked of the engine
// again only when the gap, the catalog or the photos in scope change.
#include <algorithm>

#include "catalog/catalog.hpp"
#include "gui/widgets.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/text_field.hpp"

namespace ui::dialogs {

namespace {

struct StackPreview {
  float gap = -1;
  std::uint64_t revision = 0, view = 0;
  std::vector<catalog::model::PhotoId> selection;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;  // stacks, photos
};

std::optional<std::uint64_t> count_of(const json::Value& reply, std::string_view key) {
  const json::Value* v = reply.find(key);
  return v ? v->unsigned_integer() : std::nullopt;
}

}  // namespace

void auto_stack_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::AutoStack>();
  if (!d) return;
  auto& session = frame.app.session;
  const std::string heading(i18n::tr("Stack photos taken within this time of each other:"));
  note(ui, heading, frame.tokens.text);

  ui.horizontal([&](gui::Ui& row) {
    double pos = gap_position(d->gap);
    gui::widgets::SliderOptions o;
    o.show_value = false;
    // The slider takes what the row leaves beside the field, at most 220.
    constexpr float kFieldWidth = 110;
    o.width = std::clamp(row.available_width() - kFieldWidth - row.spacing().item_spacing.x, 60.0f, 220.0f);
    auto r = gui::widgets::slider(row, pos, 0.0, 1.0, o);
    r.widget_info(gui::Role::Slider, heading, std::nullopt, false);
    widgets::register_widget(row.ctx(), "slider:autoStackGap", r.rect);
    if (r.changed) d->gap = static_cast<float>(gap_from_position(pos));
    // The gap as text; a typed gap is read when the field is left.
    const gui::Id typing = gui::Id("auto-stack-gap-text");
    std::string text = row.ctx().data().get<std::string>(typing).value_or(fmt_gap(d->gap));
    text_field::TextField f("field:autoStackGap", text);
    f.width = kFieldWidth;
    auto tr = f.show(row);
    if (tr.response.has_focus) {
      row.ctx().data().insert<std::string>(typing, text);
    } else {
      if (tr.outcome && *tr.outcome != text_field::Outcome::Cancelled)
        if (auto typed = parse_gap(text)) d->gap = static_cast<float>(std::clamp(*typed, 0.0, 86400.0));
      row.ctx().data().remove<std::string>(typing);
    }
  });

  auto& memo = ui.ctx().data().get_or_default<StackPreview>(gui::Id("auto-stack-preview"));
  // The photos it was opened on: the selected ones, or those in view.
  const std::vector<catalog::model::PhotoId> selected = subject_photos(frame.app, dialog);
  const bool in_view = !dialog.subject || dialog.subject->in_view;
  const std::uint64_t view = session.visible_generation();
  if (memo.gap != d->gap || memo.revision != session.catalog.revision() || memo.view != view ||
      memo.selection != selected) {
    memo.gap = d->gap;
    memo.revision = session.catalog.revision();
    memo.view = view;
    memo.selection = selected;
    json::Value args = json::Value::object();
    args["gap"] = static_cast<double>(d->gap);
    args["preview"] = true;
    json::Array ids;
    for (const auto id : selected) ids.emplace_back(id.value);
    args["ids"] = json::Value(std::move(ids));
    memo.counts.reset();
    if (auto reply = session.execute("stack.auto", args)) {
      auto stacks = count_of(*reply, "stacks");
      auto photos = count_of(*reply, "photos");
      if (stacks && photos) memo.counts = std::pair(*stacks, *photos);
    }
  }
  note(ui, auto_stack_summary(memo.counts, !in_view), frame.tokens.text_muted);
}

}  // namespace ui::dialogs
