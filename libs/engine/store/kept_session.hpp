// The work of a session without a library (Continue Without Saving) that
// ended with nobody to ask (a logout, a signal): kept as a library of its
// own in the settings folder, "Kept Sessions/Session <date and time>",
// which the next start names in the window.
//
//   if (auto kept = engine::library::keep_session(settings, session.catalog)) ...   // at the end
//   for (auto& n : engine::library::kept_sessions_to_tell(settings)) ...            // at the next start
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"

namespace engine::library {

inline constexpr std::string_view kKeptSessionsFolder = "Kept Sessions";

// keep_session: `catalog` as a new library in `settings`/Kept Sessions, to
// be told at the next start; the library's folder, or why it couldn't be
// written.
std::expected<std::filesystem::path, std::string> keep_session(const std::filesystem::path& settings,
                                                               const catalog::Catalog& catalog);

// KeptSession: a kept session not told yet: its library folder and how
// many photos it holds.
struct KeptSession {
  std::filesystem::path folder;
  std::size_t photos = 0;
};
// kept_sessions_to_tell: the kept sessions in `settings` that no start has
// told yet (each is told once: taking them marks them told).
std::vector<KeptSession> kept_sessions_to_tell(const std::filesystem::path& settings);

}  // namespace engine::library
