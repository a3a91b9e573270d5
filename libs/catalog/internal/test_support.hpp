// Helpers of the storage tests: a temporary folder that removes itself, a
// file-system hook that records the steps and fails a chosen one, a capture
// of log lines, and small file helpers.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "catalog/catalog.hpp"
#include "catalog/internal/fs.hpp"
#include "catalog/internal/shared_settings.hpp"
#include "catalog/json_forms.hpp"
#include "json/write.hpp"

namespace catalog::testing {

namespace fs = std::filesystem;

// The temporary folder and file helpers are the shared test ones.
using base::testing::TempDir;
inline std::string read_text(const fs::path& p) { return base::testing::read_file(p); }
inline void write_text(const fs::path& p, std::string_view text) { base::testing::write_file(p, text); }

// names: the entries of a folder, sorted.
inline std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Folder contents by name, for "nothing changed" checks.
inline std::vector<std::pair<std::string, std::string>> contents(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : names(dir)) out.emplace_back(n, read_text(dir / n));
  return out;
}

// earlier_snapshot: the snapshot of `catalog` at `seq` as earlier builds
// wrote it (version 9): the develop records that more than one photo holds
// listed once ahead of the catalog, those photos naming them by their
// place, and "log_header" after the catalog.
inline std::string earlier_snapshot(std::uint64_t seq, const Catalog& catalog) {
  internal::DevelopPlaces places;
  const internal::DevelopList shared = internal::list_shared_develop(catalog.photos(), places);
  std::string out = "{\"format\":\"ombrevalis-catalog\",\"version\":9,\"seq\":" + std::to_string(seq);
  json::StringSink sink(out);
  if (!shared.empty()) {
    out += ",\"develop_records\":";
    json::TextWriter w(sink);
    internal::DevelopRecords::write(w, shared);
  }
  out += ",\"catalog\":";
  {
    const internal::PlacesScope scope(&places);
    json::TextWriter w(sink);
    json::write(w, catalog.data());
  }
  out += ",\"log_header\":true}\n";
  return out;
}

// HookInstalled: `hook` sees the file-system steps for as long as this
// lives; a failed assertion in between takes it away too.
class HookInstalled {
 public:
  explicit HookInstalled(internal::FsHook& hook) { internal::set_fs_hook(&hook); }
  ~HookInstalled() { internal::set_fs_hook(nullptr); }
  HookInstalled(const HookInstalled&) = delete;
  HookInstalled& operator=(const HookInstalled&) = delete;
};

// Recorder: records every file-system step as "step name" (the file name
// only) and fails the n-th step (counting from 1) that matches `fail_step`
// and, when set, `fail_name`.
class Recorder final : public internal::FsHook {
 public:
  Recorder() { internal::set_fs_hook(this); }
  ~Recorder() override { internal::set_fs_hook(nullptr); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  int before(internal::FsStep step, const fs::path& path) override {
    const std::string name = path.filename().string();
    std::function<void(internal::FsStep, const fs::path&)> act;
    {
      std::lock_guard<std::mutex> g(m_);
      steps.push_back(std::string(step_name(step)) + " " + name);
      act = action;
    }
    // The action runs unlocked: it may wait for another thread's steps.
    if (act) act(step, path);
    std::lock_guard<std::mutex> g(m_);
    if (fail_errno != 0 && step == fail_step && (fail_name.empty() || name.find(fail_name) != std::string::npos)) {
      if (++seen_ == fail_nth) return fail_errno;
    }
    return 0;
  }
  void set_action(std::function<void(internal::FsStep, const fs::path&)> a) {
    std::lock_guard<std::mutex> g(m_);
    action = std::move(a);
  }

  void fail(internal::FsStep step, int err, std::string name = {}, int nth = 1) {
    std::lock_guard<std::mutex> g(m_);
    fail_step = step;
    fail_errno = err;
    fail_name = std::move(name);
    fail_nth = nth;
    seen_ = 0;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m_);
    auto out = std::move(steps);
    steps.clear();
    return out;
  }

  static const char* step_name(internal::FsStep s) {
    using S = internal::FsStep;
    switch (s) {
      case S::open: return "open";
      case S::write: return "write";
      case S::read: return "read";
      case S::sync: return "sync";
      case S::close: return "close";
      case S::truncate: return "truncate";
      case S::rename: return "rename";
      case S::link: return "link";
      case S::remove: return "remove";
      case S::sync_dir: return "sync_dir";
      case S::lock: return "lock";
      case S::unlock: return "unlock";
    }
    return "?";
  }

  std::vector<std::string> steps;
  std::function<void(internal::FsStep, const fs::path&)> action;
  internal::FsStep fail_step = internal::FsStep::open;
  int fail_errno = 0;
  std::string fail_name;
  int fail_nth = 1;

 private:
  std::mutex m_;
  int seen_ = 0;
};

// LogCapture: the lines logged while it lives, as "level: text".
class LogCapture {
 public:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : capture_.lines()) out.push_back(std::string(level_name(l.level)) + ": " + l.message);
    return out;
  }
  bool has(std::string_view line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  static std::string_view level_name(base::log::Level level) {
    switch (level) {
      case base::log::Level::trace: return "trace";
      case base::log::Level::debug: return "debug";
      case base::log::Level::info: return "info";
      case base::log::Level::warn: return "warning";
      case base::log::Level::error: return "error";
    }
    return "info";
  }
  base::log::Capture capture_;
};

}  // namespace catalog::testing
