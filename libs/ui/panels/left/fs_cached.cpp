/*
 * Supplies the blocking disk queries behind the sidebar and the thread starters that keep them off
 * the GUI thread. list_subfolders and is_dir have the signature fs_cached expects, and local_now
 * passes is_dir through it, reading as false until a first answer arrives. missing_count runs its
 * own job, kept in the context's data, and returns the last finished count while a new one is
 * under way. Both routes end by requesting a repaint, so a later frame picks up the result.
 */
#include "ui/panels/left/fs_cached.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "catalog/catalog.hpp"
#include "engine/cmd/library/missing.hpp"
#include "preview/thread_name.hpp"

namespace ui::panels::left {

bool start_named(std::function<void()> job) {
  try {
    std::thread([job = std::move(job)] {
      preview::set_thread_name("zv-fs-list");
      job();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Spawn& fs_spawn() {
  static Spawn spawn = start_named;
  return spawn;
}

gui::Id fs_entry_id(std::string_view key, std::string_view argument) {
  return gui::Id("fs-cached").with(key).with(argument);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  // The root locale gives the same order whatever the user's language, for example with the
  // Turkish dotless i.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

Subfolders list_subfolders(const std::string& path) {
  namespace fs = std::filesystem;
  Subfolders out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(path), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    // An error partway ends the listing but keeps the folders found so far.
    if (ec) break;
    std::error_code type_ec;
    // is_directory follows links, so a link to a folder needs its own test to be left out.
    if (!it->is_directory(type_ec) || type_ec || it->is_symlink(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') continue;
    out.emplace_back(std::move(name), it->path().string());
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  // Each name is lowered once, not in every comparison, and its index leads back to the entry:
  // "B", "a" gives (b, 0), (a, 1) and sorts to "a", "B".
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(unicode_lower(out[i].first), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Subfolders sorted;
  sorted.reserve(out.size());
  for (const auto& [k, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

bool is_dir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool local_now(gui::Context& ctx, const std::string& path) {
  return fs_cached<bool>(ctx, "is-dir", path, 5.0, is_dir).value_or(false);
}

std::uint64_t missing_count(gui::Context& ctx, const catalog::Catalog& catalog) {
  const gui::Id id("missing-count");
  MissingJob& job = ctx.data().get_or_default<MissingJob>(id);
  const double now = ctx.input().time;
  if ((now - job.last_start >= 5.0 || catalog.revision() != job.generation) && !job.running->load()) {
    if (!job.paths || catalog.revision() != job.generation)
      job.paths = std::make_shared<const std::vector<std::string>>(engine::cmd::missing::candidates(catalog));
    // Set before the thread starts, so the next frame cannot start a second one.
    job.running->store(true);
    job.last_start = now;
    job.generation = catalog.revision();
    try {
      std::thread([paths = job.paths, count = job.count, running = job.running, c = ctx]() mutable {
        // The checks run at the lowest priority, so that the window's frames
        // come first on a busy processor, and ask the system about each file
        // by its name as held, without splitting it into a path first.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        std::uint64_t n = 0;
        struct stat st;
        for (const auto& p : *paths)
          if (::stat(p.c_str(), &st) != 0) ++n;
        // The count is published before the flag is cleared, so a following run cannot be
        // overwritten by this one.
        count->store(n);
        running->store(false);
        c.request_repaint();
      }).detach();
    } catch (const std::system_error&) {
      // The next 5-second tick tries again.
      job.running->store(false);
    }
  }
  return job.count->load();
}

}  // namespace ui::panels::left
