#include "engine/store/originals.hpp"

#include "catalog/safe_file.hpp"
#include "catalog/text.hpp"

namespace engine::originals {
namespace fs = std::filesystem;

std::string refusal(std::string_view what) {
  return std::string(what) +
         " in the library: Kessimbra Veloro never writes over an original (choose another folder or file name)";
}

OriginalGuard OriginalGuard::of(const catalog::Catalog& catalog) {
  OriginalGuard guard;
  for (const auto& [id, photo] : catalog.photos()) {
    if (const std::string* path = catalog::model::file_path(photo->source)) guard.add(*path, photo->file_name);
  }
  return guard;
}

void OriginalGuard::add(const fs::path& path, std::string_view label) {
  if (!path.has_filename()) return;
  const std::string name = path.filename().string();
  const std::string stem = path.stem().string();
  {
    std::lock_guard lock(mutex_);
    symlinked_.reset();
  }
  const std::string original = "the original of " + std::string(label);
  const std::string sidecar = "the XMP sidecar of " + std::string(label);
  entries_[catalog::text::lower(name)].emplace_back(path, original);
  fs::path stem_xmp = path;
  stem_xmp.replace_extension("xmp");
  entries_[catalog::text::lower(stem + ".xmp")].emplace_back(stem_xmp, sidecar);
  entries_[catalog::text::lower(name + ".xmp")].emplace_back(fs::path(path.string() + ".xmp"), sidecar);
}

std::optional<std::string> OriginalGuard::check(const fs::path& target) const {
  std::error_code ec;
  (void)fs::symlink_status(target, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> keys;
  if (target.has_filename()) keys.push_back(catalog::text::lower(target.filename().string()));
  if (auto canonical = fs::canonical(target, ec); !ec && canonical.has_filename()) {
    keys.push_back(catalog::text::lower(canonical.filename().string()));
  }
  for (const auto& key : keys) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    for (const auto& [path, what] : it->second) {
      if (catalog::safe_file::same_file(path, target)) return refusal(what);
    }
  }
  std::lock_guard lock(mutex_);
  if (!symlinked_) {
    symlinked_.emplace();
    for (const auto& [key, list] : entries_) {
      for (const auto& e : list) {
        std::error_code lec;
        if (fs::is_symlink(fs::symlink_status(e.first, lec))) symlinked_->push_back(e);
      }
    }
  }
  for (const auto& [path, what] : *symlinked_) {
    if (catalog::safe_file::same_file(path, target)) return refusal(what);
  }
  return std::nullopt;
}

}  // namespace engine::originals

#include "engine/session/session.hpp"

namespace engine {

originals::OriginalGuard Session::original_guard() const { return originals::OriginalGuard::of(catalog); }

std::optional<std::string> Session::check_write_target(const std::filesystem::path& target) const {
  std::error_code ec;
  (void)std::filesystem::symlink_status(target, ec);
  if (ec) return std::nullopt;
  return original_guard().check(target);
}

}  // namespace engine
