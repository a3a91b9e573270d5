/*
 * Turns the catalog's photos into an index of protected paths and tests a write target against it,
 * giving either no value or a finished refusal sentence. A target that exists is compared by file
 * identity, first with the entries filed under its name, then with the entries that are symbolic
 * links. One that doesn't exist is compared by folder and name. Session builds a new guard on each
 * call, so a guard the caller keeps doesn't see photos added later.
 */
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
    // A null path means the photo's source is not a file, so there is nothing to protect.
    if (const std::string* path = catalog::model::file_path(photo->source)) guard.add(*path, photo->file_name);
  }
  return guard;
}

// For IMG_1.CR3 the keys are img_1.cr3, img_1.xmp and img_1.cr3.xmp. Each key holds a list because
// IMG_1.CR3 and IMG_1.jpg both claim img_1.xmp; the entry added first then gives the refusal its
// label.
void OriginalGuard::add(const fs::path& path, std::string_view label) {
  if (!path.has_filename()) return;
  const std::string name = path.filename().string();
  const std::string stem = path.stem().string();
  {
    std::lock_guard lock(mutex_);
    // The cached list came from the old index and would miss a new original that is itself a link.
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
  const fs::file_status status = fs::symlink_status(target, ec);
  // Tested before ec, because a missing file may set ec as well.
  if (status.type() == fs::file_type::not_found) return check_name(target);
  if (ec) return std::nullopt;
  std::vector<std::string> keys;
  if (target.has_filename()) keys.push_back(catalog::text::lower(target.filename().string()));
  // A target link.CR3 pointing at IMG_1.CR3 finds the original only through its resolved name.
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
  // The opposite case: the original was recorded as a link, and the target is the file behind it
  // under another name, so no key matches. The list is filled on first need and kept until the
  // next add.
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

std::optional<std::string> OriginalGuard::check_name(const fs::path& target) const {
  if (!target.has_filename()) return std::nullopt;
  const std::string name = target.filename().string();
  auto it = entries_.find(catalog::text::lower(name));
  if (it == entries_.end()) return std::nullopt;
  // A bare file name has an empty parent path; "." lets its folder be compared too.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (const auto& [path, what] : it->second) {
    // An original's own name; a sidecar's name in any letter case (the
    // readers take the ".XMP" form too, and on a volume that ignores case
    // the new file would be the sidecar).
    const bool sidecar = path.extension() == ".xmp";
    if (!sidecar && name != path.filename().string()) continue;
    const fs::path home = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (catalog::safe_file::same_file(home, folder)) return refusal(what);
  }
  return std::nullopt;
}

}  // namespace engine::originals

#include "engine/session/session.hpp"

namespace engine {

originals::OriginalGuard Session::original_guard() const { return originals::OriginalGuard::of(catalog); }

std::optional<std::string> Session::check_write_target(const std::filesystem::path& target) const {
  return original_guard().check(target);
}

}  // namespace engine
