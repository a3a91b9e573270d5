// The portal client against a fake portal served on a private bus of its
// own (dbus-daemon), so that no desktop is touched.
#include "portal.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform.hpp"

// POSIX leaves this declaration to the program; posix_spawn needs it to pass the environment on.
extern char** environ;

namespace portal_test {
namespace {

using namespace ombrevalis::platform;

// PrivateBus: a dbus-daemon of the test's own. Its configuration names no
// service folders, so a desktop portal installed on the machine is never
// started on it.
struct PrivateBus {
  // Stays -1 unless the daemon was started. The destructor tests for a positive value because kill
  // with -1 would signal every process it may reach.
  pid_t pid = -1;
  // Empty when any step of the start failed, which is what the test checks before using the bus.
  std::string address;
  std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("ov-portal-bus-" + std::to_string(::getpid()) + ".conf");
  PrivateBus() {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return;
    std::FILE* f = std::fopen(config.c_str(), "w");
    if (!f) return;
    // The open policy lets the fake portal own the real portal's name, and unix:tmpdir has the
    // daemon pick its own socket name, so the address must be read back from it.
    std::fprintf(f,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:tmpdir=%s</listen>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                 std::filesystem::temp_directory_path().c_str());
    std::fclose(f);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The daemon's standard output becomes the write end of the pipe, where --print-address=1
    // sends the address.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // argv needs writable char pointers, so the arguments live in named strings that last through
    // the spawn.
    std::string a0 = "/usr/bin/dbus-daemon", a1 = "--config-file=" + config.string(), a2 = "--nofork",
                a3 = "--print-address=1";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    // After a failed spawn the content of pid is unspecified, so it is put back to -1.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The address ends at the newline. The parent has already closed its write end, so a daemon
    // that dies early gives end of file here instead of a read that blocks forever.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(fds[0]);
  }
  ~PrivateBus() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // The configuration may never have been written; the error_code overload keeps the destructor
    // from throwing.
    std::error_code ec;
    std::filesystem::remove(config, ec);
  }
};

// Seen: what the fake portal was asked.
struct Seen {
  std::string method, title, handle_token, current_name, current_folder;
  bool multiple = false, directory = false;
  std::vector<std::string> filter;  // name, then its patterns
};

// FakePortal answers every file-dialog call with the scripted response.
class FakePortal {
 public:
  // Registers and requests the name before starting the thread, with calls that wait for the bus,
  // so portal_present can find the portal as soon as the constructor returns. On a failed
  // connection no thread starts and the destructor has nothing to join.
  FakePortal(const std::string& address, dbus_uint32_t response, std::vector<std::string> uris)
      : response_(response), uris_(std::move(uris)) {
    conn_ = dbus_connection_open_private(address.c_str(), nullptr);
    if (!conn_ || !dbus_bus_register(conn_, nullptr)) return;
    dbus_bus_request_name(conn_, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePortal() {
    // The order matters: serve sees the flag within about 20 milliseconds, the join waits for it,
    // and the connection is closed when no thread uses it any more.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (conn_) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
  }
  // Returns a copy under the lock, because the serving thread writes seen_.
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    // The short timeout is there so that stop_ is looked at regularly even when no message comes.
    while (!stop_ && dbus_connection_read_write(conn_, 20)) {
      while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
        // Other traffic, such as the bus's own NameAcquired signal, is dropped. A call may leave
        // out its interface, hence the null test before the string_view is built.
        if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
            std::string_view(dbus_message_get_interface(m) ? dbus_message_get_interface(m) : "") ==
                "org.freedesktop.portal.FileChooser") {
          answer(m);
        }
        dbus_message_unref(m);
      }
    }
  }

