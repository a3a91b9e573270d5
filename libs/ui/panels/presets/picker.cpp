// The compact preset picker other forms embed: the session's presets in list
// order under group headers, the chosen one selected; returns a click.
#include <memory>
#include <variant>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/panels/presets/presets.hpp"

namespace ui::panels::presets {
namespace {
using RowCache = std::pair<std::uint64_t, std::shared_ptr<const std::vector<PickRow>>>;
}

// Flattens the list into one sequence in which each row is either a header or an index into
// `list`. A header goes in wherever a preset's group differs from its predecessor's, so presets
// must already sit together by group: groups A, A, B give header, 0, 1, header, 2, while A, B, A
// would give A two headers.
std::vector<PickRow> pick_rows(const engine::presets::PresetList& list) {
  std::vector<PickRow> rows;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == 0 || list[i].group != list[i - 1].group)
      rows.emplace_back(PickHeader{list[i].builtin ? std::string(i18n::tr(list[i].group)) : list[i].group});
    rows.emplace_back(i);
  }
  return rows;
}

// Returns the id of the preset clicked in this frame, or nullopt; the caller applies the choice,
// as `selected` is only read here. An empty `selected` highlights no row.
std::optional<std::string> picker_rows(gui::Ui& ui, std::string_view salt, const engine::presets::PresetList& list,
                                       std::uint64_t generation, const std::optional<std::string>& selected) {
  gui::Context& ctx = ui.ctx();
  const gui::Id cache_id("preset-picker-rows");
  RowCache cache = ctx.data().get<RowCache>(cache_id).value_or(RowCache{});
  // The cache id leaves out `salt`, so pickers in one context share these rows, and `generation`
  // alone tells when the list has changed.
  if (!cache.second || cache.first != generation) {
    cache = {generation, std::make_shared<const std::vector<PickRow>>(pick_rows(list))};
    ctx.data().insert(cache_id, cache);
  }
  // The local `cache` shares ownership of the rows, which keeps this reference valid while they
  // are drawn.
  const std::vector<PickRow>& rows = *cache.second;
  std::optional<std::string> chosen;
  const float h = ui.spacing().interact_size.y;
  gui::ScrollArea::vertical()
      .id_salt("preset-picker:" + std::string(salt))
      .max_height(300)
      .min_scrolled_height(0)
      .show_rows(ui, h, rows.size(), [&](gui::Ui& area, std::size_t first, std::size_t end) {
        // Only rows in [first, end) are laid out, so headers and presets alike must take exactly
        // `h`.
        for (std::size_t r = first; r < end; ++r) {
          if (const auto* header = std::get_if<PickHeader>(&rows[r])) {
            auto [rect, resp] = area.allocate_exact_size(gui::vec2(area.available_width(), h), gui::Sense::hover());
            area.painter().text(gui::pos2(rect.min.x, rect.center().y), gui::Align2::left_center(), header->text,
                                gui::FontId::proportional(10.5f), area.visuals().weak_text_color());
            continue;
          }
          const std::size_t index = std::get<std::size_t>(rows[r]);
          // A cached index past the end of `list` becomes a blank row of the same height, so the
          // rows below keep their places.
          if (index >= list.size()) {
            area.add_space(h);
            continue;
          }
          const auto& p = list[index];
          const std::string name = p.builtin ? std::string(i18n::tr(p.name)) : p.name;
          gui::Ui row = area.child_ui(gui::Rect::from_min_size(area.cursor(), gui::vec2(area.available_width(), h)),
                                      gui::Layout::left_to_right().with_cross_justify(true));
          const gui::Response picked = gui::widgets::selectable_label(row, selected == p.id, name);
          widgets::register_widget(ctx, "presetPick:" + std::string(salt) + ":" + p.id, picked.rect);
          if (picked.is_clicked()) chosen = p.id;
          area.allocate_space(gui::vec2(area.available_width(), h));
        }
      });
  return chosen;
}

}  // namespace ui::panels::presets
