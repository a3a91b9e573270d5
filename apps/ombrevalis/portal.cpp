/*
 * Asks the freedesktop portal for a file dialog over D-Bus and turns its answer into local paths.
 * portal_dialog opens a private connection, subscribes to the Response signal of a request path it
 * works out beforehand, sends the call with a dictionary of options, then blocks until that signal
 * or a disconnect arrives. The entry helpers fill the dictionary, answer unpacks the signal, and
 * uri_path decodes the URIs in it. portal_present makes the same kind of connection but asks the
 * bus about the portal's name and shows nothing. Failures are sorted by whether another way to
 * show a dialog may be tried.
 */
#include "portal.hpp"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "engine/session/config.hpp"
#include "platform.hpp"

namespace ombrevalis::platform {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

struct ConnectionClose {
  // libdbus wants a private connection closed before its last reference is dropped, and forbids
  // closing a shared one, so this deleter fits connections from dbus_connection_open_private.
  // unique_ptr does not call it for null.
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Error: a DBusError that frees itself.
struct Error {
  DBusError e;
  Error() { dbus_error_init(&e); }
  ~Error() { dbus_error_free(&e); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  bool set() const { return dbus_error_is_set(&e); }
  std::string text() const { return e.message ? e.message : (e.name ? e.name : "unknown D-Bus error"); }
  // missing: the error says that nothing answers at that name.
  bool missing() const {
    // The last three names cover a bus name that is owned by something without a file chooser; for
    // the caller that is the same as no portal.
    for (const char* name : {DBUS_ERROR_SERVICE_UNKNOWN, DBUS_ERROR_NAME_HAS_NO_OWNER, DBUS_ERROR_UNKNOWN_METHOD,
                             DBUS_ERROR_UNKNOWN_INTERFACE, DBUS_ERROR_UNKNOWN_OBJECT}) {
      if (dbus_error_has_name(&e, name)) return true;
    }
    return false;
  }
};

// unavailable and failed differ in the flag alone: true lets the caller try another dialog, false
// means the portal was there but did not do the job.
std::unexpected<PortalFailure> unavailable(std::string text) { return std::unexpected(PortalFailure{std::move(text), true}); }
std::unexpected<PortalFailure> failed(std::string text) { return std::unexpected(PortalFailure{std::move(text), false}); }

// One {key: variant} entry of an a{sv} dictionary.
template <typename Fill>
void entry(DBusMessageIter* dict, const char* key, const char* signature, Fill fill) {
  // The containers nest as dict, e, v and must be closed innermost first. signature has to match
  // exactly what fill appends to the variant, for example "s" for one string.
  DBusMessageIter e, v;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
  dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&e, DBUS_TYPE_VARIANT, signature, &v);
  fill(&v);
  dbus_message_iter_close_container(&e, &v);
  dbus_message_iter_close_container(dict, &e);
}

void string_entry(DBusMessageIter* dict, const char* key, const std::string& value) {
  entry(dict, key, "s", [&](DBusMessageIter* v) {
    // libdbus takes the address of the char pointer, not the pointer itself, and copies the text
    // during the call.
    const char* s = value.c_str();
    dbus_message_iter_append_basic(v, DBUS_TYPE_STRING, &s);
  });
}

void bool_entry(DBusMessageIter* dict, const char* key, bool value) {
  entry(dict, key, "b", [&](DBusMessageIter* v) {
    // D-Bus booleans are passed as a 32-bit dbus_bool_t; the address of a one-byte bool would make
    // libdbus read past it.
    dbus_bool_t b = value ? TRUE : FALSE;
    dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &b);
  });
}

// The filter of the dialog: both letter cases of each extension, as the
// portal's patterns are case-sensitive globs.
void filters_entry(DBusMessageIter* dict, const std::string& name, const std::vector<std::string>& extensions) {
  // The signature reads as an array of filters, each a name with an array of (kind, pattern)
  // pairs. One filter is written here.
  entry(dict, "filters", "a(sa(us))", [&](DBusMessageIter* v) {
    DBusMessageIter list, filter, patterns;
    dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "(sa(us))", &list);
    dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &filter);
    const char* n = name.c_str();
    dbus_message_iter_append_basic(&filter, DBUS_TYPE_STRING, &n);
    dbus_message_iter_open_container(&filter, DBUS_TYPE_ARRAY, "(us)", &patterns);
    for (const auto& ext : dialog_extensions(extensions)) {
      std::string upper = ext;
      // Changes ASCII letters and leaves other bytes alone, whatever the locale. "3fr" becomes
      // "3FR" and yields two patterns; "123" stays equal to ext, so the loop below stops after the
      // first.
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      for (const std::string& p : {"*." + ext, "*." + upper}) {
        DBusMessageIter pattern;
        dbus_message_iter_open_container(&patterns, DBUS_TYPE_STRUCT, nullptr, &pattern);
        dbus_uint32_t glob = 0;
        const char* text = p.c_str();
        dbus_message_iter_append_basic(&pattern, DBUS_TYPE_UINT32, &glob);
        dbus_message_iter_append_basic(&pattern, DBUS_TYPE_STRING, &text);
        dbus_message_iter_close_container(&patterns, &pattern);
        if (ext == upper) break;  // digits only: one pattern
      }
    }
    dbus_message_iter_close_container(&filter, &patterns);
    dbus_message_iter_close_container(&list, &filter);
    dbus_message_iter_close_container(v, &list);
  });
}

