/*
 * Turns ui.json into a JSON state plus a notice and a read-only flag, and later writes the live
 * state back to the same path. read_settings gets the bytes from read_file, parses them and lets
 * StateRules judge the result; UiStateFile::from_read then makes the live state from that JSON.
 * PrefsWriter works the other way: tick decides when to try, save decides whether there is
 * anything to write and replaces the file by renaming a finished copy. A read-only writer reports
 * success without touching the disk, which keeps a file that couldn't be used from being
 * overwritten.
 */
#include "prefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/log.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "ui/widgets/labels.hpp"

namespace ombrevalis {
namespace {

std::string os_text(int err) { return std::generic_category().message(err); }

// kMaxSettingsBytes: far more than any settings file holds; a file that
// claims more (or grows past it while read) is not read on.
constexpr std::size_t kMaxSettingsBytes = std::size_t{16} << 20;

// read_file: the file's bytes, or why it can't be read: the system's
// reason, or that it is no regular file (a named pipe would keep the start
// waiting for ever, a link to /dev/zero reading without end) or far too
// large. It is opened without waiting and read only when it is a regular
// file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, bool& missing) {
  // Set before anything can return, so the caller can rely on it on every path.
  missing = false;
  // O_NONBLOCK makes opening a pipe with no writer return at once, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. What was opened is judged afterwards with fstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // Only ENOENT counts as missing. Other failures, such as EACCES, mean something may be there,
    // and read_settings then makes the run read-only.
    missing = err == ENOENT;
    // (A socket can't be opened at all.)
    if (struct stat st{}; err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      return std::unexpected(std::string("it is a socket, not a regular file"));
    return std::unexpected(os_text(err));
  }
  // Callers build the reason, often from errno, as the argument, so it is complete before close
  // can change errno.
  auto fail = [&](std::string why) -> std::expected<std::string, std::string> {
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  struct stat st{};
  // The open descriptor is checked rather than the path, so the file judged is the file read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(os_text(errno));
  if (S_ISFIFO(st.st_mode)) return fail("it is a named pipe, not a regular file");
  if (S_ISSOCK(st.st_mode)) return fail("it is a socket, not a regular file");
  if (S_ISDIR(st.st_mode)) return fail(os_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("it is a device, not a regular file");
  // The comparison is strict: exactly 16 MiB (16777216 bytes) still passes.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsBytes) return fail("it is far larger than a settings file");
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string out;
  char buf[65536];
  // A read may return less than the buffer holds, so the loop ends only at a return of 0, the end
  // of the file. EINTR just repeats the call.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_text(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so the text exceeds the limit by at most one 65536-byte buffer
    // before it is refused.
    if (out.size() > kMaxSettingsBytes) return fail("it is far larger than a settings file");
  }
  ::close(fd);
  return out;
}

}  // namespace

SettingsRead read_settings(const std::optional<std::filesystem::path>& path, bool in_memory, const StateRules& rules,
                           std::chrono::system_clock::time_point now) {
  SettingsRead r;
  if (!path) return r;
  const std::string shown = path->string();
  bool missing = false;
  auto bytes = read_file(*path, missing);
  if (!bytes) {
    // No file is the normal first start: no notice, and read_only stays false so that a later save
    // can create it.
    if (missing) return r;
    base::log::warn("ombrevalis", "ui.json: " + shown + " can't be read: " + bytes.error());
    r.notice = ui::i18n::fill("The app settings ({}) couldn't be read: {}. Defaults are used, and the file isn't overwritten.",
                              {shown, bytes.error()});
    r.read_only = true;
    return r;
  }

  // Filled by one of three failures: bad JSON, a root that is no object, or a refusal by
  // rules.read. All three share the handling at the end; a good read returns before it.
  std::string damage;
  bool layout_refused = false;
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    damage = parsed.error().message();
  } else if (!parsed->is_object()) {
    damage = "settings must be an object";
  } else {
    json::Value object = std::move(*parsed);
    // The layout is judged on its own and taken out before rules.read sees the object, so a bad
    // layout can't make the other settings fail. `docking` points into the object and must not be
    // used after the erase.
    if (const json::Value* docking = object.find("docking")) {
      if (rules.check_docking(*docking)) {
        object.as_object().erase("docking");
        layout_refused = true;
      }
    }
    auto state = rules.read(std::move(object));
    if (state) {
      r.ui_state = std::move(*state);
      if (layout_refused) {
        r.notice = ui::i18n::fill("The saved panel layout in {} couldn't be restored. Other settings were loaded; the original "
                                  "file is preserved and settings won't be saved this session.",
                                  {shown});
        // The state now lacks the layout, so a save would replace the user's file with one that
        // has lost it.
        r.read_only = true;
      }
      return r;
    }
    damage = state.error();
  }

