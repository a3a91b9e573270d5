#include "engine/exporting/write.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "catalog/safe_file.hpp"

namespace engine::exports {

std::expected<void, std::string> write_with(const std::string& path, std::span<const std::uint8_t> bytes, bool sync) {
  const std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(target.parent_path().string() + ": " + ec.message());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A kill while writing leaves a temporary file the next start sweeps.
  const auto writing = catalog::safe_file::mark_unfinished(target.has_parent_path() ? target.parent_path() : ".");
  auto written = sync ? catalog::safe_file::write_atomic(target, text)
                      : catalog::safe_file::write_atomic_nosync(target, text);
  if (!written) return std::unexpected(path + ": " + written.error().message());
  return {};
}

std::expected<void, std::string> write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  return write_with(path, bytes, false);
}

}  // namespace engine::exports
