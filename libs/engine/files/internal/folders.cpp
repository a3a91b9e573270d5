/*
 * Passes both folder calls on to cmd::browse unchanged, with no checks, state or error handling of
 * its own.
 */
#include "engine/files/internal/folders.hpp"

#include "engine/cmd/library/browse.hpp"

namespace engine::internal {

std::optional<std::string> folder_on_disk(std::string_view from, std::string_view to) {
  return cmd::browse::folder_on_disk(from, to);
}

void follow_folder(Session& session, std::string_view from, std::string_view to) {
  cmd::browse::follow_folder(session, from, to);
}

}  // namespace engine::internal
