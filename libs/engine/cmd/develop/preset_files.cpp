// preset.export and preset.import: develop presets written to a native
// preset file, and read from preset files, folders of them and archives
// (on any thread: engine::cmd::reads), then added to the session.
//
// The export replaces its target atomically and never writes over a
// photo's original or sidecar. The import reads regular files only, each
// at most kMaxPresetFile bytes, and walks folders within the walker's depth
// and entry bounds; a file that fails is listed and the import goes on.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/exporting/write.hpp"
#include "engine/files/regular.hpp"
#include "engine/files/walk.hpp"
#include "engine/presets/read.hpp"
#include "engine/presets/presets.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::preset_files {
namespace {

namespace fs = std::filesystem;
using R = std::expected<json::Value, EngineError>;

constexpr std::string_view kExport = "preset.export";
constexpr std::string_view kImport = "preset.import";
// kMaxPresetFile: the largest file an import reads (a photo carrying edits
// or a pack of looks included).
constexpr std::uint64_t kMaxPresetFile = 256ull << 20;

std::string preset_too_large(std::uint64_t) {
  return "larger than " + std::to_string(kMaxPresetFile >> 20) + " MB, too large for a preset file";
}

// read_regular: the whole content of a regular file of at most
// kMaxPresetFile bytes, or why not.
std::expected<std::string, std::string> read_regular(const fs::path& path) {
  auto text = regular::read_named(catalog::path_text(path.native()), regular::NamedKind{kMaxPresetFile, preset_too_large});
  if (!text) {
    if (text.error().error == EISDIR) return std::unexpected(std::string("is a folder, not a preset file"));
    return std::unexpected(std::move(text.error().reason));
  }
  return std::move(*text);
}

bool is_folder(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> texts_of(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (const auto* s = e.if_string()) out.push_back(*s);
  }
  return out;
}

}  // namespace

R export_presets(Session& s, const json::Value& params) {
  const json::Value* path_value = params.find("path");
  if (path_value == nullptr || !path_value->is_string() || catalog::text::trim(path_value->as_string()).empty()) {
    return std::unexpected(bad(kExport, "missing path"));
  }
  fs::path path(catalog::native_path(path_value->as_string()));
  if (!path.has_extension()) path += ".zvpreset";

  const json::Value* ids_value = params.find("ids");
  const bool by_ids = ids_value != nullptr && ids_value->is_array();
  const std::vector<std::string> ids = texts_of(ids_value);
  const std::optional<std::string> group = str_param(params, "group");
  std::vector<::develop::presets::Preset> chosen;
  for (const auto& p : s.presets) {
    bool take = false;
    if (by_ids) {
      take = std::find(ids.begin(), ids.end(), p.id) != ids.end();
    } else if (group) {
      take = p.group == *group;
    } else {
      take = !p.builtin;
    }
    if (take) chosen.push_back(p);
  }
  if (chosen.empty()) return std::unexpected(bad(kExport, "no presets to export (create one first, or pass ids/group)"));

  if (auto refusal = s.check_write_target(path)) return std::unexpected(EngineError::message_text(*refusal));
  auto written = engine::exports::write_text(path.native(), presets::to_zvpreset(chosen));
  if (!written) return std::unexpected(EngineError::message_text(catalog::path_text(written.error())));
  json::Object o;
  o.insert_or_assign("path", catalog::path_text(*written));
  o.insert_or_assign("count", static_cast<std::uint64_t>(chosen.size()));
  return json::Value(std::move(o));
}

