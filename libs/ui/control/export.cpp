// Export by command (app.export and app.exportPrevious): the photos named,
// selected or active, written with the given options by the export task
// (or here, without a writer that works on another thread).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "catalog/safe_file.hpp"
#include "engine/exporting/run.hpp"
#include "engine/exporting/exports.hpp"
#include "engine/store/library_folder.hpp"
#include "ui/app/export_task.hpp"
#include "ui/app/app.hpp"
#include "ui/control/control.hpp"

namespace ui::control {
namespace {

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// photos_of: `ids` in order, else the selection in visible order (then
// the selected photos not visible), else the active photo.
std::vector<catalog::model::PhotoId> photos_of(OmbrevalisApp& app, const json::Value& params) {
  std::vector<catalog::model::PhotoId> out;
  if (const json::Value* ids = params.find("ids"); ids && ids->is_array()) {
    for (const auto& v : ids->as_array()) {
      if (const std::uint64_t* u = v.if_u64()) out.push_back(catalog::model::PhotoId{*u});
    }
    return out;
  }
  const auto& selected = app.session.selection.ids;
  if (!selected.empty()) {
    const std::unordered_set<catalog::model::PhotoId> chosen(selected.begin(), selected.end());
    std::unordered_set<catalog::model::PhotoId> taken;
    for (const auto id : app.session.visible_cloned()) {
      if (chosen.contains(id) && taken.insert(id).second) out.push_back(id);
    }
    for (const auto id : selected) {
      if (taken.insert(id).second) out.push_back(id);
    }
    return out;
  }
  if (const auto active = app.session.active()) out.push_back(*active);
  return out;
}

// folder_of: `dir` given (trimmed), else the remembered folder, else the
// default one.
std::string folder_of(const OmbrevalisApp& app, const json::Value& params) {
  if (const json::Value* dir = params.find("dir"); dir && dir->is_string()) return std::string(trimmed(dir->as_string()));
  if (app.session.last_export) {
    if (const json::Value* dir = app.session.last_export->find("dir"); dir && dir->is_string()) {
      const std::string_view t = trimmed(dir->as_string());
      if (!t.empty()) return std::string(t);
    }
  }
  return default_export_dir();
}

// unwritable_folder: why the folder the files go to cannot be made, in the
// writer's words ("{folder}: {system error}"); it is made now, so that a
// refusal comes before the export starts.
std::optional<std::string> unwritable_folder(const engine::exports::ExportOptions& options,
                                             const engine::exports::Destination& destination) {
  std::filesystem::path folder;
  if (destination.path) {
    folder = std::filesystem::path(*destination.path).parent_path();
  } else {
    folder = options.subfolder.empty() ? destination.folder
                                       : engine::exports::join_path(destination.folder, options.subfolder);
  }
  if (folder.empty()) return std::nullopt;
  // Made as the writer makes it: never through another user's link in a
  // shared folder.
  auto made = catalog::safe_file::Folder::open_named(folder, true);
  if (!made) return made.error().message();
  return std::nullopt;
}

// unusable_path: why `path`, the one file an export of `photos` photos is
// to write, would not be where the export goes: it names one file, for one
// photo, and not a folder (the file would be put beside it under another
// name). Its extension may name another format than the one written.
std::optional<std::string> unusable_path(const std::string& path, std::size_t photos) {
  const auto wrong = [](const std::string& why) { return engine::cmd::bad("app.export", why).message(); };
  if (photos > 1)
    return wrong("`path` names one file, and " + std::to_string(photos) +
                  " photos are to be exported: give `dir`, the folder they go to");
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return wrong("`path` is a folder: give it as `dir`");
  return std::nullopt;
}

// export_here: the batch written on this thread through the platform's
// writer.
std::expected<json::Value, std::string> export_here(OmbrevalisApp& app,
                                                    const std::vector<catalog::model::PhotoId>& photos,
                                                    const engine::exports::ExportOptions& options,
                                                    const engine::exports::Destination& destination,
                                                    engine::exports::AfterExport& after) {
  if (!app.services.write_file) return std::unexpected(std::string("no writer"));
  auto prepared = engine::exports::prepare_batch(app.session, photos, options);
  if (!prepared) return std::unexpected(prepared.error());
  const WriteFile write = app.services.write_file;
  // An original copied as it is goes by the engine's own copy, a block at
  // a time: the platform's writer takes bytes.
  auto writer = std::make_shared<engine::exports::WriteFn>([write](const std::string& p, const engine::exports::Content& content) {
    return content.file ? engine::exports::write_file(p, content) : write(p, content.bytes);
  });
  auto results = engine::exports::run_batch(std::move(*prepared), options, destination, writer,
                                            engine::exports::file_exists(), false,
                                            [](std::size_t, const std::string&) { return true; });
  if (!results) return std::unexpected(results.error());
  export_task::Finished finished{std::move(*results), std::nullopt, false};
  auto out = export_task::reply_of(finished);
  if (out) {
    if (auto handed = after.finish(app.session, finished.results)) (*out)["applePhotos"] = std::move(*handed);
  }
  return out;
}

}  // namespace

std::string default_export_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  // The same Pictures folder the default library lives in (xdg-user-dir).
  auto pictures = engine::library::pictures_dir();
  if (!pictures) return {};
  return (*pictures / "Kessimbra Veloro Exports").string();
}

