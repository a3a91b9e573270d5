// Folder keys and paths: the one canonical text of a folder path, and the
// containment tests built on it.
//
// split_path cuts a path into its root ("" for a plain path, "c:" for a
// drive, "//server/share" for a network share) and its components, with
// "\" read as "/", extended-length prefixes ("\\?\", "\\.\", "\\?\UNC\")
// removed, and empty, "." and ".." pieces resolved. The folder key joins
// them: "/Users/ann/Pictures", "/", "c:/Photos/2022", "c:/", "//nas/share/a".
// Only the drive letter is folded to lower case; keys compare byte for byte.
#pragma once

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalog::query {

struct SplitPath {
  std::string root;
  std::vector<std::string> parts;
  bool absolute = false;
  bool operator==(const SplitPath&) const = default;
};

// split_path: root, components and the absolute flag of `path`; the drive
// letter is lower-cased when `lower_drive` is set.
SplitPath split_path(std::string_view path, bool lower_drive);

// folder_key: the canonical key of a folder path (empty for an empty or
// "."-only relative path).
std::string folder_key(std::string_view path);

// key_within: `key` is `root` or lies below it (both already keys; trailing
// "/" ignored; an empty root holds nothing).
bool key_within(std::string_view key, std::string_view root);

// folder_within: key_within on the keys of two raw paths.
bool folder_within(std::string_view path, std::string_view root);

// folder_rest: the components of `path` below `root` (letter case as written),
// or nothing when the path is not at or below the root.
std::optional<std::vector<std::string>> folder_rest(std::string_view path, std::string_view root);

// cmp_name: compares the full Unicode lower-case forms by code point.
std::strong_ordering cmp_name(std::string_view a, std::string_view b);
// NamePrefix: the first bytes of a key whose byte order is cmp_name's: two
// names whose prefixes differ compare as their prefixes do (a sort compares
// them, and only names of equal prefixes in full).
using NamePrefix = std::array<unsigned char, 16>;
NamePrefix name_prefix(std::string_view name);

}  // namespace catalog::query
