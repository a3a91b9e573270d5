// FakeFs: an in-memory file system behind MoveFs for tests of the move
// logic: optionally case-insensitive (one file under any letter case, its
// name kept as created), folders on different devices, dangling links, and
// failures injected at chosen calls of the changing operations (rename,
// copy, remove), counted from 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/importing/sources.hpp"
#include "engine/files/move_fs.hpp"
#include "engine/files/rename_template.hpp"

namespace engine::testing {

// Files live in one map under a key made from the normalised path, while each File keeps the
// spelling it was created with; that split lets one file answer to several letter cases. Rename,
// copy and remove each write the log first, then ask injected(), and only then look at or change
// the map, so an injected failure is logged and leaves the files as they were. Folders are not
// stored; they exist only as parts of file paths.
class FakeFs : public rename::MoveFs {
 public:
  struct File {
    std::string spelling;  // the full path as created
    std::string content;
    // Stands for the file's identity in same_file. A rename on one device keeps it; a copy or a
    // move to another device gets a new one.
    std::uint64_t inode = 0;
    bool dangling = false;  // a symbolic link to nothing
  };

  // Set this before the first put: keys are formed when a file is stored and are not rebuilt
  // afterwards.
  bool case_insensitive = false;
  // devices: folder prefixes (path texts) that lie on devices of their own.
  std::vector<std::string> devices;
  // fail_at: indexes of the changing calls that fail.
  std::set<std::size_t> fail_at;
  // Counts the calls that fail as well as those that succeed.
  std::size_t calls = 0;
  // log: every changing call, "rename a b", "copy a b", "remove a".
  std::vector<std::string> log;

  // Test setup, not an operation under test: it replaces whatever is there and is neither logged
  // nor counted.
  void put(const std::string& path, const std::string& content) {
    files_[key(path)] = File{norm(path), content, ++inode_, false};
  }
  void put_link(const std::string& path) { files_[key(path)] = File{norm(path), {}, ++inode_, true}; }
  // listing: every file's spelling and content.
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> out;
    for (const auto& [k, f] : files_) out[f.spelling] = f.dangling ? "<link>" : f.content;
    return out;
  }
  std::optional<std::string> content(const std::string& path) const {
    auto it = files_.find(key(path));
    if (it == files_.end()) return std::nullopt;
    return it->second.content;
  }

  bool exists(const std::filesystem::path& p) override { return files_.contains(key(p)); }
  bool is_file(const std::filesystem::path& p) override {
    auto it = files_.find(key(p));
    return it != files_.end() && !it->second.dangling;
  }
  bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (rename::same_path(a, b)) return true;
    auto ia = files_.find(key(a));
    auto ib = files_.find(key(b));
    // Two different dangling links never match, just as stat fails on them in RealFs.
    return ia != files_.end() && ib != files_.end() && !ia->second.dangling && ia->second.inode == ib->second.inode;
  }
  rename::IoResult<> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    log.push_back("rename " + from.string() + " " + to.string());
    if (auto f = injected()) return std::unexpected(*f);
    // Ignoring case, "/p/a.jpg" and "/p/A.jpg" share a key, so a rename that changes only letter
    // case is refused here.
    if (exists(to)) return std::unexpected(rename::already_exists(to));
    auto it = files_.find(key(from));
    if (it == files_.end()) return std::unexpected(rename::IoError::from_errno(ENOENT));
    File f = it->second;
    files_.erase(it);
    f.spelling = norm(to);
    // A move between devices is really a copy, so the file gets a new identity.
    if (device(from) != device(to)) f.inode = ++inode_;
    files_[key(to)] = std::move(f);
    return {};
  }
  rename::IoResult<> copy_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    log.push_back("copy " + from.string() + " " + to.string());
    if (auto f = injected()) return std::unexpected(*f);
    auto it = files_.find(key(from));
    if (it == files_.end() || it->second.dangling) return std::unexpected(rename::IoError::from_errno(ENOENT));
    if (exists(to)) return std::unexpected(rename::IoError::from_errno(EEXIST));
    files_[key(to)] = File{norm(to), it->second.content, ++inode_, false};
    return {};
  }
  rename::IoResult<> remove_file(const std::filesystem::path& p) override {
    log.push_back("remove " + p.string());
    if (auto f = injected()) return std::unexpected(*f);
    if (files_.erase(key(p)) == 0) return std::unexpected(rename::IoError::from_errno(ENOENT));
    return {};
  }
  std::optional<std::string> stem_sibling(const std::filesystem::path& p) override {
    // The folder is compared by key and so may ignore case; the stem and the file's own name are
    // compared exactly.
    const std::string folder = key(p.parent_path());
    const std::string own = p.filename().string();
    const auto stem = rename::split_name(own).first;
    for (const auto& [k, f] : files_) {
      std::filesystem::path fp(f.spelling);
      const std::string name = fp.filename().string();
      if (key(fp.parent_path()) != folder || name == own || f.dangling) continue;
      if (rename::split_name(name).first == stem && import::is_supported(fp)) return name;
    }
    return std::nullopt;
  }
  bool listed(const std::filesystem::path& p) override {
    auto it = files_.find(key(p));
    // With case ignored, a stored "IMG_1.xmp" exists as "IMG_1.XMP" but is listed only under the
    // first spelling.
    return it != files_.end() && std::filesystem::path(it->second.spelling).filename() == p.filename();
  }
  rename::IoResult<rename::PacketVersion> packet_version(const std::filesystem::path& p) override {
    auto it = files_.find(key(p));
    if (it == files_.end() || it->second.dangling) return std::unexpected(rename::IoError::from_errno(ENOENT));
    return rename::PacketVersion{preview::hash::hash_bytes(it->second.content), it->second.content.size()};
  }

 private:
  // "a//b/./c/" becomes "/a/b/c". A relative path gets a leading slash as well, so relative and
  // absolute spellings name the same file here.
  static std::string norm(const std::filesystem::path& p) {
    std::string out;
    for (const auto& part : p) {
      const std::string s = part.string();
      if (s.empty() || s == "." || s == "/") continue;
      out += "/" + s;
    }
    return out.empty() ? "/" : out;
  }
  std::string key(const std::filesystem::path& p) const {
    std::string k = norm(p);
    if (case_insensitive) {
      for (auto& c : k) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return k;
  }
  std::size_t device(const std::filesystem::path& p) const {
    const std::string k = norm(p);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // The added slash keeps "/card" from claiming "/card2/x.jpg". Entries must be written as
      // norm writes paths, with a leading slash and none at the end, and the first match decides;
      // 0 is the common device.
      if (k.rfind(devices[i] + "/", 0) == 0) return i + 1;
    }
    return 0;
  }
  std::optional<rename::IoError> injected() {
    // Each changing operation must call this exactly once, or the indexes shift. With fail_at
    // holding 2, the first call passes and the second fails.
    if (fail_at.contains(++calls)) return rename::IoError(rename::IoError::Kind::other, "injected failure");
    return std::nullopt;
  }

  std::map<std::string, File> files_;
  std::uint64_t inode_ = 0;
};

}  // namespace engine::testing
