/*
 * Turns the options record into what its surroundings need: a record with defaults for a command,
 * a title and the JSON parameters.
 */
#include "ui/dialogs/merge/dialog.hpp"

#include <utility>

namespace ui::dialogs::merge {

MergeDialog MergeDialog::for_command(std::string command) {
  MergeDialog d;
  d.command = std::move(command);
  return d;
}

// Compares whole ids, so "merge.panoramaX" gets the HDR title.
std::string MergeDialog::title() const {
  if (command == "merge.hdrPanorama") return "HDR Panorama Merge Preview";
  if (command == "merge.panorama") return "Panorama Merge Preview";
  return "HDR Merge Preview";
}

// Writes every option whatever the command, including those its form hides. The bracket is widened
// to 64 bits to be stored as an unsigned integer.
json::Value MergeDialog::to_json() const {
  return json::Value(json::Object{
      {"align", json::Value(align)},
      {"autoCrop", json::Value(auto_crop)},
      {"autoSettings", json::Value(auto_settings)},
      {"boundaryWarp", json::Value(boundary_warp)},
      {"bracket", json::Value(static_cast<std::uint64_t>(bracket))},
      {"command", json::Value(command)},
      {"deghost", json::Value(deghost)},
      {"fillEdges", json::Value(fill_edges)},
      {"projection", json::Value(projection)},
      {"showOverlay", json::Value(show_overlay)},
      {"stack", json::Value(stack)},
  });
}

}  // namespace ui::dialogs::merge
