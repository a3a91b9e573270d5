// The program end to end: started as a process with a window (SDL's
// offscreen driver, or a virtual X server), driven over the control channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "codecs/encode.hpp"
#include "json/json.hpp"
#include "base/testing.hpp"
#include "raster/image.hpp"
#include "test_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrevalis::testing::Client;

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "apps" / "ombrevalis" / "ombrevalis"; }
// virtual_display: the window tests' runner of a program on a virtual X
// server of its own.
fs::path virtual_display() { return base::testing::source_dir() / "apps" / "ombrevalis" / "virtual_display.py"; }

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
          bool under_xvfb = false, const std::function<void(const fs::path&)>& prepare = {},
          const std::vector<std::string>& more_args = {}) {
    dir = fs::temp_directory_path() / ("ov-app-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "cache");
    if (prepare) prepare(dir / "config");
    args.insert(args.end(), more_args.begin(), more_args.end());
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
    for (auto& e : env_extra) {
      std::string key = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& old) { return old.starts_with(key); });
      env.push_back(e);
    }
    // Ended with the test however it ends (an interrupted test command
    // leaves nothing running): the parent-death signal, on the virtual X
    // server's wrapper, the server and the program alike.
    std::vector<std::string> argv;
    if (under_xvfb) argv = {"/usr/bin/env", "python3", virtual_display().string(), "--"};
    else argv = {"/usr/bin/setpriv", "--pdeathsig", "KILL"};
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
    if (pid > 0) {
      // The whole group: a program that started itself again may have left
      // its successor running after it ended.
      ::kill(-pid, SIGKILL);
      if (status < 0) ::waitpid(pid, nullptr, 0);
    }
    // A killed successor can still be closing its files for a moment.
    for (int i = 0; i < 50; ++i) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (!ec) break;
      std::this_thread::sleep_for(20ms);
    }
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

// ok_result: the result of a request that must succeed.
json::Value ok_result(Client& c, const std::string& method, const std::string& params, int id) {
  auto r = ask(c, method, params, id);
  EXPECT_TRUE(r.find("ok") && r.find("ok")->as_bool()) << method << ": " << json::to_text(r);
  return r.find("result") ? *r.find("result") : json::Value();
}

