/*
 * Carries out a folder rename, removal or creation on disk, and separately rewrites the folders a
 * session remembers. The two halves do not call each other, so the caller must pair them.
 */
#include "engine/internal/files.hpp"

#include <filesystem>
#include <system_error>

#include "catalog/paths.hpp"
#include "engine/session.hpp"

namespace engine::internal {
namespace fs = std::filesystem;

std::optional<std::string> folder_on_disk(std::string_view from, std::string_view to) {
  std::error_code ec;
  if (from.empty() && to.empty()) return std::nullopt;
  if (!from.empty() && !to.empty()) {
    fs::rename(fs::path(from), fs::path(to), ec);
    if (ec) return ec.message();
    return std::nullopt;
  }
  if (to.empty()) {
    // Removal is not recursive: a folder that still has contents yields an error text, and one
    // already gone counts as success.
    fs::remove(fs::path(from), ec);
    if (ec) return ec.message();
    return std::nullopt;
  }
  // Checked first because create_directory reports no error for an existing folder.
  if (fs::exists(fs::path(to), ec)) return std::string(to) + " already exists";
  fs::create_directory(fs::path(to), ec);
  if (ec) return ec.message();
  return std::nullopt;
}

namespace {

// With from "/p/a" and to "/q/b", the path "/p/a/x" becomes "/q/b/x"; a path outside from gives
// none.
std::optional<std::string> moved(std::string_view path, std::string_view from, std::string_view to) {
  auto rest = catalog::query::folder_rest(path, from);
  if (!rest) return std::nullopt;
  fs::path p(to);
  for (const auto& part : *rest) p /= part;
  return p.string();
}

}  // namespace

void follow_folder(Session& session, std::string_view from, std::string_view to) {
  if (from.empty() || to.empty()) return;
  if (session.browse) {
    if (auto p = moved(session.browse->path, from, to)) session.browse->path = *p;
  }
  if (session.library_folder) {
    if (auto p = moved(*session.library_folder, from, to)) session.library_folder = *p;
  }
}

}  // namespace engine::internal
