// Catalog store: the named files of one library folder, as the catalog
// journal sees them.
//
// The journal reads "catalog.snap" and "catalog.log" whole, replaces them
// atomically (a temporary "<name>.tmp" beside the target, data sync, rename,
// folder sync), appends to the log with one write and one sync, and cuts a
// failed append off again. FsStore keeps the file it last appended to open
// between calls. A background_writer is a second, independent store over the
// same folder for the snapshot thread.
//
// For the names it is asked to guard (the journal's files), the store knows
// which file it last read, wrote or appended to there, its length, its
// first and last bytes (and the checksum of a small one's bytes). A file another
// program moved or copied over one of them (a sync tool, a backup
// restored), or its own file with other bytes (copied over in place, cut
// short), is never appended to, cut or replaced: those calls, and
// check_unchanged, answer with a `replaced` error until the caller forgets
// the name. Another file with exactly the bytes the store left there (a
// sync tool delivering the same file again) is taken in its place.
//
//   auto store = std::make_unique<catalog::store::FsStore>(library_folder);
//   if (auto r = store->append("catalog.log", line); !r) report(r.error().message());
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>

#include "catalog/io.hpp"
#include "catalog/safe_file.hpp"

namespace catalog::internal {
class File;
}

namespace catalog::store {

// ReadPace: how far the readers of a text have got, for the thread that
// brings the text in from storage ahead of them: it stays within a bounded
// distance of them, so that on a page cache short of room what it brought
// in is not dropped again before it is read.
class ReadPace {
 public:
  // reached: the readers are at `offset` (the furthest told counts);
  // npos: they no longer say, and the text may be brought in freely.
  void reached(std::size_t offset);
  // wait_until_near: waits until `offset` is less than `ahead` past the
  // readers; false when `stop` was asked first.
  bool wait_until_near(std::size_t offset, std::size_t ahead, const std::stop_token& stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any moved_;
  std::size_t at_ = 0;
};

// FileText: the bytes of a whole file, held in memory or mapped from the
// file (read-only; a mapping is let go with the object).
class FileText {
 public:
  FileText() = default;
  explicit FileText(std::string bytes) : bytes_(std::move(bytes)) {}
  FileText(void* mapped, std::size_t size) : mapped_(mapped), size_(size) {}
  FileText(FileText&& other) noexcept;
  FileText& operator=(FileText&& other) noexcept;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText();

  std::string_view view() const {
    return mapped_ ? std::string_view(static_cast<const char*>(mapped_), size_) : std::string_view(bytes_);
  }

  // read_ahead: `reader` takes the mapped file in ahead of its readers, at
  // the pace `pace` gives; it is stopped and waited for before the mapping
  // goes.
  void read_ahead(std::jthread reader, std::shared_ptr<ReadPace> pace) {
    reader_ = std::move(reader);
    pace_ = std::move(pace);
  }
  // reached: the text's readers are at `offset` (see ReadPace).
  void reached(std::size_t offset) {
    if (pace_) pace_->reached(offset);
  }

 private:
  void release();

  std::string bytes_;
  void* mapped_ = nullptr;
  std::size_t size_ = 0;
  std::jthread reader_;
  std::shared_ptr<ReadPace> pace_;
};

// temp_of: the name a replacement of the file `name` is written under
// beside it before its rename ("<name>.tmp"); the rename keeps the file.
std::string temp_of(std::string_view name);

class Store {
 public:
  virtual ~Store() = default;
  // read: the whole file, or nothing when it does not exist.
  [[nodiscard]] virtual IoResult<std::optional<std::string>> read(std::string_view name) const = 0;
  // read_text: read() for a file that is only ever replaced whole, never
  // changed in place: a large one may be mapped rather than copied.
  [[nodiscard]] virtual IoResult<std::optional<FileText>> read_text(std::string_view name) const {
    auto bytes = read(name);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<FileText>();
    return std::optional<FileText>(FileText(std::move(**bytes)));
  }
  // write_atomic: replaces the file with `bytes`, durably.
  [[nodiscard]] virtual IoResult<> write_atomic(std::string_view name, std::string_view bytes) = 0;
  // write_atomic_with: replaces the file with what `content` writes, through
  // a 1 MiB buffer; returns the number of bytes written.
  [[nodiscard]] virtual IoResult<std::uint64_t> write_atomic_with(std::string_view name, const ContentFn& content) = 0;
  // append: adds the bytes at the end of the file (created when missing)
  // and syncs it.
  [[nodiscard]] virtual IoResult<> append(std::string_view name, std::string_view bytes) = 0;
  // truncate: sets the length of an existing file; a missing file is left
  // missing.
  [[nodiscard]] virtual IoResult<> truncate(std::string_view name, std::uint64_t length) = 0;
  // guard: from now on the store keeps track of the file under `name`
  // (which file it last read, wrote or appended to there).
  virtual void guard(std::string_view /*name*/) {}
  // check_unchanged: a guarded `name` still holds the file this store
  // last read, wrote or appended to (a `replaced` error when another file
  // took its name or it is gone); other names pass.
  [[nodiscard]] virtual IoResult<> check_unchanged(std::string_view /*name*/) const { return {}; }
  // glance: check_unchanged from what the file system tells of the file
  // (and its first and last bytes), as a window's frame may ask: another file of
  // the known one's length, which only all its bytes could tell apart,
  // passes until a check_unchanged (of this store or one of its writers)
  // has compared them, and fails once one found them other.
  [[nodiscard]] virtual IoResult<> glance(std::string_view name) const { return check_unchanged(name); }
  // forget: `name` is taken as whatever lies there from now on (the file
  // that replaced it may then be replaced in turn).
  virtual void forget(std::string_view /*name*/) {}
  // peek: up to `limit` of the file's first bytes (nothing when it does not
  // exist), read without taking the file for the one the store knows.
  [[nodiscard]] virtual IoResult<std::optional<std::string>> peek(std::string_view name, std::uint64_t limit) const {
    auto bytes = read(name);
    if (bytes && *bytes && (*bytes)->size() > limit) (*bytes)->resize(static_cast<std::size_t>(limit));
    return bytes;
  }
  // FolderId: which folder the store's location is (a copy of it elsewhere
  // is another); folder_id: none when the store has no folder.
  struct FolderId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
  };
  virtual std::optional<FolderId> folder_id() const { return std::nullopt; }
  // folder_path: the store's folder as a path, none when it has no folder.
  virtual std::optional<std::filesystem::path> folder_path() const { return std::nullopt; }
  // size_of: the length of the file under `name`, if it can be told.
  virtual std::optional<std::uint64_t> size_of(std::string_view /*name*/) const { return std::nullopt; }
  // describe: the store's location, for messages.
  virtual std::string describe() const = 0;
  // background_writer: a new, independent store over the same location for
  // another thread, or nullptr when the store has none.
  virtual std::unique_ptr<Store> background_writer() const = 0;
};

class FsStore final : public Store {
 public:
  explicit FsStore(std::filesystem::path folder);
  ~FsStore() override;
  FsStore(const FsStore&) = delete;
  FsStore& operator=(const FsStore&) = delete;