void folder_entry(DBusMessageIter* dict, const std::string& folder) {
  entry(dict, "current_folder", "ay", [&](DBusMessageIter* v) {
    DBusMessageIter bytes;
    dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "y", &bytes);
    // A copy, so that the terminator counts in size(): "/tmp" is sent as five bytes.
    std::string text = folder;
    text.push_back('\0');  // the portal takes a NUL-terminated byte string
    const char* data = text.data();
    dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(text.size()));
    dbus_message_iter_close_container(v, &bytes);
  });
}

// answer: the paths of a Request.Response signal (0 chosen, 1 cancelled,
// else failed).
PortalAnswer answer(DBusMessage* signal) {
  DBusMessageIter it;
  // The body should be a uint32 followed by a dictionary. iter_init gives false when the message
  // has no arguments at all.
  if (!dbus_message_iter_init(signal, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) {
    return failed("the desktop portal gave a malformed answer");
  }
  dbus_uint32_t response = 0;
  dbus_message_iter_get_basic(&it, &response);
  // Cancelling is a success with no paths, not an error, so callers must test for an empty list.
  if (response == 1) return std::vector<std::string>{};
  if (response != 0) return failed("the desktop portal could not show the file dialog");
  std::vector<std::string> paths;
  // A positive answer without a dictionary also comes back as an empty list, which the caller
  // cannot tell from a cancel.
  if (!dbus_message_iter_next(&it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return paths;
  DBusMessageIter dict;
  dbus_message_iter_recurse(&it, &dict);
  // Past the last element the argument type is DBUS_TYPE_INVALID, which ends this loop and the one
  // over the URIs.
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter e, v, uris;
    dbus_message_iter_recurse(&dict, &e);
    if (dbus_message_iter_get_arg_type(&e) != DBUS_TYPE_STRING) continue;
    const char* key = nullptr;
    dbus_message_iter_get_basic(&e, &key);
    // The type is checked before each recurse, because libdbus does not allow recursing into a
    // basic value. Other keys are passed over.
    if (std::string_view(key) != "uris" || !dbus_message_iter_next(&e) ||
        dbus_message_iter_get_arg_type(&e) != DBUS_TYPE_VARIANT) {
      continue;
    }
    dbus_message_iter_recurse(&e, &v);
    if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_ARRAY) continue;
    dbus_message_iter_recurse(&v, &uris);
    for (; dbus_message_iter_get_arg_type(&uris) == DBUS_TYPE_STRING; dbus_message_iter_next(&uris)) {
      const char* uri = nullptr;
      dbus_message_iter_get_basic(&uris, &uri);
      // URIs without a local path are left out, so the result can be shorter than the portal's
      // list.
      if (auto p = uri_path(uri)) paths.push_back(std::move(*p));
    }
  }
  return paths;
}

// The token becomes the last element of an object path, where D-Bus permits just ASCII letters,
// digits and underscores. The process id separates running programs and the counter separates
// calls, so the first token of process 1234 is "ombrevalis_1234_1".
std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return "ombrevalis_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1) + 1);
}

}  // namespace

