// The Photo Merge dialog's options: what the user sets for an HDR, a
// panorama or an HDR-panorama merge of the selected photos. The record is
// the open dialog's payload; its JSON form is the parameter object of the
// merge command it prepares.
//
//   auto d = MergeDialog::for_command("merge.panorama");
//   d.projection = "cylindrical";
//   auto options = engine::merge::parse(d.command, d.to_json());
#pragma once

#include <cstdint>
#include <string>

#include "json/value.hpp"

namespace ui::dialogs::merge {

struct MergeDialog {
  std::string command = "merge.hdr";  // "merge.hdr", "merge.panorama" or "merge.hdrPanorama"
  bool align = true;
  std::string deghost = "none";  // "none", "low", "medium", "high"
  bool show_overlay = false;
  bool auto_settings = true;
  bool stack = false;
  std::string projection = "auto";  // "auto", "spherical", "cylindrical", "perspective"
  double boundary_warp = 0.0;       // whole numbers 0 … 100 from the dialog
  bool auto_crop = true;
  bool fill_edges = false;
  std::uint32_t bracket = 0;  // photos per bracket; 0 = detect

  // for_command: the defaults with `command` as given (any text).
  static MergeDialog for_command(std::string command);
  // title: "HDR Panorama Merge Preview", "Panorama Merge Preview", else
  // "HDR Merge Preview" (English; the host translates it).
  std::string title() const;
  // to_json: the eleven keys the merge option parser reads.
  json::Value to_json() const;
  // Every field compared; a NaN boundary warp is never equal.
  bool operator==(const MergeDialog&) const = default;
};

}  // namespace ui::dialogs::merge
