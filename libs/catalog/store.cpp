#include "catalog/store.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <utility>

#include "catalog/internal/fs.hpp"

namespace catalog::store {

namespace fs = std::filesystem;
using internal::File;

namespace {

constexpr std::size_t kBuffer = 1 << 20;

std::string temp_of(std::string_view name) { return std::string(name) + ".tmp"; }

}  // namespace

FsStore::FsStore(fs::path folder) : folder_(std::move(folder)) {}

FsStore::~FsStore() = default;

fs::path FsStore::path_of(std::string_view name) const { return folder_ / fs::path(std::string(name)); }

void FsStore::close_handle_for(std::string_view name) {
  if (append_file_ && append_name_ == name) {
    append_file_.reset();
    append_name_.clear();
  }
}

IoResult<std::optional<std::string>> FsStore::read(std::string_view name) const {
  return internal::read_file(path_of(name));
}

FileText::FileText(FileText&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FileText& FileText::operator=(FileText&& other) noexcept {
  if (this != &other) {
    if (mapped_) ::munmap(mapped_, size_);
    bytes_ = std::move(other.bytes_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileText::~FileText() {
  if (mapped_) ::munmap(mapped_, size_);
}

IoResult<std::optional<FileText>> FsStore::read_text(std::string_view name) const {
  // Files this large are mapped with their pages set up at once: copying
  // them into fresh memory costs a page fault for every page of it.
  constexpr std::uint64_t kMapFrom = 8 << 20;
  const fs::path path = path_of(name);
  auto file = File::open(path, O_RDONLY);
  if (!file) {
    if (file.error().kind() == IoError::Kind::not_found) return std::optional<FileText>();
    return std::unexpected(file.error());
  }
  if (auto size = file->size(); size && *size >= kMapFrom && *size < (std::uint64_t{1} << 40)) {
    void* at = ::mmap(nullptr, static_cast<std::size_t>(*size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, file->fd(), 0);
    if (at != MAP_FAILED) return std::optional<FileText>(FileText(at, static_cast<std::size_t>(*size)));
  }
  auto bytes = internal::read_all(*file);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<FileText>(FileText(std::move(*bytes)));
}

IoResult<> FsStore::write_atomic(std::string_view name, std::string_view bytes) {
  close_handle_for(name);
  const fs::path temp = path_of(temp_of(name));
  auto file = File::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->write_all(bytes); !r) return r;
  if (auto r = file->sync(); !r) return r;
  if (auto r = file->close(); !r) return r;
  if (auto r = internal::rename_file(temp, path_of(name)); !r) return r;
  sync_dir(folder_);
  return {};
}

IoResult<std::uint64_t> FsStore::write_atomic_with(std::string_view name, const ContentFn& content) {
  close_handle_for(name);
  const fs::path temp = path_of(temp_of(name));
  auto file = File::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return std::unexpected(file.error());
  auto failed = [&](IoError e) -> std::unexpected<IoError> {
    *file = File();
    internal::remove_quietly(temp);
    return std::unexpected(std::move(e));
  };
  internal::FileWriter raw(*file);
  BufferedWriter counter(raw, kBuffer);
  if (auto r = content(counter); !r) return failed(r.error());
  if (auto r = counter.flush(); !r) return failed(r.error());
  if (auto r = file->sync(); !r) return failed(r.error());
  if (auto r = file->close(); !r) return failed(r.error());
  if (auto r = internal::rename_file(temp, path_of(name)); !r) return std::unexpected(r.error());
  sync_dir(folder_);
  return counter.count();
}

IoResult<> FsStore::append(std::string_view name, std::string_view bytes) {
  if (!append_file_ || append_name_ != name) {
    const fs::path path = path_of(name);
    const bool existed = internal::exists(path);
    auto file = File::open(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (!file) return std::unexpected(file.error());
    // A new file's name is durable only once its folder is synced.
    if (!existed) sync_dir(folder_);
    append_file_ = std::make_unique<File>(std::move(*file));
    append_name_ = std::string(name);
  }
  auto r = append_file_->write_all(bytes);
  if (r) r = append_file_->sync();
  if (!r) {
    append_file_.reset();
    append_name_.clear();
  }
  return r;
}

IoResult<> FsStore::truncate(std::string_view name, std::uint64_t length) {
  close_handle_for(name);
  auto file = File::open(path_of(name), O_WRONLY);
  if (!file) {
    if (file.error().kind() == IoError::Kind::not_found) return {};
    return std::unexpected(file.error());
  }
  auto r = file->truncate(length);
  if (r) r = file->sync();
  auto closed = file->close();
  if (!r) return r;
  return closed;
}

std::string FsStore::describe() const { return folder_.string(); }

std::unique_ptr<Store> FsStore::background_writer() const { return std::make_unique<FsStore>(folder_); }

void FsStore::sync_dir(const fs::path& folder) { internal::sync_dir(folder); }

}  // namespace catalog::store
