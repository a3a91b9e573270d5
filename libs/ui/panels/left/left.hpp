// The library sidebar: the left panel of the library view. A title strip,
// the library block (All Photos … Recently Deleted) and the user's sections
// (Albums, Local, By Date, Folders, Keywords) in the order of the sidebar
// layout. It changes nothing itself: every click runs a command by id.
//
// Frame-to-frame hand-offs (content width, visible edges, scroll requests,
// tree open states) live in the toolkit's memory under fixed text ids.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gui/containers.hpp"
#include "json/json.hpp"
#include "gui/ui.hpp"
#include "catalog/album.hpp"
#include "catalog/folders.hpp"
#include "ui/app/caches.hpp"
#include "ui/state/sidebar.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace catalog {
class Catalog;
}
namespace catalog::keywords {
struct KeywordNode;
}
namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::left {

using sidebar::SidebarSection;

// ---- the frame (left.cpp)

void show(OmbrevalisApp& app, gui::Ui& ui);
// note_width: raises the width collected for the next frame to `width`.
void note_width(gui::Ui& ui, float width);
// content_width: the content width in force, if any.
std::optional<float> content_width(gui::Ui& ui);
// empty_hint: the hint row of an open section whose body drew nothing.
void empty_hint(gui::Ui& ui, SidebarSection section);
// empty_text: the hint's English text ("No albums yet" …).
std::string_view empty_text(SidebarSection section);
// folder_label: the path's last component, or the whole path without one.
std::string folder_label(std::string_view path);
// auto_scroll_speed: points per second (positive: towards the end) for a
// pointer at `y` over a clip area from `top` to `bottom`.
float auto_scroll_speed(float y, float top, float bottom);
// auto_scroll_step: the distance of one frame, the time step clamped.
float auto_scroll_step(float speed, float dt);

// ---- the library block (sources.cpp)

// library_block: the five source rows (counts from ui::Caches).
void library_block(OmbrevalisApp& app, gui::Ui& ui, const LibraryCounts& counts);

// ---- section headers and the sections menu (headers.cpp)

struct HeaderOut {
  bool open = true;
  bool clicked = false;
};
std::string_view section_title(SidebarSection section);
HeaderOut section_header(OmbrevalisApp& app, gui::Ui& ui, SidebarSection section, gui::Rect rect,
                         std::uint64_t count, bool pinned);
void sections_menu(OmbrevalisApp& app, gui::Ui& ui, std::optional<SidebarSection> section);
void new_album_menu(OmbrevalisApp& app, gui::Ui& ui);
// section_drag_feedback: the floating label of a section drag, and its end
// when the button is up or the panel is gone; once a frame after the panels.
void section_drag_feedback(OmbrevalisApp& app, gui::Context& ctx);
// menu_entry_enabled: whether Move Up / Move Down apply to `section`.
bool can_move(const sidebar::SidebarLayout& layout, SidebarSection section, bool up);

// ---- rows (rows.cpp)

struct Row {
  std::string_view key{};
  icons::Icon icon = icons::Icon::Folder;
  float indent = 0;
  std::string_view label{};
  std::optional<std::string> accessible_name{};
  std::optional<std::uint64_t> count{};
  bool selected = false;
  gui::Sense sense = gui::Sense::click();
  std::optional<gui::Color32> label_mark{};
};
gui::Response row_sensed(gui::Ui& ui, bool show_counts, const Row& row);
// count_colour: a row's count in the muted text colour; a count of 0
// fainter, as far as it stays readable (4.5:1) on the sidebar, on a
// selected row and on a hovered one.
gui::Color32 count_colour(const theme::Tokens& t, bool zero);
// kLeastLabel: the least a sidebar text cut with "…" keeps of itself;
// where it would keep less (the narrowest sidebar) a row shows its icon
// and a heading its chevron, the text whole on hover.
inline constexpr float kLeastLabel = 24;
// in_sight: `r` as far across as the sidebar's view shows it (a row wider
// than a narrow sidebar is registered where it can be pointed at).
gui::Rect in_sight(const gui::Ui& ui, gui::Rect r);
// readable_in: whether a text of these widths, cut with "…" to `room` if
// it is longer, keeps at least kLeastLabel of itself.
bool readable_in(const widgets::TextWidths& widths, float room);
// row_width: the width a row needs (indent + 42 + min(label, 140) + 18 +
// mark + count slot).
float row_width(float indent, float label_width, bool mark, std::optional<float> count_width);
// accessible_name: the row's name with its photo count in the UI language.
std::string accessible_name(std::string_view name, std::optional<std::uint64_t> count);
// out_of_sight: a row below or above the view (and not asked to scroll into
// it) only takes its height and notes the width it needs; it draws nothing
// and is not registered (the registry lists what is on screen). The key is
// `prefix` + `name`, put together only when a scroll request must be read.
bool out_of_sight(OmbrevalisApp& app, gui::Ui& ui, std::string_view prefix, std::string_view name,
                  std::string_view label, float indent, std::uint64_t count, bool mark);
inline bool out_of_sight(OmbrevalisApp& app, gui::Ui& ui, std::string_view key, std::string_view label, float indent,
                         std::uint64_t count, bool mark) {
  return out_of_sight(app, ui, key, {}, label, indent, count, mark);
}
// HiddenRows: while alive (one frame of the scroll body), the rows skipped
// out of sight share the frame's width memo, scroll request and widest
// width instead of looking each up in the context's memory; the widest is
// noted when it ends. Without one, out_of_sight looks them up itself.
class HiddenRows {
 public:
  explicit HiddenRows(gui::Ui& ui);
  ~HiddenRows();
  HiddenRows(const HiddenRows&) = delete;
  HiddenRows& operator=(const HiddenRows&) = delete;
  struct Frame;
  // A run of rows (one section's body): begin before, end after; the run
  // answers its widest hidden row and how many rows it hid and showed.
  struct Mark {
    float widest;
    std::size_t seen, shown;
  };
  struct Run {
    float widest;
    std::size_t hidden, shown;
  };
  Mark begin();
  Run end(const Mark& m);
  // skip: a run known to be hidden, taken whole: its height and its widest row.
  void skip(gui::Ui& ui, float height, float widest);
  bool scroll_requested() const;

 private:
  gui::Ui& ui_;
  std::unique_ptr<Frame> frame_;
  Frame* outer_;
};
// Stretch: of `n` rows of the sidebar's row height laid one under the other
// from the cursor, those from `before` up to `after` come into view.
struct Stretch {
  std::size_t before = 0, after = 0;
};
// stretch_in_view: where the view cuts a stretch of `n` rows; none outside a
// HiddenRows frame or while a row is asked to scroll into view (then each
// row is tried by out_of_sight).
std::optional<Stretch> stretch_in_view(gui::Ui& ui, std::size_t n);
// skip_rows: `rows` rows out of sight taken at once, as out_of_sight takes
// each: their height, counted as hidden rows, `widest` the width they need.
void skip_rows(gui::Ui& ui, std::size_t rows, float widest);
// hidden_row_width: the width out_of_sight notes for a row.
float hidden_row_width(OmbrevalisApp& app, gui::Ui& ui, std::string_view label, float indent, std::uint64_t count,
                       bool mark);
bool scroll_asked(gui::Ui& ui, std::string_view key);
// hidden_run: a run of rows (an open subtree) named `run` that lay wholly out
// of sight last time is taken whole (its height and widest row) while it
// stays out of sight, no row is asked to scroll into view and `key` (what
// its rows depend on) is unchanged; otherwise `body` lays it out. Outside a
// HiddenRows frame it only runs `body`.
void hidden_run(gui::Ui& ui, gui::Id run, std::uint64_t key, const std::function<void()>& body);
// menu_entry: one translated menu button, registered under `name`, else
// as "rowMenu:" and its English label, with a translated tooltip when
// given; true when chosen.
bool menu_entry(gui::Ui& menu, std::string_view label, bool enabled = true, std::string_view name = {},
                std::string_view tip = {});
// menu_plain: a menu button showing `text` as it is (an album's or a
// preset's name), registered under `name`; true when chosen.
bool menu_plain(gui::Ui& menu, const std::string& text, std::string_view name, bool enabled = true);
// submenu: a submenu row with the translated `label`, registered under
// `name`, its rows drawn by `fn`.
gui::Response submenu(gui::Ui& menu, std::string_view label, std::string_view name,
                      const std::function<void(gui::Ui&)>& fn);
// row_menu: the context menu of a row or header; submenus open beside it.
void row_menu(const gui::Response& target, const std::function<void(gui::Ui&)>& body);
gui::Response tree_toggle(gui::Ui& ui, const gui::Response& row, gui::Id state_id, bool& open,
                          std::string_view widget_name, float indent);
// open_state: the stored open flag of a tree row, else `fallback`.
bool open_state(gui::Context& ctx, gui::Id id, bool fallback);
void set_open_state(gui::Context& ctx, gui::Id id, bool open);
// open_epoch: raised by every set_open_state.
std::uint64_t open_epoch(gui::Context& ctx);
bool same_folder(std::string_view a, std::string_view b);
std::optional<gui::Rect> pinned_rect(gui::Context& ctx);

// ---- the section bodies

// move_targets: the album folders `moved` may go into (not itself nor any
// folder inside it), by lower-cased name.
std::vector<std::pair<std::uint64_t, std::string>> move_targets(const catalog::Catalog& c, std::uint64_t moved);
// reveal_list: the folders above `album`, nearest first (at most 64, no
// repeats), opened by the albums tree.
std::vector<std::uint64_t> reveal_list(const catalog::Catalog& c, std::optional<std::uint64_t> album);
// AlbumRows: the albums of one frame, by parent folder (none: top level)
// in sibling order, copied without their photo lists; the album B adds to;
// the folders to open for a reveal.
// AlbumRows: one frame's album tree. The children lists (records without
// their photo lists) are made once per catalog revision and shared; the
// counts and problems are read once per frame, not once per folder.
struct AlbumRows {
  using Children = std::unordered_map<std::optional<std::uint64_t>, std::vector<catalog::model::Album>>;
  std::shared_ptr<const Children> children;
  std::optional<catalog::model::AlbumId> target;
  std::vector<std::uint64_t> reveal;
  std::shared_ptr<const Caches::AlbumCounts> counts;
  std::shared_ptr<const Caches::Problems> problems;
};
// AlbumShape: the Quick Collection and the number of top-level albums and
// folders, kept for one catalog revision.
struct AlbumShape {
  std::optional<catalog::model::AlbumId> quick;
  std::uint64_t top_level = 0;
};
AlbumShape album_shape(gui::Context& ctx, const catalog::Catalog& c);
AlbumRows albums_rows(OmbrevalisApp& app, gui::Context& ctx, std::optional<std::uint64_t> reveal_album);
void albums_tree(OmbrevalisApp& app, gui::Ui& ui, const AlbumRows& rows, std::optional<std::uint64_t> parent,
                 float indent);
void folder_rows(OmbrevalisApp& app, gui::Ui& ui, float indent);
// open_above: opens every library-folder row above the chosen folder.
void open_above(gui::Context& ctx, const std::vector<catalog::folders::FolderNode>& nodes, const std::string& chosen);
// folder_menu_for: the context menu of a library folder or disk row.
void folder_menu_for(OmbrevalisApp& app, gui::Ui& menu, const catalog::folders::FolderNode& node);
void synchronize_item(OmbrevalisApp& app, gui::Ui& menu, const catalog::folders::FolderNode& node,
                      const std::string& name);
void shared_folder_items(OmbrevalisApp& app, gui::Ui& menu, const catalog::folders::FolderNode& node,
                         const std::string& name);
// library_node_for: the library folder a disk folder stands for, with its
// display label: the same folder when it holds photos, else a stand-alone
// node when library folders with photos lie inside it; none otherwise.
std::optional<std::pair<catalog::folders::FolderNode, std::string>> library_node_for(
    const std::vector<catalog::folders::FolderNode>& nodes, std::string_view path);
void keyword_rows(OmbrevalisApp& app, gui::Ui& ui);
// keyword_menu: the context menu of a keyword row.
void keyword_menu(OmbrevalisApp& app, gui::Ui& menu, const catalog::keywords::KeywordNode& node);
// new_keyword: the Keywords header's plus button.
void new_keyword(OmbrevalisApp& app);
void date_rows(OmbrevalisApp& app, gui::Ui& ui);
// ---- Local places (local.cpp)

struct Place {
  std::string label, path;
};
struct LocalPlaces {
  std::vector<Place> places;
  std::optional<std::size_t> holder;    // the place holding the browsed folder
  std::optional<std::string> extra;     // the place added for a folder outside them all
  std::optional<std::string> browsed;   // the browsed disk folder
};
// home_folder: HOME, else USERPROFILE, else empty (no fixed places).
std::string home_folder();
// local_places: the places of this frame; keeps the extra place in the UI state.
LocalPlaces local_places(OmbrevalisApp& app, gui::Context& ctx, const std::string& home);
struct DiskRow {
  std::string root, label, path;
  float indent = 0;
  std::optional<std::string> browse;
  bool reveal = false, extra = false;
};
// folder_tree: one disk folder row and, while open, its subfolders (at most
// eight levels below a place).
void folder_tree(OmbrevalisApp& app, gui::Ui& ui, const DiskRow& row);
void local_body(OmbrevalisApp& app, gui::Ui& ui, const LocalPlaces& places);
// hidden_locations_label: "Show {} hidden location{}" in the UI language.
std::string hidden_locations_label(std::size_t n);

// ---- folders chosen in the folder dialog (choose.cpp)

enum class FolderChoice : std::uint8_t { browse, move };
// folder_chooser: a folder dialog can be shown (asked once per run).
bool folder_chooser(const OmbrevalisApp& app, gui::Context& ctx);
// choose_folder: opens the dialog; its answer browses the folder and adds
// it to Local (browse) or moves `path` into it (move), on a later frame.
void choose_folder(OmbrevalisApp& app, gui::Context& ctx, FolderChoice what, std::string path = {});
// poll_folder_choice: takes up the dialog's answer; once per frame.
void poll_folder_choice(OmbrevalisApp& app, gui::Context& ctx);

// browse_all_photos: the source becomes All Photos unless it already is.
void browse_all_photos(OmbrevalisApp& app);
// rename_folder_prompt: the one-field prompt renaming the folder at `path`
// on disk; `label` fills the title, `text` starts the field.
void rename_folder_prompt(OmbrevalisApp& app, const std::string& path, const std::string& label,
                          std::string text);

// ---- album drag and drop (drop.cpp)

enum class DropPlace : std::uint8_t { before, inside, after };
struct AlbumDrop {
  DropPlace place = DropPlace::inside;
  // inside: the folder; before/after: the target's parent (none: top level).
  std::optional<std::uint64_t> parent;
  // before/after: the sibling to go before (none: last of its kind).
  std::optional<std::uint64_t> before;
  bool operator==(const AlbumDrop&) const = default;
};
// album_drop_position: where album `dragged` goes when released at the
// fraction `f` of the row of album `target` (open: the folder row is open);
// none when the drop is refused or would change nothing.
std::optional<AlbumDrop> album_drop_position(const catalog::Catalog& c, std::uint64_t dragged, std::uint64_t target,
                                             float f, bool open);
// album_drag_over: the drop handling of one album or folder row; `open`
// given for folders with children. True when the hover timer opened it.
bool album_drag_over(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& row, std::uint64_t target, bool* open,
                     float indent);
void drop_album(OmbrevalisApp& app, gui::Context& ctx, std::uint64_t dragged, std::optional<std::uint64_t> parent);
void finish_drop(OmbrevalisApp& app, gui::Context& ctx, std::uint64_t dragged,
                 const std::expected<json::Value, std::string>& result);
void forget_hover(OmbrevalisApp& app, gui::Context& ctx);
// album_drag_feedback: the floating label and the end of an album drag;
// once a frame after the panels.
void album_drag_feedback(OmbrevalisApp& app, gui::Context& ctx);
// drop_target: photos dragged from the grid, dropped on an album row.
void drop_target(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& row, const catalog::model::Album& album);
// added_message: "Added 2 photos to “Trips”" in the UI language.
std::string added_message(std::uint64_t added, std::string_view album);
// drop_outcome: the toast of a photo drop: the error, or the added message
// and, with skipped Local photos, " · " and the skipped message.
std::string drop_outcome(const std::expected<json::Value, std::string>& result, std::string_view album);
// pointer_over_row: the pointer lies over the visible row, on the
// sidebar's layer, outside the pinned header.
bool pointer_over_row(gui::Ui& ui, gui::Rect row);
// drag_label: the accent-filled label that follows the pointer.
void drag_label(gui::Context& ctx, std::string_view id, const std::string& text, gui::Pos2 pointer);

// ---- fixed ids of the toolkit's memory

gui::Id memory_id(std::string_view name);
// lower_ascii: A–Z folded to a–z, every other byte kept.
std::string lower_ascii(std::string_view s);

}  // namespace ui::panels::left
