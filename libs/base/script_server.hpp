// base::testing::ScriptServer: a test server written in Python, started on
// a port of its own. The script prints its port on the first line of its
// output and serves until its standard input closes, which the server's
// end brings about.
//
//   base::testing::ScriptServer s(source_dir() / "libs/x/testdata/mock.py", {"run"});
//   if (s.port() == 0) GTEST_SKIP() << "python3 is not available";
//   connect to s.address() ...; s.say("release");
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

class ScriptServer {
 public:
  ScriptServer(const std::filesystem::path& script, std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> words{"python3", script.string()};
      for (auto& a : args) words.push_back(std::move(a));
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::FILE* f = ::fdopen(out[0], "r");
    if (f && std::fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f) std::fclose(f);
  }
  ~ScriptServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // port: 0 when the server did not start (no python3).
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // say: a line to the server's standard input.
  void say(std::string_view line) const {
    const std::string text = std::string(line) + "\n";
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace base::testing
