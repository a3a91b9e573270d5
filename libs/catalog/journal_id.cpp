/*
 * Keeps the catalog.id file in step with the journal and tells a moved library from a copied one.
 * The text is built from the journal's present state and written only when it differs from the
 * last text known to be on disk. A background write runs on its own thread, one at a time, and its
 * result enters the journal's state only when take_note collects it. After appends, note_if_grown
 * spaces the writes out, and renote_ marks a note still owed.
 */
#include "catalog/journal.hpp"
#include "catalog/internal/journal_parts.hpp"

#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "catalog/internal/log.hpp"
#include "catalog/json_forms.hpp"

namespace catalog::journal {

// catalog.id: the library's id, the folder it was written in and what the
// log held when it was last noted.

const json::Record<FolderMark>& json_describe(json::tag<FolderMark>) {
  static const auto r =
      json::Record<FolderMark>("FolderMark").field("dev", &FolderMark::dev).field("ino", &FolderMark::ino);
  return r;
}

const json::Record<IdFile>& json_describe(json::tag<IdFile>) {
  static const auto r = json::Record<IdFile>("IdFile")
                            .field("library", &IdFile::library)
                            .field("snapshot", &IdFile::snapshot, json::skip_if_none)
                            .field("log_bytes", &IdFile::log_bytes, json::skip_if_none)
                            .field("last", &IdFile::last, json::skip_if_none)
                            .field("folder", &IdFile::folder, json::skip_if_none)
                            .field("path", &IdFile::path, json::skip_if_none)
                            .field("own_stopped", &IdFile::own_stopped, json::skip_if_none);
  return r;
}

std::optional<FolderMark> mark_of(const std::optional<store::Store::FolderId>& id) {
  if (!id) return std::nullopt;
  return FolderMark{id->dev, id->ino};
}

// Shared by the writing thread and the journal. The error may be read only once done is set or the
// thread is joined.
struct Noting::Outcome {
  std::atomic<bool> done{false};
  std::optional<IoError> error;
};

// A file that is absent or can't be read gives nothing without a warning; only text that doesn't
// parse or has an empty library id is logged, unless quiet.
std::optional<IdFile> read_id_file(const store::Store& store, bool quiet) {
  auto bytes = store.read(kIdFile);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto file = json::from_text<IdFile>(**bytes);
  if (!file || file->library.empty()) {
    if (!quiet) internal::log_warn(fmt::format("{} does not read; it is written again", kIdFile));
    return std::nullopt;
  }
  return std::move(*file);
}

std::optional<std::string> folder_text(const store::Store& store) {
  const auto folder = store.folder_path();
  if (!folder) return std::nullopt;
  std::error_code ec;
  auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(*folder, ec), ec);
  if (ec) return std::nullopt;
  return path.lexically_normal().string();
}

// False when either path is unknown, or when the recorded folder still exists elsewhere with the
// same id. Recorded /a and opened at /b: true if /a is gone, false if /a still holds this id.
bool stays_the_library(const IdFile& id, const std::optional<std::string>& here,
                       const std::optional<store::Store::FolderId>& here_id) {
  if (!id.path || !here) return false;
  if (*id.path == *here) return true;
  std::error_code ec;
  if (!std::filesystem::is_directory(*id.path, ec)) return true;
  const store::FsStore there{std::filesystem::path(*id.path)};
  // The same folder by another path (a link, a bind mount).
  if (const auto other = there.folder_id(); other && here_id && other->dev == here_id->dev && other->ino == here_id->ino)
    return true;
  const auto theirs = read_id_file(there, /*quiet=*/true);
  return !theirs || theirs->library != id.library;
}

std::string id_file_text(const IdFile& file) { return json::to_text(file) + "\n"; }

std::string new_library_id() {
  std::random_device device;
  std::string id;
  // Zero padding keeps the id at 32 hex digits: a draw of 0x1f gives 0000001f.
  for (int k = 0; k < 4; ++k) id += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return id;
}