std::optional<std::string> session_bus_address() {
  // A variable that is set but empty counts as unset.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const auto run = engine::config::runtime_dir()) {
    std::error_code ec;
    auto socket = *run / "bus";
    // The error_code overload keeps a missing or unreadable path from throwing; it then counts as
    // no socket.
    if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

std::optional<std::string> uri_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!uri.starts_with(scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  if (!uri.starts_with('/')) {
    // file://host/path: only the local host.
    auto slash = uri.find('/');
    if (slash == std::string_view::npos || uri.substr(0, slash) != "localhost") return std::nullopt;
    uri.remove_prefix(slash);
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // An escape needs two hex digits after the percent sign; otherwise the sign is kept as it
    // stands, so "%zz" and a final "%4" pass through unchanged.
    if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
      // "%20" gives 2 * 16 + 0 = 32, a space. Bytes are decoded singly, so "%C3%A9" becomes the
      // two UTF-8 bytes of "é".
      out.push_back(static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2])));
      i += 2;
    } else {
      out.push_back(uri[i]);
    }
  }
  // Tested after decoding, since "%00" is what brings a NUL in. System calls would end the path
  // there and act on a different file.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

PortalAnswer no_portal(const Dialog&) { return unavailable("no desktop portal"); }

bool portal_present(const std::optional<std::string>& address) {
  // A function static is initialised once even with several threads calling, so libdbus has its
  // locks before this function uses a connection.
  static const bool threads = dbus_threads_init_default() != 0;
  (void)threads;
  auto bus = address ? address : session_bus_address();
  if (!bus) return false;
  Error err;
  Connection conn(dbus_connection_open_private(bus->c_str(), &err.e));
  if (!conn) return false;
  // Keeps libdbus from ending the whole process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  if (!dbus_bus_register(conn.get(), &err.e)) return false;
  // With no error argument a failed query reads as "no owner" and falls through to the list of
  // startable names.
  if (dbus_bus_name_has_owner(conn.get(), kPortalName, nullptr)) return true;
  // Not running: the bus may still start it on the first call.
  Message call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                            "ListActivatableNames"));
  if (!call) return false;
  // Waits at most 2000 milliseconds for the bus; a timeout counts as no portal.
  Message reply(dbus_connection_send_with_reply_and_block(conn.get(), call.get(), 2000, &err.e));
  if (!reply) return false;
  DBusMessageIter it, names;
  if (!dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return false;
  dbus_message_iter_recurse(&it, &names);
  for (; dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING; dbus_message_iter_next(&names)) {
    const char* name = nullptr;
    dbus_message_iter_get_basic(&names, &name);
    if (name && std::string_view(name) == kPortalName) return true;
  }
  return false;
}

