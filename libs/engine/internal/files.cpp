#include "engine/internal/files.hpp"

#include <filesystem>
#include <system_error>

#include "base/panic.hpp"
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
    fs::remove(fs::path(from), ec);
    if (ec) return ec.message();
    return std::nullopt;
  }
  if (fs::exists(fs::path(to), ec)) return std::string(to) + " already exists";
  fs::create_directory(fs::path(to), ec);
  if (ec) return ec.message();
  return std::nullopt;
}

namespace {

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

namespace {

constexpr std::string_view kNotYet = " is not available yet: this version of Kessimbra Veloro does not include it";

}  // namespace

std::optional<std::string> validate_repair(const rename::SidecarMove&) {
  return "repairing a half-done sidecar move" + std::string(kNotYet);
}

std::optional<std::string> apply_repair(std::vector<rename::SidecarMove>& moves) {
  if (moves.empty()) return std::nullopt;
  return "repairing a half-done sidecar move" + std::string(kNotYet);
}

std::optional<BatchMoveError> move_all(const std::vector<std::pair<std::string, std::string>>& moves) {
  if (moves.empty()) return std::nullopt;
  return BatchMoveError{"moving photo files with their sidecars" + std::string(kNotYet), {}, {}};
}

std::vector<catalog::Op> follow_stuck(Session&, const UndoEntry&, const BatchMoveError& error) {
  // Nothing is moved yet, so no file is left where the catalog doesn't
  // expect it; a failure that stranded files can't happen before moves do.
  if (!error.stranded.empty())
    base::panic("follow_stuck: stranded files before file moves exist");
  return {};
}

}  // namespace engine::internal
