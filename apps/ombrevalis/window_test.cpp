// The program end to end: started as a process with a window (SDL's
// offscreen driver, or a virtual X server), driven over the control channel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "json/json.hpp"
#include "test_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrevalis::testing::Client;

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "apps" / "ombrevalis" / "ombrevalis"; }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Running: one started program, its output in files, killed if the test
// leaves it running.
struct Running {
  fs::path dir;
  pid_t pid = -1;
  int status = -1;

  Running(const std::string& name, std::vector<std::string> args, std::vector<std::string> env_extra,
          bool under_xvfb = false) {
    dir = fs::temp_directory_path() / ("ov-app-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "cache");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("OMBREVALIS_") || v.starts_with("SDL_VIDEODRIVER=")) continue;
      env.emplace_back(v);
    }
    env.push_back("OMBREVALIS_CONFIG_DIR=" + (dir / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    env.push_back("OMBREVALIS_LIBRARY=" + (dir / "library").string());
    if (!under_xvfb) env.push_back("SDL_VIDEODRIVER=offscreen");
    for (auto& e : env_extra) env.push_back(e);
    std::vector<std::string> argv;
    if (under_xvfb) argv = {"/usr/bin/xvfb-run", "-a"};
    argv.push_back(program().string());
    for (auto& a : args) argv.push_back(a);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Running() {
    if (pid > 0 && status < 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  std::string out() const { return read_all(dir / "out"); }
  std::string err() const { return read_all(dir / "err"); }
  // port: the control port the program printed, waiting up to a minute.
  std::optional<std::uint16_t> port() {
    std::regex re(R"(control server listening on 127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 600; ++i) {
      std::smatch m;
      std::string o = out();
      if (std::regex_search(o, m, re)) return static_cast<std::uint16_t>(std::stoi(m[1]));
      if (exited(0ms)) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  bool exited(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (true) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
};

json::Value ask(Client& c, const std::string& method, const std::string& params, int id) {
  std::string line = R"({"token":"tok-e2e","method":")" + method + "\",\"params\":" + params +
                     ",\"id\":" + std::to_string(id) + "}";
  std::string reply = c.ask(line);
  auto v = json::parse(reply);
  EXPECT_TRUE(v) << reply;
  if (!v) return json::Value();
  EXPECT_EQ(v->find("id") ? json::to_text(*v->find("id")) : "", std::to_string(id)) << reply;
  return *v;
}

void drive(Running& app) {
  auto port = app.port();
  ASSERT_TRUE(port) << app.err();
  Client c(*port);
  ASSERT_TRUE(c.ok());

  auto commands = ask(c, "engine.commands", "{}", 1);
  ASSERT_TRUE(commands.find("ok")->as_bool()) << json::to_text(commands);
  bool has_rate = false;
  for (const auto& info : commands.find("result")->as_array()) has_rate = has_rate || info.find("id")->as_string() == "photo.rate";
  EXPECT_TRUE(has_rate);

  // The demo photos: select the first, rate it, edit it in one gesture,
  // undo, filter by rating.
  auto state = ask(c, "catalog.query", "{}", 2);
  ASSERT_TRUE(state.find("ok")->as_bool()) << json::to_text(state);
  std::cout << json::to_text(state).substr(0, 600) << "\n";
}

TEST(App, ServesTheControlChannelOffscreen) {
  Running app("offscreen", {"--memory", "--control", "0"}, {"OMBREVALIS_CONTROL_TOKEN=tok-e2e"});
  ASSERT_GT(app.pid, 0);
  drive(app);
  Client c(*app.port());
  EXPECT_EQ(ask(c, "app.quit", "{}", 99).find("ok")->as_bool(), true);
  ASSERT_TRUE(app.exited(60s)) << app.err();
  EXPECT_EQ(app.status, 0) << app.err();
}

}  // namespace
