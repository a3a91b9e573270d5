// The open library as the session sees it: the folder on disk with its
// catalog journal, lock and preference files. The library store fills this
// interface (opening, persistence with retry, preference files); the
// session only asks it to write what is queued and to save preferences.
// MemoryLibrary keeps everything in memory: for tests, and for code that
// wants a library without a folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/op.hpp"
#include "engine/session/error.hpp"

namespace engine {
class Session;
}

namespace engine::library {

// Token: the marker replaced at every library open and close; long jobs
// keep a copy and compare identity when they finish.
struct Token {};

// Wording: a message for the user as an English template ("{}" for each
// argument) and its arguments, so that the window can show it in the
// user's language (the translation keyed by the template).
struct Wording {
  std::string tmpl;
  std::vector<std::string> args;
  // text: the template filled in; in: the translated template filled in.
  std::string text() const;
  std::string in(const std::function<std::string(std::string_view)>& translate) const;
};

// KnownLibraries: the folders the program's settings name as libraries
// (the remembered library and the recent list); the window keeps the
// session's up to date, and an opening never makes a new library, unasked,
// in a folder they name.
struct KnownLibraries {
  std::vector<std::string> folders;
};

// Consent: what the user said yes to when an opening asked (verdict.hpp):
// a new, empty library where one was (Make a New Library Here), or the
// program's own copy of the library where the files say it went further
// (Open the Older Copy).
struct Consent {
  bool make_new = false;
  bool older_copy = false;
  Consent() = default;
  // A plain yes or no to a new library there.
  Consent(bool new_here) : make_new(new_here) {}  // NOLINT(google-explicit-constructor)
  static Consent older() {
    Consent c;
    c.older_copy = true;
    return c;
  }
};

class Library {
 public:
  virtual ~Library() = default;

  // folder: the library folder.
  virtual const std::filesystem::path& folder() const = 0;
  // persist writes the session's queued catalog operations, in order, and
  // empties the queue; on failure the queue is kept and the not-saved error
  // returned.
  [[nodiscard]] virtual std::expected<void, EngineError> persist(Session& session) = 0;
  // save_prefs writes prefs.json from the session's preference fields.
  [[nodiscard]] virtual std::expected<void, EngineError> save_prefs(const Session& session) = 0;
  // set_cache_mb resizes the disk preview cache (0: the default size).
  virtual void set_cache_mb(std::uint32_t mb) = 0;
};

// MemoryLibrary: a library whose "disk" is memory. Writes can be made to
// fail (to test the not-saved paths).
class MemoryLibrary final : public Library {
 public:
  explicit MemoryLibrary(std::filesystem::path folder = "/memory/library") : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const override { return folder_; }
  [[nodiscard]] std::expected<void, EngineError> persist(Session& session) override;
  [[nodiscard]] std::expected<void, EngineError> save_prefs(const Session& session) override;
  void set_cache_mb(std::uint32_t mb) override { cache_mb_ = mb; }

  // What has been "written".
  const std::vector<catalog::Op>& written() const { return written_; }
  std::uint64_t persist_calls() const { return persist_calls_; }
  std::uint64_t prefs_writes() const { return prefs_writes_; }
  std::uint32_t cache_mb() const { return cache_mb_; }

  // While set, writes fail with this text.
  std::optional<std::string> fail_ops;
  std::optional<std::string> fail_prefs;

 private:
  std::filesystem::path folder_;
  std::vector<catalog::Op> written_;
  std::uint64_t persist_calls_ = 0;
  std::uint64_t prefs_writes_ = 0;
  std::uint32_t cache_mb_ = 0;
};

}  // namespace engine::library