// Returns true when no write is outstanding any more, false when one still runs and wait is false.
// A failed write leaves id_file_ as it was, so the next keep_id_file doesn't take the text for
// written.
bool Journal::take_note(bool wait) {
  if (!noting_) return true;
  // Pairs with the release store in the writing thread, so the error it set before is visible
  // here.
  if (!wait && !noting_->outcome->done.load(std::memory_order_acquire)) return false;
  if (noting_->handle.joinable()) noting_->handle.join();
  if (noting_->outcome->error) {
    internal::log_warn(fmt::format("catalog: can't write {}: {}", kIdFile, noting_->outcome->error->message()));
  } else {
    id_file_ = std::move(noting_->text);
    noted_log_bytes_ = noting_->log_bytes;
  }
  noting_.reset();
  return true;
}

void Journal::keep_id_file(bool in_background) {
  // Files that are no longer the journal's say nothing about it.
  if (replaced_ || id_held_) return;
  // One write of it at a time, in the order asked.
  if (!take_note(!in_background)) return;
  IdFile file{library_, headed_after_, std::nullopt, std::nullopt, mark_of(store_->folder_id()), folder_path_,
              std::nullopt};
  // Recorded only while the own log is broken: the last change it took.
  if (own_ && own_->broken) file.own_stopped = own_->last;
  // What the log holds, when it is the log that follows headed_after_.
  if (headed_after_ && *headed_after_ == snapshot_seq_ && !appending_ && !cut_back_pending_) {
    file.log_bytes = log_bytes_;
    file.last = seq_;
  }
  std::string text = id_file_text(file);
  if (text == id_file_) return;
  if (in_background) {
    if (auto writer = store_->background_writer()) {
      auto outcome = std::make_shared<Noting::Outcome>();
      try {
        std::thread handle([writer = std::move(writer), outcome, text]() mutable {
          set_thread_name("catalog-id");
          if (auto w = writer->write_atomic(kIdFile, text); !w) outcome->error = w.error();
          // Let go before done is set, so whoever sees done finds the writer already released.
          writer.reset();
          outcome->done.store(true, std::memory_order_release);
        });
        // The thread has its own copy of the text. Moving it only after the thread has started
        // leaves it whole for the write below if the start throws.
        noting_.emplace(Noting{std::move(handle), std::move(outcome), std::move(text), file.log_bytes});
        return;
      } catch (const std::system_error&) {
        // No thread: written here.
      }
    }
  }
  if (auto w = store_->write_atomic(kIdFile, text); !w) {
    internal::log_warn(fmt::format("catalog: can't write {}: {}", kIdFile, w.error().message()));
    return;
  }
  id_file_ = text;
  noted_log_bytes_ = file.log_bytes;
}

void Journal::note_if_grown() {
  if (replaced_ || appending_ || (noted_log_bytes_ && *noted_log_bytes_ >= log_bytes_)) {
    renote_ = false;
    return;
  }
  // A burst of appends is noted now and then, not at each one.
  const auto now = Clock::now();
  // The time is tested first, so a finished write is collected only when a new one may follow.
  if (now - noted_at_ < kNoteEvery || !take_note(false)) {
    renote_ = true;
    return;
  }
  renote_ = false;
  noted_at_ = now;
  keep_id_file(/*in_background=*/true);
}

void Journal::note_log() {
  if (replaced_ || appending_) return;
  // An own write still running must be collected first, or its new text on disk would look like
  // another program's.
  if (!take_note(false)) {
    renote_ = true;
    return;
  }
  // Another program's catalog.id put here says nothing of this library.
  if (!id_file_.empty()) {
    auto now = store_->read(kIdFile);
    if (now && (!now->has_value() || **now != id_file_)) {
      internal::log_warn(fmt::format("catalog: {} was changed by another program; it is written again", kIdFile));
      // With the remembered text gone, keep_id_file can't find its text unchanged and so writes it
      // again.
      id_file_.clear();
    }
  }
  keep_id_file(/*in_background=*/true);
}

}  // namespace catalog::journal
