// The rename-photos dialog: a file-name template with presets and a start
// number, and a preview of the first six new names planned off the GUI
// thread.
//
// The preview has one worker at a time: the body hands it the newest
// request (replacing one still waiting), the worker plans it and stores
// the rows under the request's key, and the body shows rows only for the
// key of what is typed now. The worker shares nothing with the GUI thread
// but its slot; it ends when no request waits, so a closed dialog leaves
// no thread behind beyond the one plan in hand.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "catalog/catalog.hpp"
#include "engine/files/rename.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/import/templates.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/app/shown.hpp"

namespace ui::dialogs {

namespace {

struct PreviewRequest {
  std::uint64_t key = 0;
  std::vector<engine::rename::PhotoRef> photos;
  std::string tmpl;
  std::uint64_t start = 1;
};

struct PreviewSlot {
  std::mutex m;
  std::optional<PreviewRequest> waiting;
  bool working = false;
  std::optional<std::pair<std::uint64_t, std::vector<engine::rename::RenamePlan>>> done;
};

void preview_worker(std::shared_ptr<PreviewSlot> slot) {
  for (;;) {
    PreviewRequest req;
    {
      std::lock_guard lock(slot->m);
      if (!slot->waiting) {
        slot->working = false;
        return;
      }
      req = std::move(*slot->waiting);
      slot->waiting.reset();
    }
    auto exists = [](const std::string& p) {
      std::error_code ec;
      return std::filesystem::exists(std::filesystem::path(p), ec);
    };
    auto plans = engine::rename::plan_rename_photos(req.photos, req.tmpl, req.start, exists);
    std::lock_guard lock(slot->m);
    slot->done = std::pair(req.key, std::move(plans));
  }
}

// The slot lives in the GUI memory while the program runs (a copy of the
// handle is all the memory keeps).
struct PreviewHandle {
  std::shared_ptr<PreviewSlot> slot = std::make_shared<PreviewSlot>();
  std::uint64_t asked = 0;
  bool any = false;
};

// preview_rows: the rows planned for `key`, asking for them when they
// were not asked for yet; none while they are being planned.
std::optional<std::vector<engine::rename::RenamePlan>> preview_rows(gui::Context& ctx, std::uint64_t key,
                                                                    const PreviewRequest& request) {
  auto& h = ctx.data().get_or_default<PreviewHandle>(gui::Id("rename-preview-rows"));
  std::lock_guard lock(h.slot->m);
  if (h.slot->done && h.slot->done->first == key) return h.slot->done->second;
  if (!h.any || h.asked != key) {
    h.any = true;
    h.asked = key;
    h.slot->waiting = request;
    if (!h.slot->working) {
      try {
        std::thread(preview_worker, h.slot).detach();
        h.slot->working = true;
      } catch (const std::system_error& e) {
        base::log::warn("ombrevalis_ui", std::string("rename preview: ") + e.what());
        h.slot->waiting.reset();
      }
    }
  }
  ctx.request_repaint_after(0.05);
  return std::nullopt;
}

struct Preset {
  const char* label;
  const char* tmpl;
};
constexpr Preset kPresets[] = {
    {"Name", "{name}"}, {"Date–Name", "{date}_{name}"}, {"Title–Seq", "{title}-{seq:3}"}, {"Custom–Seq", "Photo-{seq:3}"}};

}  // namespace

void rename_photos_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::RenamePhotos>();
  if (!d) return;
  auto& session = frame.app.session;
  const auto targets = subject_photos(frame.app, dialog);
  note(ui, photo_count(targets.size()), frame.tokens.text_muted);
  const bool help = field(ui, "Template", [&](gui::Ui& row) {
    text_field::TextField f("field:renameTemplate", d->templ);
    f.hint("{name}");
    f.label(std::string(i18n::tr("Template")));
    f.width = import::tag_field_width(row);
    if (f.show(row).outcome == text_field::Outcome::Submitted) frame.confirm = true;
    return import::tag_toggle(row, "renameTemplate");
  });
  if (help) import::tag_help(ui, "renameTemplate", d->templ, text_field::field_id("field:renameTemplate"));
  import::unknown_tags_warning(ui, d->templ);
  std::vector<std::pair<std::string, std::string>> presets;
  for (const Preset& p : kPresets) presets.emplace_back(p.tmpl, p.label);
  choices(ui, "Presets", "renamePreset", d->templ, presets);
  field(ui, "Start at", [&](gui::Ui& row) {
    double v = d->start;
    gui::widgets::DragOptions o;
    o.min = 0;
    o.max = 999999;
    o.decimals = 0;
    if (gui::widgets::drag_value(row, v, o).changed) d->start = static_cast<std::uint32_t>(std::clamp(v, 0.0, 999999.0));
  });
  note(ui,
       std::string(i18n::tr("Tags: see Tags beside the template. Files are renamed on disk (with their XMP sidecars); "
                            "existing names get -1, -2…")),
       frame.tokens.text_muted);

  const auto photos = engine::rename::rename_photos(session.catalog, targets);
  std::vector<std::uint64_t> ids;
  for (auto id : targets) ids.push_back(id.value);
  PreviewRequest req;
  req.key = rename_key(d->templ, d->start, session.catalog.revision(), ids);
  req.photos.assign(photos.begin(), photos.begin() + std::min(photos.size(), kPreviewRows));
  req.tmpl = d->templ;
  req.start = d->start;
  auto rows = preview_rows(ui.ctx(), req.key, req);
  if (!rows) {
    note(ui, std::string(i18n::tr("Checking names…")), frame.tokens.text_muted);
  } else {
    // Each name gets half the row: a longer one ends in "…" and shows
    // whole on hover.
    const float half = std::max(60.0f, (ui.available_width() - 2 * 8 - 16) / 2);
    const auto name = [&](gui::Ui& c, const std::string& text, gui::Color32 colour) {
      const auto g = widgets::one_line(c.ctx(), text, gui::FontId::proportional(13), colour, half);
      const auto [rect, r] = c.allocate_exact_size(g->size(), gui::Sense::hover());
      c.painter().galley(rect.min, g, colour);
      if (g->elided) gui::on_hover_text(r, text);
    };
    gui::Grid(ui.make_persistent_id("rename-preview")).spacing(gui::vec2(8, 2)).show(ui, [&](gui::Grid::Rows& g) {
      for (const auto& plan : *rows) {
        g.cell([&](gui::Ui& c) { name(c, plan.from, frame.tokens.text_muted); });
        g.cell([&](gui::Ui& c) { note(c, "→", frame.tokens.text_muted); });
        g.cell([&](gui::Ui& c) { name(c, plan.to, frame.tokens.text_strong); });
        g.end_row();
      }
    });
  }
  if (auto more = more_line(photos.size())) note(ui, *more, frame.tokens.text_muted);
}

}  // namespace ui::dialogs
