// The program itself started by a benchmark, as a user starts it, and
// driven over its control channel: a process group of its own on a
// library, its settings in a folder of the benchmark's, its output in files
// beside them; killed when the object goes (unless it has ended).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"

extern char** environ;

namespace bench {

// Control: one connection to the program's control channel (a JSON line
// each way), its requests carrying `token`.
class Control {
 public:
  Control(int port, std::string token) : token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Control() {
    if (fd_ >= 0) ::close(fd_);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  bool connected() const { return fd_ >= 0; }

  // call: the request's result, or nothing when it failed.
  std::optional<json::Value> call(const std::string& method, const std::string& params = "{}") {
    const std::string line = "{\"token\":\"" + token_ + "\",\"id\":" + std::to_string(++id_) + ",\"method\":\"" +
                             method + "\",\"params\":" + params + "}\n";
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = ::send(fd_, line.data() + at, line.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      at += static_cast<std::size_t>(n);
    }
    std::size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    auto reply = json::parse(std::string_view(buf_).substr(0, nl));
    buf_.erase(0, nl + 1);
    if (!reply || !reply->is_object()) return std::nullopt;
    const json::Value* ok = reply->find("ok");
    if (!ok || !ok->if_bool() || !*ok->if_bool()) return std::nullopt;
    const json::Value* result = reply->find("result");
    return result ? *result : json::Value();
  }

 private:
  std::string token_;
  int fd_ = -1;
  int id_ = 0;
  std::string buf_;
};

// Program: `path` started on `library` (no demo photos, a control channel
// on a free port, `token` its token) with the settings folder `config`, its
// caches, standard output and error in `dir`, and `env` ("NAME=value")
// added to what this process has (none of the OMBREVALIS_ variables of its
// own).
class Program {
 public:
  Program(const std::string& path, const std::filesystem::path& dir, const std::filesystem::path& library,
          const std::string& token, const std::filesystem::path& config, const std::vector<std::string>& env = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("OMBREVALIS_") && !v.starts_with("XDG_CACHE_HOME=")) env_text.emplace_back(v);
    }
    env_text.push_back("OMBREVALIS_CONFIG_DIR=" + config.string());
    env_text.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    env_text.push_back("OMBREVALIS_CONTROL_TOKEN=" + token);
    env_text.push_back("LP_NUM_THREADS=2");
    for (const auto& e : env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& t : env_text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string program = path, lib_flag = "--library", lib = library.string(), no_demo = "--no-demo",
                control = "--control", any = "0";
    char* argv[] = {program.data(), lib_flag.data(), lib.data(), no_demo.data(), control.data(), any.data(), nullptr};
    out_ = dir / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // port: the control channel's port once the program prints it (looked
  // for every `every`, within a minute), else nothing.
  std::optional<int> port(std::chrono::milliseconds every = std::chrono::milliseconds(50)) const {
    const std::string key = "control server listening on 127.0.0.1:";
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         pid_ > 0 && std::chrono::steady_clock::now() < until;) {
      std::ifstream in(out_);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      if (const auto at = text.find(key); at != std::string::npos) return std::atoi(text.c_str() + at + key.size());
      std::this_thread::sleep_for(every);
    }
    return std::nullopt;
  }

  // ended: waits for the program's end (within `limit`); true when it ended.
  bool ended(std::chrono::seconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit; pid_ > 0;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid_ == 0;
  }

 private:
  pid_t pid_ = 0;
  std::filesystem::path out_;
};

}  // namespace bench
