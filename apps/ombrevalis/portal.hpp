// File dialogs through the desktop portal (org.freedesktop.portal.FileChooser
// on the session bus), which every current Linux desktop provides, also to
// sandboxed programs. The caller falls back to zenity when there is no bus
// or no portal on it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrevalis::platform {

struct Dialog;

// PortalAnswer: the chosen paths (empty when cancelled), or why the portal
// could not show the dialog (`unavailable` set when there is no bus or no
// portal, so another way may be tried).
struct PortalFailure {
  std::string text;
  bool unavailable = false;
};
using PortalAnswer = std::expected<std::vector<std::string>, PortalFailure>;
using Portal = std::function<PortalAnswer(const Dialog& dialog)>;

// session_bus_address: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket
// in XDG_RUNTIME_DIR when it exists, else none.
std::optional<std::string> session_bus_address();

// portal_dialog shows the dialog through the portal on the bus at
// `address` (the session bus when none) and waits for the user's answer.
PortalAnswer portal_dialog(const Dialog& dialog, const std::optional<std::string>& address = std::nullopt);

// portal_present: the desktop portal owns its name on the bus at
// `address` (the session bus when none), or the bus can start it.
bool portal_present(const std::optional<std::string>& address = std::nullopt);
// desktop_portal_present: portal_present on the session bus.
inline bool desktop_portal_present() { return portal_present(); }

// no_portal: a portal that is never there (tests, and builds that must
// not reach the desktop).
PortalAnswer no_portal(const Dialog& dialog);

// uri_path: the local path of a file:// URI ("%XX" decoded); none for any
// other URI.
std::optional<std::string> uri_path(std::string_view uri);

}  // namespace ombrevalis::platform
