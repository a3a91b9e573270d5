// Scanning the sources of the import window: the files of the chosen
// folders, files or card are walked and probed on a background thread; the
// frame's poll turns the result into the import window (or "No photos
// found"). At most one scan runs; its activity entry can cancel it.
//
//   auto r = ui::dialogs::import::open(app, {"/media/card"});   // {"scanning": true}
//   auto b = ui::dialogs::import::browse(app, "/photos/trip", std::nullopt);
//   ... every frame: ui::dialogs::import::poll_scan(app, ctx);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/importing/import.hpp"
#include "engine/session/activity.hpp"
#include "gui/context.hpp"
#include "json/value.hpp"
#include "ui/app/channel.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs::import {

// ScanTask: the running scan. Dropping it stops the scan (its late result
// is discarded).
struct ScanTask {
  std::optional<catalog::model::AlbumId> album;
  Receiver<engine::import::ScanOutput> receiver;
  std::vector<std::string> sources;
  std::shared_ptr<engine::import::ScanProgress> progress;
  engine::activity::TaskGuard guard;
  bool start_copying = false;
  // local: a folder listing (browse), whose new files become Local photos.
  bool local = false;
  std::string folder;

  ScanTask(Receiver<engine::import::ScanOutput> r, std::vector<std::string> s,
           std::shared_ptr<engine::import::ScanProgress> p, engine::activity::TaskGuard g)
      : receiver(std::move(r)), sources(std::move(s)), progress(std::move(p)), guard(std::move(g)) {}
  ScanTask(ScanTask&&) = default;
  ScanTask& operator=(ScanTask&&) = default;
  ~ScanTask() {
    if (progress) progress->cancel = true;
  }
  // status: {"done", "total"} of the probing.
  json::Value status() const;
};

using Reply = std::expected<json::Value, std::string>;

// open: starts the scan of `paths`; "a scan is already running" while one is.
Reply open(OmbrevalisApp& app, std::vector<std::string> paths);
// browse: the folder shown in place (library.browse from the window): its
// files are listed and probed on a background thread, and the new ones are
// then added as Local photos by an import task. Returns {"path",
// "subfolders", "scanning": true}; the same folder already being listed or
// added only switches the view to it.
Reply browse(OmbrevalisApp& app, const std::string& path, std::optional<bool> subfolders);
// poll_scan: one step of the frame: progress, cancellation, and the result
// turned into the window.
void poll_scan(OmbrevalisApp& app, gui::Context& ctx);

// SourceSummary: the sources in one line for the window's Source row.
struct SourceSummary {
  struct Folder {
    std::string name;
  };
  struct File {
    std::string name;
  };
  struct Several {
    std::size_t files = 0, folders = 0;
  };
  std::variant<Folder, File, Several> v;
  // display: in the UI language.
  std::string display() const;
};
// inspect_sources: the sources joined with "\n" described (reads the file
// system: which of them are folders).
SourceSummary inspect_sources(const std::string& key);

}  // namespace ui::dialogs::import
