// Installed font files: found by file name in the system's font folders and
// mapped read-only for the rest of the process, so that a face's pages are
// read from disk only when a glyph needs them.
//
// The program carries only the interface's default face; every fallback
// face (DejaVu, Noto, BIZ UD) comes from the Debian package that installs
// it, looked for first where that package puts it and then anywhere below
// the font folders. A file that is not there is written to the log once and
// its face is simply left out: its characters fall back as a missing glyph
// would.
//
//   auto arabic = base::font_files::open("NotoSansArabic-Regular.ttf", "truetype/noto");
//   if (arabic) faces.push_back(arabic->bytes);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::font_files {

// FontFileError: a font file that is not installed, or that is there but
// cannot be read.
class FontFileError {
 public:
  enum class Kind : std::uint8_t { NotFound, Unreadable };

  static FontFileError not_found(std::string file_name, std::vector<std::filesystem::path> folders) {
    return FontFileError(Kind::NotFound, std::move(file_name), std::move(folders), {});
  }
  static FontFileError unreadable(std::string path, std::string detail) {
    return FontFileError(Kind::Unreadable, std::move(path), {}, std::move(detail));
  }

  Kind kind() const { return kind_; }
  // file: the file name looked for (NotFound) or the path found (Unreadable).
  const std::string& file() const { return file_; }
  // message: "font file {name} not found in {folder}, {folder}…" (or "… not
  // found: no font folders to search") or "font file {path} cannot be read:
  // {detail}".
  std::string message() const;
  bool operator==(const FontFileError&) const = default;

 private:
  FontFileError(Kind kind, std::string file, std::vector<std::filesystem::path> folders, std::string detail)
      : kind_(kind), file_(std::move(file)), folders_(std::move(folders)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string file_;
  std::vector<std::filesystem::path> folders_;
  std::string detail_;
};

// FontFile: an installed font file, mapped: where it was found and its
// bytes (valid until the process ends).
struct FontFile {
  std::filesystem::path path;
  std::span<const std::uint8_t> bytes;
};

// kFoldersVariable: the environment variable whose folders (separated by
// ':') replace the whole search list; set but empty, no folder is searched.
// For tests, and for running the program against other fonts.
inline constexpr const char* kFoldersVariable = "OMBREVALIS_FONT_DIRS";

// search_folders: where font files are looked for, in order:
// $XDG_DATA_HOME/fonts (~/.local/share/fonts when unset), ~/.fonts, then
// "fonts" in each of $XDG_DATA_DIRS (/usr/local/share:/usr/share when
// unset). Relative entries are ignored, as the XDG rules say. When
// OMBREVALIS_FONT_DIRS is set, its folders instead.
std::vector<std::filesystem::path> search_folders();

// find_file: the file called `file_name` in `folders`: first at
// {folder}/{package_dir}/{file_name} in each folder (where Debian's package
// installs it, e.g. "truetype/noto"; empty for none), then anywhere below
// each folder in turn (directory links are not followed). None when no
// folder has it.
[[nodiscard]] std::optional<std::filesystem::path> find_file(std::string_view file_name, std::string_view package_dir,
                                                             std::span<const std::filesystem::path> folders);

// open: the installed font file `file_name`, found in search_folders() and
// mapped read-only for the life of the process. The answer is kept for each
// file name and list of folders, so a file is searched for and mapped once;
// the first failure is written to the log (warning, target
// "base::font_files", naming the file), later asks return the same error
// quietly. Safe from any thread.
[[nodiscard]] std::expected<FontFile, FontFileError> open(std::string_view file_name, std::string_view package_dir);

}  // namespace base::font_files
