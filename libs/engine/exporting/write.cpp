#include "engine/exporting/write.hpp"

#include <filesystem>
#include <string_view>

#include "catalog/safe_file.hpp"

namespace engine::exports {

Written write_with(const std::string& path, std::span<const std::uint8_t> bytes, bool sync, mode_t mode,
                   bool make_folders) {
  namespace safe = catalog::safe_file;
  const std::filesystem::path target(path);
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(path + ": " + path + " is not a file path");
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  auto folder = safe::Folder::open_named(parent, make_folders);
  if (!folder) return std::unexpected(folder.error().message());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A kill while writing leaves a temporary file the next start sweeps.
  const auto writing = safe::mark_unfinished(folder->path());
  auto written = safe::replace_in(*folder, name.string(), sync, [text](catalog::ByteWriter& out) { return out.write(text); },
                                  mode);
  if (!written) return std::unexpected(path + ": " + written.error().message());
  return (*folder / name.string()).string();
}

Written write_text(const std::string& path, std::string_view text, bool make_folders) {
  return write_with(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true, 0666, make_folders);
}

Written write_file(const std::string& path, std::span<const std::uint8_t> bytes) { return write_with(path, bytes, false); }

}  // namespace engine::exports
