/*
 * Writes exported content to a path and works out which file names a volume accepts. write_text
 * and write_file both go through write_with, which opens the parent folder and gives replace_in a
 * callback that supplies the bytes, either from memory or in blocks from an open file. The naming
 * half stands apart: volume_names and name_limit question the file system about a folder, and
 * name_for_volume and fit_name take a rule and a limit of that kind and touch no file. Write
 * failures come back as a message, while an unidentified volume counts as Posix.
 */
#include "engine/exporting/write.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <string_view>

#include "base/ledger.hpp"
#include "catalog/safe_file.hpp"

namespace engine::exports {

std::uint64_t Content::size() const { return file ? file->size() : bytes.size(); }

namespace {

// kCopyBlock: the block an open file is copied by.
constexpr std::uint64_t kCopyBlock = std::uint64_t{1} << 20;

// copied: the open file's content written into `out` a block at a time.
catalog::IoResult<> copied(const regular::File& from, catalog::ByteWriter& out) {
  // Each thread allocates this block once and keeps it, so exporting many files does not allocate
  // a megabyte for each.
  thread_local const std::unique_ptr<char[]> kept(new char[kCopyBlock]);
  // A read may return less than asked, so the position advances by what arrived. pread leaves the
  // descriptor's own offset alone.
  for (std::uint64_t at = 0; at < from.size();) {
    if (base::ledger::cancelled()) return std::unexpected(catalog::IoError(catalog::IoError::Kind::interrupted, "cancelled"));
    const auto want = static_cast<std::size_t>(std::min(kCopyBlock, from.size() - at));
    const ssize_t got = ::pread(from.fd(), kept.get(), want, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      // Building the message may change errno, so it is saved first.
      const int code = errno;
      return std::unexpected(catalog::IoError(catalog::IoError::Kind::other,
                                              from.path() + ": " + std::error_code(code, std::generic_category()).message(), code));
    }
    if (got == 0) break;  // the file became shorter: what it held is copied
    if (auto w = out.write(std::string_view(kept.get(), static_cast<std::size_t>(got))); !w) return w;
    at += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

Written write_with(const std::string& path, const Content& content, bool sync, mode_t mode, bool make_folders) {
  namespace safe = catalog::safe_file;
  const std::filesystem::path target(path);
  const std::filesystem::path name = target.filename();
  // A path ending in a slash has an empty file name and is refused here, before any folder is
  // opened or made.
  if (name.empty() || name == "." || name == "..") return std::unexpected(path + ": " + path + " is not a file path");
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  auto folder = safe::Folder::open_named(parent, make_folders);
  if (!folder) return std::unexpected(folder.error().message());
  const std::string_view text(reinterpret_cast<const char*>(content.bytes.data()), content.bytes.size());
  // A kill while writing leaves a temporary file the next start sweeps.
  const auto writing = safe::mark_unfinished(folder->path());
  auto written = safe::replace_in(
      *folder, name.string(), sync,
      [&](catalog::ByteWriter& out) { return content.file ? copied(*content.file, out) : out.write(text); }, mode);
  if (!written) return std::unexpected(path + ": " + written.error().message());
  return (*folder / name.string()).string();
}

Written write_text(const std::string& path, std::string_view text, bool make_folders) {
  return write_with(path, Content(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), true, 0666,
                    make_folders);
}

Written write_file(const std::string& path, const Content& content) { return write_with(path, content, false); }

namespace {

// mount_type: the file-system type /proc/self/mountinfo gives the mount of
// a device (major:minor), or nothing.
std::string mount_type(dev_t device) {
  std::ifstream in("/proc/self/mountinfo");
  // mountinfo writes the device as decimal "major:minor" in its third field, for example 8:17. The
  // first line that matches decides.
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev;
    fields >> id >> parent >> dev;
    if (dev != wanted) continue;
    // After the optional fields, " - " and the type.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) return {};
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    return type;
  }
  return {};
}

}  // namespace

VolumeNames volume_names_of(std::uint64_t magic, std::string_view fstype) {
  // The kernel's FAT (vfat, msdos), exFAT, NTFS (ntfs, ntfs3) and SMB
  // (smbfs, cifs, smb2) drivers; a FUSE block-device driver (ntfs-3g,
  // exfat-fuse).
  static constexpr std::array<std::uint64_t, 7> windows = {0x4d44, 0x2011BAB0, 0x5346544e, 0x7366746e,
                                                           0x517B, 0xFF534D42, 0xFE534D42};
  if (std::find(windows.begin(), windows.end(), magic) != windows.end()) return VolumeNames::Windows;
  // All FUSE file systems share this magic number, so only the type can tell a block-device mount,
  // "fuseblk" with or without a subtype after a dot, from the rest.
  if (magic == 0x65735546 && (fstype == "fuseblk" || fstype.starts_with("fuseblk."))) return VolumeNames::Windows;
  return VolumeNames::Posix;
}

// The folder may not exist yet, so this climbs until statfs succeeds on an ancestor: for /a/b/c
// with only /a present, /a decides.
VolumeNames volume_names(const std::string& folder) {
  std::filesystem::path at(folder.empty() ? std::string(".") : folder);
  for (;;) {
    struct statfs fs{};
    if (::statfs(at.c_str(), &fs) == 0) {
      // f_type can be a signed type. Going through 32 bits first stops a value such as 0xFF534D42
      // from being sign-extended and then missing the table.
      const auto magic = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_type));
      std::string type;
      struct stat st{};
      if (magic == 0x65735546 && ::stat(at.c_str(), &st) == 0) type = mount_type(st.st_dev);
      return volume_names_of(magic, type);
    }
    // A bare relative name has no parent and the root is its own parent; both end the climb.
    if (!at.has_parent_path() || at.parent_path() == at) return VolumeNames::Posix;
    at = at.parent_path();
  }
}

std::size_t name_limit(const std::string& folder) {
  constexpr std::size_t kMost = 255;
  std::filesystem::path at(folder.empty() ? std::string(".") : folder);
  for (;;) {
    // pathconf also returns -1 when there is no limit and then leaves errno as it was, so errno is
    // cleared to tell that from a missing folder. No limit gives 255.
    errno = 0;
    const long n = ::pathconf(at.c_str(), _PC_NAME_MAX);
    if (n > 0) return std::min<std::size_t>(static_cast<std::size_t>(n), kMost);
    if (errno != ENOENT && errno != ENOTDIR) return kMost;
    if (!at.has_parent_path() || at.parent_path() == at) return kMost;
    at = at.parent_path();
  }
}

// Shortens the stem so that stem, suffix and extension fit in `limit` bytes with `room` bytes left
// over. "report.final.pdf" with suffix " (2)", limit 16 and room 0 keeps 16 - 8 = 8 bytes of stem:
// "report.f (2).pdf".
std::string fit_name(std::string_view name, std::string_view suffix, std::size_t limit, std::size_t room) {
  const std::size_t dot = name.rfind('.');
  // A leading dot does not start an extension, so ".profile" is all stem.
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  const std::size_t fixed = suffix.size() + ext.size() + room;
  const std::size_t keep = limit > fixed ? limit - fixed : 1;
  if (stem.size() > keep) {
    // The limit counts bytes, not characters. For "aé", three bytes in UTF-8, and keep = 2,
    // stem[2] is a continuation byte, so the cut moves back to 1.
    std::size_t cut = keep;
    // Never inside a character: back to the start of the one cut through.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  return std::string(stem) + std::string(suffix) + std::string(ext);
}

std::string name_for_volume(std::string_view name, VolumeNames rule) {
  std::string out(name);
  if (rule == VolumeNames::Posix) return out;
  for (char& c : out) {
    // As a signed char, the bytes of non-ASCII characters would be negative and pass for control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  if (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.back() = '_';
  // Device names, whatever the extension after them.
  std::string stem = out.substr(0, out.find('.'));
  // Only this copy is upper-cased, for the comparison; `out` keeps its case.
  for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  static constexpr std::array<std::string_view, 4> devices = {"CON", "PRN", "AUX", "NUL"};
  const bool numbered = stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
                        stem[3] <= '9';
  // The underscore goes before the first dot, since the device name is what has to change:
  // "nul.tar.gz" becomes "nul_.tar.gz". This makes the name one byte longer, which matters if it
  // was already fitted to a limit.
  if (numbered || std::find(devices.begin(), devices.end(), stem) != devices.end()) out.insert(stem.size(), "_");
  return out;
}

}  // namespace engine::exports