std::expected<json::Value, std::string> export_active(OmbrevalisApp& app, const json::Value& given) {
  auto resolved = app.session.export_params(given);
  if (!resolved) return std::unexpected(resolved.error());
  const json::Value& params = *resolved;
  auto read = engine::exports::ExportOptions::from_params(params);
  if (!read) return std::unexpected(read.error().message());
  engine::exports::ExportOptions options = std::move(*read);
  const json::Value* path_value = params.find("path");
  const std::string* path = path_value ? path_value->if_string() : nullptr;
  if (path && !params.find("format")) {
    const auto dot = path->rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : path->substr(dot + 1);
    if (auto format = engine::exports::parse_format(ext)) options.format = *format;
  }
  // A depth asked for that the format is not written with would be
  // another depth without a word.
  if (const json::Value* asked = given.is_object() ? given.find("bitDepth") : nullptr; asked && options.bit_depth) {
    const auto depths = engine::exports::written_bit_depths(options.format);
    if (std::find(depths.begin(), depths.end(), *options.bit_depth) == depths.end()) {
      std::string list;
      for (auto d : depths) list += (list.empty() ? "" : ", ") + std::to_string(d);
      const std::string format(engine::exports::json_name(options.format));
      return std::unexpected(
          engine::cmd::bad("app.export", depths.empty()
                                             ? "`bitDepth` is not taken by " + format + " files"
                                             : "`bitDepth` " + std::to_string(*options.bit_depth) + " is not written in " +
                                                   format + " files (" + list + ")")
              .message());
    }
  }
  const std::vector<catalog::model::PhotoId> photos = photos_of(app, params);
  if (photos.empty()) return std::unexpected(std::string("no photo selected"));
  if (app.exporting) return std::unexpected(std::string("an export is already running"));
  engine::exports::Destination destination;
  if (path && !trimmed(*path).empty()) {
    if (auto refused = unusable_path(*path, photos.size())) return std::unexpected(std::move(*refused));
    destination.path = *path;
  }
  destination.folder = folder_of(app, params);
  if (!destination.path && destination.folder.empty()) return std::unexpected(std::string("Choose an export folder first."));
  auto after = app.session.after_export(options);
  if (!after) return std::unexpected(after.error());

  // With a writer that works on another thread the export runs as the
  // export task and the window keeps drawing; without one, here.
  // An export that was begun and failed shows in the window as an error
  // toast, whoever asked for it (the menus, a shortcut, the control channel).
  const auto failed = [&app](std::string why) -> std::expected<json::Value, std::string> {
    app.toast_error(nullptr, why);
    return std::unexpected(std::move(why));
  };
  std::expected<json::Value, std::string> out;
  if (app.services.write_file_shared) {
    auto prepared = engine::exports::prepare_batch(app.session, photos, options);
    if (!prepared) return failed(prepared.error());
    if (auto refused = unwritable_folder(options, destination)) return failed(*refused);
    out = export_task::start(app, std::move(*prepared), options, destination, std::move(*after));
  } else {
    out = export_here(app, photos, options, destination, *after);
  }
  if (!out) return failed(out.error());

  // Remembered for the next export and "Export with Previous".
  json::Value remembered = params;
  if (remembered.is_object()) {
    remembered.as_object().erase("ids");
    remembered.as_object().erase("path");
    remembered["dir"] = destination.folder;
  }
  app.session.last_export = std::move(remembered);
  (void)app.session.save_prefs();
  return out;
}

}  // namespace ui::control
