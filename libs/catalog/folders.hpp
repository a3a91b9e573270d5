// Folder records, volume placement and the folder tree's nodes.
//
// A folder may carry a colour label, kept in the catalog as a FolderRecord
// under the folder's key (paths.hpp). place() finds the volume a folder lies
// on (the startup disk "/", /Volumes/<name>, /media/<user>/<name>,
// /run/media/<user>/<name>, /mnt/<name>, /net/<host>, a gvfs mount, a drive
// C:, a share //server/share) and the folder names below its top folder.
// The tree itself is built by Catalog::folder_tree from these steps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/labels.hpp"

namespace catalog::model {
struct Photo;
}

namespace catalog::folders {

struct FolderRecord {
  std::optional<model::ColorLabel> label;
  bool operator==(const FolderRecord&) const = default;
};

// Folders more than this many levels below their volume's top count as
// their ancestor at this level.
inline constexpr std::size_t kMaxParts = 64;

// Placed: a folder's volume (top folder and display name) and the folder
// names from there down.
struct Placed {
  std::string root;
  std::string name;
  std::vector<std::string> parts;
  bool operator==(const Placed&) const = default;
};

std::optional<Placed> place(std::string_view folder);

// record_key: the folder key of an absolute path; nothing for a relative one.
std::optional<std::string> record_key(std::string_view path);

// folder_label: the last two names of a path joined by "/" ("Pictures/2024"),
// the only name, or the path itself when it has none.
std::string folder_label(std::string_view path);

// is_disk_root: the path is itself the top folder of a volume.
bool is_disk_root(std::string_view path);
// is_startup_disk: the path is "/" (or places as it, with no parts).
bool is_startup_disk(std::string_view path);
// volume_of: the folder key of the top folder of the volume holding the
// photo's file; nothing for a demo photo or a path that cannot be placed.
std::optional<std::string> volume_of(const model::Photo& photo);
// mount_name: "photos on nas" for a gvfs folder
// "smb-share:server=nas,share=photos"; other names unchanged.
std::string mount_name(std::string_view name);

// folder_of_path: the folder text of a file path (before its last "/" or
// "\"; that separator alone when it is the first character); nothing for a
// path without separator.
std::optional<std::string_view> folder_of_path(std::string_view path);

// FolderNode: one node of the folder tree.
struct FolderNode {
  std::string name;
  std::string path;
  std::uint64_t count = 0;  // photos here and below
  std::uint64_t own = 0;    // photos directly here
  bool volume = false;
  bool selectable = true;
  std::optional<model::ColorLabel> label;
  std::vector<FolderNode> children;
  bool operator==(const FolderNode&) const = default;
};

// Level: working record of the tree build, one per folder key.
struct Level {
  std::string name;
  std::string path;
  std::vector<std::string> children;  // child keys, first appearance first
  std::uint64_t own = 0;
  bool volume = false;
};

// build: the node of `key` with its subtree; nothing when no level has it.
std::optional<FolderNode> build(const std::string& key, const std::map<std::string, Level>& levels,
                                const std::map<std::string, FolderRecord>& records);
// sort: stable, by the names' lower-case forms, then by the names.
void sort(std::vector<FolderNode>& nodes);
// mark_selectable: volumes except "/" are selectable; other folders unless a
// volume root of `other_roots` lies at or inside them.
void mark_selectable(std::vector<FolderNode>& nodes, const std::vector<std::string>& other_roots);

}  // namespace catalog::folders
