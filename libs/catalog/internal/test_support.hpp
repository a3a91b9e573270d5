// Helpers of the storage tests: a temporary folder that removes itself, a
// file-system hook that records the steps and fails a chosen one, a capture
// of log lines, and small file helpers.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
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

#include "catalog/internal/fs.hpp"

namespace catalog::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "ov-storage-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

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
  LogCapture() : sink_(std::make_shared<Sink>()) { spdlog::default_logger()->sinks().push_back(sink_); }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(sink_->lines_mutex);
    return sink_->lines;
  }
  bool has(std::string_view line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard<std::mutex> g(lines_mutex);
      lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                  spdlog::level::to_string_view(msg.level).size()) +
                      ": " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace catalog::testing
