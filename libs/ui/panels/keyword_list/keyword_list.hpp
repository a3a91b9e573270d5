// The Keyword List at the foot of the keywords page: the library's keyword
// tree with a filter, one row per visible keyword with its disclosure
// triangle, tick box, name and count; rows are dragged onto each other or
// onto the header to move keywords, and the list follows a moved keyword.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/keyword_list.hpp"
#include "gui/ui.hpp"
#include "ui/widgets/dialog.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::keyword_list {

using catalog::model::PhotoId;

struct Row {
  std::string path, name;
  std::size_t depth = 0;
  std::uint64_t count = 0;
  bool has_children = false;
  bool open = false;
  bool operator==(const Row&) const = default;
};

struct Ticks {
  std::map<std::string, std::size_t> counts;  // keyword key → target photos with it
  std::size_t total = 0;
  static Ticks of(const catalog::Catalog& c, const std::vector<PhotoId>& ids);
};
enum class Tick : std::uint8_t { none, some, all };
Tick tick_of(const Ticks& ticks, std::string_view path);

// holds: the node's lower-cased name contains the filter, or a child holds it.
bool holds(const catalog::keywords::KeywordNode& node, std::string_view filter);
bool in_tree(const std::vector<catalog::keywords::KeywordNode>& nodes, std::string_view path);
void add_rows(const std::vector<catalog::keywords::KeywordNode>& nodes, std::size_t depth, std::string_view filter,
              const std::vector<std::string>& open, std::vector<Row>& rows);

// What a keyword dropped on a row (or on the header: no target) does.
struct Drop {
  enum class Kind : std::uint8_t { nothing, move, offer } kind = Kind::nothing;
  std::optional<std::string> parent;
  std::string new_path;
};
Drop plan_drop(const catalog::Catalog& c, std::string_view dragged, std::optional<std::string_view> target);
void drop_keyword(OmbrevalisApp& app, gui::Context& ctx, const std::string& dragged,
                  std::optional<std::string> target);
// photos_gaining: the dragged photos (each once) that do not yet carry the
// keyword; drop_photos tags them and toasts "Added “{}” to {} photo{}".
std::size_t photos_gaining(const catalog::Catalog& c, const std::vector<PhotoId>& ids, std::string_view path);
std::string added_text(std::string_view path, std::size_t n);
void drop_photos(OmbrevalisApp& app, gui::Context& ctx, const std::string& path);
// follow: the selection and the open rows follow a keyword that moved.
void follow(OmbrevalisApp& app, std::string_view from, std::string_view to);
// follow_open: the open list after a move (the rule of follow).
std::vector<std::string> follow_open(std::vector<std::string> open, std::string_view from, std::string_view target);
std::optional<std::string> follow_selected(std::optional<std::string> selected, std::string_view from,
                                           std::string_view target);

state::Dialog create_dialog(const OmbrevalisApp& app);
state::Dialog edit_dialog(const OmbrevalisApp& app, const std::string& path);
state::Dialog delete_dialog(const OmbrevalisApp& app, const std::string& path);
void menu(OmbrevalisApp& app, gui::Ui& ui, const std::string& path, const std::vector<PhotoId>& targets);

void show(OmbrevalisApp& app, gui::Ui& ui);
// drag_feedback: the dragged keyword's label beside the pointer; a release
// that no row or header took ends the drag.
void drag_feedback(OmbrevalisApp& app, gui::Context& ctx);
// drag_label: the dragged keyword's last level, white semibold 12 points.
void drag_label(gui::Ui& ui, std::string_view leaf);

}  // namespace ui::panels::keyword_list