  // Unpacks the call into a Seen, stores it, then sends the reply with the request path and right
  // after it the Response signal. It trusts the argument types, since the one caller is
  // portal_dialog.
  void answer(DBusMessage* call) {
    Seen s;
    s.method = dbus_message_get_member(call);
    DBusMessageIter it, dict;
    dbus_message_iter_init(call, &it);
    dbus_message_iter_next(&it);  // parent window
    const char* title = nullptr;
    dbus_message_iter_get_basic(&it, &title);
    s.title = title;
    dbus_message_iter_next(&it);
    dbus_message_iter_recurse(&it, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
      DBusMessageIter e, v;
      dbus_message_iter_recurse(&dict, &e);
      const char* key = nullptr;
      dbus_message_iter_get_basic(&e, &key);
      dbus_message_iter_next(&e);
      // Each option's value sits in a variant, so v has to be entered before it can be read.
      dbus_message_iter_recurse(&e, &v);
      std::string k = key;
      if (k == "handle_token" || k == "current_name") {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&v, &text);
        (k == "handle_token" ? s.handle_token : s.current_name) = text;
      } else if (k == "multiple" || k == "directory") {
        dbus_bool_t b = FALSE;
        dbus_message_iter_get_basic(&v, &b);
        (k == "multiple" ? s.multiple : s.directory) = b;
      } else if (k == "current_folder") {
        DBusMessageIter bytes;
        dbus_message_iter_recurse(&v, &bytes);
        const char* data = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&bytes, &data, &n);
        // Keeps the trailing NUL in the string so that the test can check that it was sent.
        s.current_folder.assign(data, static_cast<std::size_t>(n));
      } else if (k == "filters") {
        DBusMessageIter list, filter, patterns, pattern;
        dbus_message_iter_recurse(&v, &list);
        dbus_message_iter_recurse(&list, &filter);
        const char* name = nullptr;
        dbus_message_iter_get_basic(&filter, &name);
        s.filter.push_back(name);
        dbus_message_iter_next(&filter);
        dbus_message_iter_recurse(&filter, &patterns);
        for (; dbus_message_iter_get_arg_type(&patterns) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&patterns)) {
          dbus_message_iter_recurse(&patterns, &pattern);
          dbus_message_iter_next(&pattern);  // the kind: 0, a glob
          const char* glob = nullptr;
          dbus_message_iter_get_basic(&pattern, &glob);
          s.filter.push_back(glob);
        }
      }
    }
    std::string sender = dbus_message_get_sender(call);
    // Builds the path by the same rule as the client: sender ":1.5" becomes "1_5". If the two
    // differed, the client would take its branch for a path chosen by the portal.
    sender.erase(0, 1);
    for (char& c : sender) c = c == '.' ? '_' : c;
    std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + s.handle_token;
    {
      // Stored before anything is sent, so once portal_dialog has returned, seen() holds that
      // call's data.
      std::lock_guard lock(mutex_);
      seen_ = s;
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    const char* p = path.c_str();
    dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    // The reply goes out ahead of the signal, so the client knows the request path by the time it
    // looks for the Response.
    dbus_connection_send(conn_, reply, nullptr);
    dbus_message_unref(reply);

    DBusMessage* signal = dbus_message_new_signal(path.c_str(), "org.freedesktop.portal.Request", "Response");
    DBusMessageIter out, results, entry, variant, list;
    dbus_message_iter_init_append(signal, &out);
    dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &response_);
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &results);
    dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    // The list is sent whatever the response code is, so a cancelled dialog can carry URIs that
    // the client has to ignore.
    const char* key = "uris";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &list);
    for (const auto& u : uris_) {
      const char* text = u.c_str();
      dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &text);
    }
    dbus_message_iter_close_container(&variant, &list);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&results, &entry);
    dbus_message_iter_close_container(&out, &results);
    dbus_connection_send(conn_, signal, nullptr);
    // Sending merely queues; the flush blocks until both messages are written out.
    dbus_connection_flush(conn_);
    dbus_message_unref(signal);
  }

  DBusConnection* conn_ = nullptr;
  // Like uris_, set before the thread starts and not changed afterwards, so it is read without the
  // lock.
  dbus_uint32_t response_;
  std::vector<std::string> uris_;
  std::atomic<bool> stop_{false};
  // Started in the constructor's body rather than its initialiser list, as mutex_ and seen_ are
  // declared later and must exist before serve runs.
  std::thread thread_;
  std::mutex mutex_;
  Seen seen_;
};