PortalAnswer portal_dialog(const Dialog& dialog, const std::optional<std::string>& address) {
  static const bool threads = dbus_threads_init_default() != 0;
  (void)threads;
  auto bus = address ? address : session_bus_address();
  if (!bus) return unavailable("there is no session bus");
  Error err;
  Connection conn(dbus_connection_open_private(bus->c_str(), &err.e));
  if (!conn) return unavailable("the session bus cannot be reached: " + err.text());
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  // Registering gives the connection its unique name, which the request path below is built from,
  // so it has to come first.
  if (!dbus_bus_register(conn.get(), &err.e)) return unavailable("the session bus refused this program: " + err.text());

  // The answer comes as a signal from a request object whose path follows
  // from this connection's name and the token; listen before asking.
  const std::string token = next_token();
  std::string sender = dbus_bus_get_unique_name(conn.get());
  if (sender.starts_with(':')) sender.erase(0, 1);
  // A unique name ":1.42" turns into "1_42", giving a handle like
  // "/org/freedesktop/portal/desktop/request/1_42/ombrevalis_1234_1".
  for (char& c : sender) c = c == '.' ? '_' : c;
  std::string handle = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  auto listen = [&](const std::string& path) {
    std::string rule = "type='signal',interface='" + std::string(kRequest) + "',member='Response',path='" + path + "'";
    // Without an error argument this does not wait for the bus. Messages on one connection stay in
    // order, so the rule still reaches the bus ahead of the call sent later.
    dbus_bus_add_match(conn.get(), rule.c_str(), nullptr);
  };
  listen(handle);

  const bool save = dialog.kind == DialogKind::save;
  Message call(dbus_message_new_method_call(kPortalName, kPortalPath, kChooser, save ? "SaveFile" : "OpenFile"));
  if (!call) return failed("out of memory");
  DBusMessageIter args, dict;
  dbus_message_iter_init_append(call.get(), &args);
  const char* parent = "";
  const std::string title_text = dialog.title.value_or("");
  const char* title = title_text.c_str();
  // The arguments must follow the order parent, title, options.
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &title);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  string_entry(&dict, "handle_token", token);
  bool_entry(&dict, "modal", true);
  // Choosing a folder is OpenFile with "directory" set; there is no separate method for it.
  if (dialog.kind == DialogKind::open_many) bool_entry(&dict, "multiple", true);
  if (dialog.kind == DialogKind::folder) bool_entry(&dict, "directory", true);
  // The filter needs both a name and at least one extension left after dialog_extensions.
  if (dialog.filter_name && !dialog_extensions(dialog.extensions).empty()) {
    filters_entry(&dict, *dialog.filter_name, dialog.extensions);
  }
  if (save && dialog.file_name) string_entry(&dict, "current_name", *dialog.file_name);
  if (dialog.start_folder) folder_entry(&dict, *dialog.start_folder);
  dbus_message_iter_close_container(&args, &dict);

  // This reply carries the path of the request, not the user's choice, so the default timeout does
  // not limit how long the dialog stays open.
  Message reply(dbus_connection_send_with_reply_and_block(conn.get(), call.get(), DBUS_TIMEOUT_USE_DEFAULT, &err.e));
  if (!reply) {
    if (err.missing()) return unavailable("there is no desktop portal: " + err.text());
    return failed("the desktop portal refused the file dialog: " + err.text());
  }
  // Will point into reply's own memory, so reply must outlive its use; handle takes a copy.
  const char* returned = nullptr;
  if (!dbus_message_get_args(reply.get(), &err.e, DBUS_TYPE_OBJECT_PATH, &returned, DBUS_TYPE_INVALID)) {
    return failed("the desktop portal gave a malformed answer: " + err.text());
  }
  if (returned != handle) {  // portals before version 0.9 choose their own path
    handle = returned;
    listen(handle);
  }

  // The answer may already have come in with the reply: the queue is
  // emptied before waiting for more.
  do {
    while (DBusMessage* raw = dbus_connection_pop_message(conn.get())) {
      // Popping hands over a reference, which Message drops on every way out of the loop body.
      Message m(raw);
      // The path is compared too, so a Response for another request is discarded.
      if (dbus_message_is_signal(m.get(), kRequest, "Response") && dbus_message_has_path(m.get(), handle.c_str())) {
        auto got = answer(m.get());
        // Kinds other than open_many promise at most one path, even if the portal sends more.
        if (got && dialog.kind != DialogKind::open_many && got->size() > 1) got->resize(1);
        return got;
      }
      if (dbus_message_is_signal(m.get(), DBUS_INTERFACE_LOCAL, "Disconnected")) {
        return failed("the session bus closed while the file dialog was open");
      }
    }
  } while (dbus_connection_read_write(conn.get(), -1));
  // Reached when read_write reports a closed connection; its -1 means waiting without a time
  // limit.
  return failed("the session bus closed while the file dialog was open");
}

}  // namespace ombrevalis::platform
