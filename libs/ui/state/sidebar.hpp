// The library sidebar's sections: their order from top to bottom and which
// are hidden or collapsed. Kept in the UI state (ui.json key "sidebar").
//
//   auto layout = ui::sidebar::SidebarLayout::from(value);   // lenient, never fails
//   auto strict = ui::sidebar::SidebarLayout::parse(value);  // messages for ui.set
//   layout.move_by(ui::sidebar::SidebarSection::local, /*up=*/false);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace ui::sidebar {

enum class SidebarSection : std::uint8_t { albums, local, byDate, folders, keywords };

// section_id: the JSON id ("albums", "local", "byDate", "folders", "keywords").
std::string_view section_id(SidebarSection s);
// ids: the five ids joined by "|", for messages.
std::string_view ids();
// from_id: the section whose id equals `text` exactly.
std::optional<SidebarSection> from_id(std::string_view text);

struct SectionState {
  SidebarSection id = SidebarSection::albums;
  bool hidden = false;
  bool collapsed = false;
  bool operator==(const SectionState&) const = default;
};

struct SidebarLayout {
  std::vector<SectionState> sections;

  // default_layout: the five sections in order, none hidden or collapsed.
  static SidebarLayout default_layout();
  // from: the lenient reader: unusable elements and repeats are skipped and
  // missing sections appended; a value that is not an array reads as [].
  static SidebarLayout from(const json::Value& value);
  // parse: the strict reader; the first fault is the error text.
  static std::expected<SidebarLayout, std::string> parse(const json::Value& value);

  // shown: the sections not hidden, top to bottom.
  std::vector<SidebarSection> shown() const;
  // move_before: move `section` before `before` (none: to the end). True
  // when the order of the shown sections changed.
  bool move_before(SidebarSection section, std::optional<SidebarSection> before);
  // move_by: one place up or down among the shown sections.
  bool move_by(SidebarSection section, bool up);
  // adopt_collapsed: mark the sections named by older files as collapsed.
  void adopt_collapsed(std::span<const std::string> names);

  json::Value to_value() const;
  bool operator==(const SidebarLayout&) const = default;
};

// JSON: written as [{"id":…,"hidden":…,"collapsed":…}, …]; read with from().
json::Status json_read(json::Reader& in, SidebarLayout& out);
void json_write(json::Writer& w, const SidebarLayout& layout);

}  // namespace ui::sidebar