TEST(Portal, DialogsThroughAFakePortal) {
  PrivateBus bus;
  // On a developer's machine a missing daemon skips the test, but with CI set it fails, so the
  // coverage cannot vanish unnoticed.
  if (bus.address.empty()) {
    if (std::getenv("CI")) FAIL() << "dbus-daemon could not be started";
    GTEST_SKIP() << "no dbus-daemon";
  }
  // No portal on the bus yet: unavailable, so zenity may be tried.
  Dialog open_one{DialogKind::open_one, "Choose Monitor Profile", "ICC Profiles", {"icc", ".ICM"}, std::nullopt, "/usr/share/color/icc"};
  auto none = portal_dialog(open_one, bus.address);
  // An assertion, not an expectation, because error() may be called only when there is no value.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().unavailable) << none.error().text;
  EXPECT_FALSE(portal_present(bus.address));

  struct Case {
    Dialog dialog;
    dbus_uint32_t response;
    std::vector<std::string> uris;
    std::vector<std::string> want;  // empty with `fails`: a failure
    bool fails = false;
  };
  // In order: several files, with the https URI dropped and "%C3%A9" decoded; one file wanted but
  // two sent, cut to the first; a cancel that ignores its URI; and response 2, a failure that must
  // not count as unavailable.
  const Case cases[] = {
      {{DialogKind::open_many, std::nullopt, "Photos", {".JPG", "jpeg", "3fr"}, std::nullopt, std::nullopt},
       0,
       {"file:///a/b%20c.jpg", "file://localhost/d/%C3%A9.jpeg", "https://x/y.jpg"},
       {"/a/b c.jpg", "/d/é.jpeg"}},
      {open_one, 0, {"file:///p/1.icc", "file:///p/2.icc"}, {"/p/1.icc"}},
      {{DialogKind::save, "Export Keywords", "Keyword Lists", {"txt"}, "k.txt", std::nullopt}, 1, {"file:///x"}, {}},
      {{DialogKind::folder, "Open Library", std::nullopt, {}, std::nullopt, std::nullopt}, 2, {}, {}, true},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop; its destructor closes the connection, which frees the name
    // for the next portal.
    FakePortal portal(bus.address, c.response, c.uris);
    EXPECT_TRUE(portal_present(bus.address));
    auto got = portal_dialog(c.dialog, bus.address);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().unavailable);
      EXPECT_EQ(got.error().text, "the desktop portal could not show the file dialog");
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
    Seen s = portal.seen();
    EXPECT_EQ(s.method, c.dialog.kind == DialogKind::save ? "SaveFile" : "OpenFile");
    EXPECT_EQ(s.title, c.dialog.title.value_or(""));
    EXPECT_EQ(s.multiple, c.dialog.kind == DialogKind::open_many);
    EXPECT_EQ(s.directory, c.dialog.kind == DialogKind::folder);
    // Reads file_name without a test, so a save case in the table must have one.
    EXPECT_EQ(s.current_name, c.dialog.kind == DialogKind::save ? *c.dialog.file_name : "");
    // For "/usr/share/color/icc" the portal should have received 21 bytes, the 20 characters and a
    // NUL.
    EXPECT_EQ(s.current_folder, c.dialog.start_folder ? *c.dialog.start_folder + std::string(1, '\0') : "");
  }
  // The filters: both letter cases of each extension (digits alone once).
  FakePortal portal(bus.address, 1, {});
  Dialog photos{DialogKind::open_many, std::nullopt, "Photos", {".JPG", "jpeg", "3fr", "jpg"}, std::nullopt, std::nullopt};
  ASSERT_TRUE(portal_dialog(photos, bus.address));
  // ".JPG" and "jpg" merge into one extension, so four inputs give three pairs of patterns after
  // the name.
  EXPECT_EQ(portal.seen().filter,
            (std::vector<std::string>{"Photos", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG", "*.3fr", "*.3FR"}));
  FakePortal digits(bus.address, 1, {});
  ASSERT_TRUE(portal_dialog(Dialog{DialogKind::open_one, std::nullopt, "Numbers", {"123"}, std::nullopt, std::nullopt},
                            bus.address));
}

TEST(Portal, NoBusAndUris) {
  // An explicit address keeps the environment's session bus out of this test. Nothing listens at
  // that path, so opening the connection fails and is reported as unavailable.
  auto got = portal_dialog(Dialog{}, std::string("unix:path=/nonexistent/ov-bus"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().unavailable);
  EXPECT_FALSE(portal_present(std::string("unix:path=/nonexistent/ov-bus")));
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  // The second case mixes a valid "%2F" with two broken escapes that must survive as text; the
  // last three have no local path, because of a foreign host, a decoded NUL and another scheme.
  const Case cases[] = {
      {"file:///a/b", "/a/b"},
      {"file:///a%2Fb%zz%4", "/a/b%zz%4"},
      {"file://localhost/x", "/x"},
      {"file://server/x", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"http:///a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_path(c.uri), c.path) << c.uri;
}

}  // namespace
}  // namespace portal_test
