// What the program last wrote into (or read from) each XMP sidecar of a
// library, kept in the library folder (kStateFile) so that a change another
// program makes to a sidecar is told apart from the program's own writes
// across restarts. One JSON object a line, appended after each write:
//   {"path":"/p/IMG_1.xmp","hash":"<32 hex>","size":812,
//    "values":["<16 hex>",…],"keywords":["a","b|c"],
//    "subjects":["a","b","c"],"hierarchy":["a","b|c"]}
// The last line of a path holds. A file with a line that does not read
// (damaged, or cut short by a kill or by another program) is not trusted
// as a whole: its records could be older than the sidecars, so none is
// taken, and the file is written again empty. So is a file that holds
// fewer bytes or lines than were written into it (cut at a line end):
// kEndFile keeps its length and line count as last written,
//   {"bytes":2436,"lines":3}
// (a file without one, of an earlier build, is taken as it is). The file is rewritten with
// one line per sidecar when it has grown to more than twice that (at the
// opening, or while the library is open).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::sidecar {

inline constexpr std::string_view kStateFile = "xmp-state.log";
inline constexpr std::string_view kEndFile = "xmp-state.end";

// KeywordLists: dc:subject and lr:hierarchicalSubject as a sidecar holds
// them (empty when absent): what tells a keyword another program took out
// of one of the two lists only.
struct KeywordLists {
  std::vector<std::string> subjects;
  std::vector<std::string> hierarchy;
  bool operator==(const KeywordLists&) const = default;
};

// SidecarState: a sidecar's content as the program last saw it.
struct SidecarState {
  std::uint64_t hash_hi = 0, hash_lo = 0;
  std::uint64_t size = 0;
  std::vector<std::uint64_t> values;  // owned_values of it
  // keywords: its keyword paths (what a merge of keyword sets starts from);
  // none when it had none.
  std::optional<std::vector<std::string>> keywords;
  // lists: its two keyword lists (none in the records of earlier builds).
  std::optional<KeywordLists> lists;
  bool operator==(const SidecarState&) const = default;
};

using SidecarStates = std::unordered_map<std::string, SidecarState>;

// state_line: the line of one sidecar (with its line end).
std::string state_line(const std::string& path, const SidecarState& state);
// parse_state_line: the path and state of a line; none for a damaged one.
std::optional<std::pair<std::string, SidecarState>> parse_state_line(std::string_view line);

// load_states: the states the library folder keeps (none without a file,
// and none from a file with a line that does not read, which is emptied),
// compacting the file when it has grown.
SidecarStates load_states(const std::filesystem::path& folder);
// append_state: one line added to the folder's file and flushed to disk;
// false (logged) when it could not be written.
bool append_state(const std::filesystem::path& folder, const std::string& path, const SidecarState& state);
// write_states: the folder's file replaced by one line per sidecar.
void write_states(const std::filesystem::path& folder, const SidecarStates& states);
// needs_compaction: a file of `lines` lines holding `states` sidecars is
// rewritten.
inline bool needs_compaction(std::size_t lines, std::size_t states) { return lines > 2 * states + 64; }

}  // namespace engine::sidecar
