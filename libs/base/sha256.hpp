// SHA-256 of files and bytes, as 64 lower-case hexadecimal digits. The one
// file-digest routine of the program: the downloads check every model file
// with it, and the model libraries wrap it.
//
//   auto digest = base::sha256_file(path);  // or "{path}: {system error}"
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// sha256_file reads the file in pieces of 1 MiB.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);
std::string sha256_hex(std::string_view bytes);

}  // namespace base