// toast_shown: the text of the first toast the window shows that starts
// with `start`, asked again while none does (up to a minute); empty when
// none came.
std::string toast_shown(Client& c, const std::string& start) {
  for (int i = 0; i < 600; ++i) {
    auto report = ask(c, "ui.inspect", "{}", 900);
    const json::Value* result = report.find("result");
    const json::Value* toasts = result ? result->find("toasts") : nullptr;
    if (toasts && toasts->is_array()) {
      for (const auto& t : toasts->as_array()) {
        const json::Value* text = t.find("text");
        if (text && text->is_string() && text->as_string().starts_with(start)) return text->as_string();
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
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

  // The demo photos: make the first one active, rate it, edit it in one
  // gesture, undo both, and filter by rating along the way.
  auto result = [&](const std::string& method, const std::string& params, int id) {
    return ok_result(c, method, params, id);
  };
  auto all = result("library.clearFilter", "{}", 2);
  ASSERT_TRUE(all.find("count"));
  EXPECT_GT(all.find("count")->unsigned_integer().value_or(0), 0u);
  // Kept whole: `active` points into it.
  const json::Value next = result("library.next", "{}", 3);
  const json::Value* active = next.find("active");
  ASSERT_TRUE(active);
  std::string a = json::to_text(*active);
  EXPECT_EQ(json::to_text(result("library.select", R"({"ids":[)" + a + "]}", 4)), R"({"selected":1})");
  // Five stars, then one: the five-star view loses exactly this photo.
  auto fives = [&](const std::string& method, const std::string& params, int id) {
    auto r = result(method, params, id);
    return r.find("count") ? r.find("count")->unsigned_integer().value_or(0) : 0;
  };
  result("photo.rate", R"({"rating":5})", 5);
  auto with = fives("library.filter", R"({"rating":5,"ratingOp":"exactly"})", 6);
  EXPECT_GE(with, 1u);
  EXPECT_EQ(json::to_text(result("photo.rate", R"({"rating":1})", 7)), R"({"changed":1})");
  auto without = fives("engine.execute", R"({"command":"library.filter","params":{"rating":5,"ratingOp":"exactly"}})", 8);
  EXPECT_EQ(without + 1, with);
  result("develop.beginInteraction", R"({"label":"Exposure"})", 9);
  result("develop.set", R"({"control":"light.exposure","value":0.5})", 10);
  result("develop.endInteraction", "{}", 11);
  EXPECT_EQ(json::to_text(result("edit.undo", "{}", 12)), R"({"undone":"Exposure"})");
  EXPECT_EQ(json::to_text(result("command", R"({"id":"edit.undo"})", 13)), R"({"undone":"Set Rating"})");
  EXPECT_EQ(fives("library.filter", R"({"rating":5,"ratingOp":"exactly"})", 14), with);

  auto refused = ask(c, "photo.rate", R"({"rating":9})", 15);
  EXPECT_FALSE(refused.find("ok")->as_bool());
  EXPECT_NE(refused.find("error")->as_string().find("rating must be 0..5"), std::string::npos) << json::to_text(refused);
  EXPECT_EQ(c.ask(R"({"token":"tok-e2e","method":"ui.nothing","id":16})"),
            R"({"error":"unknown method `ui.nothing`","id":16,"ok":false})");
  // The user interface's own commands run too, by name or through engine.execute.
  EXPECT_EQ(c.ask(R"({"token":"tok-e2e","method":"view.detail","id":17})"), R"({"id":17,"ok":true,"result":null})");
  EXPECT_EQ(c.ask(R"({"token":"tok-e2e","method":"engine.execute","params":{"command":"view.compare"},"id":18})"),
            R"({"id":18,"ok":true,"result":{"candidate":19,"select":14}})");

  Client stranger(*port);
  EXPECT_EQ(stranger.ask(R"({"token":"guess","method":"engine.commands"})"),
            R"({"error":"unauthorised: a valid control token is needed","ok":false})");
  EXPECT_EQ(stranger.line(), "<closed>");
}

void run_and_quit(Running& app) {
  ASSERT_GT(app.pid, 0);
  drive(app);
  Client c(*app.port());
  EXPECT_EQ(c.ask(R"({"token":"tok-e2e","method":"app.quit","id":99})"), R"({"id":99,"ok":true,"result":null})");
  ASSERT_TRUE(app.exited(60s)) << app.err();
  EXPECT_EQ(app.status, 0) << app.err();
}

TEST(App, ServesTheControlChannelOffscreen) {
  Running app("offscreen", {"--memory", "--control", "0"}, {"OMBREVALIS_CONTROL_TOKEN=tok-e2e"});
  run_and_quit(app);
  EXPECT_NE(app.err().find("ombrevalis::window_gpu: window: renderer gl (order [\"gl\", \"directgl\"])"),
            std::string::npos)
      << app.err();
}

TEST(App, ServesTheControlChannelUnderXvfb) {
  if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  // Under the sanitizers the X server's client libraries would be reported.
  if (std::getenv("OMBREVALIS_TEST_NO_XVFB")) GTEST_SKIP() << "X server tests are off (OMBREVALIS_TEST_NO_XVFB)";
  Running app("xvfb", {"--memory", "--control", "0"}, {"OMBREVALIS_CONTROL_TOKEN=tok-e2e"}, true);
  run_and_quit(app);
}

TEST(App, OpensItsLibraryAndWritesItsLogAndSettings) {
  // A library on disk, the log file, the token file; the demo library is
  // created on the first start.
  Running app("disk", {"--control", "0"}, {});
  ASSERT_GT(app.pid, 0);
  auto port = app.port();
  ASSERT_TRUE(port) << app.err();
  fs::path config = app.dir / "config";
  std::ifstream in(config / "control-token");
  std::string token;
  std::getline(in, token);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(fs::status(config / "control-token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Client c(*port);
  EXPECT_EQ(c.ask(R"({"token":")" + token + R"(","method":"app.quit","id":1})"), R"({"id":1,"ok":true,"result":null})");
  ASSERT_TRUE(app.exited(60s)) << app.err();
  EXPECT_EQ(app.status, 0) << app.err();
  std::string log = read_all(config / "logs" / "ombrevalis.log");
  EXPECT_NE(log.find("INFO  [main] ombrevalis: Kessimbra Veloro 0.8.3, log file " + (config / "logs" / "ombrevalis.log").string()),
            std::string::npos) << log;
  EXPECT_NE(log.find("] ombrevalis: library " + (app.dir / "library").string() + ": "), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);  // the token is never logged
  EXPECT_FALSE(fs::exists(config / "window-init.marker"));
  EXPECT_TRUE(fs::exists(app.dir / "library"));
}

TEST(App, LeftoverMarkersAndDamagedSettings) {
  // A start that crashed in the window's Metal renderer and in the GPU's
  // device creation, with a damaged ui.json and two paths to import.
  Running app("markers", {}, {"OMBREVALIS_CONTROL_TOKEN=tok-e2e"}, false, [](const fs::path& config) {
    std::ofstream(config / "window-init.marker") << "metal\n";
    std::ofstream(config / "gpu-init.marker") << "GPU device and kernel creation (backends Backends(VULKAN)) started (unix time 7)\n";
    std::ofstream(config / "ui.json") << "[]";
  }, {"--control", "0", "/", "/shoot/../cards/a.nef"});
  ASSERT_GT(app.pid, 0);
  auto port = app.port();
  ASSERT_TRUE(port) << app.err();
  Client c(*port);
  // Paths named at launch that name nothing (one refused, one not there)
  // leave a new library as a start without them does: with its demo photos.
  auto demo = json::parse(c.ask(R"({"token":"tok-e2e","method":"library.clearFilter","id":2})"));
  ASSERT_TRUE(demo && demo->find("result"));
  EXPECT_EQ(json::to_text(*demo->find("result")->find("count")), "24");
  EXPECT_EQ(c.ask(R"({"token":"tok-e2e","method":"app.quit","id":1})"), R"({"id":1,"ok":true,"result":null})");
  ASSERT_TRUE(app.exited(60s)) << app.err();
  EXPECT_EQ(app.status, 0) << app.err();
  fs::path config = app.dir / "config";
  std::string err = app.err();
  EXPECT_NE(err.find("window: renderer directgl (order [\"gl\", \"directgl\"])"), std::string::npos) << err;
  EXPECT_NE(err.find("notice: The window could not start with its metal renderer last time. Kessimbra Veloro now draws "
                     "its window with directgl."),
            std::string::npos);
  EXPECT_NE(err.find("notice: Kessimbra Veloro closed unexpectedly while starting the GPU last time (GPU device and "
                     "kernel creation (backends Backends(VULKAN)) started (unix time 7)), so GPU rendering is now off"),
            std::string::npos);
  EXPECT_NE(err.find("notice: The app settings (" + (config / "ui.json").string() +
                     ") are damaged (settings must be an object); it was kept as " + (config / "ui.json.corrupt-").string()),
            std::string::npos);
  if (!fs::exists("/DCIM") && !fs::exists("/dcim")) {
    EXPECT_NE(err.find("notice: / was not imported: it is a whole drive. To import from it, choose a folder inside it "
                       "with File ▸ Import Photos…"),
              std::string::npos);
  }
  // The file that is not there is reported, in the window too; nothing is
  // tried.
  EXPECT_NE(err.find("WARN  [main] ombrevalis: not importing /cards/a.nef given at launch: No such file or directory"),
            std::string::npos) << err;
  EXPECT_EQ(err.find("import at launch"), std::string::npos) << err;
  EXPECT_NE(err.find("notice: /cards/a.nef was not imported: No such file or directory"), std::string::npos) << err;
  // The settings notice comes first, then the launch notices, the window's
  // and the GPU's.
  EXPECT_LT(err.find("notice: The app settings"), err.find("notice: / was not imported"));
  EXPECT_LT(err.find("notice: / was not imported"), err.find("notice: The window could not"));
  EXPECT_LT(err.find("notice: The window could not"), err.find("notice: Kessimbra Veloro closed unexpectedly"));
  EXPECT_FALSE(fs::exists(config / "window-init.marker"));
  EXPECT_FALSE(fs::exists(config / "gpu-init.marker"));
  // The GPU setting is saved as off at the first save (here, at exit).
  auto saved = json::parse(read_all(config / "ui.json"));
  ASSERT_TRUE(saved) << read_all(config / "ui.json");
  ASSERT_TRUE(saved->find("settings"));
  EXPECT_EQ(*saved->find("settings")->find("gpu"), json::Value(false));
  // The whole UI state, but for a language nobody chose.
  EXPECT_EQ(saved->as_object().size(), 68u) << read_all(config / "ui.json");
  EXPECT_FALSE(saved->find("language"));
  // Paths that name nothing to import leave the view as it was.
  EXPECT_EQ(*saved->find("view"), json::Value("detail"));
}

TEST(App, AWindowThatCannotOpenStartsTheProgramAgainAFewTimes) {
  {
    Running app("noretry", {"--memory"}, {"SDL_VIDEODRIVER=no-such-driver", "OMBREVALIS_WINDOW_RETRY=4"});
    ASSERT_TRUE(app.exited(60s));
    EXPECT_EQ(app.status, 1);
    std::string err = app.err();
    EXPECT_NE(err.find("ERROR [main] ombrevalis: Kessimbra Veloro could not open its window: could not start the video"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\nError: could not start the video"), std::string::npos) << err;
  }
  {
    // Not in memory: the window's marker stays armed, so the program starts
    // again with the next renderer, in the same process; that attempt, the
    // last renderer, fails too, and the process ends with its failure's
    // status.
    Running app("retry", {}, {"SDL_VIDEODRIVER=no-such-driver", "OMBREVALIS_WINDOW_RETRY=3"});
    ASSERT_TRUE(app.exited(60s));
    EXPECT_EQ(app.status, 1);
    std::string err = app.err();
    EXPECT_NE(err.find("WARN  [main] ombrevalis::window_gpu: window: the renderer failed to start; starting again with "
                       "the next one"),
              std::string::npos)
        << err;
    const auto retried = err.find("ombrevalis: Kessimbra Veloro could not open its window with gl: could not start the "
                                  "video");
    EXPECT_NE(retried, std::string::npos) << err;
    // Each renderer once: gl, then directgl, both named in the one sentence.
    const std::string said = "the window could not open with gl or directgl: could not start the video";
    EXPECT_NE(err.find("ombrevalis: Kessimbra Veloro could not open its window: " + said, retried), std::string::npos)
        << err;
    EXPECT_NE(err.find("\nError: " + said), std::string::npos) << err;
  }
  {
    // SDL's dummy driver has no OpenGL: said at once, no renderer tried.
    Running app("dummy", {"--memory"}, {"SDL_VIDEODRIVER=dummy"});
    ASSERT_TRUE(app.exited(60s));
    EXPECT_EQ(app.status, 1);
    EXPECT_NE(app.err().find("\nError: SDL_VIDEODRIVER=dummy names SDL's dummy video driver, which has no OpenGL for "
                             "the window. To run without a screen, use SDL_VIDEODRIVER=offscreen, or xvfb-run\n"),
              std::string::npos)
        << app.err();
    EXPECT_EQ(app.err().find("renderer failed"), std::string::npos) << app.err();
  }
  {
    // OMBREVALIS_NO_PREFS: no markers (so no relaunch), no log file, no
    // settings read or written.
    Running app("noprefs", {}, {"SDL_VIDEODRIVER=no-such-driver", "OMBREVALIS_NO_PREFS="}, false,
                [](const fs::path& config) { std::ofstream(config / "ui.json") << "[]"; });
    ASSERT_TRUE(app.exited(60s));
    EXPECT_EQ(app.status, 1) << app.err();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(app.dir / "config")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"ui.json"});
    EXPECT_EQ(read_all(app.dir / "config" / "ui.json"), "[]");
  }
}

TEST(App, ADisplayWithoutAServerEndsTheProgram) {
  Running app("nodisplay", {"--memory"}, {"SDL_VIDEODRIVER=", "WAYLAND_DISPLAY=", "DISPLAY=:9173"});
  ASSERT_TRUE(app.exited(60s)) << "still running without a display";
  EXPECT_EQ(app.status, 1);
  EXPECT_NE(app.err().find("\nError: DISPLAY is :9173, but no display server answers there. Kessimbra Veloro needs a "
                           "display: start it in a desktop session, or under xvfb-run.\n"),
            std::string::npos)
      << app.err();
}

TEST(App, ALibraryThatCannotOpenIsNeverLeftSilently) {
  // The library's folder cannot be made: its parent is a file.
  const fs::path library =
      fs::temp_directory_path() / ("ov-app-noplace-" + std::to_string(::getpid())) / "config" / "a-file" / "library";
  // Nor can a file dialog be shown: no zenity in PATH, no session bus.
  Running app("noplace", {"--control", "0"},
              {"OMBREVALIS_CONTROL_TOKEN=tok-e2e", "OMBREVALIS_LIBRARY=" + library.string(), "PATH=/nonexistent",
               "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="},
              false, [](const fs::path& config) { std::ofstream(config / "a-file") << "x"; });
  ASSERT_GT(app.pid, 0);
  auto port = app.port();
  ASSERT_TRUE(port) << app.err();
  Client c(*port);
  auto result = [&](const std::string& method, const std::string& params, int id) {
    return ok_result(c, method, params, id);
  };
  auto report = result("ui.inspect", "{}", 1);
  const json::Value* problem = report.find("libraryProblem");
  ASSERT_TRUE(problem && problem->is_object()) << json::to_text(report);
  EXPECT_EQ(problem->find("path")->as_string(), library.string());
  EXPECT_TRUE(problem->find("text")->as_string().starts_with("Changes are not saved: the library at " + library.string() +
                                                            " couldn't be opened: "));
  // The library-problem window says what happened (no notice on top of it).
  EXPECT_FALSE(problem->find("temporarySession")->as_bool());
  const std::string notices = json::to_text(*report.find("notices"));
  EXPECT_EQ(notices.find("couldn't be opened"), std::string::npos) << notices;
  EXPECT_NE(notices.find(R"({"kind":"warning","text":"No file dialog is available: install zenity or a desktop portal","title":"No file dialog"})"),
            std::string::npos)
      << notices;
  auto picked = ask(c, "ui.menu.invoke", R"({"command":"file.addPhotos"})", 6);
  EXPECT_EQ(json::to_text(*picked.find("error")), R"("No file dialog is available: install zenity or a desktop portal")");
  result("album.create", R"({"name":"Trip"})", 2);
  auto asked = result("app.quit", "{}", 3);
  ASSERT_TRUE(asked.find("quitPrompt")) << json::to_text(asked);
  EXPECT_FALSE(app.exited(500ms)) << "the program waits for the answer";
  EXPECT_EQ(json::to_text(result("ui.dialog.cancel", "{}", 4)), "null");
  EXPECT_TRUE(result("ui.inspect", "{}", 5).find("quitPrompt")->is_null());
  EXPECT_FALSE(app.exited(500ms));
  // A signal is not asked about.
  ::kill(app.pid, SIGTERM);
  ASSERT_TRUE(app.exited(60s)) << app.err();
  EXPECT_EQ(app.status, 0) << app.err();
}

TEST(App, EndsCleanlyOnSigterm) {
  Running app("term", {"--control", "0"}, {"OMBREVALIS_CONTROL_TOKEN=tok-e2e"});
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(app.port()) << app.err();
  ::kill(app.pid, SIGTERM);
  ASSERT_TRUE(app.exited(60s)) << app.err();
  EXPECT_EQ(app.status, 0) << app.err();
}

// token_files: the control token files and links in a settings folder.
std::vector<std::string> token_files(const fs::path& config) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("control-token")) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Taken: a port some other program listens on.
struct Taken {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Taken() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Taken() { ::close(fd); }
};

// A window nobody sees (SDL's offscreen driver, or a virtual X server its
// starter marks so) is reached only through the control channel: a start
// whose channel cannot start ends at once with the reason, before the
// library is opened, leaving no token file.
TEST(App, AHeadlessStartWithoutItsChannelEndsWithTheReason) {
  Taken taken;
  ASSERT_NE(taken.port, 0);
  const std::string port = std::to_string(taken.port);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool xvfb;
    std::string reason;
    bool other_port = true;  // the end names --control 0
  };
  const bool xvfb = fs::exists("/usr/bin/xvfb-run") && !std::getenv("OMBREVALIS_TEST_NO_XVFB");
  std::vector<Case> cases = {
      {{"--control", port}, {}, false, "control server failed to bind 127.0.0.1:" + port + ": Address already in use"},
      {{"--control", "80x"}, {}, false, R"(--control "80x" is not a port number; no control server)"},
      {{}, {"OMBREVALIS_CONTROL_PORT=80x"}, false, R"(OMBREVALIS_CONTROL_PORT "80x" is not a port number; no control server)"},
      // Another port does not help where the token has nowhere to go, nor
      // where a free port was asked for already.
      {{"--control", "0"}, {"OMBREVALIS_CONFIG_DIR=", "XDG_RUNTIME_DIR="}, false,
       "no control server: no settings folder to keep the control token in (set OMBREVALIS_CONTROL_TOKEN)", false},
      {{"--control", "0"}, {"OMBREVALIS_CONFIG_DIR=", "XDG_RUNTIME_DIR=run"}, false,
       "no control server: no settings folder to keep the control token in (set OMBREVALIS_CONTROL_TOKEN)", false},
  };
  if (xvfb) {
    cases.push_back({{"--control", port}, {"OMBREVALIS_HEADLESS=1"}, true,
                     "control server failed to bind 127.0.0.1:" + port + ": Address already in use"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + (c.xvfb ? " (a virtual X server)" : ""));
    std::vector<std::string> args = {"--no-demo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Running app("nochannel", args, c.env, c.xvfb);
    ASSERT_TRUE(app.exited(60s)) << "still running without its channel";
    EXPECT_EQ(app.status, 1);
    EXPECT_NE(app.err().find("\nError: " + c.reason +
                             ". The window is on no screen anyone sees, so nothing could reach it without its control "
                             "channel: Kessimbra Veloro ends" +
                             (c.other_port ? " (--control 0 takes a free port)" : "") + "\n"),
              std::string::npos)
        << app.err();
    EXPECT_EQ(app.out().find("control server listening"), std::string::npos) << app.out();
    EXPECT_EQ(token_files(app.dir / "config"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(app.dir / "library")) << "the library was opened";
  }
}

// A client finds the program by its token file: a token that cannot be
// written to the settings folder (a full or read-only disk; here a folder
// that cannot be made) goes to the runtime folder, whose path is printed,
// and with neither the start ends with the reason, as for a taken port.
TEST(App, AChannelWhoseTokenCannotBeWrittenEndsTheStartOrPrintsWhereItIs) {
  const std::string unwritable = "OMBREVALIS_CONFIG_DIR=/dev/null/settings";
  {
    Running app("notoken", {"--no-demo", "--control", "0"}, {unwritable, "XDG_RUNTIME_DIR="});
    ASSERT_TRUE(app.exited(60s)) << "still running with its token nowhere";
    EXPECT_EQ(app.status, 1);
    // The folder that could not be made is named, with why.
    EXPECT_NE(app.err().find("\nError: no control server: the control token could not be written: "
                             "/dev/null/settings: Not a directory. The window is on no screen anyone sees, so nothing "
                             "could reach it without its control channel: Kessimbra Veloro ends\n"),
              std::string::npos)
        << app.err();
    EXPECT_EQ(app.out().find("control server listening"), std::string::npos) << app.out();
    EXPECT_FALSE(fs::exists(app.dir / "library")) << "the library was opened";
  }
  const fs::path run = fs::temp_directory_path() / ("ov-app-runtime-" + std::to_string(::getpid()));
  fs::remove_all(run);
  fs::create_directories(run);
  {
    Running app("runtimetoken", {"--no-demo", "--memory", "--control", "0"}, {unwritable, "XDG_RUNTIME_DIR=" + run.string()});
    const auto port = app.port();
    ASSERT_TRUE(port) << app.err();
    const fs::path file = run / ("ombrevalis-control-token-" + std::to_string(*port));
    EXPECT_NE(app.out().find("control token written to " + file.string() + " (the settings folder could not take it: "),
              std::string::npos)
        << app.out();
    EXPECT_EQ(read_all(file).size(), 33u) << "the token and a line feed";
    ::kill(app.pid, SIGTERM);
    ASSERT_TRUE(app.exited(60s)) << app.err();
    EXPECT_EQ(app.status, 0) << app.err();
    EXPECT_FALSE(fs::exists(file)) << "the token file outlived its program";
  }
  fs::remove_all(run);
}

// OwnDisplay: a virtual X server of the test's own, in a session of its
// own (pid -1 when it could not start), ended with the test.
struct OwnDisplay {
  pid_t pid = -1;
  std::string display;
  OwnDisplay() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    const std::string fd = std::to_string(pipe_fds[1]);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/Xvfb", "-displayfd", fd,
                                     "-screen", "0", "1920x1200x24", "-nolisten", "tcp"};
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawn(&pid, av[0], &fa, &attr, av.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    std::string number;
    char c;
    while (pid > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(pipe_fds[0]);
    if (number.empty()) end();
    else display = ":" + number;
  }
  ~OwnDisplay() { end(); }
  // end: the server stopped (and waited for).
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A window on a screen someone sees runs on without its channel, as
// before: the reason is logged.
TEST(App, AWindowInSightRunsOnWithoutItsChannel) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  if (std::getenv("OMBREVALIS_TEST_NO_XVFB")) GTEST_SKIP() << "X server tests are off (OMBREVALIS_TEST_NO_XVFB)";
  OwnDisplay x;
  ASSERT_GT(x.pid, 0) << "Xvfb did not start";
  Taken taken;
  Running app("insight", {"--memory", "--control", std::to_string(taken.port)}, {"SDL_VIDEODRIVER=", "DISPLAY=" + x.display});
  ASSERT_GT(app.pid, 0);
  // Once it has drawn its first frame, it still runs.
  while (app.err().find("first frame drawn") == std::string::npos && !app.exited(100ms)) {
  }
  EXPECT_NE(app.err().find("control server failed to bind 127.0.0.1:" + std::to_string(taken.port)), std::string::npos)
      << app.err();
  ASSERT_FALSE(app.exited(0ms)) << app.err();
  ::kill(app.pid, SIGTERM);
  ASSERT_TRUE(app.exited(60s)) << app.err();
  EXPECT_EQ(app.status, 0) << app.err();
}
// The X server going away (Ctrl+C in a terminal reaches a virtual X server
// started beside the program) ends the program as a signal does: the
// library closed, the settings saved, its token file removed. The token
// file a killed run left is removed when the next one starts.
TEST(App, TheDisplayGoingAwayEndsTheProgramInOrder) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  if (std::getenv("OMBREVALIS_TEST_NO_XVFB")) GTEST_SKIP() << "X server tests are off (OMBREVALIS_TEST_NO_XVFB)";
  OwnDisplay x;
  ASSERT_GT(x.pid, 0) << "Xvfb did not start";
  const std::string display = x.display;
  Running app("displaygone", {"--no-demo", "--control", "0"}, {"SDL_VIDEODRIVER=", "DISPLAY=" + display}, false,
              [](const fs::path& config) {
                // What a killed run on port 1 left: its file, and the link to it.
                std::ofstream(config / "control-token-1") << "old\n";
                fs::create_symlink("control-token-1", config / "control-token");
              });
  ASSERT_GT(app.pid, 0);
  auto port = app.port();
  ASSERT_TRUE(port) << app.err();
  const std::string own = "control-token-" + std::to_string(*port);
  EXPECT_EQ(token_files(app.dir / "config"), (std::vector<std::string>{"control-token", own}));
  EXPECT_EQ(fs::read_symlink(app.dir / "config" / "control-token"), own);
  std::string token;
  std::getline(std::ifstream(app.dir / "config" / own), token);
  Client c(*port);
  const std::string album = R"({"token":")" + token + R"(","method":"album.create","params":{"name":"Trip"},"id":1})";
  const std::string created = c.ask(album);
  EXPECT_NE(created.find(R"("ok":true)"), std::string::npos) << created;
  EXPECT_TRUE(fs::exists(app.dir / "library" / "catalog.lock.owner"));
  x.end();
  ASSERT_TRUE(app.exited(60s)) << app.err();
  EXPECT_EQ(app.status, 0) << app.err();
  const std::string err = app.err();
  EXPECT_NE(err.find("the display went away (the connection to X server \"" + display +
                     "\" broke): Kessimbra Veloro ends as on a signal"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Kessimbra Veloro ended in order"), std::string::npos) << err;
  EXPECT_EQ(err.find("XIO"), std::string::npos) << err;
  EXPECT_EQ(token_files(app.dir / "config"), std::vector<std::string>{});
  // Closed cleanly: the library's lock leaves no record of its holder.
  EXPECT_FALSE(fs::exists(app.dir / "library" / "catalog.lock.owner"));
}

// small_jpeg writes a 32 × 24 JPEG whose colour depends on `shade`.
void small_jpeg(const fs::path& path, std::uint8_t shade) {
  auto img = raster::Image<raster::Rgba8>::from_fn(32, 24, [shade](std::uint64_t x, std::uint64_t y) {
    return raster::Rgba8{shade, static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 10), 255};
  });
  auto bytes = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(img), 90, 0, {});
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                              static_cast<std::streamsize>(bytes->size()));
}

TEST(App, ImportsAFolderAtLaunchAndOverTheChannel) {
  const fs::path photos = fs::temp_directory_path() / ("ov-app-photos-" + std::to_string(::getpid()));
  fs::remove_all(photos);
  small_jpeg(photos / "launch" / "one.jpg", 10);
  small_jpeg(photos / "shoot" / "two.jpg", 20);
  small_jpeg(photos / "shoot" / "day 2" / "three.JPG", 30);
  small_jpeg(photos / "shoot" / ".hidden.jpg", 40);
  std::ofstream(photos / "shoot" / "notes.txt") << "not a photo";
  Running app("import", {"--control", "0", (photos / "launch").string()}, {"OMBREVALIS_CONTROL_TOKEN=tok-e2e"});
  ASSERT_GT(app.pid, 0);
  auto port = app.port();
  ASSERT_TRUE(port) << app.err();
  Client c(*port);
  auto result = [&](const std::string& method, const std::string& params, int id) {
    return ok_result(c, method, params, id);
  };
  // The folder named at launch is added as a dropped one is, its summary
  // shown; it is in the library, and no demo photo.
  EXPECT_EQ(toast_shown(c, "Imported "), "Imported 1 photo");
  EXPECT_EQ(json::to_text(*result("library.clearFilter", "{}", 1).find("count")), "1");
  const std::string shoot = json::to_text(json::Value((photos / "shoot").string()));
  auto imported = result("library.import", R"({"paths":[)" + shoot + "]}", 2);
  EXPECT_EQ(json::to_text(*imported.find("imported")), "[2,3]") << json::to_text(imported);
  EXPECT_EQ(json::to_text(*imported.find("failed")), "[]");
  EXPECT_EQ(json::to_text(*imported.find("duplicates")), "[]");
  EXPECT_EQ(json::to_text(*result("library.clearFilter", "{}", 3).find("count")), "3");
  auto listed = result("catalog.query", "{}", 4);
  const std::string text = json::to_text(listed);
  for (const char* name : {"one.jpg", "two.jpg", "three.JPG"}) EXPECT_NE(text.find(name), std::string::npos) << text;
  EXPECT_EQ(text.find(".hidden.jpg"), std::string::npos) << text;
  // Again: every file is known already.
  auto again = result("library.import", R"({"paths":[)" + shoot + "]}", 5);
  EXPECT_EQ(json::to_text(*again.find("imported")), "[]");
  EXPECT_EQ(again.find("duplicates")->as_array().size(), 2u) << json::to_text(again);
  auto refused = ask(c, "library.import", R"({"paths":[],"mode":"dng"})", 6);
  EXPECT_EQ(json::to_text(refused),
            R"~({"error":"invalid parameters for `library.import`: unknown mode `dng` (add|copy|move)","id":6,"ok":false})~");
  EXPECT_EQ(c.ask(R"({"token":"tok-e2e","method":"app.quit","id":7})"), R"({"id":7,"ok":true,"result":null})");
  ASSERT_TRUE(app.exited(60s)) << app.err();
  EXPECT_EQ(app.status, 0) << app.err();
  // The files stay where they are.
  EXPECT_TRUE(fs::exists(photos / "shoot" / "two.jpg"));
  fs::remove_all(photos);
}

TEST(App, CommandLineEndings) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;
    std::string err_start;
  };
  const Case cases[] = {
      {{"--version"}, 0, "ombrevalis 0.8.3\n", ""},
      {{"--help", "--bogus"}, 0, "ombrevalis — photo library + raw developer\n", ""},
      {{"--bogus", "--help"}, 2, "", "ombrevalis: unknown option `--bogus`\n\nombrevalis — photo library"},
  };
  for (const auto& k : cases) {
    Running app("cli", k.args, {});
    ASSERT_TRUE(app.exited(60s));
    EXPECT_EQ(app.status, k.status);
    EXPECT_TRUE(app.out().starts_with(k.out_start)) << app.out();
    EXPECT_TRUE(app.err().starts_with(k.err_start)) << app.err();
  }
}

}  // namespace