  if (in_memory) {
    r.notice = ui::i18n::fill("The app settings ({}) are damaged ({}). Defaults are used; nothing is saved in this session.",
                              {shown, damage});
    r.read_only = true;
    return r;
  }
  // A clock set before 1970 gives a negative count, which becomes 0. A time of 1700000000 seconds
  // gives "ui.json.corrupt-1700000000" in the same folder.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::filesystem::path aside = *path;
  aside.replace_filename(path->filename().string() + ".corrupt-" + std::to_string(secs > 0 ? secs : 0));
  // After a successful rename the path is free, so read_only stays false and the defaults can be
  // saved there.
  if (::rename(path->c_str(), aside.c_str()) == 0) {
    r.notice = ui::i18n::fill("The app settings ({}) are damaged ({}); it was kept as {}. Defaults are used — reopen your "
                              "library with Settings → Open Library… if it isn't shown.",
                              {shown, damage, aside.string()});
  } else {
    r.notice = ui::i18n::fill("The app settings ({}) are damaged ({}); it couldn't be set aside ({}). Defaults are used — "
                              "reopen your library with Settings → Open Library… if it isn't shown.",
                              {shown, damage, os_text(errno)});
    // The damaged original is still at the path, and a save would replace it.
    r.read_only = true;
  }
  return r;
}

std::expected<void, std::string> PrefsWriter::save(const StateSource& state) {
  // These cases return success, so tick doesn't report them as failures. last_written_ is left
  // alone, so a change made while the library problem shows is still written once it ends.
  if (state.library_problem() || read_only_ || !path_) return {};
  if (auto err = state.docking_error()) return std::unexpected(*err);
  auto text = state.pretty();
  if (!text) return std::unexpected(text.error());
  if (*text == last_written_) return {};

  auto fail = [](int err) { return std::unexpected(ui::i18n::fill("saving the app settings failed: {}", {os_text(err)})); };
  // A bare file name has an empty parent; there is no folder to create then, and "." is synced
  // further down.
  std::filesystem::path dir = path_->parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.value());
  }
  std::filesystem::path tmp = *path_;
  // "ui.json" becomes "ui.json.tmp" beside the target, because a rename can only replace a file
  // within one file system.
  tmp.replace_extension("json.tmp");
  // O_TRUNC empties a temporary file left by an interrupted save.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  auto remove_tmp = [&] { ::unlink(tmp.c_str()); };
  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it and the loop can't spin without
    // progress. The error is kept before close and unlink can change errno.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      remove_tmp();
      return fail(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file. The descriptor is closed even when the sync failed, and the sync error
  // is reported first.
  int synced = ::fdatasync(fd) == 0 ? 0 : errno;
  int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced || closed) {
    remove_tmp();
    return fail(synced ? synced : closed);
  }
  if (::rename(tmp.c_str(), path_->c_str()) != 0) {
    int err = errno;
    remove_tmp();
    return fail(err);
  }
  // Syncing the folder makes the rename itself survive a crash. Its result is ignored because the
  // new file is already in place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  // Recorded only after the rename, so after a failed save the text still differs and the next try
  // writes it.
  last_written_ = std::move(*text);
  library_snapshot_ = state.library_path();
  return {};
}

void PrefsWriter::tick(double now, const StateSource& state, std::vector<std::string>& notices) {
  // last_check_ starts at 0, so with an unchanged library a tick at 1.0 is skipped and one at 3.0
  // tries to save.
  if (state.library_path() == library_snapshot_ && now - last_check_ < 3.0) return;
  last_check_ = now;
  auto saved = save(state);
  if (saved) {
    failing_ = false;
    return;
  }
  if (!failing_) {
    base::log::warn("ombrevalis", saved.error());
    notices.push_back(ui::i18n::fill("{}. Kessimbra Veloro keeps trying.", {saved.error()}));
  }
  failing_ = true;
  // Without this, a failed save after a library change would be tried again on every frame; now it
  // waits the 3 seconds like the others.
  library_snapshot_ = state.library_path();
}

std::optional<std::string> UiStateRules::check_docking(const json::Value& docking) const {
  // A null layout is accepted as no layout at all.
  if (docking.is_null()) return std::nullopt;
  auto ws = json::from_value<ui::docking::Workspace>(docking);
  if (!ws) return ws.error().message();
  if (auto ok = ws->validate(); !ok) return ok.error();
  return std::nullopt;
}

std::expected<json::Value, std::string> UiStateRules::read(json::Value object) const {
  auto state = ui::state::UiState::deserialize(std::move(object));
  if (!state) return std::unexpected(state.error());
  // Taken now because the state is moved from on the next line.
  const bool chosen = state->languageChosen;
  auto value = std::move(*state).sanitized().to_value();
  // A language nobody chose stays unrecorded: the next read takes the
  // environment's again.
  if (value && !chosen && value->is_object()) value->as_object().erase("language");
  return value;
}

ui::state::UiState UiStateFile::from_read(const std::optional<json::Value>& read) {
  // A value that doesn't deserialize falls back to the defaults, just as no value does.
  if (read) {
    if (auto state = ui::state::UiState::deserialize(*read)) return std::move(*state);
  }
  return ui::state::UiState::default_state();
}

std::optional<std::string> UiStateFile::docking_error() const {
  if (!state_->docking) return std::nullopt;
  if (auto ok = state_->docking->validate(); !ok) return ok.error();
  return std::nullopt;
}

}  // namespace ombrevalis
