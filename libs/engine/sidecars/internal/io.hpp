// Small file helpers of the sidecar code: whole-file reads with a size
// limit, UTF-8 checks and exclusive creation of backup copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/io.hpp"

namespace engine::internal {

// read_bytes: the whole file. A missing file gives the not-found kind; a
// file larger than `limit` gives the invalid-input error "{size} bytes is
// too large to read".
[[nodiscard]] catalog::IoResult<std::string> read_bytes(const std::filesystem::path& path, std::uintmax_t limit);

// utf8_error: none for well-formed UTF-8, else "invalid UTF-8 at byte {n}".
std::optional<std::string> utf8_error(std::string_view bytes);

// create_new: writes `bytes` into a file that must not exist yet (created
// exclusively, flushed to disk, closed). An existing file gives the
// already-exists kind.
[[nodiscard]] catalog::IoResult<> create_new(const std::filesystem::path& path, std::string_view bytes);

}  // namespace engine::internal