  [[nodiscard]] IoResult<std::optional<std::string>> read(std::string_view name) const override;
  [[nodiscard]] IoResult<std::optional<FileText>> read_text(std::string_view name) const override;
  [[nodiscard]] IoResult<> write_atomic(std::string_view name, std::string_view bytes) override;
  [[nodiscard]] IoResult<std::uint64_t> write_atomic_with(std::string_view name, const ContentFn& content) override;
  [[nodiscard]] IoResult<> append(std::string_view name, std::string_view bytes) override;
  [[nodiscard]] IoResult<> truncate(std::string_view name, std::uint64_t length) override;
  void guard(std::string_view name) override;
  [[nodiscard]] IoResult<> check_unchanged(std::string_view name) const override;
  [[nodiscard]] IoResult<> glance(std::string_view name) const override;
  void forget(std::string_view name) override;
  [[nodiscard]] IoResult<std::optional<std::string>> peek(std::string_view name, std::uint64_t limit) const override;
  std::optional<FolderId> folder_id() const override;
  std::optional<std::filesystem::path> folder_path() const override { return folder_; }
  std::optional<std::uint64_t> size_of(std::string_view name) const override;
  std::string describe() const override;
  std::unique_ptr<Store> background_writer() const override;
  // read_range: up to `n` of the file's bytes from `offset` on (fewer at
  // its end; nothing when it does not exist), read without taking the
  // file for the one the store knows.
  [[nodiscard]] IoResult<std::optional<std::string>> read_range(std::string_view name, std::uint64_t offset,
                                                                std::uint64_t n) const;
  // bytes_read: what the program's stores have read of their files since
  // it started (a mapped file counted whole), for the tests and benchmarks
  // that check what an opening reads.
  static std::uint64_t bytes_read();

  const std::filesystem::path& folder() const { return folder_; }
  // FileId: which file a name stands for.
  struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
  };
  // sync_dir: syncs a folder; failures are ignored.
  static void sync_dir(const std::filesystem::path& folder);

 private:
  std::filesystem::path path_of(std::string_view name) const;
  void close_handle_for(std::string_view name);
  // look_at: check_unchanged's finding (glance's without `compare`),
  // told or not; see_whether: told when no rename overlapped it.
  IoResult<> look_at(std::string_view name, bool compare) const;
  IoResult<> see_whether(std::string_view name, bool compare) const;
  // rename_in: the finished temporary file (of identity `id`, `size`
  // bytes beginning with `head` and ending with `tail`) takes `name`.
  IoResult<> rename_in(std::string_view name, const std::filesystem::path& temp, const std::optional<FileId>& id,
                       std::uint64_t size, std::string head, std::optional<std::uint32_t> crc, std::string tail);

  struct Known;

  std::filesystem::path folder_;
  // private_: the folder is its owner's alone while the store is open (the
  // safe writes make their files in it 0600 too).
  safe_file::PrivateFolder private_;
  std::string append_name_;
  std::unique_ptr<internal::File> append_file_;
  // known_: the files of each name this store and its background writers
  // last saw there (two for a moment while a replacement is renamed in).
  std::shared_ptr<Known> known_;
};

}  // namespace catalog::store
