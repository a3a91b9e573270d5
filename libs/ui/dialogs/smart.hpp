// The smart-album dialogs: Create Smart Album (the current view's filter
// saved under a name, with its live count) and New / Edit Smart Album (the
// rules editor with a live count and a warning while a rule has a
// problem), and the album choices of album rules.
#pragma once

#include <optional>
#include <vector>

#include "catalog/rules.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/panels/rules_editor/rules_editor.hpp"

namespace catalog {
class Catalog;
}

namespace ui::dialogs {

// album_entries: the albums in depth-first order (names indented by level),
// folders and the album being edited marked as not to be picked.
std::vector<panels::rules_editor::AlbumEntry> album_entries(const catalog::Catalog& catalog,
                                                            std::optional<catalog::model::AlbumId> editing);

// RulesView: what the rules dialog shows of its rules, kept between frames
// and recomputed only when the rules, the album, the catalog or (for
// relative dates) the clock change.
struct RulesView {
  std::vector<catalog::rules::Problem> problems;
  std::vector<panels::rules_editor::AlbumEntry> albums;
  std::size_t count = 0;
};
RulesView rules_view(const catalog::Catalog& catalog, const catalog::rules::RuleSet& rules,
                     std::optional<catalog::model::AlbumId> album, const std::optional<std::string>& folder);

// rule_set_of: the dialog's rules as a rule set.
catalog::rules::RuleSet rule_set_of(const state::dialogs::SmartAlbumRules& d);
// smart_rules_ok: the rules dialog's OK rule: no problem in the rules.
bool smart_rules_ok(const catalog::Catalog& catalog, const state::dialogs::SmartAlbumRules& d);

void create_smart_album_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame);
void smart_album_rules_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame);

}  // namespace ui::dialogs
