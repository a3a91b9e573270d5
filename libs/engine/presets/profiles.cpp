/*
 * Keeps the built-in profiles and their groups as compile-time tables and answers lookups from
 * them. The spans and string views handed out point at static data, so they stay valid for the
 * whole run.
 */
#include "engine/presets/profiles.hpp"

#include <array>

namespace engine::presets {
namespace {

constexpr std::array<ProfileRow, 22> kProfiles = {{
    {"zv.color", "Color", "Basic"},
    {"zv.neutral", "Neutral", "Basic"},
    {"zv.vivid", "Vivid", "Basic"},
    {"zv.landscape", "Landscape", "Basic"},
    {"zv.portrait", "Portrait", "Basic"},
    {"zv.mono", "Monochrome", "Basic"},
    {"zv.film.warm-print", "Warm Print", "Film"},
    {"zv.film.cool-fade", "Cool Fade", "Film"},
    {"zv.film.golden-hour", "Golden Hour", "Film"},
    {"zv.film.faded-slide", "Faded Slide", "Film"},
    {"zv.cine.teal-amber", "Teal & Amber", "Cinematic"},
    {"zv.cine.night-blue", "Night Blue", "Cinematic"},
    {"zv.cine.desert-heat", "Desert Heat", "Cinematic"},
    {"zv.cine.neon-dusk", "Neon Dusk", "Cinematic"},
    {"zv.muted.matte-soft", "Matte Soft", "Muted"},
    {"zv.muted.bleached", "Bleached", "Muted"},
    {"zv.muted.pastel-haze", "Pastel Haze", "Muted"},
    {"zv.muted.quiet-green", "Quiet Green", "Muted"},
    {"zv.bw.mono-rich", "Mono Rich", "B&W"},
    {"zv.bw.red-filter", "Mono Red Filter", "B&W"},
    {"zv.bw.soft", "Mono Soft", "B&W"},
    {"zv.bw.sepia", "Sepia Tone", "B&W"},
}};

// Kept by hand beside the table, and nothing ties the two together at compile time: a row with a
// new group also needs that group added here, at its place in the order.
constexpr std::array<std::string_view, 5> kGroups = {"Basic", "Film", "Cinematic", "Muted", "B&W"};

}  // namespace

std::span<const ProfileRow> profiles() { return kProfiles; }

// Compares ids byte for byte and returns a copy of the first match, so ids in the table must be
// unique.
std::optional<ProfileRow> profile(std::string_view id) {
  for (const auto& row : kProfiles)
    if (row.id == id) return row;
  return std::nullopt;
}

std::span<const std::string_view> profile_groups() { return kGroups; }

}  // namespace engine::presets
