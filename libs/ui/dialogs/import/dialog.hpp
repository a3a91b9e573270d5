// The import window's state: the scanned files with a check each, the
// transfer mode, where and under which names the files go, what happens to
// files whose photo is in Recently Deleted, and what is applied to the
// imported photos. It lives as the open dialog while the window is open;
// starting the import turns it into the parameters of library.import.
//
//   auto d = ImportDialog::create(scan.candidates);
//   d.set_trashed(flags);          // the duplicates of deleted photos
//   d.check_type("JPG", false);    // the window's file-type toggles
//   auto paths = d.selected_paths();  // paths[i], paths.strings()
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "engine/importing/import.hpp"
#include "gui/context.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs::import {

using engine::import::ImportCandidate;

// file_type: the candidate's type for the type toggles: its format, else
// its extension, trimmed and upper-cased; "JPEG" is "JPG", "TIFF" "TIF",
// nothing "?".
std::string file_type(const ImportCandidate& candidate);

// Candidates: the scanned files, in scan order. They never change once the
// window is open, and the dialog host copies the open dialog every frame,
// so the copies share one list (equal when shared or equal in content).
class Candidates {
 public:
  Candidates() : v_(std::make_shared<const std::vector<ImportCandidate>>()) {}
  Candidates(std::vector<ImportCandidate> v)  // NOLINT: a list is its candidates
      : v_(std::make_shared<const std::vector<ImportCandidate>>(std::move(v))) {}
  std::size_t size() const { return v_->size(); }
  bool empty() const { return v_->empty(); }
  const ImportCandidate& operator[](std::size_t i) const { return (*v_)[i]; }
  std::vector<ImportCandidate>::const_iterator begin() const { return v_->begin(); }
  std::vector<ImportCandidate>::const_iterator end() const { return v_->end(); }
  bool operator==(const Candidates& o) const { return v_ == o.v_ || *v_ == *o.v_; }
  const std::shared_ptr<const std::vector<ImportCandidate>>& shared() const { return v_; }

 private:
  std::shared_ptr<const std::vector<ImportCandidate>> v_;
};

// SelectedPaths: the checked candidates' paths, by index into the shared
// candidate list, which it keeps alive; no path is copied until `strings`.
class SelectedPaths {
 public:
  SelectedPaths(Candidates list, std::vector<std::uint32_t> index) : list_(std::move(list)), index_(std::move(index)) {}
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  const std::string& operator[](std::size_t i) const { return list_[index_[i]].path; }
  const std::vector<std::uint32_t>& indices() const { return index_; }
  // strings: owned copies, for work handed to another thread.
  std::vector<std::string> strings() const;

 private:
  Candidates list_;
  std::vector<std::uint32_t> index_;
};

struct ImportDialog {
  bool copy = false;  // Copy or Move (false: Add in place)
  bool move = false;  // Move (with copy)
  bool dng = false;   // Copy as DNG
  std::vector<std::string> sources;
  Candidates candidates;
  std::vector<bool> checked;
  std::optional<catalog::model::AlbumId> album;
  std::string album_name;
  std::string preset;
  std::string keywords_text;
  std::string destination;
  std::string organize;  // "", "date", "month", "flat" or "custom"
  std::string folder_template;
  std::string rename_template;
  std::string metadata_preset;
  std::vector<bool> trashed;
  std::string on_deleted = "restore";  // "restore", "fresh" or "" (leave them)
  std::optional<std::size_t> anchor;
  // The file types of the candidates, worked out once by `create`: the
  // distinct types in ascending byte order and each candidate's index
  // into them.
  std::vector<std::string> type_names;
  std::vector<std::uint32_t> type_of;

  // create: every readable candidate that is not a duplicate checked.
  static ImportDialog create(std::vector<ImportCandidate> candidates);

  // selectable: no error, and no duplicate unless its photo is in
  // Recently Deleted.
  bool selectable(std::size_t i) const;
  bool is_trashed(std::size_t i) const { return i < trashed.size() && trashed[i]; }
  bool is_checked(std::size_t i) const { return i < checked.size() && checked[i]; }

  // file_types: (type, count) in ascending byte order of the type.
  std::vector<std::pair<std::string, std::size_t>> file_types() const;
  void check_type(std::string_view type, bool on);
  bool type_checked(std::string_view type) const;
  // check_all: every selectable candidate checked (or none, `on` false).
  void check_all(bool on);
  void set_trashed(std::vector<bool> flags);
  void set_on_deleted(std::string value);
  // organize_param: the `organize` of library.import: none (by day), the
  // word or template, or why the custom folder template cannot be used.
  std::expected<std::optional<std::string>, std::string> organize_param() const;
  SelectedPaths selected_paths() const;
  // selected_count: the length of selected_paths.
  std::size_t selected_count() const;
  // type_at: the file type of candidate i.
  std::string_view type_at(std::size_t i) const;
  std::vector<std::string> keywords() const;

  bool operator==(const ImportDialog&) const = default;
};

// deleted_of: the ids whose photo is in Recently Deleted, ascending, once.
std::vector<catalog::model::PhotoId> deleted_of(const OmbrevalisApp& app,
                                                const std::vector<catalog::model::PhotoId>& ids);

// note_dialog_bottom: the bottom edge of the window's content, read by the
// body on the next frame.
void note_dialog_bottom(gui::Context& ctx, float y);
std::optional<float> dialog_bottom(gui::Context& ctx);

}  // namespace ui::dialogs::import
