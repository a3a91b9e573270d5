// Small file helpers of the sidecar code: whole-file reads with a size
// limit, UTF-8 checks, exclusive creation of backup copies, and the
// replacement of a sidecar that tells what another program wrote there
// meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/io.hpp"
#include "catalog/safe_file.hpp"

namespace engine::internal {

// read_bytes: the whole file, opened as catalog::safe_file::open_read opens
// a file beside a photo (never through another user's link in a folder
// others can write: that error names the link). A missing file gives the
// not-found kind; a file larger than `limit` gives the invalid-input error
// "{size} bytes is too large to read".
[[nodiscard]] catalog::IoResult<std::string> read_bytes(const std::filesystem::path& path, std::uintmax_t limit);
// read_opened: read_bytes of a file open_read opened.
[[nodiscard]] catalog::IoResult<std::string> read_opened(const catalog::safe_file::ReadFile& file, std::uintmax_t limit);
// read_bytes_in: read_bytes of the file `name` of an open folder.
[[nodiscard]] catalog::IoResult<std::string> read_bytes_in(const catalog::safe_file::Folder& folder,
                                                           std::string_view name, std::uintmax_t limit);

// utf8_error: none for well-formed UTF-8, else "invalid UTF-8 at byte {n}".
std::optional<std::string> utf8_error(std::string_view bytes);

// create_new_in: writes `bytes` into the file `name` of an open folder,
// which must not exist yet (created exclusively, never through a link,
// flushed to disk, closed). An existing name gives the already-exists
// kind. `mode`: its permission bits before the umask.
[[nodiscard]] catalog::IoResult<> create_new_in(const catalog::safe_file::Folder& folder, const std::string& name,
                                                std::string_view bytes, mode_t mode);

// Replaced: what replace_if_unchanged did. `done`: the new bytes are in
// place of the file that was expected there. Otherwise another program
// wrote the file meanwhile and it was left as that program wrote it:
// `found` is what it holds (none: the file is gone).
struct Replaced {
  bool done = false;
  std::optional<std::string> found;
};

// replace_if_unchanged: `target` replaced with `bytes`, durably, while it
// holds `expected` (none: while there is no file). The new file, synced,
// takes the old one's place in one step (an exchange of the two names; a
// new name is claimed without replacing anything), and what came out is
// compared with `expected`: a file another program put there between the
// read and the replacement is given its place back at once and returned,
// never lost unseen. Where the file system cannot exchange names, the
// file is compared just before an ordinary rename. A new file is made with
// `mode` (before the umask); a replaced one keeps its own bits, less those
// `mode` does not give (catalog::safe_file::kept_mode).
[[nodiscard]] catalog::IoResult<Replaced> replace_if_unchanged(const std::filesystem::path& target,
                                                               std::string_view bytes,
                                                               const std::optional<std::string>& expected,
                                                               std::uintmax_t limit, mode_t mode = 0666);

}  // namespace engine::internal
