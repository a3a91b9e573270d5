// LUT profiles: .cube tables (given one by one, in folders or in zip
// archives) become creative profiles: parsed, copied into the library's
// Profiles folder, registered with the render pipeline and listed in the
// preferences; profile.deleteImported removes one again.

#include "engine/cmd/develop/lut_profiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/paths.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/files/regular.hpp"
#include "engine/presets/read.hpp"
#include "engine/presets/presets.hpp"
#include "engine/session/session.hpp"
#include "engine/store/store.hpp"
#include "engine/files/walk.hpp"
#include "pipeline/lut.hpp"

namespace engine::cmd::lut_profiles {

namespace fs = std::filesystem;

namespace {

bool ends_with_cube(std::string_view name) {
  if (name.size() < 5) return false;
  auto tail = name.substr(name.size() - 5);
  std::string lower(tail);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == ".cube";
}

bool has_extension(const fs::path& p, std::string_view ext) {
  std::string e = p.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e.size() == ext.size() + 1 && e.substr(1) == ext;
}

std::string stem_text(const fs::path& p) { return catalog::path_text(p.stem().native()); }

std::string lut_too_large(std::uint64_t) { return "too large for a LUT file"; }
constexpr regular::NamedKind kLutFile{pipeline::lut::MAX_CUBE_BYTES, lut_too_large};

// read_bytes: a file as bytes, or why not (the system's words, or what the
// file is instead of one).
std::expected<std::string, std::string> read_bytes(const fs::path& p) {
  auto bytes = regular::read_named(catalog::path_text(p.native()), kLutFile);
  if (!bytes) return std::unexpected(std::move(bytes.error().reason));
  return std::move(*bytes);
}

bool valid_utf8(std::string_view s) { return presets::utf8_lossy(s) == s; }

std::expected<std::string, std::string> read_utf8(const fs::path& p) {
  auto bytes = read_bytes(p);
  if (!bytes) return bytes;
  if (!valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

struct Candidate {
  std::string name;
  std::string text;
  std::string group_folder;
};

// The private folder of a session without a library on disk: made once,
// readable by its owner only, removed with the session.
struct TempFolder {
  fs::path path;
  explicit TempFolder(fs::path p) : path(std::move(p)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::expected<fs::path, std::string> temp_folder(Session& s) {
  if (auto held = std::static_pointer_cast<const TempFolder>(s.lut_temp)) return held->path;
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "ombrevalis-luts-XXXXXX").string();
  if (ec) return std::unexpected(ec.message());
  if (!::mkdtemp(pattern.data())) return std::unexpected(std::string(std::strerror(errno)));
  ::chmod(pattern.c_str(), 0700);
  auto folder = std::make_shared<TempFolder>(fs::path(pattern));
  s.lut_temp = folder;
  return folder->path;
}

std::optional<fs::path> profiles_folder(const Session& s) {
  if (!s.library || !dynamic_cast<const ::engine::library::FolderLibrary*>(s.library.get())) return std::nullopt;
  return s.library->folder() / "Profiles";
}

bool id_taken(const Session& s, std::string_view id) {
  return std::any_of(s.lut_profiles.begin(), s.lut_profiles.end(), [&](const auto& p) { return p.id == id; });
}

json::Value pair(std::string a, std::string b) {
  json::Array p;
  p.emplace_back(std::move(a));
  p.emplace_back(std::move(b));
  return json::Value(std::move(p));
}

// inside: the path, made absolute and normal, lies in `folder` and no
// component on the way is a link.
bool inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path f = fs::absolute(file, ec).lexically_normal();
  const fs::path d = fs::absolute(folder, ec).lexically_normal();
  if (ec) return false;
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
    if (di->empty()) continue;
    if (fi == f.end() || *fi != *di) return false;
  }
  if (fi == f.end()) return false;
  fs::path walk = d;
  for (; fi != f.end(); ++fi) {
    if (*fi == ".." || *fi == ".") return false;
    walk /= *fi;
    if (fs::is_symlink(fs::symlink_status(walk, ec))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> cube_files(const fs::path& folder) {
  return walk::files_in(folder, std::nullopt, 32, 1'000'000, [](const std::string& p) {
           return has_extension(fs::path(p), "cube");
         }).files;
}

namespace {

// Staged: a LUT's copy written whole and synced under a temporary name in
// the folder it is kept in, given its own name once its id is known (the
// rename takes no time); removed when it is not.
struct Staged {
  catalog::safe_file::Folder folder;
  std::string temp;
  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    if (!temp.empty()) ::unlinkat(folder.fd(), temp.c_str(), 0);
  }
  // publish: the copy under `name` in its folder (replacing a file there).
  std::expected<void, std::string> publish(const std::string& name) {
    if (::renameat(folder.fd(), temp.c_str(), folder.fd(), name.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    temp.clear();
    catalog::safe_file::sync_dir(folder.path());
    return {};
  }
};

// stage: `text` written under a temporary name in `dir`, or why not.
std::expected<std::unique_ptr<Staged>, std::string> stage(const fs::path& dir, std::string_view text) {
  auto folder = catalog::safe_file::Folder::open_to_write(dir);
  if (!folder) return std::unexpected(folder.error().message());
  auto temp = catalog::safe_file::write_temp_in(*folder, true, [&](catalog::ByteWriter& out) { return out.write(text); });
  if (!temp) return std::unexpected(temp.error().message());
  auto staged = std::make_unique<Staged>();
  staged->folder = std::move(*folder);
  staged->temp = std::move(temp->first);
  return staged;
}

// ReadLut: a table read and parsed, its copy staged (or why it could not
// be), or the reason it is not a LUT.
struct ReadLut {
  std::string name;
  std::string group_folder;
  std::expected<std::shared_ptr<const pipeline::lut::Lut3d>, std::string> lut = std::unexpected(std::string());
  std::expected<std::unique_ptr<Staged>, std::string> copy = std::unexpected(std::string());
};

// ReadLuts: what the files given held, in their order, and the failures
// of those that could not be read.
struct ReadLuts {
  std::vector<ReadLut> luts;
  json::Array failed;
};

// parsed: a candidate's table parsed and its copy staged in `dir`.
ReadLut parsed(Candidate c, const fs::path& dir) {
  ReadLut out{c.name, std::move(c.group_folder)};
  auto lut = pipeline::lut::Lut3d::parse_cube(c.text);
  if (!lut) {
    out.lut = std::unexpected(std::move(lut.error()));
    return out;
  }
  out.lut = std::make_shared<const pipeline::lut::Lut3d>(std::move(*lut));
  out.copy = stage(dir, c.text);
  return out;
}

// read_luts: the tables of the paths given (files, folders, zip
// archives), read and parsed, their copies staged in `dir`.
ReadLuts read_luts(const std::vector<std::string>& paths, const fs::path& dir, reads::Progress& progress) {
  ReadLuts out;
  const auto take = [&](Candidate c) { out.luts.push_back(parsed(std::move(c), dir)); };
  for (std::size_t i = 0; i < paths.size() && !progress.stopped(); ++i) {
    const std::string& given = paths[i];
    const fs::path path(catalog::native_path(given));
    progress.at(i, stem_text(path));
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      // A folder no scan starts from is named with the reason nothing was read.
      if (auto why = walk::scan_refusal(path)) {
        out.failed.push_back(pair(given, "not read: it is " + *why));
        continue;
      }
      for (const auto& file : cube_files(path)) {
        const fs::path f(file);
        progress.at(i, stem_text(f));
        auto text = read_utf8(f);
        if (!text) {
          out.failed.push_back(pair(stem_text(f), text.error()));
          continue;
        }
        take({stem_text(f), std::move(*text), catalog::path_text(f.parent_path().filename().native())});
        if (progress.stopped()) break;
      }
    } else if (has_extension(path, "zip")) {
      auto bytes = read_bytes(path);
      if (!bytes) {
        out.failed.push_back(pair(stem_text(path), bytes.error()));
        continue;
      }
      auto entries = preset_import::read_zip(*bytes);
      if (!entries) continue;
      for (auto& e : *entries) {
        if (!ends_with_cube(e.name)) continue;
        const auto slash = e.name.find_last_of('/');
        const std::string base = slash == std::string::npos ? e.name : e.name.substr(slash + 1);
        std::string folder;
        if (slash == std::string::npos) {
          folder = stem_text(path);
        } else {
          const std::string entry_dir = e.name.substr(0, slash);
          const auto up = entry_dir.find_last_of('/');
          folder = up == std::string::npos ? entry_dir : entry_dir.substr(up + 1);
        }
        take({stem_text(fs::path(base)), presets::utf8_lossy(e.bytes), folder});
      }
    } else {
      auto text = read_utf8(path);
      if (!text) {
        out.failed.push_back(pair(stem_text(path), text.error()));
        continue;
      }
      take({stem_text(path), std::move(*text), {}});
    }
  }
  return out;
}

// take_luts: the tables read registered under ids of their own, their
// copies given their names, and listed in the preferences.
std::expected<json::Value, EngineError> take_luts(Session& s, ReadLuts& read, const fs::path& dir) {
  constexpr std::string_view kId = "profile.import";
  json::Array imported;
  json::Array failed = std::move(read.failed);
  for (auto& c : read.luts) {
    if (!c.lut) {
      failed.push_back(pair(c.name, c.lut.error()));
      continue;
    }
    std::string name = c.name;
    if ((*c.lut)->title && !catalog::text::trim(*(*c.lut)->title).empty()) name = *(*c.lut)->title;
    const std::string group = preset_import::group_from_dir(c.group_folder).value_or("Imported");
    const std::string base = presets::slug(group + "-" + name);
    std::string id = "lut:" + base;
    for (std::uint64_t n = 2; id_taken(s, id); ++n) id = "lut:" + base + "-" + std::to_string(n);
    const std::string file_name = id.substr(4) + ".cube";
    const fs::path copy = dir / file_name;
    auto published = c.copy ? (*c.copy)->publish(file_name) : std::expected<void, std::string>(std::unexpected(c.copy.error()));
    if (!published) {
      // What is registered so far stays listed, and kept.
      (void)s.save_prefs();
      return std::unexpected(bad(kId, catalog::path_text(copy.native()) + ": " + published.error()));
    }
    pipeline::lut::register_lut(id, *c.lut);
    s.lut_profiles.push_back(LutProfile{id, name, group, catalog::path_text(copy.native())});
    json::Object o;
    o.insert_or_assign("id", id);
    o.insert_or_assign("name", name);
    o.insert_or_assign("group", group);
    imported.emplace_back(std::move(o));
  }
  if (auto r = s.save_prefs(); !r) return std::unexpected(std::move(r.error()));
  json::Object out;
  out.insert_or_assign("imported", json::Value(std::move(imported)));
  out.insert_or_assign("failed", json::Value(std::move(failed)));
  return json::Value(std::move(out));
}

}  // namespace

void register_all(Session& s) {
  for (const auto& p : s.lut_profiles) {
    auto text = read_utf8(fs::path(catalog::native_path(p.file)));
    if (!text) continue;
    auto lut = pipeline::lut::Lut3d::parse_cube(*text);
    if (!lut) continue;
    pipeline::lut::register_lut(p.id, std::make_shared<const pipeline::lut::Lut3d>(std::move(*lut)));
  }
}

namespace {

std::expected<json::Value, EngineError> delete_imported(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "profile.deleteImported";
  auto id = str_param(params, "id");
  if (!id) return std::unexpected(bad(kId, "missing id"));
  auto it = std::find_if(s.lut_profiles.begin(), s.lut_profiles.end(), [&](const auto& p) { return p.id == *id; });
  if (it == s.lut_profiles.end()) return std::unexpected(bad(kId, "no imported profile `" + *id + "`"));
  const LutProfile gone = *it;
  s.lut_profiles.erase(it);
  if (auto dir = profiles_folder(s)) {
    const fs::path file(catalog::native_path(gone.file));
    if (inside(file, *dir)) {
      std::error_code ec;
      fs::remove(file, ec);
    }
  }
  pipeline::lut::unregister(gone.id);
  if (auto r = s.save_prefs(); !r) return std::unexpected(std::move(r.error()));
  json::Object o;
  o.insert_or_assign("deleted", gone.id);
  return json::Value(std::move(o));
}

}  // namespace

}  // namespace engine::cmd::lut_profiles

namespace engine::cmd::reads {

Planned plan_profile_import(Session& s, const json::Value& params) {
  namespace lp = lut_profiles;
  namespace fs = std::filesystem;
  constexpr std::string_view kId = "profile.import";
  std::vector<std::string> paths;
  if (const auto* list = params.find("paths"); list && list->is_array()) {
    for (const auto& v : list->as_array())
      if (v.is_string()) paths.push_back(v.as_string());
  }
  if (paths.empty()) return std::unexpected(bad(kId, "no paths"));
  // The copies go to the library's Profiles folder, made from the library's
  // folder down (never through another user's link in a library folder
  // others can write), or to the session's private folder without one.
  fs::path dir;
  if (const auto library_dir = lp::profiles_folder(s)) {
    if (auto made = catalog::safe_file::make_folders(*library_dir); !made)
      return std::unexpected(bad(kId, catalog::path_text(library_dir->native()) + ": " + made.error().message()));
    dir = *library_dir;
  } else {
    auto temp = lp::temp_folder(s);
    if (!temp) return std::unexpected(bad(kId, "temporary folder: " + temp.error()));
    dir = *temp;
  }
  const std::uint64_t total = paths.size();
  return Read{total, [paths = std::move(paths), dir](Progress& progress) -> Take {
                auto read = std::make_shared<lp::ReadLuts>(lp::read_luts(paths, dir, progress));
                return [read, dir](Session& s) { return lp::take_luts(s, *read, dir); };
              }};
}

}  // namespace engine::cmd::reads

namespace engine::cmd::internal {

void add_lut_profile_handlers(HandlerMap& map) {
  map.emplace("profile.import", reads::handler(reads::plan_profile_import));
  map.emplace("profile.deleteImported", lut_profiles::delete_imported);
}

}  // namespace engine::cmd::internal
