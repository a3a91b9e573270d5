// Writing exported files: the writer every export and the user interface's
// background writes go through. A file is written whole under a temporary
// name and renamed into place, so a reader never sees half a file.
//
//   if (auto r = engine::exports::write_file(path, bytes); !r) report(r.error());
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace engine::exports {

// write_with creates the missing parent folders and replaces the file at
// `path` with `bytes` (synced to disk when `sync` is set). Errors are
// "{folder or file}: {system error}".
[[nodiscard]] std::expected<void, std::string> write_with(const std::string& path, std::span<const std::uint8_t> bytes,
                                                          bool sync);
// write_file: write_with without syncing; safe to call from any thread.
[[nodiscard]] std::expected<void, std::string> write_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace engine::exports
