// Folder moves that go with undo steps. The moves of photo files with
// their sidecars are engine/files/rename.hpp's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine {
class Session;
}

namespace engine::internal {

// folder_on_disk: rename `from` to `to` (never replacing); `to` empty:
// remove the empty folder `from`; `from` empty: create `to` ("{to} already
// exists" when it does). Both empty: nothing. Returns an error text on
// failure. The folder commands' own (cmd/browse.hpp).
std::optional<std::string> folder_on_disk(std::string_view from, std::string_view to);

// follow_folder: the session's remembered folders (browsed folder, shown
// library folder) and its records of sidecars that lie in `from` now lie in
// `to`.
void follow_folder(Session& session, std::string_view from, std::string_view to);

}  // namespace engine::internal
