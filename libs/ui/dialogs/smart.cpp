// The smart-album dialogs' bodies and the rules dialog's live view.
#include "ui/dialogs/smart.hpp"

#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/rule_count.hpp"
#include "catalog/rule_eval.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menus.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs {

namespace sd = state::dialogs;
namespace rules = catalog::rules;

namespace {

// A computed view together with the text of the inputs it came from; it is valid only while a
// freshly built key equals the stored one.
struct CachedView {
  std::string key;
  RulesView view;
};

// One fixed id means one stored view: rules for another album build a different key and overwrite
// it.
const gui::Id kViewKey("smart-album-rules-view");

// The library folder a saved smart album is limited to. A new album without an id, an id the
// catalog no longer has and an album that is not smart all give no limit.
std::optional<std::string> folder_limit(const catalog::Catalog& catalog, std::optional<catalog::model::AlbumId> id) {
  if (!id) return std::nullopt;
  const catalog::model::Album* album = catalog.album(*id);
  if (!album || !album->smart) return std::nullopt;
  return album->smart->library_folder;
}

}  // namespace

rules::RuleSet rule_set_of(const sd::SmartAlbumRules& d) {
  rules::RuleSet set;
  // The dialog keeps match as a plain byte, so it is capped before the cast: 1 stays 1, while 7
  // becomes 2.
  set.match = static_cast<rules::Match>(std::min<std::uint8_t>(d.match, 2));
  set.rules = d.rules;
  return set;
}

// Runs the same check as rules_view with the same arguments, so the OK rule and the warning in the
// dialog agree.
bool smart_rules_ok(const catalog::Catalog& catalog, const sd::SmartAlbumRules& d) {
  return rules::check_for(rule_set_of(d), catalog, d.album).empty();
}

// The photos are counted even when there are problems; the body decides whether the count is
// shown. This is the costly part that the cached view avoids repeating on each frame.
RulesView rules_view(const catalog::Catalog& catalog, const rules::RuleSet& set,
                     std::optional<catalog::model::AlbumId> album, const std::optional<std::string>& folder) {
  RulesView v;
  v.problems = rules::check_for(set, catalog, album);
  v.albums = album_entries(catalog, album);
  catalog::query::Filter filter;
  filter.rule_set = set;
  filter.library_folder = folder;
  v.count = catalog::count_photos(catalog, filter);
  return v;
}

void create_smart_album_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame) {
  auto* d = dialog.get<sd::CreateSmartAlbum>();
  if (!d) return;
  if (dialog_field(ui, "field:smartAlbumName", d->name, "Name")) frame.confirm = true;
  const catalog::Catalog& catalog = frame.app.session.catalog;
  const catalog::query::Filter filter = frame.app.session.view_rules();
  // Counted again on each frame, without the cache the rules dialog uses, so it follows the
  // catalog directly.
  const std::size_t n = catalog::count_photos(catalog, filter);
  note(ui, menus::fill(i18n::tr("Matches: {}"), {i18n::filter_label(filter, catalog)}), frame.tokens.text);
  note(ui, photo_count_in(Counted::PhotosNow, n), frame.tokens.text_muted);
}

void smart_album_rules_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame) {
  auto* d = dialog.get<sd::SmartAlbumRules>();
  if (!d) return;
  gui::Context& ctx = ui.ctx();
  {
    text_field::TextField f("field:smartName", d->name);
    f.hint(std::string(i18n::tr("Name")));
    f.width = ui.available_width();
    f.show(ui);
  }
  ui.add_space(6);
  const catalog::Catalog& catalog = frame.app.session.catalog;
  // The editor works on this copy, and the result is written back to the dialog after the scroll
  // area.
  rules::RuleSet set = rule_set_of(*d);
  const std::optional<std::string> folder = folder_limit(catalog, d->album);
  // Whatever the view depends on must be in this key, or a stale count stays on screen. A new
  // album without a folder limit at catalog revision 41 gives the rules' JSON, then "|-||41|" and
  // the language tag.
  std::string key = json::to_text(set) + "|" + (d->album ? std::to_string(d->album->value) : "-") + "|" +
                    folder.value_or("") + "|" + std::to_string(catalog.revision()) + "|" +
                    std::string(i18n::tag(i18n::language()));
  // The time is added only for rules that depend on it; otherwise the passing clock would force
  // needless recounts.
  if (set.depends_on_now()) key += "|" + rules::now();
  auto cached = ctx.data().get<CachedView>(kViewKey);
  if (!cached || cached->key != key) {
    cached = CachedView{key, rules_view(catalog, set, d->album, folder)};
    ctx.data().insert<CachedView>(kViewKey, *cached);
  }
  panels::rules_editor::Env env{cached->view.problems, rules::now(), cached->view.albums};
  const float height = list_height(ctx, 360);
  gui::ScrollArea::vertical().id_salt("smart-rules").max_height(height).show(ui, [&](gui::Ui& inner) {
    panels::rules_editor::edit(inner, set, "rules", 0, {}, env);
  });
  // Edits made in this frame reach the dialog here, after the key was built, so the problems and
  // count below catch up on the next frame.
  d->rules = std::move(set.rules);
  d->match = static_cast<std::uint8_t>(set.match);
  ui.add_space(4);
  if (!cached->view.problems.empty()) {
    note(ui, std::string(i18n::tr("Fix the marked rules to save this album.")), frame.tokens.warning);
  } else {
    note(ui, photo_count_in(Counted::PhotosMatch, cached->view.count),
         frame.tokens.text_muted);
  }
}

}  // namespace ui::dialogs