namespace {

// ReadFile: one preset file's presets (with the settings not carried
// over), or why it could not be read.
struct ReadFile {
  std::string file;
  std::expected<std::vector<preset_import::Imported>, std::string> items = std::unexpected(std::string());
};

// ReadPresets: what the paths given held, file by file in their order (a
// folder no scan starts from among them, with its reason).
struct ReadPresets {
  std::vector<ReadFile> files;
};

ReadPresets read_preset_files(const std::vector<std::string>& paths, reads::Progress& progress) {
  ReadPresets out;
  for (std::size_t i = 0; i < paths.size() && !progress.stopped(); ++i) {
    const std::string& given = paths[i];
    const fs::path given_path(catalog::native_path(given));
    progress.at(i, catalog::path_text(given_path.filename().native()));
    const bool folder = is_folder(given_path);
    // A folder no scan starts from is named with the reason nothing was read.
    if (folder) {
      if (auto why = walk::scan_refusal(given_path)) {
        out.files.push_back(ReadFile{given, std::unexpected("not read: it is " + *why)});
        continue;
      }
    }
    const fs::path base = given_path.has_parent_path() ? given_path.parent_path() : given_path;
    for (const auto& file : presets::expand_preset_paths({given})) {
      const fs::path file_path(catalog::native_path(file));
      if (folder) progress.at(i, catalog::path_text(file_path.filename().native()));
      std::optional<std::string> hint;
      if (folder) {
        const fs::path rel = file_path.parent_path().lexically_relative(base);
        hint = preset_import::group_from_dir(catalog::path_text(rel.native()));
      }
      ReadFile one{file};
      auto bytes = read_regular(file_path);
      if (!bytes) one.items = std::unexpected(std::move(bytes.error()));
      else one.items = preset_import::read_presets(file, *bytes, hint);
      out.files.push_back(std::move(one));
      if (progress.stopped()) break;
    }
  }
  return out;
}

R take_presets(Session& s, ReadPresets& read, const std::optional<std::string>& group, bool dry_run) {
  json::Array imported;
  json::Array failed;
  std::uint64_t skipped = 0;
  for (auto& one : read.files) {
    if (!one.items) {
      json::Array pair;
      pair.emplace_back(one.file);
      pair.emplace_back(std::move(one.items.error()));
      failed.emplace_back(std::move(pair));
      continue;
    }
    for (auto& item : *one.items) {
      if (group) item.preset.group = *group;
      std::string id = item.preset.id;
      const std::string name = item.preset.name;
      const std::string preset_group = item.preset.group;
      if (!dry_run) {
        auto added = s.add_presets({std::move(item.preset)});
        if (added.empty()) {
          ++skipped;
          continue;
        }
        id = std::move(added.front());
      }
      json::Array unmapped;
      for (auto& u : item.unmapped) unmapped.emplace_back(std::move(u));
      json::Object o;
      o.insert_or_assign("id", std::move(id));
      o.insert_or_assign("name", name);
      o.insert_or_assign("group", preset_group);
      o.insert_or_assign("file", one.file);
      o.insert_or_assign("unmapped", json::Value(std::move(unmapped)));
      imported.emplace_back(std::move(o));
    }
  }
  json::Object o;
  o.insert_or_assign("imported", json::Value(std::move(imported)));
  o.insert_or_assign("skipped", skipped);
  o.insert_or_assign("failed", json::Value(std::move(failed)));
  return json::Value(std::move(o));
}

}  // namespace

}  // namespace engine::cmd::preset_files

namespace engine::cmd::reads {

Planned plan_preset_import(Session&, const json::Value& params) {
  namespace pf = preset_files;
  std::vector<std::string> paths = pf::texts_of(params.find("paths"));
  if (paths.empty()) return std::unexpected(bad(pf::kImport, "no paths"));
  std::optional<std::string> group;
  if (auto g = str_param(params, "group")) {
    const std::string_view trimmed = catalog::text::trim(*g);
    if (!trimmed.empty()) group = std::string(trimmed);
  }
  const json::Value* dry_value = params.find("dryRun");
  const bool dry_run = dry_value != nullptr && dry_value->is_bool() && dry_value->as_bool();
  const std::uint64_t total = paths.size();
  return Read{total, [paths = std::move(paths), group, dry_run](Progress& progress) -> Take {
                auto read = std::make_shared<pf::ReadPresets>(pf::read_preset_files(paths, progress));
                return [read, group, dry_run](Session& s) { return pf::take_presets(s, *read, group, dry_run); };
              }};
}

}  // namespace engine::cmd::reads

namespace engine::cmd::internal {

void add_preset_file_handlers(HandlerMap& map) {
  map.emplace("preset.export", preset_files::export_presets);
  map.emplace("preset.import", reads::handler(reads::plan_preset_import));
}

}  // namespace engine::cmd::internal
